// The menu's tab pages: each draws its rows from the frame's working copies
// of the settings and sets the menu's change flags.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "overlay/launcher_snapshot.h"
#include "overlay/overlay.h"
#include "platform/types.h"

namespace EMBR {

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

// The GAME tab, in the launcher with the launcher's page first.
void DrawGameTab(const PageRows& page, const LauncherSnapshot& snapshot);
// The launcher's game page from its snapshot: the focus callback goes after
// the control that should have the gamepad's focus, start_rows draws the
// "3DS mode" and "Skip the launcher" rows under Play.
void DrawLauncherGame(Overlay* overlay, const LauncherSnapshot& snapshot, f32 label_x,
                      const std::function<void()>& focus, const std::function<void()>& start_rows);
// The "Save sync" row (nothing while save sync is off); a conflict's choice
// waits in the overlay's sync_choice for its confirmation.
void DrawSaveSync(Overlay* overlay, const LauncherSnapshot& snapshot, f32 label_x);

// The DISPLAY tab.
void DrawDisplayTab(const PageRows& page);
// When 3DS mode is on (in the launcher the copy's choice, in the game the
// run's), the notice at a page's top with its help line; whether it is on.
bool ThreeDsNotice(const PageRows& page, const char* help);

// The HUD tab and its placement editor, which edits the four places
// (hearts and energy, gleams, items, counters: 0 to 4 a place of the view,
// -1 hidden) and is true in a frame that changed one; the CHEATS tab.
void DrawHudTab(const PageRows& page);
bool DrawHudPlaces(i32 places[4]);
void DrawCheatsTab(const PageRows& page);

// The CONTROLS tab; a control's row from the page's copy of the controls
// (its binding, or the capture's prompt while its capture runs; a click
// starts or cancels the capture); a quick save or load row: the button
// posting kind (and closing the menu) beside the button of gamepad
// combination index (0 quick save, 1 quick load), combo_width wide.
void DrawControls(const PageRows& page);
void DrawBindingRow(Overlay* overlay, const ControlsSnapshot& controls, const ControlRow& row, f32 label_x);
void DrawQuickActionRow(Overlay* overlay, const ControlsSnapshot& controls, const char* label, OverlayAction::Kind kind,
                        i32 index, f32 combo_width);
// The controller's four face buttons in a diamond (bottom, right, left, top
// for gamepad buttons 0 to 3) in the style of the device in use, each
// labelled with label(the control it drives); the face button clicked in
// this frame, or -1.
i32 DrawFaceButtons(const i32 actions[4], const std::function<std::string(i32)>& label);

// The MODS tab's tunic colour rows (true when a row changed the copy) and
// its game mods; the TEXTURES tab.
bool DrawTunicRows(Settings& settings, f32 label_x, const std::function<void()>& focus);
void DrawMods(const PageRows& page);
void DrawTexturePacks(const PageRows& page);
// The colours the tunic rows show now (tunics green, blue, red, then their
// caps), as TunicColors gets them: a Random choice draws or keeps its pick.
void TunicRowColours(const Settings& settings, u32 out[6]);
// The rows of one of the copy's two lists, each switch and arrow posting its
// kind with the row's index and changing the overlay's copy at once; the
// number of rows drawn.
i32 DrawModList(Overlay* overlay, const ModsSnapshot& copy, std::vector<ModsSnapshot::Entry> ModsSnapshot::*list,
                OverlayAction::Kind toggle, OverlayAction::Kind up, OverlayAction::Kind down,
                const std::function<void()>& focus);
// The MODS tab's RANDOMIZER section (nothing when the page is hidden); the
// options' text as the host stores it (the values in decimal, "," between
// them); the shop's rule after the row at index changed: one of the shop's
// weapons turned on turns off those it cannot go with.
void DrawRandomizer(Overlay* overlay, f32 label_x);
std::string RandomizerOptionsText(const std::vector<i32>& values);
void ApplyShopWeaponRule(std::vector<i32>& values, i32 changed);
// The REPORT tab from the launcher's snapshot; the verification address as
// the sign-in shows it (without the secure scheme); "To send it: " and what
// is missing; the report as sent (the log's file name and the five fields,
// 0x1F between them); the log the form sends (the remembered one, else the
// newest; null without logs).
void DrawReport(Overlay* overlay, const LauncherSnapshot& snapshot, f32 label_x, const std::function<void()>& focus);
std::string ReportAddressShown(const std::string& url);
std::string ReportMissingSentence(const std::vector<const char*>& missing);
std::string ReportText(const std::string& log, const char* title, const char* what, const char* where,
                       const char* setup, const char* media);
const SessionLogEntry* ReportChosenLog(const LauncherSnapshot& snapshot, const std::string& remembered_file);
// The TEXTURES tab's line under the download buttons.
std::string TexturePackLine(const ModsSnapshot& copy);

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
