// The launcher's GAME page: everything before the game starts, in one
// column: the update notice, Play, the start rows, the game file, the
// native-code build (and the Android app's), the saves import, the save-sync
// row and a line about the program. It draws the launcher's latest snapshot
// and changes nothing itself: every button queues a request for the
// launcher.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <functional>
#include <string>

#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/launcher_snapshot.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace {

// Frames left in which Play takes the gamepad's focus back, and whether the
// game was ready in the last frame.
i32 play_focus_frames = 0;
bool was_ready = false;

}  // namespace

// Both values are file-level state that outlives an overlay, so a test that draws the page again
// in the same process calls this to start as a first run does.
void overlay_launcher_game_reset_for_test() {
    play_focus_frames = 0;
    was_ready = false;
}

namespace EMBR {

namespace {

using Kind = OverlayAction::Kind;

// Counted in drawn frames: half a second at 60 frames a second.
constexpr i32 play_focus_span = 30;
// The two native_state values that native_code singles out. They are also indexes into its texts
// table ("Ready" and "Building..."), so the numbers and the table's order must change together.
constexpr i32 native_ready = 1, native_building = 3;
constexpr i32 update_downloading = 2, update_failed = 3;
// A saves_state outside these four, such as 0, leaves the buttons enabled and shows the hint on
// where saves can come from.
constexpr i32 saves_busy = 1, saves_offered = 2, saves_imported = 3, saves_failed = 4;

// State 0 draws nothing, not even the separator. Otherwise the title is followed by the download's
// bar, by two buttons if the launcher can install the update, or by a single button for the
// download page.
void update_notice(Overlay* o, const LauncherSnapshot& s) {
    if (s.update_state == 0) return;
    ColouredText(status_amber, "Tidewell " + s.update_version + " is available.");
    if (s.update_state == update_downloading) {
        // A negative progress draws no bar. The width -FLT_MIN is ImGui's way to reach the right
        // edge, and the empty string keeps off the percentage that a null one would print.
        if (s.update_progress >= 0) ImGui::ProgressBar(s.update_progress, ImVec2(-FLT_MIN, 0), "");
    } else if (s.update_installable) {
        const f32 w = HalfWidth();
        if (ImGui::Button(s.update_state == update_failed ? "Try again" : "Update now", ImVec2(w, 0)))
            o->PostAction(Kind::UpdateNow, "");
        ImGui::SameLine();
        if (ImGui::Button("What's new", ImVec2(w, 0))) o->PostAction(Kind::OpenReleasePage, "");
    } else if (ImGui::Button("Open the download page", ImVec2(-FLT_MIN, 0))) {
        o->PostAction(Kind::OpenReleasePage, "");
    }
    // The launcher's text goes with any state but 0; red is kept for a failed update.
    if (!s.update_text.empty()) {
        if (s.update_state == update_failed)
            ColouredText(status_red, s.update_text);
        else
            HelpText(s.update_text.c_str());
    }
    ImGui::Separator();
    ImGui::Spacing();
}

// Play is drawn even when it cannot be used, so the rows below don't move when the game becomes
// ready.
void play(Overlay* o, const LauncherSnapshot& s, const std::function<void()>& focus) {
    ImGui::BeginDisabled(!s.can_play);
    // The hover colour serves as the resting one, which sets Play apart from the other buttons.
    // The push needs its pop right after the button, or later buttons would take the colour too.
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonHovered));
    if (ImGui::Button("Play", ImVec2(-FLT_MIN, 1.7f * ImGui::GetFrameHeight()))) o->PostAction(Kind::Play, "");
    ImGui::PopStyleColor();
    ImGui::EndDisabled();
    // Play keeps the gamepad's focus for a while after the window appears
    // and after the game becomes ready, until it has it.
    if (ImGui::IsWindowAppearing()) play_focus_frames = play_focus_span;
    // Returning here leaves the focus callback to game_file or native_code, which call it only
    // while the game can't be played. Clearing was_ready makes the next ready frame count as a new
    // one.
    if (!s.can_play) {
        was_ready = false;
        return;
    }
    // True in the first ready frame after one that wasn't, so the span restarts once for each such
    // change and not in every frame.
    if (!was_ready) play_focus_frames = play_focus_span;
    if (focus) focus();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The last item must still be Play here, so nothing may be drawn between the button and this
    // block. The count ends early once Play has the focus; without that, the player could not move
    // away until the 30 frames were over.
    if (play_focus_frames > 0) {
        play_focus_frames--;
        if (g.NavId == g.LastItemData.ID) {
            play_focus_frames = 0;
        } else {
            ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
            bridge_set_nav_cursor_visible(g, true);
        }
    }
    was_ready = true;
}

// The field shows the launcher's path again whenever the launcher reports
// another one; what the player typed stays until then. The cut keeps whole
// UTF-8 characters.
void refresh_game_path(Overlay* o, const std::string& path) {
    // The comparison is with the path last taken from the launcher, not with the field, so
    // half-typed text that differs from both is left alone.
    if (path == o->game_path_shown) return;
    o->game_path_shown = path;
    size_t n = std::min(path.size(), sizeof o->game_path_field - 1);
    // path[n] is the first byte left out. If it continues a character (its top bits are 10), the
    // cut moves back to that character's first byte. With n at 10 and a three-byte character in
    // bytes 8 to 10, n goes to 9, then 8, and bytes 0 to 7 are kept.
    if (n < path.size())
        while (n > 0 && (u8(path[n]) & 0xC0) == 0x80) n--;
    std::memcpy(o->game_path_field, path.data(), n);
    o->game_path_field[n] = 0;
}

void game_file(Overlay* o, const LauncherSnapshot& s, f32 label_x, const std::function<void()>& focus) {
    RowLabel("Game file", label_x);
    const ImGuiStyle& style = ImGui::GetStyle();
    // A negative width leaves that much room at the right: the button's text, its padding on both
    // sides and the gap before it. The text measured here must stay the same as the button's label
    // below.
    const f32 width = s.can_browse
                          ? -(2.0f * style.FramePadding.x + ImGui::CalcTextSize("Browse...").x + style.ItemSpacing.x)
                          : -FLT_MIN;
    ImGui::SetNextItemWidth(width);
    ImGui::InputTextWithHint("##game", "Embercrown (USA), a decrypted .3ds, .cci, .cxi or .zcci", o->game_path_field,
                             sizeof o->game_path_field);
    // The path is posted once, when the player leaves the field after changing it, and not at each
    // key.
    if (ImGui::IsItemDeactivatedAfterEdit()) o->PostAction(Kind::SetGamePath, o->game_path_field);
    // The field is the item just drawn, so the focus goes to it when no game file is known. The
    // path test keeps this apart from the build button's turn in native_code, which needs a path.
    if (!s.can_play && s.game_path.empty() && focus) focus();
    if (s.can_browse) {
        ImGui::SameLine();
        if (ImGui::Button("Browse...")) o->PostAction(Kind::BrowseGameFile, "");
    }
    if (!s.game_message.empty()) {
        ImGui::SetCursorPosX(label_x);
        ImGui::PushTextWrapPos(0.0f);
        ColouredText(status_red, s.game_message);
        ImGui::PopTextWrapPos();
    }
}

void native_code(Overlay* o, const LauncherSnapshot& s, f32 label_x, const std::function<void()>& focus) {
    // Indexed by native_state, so the order is fixed; a seventh text also needs the range test
    // below raised.
    static const char* const texts[6] = {"Not built yet",
                                         "Ready",
                                         "Built by another version: rebuild it",
                                         "Building...",
                                         "The build failed",
                                         "Built from another release: rebuild it"};
    // A state outside 0 to 5 gets an empty text instead of a read past the table, and is drawn
    // without a status colour.
    const bool known = s.native_state >= 0 && s.native_state < 6;
    RowLabel("Native code", label_x);
    const std::string text = known ? texts[s.native_state] : "";
    if (s.native_state == native_building || !known)
        ImGui::TextWrapped("%s", text.c_str());
    else
        ColouredText(s.native_state == native_ready ? status_green : status_red, text);

    // A group keeps the x it starts at for its later lines, so the bar, the buttons and the help
    // all line up at label_x. The width w is measured inside it for the same reason.
    ImGui::SetCursorPosX(label_x);
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(0.0f);
    const f32 w = ImGui::GetContentRegionAvail().x;
    const bool building = s.native_state == native_building;
    if (building) {
        if (s.native_progress >= 0) ImGui::ProgressBar(s.native_progress, ImVec2(w, 0), "");
        if (ImGui::Button("Cancel", ImVec2(w, 0))) o->PostAction(Kind::CancelBuild, "");
        if (!s.native_text.empty()) HelpText(s.native_text.c_str());
    } else {
        // A build needs a game file that the launcher has no complaint about: a path with a
        // game_message beside it leaves the button disabled. The Android build goes by the same
        // test.
        const bool buildable = s.can_build && !s.game_path.empty() && s.game_message.empty();
        ImGui::BeginDisabled(!buildable);
        if (ImGui::Button(s.native_state == 0 ? "Build the native code" : "Rebuild the native code", ImVec2(w, 0)))
            o->PostAction(Kind::BuildNativeCode, "");
        ImGui::EndDisabled();
        // The build is the next step when a usable file is known but the game can't start yet.
        // This must follow the button directly, since the focus callback acts on the control
        // before it.
        if (!s.can_play && buildable && focus) focus();
        if (!s.native_text.empty()) HelpText(s.native_text.c_str());
        if (s.native_state == native_ready && !s.direct_starter_name.empty())
            HelpText(
                ("To play without this menu, start " + s.direct_starter_name + " in the program's folder.").c_str());
        // Being in this branch, the Android button is gone while a native build runs.
        if (s.android_offered) {
            ImGui::Spacing();
            ImGui::BeginDisabled(!buildable);
            if (ImGui::Button("Build for Android", ImVec2(w, 0))) o->PostAction(Kind::BuildForAndroid, "");
            ImGui::EndDisabled();
            HelpText(!s.android_text.empty() ? s.android_text.c_str()
                                             : "The native code for Tidewell' Android app, from the same game file: a "
                                               "few minutes, then copied to the phone or handheld.");
        }
    }
    ImGui::Spacing();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

// An offer replaces the usual two buttons with a question, so nothing is imported until the player
// confirms.
void saves(Overlay* o, const LauncherSnapshot& s, f32 label_x) {
    RowLabel("Saves", label_x);
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(0.0f);
    if (s.saves_state == saves_offered) {
        ColouredText(status_amber, "Import the saves in " + s.saves_folder + "?");
        HelpText(s.saves_offer.c_str());
        HelpText("They replace all three files here. The current ones are kept in user/embr/save-backups.");
        const f32 w = HalfWidth();
        // ImGui makes the ID from the part from ### on, so this button and "Import saves..." are
        // one item to it, as are the two at the right. The gamepad's focus then stays in place
        // when the labels change.
        if (ImGui::Button("Import###saves_a", ImVec2(w, 0))) o->PostAction(Kind::ImportSaves, "");
        ImGui::SameLine();
        if (ImGui::Button("Cancel###saves_b", ImVec2(w, 0))) o->PostAction(Kind::DismissSaves, "");
    } else {
        ImGui::BeginDisabled(s.saves_state == saves_busy);
        if (s.can_browse) {
            const f32 w = HalfWidth();
            if (ImGui::Button("Import saves...###saves_a", ImVec2(w, 0))) o->PostAction(Kind::ChooseSavesFolder, "");
            ImGui::SameLine();
            if (ImGui::Button("Open saves folder###saves_b", ImVec2(w, 0))) o->PostAction(Kind::OpenSavesFolder, "");
        } else if (ImGui::Button("Open saves folder###saves_b", ImVec2(-FLT_MIN, 0))) {
            o->PostAction(Kind::OpenSavesFolder, "");
        }
        ImGui::EndDisabled();
        // The launcher's message takes the place of the hint after an import, a failure or while
        // one is running. The hint itself depends on can_browse: choosing a folder, or copying the
        // profile folders by hand.
        if (s.saves_state == saves_imported)
            ColouredText(status_green, s.saves_message);
        else if (s.saves_state == saves_failed)
            ColouredText(status_red, s.saves_message);
        else if (s.saves_state == saves_busy)
            HelpText(s.saves_message.c_str());
        else if (s.can_browse)
            HelpText(
                "From a 3DS (a Checkpoint or JKSM backup) or another emulator (Citra, Lime3DS, Azahar): choose the "
                "folder they are in.");
        else
            HelpText(("From a 3DS or another emulator: copy its profile0, profile1 and profile2 folders into " +
                      s.save_folder + ".")
                         .c_str());
    }
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
}

}  // namespace

// At most one of play, game_file and native_code calls focus in a frame: Play when the game can
// start, else the field without a path, else the build button if a build is possible.
void DrawLauncherGame(Overlay* o, const LauncherSnapshot& s, f32 label_x, const std::function<void()>& focus,
                      const std::function<void()>& start_rows) {
    update_notice(o, s);
    play(o, s, focus);
    if (start_rows) start_rows();
    ImGui::Spacing();
    // This must come before game_file, or the field would show the previous path for one more
    // frame.
    refresh_game_path(o, s.game_path);
    game_file(o, s, label_x, focus);
    native_code(o, s, label_x, focus);
    saves(o, s, label_x);
    DrawSaveSync(o, s, label_x);
    std::string about = s.version +
                        ": the game's code runs as native code built from your own dump, on a small 3DS runtime of "
                        "its own. Nothing of the game comes with this program.";
    if (s.harborlane) about += " Harborlane keeps it up to date.";
    HelpText(about.c_str());
    ImGui::Separator();
}

}  // namespace EMBR
