// The launcher's game page and the save-sync row from snapshot fixtures on
// the CPU harness (Play and the build buttons by the game file's state, the
// game-file field's posting and refreshing, the build's and the update's
// forms, Play's hold on the gamepad focus, the saves offer, the conflict's
// two steps), and the GAME tab in the menu window, in the launcher and in
// the game (the language list by the release, the 3DS mode's restart line,
// which buttons close the menu).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "guest/gamefile/dump.h"
#include "overlay/launcher_snapshot.h"
#include "overlay/pages/pages.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"
#include "overlay/tests/menu_page.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;

// Checks the launcher's game page, the save-sync row and the menu's GAME tab by drawing them from
// hand-filled LauncherSnapshot values and reading back the text, items and colours. Data runs one
// way each: the snapshot goes in, and presses come out as OverlayAction entries or changed
// settings; a press never alters the snapshot, so a test writes the next state itself.
// LauncherPage and SaveSyncRow draw their part directly through h.widgets, while GameTab opens the
// whole menu and uses real frames. kinds takes the queued actions away, so each call reports only
// what was posted since the last.
std::vector<Kind> kinds(OverlayHarness& h) {
    std::vector<Kind> out;
    for (const EMBR::OverlayAction& a : h.overlay().TakeActions()) out.push_back(a.kind);
    return out;
}

// Whether the last frame drew the progress bars' fill colour.
bool bar_drawn(const OverlayHarness& h, ImU32 bar) {
    // Unpacks Dear ImGui's default byte order, red lowest: IM_COL32(3, 250, 7, 255) gives 3, 250
    // and 7. An alpha of -1 means no vertex has the colour, so even a fully transparent one counts
    // as drawn.
    return h.vertex_alpha(bar & 0xFF, (bar >> 8) & 0xFF, (bar >> 16) & 0xFF) >= 0;
}

// A missing item counts as not disabled. EXPECT_TRUE therefore also proves that the item exists,
// while EXPECT_FALSE needs a separate look at the pointer.
bool disabled(const HarnessItem* item) {
    return item && (item->item_flags & ImGuiItemFlags_Disabled);
}

// The launcher's snapshot with a game file chosen, its native code ready.
EMBR::LauncherSnapshot ready_game() {
    EMBR::LauncherSnapshot s;
    s.launcher_mode = true;
    s.version = "Tidewell 0.0.6";
    s.game_path = "/games/Embercrown (USA).3ds";
    s.native_state = 1;
    s.can_play = true;
    s.can_browse = true;
    s.android_offered = true;
    s.save_folder = "C:\\Tidewell\\user\\sdmc\\saves";
    return s;
}

EMBR::LauncherSnapshot no_game() {
    // Path, native state and can_play change together; the page is handed can_play and the tests
    // keep it in step with the rest.
    EMBR::LauncherSnapshot s = ready_game();
    s.game_path.clear();
    s.native_state = 0;
    s.can_play = false;
    return s;
}

// Draws the game page alone, without the menu around it. A test edits snapshot between draws, as
// the launcher would, and can hook in through focus and after, which run inside the frame.
class LauncherPage : public ::testing::Test {
protected:
    // The fakes are installed before each test and removed after it, so none outlasts the test
    // that uses it.
    void SetUp() override { fakes::install(); }
    void TearDown() override { fakes::uninstall(); }

    // One frame of the page in the harness's window; the mouse at mouse,
    // its button down or up; the text the frame drew.
    std::string draw(OverlayHarness& h, ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
        // Tall enough for the whole page, so rows further down can be found and clicked without
        // scrolling.
        h.height = 3000;
        h.widgets_size = ImVec2(800, 3000);
        return h.widgets(
            [&] {
                // ImGui::ProgressBar fills with this style colour. Giving it a colour of its own
                // lets bar_drawn tell the bar from everything else in the frame.
                ImGui::PushStyleColor(ImGuiCol_PlotHistogram, bar);
                EMBR::DrawLauncherGame(&h.overlay(), snapshot, 300.0f, focus, start_rows);
                ImGui::PopStyleColor();
                // Runs in the same frame and window, after the page is complete, so a test can
                // move the focus away behind the page's back.
                if (after) after();
            },
            mouse, down);
    }
    void click(OverlayHarness& h, const std::string& label) {
        const HarnessItem* item = h.find(label);
        ASSERT_NE(item, nullptr) << label;
        // The position comes from the last draw, so the page must have been drawn with the present
        // snapshot first. It is copied out before the two draws below, which collect the items
        // anew. Dear ImGui buttons act on release, hence one frame with the button down and one
        // with it up.
        const ImVec2 at = item->rect.GetCenter();
        draw(h, at, true);
        draw(h, at, false);
    }
    // Input for the next frame, straight into the overlay's context.
    static void keys(OverlayHarness& h, const char* text) {
        // Input goes to whichever context is current, so the overlay's own is selected before the
        // IO is touched.
        ImGui::SetCurrentContext(h.overlay().imgui_context);
        ImGui::GetIO().AddInputCharactersUTF8(text);
    }
    static void key(OverlayHarness& h, ImGuiKey k, bool down) {
        ImGui::SetCurrentContext(h.overlay().imgui_context);
        ImGui::GetIO().AddKeyEvent(k, down);
    }
    // The id the last frame's focus callback came after (0: not called).
    ImGuiID focused = 0;
    EMBR::LauncherSnapshot snapshot = ready_game();
    // The page calls this right after its default item, so the last item's id tells which one that
    // was. A draw that does not call it leaves the old value, so a test drawing twice sets focused
    // back to 0 in between.
    std::function<void()> focus = [this] { focused = ImGui::GetCurrentContext()->LastItemData.ID; };
    std::function<void()> start_rows;
    std::function<void()> after;
    // The progress bars' fill, a colour nothing else on the page has.
    const ImU32 bar = IM_COL32(3, 250, 7, 255);
};

TEST_F(LauncherPage, WithoutAGameFilePlayAndTheBuildsAreOffAndTheFieldIsTheDefaultItem) {
    OverlayHarness h;
    // Without a path there is nothing to play or build, so the field where one is entered becomes
    // the default item.
    snapshot = no_game();
    const std::string text = draw(h);
    ASSERT_NE(h.find("Play"), nullptr);
    EXPECT_TRUE(disabled(h.find("Play")));
    EXPECT_TRUE(disabled(h.find("Build the native code")));
    EXPECT_TRUE(disabled(h.find("Build for Android")));
    ASSERT_NE(h.find("##game"), nullptr);
    EXPECT_EQ(focused, h.find("##game")->id);
    EXPECT_NE(text.find("Not built yet"), std::string::npos) << text;
    // Disabled buttons post nothing.
    click(h, "Play");
    click(h, "Build the native code");
    EXPECT_TRUE(kinds(h).empty());
}

TEST_F(LauncherPage, AProblemShowsUnderTheFieldAndKeepsPlayAndTheBuildsOff) {
    OverlayHarness h;
    snapshot = no_game();
    // A path alone does not enable the builds: with game_message set, the file counts as unusable
    // although the field is filled.
    snapshot.game_path = "/games/photo.jpg";
    snapshot.game_message = "This is no 3DS game file.";
    draw(h);
    const std::string text = draw(h);
    EXPECT_TRUE(disabled(h.find("Play")));
    EXPECT_TRUE(disabled(h.find("Build the native code")));
    EXPECT_TRUE(disabled(h.find("Build for Android")));
    EXPECT_NE(text.find("This is no 3DS game file."), std::string::npos) << text;
    // Drawn under the field, in the page's red.
    EXPECT_EQ(h.vertex_alpha(255, 140, 115), 255);
    // Neither the field nor a disabled button is the default item.
    EXPECT_EQ(focused, 0u);
}

TEST_F(LauncherPage, WithAUsableFileTheBuildIsTheDefaultItemAndOnceReadyPlayIs) {
    OverlayHarness h;
    snapshot = no_game();
    snapshot.game_path = "/games/Embercrown (USA).3ds";
    draw(h);
    EXPECT_FALSE(disabled(h.find("Build the native code")));
    EXPECT_EQ(focused, h.find("Build the native code")->id);
    click(h, "Build the native code");
    click(h, "Build for Android");
    EXPECT_EQ(kinds(h), (std::vector<Kind>{Kind::BuildNativeCode, Kind::BuildForAndroid}));
    snapshot = ready_game();
    // Cleared so that the id seen next comes from the second draw and not from the build button's
    // earlier call.
    focused = 0;
    draw(h);
    EXPECT_EQ(focused, h.find("Play")->id);
    EXPECT_NE(h.find("Rebuild the native code"), nullptr);
    click(h, "Play");
    EXPECT_EQ(kinds(h), std::vector<Kind>{Kind::Play});
}

TEST_F(LauncherPage, TypingPostsOnlyWhenTheFieldIsLeftAfterAnEdit) {
    OverlayHarness h;
    draw(h);
    EXPECT_STREQ(h.overlay().game_path_field, "/games/Embercrown (USA).3ds");
    // Into the field and out again without a change: nothing.
    click(h, "##game");
    // Enter leaves the text field. Press and release go in separate frames so that the next use of
    // the key is a new press.
    key(h, ImGuiKey_Enter, true);
    draw(h);
    key(h, ImGuiKey_Enter, false);
    draw(h);
    EXPECT_TRUE(kinds(h).empty());

    click(h, "##game");
    // The click may put the cursor anywhere in the text; End moves it behind the last character,
    // so that .bak is appended.
    key(h, ImGuiKey_End, true);
    draw(h);
    key(h, ImGuiKey_End, false);
    keys(h, ".bak");
    draw(h);
    draw(h);
    EXPECT_TRUE(kinds(h).empty()) << "nothing while the field is being edited";
    key(h, ImGuiKey_Enter, true);
    draw(h);
    key(h, ImGuiKey_Enter, false);
    draw(h);
    // Read directly and not through kinds, which would throw the action's text away.
    const auto actions = h.overlay().TakeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, Kind::SetGamePath);
    EXPECT_EQ(actions[0].text, "/games/Embercrown (USA).3ds.bak");

    // The typed text stays while the launcher reports the same path, and a
    // new path replaces it once.
    draw(h);
    EXPECT_STREQ(h.overlay().game_path_field, "/games/Embercrown (USA).3ds.bak");
    snapshot.game_path = "/games/other.cci";
    draw(h);
    EXPECT_STREQ(h.overlay().game_path_field, "/games/other.cci");
    // Overwrites the buffer behind the page's back. The reported path is unchanged, so the next
    // draw has to leave it: the field is refilled when the snapshot's path changes, not whenever
    // the two differ.
    std::strcpy(h.overlay().game_path_field, "typed");
    draw(h);
    EXPECT_STREQ(h.overlay().game_path_field, "typed");
}

TEST_F(LauncherPage, ALongPathIsCutToTheFieldAndKeepsWholeCharacters) {
    OverlayHarness h;
    snapshot.game_path = std::string(1500, 'a');
    draw(h);
    // 1023 bytes of text and the terminating null.
    EXPECT_EQ(std::string(h.overlay().game_path_field), std::string(1023, 'a'));
    // A two-byte character across the cut is left out whole.
    snapshot.game_path = std::string(1022, 'b') + "\xc3\xa9" + "tail";
    // The character takes bytes 1023 and 1024. Cutting at 1023 would keep its first byte alone,
    // which is invalid UTF-8, so the text ends at 1022.
    draw(h);
    EXPECT_EQ(std::string(h.overlay().game_path_field), std::string(1022, 'b'));
    // Exactly 1023 bytes fit whole.
    snapshot.game_path = std::string(1021, 'c') + "\xc3\xa9";
    // 1021 + 2 = 1023, so the whole character is inside the limit. Each case uses a different
    // path, because an unchanged one would not refill the field.
    draw(h);
    EXPECT_EQ(std::string(h.overlay().game_path_field), snapshot.game_path);
}

TEST_F(LauncherPage, BrowseIsThereOnlyWithFileDialogs) {
    OverlayHarness h;
    draw(h);
    click(h, "Browse...");
    EXPECT_EQ(kinds(h), std::vector<Kind>{Kind::BrowseGameFile});
    // Kept for the comparison below: without the Browse button the field takes over its space.
    const f32 narrow = h.find("##game")->rect.GetWidth();
    snapshot.can_browse = false;
    draw(h);
    EXPECT_EQ(h.find("Browse..."), nullptr);
    EXPECT_GT(h.find("##game")->rect.GetWidth(), narrow);
}

TEST_F(LauncherPage, ABuildShowsItsBarOnlyWithAFractionAndNothingButCancelAndItsText) {
    OverlayHarness h;
    snapshot.native_state = 3;
    snapshot.can_play = false;
    snapshot.native_text = "Compiling the game's code";
    // A negative fraction stands for progress that is not known. The text is still shown, but no
    // bar, which would otherwise look like a build at zero.
    snapshot.native_progress = -1.0f;
    std::string text = draw(h);
    text = draw(h);
    EXPECT_NE(h.find("Cancel"), nullptr);
    // Neither build can be started while one is running, so their buttons are gone and not merely
    // disabled.
    for (const char* gone : {"Build the native code", "Rebuild the native code", "Build for Android"})
        EXPECT_EQ(h.find(gone), nullptr) << gone;
    EXPECT_NE(text.find("Building..."), std::string::npos);
    EXPECT_NE(text.find("Compiling the game's code"), std::string::npos);
    EXPECT_FALSE(bar_drawn(h, bar)) << "no bar";
    snapshot.native_progress = 0.5f;
    draw(h);
    EXPECT_TRUE(bar_drawn(h, bar));
    click(h, "Cancel");
    EXPECT_EQ(kinds(h), std::vector<Kind>{Kind::CancelBuild});
}

TEST_F(LauncherPage, TheNativeCodeStatesHaveTheirTextsAndTheReadyOneNamesTheDirectStarter) {
    struct Case {
        i32 state;
        const char* text;
        const char* button;
    };
    OverlayHarness h;
    // State 3, a running build, is left out; it has a form and a test of its own. Only state 0
    // says Build, the others offer a rebuild, also after a failure.
    for (const Case& c :
         {Case{0, "Not built yet", "Build the native code"}, Case{1, "Ready", "Rebuild the native code"},
          Case{2, "Built by another version: rebuild it", "Rebuild the native code"},
          Case{4, "The build failed", "Rebuild the native code"},
          Case{5, "Built from another release: rebuild it", "Rebuild the native code"}}) {
        snapshot.native_state = c.state;
        snapshot.direct_starter_name = "tdw-direct";
        const std::string text = draw(h);
        EXPECT_NE(text.find(c.text), std::string::npos) << c.state;
        EXPECT_NE(h.find(c.button), nullptr) << c.state;
        const bool starter =
            text.find("To play without this menu, start tdw-direct in the program's folder.") != std::string::npos;
        // The starter's name is set in all cases, so the state alone decides whether the sentence
        // appears.
        EXPECT_EQ(starter, c.state == 1) << c.state;
    }
    snapshot.native_state = 1;
    // The sentence needs both: even in the ready state an empty name drops it.
    snapshot.direct_starter_name.clear();
    EXPECT_EQ(draw(h).find("To play without this menu"), std::string::npos);
    // The Android row: its own text, or the sentence about the app; not at
    // all where the page does not offer it.
    snapshot.android_text = "Copied to the phone.";
    std::string text = draw(h);
    EXPECT_NE(text.find("Copied to the phone."), std::string::npos);
    EXPECT_EQ(text.find("Tidewell' Android app"), std::string::npos);
    snapshot.android_offered = false;
    draw(h);
    EXPECT_EQ(h.find("Build for Android"), nullptr);
}

TEST_F(LauncherPage, TheUpdateNoticeByItsState) {
    OverlayHarness h;
    // The fixture's snapshot leaves the update fields as they are by default, which means no
    // notice.
    std::string text = draw(h);
    EXPECT_EQ(text.find("is available."), std::string::npos);

    // Downloading without a fraction: the line and the text, no bar, no button.
    snapshot.update_state = 2;
    snapshot.update_version = "0.0.7";
    snapshot.update_installable = true;
    snapshot.update_progress = -1.0f;
    snapshot.update_text = "Downloading the update";
    text = draw(h);
    EXPECT_NE(text.find("Tidewell 0.0.7 is available."), std::string::npos) << text;
    EXPECT_NE(text.find("Downloading the update"), std::string::npos);
    EXPECT_FALSE(bar_drawn(h, bar));
    for (const char* b : {"Update now", "Try again", "What's new", "Open the download page"})
        EXPECT_EQ(h.find(b), nullptr) << b;
    snapshot.update_progress = 0.25f;
    draw(h);
    EXPECT_TRUE(bar_drawn(h, bar));

    // Offered and installable: Update now and What's new.
    snapshot.update_state = 1;
    // The text belongs to the download; an offer has none of its own.
    snapshot.update_text.clear();
    draw(h);
    click(h, "Update now");
    click(h, "What's new");
    EXPECT_EQ(kinds(h), (std::vector<Kind>{Kind::UpdateNow, Kind::OpenReleasePage}));
    // Failed: Try again and the error in red.
    snapshot.update_state = 3;
    snapshot.update_text = "The download failed. Check the internet connection.";
    text = draw(h);
    EXPECT_EQ(h.find("Update now"), nullptr);
    EXPECT_NE(text.find("The download failed."), std::string::npos);
    EXPECT_EQ(h.vertex_alpha(255, 140, 115), 255);
    click(h, "Try again");
    // Trying again posts the same action as the first attempt, so the launcher needs no separate
    // case for it.
    EXPECT_EQ(kinds(h), std::vector<Kind>{Kind::UpdateNow});
    // Not installable here: the download page only.
    snapshot.update_state = 1;
    snapshot.update_installable = false;
    draw(h);
    EXPECT_EQ(h.find("Update now"), nullptr);
    click(h, "Open the download page");
    // The same action as What's new: both buttons lead to the release page.
    EXPECT_EQ(kinds(h), std::vector<Kind>{Kind::OpenReleasePage});
}

// Play takes the gamepad's focus in the frame after the game became ready,
// stops once it has it, and gives up after 30 frames in any case.
TEST_F(LauncherPage, PlayHoldsTheFocusUntilItHasItAndForThirtyFramesAtMost) {
    OverlayHarness h;
    snapshot = no_game();
    // The page has to be seen without a game first, since Play's hold on the focus starts when the
    // game becomes ready.
    draw(h);
    draw(h);
    ImGuiContext& g = h.context();
    snapshot = ready_game();
    draw(h);
    const ImGuiID play = h.find("Play")->id;
    EXPECT_EQ(g.NavId, play);
    // Moved away by the player once Play had it: it stays away.
    const ImGuiID browse = h.find("Browse...")->id;
    // SetFocusID makes Browse the navigation's item in the page's window, just as if the player
    // had moved there.
    after = [&] { ImGui::SetFocusID(browse, ImGui::GetCurrentWindow()); };
    draw(h);
    after = nullptr;
    draw(h);
    draw(h);
    EXPECT_EQ(g.NavId, browse);

    // Ready anew, the focus elsewhere and taken away again in every frame:
    // Play takes it back in each of 30 frames, then no more.
    for (int frames : {29, 30}) {
        // A draw without a game ends the old hold and lets the next ready snapshot begin a new
        // one. Browse exists in both snapshots and keeps its id, so the focus has somewhere to
        // wait.
        snapshot = no_game();
        after = [&] { ImGui::SetFocusID(browse, ImGui::GetCurrentWindow()); };
        draw(h);
        snapshot = ready_game();
        int steals = 0;
        // Runs after Play has asked for the focus, so each of the counted draws ends on Browse and
        // Play never finds itself holding it at the start of a frame.
        after = [&] {
            if (steals++ < frames) ImGui::SetFocusID(browse, ImGui::GetCurrentWindow());
        };
        for (int i = 0; i < frames; i++) {
            draw(h);
            ASSERT_EQ(g.NavId, browse);
        }
        after = nullptr;
        draw(h);
        // After 29 stolen draws the next is the 30th, the last in which Play still asks, so it
        // wins. After 30 the next is the 31st, and the focus stays on Browse. The pair pins the
        // limit from both sides.
        EXPECT_EQ(g.NavId, frames == 29 ? play : browse) << frames;
    }
}

TEST_F(LauncherPage, FoundSavesShowOnlyTheQuestionItsHelpAndTwoButtons) {
    OverlayHarness h;
    snapshot.saves_state = 2;
    snapshot.saves_folder = "D:\\Citra\\sdmc";
    snapshot.saves_offer = "Three files from 2025-05-01.";
    const std::string text = draw(h);
    EXPECT_NE(text.find("Import the saves in D:\\Citra\\sdmc?"), std::string::npos) << text;
    EXPECT_NE(text.find("Three files from 2025-05-01."), std::string::npos);
    EXPECT_NE(text.find("They replace all three files here. The current ones are kept in user/embr/save-backups."),
              std::string::npos);
    EXPECT_EQ(h.find("Import saves...###saves_a"), nullptr);
    EXPECT_EQ(h.find("Open saves folder###saves_b"), nullptr);
    EXPECT_EQ(text.find("choose the folder they are in"), std::string::npos);
    // Dear ImGui builds an id only from the ### part when a label has one. The words may change
    // with the state while the id, and with it the gamepad's focus, stays on the same button.
    const ImGuiID a = h.find("Import###saves_a")->id, b = h.find("Cancel###saves_b")->id;
    click(h, "Import###saves_a");
    click(h, "Cancel###saves_b");
    EXPECT_EQ(kinds(h), (std::vector<Kind>{Kind::ImportSaves, Kind::DismissSaves}));
    // The other form keeps the two places' ids.
    snapshot.saves_state = 0;
    // State 0 is the row's resting form, with other words on the same two ids.
    draw(h);
    EXPECT_EQ(h.find("Import saves...###saves_a")->id, a);
    EXPECT_EQ(h.find("Open saves folder###saves_b")->id, b);
}

TEST_F(LauncherPage, TheSavesRowByItsStateAndTheFileDialogs) {
    struct Case {
        i32 state;
        bool dialogs;
        const char* shown;
        bool buttons_off;
    };
    OverlayHarness h;
    snapshot.saves_message = "The message";
    // The message is filled in for all cases, yet state 0 must still show its help. That help
    // depends on file dialogs: without them it tells where to copy the folders, and the import
    // button is missing. State 1 is the one that disables the buttons.
    for (const Case& c : {Case{0, true, "From a 3DS (a Checkpoint or JKSM backup) or another emulator", false},
                          Case{0, false,
                               "From a 3DS or another emulator: copy its profile0, profile1 and profile2 folders into "
                               "C:\\Tidewell\\user\\sdmc\\saves.",
                               false},
                          Case{1, true, "The message", true}, Case{3, true, "The message", false},
                          Case{4, true, "The message", false}}) {
        snapshot.saves_state = c.state;
        snapshot.can_browse = c.dialogs;
        const std::string text = draw(h);
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.state << " " << text;
        const HarnessItem* open = h.find("Open saves folder###saves_b");
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(disabled(open), c.buttons_off) << c.state;
        EXPECT_EQ(h.find("Import saves...###saves_a") != nullptr, c.dialogs) << c.state;
    }
    snapshot.saves_state = 0;
    snapshot.can_browse = true;
    draw(h);
    click(h, "Import saves...###saves_a");
    click(h, "Open saves folder###saves_b");
    EXPECT_EQ(kinds(h), (std::vector<Kind>{Kind::ChooseSavesFolder, Kind::OpenSavesFolder}));
}

TEST_F(LauncherPage, TheLineAboutTheProgramNamesHarborlaneWhenItStartedIt) {
    OverlayHarness h;
    const std::string about =
        "Tidewell 0.0.6: the game's code runs as native code built from your own dump, on a small 3DS runtime of its "
        "own. Nothing of the game comes with this program.";
    std::string text = draw(h);
    EXPECT_NE(text.find(about), std::string::npos) << text;
    // The plain sentence is checked without the addition first, so that the flag alone accounts
    // for it below.
    EXPECT_EQ(text.find("Harborlane"), std::string::npos);
    snapshot.harborlane = true;
    text = draw(h);
    // Searched as one string, so the addition must follow directly after the unchanged sentence.
    EXPECT_NE(text.find(about + " Harborlane keeps it up to date."), std::string::npos) << text;
}

// The save-sync row on its own.
class SaveSyncRow : public LauncherPage {
protected:
    // Draws only the sync row in the harness's window, so colours and texts found there cannot
    // come from the rest of the page.
    std::string row(OverlayHarness& h, ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
        return h.widgets([&] { EMBR::DrawSaveSync(&h.overlay(), snapshot, 300.0f); }, mouse, down);
    }
    // The row drawn afresh, then the button pressed and let go.
    void press(OverlayHarness& h, const std::string& label) {
        // Redrawn first, because an earlier press may have changed the labels and the places of
        // the last frame are then out of date.
        row(h);
        const HarnessItem* item = h.find(label);
        ASSERT_NE(item, nullptr) << label;
        const ImVec2 at = item->rect.GetCenter();
        row(h, at, true);
        row(h, at, false);
    }
    void conflict() {
        // sync_local stays empty here, which makes the row say "changed since the last sync"
        // instead of giving a time.
        snapshot.sync_state = 5;
        snapshot.sync_message = "Both saves changed.";
        snapshot.sync_server = "from another device at 2025-05-01 10:00";
    }
};

TEST_F(SaveSyncRow, OffDrawsNoRowLabelOrSpacing) {
    OverlayHarness h;
    snapshot.sync_state = 0;
    snapshot.sync_message = "unused";
    // A choice left over from an earlier conflict. Drawing with sync off has to forget it as well,
    // although nothing is shown.
    h.overlay().sync_choice = 2;
    f32 before = 0, after_y = 0;
    size_t items = 0;
    h.widgets([&] {
        before = ImGui::GetCursorPosY();
        // Counted inside the callback, right around the call, so items the harness adds for its
        // own window do not matter.
        items = h.items.size();
        EMBR::DrawSaveSync(&h.overlay(), snapshot, 300.0f);
        items = h.items.size() - items;
        after_y = ImGui::GetCursorPosY();
    });
    EXPECT_EQ(items, 0u);
    EXPECT_EQ(before, after_y);
    EXPECT_EQ(h.overlay().sync_choice, 0);
}

TEST_F(SaveSyncRow, CheckingUploadingAndDownloadingShowOnlyTheMessage) {
    OverlayHarness h;
    for (i32 state : {1, 3, 4}) {
        snapshot.sync_state = state;
        snapshot.sync_message = "Working on it.";
        size_t first = 0;
        ImU32 help = 0;
        const std::string text = h.widgets([&] {
            // Items before this index belong to the harness and are skipped in the loop below.
            first = h.items.size();
            EMBR::DrawSaveSync(&h.overlay(), snapshot, 300.0f);
            // Read within the frame, while the style the row was drawn with is in force.
            help = ImGui::GetColorU32(ImGuiCol_TextDisabled);
        });
        EXPECT_NE(text.find("Save sync"), std::string::npos);
        EXPECT_NE(text.find("Working on it."), std::string::npos);
        for (size_t i = first; i < h.items.size(); i++)
            EXPECT_TRUE(h.items[i].label.empty()) << state << " " << h.items[i].label;
        // The message is help text: in the disabled text's colour, and in
        // none of the status colours.
        EXPECT_GE(h.vertex_alpha(help & 0xFF, (help >> 8) & 0xFF, (help >> 16) & 0xFF), 0) << state;
        // Green is for synced, red for an error and light blue for offline; a sync still at work
        // may use none of them.
        for (const auto& c : {std::array<u8, 3>{135, 227, 153}, {255, 140, 115}, {110, 204, 250}})
            EXPECT_EQ(h.vertex_alpha(c[0], c[1], c[2]), -1) << state;
    }
    // Synced in green, offline in light blue with Try again.
    snapshot.sync_state = 2;
    row(h);
    EXPECT_EQ(h.vertex_alpha(135, 227, 153), 255);
    snapshot.sync_state = 6;
    row(h);
    EXPECT_EQ(h.vertex_alpha(110, 204, 250), 255);
    press(h, "Try again###sync_a");
    // State 7 is the failed sync. It shares the retry button's id and action with the offline
    // state and differs by its red.
    snapshot.sync_state = 7;
    row(h);
    EXPECT_EQ(h.vertex_alpha(255, 140, 115), 255);
    press(h, "Try again###sync_a");
    EXPECT_EQ(kinds(h), (std::vector<Kind>{Kind::SyncRetry, Kind::SyncRetry}));
}

TEST_F(SaveSyncRow, AConflictIsSettledInTwoStepsOnTheSamePlaces) {
    OverlayHarness h;
    conflict();
    std::string text = row(h);
    EXPECT_NE(text.find("This device's save: changed since the last sync. The server's: from another device at "
                        "2025-05-01 10:00."),
              std::string::npos)
        << text;
    // Both ids are kept to show that the second step reuses the places: the confirming button
    // takes that of the choice pressed, and Cancel takes the other.
    const ImGuiID a = h.find("Keep this device's save###sync_a")->id;
    const ImGuiID b = h.find("Use the server's save###sync_b")->id;
    press(h, "Keep this device's save###sync_a");
    // The first press only sets sync_choice, which lives in the overlay. Nothing reaches the
    // launcher until the second one confirms.
    EXPECT_TRUE(kinds(h).empty());
    text = row(h);
    EXPECT_NE(text.find("Keep this device's save? It goes to the server as the newest; the other stays in the "
                        "server's history."),
              std::string::npos);
    EXPECT_EQ(h.find("Keep it###sync_a")->id, a);
    EXPECT_EQ(h.find("Cancel###sync_b")->id, b);
    press(h, "Cancel###sync_b");
    EXPECT_EQ(h.overlay().sync_choice, 0);
    EXPECT_TRUE(kinds(h).empty());

    press(h, "Use the server's save###sync_b");
    row(h);
    // Mirrored against the first choice: here sync_b confirms and sync_a cancels.
    EXPECT_EQ(h.find("Use it###sync_b")->id, b);
    EXPECT_EQ(h.find("Cancel###sync_a")->id, a);
    press(h, "Use it###sync_b");
    EXPECT_EQ(kinds(h), std::vector<Kind>{Kind::SyncUseServer});
    // Cleared on confirming, so a repeated press cannot post the action twice while the snapshot
    // still reports the conflict.
    EXPECT_EQ(h.overlay().sync_choice, 0);
    // The conflict stays until the launcher's next snapshot: the plain buttons.
    row(h);
    EXPECT_NE(h.find("Keep this device's save###sync_a"), nullptr);
    press(h, "Keep this device's save###sync_a");
    row(h);
    press(h, "Keep it###sync_a");
    EXPECT_EQ(kinds(h), std::vector<Kind>{Kind::SyncKeepLocal});
}

TEST_F(SaveSyncRow, TheServersSaveQuestionFollowsTheGamesStart) {
    OverlayHarness h;
    conflict();
    // With a time given, the row names it in place of "since the last sync".
    snapshot.sync_local = "today at 09:12";
    for (bool started : {false, true}) {
        snapshot.sync_game_started = started;
        // Jumps straight to the confirming step for the server's save, the same value a press on
        // its button leaves behind. It is set in each round so that both questions start from the
        // same place.
        h.overlay().sync_choice = 2;
        const std::string text = row(h);
        EXPECT_NE(text.find("This device's save: changed today at 09:12."), std::string::npos);
        const char* question = started ? "Use the server's save? It replaces this device's at the game's next start."
                                       : "Use the server's save? This device's is replaced (a copy is kept in "
                                         "user/save-sync/backups).";
        EXPECT_NE(text.find(question), std::string::npos) << started << text;
    }
}

TEST_F(SaveSyncRow, AConflictThatEndsForgetsThePendingChoice) {
    OverlayHarness h;
    conflict();
    row(h);
    press(h, "Use the server's save###sync_b");
    EXPECT_EQ(h.overlay().sync_choice, 2);
    // Were the choice kept, the next conflict would open on its confirming step, and one press
    // would replace a save the player was never asked about.
    snapshot.sync_state = 6;  // gone offline meanwhile
    row(h);
    EXPECT_EQ(h.overlay().sync_choice, 0);
    conflict();
    row(h);
    EXPECT_NE(h.find("Keep this device's save###sync_a"), nullptr);
    EXPECT_NE(h.find("Use the server's save###sync_b"), nullptr);
    EXPECT_EQ(h.find("Use it###sync_b"), nullptr);
}

// The GAME tab in the menu window.
class GameTab : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::install();
        // Both are globals outside the harness, so a new harness does not reset them; they are
        // cleared before and after each test.
        dump_region = 0;
        embr_3ds_mode = false;
    }
    void TearDown() override {
        dump_region = 0;
        embr_3ds_mode = false;
        fakes::uninstall();
    }
    static void open(OverlayHarness& h, const EMBR::LauncherSnapshot& s,
                     const EMBR::Settings& settings = EMBR::settings_defaults()) {
        // Settings and snapshot are handed over before the menu is shown, so its very first frame
        // already draws with them. Tab 0 is the GAME tab.
        h.overlay().SetSettings(settings);
        h.overlay().SetLauncher(s);
        h.overlay().current_tab = 0;
        h.overlay().SetVisible(true);
        h.frame();
        // The second frame comes a second later on the harness's clock, so tests start from a menu
        // that is past its opening frame.
        h.now += 1;
        h.frame();
        // Drops whatever opening the menu posted, so later checks see only the test's own presses.
        h.overlay().TakeActions();
    }
    static EMBR::LauncherSnapshot game_menu() {
        // launcher_mode is left at its default, which selects the in-game form of the tab with
        // Resume in place of Play.
        EMBR::LauncherSnapshot s;
        s.started_by_launcher = true;
        return s;
    }
};

TEST_F(GameTab, TheLanguageListFollowsTheRelease) {
    struct Case {
        i32 release;
        std::vector<const char*> shown, missing;
        const char* help;
    };
    // Release 0 lacks German and Italian and says so, release 1 has all five languages. Release 2
    // is checked after the loop, because it has no list at all.
    for (const Case& c : {Case{0,
                               {"English", "Français", "Español"},
                               {"Deutsch", "Italiano"},
                               "The game's text. German and Italian are the European release's."},
                          Case{1, {"English", "Français", "Deutsch", "Italiano", "Español"}, {}, "The game's text."}}) {
        OverlayHarness h;
        dump_region = c.release;
        open(h, ready_game());
        menu_page::show(h, "##volume");
        EXPECT_TRUE(h.drew(c.help)) << c.release;
        ASSERT_TRUE(menu_page::click(h, "##language")) << c.release;
        // The click opens the combo box; its entries exist as items once the opened list has been
        // drawn.
        h.frame();
        for (const char* name : c.shown) EXPECT_NE(h.find(name), nullptr) << c.release << " " << name;
        for (const char* name : c.missing) EXPECT_EQ(h.find(name), nullptr) << c.release << " " << name;
    }
    OverlayHarness h;
    dump_region = 2;
    open(h, ready_game());
    menu_page::show(h, "##volume");
    EXPECT_TRUE(h.drew("Japanese: the Japanese release has no other."));
    EXPECT_EQ(menu_page::item(h, "##language"), nullptr);
}

TEST_F(GameTab, AStoredLanguageTheReleaseLacksShowsTheFirstAndStaysUntilAPick) {
    OverlayHarness h;
    EMBR::Settings s = EMBR::settings_defaults();
    // 3 is German, which release 0 does not have. The combo shows its first entry in its place,
    // but the stored value is left alone, so it survives for a dump that has German.
    s.language = 3;
    open(h, ready_game(), s);
    menu_page::show(h, "##language");
    EXPECT_TRUE(h.drew("English"));
    EXPECT_EQ(h.overlay().GetSettings().language, 3);
    ASSERT_TRUE(menu_page::pick(h, "##language", "Español"));
    EXPECT_EQ(h.overlay().GetSettings().language, 5);
    // Back to German's absence: the first entry is a pick of its own.
    s.language = 3;
    h.overlay().SetSettings(s);
    h.frame();
    // English is already what the combo displays, yet picking it has to store 1. Comparing the
    // pick with the entry on display would miss this change and leave 3 in the settings.
    ASSERT_TRUE(menu_page::pick(h, "##language", "English"));
    EXPECT_EQ(h.overlay().GetSettings().language, 1);
}

TEST_F(GameTab, TheLaunchersRowsEditTheSettingsAndItsButtonsPost) {
    OverlayHarness h;
    EMBR::LauncherSnapshot s = ready_game();
    s.user_folder = "/home/p/Tidewell/user";
    s.invite_address = "https://chat.example/invite";
    open(h, s);
    EXPECT_TRUE(h.drew("Play"));
    ASSERT_TRUE(menu_page::click(h, "##skiplauncher"));
    EXPECT_TRUE(h.overlay().GetSettings().skip_launcher);
    ASSERT_TRUE(menu_page::click(h, "##original3ds"));
    EXPECT_TRUE(h.overlay().GetSettings().original_3ds);
    // In the launcher 3DS mode has no restart line.
    EXPECT_EQ(menu_page::item(h, "Restart now##original3ds"), nullptr);
    ASSERT_TRUE(menu_page::click(h, "##discord"));
    // This setting is on by default, so a single click turns it off, unlike the two before it.
    EXPECT_FALSE(h.overlay().GetSettings().discord_presence);
    // Throws away the actions of the three switches before the buttons are tried.
    h.overlay().TakeActions();
    ASSERT_NE(menu_page::show(h, "Open the user folder"), nullptr);
    EXPECT_TRUE(h.drew("Saves, settings, game mods and texture packs: /home/p/Tidewell/user"));
    ASSERT_TRUE(menu_page::click(h, "Open the user folder"));
    ASSERT_TRUE(menu_page::click(h, "Join the Tidewell Discord"));
    ASSERT_TRUE(menu_page::click(h, "Quit"));
    std::vector<Kind> posted;
    // Settings actions may come along with other presses and are not the subject here, so only the
    // rest is compared, in the order of the clicks.
    for (Kind k : kinds(h))
        if (k != Kind::SaveSettings && k != Kind::SettingsChanged) posted.push_back(k);
    EXPECT_EQ(posted, (std::vector<Kind>{Kind::OpenUserFolder, Kind::OpenInvite, Kind::Quit}));
    EXPECT_TRUE(h.overlay().visible.load()) << "the launcher's window stays";
}

TEST_F(GameTab, TurningThreeDSModeOnShowsTheRestartLineAtOnceAndOffBringsTheHelpBack) {
    OverlayHarness h;
    // Two values decide the line: the setting is what the player wants, embr_3ds_mode is what the
    // running game has. While they agree the help is shown; when they differ, the request to
    // restart.
    open(h, game_menu());
    EXPECT_TRUE(h.drew("The game as the 3DS shows it"));
    ASSERT_TRUE(menu_page::click(h, "##original3ds"));
    EXPECT_TRUE(h.drew("Restart the game to play in 3DS mode."));
    EXPECT_FALSE(h.drew("The game as the 3DS shows it"));
    ASSERT_TRUE(menu_page::click(h, "##original3ds"));
    EXPECT_TRUE(h.drew("The game as the 3DS shows it"));
    EXPECT_FALSE(h.drew("Restart the game to"));
    // Running in 3DS mode: turning it off asks for the restart that leaves it.
    embr_3ds_mode = true;
    h.frame();
    EXPECT_TRUE(h.drew("Restart the game to leave 3DS mode."));
}

TEST_F(GameTab, QuitToTheLauncherOnlyWhenALauncherStartedTheGame) {
    for (bool started : {false, true}) {
        OverlayHarness h;
        EMBR::LauncherSnapshot s = game_menu();
        s.started_by_launcher = started;
        open(h, s);
        menu_page::show(h, "Quit");
        // Compares the item's presence with the flag, so one line covers both the case with a
        // launcher and the one without.
        EXPECT_EQ(menu_page::item(h, "Quit to the launcher") != nullptr, started);
        EXPECT_NE(menu_page::item(h, "Resume"), nullptr);
        EXPECT_EQ(menu_page::item(h, "Play"), nullptr);
    }
}

TEST_F(GameTab, ResumeRestartRestartNowAndQuitToTheLauncherCloseTheMenuAndQuitDoesNot) {
    struct Case {
        const char* button;
        bool three_ds_flipped;
        std::vector<Kind> posted;
        bool stays;
    };
    for (const Case& c :
         {Case{"Resume", false, {}, false}, Case{"Restart", false, {Kind::Restart}, false},
          Case{"Restart now##original3ds", true, {Kind::Restart}, false},
          Case{"Quit to the launcher", false, {Kind::QuitToLauncher}, false},
          Case{"Quick save", false, {Kind::QuickSave}, false}, Case{"Quick load", false, {Kind::QuickLoad}, false},
          Case{"Quit", false, {Kind::Quit}, true}}) {
        OverlayHarness h;
        open(h, game_menu());
        // The Restart now button exists only while the setting differs from the running mode, so
        // the switch is pressed first.
        if (c.three_ds_flipped) ASSERT_TRUE(menu_page::click(h, "##original3ds"));
        // The switch may have posted settings actions; they are dropped before the button under
        // test is pressed.
        h.overlay().TakeActions();
        ASSERT_TRUE(menu_page::click(h, c.button)) << c.button;
        std::vector<Kind> posted;
        for (Kind k : kinds(h))
            if (k != Kind::SaveSettings && k != Kind::SettingsChanged) posted.push_back(k);
        EXPECT_EQ(posted, c.posted) << c.button;
        // Plain Quit is the one case that leaves the menu visible after posting its action.
        EXPECT_EQ(h.overlay().visible.load(), c.stays) << c.button;
    }
}

TEST_F(GameTab, ResumeHasTheFocusWhenTheMenuOpens) {
    OverlayHarness h;
    open(h, game_menu());
    const HarnessItem* resume = menu_page::item(h, "Resume");
    ASSERT_NE(resume, nullptr);
    // No key was pressed: the frames run by open alone must have placed the focus.
    EXPECT_EQ(h.context().NavId, resume->id);
}

TEST_F(GameTab, DownFromResumeIsQuickSaveBesideItsComboAt45PerCent) {
    OverlayHarness h;
    EMBR::ControlsSnapshot controls;
    controls.quick_save_combo_text = "L3 + R3";
    // Given before the menu opens, so the combo button carries the combination's text from the
    // first frame.
    h.overlay().SetControls(controls);
    open(h, game_menu());
    h.tap(ImGuiKey_DownArrow);
    const HarnessItem* save = menu_page::item(h, "Quick save");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(h.context().NavId, save->id);
    EXPECT_TRUE(h.drew("Gamepad L3 + R3"));
    EXPECT_TRUE(h.drew("Set a gamepad combo"));
    // The combination's button: floor(0.45 x (the content width - the
    // spacing)), the row's button the rest.
    const HarnessItem* combo = nullptr;
    // Compared by the whole label, including the part behind ###, so both the visible text and the
    // fixed id are checked.
    for (const HarnessItem& it : h.items)
        if (it.label == "Gamepad L3 + R3###combo") combo = &it;
    ASSERT_NE(combo, nullptr);
    const HarnessItem* resume = menu_page::item(h, "Resume");
    const f32 spacing = h.context().Style.ItemSpacing.x;
    // Resume fills its row, so its width serves as the content width. With a content of 600 and a
    // spacing of 10, the combo button has floor(0.45 x 590) = 265 and Quick save the remaining
    // 325.
    const f32 content = resume->rect.GetWidth();
    EXPECT_NEAR(combo->rect.GetWidth(), std::floor(0.45f * (content - spacing)), 1.0f);
    EXPECT_NEAR(save->rect.GetWidth() + spacing + combo->rect.GetWidth(), content, 1.0f);
}

TEST_F(GameTab, TheVolumeSliderEditsTheNativeVolume) {
    OverlayHarness h;
    EMBR::NativeSettings n;
    n.volume = 40;
    h.overlay().SetNativeSettings(n);
    open(h, game_menu());
    EXPECT_TRUE(h.drew("40%"));
    const HarnessItem* slider = menu_page::item(h, "##volume");
    ASSERT_NE(slider, nullptr);
    // A press at the slider's right end sets it to 100.
    h.overlay().PushMousePos(slider->rect.Max.x - 1, slider->rect.GetCenter().y);
    h.overlay().PushMouseButton(0, true);
    h.frame();
    h.overlay().PushMouseButton(0, false);
    h.frame();
    // The last frame is done, so the lock can be held to the end of the test. The settings and the
    // queue are read in place, because the action's volume is needed and kinds would keep only its
    // kind.
    std::lock_guard<std::mutex> lock(h.overlay().mutex);
    EXPECT_EQ(h.overlay().native.volume, 100);
    bool posted = false;
    for (const EMBR::OverlayAction& a : h.overlay().actions)
        if (a.kind == Kind::NativeSettings && a.native.volume == 100) posted = true;
    EXPECT_TRUE(posted);
}

}  // namespace
