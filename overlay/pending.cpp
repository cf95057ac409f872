// Stand-ins until the action pump, the display settings and the controls
// page are built: the pump saves the settings when asked, drops every
// other request, and hands the name box's answer to the game; the display
// options are not kept; the controls page is posted empty.
#include <string>

#include "base/settings.h"
#include "guest/services/apt.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"

void overlay_set_display_options(bool, int, int, int, int, bool, bool) {}

// Once a frame: neither the queue nor the game waiting for its name box
// waits for long.
void overlay_pump() {
    EMBR::Overlay& o = EMBR::Overlay::Get();
    for (const EMBR::OverlayAction& a : o.TakeActions())
        if (a.kind == EMBR::OverlayAction::Kind::SaveSettings) settings_save();
    std::string name;
    const i32 answer = o.TakeNamePromptAnswer(&name);
    if (answer != 0) apt_swkbd_finish(name.c_str(), answer == 1 ? 1 : 0);
}

void overlay_post_controls() {
    EMBR::Overlay::Get().SetControls(EMBR::ControlsSnapshot{});
}
