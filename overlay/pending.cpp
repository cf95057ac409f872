// Stand-ins until the controls are built: they are neither read from nor
// written to settings.ini, and their page is posted with no rows, only with
// the capture that runs.
#include <string>

#include "overlay/host.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"

void overlay_load_controls() {}

void overlay_save_controls() {}

void overlay_post_controls() {
    EMBR::ControlsSnapshot page;
    page.capture = capture_action >= 0 ? capture_action : capture_combo >= 0 ? 200 + capture_combo : -1;
    if (capture_combo >= 0) page.combo_deadline = capture_combo_deadline;
    EMBR::Overlay::Get().SetControls(page);
}
