// The menu's tab pages: each draws its rows from the frame's working copies
// of the settings and sets the menu's change flags.
#pragma once
#include <functional>
#include <string>

#include "base/settings.h"
#include "overlay/records.h"
#include "platform/types.h"

namespace EMBR {

class Overlay;

// What the menu hands a page for one frame.
struct PageRows {
    Overlay* overlay;
    Settings* settings;  // the working copies
    NativeSettings* native;
    bool* settings_changed;
    bool* native_changed;
    f32 label_x;
    std::function<void()> focus;  // after the control that should have the gamepad's focus
    bool launcher;                // the launcher's window, else the game's menu
};

// The DISPLAY tab.
void DrawDisplayTab(const PageRows& page);

// The video presets: the first one the values match (-1 none: a
// combination of the player's own); one applied; the player's own combination
// brought back; the description under the combo.
i32 MatchVideoPreset(const Settings& settings, const NativeSettings& native);
void ApplyVideoPreset(i32 preset, Settings* settings, NativeSettings* native);
void RestoreCustomVideo(Settings* settings, NativeSettings* native);
std::string VideoPresetDescription(i32 preset);
// At the end of a menu frame whose values match no preset: they are kept as
// the player's own combination. True when that changed the settings.
bool KeepCustomVideo(Settings* settings, const NativeSettings& native);

}  // namespace EMBR
