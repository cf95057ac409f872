// The action pump on the CPU harness with recording fakes for the rest of the
// program: the table of kinds in the game and in the launcher, the mods
// actions by name, the texture switches and the sound output stored (and a
// settings file that cannot be read left alone), the picture counter, the
// name box's answer, the captures on the harness's clock with a virtual
// controller, the HD pack's status and the randomizer page.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/ini.h"
#include "launcher/launcher.h"
#include "overlay/internal.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"
#include "overlay/tests/virtual_pad.h"
#include "platform/system.h"
#include "video/input/controllers.h"
#include "video/input/controls.h"
#include "video/input/state.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;
namespace fs = std::filesystem;

// A file beyond the store's limit: the store cannot read it, but it is
// there and could be written over.
std::string oversized() {
    // The text opens with valid sections and is then padded with '#' to ini_file_limit plus one
    // mebibyte, whatever the limit is. It is the size alone that stops the store from reading it.
    std::string text = "[General]\nlanguage = 5\n[native]\nvsync = true\n";
    text.resize(size_t(ini_file_limit) + 1024 * 1024, '#');
    return text;
}

// Bindings and fakes are process-wide, so they are put back both before and after each test. A
// test may therefore write straight into the binding arrays or fakes::world without the next one
// seeing it.
class Pump : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::install();
        input_bindings_reset();
    }
    void TearDown() override {
        fakes::uninstall();
        input_bindings_reset();
    }

    // Queues one action and runs one pass: the calls it led to.
    static std::vector<std::string> run(OverlayHarness& h, Kind kind, i32 value = 0, const std::string& text = "") {
        h.overlay().PostAction(kind, value, text);
        overlay_pump();
        // Taking the calls also empties the record, so each run() answers for its own pass and not
        // for earlier ones.
        return fakes::take_calls();
    }
};

// A typed empty list: a bare {} cannot be an argument of EXPECT_EQ or a branch of ?:, where the
// tests below need one.
std::vector<std::string> none() {
    return {};
}

// Loads the settings from disk again on each call, so it shows what was really stored. The default
// "(missing)" tells an absent key from one stored empty.
std::string ini_text(const fakes::SettingsFile& f, const char* section, const char* key) {
    return ini_get_string(ini_load(f.path().string()), section, key, "(missing)");
}

}  // namespace

// One table drives both modes. Each case queues its action in a fresh pass, and the recorded calls
// must match the list for that mode exactly, so an extra call fails as much as a lost one.
TEST_F(Pump, EachKindLeadsToItsCallsInTheGameAndInTheLauncher) {
    // The value and text are what the action carries. The two lists are the calls expected in each
    // mode, in order, and an empty list means that no host call may be made.
    struct Case {
        Kind kind;
        i32 value;
        std::string text;
        std::vector<std::string> game, launcher;
    };
    // FrameRate carries 0 here yet expects 120, because the rate comes from the overlay's
    // settings, set before the loop, and not from the action.
    std::vector<Case> cases = {
        {Kind::SaveSettings, 0, "", {"settings_save"}, {"settings_save"}},
        {Kind::SettingsChanged, 0, "", {}, {}},
        {Kind::QuickSave, 0, "", {"state_save"}, {"state_save"}},
        {Kind::QuickLoad, 0, "", {"state_load"}, {"state_load"}},
        {Kind::Restart,
         0,
         "",
         {"settings_save", "native_request_exit 75"},
         {"settings_save", "native_request_exit 75"}},
        {Kind::Quit, 0, "", {"settings_save", "native_request_exit 0"}, {"launcher_action 6 (none)"}},
        {Kind::CaptureBinding, 19, "", {}, {}},
        {Kind::CancelCapture, 0, "", {}, {}},
        {Kind::RumbleLevel, 2, "", {"embr_rumble_set_level 2"}, {"embr_rumble_set_level 2"}},
        {Kind::HeartbeatRumble, 1, "", {"embr_rumble_set_heartbeat on"}, {"embr_rumble_set_heartbeat on"}},
        {Kind::FrameRate, 0, "", {"native_set_fps 120"}, {}},
        {Kind::OpenModsFolder, 0, "", {"mods_open_folder /mods/game/"}, {"mods_open_folder /mods/game/"}},
        {Kind::OpenPacksFolder, 0, "", {"mods_open_folder /mods/textures/"}, {"mods_open_folder /mods/textures/"}},
        {Kind::PreloadTextures, 1, "", {"texpack_set_preload on"}, {}},
        {Kind::DumpTextures, 1, "", {"texpack_set_dumping on"}, {}},
        {Kind::SetGamePath,
         0,
         "/games/a.cci",
         {"launcher_action 34 /games/a.cci"},
         {"launcher_action 34 /games/a.cci"}},
        {Kind::QuitToLauncher, 0, "", {"settings_save", "native_request_exit 76"}, {}},
        {Kind::HdPackDownload, 2, "", {"start_pack_download 2"}, {"start_pack_download 2"}},
        {Kind::StoreRandomizerOptions,
         0,
         "1,0,3",
         {"save_randomizer_options 1,0,3"},
         {"save_randomizer_options 1,0,3"}},
        {Kind::MakeRandomizerSeed, 0, "ember", {"start_randomizer ember"}, {"start_randomizer ember"}},
        {Kind::CancelRandomizer, 0, "", {"launcher_randomizer_cancel"}, {"launcher_randomizer_cancel"}},
        {Kind::ChooseGame, 0, "seed-7", {"choose_game_to_play seed-7"}, {"choose_game_to_play seed-7"}},
        {Kind::OpenRandomizerPage, 0, "", {"launcher_open_randomizer_page"}, {"launcher_open_randomizer_page"}},
    };
    // The launcher's own kinds reach its dispatcher in both modes, text and all.
    for (i32 k = 29; k <= 68; k++) {
        // Of 29 to 68 this leaves 25 kinds. 34 is left out because the table above already has it
        // as SetGamePath with a real path; 42 to 44, 55 to 57 and 60 come below among the numbers
        // that do nothing.
        if ((k > 41 && k < 45) || (k > 54 && k < 66) || k == 34) continue;
        // Kind 47 gets two parts joined by the control character 0x1f, which must arrive
        // unchanged.
        const std::string text = k == 47 ? std::string("log\x1ftitle") : "";
        // With an empty text the expected line ends in a space, unlike Quit's line in the
        // launcher, which is recorded as "(none)".
        const std::string line = "launcher_action " + std::to_string(k) + " " + text;
        cases.push_back({Kind(k), 0, text, {line}, {line}});
    }
    // Numbers between the kinds, and beyond them, do nothing.
    for (i32 k : {42, 43, 44, 55, 56, 57, 60, 69, 70, 1000, -1}) cases.push_back({Kind(k), 0, "x", {}, {}});

    for (const bool launcher : {false, true}) {
        // Harness and settings file are made anew for each mode, so the values found stored in the
        // launcher's turn cannot be left over from the game's.
        OverlayHarness h;
        const fakes::SettingsFile file("[General]\nlanguage = 5\n");
        overlay_set_launcher_mode(launcher ? 1 : 0);
        // The fakes are installed once per test, not once per turn. Without this reset the count
        // from the game's turn, one for each of the 59 cases, would still stand when the
        // launcher's turn expects 0.
        fakes::world.refresh_game_menu = 0;
        EMBR::Settings s = h.overlay().GetSettings();
        s.frame_rate = 120;
        h.overlay().SetSettings(s);
        for (const Case& c : cases) {
            // Stderr is captured around every case, but it must be empty only for numbers outside
            // 0 to 68. The gaps inside that range, such as 42, are held just to making no calls.
            testing::internal::CaptureStderr();
            const std::vector<std::string> calls = run(h, c.kind, c.value, c.text);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(calls, launcher ? c.launcher : c.game)
                << (launcher ? "launcher" : "game") << ", kind " << i32(c.kind);
            if (i32(c.kind) > 68 || i32(c.kind) < 0) {
                EXPECT_EQ(err, "") << "kind " << i32(c.kind);
            }
        }
        // The texture switches are stored in both modes.
        EXPECT_EQ(ini_text(file, "native", "preload_textures"), "true");
        // Both switches ran with value 1 in the loop. In the launcher they make no texpack call,
        // so the stored value is the only trace they leave there.
        EXPECT_EQ(ini_text(file, "native", "dump_textures"), "true");
        // The game's menu asks the launcher for its facts every pass.
        EXPECT_EQ(fakes::world.refresh_game_menu, launcher ? 0 : int(cases.size()));
    }
}

// None of these kinds may reach the host, hence none() throughout; the effect is read back from
// the input module instead.
TEST_F(Pump, TheInputKindsChangeTheBindingsAndPostTheControls) {
    OverlayHarness h;
    EXPECT_EQ(run(h, Kind::TriggerPress, 95), none());
    EXPECT_EQ(input_trigger_press(), 90);  // clamped by the input module
    EXPECT_EQ(run(h, Kind::StickDeadzone, 12), none());
    EXPECT_EQ(input_stick_deadzone(), 12);
    EXPECT_EQ(run(h, Kind::RightStickDpad, 0), none());
    EXPECT_FALSE(input_right_stick_dpad());
    // A wrong value is planted first, so that the reset has something to undo. The pad's reset
    // below is tested the same way.
    input_key_bindings()[0] = 7;
    EXPECT_EQ(run(h, Kind::ResetKeyBindings), none());
    EXPECT_EQ(input_key_bindings()[0], 102);  // F
    input_pad_bindings()[0] = 5;
    EXPECT_EQ(run(h, Kind::ResetPadBindings), none());
    EXPECT_EQ(input_pad_bindings()[0], 0);
    // The positional layout: A on the right face button, B on the bottom.
    EXPECT_EQ(run(h, Kind::FaceButton, -2), none());
    // The values -2 and -1 pick whole layouts instead of one button: -2 swaps the first two
    // entries to 1 and 0, and -1 brings entry 0 back to 0.
    EXPECT_EQ(input_pad_bindings()[0], 1);
    EXPECT_EQ(input_pad_bindings()[1], 0);
    EXPECT_EQ(run(h, Kind::FaceButton, -1), none());
    EXPECT_EQ(input_pad_bindings()[0], 0);
    // Button 3 (top) onto control 0 (a): button << 8 | action.
    EXPECT_EQ(run(h, Kind::FaceButton, 3 << 8 | 0), none());
    // 3 << 8 | 0 is 768: button 3 in the upper bits, control 0 in the low byte. The pump swaps
    // instead of overwriting, so no button ends up on two controls and none is lost.
    EXPECT_EQ(input_pad_bindings()[0], 3);
    EXPECT_EQ(input_pad_bindings()[2], 0);  // x had 3: it takes a's old button
}

TEST_F(Pump, ACaptureOfAnUnknownRowStartsNothingButPostsTheControls) {
    OverlayHarness h;
    // Numbers that name no row: 199 and 202 lie just outside the two combo rows, 200 and 201,
    // which the capture tests below use.
    for (const i32 value : {19, -1, 199, 202}) {
        EMBR::ControlsSnapshot marked;
        // 42 is a marker. The pump has to post the controls to turn it into -1, so the check below
        // proves a post even though no capture started.
        marked.capture = 42;
        h.overlay().SetControls(marked);
        EXPECT_EQ(run(h, Kind::CaptureBinding, value), none());
        EXPECT_EQ(capture_action, -1) << value;
        EXPECT_EQ(capture_combo, -1) << value;
        EXPECT_EQ(overlay_capturing_binding(), 0);
        // The controls are read straight from the overlay and so under its mutex. The lock ends
        // with each turn of the loop, before the next SetControls and run().
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        EXPECT_EQ(h.overlay().controls.capture, -1) << "the page was not posted for " << value;
    }
}

// The row number is turned into a name when the change is posted, from the picture the player
// sees. The pump then looks that name up in the host's present list, so a list that shifted in
// between cannot redirect the action.
TEST_F(Pump, AModsActionActsOnTheRowItNamesInTheListAsItIsNow) {
    OverlayHarness h;
    fakes::world.mods = {{"Better Sky", "/m/b/", true, false}, {"Crisp Grass", "/m/c/", false, false}};
    fakes::world.packs = {{"HD Pack", "/p/h/", true, false}, {"Icons", "/p/i/", true, false}};
    // Gives the overlay its first picture of the lists. Without it row 0 would have no name to
    // send along.
    overlay_post_mods_snapshot();
    // The player switches off row 0 as the picture shows it...
    h.overlay().PostModsChange(Kind::ToggleMod, 0, [](EMBR::ModsSnapshot& m) { m.mods[0].enabled = false; });
    const EMBR::ModsSnapshot shown = h.overlay().GetMods();
    ASSERT_EQ(shown.mods.size(), 2u);
    EXPECT_FALSE(shown.mods[0].enabled);  // at once, before the host has done anything
    // ...while a mod folder that sorts first appears on disk.
    fakes::world.mods.insert(fakes::world.mods.begin(), {"Amber Skies", "/m/a/", true, false});
    overlay_pump();
    // By now row 0 of the host's list is Amber Skies and Better Sky has moved to row 1. An action
    // applied by number would have switched off the wrong mod.
    EXPECT_EQ(fakes::take_calls(), std::vector<std::string>{"mods_set_mod_enabled Better Sky off"});
    const EMBR::ModsSnapshot after = h.overlay().GetMods();
    ASSERT_EQ(after.mods.size(), 3u);  // the host's picture replaced the player's
    EXPECT_EQ(after.mods[0].name, "Amber Skies");
    EXPECT_TRUE(after.mods[0].enabled);
    EXPECT_EQ(after.mods[1].name, "Better Sky");
    EXPECT_FALSE(after.mods[1].enabled);

    // Moves and packs name their rows too.
    h.overlay().PostModsChange(Kind::ModDown, 1, [](EMBR::ModsSnapshot& m) { std::swap(m.mods[1], m.mods[2]); });
    // Icons is row 1 of the packs and moves by -1. The lambda swaps the rows in the picture at
    // once, and the next change depends on that.
    h.overlay().PostModsChange(Kind::PackUp, 1, [](EMBR::ModsSnapshot& m) { std::swap(m.packs[0], m.packs[1]); });
    // Row 0 is now Icons, not HD Pack, because of the swap just above. The null lambda leaves the
    // picture as it is, and the action is still queued.
    h.overlay().PostModsChange(Kind::TogglePack, 0, nullptr);
    // One pass handles all three queued changes, in the order they were posted.
    overlay_pump();
    EXPECT_EQ(fakes::take_calls(), (std::vector<std::string>{"mods_move_mod Better Sky 1", "mods_move_pack Icons -1",
                                                             "mods_set_pack_enabled Icons off"}));
}

// The picture may show a change the host refuses, so a refused action still has to end in a fresh
// post that puts the true list back.
TEST_F(Pump, AModsActionOutsideTheListOrForAGoneRowChangesNothingAndPostsTheListAgain) {
    OverlayHarness h;
    fakes::world.mods = {{"Better Sky", "/m/b/", true, false}, {"Crisp Grass", "/m/c/", false, false}};
    overlay_post_mods_snapshot();
    struct Case {
        Kind kind;
        i32 row;
    } cases[] = {{Kind::ToggleMod, -1}, {Kind::ToggleMod, 2}, {Kind::ModUp, 5}, {Kind::TogglePack, 0}};
    for (const Case& c : cases) {
        // The order matters: the change is posted against the real two-row list, and only then is
        // the marker laid over the picture. Marked first, every row would be outside the list, for
        // the marked one is empty.
        h.overlay().PostModsChange(c.kind, c.row, nullptr);
        EMBR::ModsSnapshot marked;
        marked.mods_folder = "(marked)";
        h.overlay().SetMods(marked);
        overlay_pump();
        EXPECT_EQ(fakes::take_calls(), none()) << i32(c.kind) << " row " << c.row;
        // The marker is gone only if the pump posted again. That post also restores both rows for
        // the next case.
        EXPECT_EQ(h.overlay().GetMods().mods_folder, "/mods/game/") << "not posted again: row " << c.row;
        EXPECT_EQ(h.overlay().GetMods().mods.size(), 2u);
    }
    // A row whose folder went away since the player's picture.
    h.overlay().PostModsChange(Kind::ToggleMod, 1, nullptr);
    // Row 1, Crisp Grass, was named when the change was posted; now the host's list ends at row 0,
    // so the name finds nothing.
    fakes::world.mods.pop_back();
    overlay_pump();
    EXPECT_EQ(fakes::take_calls(), none());
    EXPECT_EQ(h.overlay().GetMods().mods.size(), 1u);
}

TEST_F(Pump, TheDumpFolderIsMadeBeforeItIsOpened) {
    OverlayHarness h;
    // The process id keeps two runs at the same time apart; remove_all clears what a run with the
    // same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("tdw-overlay-dump-" + std::to_string(plat::process_id()));
    fs::remove_all(dir);
    // Two levels below a folder that does not exist, so the pump has to make the parents as well.
    fakes::world.dump_dir = (dir / "textures" / "0004000000012345").string() + "/";
    EXPECT_EQ(run(h, Kind::OpenDumpFolder), std::vector<std::string>{"mods_open_folder " + fakes::world.dump_dir});
    EXPECT_TRUE(fs::is_directory(fakes::world.dump_dir));
    // A file in the way: the folder cannot be made, it is opened all the same.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A plain file takes the name of the middle folder, so neither it nor the folder below can be
    // created. The temporary stream closes at the end of the statement, before the pump runs.
    std::ofstream(dir / "textures") << "in the way";
    EXPECT_EQ(run(h, Kind::OpenDumpFolder), std::vector<std::string>{"mods_open_folder " + fakes::world.dump_dir});
    fs::remove_all(dir);
}

// Writing the settings after a failed read would replace the player's whole file with one key, so
// each store must give up with a message and leave the bytes alone.
TEST_F(Pump, AFileThatCannotBeReadIsNotWrittenOverByTheTextureSwitchesOrTheSoundOutput) {
    for (const bool launcher : {false, true}) {
        OverlayHarness h;
        const fakes::SettingsFile file(oversized());
        overlay_set_launcher_mode(launcher ? 1 : 0);
        fakes::world.directsound_switch = true;
        testing::internal::CaptureStderr();
        // The sound output's move is handled in a pass with no action queued, which keeps its
        // message apart from the two texture messages below.
        overlay_pump();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: could not save the sound output\n");
        testing::internal::CaptureStderr();
        const std::vector<std::string> preload = run(h, Kind::PreloadTextures, 1);
        const std::vector<std::string> dump = run(h, Kind::DumpTextures, 0);
        // The text must match in full, so it also shows that the sound output's message does not
        // come again in the next two passes.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "embr: could not save the texture preloading setting\n"
                  "embr: could not save the texture dumping setting\n");
        // The switch is made all the same.
        EXPECT_EQ(preload, launcher ? none() : std::vector<std::string>{"texpack_set_preload on"});
        EXPECT_EQ(dump, launcher ? none() : std::vector<std::string>{"texpack_set_dumping off"});
        // EXPECT_TRUE instead of EXPECT_EQ, because a failure would otherwise print two texts of
        // more than a megabyte.
        EXPECT_TRUE(file.text() == oversized()) << "the file was changed";
    }
}

TEST_F(Pump, TheSoundOutputsMoveIsStoredOnceAndOtherSectionsStay) {
    OverlayHarness h;
    const fakes::SettingsFile file("[General]\nlanguage = 5\n[native]\nvolume = 80\n");
    overlay_pump();
    // A pass without a switch writes nothing, so the key is still absent; only the next pass, with
    // the flag set, stores it.
    EXPECT_EQ(ini_text(file, "native", "audio_directsound"), "(missing)");
    fakes::world.directsound_switch = true;
    overlay_pump();
    EXPECT_EQ(ini_text(file, "native", "audio_directsound"), "true");
    // Storing one key must keep its neighbour in the same section as well as the other sections.
    EXPECT_EQ(ini_text(file, "native", "volume"), "80");
    EXPECT_EQ(ini_text(file, "General", "language"), "5");
}

TEST_F(Pump, ThePictureCounterFollowsTheInBetweenPicturesOnlyWhenTheyAreShown) {
    OverlayHarness h;
    // The two sources differ, 500 against 250, so the counter tells which one it follows. Only
    // in-between pictures switched on with stereo at 0 give 500; in both other stereo modes the
    // game's frames count.
    fakes::world.fi_pictures = 500;
    fakes::world.game_frames = 250;
    const struct {
        bool fi;
        int stereo;
        u64 counted;
    } cases[] = {{false, 0, 250}, {true, 0, 500}, {true, 1, 250}, {true, 2, 250}, {false, 2, 250}};
    for (const auto& c : cases) {
        fakes::world.fi_on = c.fi;
        fakes::world.stereo = c.stereo;
        overlay_pump();
        EXPECT_EQ(overlay_frame_counter, c.counted) << c.fi << " " << c.stereo;
    }
}

// The box's state is polled once a pass. An answer is passed on with the name and used up, so the
// third pass of each turn stays silent, and the second turn shows that a new prompt can follow.
TEST_F(Pump, TheNameBoxsAnswerGoesToTheGameOnce) {
    OverlayHarness h;
    for (const bool ok : {true, false}) {
        overlay_prompt_name("Tavian", 10);
        overlay_pump();
        EXPECT_EQ(fakes::take_calls(), none());  // not answered yet
        // Stands in for the player's answer: 2 confirms and 3 cancels. A cancelled box still hands
        // the name over, so the game gets an answer either way.
        h.overlay().prompt_state.exchange(ok ? 2 : 3);
        overlay_pump();
        EXPECT_EQ(fakes::take_calls(),
                  std::vector<std::string>{std::string("apt_swkbd_finish Tavian ") + (ok ? "confirmed" : "cancelled")});
        overlay_pump();
        EXPECT_EQ(fakes::take_calls(), none());
    }
}

namespace {

// A virtual game controller as the input module's active one.
class Captures : public Pump {
protected:
    // SDL counts its subsystem starts, so the suite holds one for all its tests and returns it
    // once at the end. The pad is attached and detached inside that span.
    static void SetUpTestSuite() { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0); }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS); }
    void SetUp() override {
        Pump::SetUp();
        pad.attach();
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the pad goes first, while the fakes are still
        // installed.
        pad.detach();
        Pump::TearDown();
    }
    void hold(u32 mask) { pad.hold(mask); }
    VirtualPad pad;
    // Where a capture's result is saved.
    const fakes::SettingsFile file{"[General]\nlanguage = 5\n"};
};

// Bit n of a mask is SDL's controller button n. Back is 16 and the right shoulder 1024, so
// together they make the 1040 expected below.
constexpr u32 back = 1u << 4, rb = 1u << 10;

}  // namespace

// Rows 200 and 201 capture the quick save and quick load combinations. Nothing is taken at the
// press: the pump reads the mask held when the deadline comes, and it needs at least two buttons.
TEST_F(Captures, AComboCaptureTakesWhatIsHeldAtFiveSeconds) {
    OverlayHarness h;
    input_set_combo(0, 0x3);  // A + B, so that the capture's change shows
    run(h, Kind::CaptureBinding, 200);
    EXPECT_EQ(capture_combo, 0);
    EXPECT_EQ(overlay_capturing_binding(), 1);
    {
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        EXPECT_EQ(h.overlay().controls.capture, 200);
        EXPECT_DOUBLE_EQ(h.overlay().controls.combo_deadline, h.now + 5);
    }
    hold(back | rb);
    // One millisecond before the deadline the buttons are down and still nothing is taken or
    // printed. The next step lands on five seconds, and that already counts as due.
    h.now += 4.999;
    testing::internal::CaptureStderr();
    overlay_pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capture_combo, 0);
    h.now += 0.001;
    testing::internal::CaptureStderr();
    overlay_pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: quick save combo set to Back + RB\n");
    EXPECT_EQ(input_combo(0), 1040u);
    // The mask is saved as a decimal number under the combination's own key, so it outlasts the
    // run.
    EXPECT_EQ(ini_text(file, "native_controls", "quick_save_combo"), "1040");
    EXPECT_EQ(capture_combo, -1);
    {
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        EXPECT_EQ(h.overlay().controls.capture, -1);
    }

    // Only Back held: the combination in force stays.
    run(h, Kind::CaptureBinding, 200);
    // One button is fewer than two. The capture ends with a message that names the combination
    // kept, here 1040 from the first part.
    hold(back);
    h.now += 5;
    testing::internal::CaptureStderr();
    overlay_pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "embr: quick save combo unchanged (not two buttons or more): Back + RB\n");
    EXPECT_EQ(input_combo(0), 1040u);

    // The quick load's, with none in force and nothing held.
    input_set_combo(1, 0);
    run(h, Kind::CaptureBinding, 201);
    hold(0);
    h.now += 5;
    testing::internal::CaptureStderr();
    overlay_pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "embr: quick load combo unchanged (not two buttons or more): none\n");
    EXPECT_EQ(input_combo(1), 0u);
}

// Unlike a combo capture, this one must first see the pad with nothing held. Otherwise the press
// that opened the capture would be taken as the new binding.
TEST_F(Captures, ABindingCaptureWaitsForThePadToBeLetGoAndGivesUpAfterEightSeconds) {
    OverlayHarness h;
    hold(1);  // the button that started the capture is still down
    run(h, Kind::CaptureBinding, 3);
    EXPECT_EQ(capture_action, 3);
    EXPECT_FALSE(capture_pad_ready);
    overlay_pump();
    EXPECT_FALSE(capture_pad_ready);
    hold(0);
    overlay_pump();
    EXPECT_TRUE(capture_pad_ready);
    // Starting a combo capture ends it, and the other way round.
    run(h, Kind::CaptureBinding, 201);
    EXPECT_EQ(capture_action, -1);
    run(h, Kind::CaptureBinding, 3);
    EXPECT_EQ(capture_combo, -1);
    // The clock has not moved since the last capture began, so this is exactly eight seconds. The
    // capture ends only after its limit, while a combo capture is already due at its deadline.
    h.now += 8;
    overlay_pump();
    EXPECT_EQ(capture_action, 3);  // not past its time yet
    h.now += 0.001;
    overlay_pump();
    EXPECT_EQ(capture_action, -1);
    std::lock_guard<std::mutex> lock(h.overlay().mutex);
    EXPECT_EQ(h.overlay().controls.capture, -1) << "the page was not posted when the capture gave up";
}

// The pump compares the pack's status with what it last saw. A change posts the pack's own fields,
// while the step from 1 to 2, a download that ends, posts the whole mods picture. A pack found at
// 2 on the first pass made no such step.
TEST_F(Pump, APackInPlaceAtTheStartIsToldOnceAndADownloadThatEndsPostsTheModsPicture) {
    OverlayHarness h;
    fakes::world.pack_state = 2;
    fakes::world.pack_kind = 1;
    fakes::world.pack_text = "The HD pack is in place.";
    fakes::world.mods = {{"Better Sky", "/m/b/", true, false}};
    overlay_pump();
    EMBR::ModsSnapshot m = h.overlay().GetMods();
    EXPECT_EQ(m.hd_pack_state, 2);
    EXPECT_EQ(m.hd_pack_kind, 1);
    EXPECT_EQ(m.hd_pack_text, "The HD pack is in place.");
    EXPECT_EQ(m.mods.size(), 0u) << "the first poll is no finished download";
    // Nothing new: nothing posted.
    m.hd_pack_text = "(marked)";
    // The marker alters the overlay's picture but not what the pump remembers, so it survives a
    // pass with no news.
    h.overlay().SetMods(m);
    overlay_pump();
    EXPECT_EQ(h.overlay().GetMods().hd_pack_text, "(marked)");

    // A new download, then in place.
    fakes::world.pack_state = 1;
    fakes::world.pack_progress = 0.5f;
    fakes::world.pack_text = "Downloading";
    overlay_pump();
    m = h.overlay().GetMods();
    EXPECT_EQ(m.hd_pack_state, 1);
    EXPECT_FLOAT_EQ(m.hd_pack_progress, 0.5f);
    // The pack's fields are updated inside the picture at hand; the mod list stays empty until the
    // whole picture is posted.
    EXPECT_EQ(m.mods.size(), 0u);
    fakes::world.pack_state = 2;
    fakes::world.pack_progress = -1.0f;
    fakes::world.pack_text = "The HD pack is in place.";
    overlay_pump();
    m = h.overlay().GetMods();
    ASSERT_EQ(m.mods.size(), 1u) << "the whole mods picture was not posted";
    EXPECT_EQ(m.mods_folder, "/mods/game/");
    EXPECT_EQ(m.hd_pack_state, 2);

    // A progress that is no number is news every time.
    fakes::world.pack_state = 1;
    // NaN compares unequal even to itself, so the check against the last progress fails in each
    // pass and the status is posted again.
    fakes::world.pack_progress = std::numeric_limits<f32>::quiet_NaN();
    fakes::world.pack_text = "Downloading";
    overlay_pump();
    m = h.overlay().GetMods();
    m.hd_pack_text = "(marked)";
    h.overlay().SetMods(m);
    overlay_pump();
    EXPECT_EQ(h.overlay().GetMods().hd_pack_text, "Downloading");
}

// The seeds are listed again only when the launcher's counter differs from the last one seen. The
// mods picture also needs seeds_changed, and it is skipped for the run's first change.
TEST_F(Pump, TheRandomizerPageFollowsTheLaunchersCounter) {
    OverlayHarness h;
    overlay_pump();
    EXPECT_EQ(fakes::world.seed_lists, 0);  // the counter is where it starts
    fakes::world.randomizer_counter = 1;
    fakes::world.seeds_changed = true;
    EMBR::ModsSnapshot marked;
    marked.mods_folder = "(marked)";
    // Laid down before the pass, to show that the first change refreshes the page and leaves the
    // mods picture alone.
    h.overlay().SetMods(marked);
    overlay_pump();
    EXPECT_EQ(fakes::world.seed_lists, 1);
    {
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        EXPECT_EQ(h.overlay().randomizer.page.mode, 1);
        ASSERT_EQ(h.overlay().randomizer.page.seeds.size(), 1u);
        EXPECT_EQ(h.overlay().randomizer.page.seeds[0].folder, "seed-1");
        EXPECT_EQ(h.overlay().randomizer.page.values, EMBR::RandomizerDefaults());
    }
    // The first change of the run is no installed seed.
    EXPECT_EQ(h.overlay().GetMods().mods_folder, "(marked)");
    // The counter still stands at 1, so the seeds are not listed again although seeds_changed is
    // still true.
    overlay_pump();
    EXPECT_EQ(fakes::world.seed_lists, 1);
    // seeds_changed is still true from before. With the first change past, this step posts the
    // mods picture too.
    fakes::world.randomizer_counter = 2;
    overlay_pump();
    EXPECT_EQ(fakes::world.seed_lists, 2);
    EXPECT_EQ(h.overlay().GetMods().mods_folder, "/mods/game/") << "a new seed is a new mods picture";
    // Moved on without a new seed: the page only.
    h.overlay().SetMods(marked);
    fakes::world.randomizer_counter = 3;
    fakes::world.seeds_changed = false;
    overlay_pump();
    EXPECT_EQ(fakes::world.seed_lists, 3);
    EXPECT_EQ(h.overlay().GetMods().mods_folder, "(marked)");
}

// The launcher's own dispatcher behind the pump, as the program wires it.
TEST_F(Pump, ALauncherKindReachesTheLaunchersDispatcherWithItsText) {
    OverlayHarness h;
    // Starts from the idle table and fills in only launcher_action, so the real dispatcher is the
    // one host call put into it here.
    OverlayHostCalls calls = overlay_host_calls_idle();
    calls.launcher_action = launcher_action;
    overlay_set_host_calls(calls);
    overlay_set_launcher_mode(1);
    testing::internal::CaptureStderr();
    h.overlay().PostAction(Kind::SetGamePath, "/games/a.cci");
    // 69 is one past the last launcher kind, 68. It is queued behind a valid action, so the same
    // pass has to deliver one and drop the other.
    h.overlay().PostAction(Kind(69), "");
    overlay_pump();
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind from position 0 matches only at the very start, so this is a prefix check and whatever
    // the dispatcher prints after it is free.
    EXPECT_EQ(err.rfind("launcher: action 34", 0), 0u) << err;
    EXPECT_EQ(err.find("action 69"), std::string::npos) << err;
}
