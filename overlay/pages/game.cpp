// The GAME tab. In the launcher: the launcher's game page, then the
// language, volume and Discord rows, the user folder, the community chat
// and Quit. In the game: volume, Discord and 3DS mode, the save-sync row,
// and the buttons that resume, quick save and load, restart and quit.
#include <cfloat>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>

#include "base/settings.h"
#include "guest/gamefile/dump.h"
#include "overlay/imgui_bridge.h"
#include "overlay/launcher_snapshot.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace EMBR {

namespace {

using Kind = OverlayAction::Kind;

// One entry of the language list: value is what gets stored in the settings' language, and
// first_release keeps the entry in the shorter list that language_row builds when the dump isn't
// European.
struct LanguageChoice {
    const char* name;
    i32 value;
    bool first_release;  // the North American release offers it
};
const LanguageChoice languages[5] = {
    {"English", 1, true}, {"Français", 2, true}, {"Deutsch", 3, false}, {"Italiano", 4, false}, {"Español", 5, true}};

// Compared with dump_region. Any value other than these two gets the list of first_release
// entries.
constexpr i32 release_european = 1, release_japanese = 2;

constexpr const char* three_ds_help =
    "The game as the 3DS shows it: both screens, the top one above the touch screen, in the 3DS's 5:3 view, with the "
    "game's own HUD and menus on the touch screen: the mouse (or a touch screen) is the stylus. Your video and "
    "texture settings still apply; widescreen, 4:3 mode and the HUD tab wait while it's on. Off by default.";

// A width of -FLT_MIN stretches an item to the right edge. ImGui applies it to the next item
// alone, so this has to come after the row's label and right before the widget.
void full_width() {
    ImGui::SetNextItemWidth(-FLT_MIN);
}

// Returns true only in the frame the switch is flipped, and has then already raised
// settings_changed, so callers may ignore the result.
bool switch_row(const PageRows& p, const char* label, const char* id, bool* value) {
    RowLabel(label, p.label_x);
    full_width();
    if (!ToggleSwitch(id, value)) return false;
    *p.settings_changed = true;
    return true;
}

void language_row(const PageRows& p) {
    RowLabel("Language", p.label_x);
    if (dump_region == release_japanese) {
        HelpText("Japanese: the Japanese release has no other.");
        return;
    }
    // Only a European dump offers all five; otherwise Deutsch and Italiano are skipped.
    const bool all = dump_region == release_european;
    const char* names[5];
    // shown is an index into the filtered arrays, not a language value. Without a European dump,
    // values holds 1, 2, 5: a stored 5 gives shown 2, while a stored 3 matches nothing and leaves
    // shown at 0, English.
    i32 values[5], count = 0, shown = 0;
    for (const LanguageChoice& l : languages) {
        if (!all && !l.first_release) continue;
        if (l.value == p.settings->language) shown = count;
        names[count] = l.name;
        values[count++] = l.value;
    }
    // A stored value the list lacks shows the first entry and stays until a
    // pick, even of that entry.
    full_width();
    if (ImGui::BeginCombo("##language", names[shown])) {
        for (i32 i = 0; i < count; i++) {
            const bool current = values[i] == p.settings->language;
            // Picking the current language again changes nothing. With a stored 3 in the short
            // list no entry is current, so picking English does store 1.
            if (ImGui::Selectable(names[i], current) && !current) {
                p.settings->language = values[i];
                *p.settings_changed = true;
            }
            // Uses shown rather than current, so the opened list has a starting entry even when
            // the stored value isn't in it.
            if (i == shown) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    HelpText(all ? "The game's text." : "The game's text. German and Italian are the European release's.");
}

void volume_and_discord(const PageRows& p) {
    RowLabel("Volume", p.label_x);
    full_width();
    // The volume lives in the native settings, which have a change flag of their own;
    // settings_changed is not raised for it.
    if (ImGui::SliderInt("##volume", &p.native->volume, 0, 100, "%d%%")) *p.native_changed = true;
    switch_row(p, "Discord Rich Presence", "##discord", &p.settings->discord_presence);
    HelpText(
        "Your Discord profile shows that you're playing and where you are: Dawnmere, a dungeon, the file select. It "
        "needs the Discord app open on this computer.");
}

// Posts the action with an empty argument when pressed. hide closes the menu as well, after the
// action is posted.
void full_button(Overlay* o, const char* label, Kind kind, bool hide = false) {
    if (!ImGui::Button(label, ImVec2(-FLT_MIN, 0))) return;
    o->PostAction(kind, "");
    if (hide) o->SetVisible(false);
}

void launcher_tab(const PageRows& p, const LauncherSnapshot& s) {
    // Holds p by reference, so it must not be kept beyond this call.
    const std::function<void()> start_rows = [&p] {
        switch_row(p, "3DS mode", "##original3ds", &p.settings->original_3ds);
        HelpText(three_ds_help);
        switch_row(p, "Skip the launcher", "##skiplauncher", &p.settings->skip_launcher);
        HelpText(
            "From the next start, Tidewell goes straight into the game. Quit to the launcher in the game's menu comes "
            "back here; so does an update waiting, or the game failing to start or crashing. Off by default.");
    };
    DrawLauncherGame(p.overlay, s, p.label_x, p.focus, start_rows);
    language_row(p);
    volume_and_discord(p);
    ImGui::Spacing();
    full_button(p.overlay, "Open the user folder", Kind::OpenUserFolder);
    HelpText(("Saves, settings, game mods and texture packs: " + s.user_folder).c_str());
    if (!s.invite_address.empty()) {
        full_button(p.overlay, "Join the Tidewell Discord", Kind::OpenInvite);
        HelpText("Chat and news. Bug reports go on GitHub Issues, from the REPORT tab.");
    }
    full_button(p.overlay, "Quit", Kind::Quit);
}

void game_tab(const PageRows& p, const LauncherSnapshot& s) {
    Overlay* o = p.overlay;
    volume_and_discord(p);
    switch_row(p, "3DS mode", "##original3ds", &p.settings->original_3ds);
    // Compares the stored choice with embr_3ds_mode. While they differ, the help gives way to a
    // restart line worded for the direction of the change; flipping the switch back brings the
    // help back.
    if (p.settings->original_3ds == embr_3ds_mode) {
        HelpText(three_ds_help);
    } else if (RestartLine(p.settings->original_3ds ? "Restart the game to play in 3DS mode."
                                                    : "Restart the game to leave 3DS mode.",
                           "Restart now##original3ds")) {
        o->PostAction(Kind::Restart, "");
        o->SetVisible(false);
    }
    DrawSaveSync(o, s, p.label_x);
    ImGui::Spacing();
    if (ImGui::Button("Resume", ImVec2(-FLT_MIN, 0))) o->SetVisible(false);
    if (p.focus) p.focus();
    ControlsSnapshot controls;
    {
        // The lock covers just the copy; the rows below draw from that copy with the mutex
        // released.
        std::lock_guard<std::mutex> lock(o->mutex);
        controls = o->controls;
    }
    // 45% of the line less one item gap, rounded down to whole pixels: with 410 available and a
    // gap of 10, 180. Both quick rows share it, so their combos match.
    const f32 combo_width = std::floor(0.45f * (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x));
    DrawQuickActionRow(o, controls, "Quick save", Kind::QuickSave, 0, combo_width);
    DrawQuickActionRow(o, controls, "Quick load", Kind::QuickLoad, 1, combo_width);
    full_button(o, "Restart", Kind::Restart, true);
    if (!s.invite_address.empty()) {
        full_button(o, "Join the Tidewell Discord", Kind::OpenInvite);
        HelpText("Opens the invite in your browser. Bug reports go on GitHub Issues, from the REPORT tab.");
    }
    if (s.started_by_launcher) full_button(o, "Quit to the launcher", Kind::QuitToLauncher, true);
    // The host ends the game run; the menu stays until then.
    full_button(o, "Quit", Kind::Quit);
}

}  // namespace

void DrawGameTab(const PageRows& page, const LauncherSnapshot& snapshot) {
    if (page.launcher)
        launcher_tab(page, snapshot);
    else
        game_tab(page, snapshot);
}

}  // namespace EMBR
