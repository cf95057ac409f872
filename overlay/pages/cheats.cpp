// The CHEATS tab: three switches over the running game (no damage, a full
// energy gauge, gleams kept at 9999); the overlay publishes them as the
// cheat mask the game view acts on in its next frame.
#include "overlay/imgui_bridge.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace EMBR {

void DrawCheatsTab(const PageRows& p) {
    Settings& s = *p.settings;
    bool& changed = *p.settings_changed;
    RowLabel("Invincible", p.label_x);
    if (ToggleSwitch("##invincible", &s.invincible)) changed = true;
    if (p.focus) p.focus();
    HelpText("Tavian takes no damage: no hit, fall or trap takes a heart.");
    RowLabel("Infinite energy", p.label_x);
    if (ToggleSwitch("##energy", &s.infinite_energy)) changed = true;
    HelpText("The purple gauge stays where it is: items, Merge and dashing use none of it.");
    RowLabel("Max gleams", p.label_x);
    if (ToggleSwitch("##gleams", &s.max_gleams)) changed = true;
    HelpText("Your gleams are kept at 9999: what you spend comes back at once. Your save keeps the count.");
}

}  // namespace EMBR
