// StartGame's command line and environment as the fake game sees them, and
// what Play starts (the normal game or a randomizer seed).
#include "launcher/game_start.h"

#include <gtest/gtest.h>

#include "game_fixture.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread.h"

using namespace launcher;

namespace {

// The lambdas in SetUp capture nothing and reach this list by name, so it has to live out here,
// and SetUp has to empty it before each test.
std::vector<LauncherGameMod> g_mods;
// One entry for each mods_set_mod_enabled call, in call order. Tests compare the whole list, so a
// needless call fails them just as a missing one does.
std::vector<std::string> g_enabled_calls;

// Runs StartGame for real against the fake game and reads back what the child recorded of its
// arguments, folder, streams and environment. The mod list comes from g_mods, so a test picks a
// seed by filling it before the start. SetUp must install the calls before a test starts anything.
class StartGameTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        g_mods.clear();
        g_enabled_calls.clear();
        LauncherCalls c = fake_calls();
        c.mods_game_mods = [] { return g_mods; };
        // Records the call first, then changes g_mods, so that a later mods_game_mods call returns
        // the new state as the real manager's list would.
        c.mods_set_mod_enabled = [](const std::string& name, bool on) {
            g_enabled_calls.push_back(name + (on ? " on" : " off"));
            for (LauncherGameMod& m : g_mods)
                if (m.name == name) m.enabled = on;
        };
        launcher_set_calls(c);
        // StartGame leaves this variable in the launcher's own environment, so a value from the
        // shell or an earlier start must not reach the test.
        env.unset("EMBR_STARTED_BY");
    }
    // StartGame, then until the game has ended: its one run.
    GameRun StartAndWait() {
        // EXPECT and not ASSERT here and below: a fatal assertion returns without a value, which a
        // function returning GameRun cannot do.
        EXPECT_TRUE(StartGame());
        plat::Child child;
        {
            // Held just long enough to copy the child out. The wait below lasts until the game
            // ends and must not keep the launcher's lock for that time.
            auto lock = LockLauncher();
            EXPECT_TRUE(state.game_running);
            child = state.game_process.process;
        }
        int code = -1;
        EXPECT_EQ(plat::process_wait(&child, &code), plat::ChildState::Ended);
        {
            auto lock = LockLauncher();
            // The wait worked on the local copy, so the copy goes back; otherwise the shared state
            // would keep the child as it was before it ended.
            state.game_process.process = child;
        }
        const std::vector<GameRun> runs = Runs();
        EXPECT_EQ(runs.size(), 1u);
        // Without this, a second StartAndWait in the same test would find two runs and fail the
        // size check above.
        fs::remove(record);
        // The size check does not stop the function, and back() on an empty vector is undefined,
        // so no run gives an empty GameRun.
        return runs.empty() ? GameRun{} : runs.back();
    }
    // Replaces the whole file, so nothing carries over from an earlier call and every option not
    // named in native takes its default.
    void Settings(const std::string& native) { write_file(state.settings_file, "[native]\n" + native); }
};

// The default depends on the machine, so the expected value is worked out here: 4 processors give
// on, 8 give off, and a count below 1 gives off too.
std::string PowerSaving() {
    const int threads = plat::processor_count();
    return threads >= 1 && threads <= 4 ? "--power-saving=on" : "--power-saving=off";
}

}  // namespace

// Arguments, error output and calls are compared whole, so an extra option, line or call fails the
// test as well as a missing one.
TEST_F(StartGameTest, WithoutSettingsTheChildGetsTheDefaultsInTheHomeWithNullFiles) {
    StderrCapture err(dir / "err.txt");
    const GameRun run = StartAndWait();
    EXPECT_EQ(run.program, PathToUtf8(ProgramPath()));
    EXPECT_EQ(run.arguments, (std::vector<std::string>{"--play", "--layout=single", "--scale=3", "--resolution=4",
                                                       "--filter=fsr", "--volume=100", "--aniso=1", PowerSaving()}));
    EXPECT_EQ(run.folder, dir.string());
    EXPECT_EQ(run.input, "/dev/null");
    EXPECT_EQ(run.output, "/dev/null");
    EXPECT_EQ(run.error, "/dev/null");
    EXPECT_EQ(run.env("EMBR_STARTED_BY"), "launcher");
    EXPECT_EQ(run.env("VXN_SAVE_DIR"), "(unset)");
    EXPECT_EQ(run.env("CAIRN_OFF"), "(unset)");
    EXPECT_EQ(err.text(), "launcher: started the game\n");
    EXPECT_EQ(world.calls, (std::vector<std::string>{"discord_hold 1"}));
}

TEST_F(StartGameTest, TheSettingsAreClampedSteppedAndOnlyNamedOptionsAdded) {
    // The absent list is for options whose mere presence is wrong, which a search for the expected
    // ones would not notice.
    struct Row {
        const char* settings;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Numbers out of range go to the nearest end (resolution 0 to 10, volume at most 100), and
    // fractions are cut, 37.9 to 37. Anisotropy steps down to a power of two from 1 to 16: 3 gives
    // 2, 9 gives 8, 64 gives 16. An unknown filter falls back to fsr, while vsync on and the
    // renderers auto and metal add no argument.
    const Row rows[] = {
        {"resolution = 12.7\n", {"--resolution=10"}, {}},
        {"resolution = -3\n", {"--resolution=0"}, {}},
        {"volume = 250\n", {"--volume=100"}, {}},
        {"volume = 37.9\n", {"--volume=37"}, {}},
        {"aniso = 3\n", {"--aniso=2"}, {}},
        {"aniso = 9\n", {"--aniso=8"}, {}},
        {"aniso = 64\n", {"--aniso=16"}, {}},
        {"aniso = 0\n", {"--aniso=1"}, {}},
        {"aniso = 4\n", {"--aniso=4"}, {}},
        {"filter = nearest\n", {"--filter=fsr"}, {"--filter=linear"}},
        {"filter = linear\n", {"--filter=linear"}, {"--filter=fsr"}},
        {"vsync = false\n", {"--vsync=off"}, {}},
        {"vsync = true\n", {}, {"--vsync=off"}},
        {"renderer = auto\n", {}, {"--renderer=auto"}},
        {"renderer = metal\n", {}, {"--renderer=metal"}},
        {"renderer = vulkan\n", {"--renderer=vulkan"}, {}},
        {"renderer = opengl\n", {"--renderer=opengl"}, {}},
        {"fullscreen = true\nbottom_display = true\n", {"--fullscreen=borderless", "--bottom-display=on"}, {}},
        {"power_saving = true\n", {"--power-saving=on"}, {"--power-saving=off"}},
        {"power_saving = false\n", {"--power-saving=off"}, {"--power-saving=on"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        Settings(row.settings);
        const std::vector<std::string> args = GameArguments();
        for (const std::string& a : row.present) EXPECT_NE(std::find(args.begin(), args.end(), a), args.end()) << a;
        for (const std::string& a : row.absent) EXPECT_EQ(std::find(args.begin(), args.end(), a), args.end()) << a;
        // This list has one entry ahead of "--play", whereas the arguments the fake game records
        // begin with it.
        EXPECT_EQ(args[1], "--play");
    }
}

TEST_F(StartGameTest, TheDirectStartsExtrasComeLastInTheirOrder) {
    Settings("vsync = false\nrenderer = vulkan\n");
    // The first extra contradicts the settings on purpose: both must reach the game, the extra
    // after the setting, with nothing merged or dropped.
    extra_arguments = {"--vsync=on", "--fps=120"};
    const GameRun run = StartAndWait();
    ASSERT_GE(run.arguments.size(), 3u);
    const std::vector<std::string> tail(run.arguments.end() - 4, run.arguments.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--vsync=off", "--renderer=vulkan", "--vsync=on", "--fps=120"}));
}

TEST_F(StartGameTest, StartedByNamesTheModeAndStaysInTheLaunchersEnvironment) {
    for (const char* mode : {"launcher", "direct", "skip", "harborlane"}) {
        SCOPED_TRACE(mode);
        started_by = mode;
        EXPECT_EQ(StartAndWait().env("EMBR_STARTED_BY"), mode);
        // Unlike a seed's variables, this one is set in the launcher itself and is still there
        // after the child has ended.
        ASSERT_NE(plat::env_get("EMBR_STARTED_BY"), nullptr);
        EXPECT_STREQ(plat::env_get("EMBR_STARTED_BY"), mode);
    }
}

TEST_F(StartGameTest, ASeedGetsItsOwnSavesInTheChildAlone) {
    // Two seeds are enabled and the first in the list wins. The texture mod is enabled too, but
    // its last flag says it is no seed, so it is passed over.
    g_mods = {{"Texture fix", true, false}, {"Randomizer 7", true, true}, {"Randomizer 8", true, true}};
    StderrCapture err(dir / "err.txt");
    const GameRun run = StartAndWait();
    EXPECT_EQ(run.env("VXN_SAVE_DIR"), "user/embr/randomizer/saves/Randomizer 7");
    EXPECT_EQ(run.env("EMBR_STATE_DIR"), "user/embr/randomizer/saves/Randomizer 7/states");
    EXPECT_EQ(run.env("CAIRN_OFF"), "1");
    // The variables hold relative paths, which the child resolves in its working folder. That
    // folder is dir here, so the same path is looked up below it.
    EXPECT_TRUE(fs::is_directory(dir / "user/embr/randomizer/saves/Randomizer 7/states"));
    EXPECT_TRUE(contains(err.text(), "launcher: randomizer: Randomizer 7, with its own saves\n")) << err.text();
    // The seed's variables must not stay in the launcher, or the next start would take the save
    // folder for one set from outside and ignore the seeds.
    EXPECT_EQ(plat::env_get("VXN_SAVE_DIR"), nullptr);
    EXPECT_EQ(plat::env_get("EMBR_STATE_DIR"), nullptr);
    EXPECT_EQ(plat::env_get("CAIRN_OFF"), nullptr);
}

TEST_F(StartGameTest, ACairnOffOfThePlayersStays) {
    // A value already there is neither replaced by "1" for the child nor removed from the launcher
    // after the start.
    env.set("CAIRN_OFF", "yes");
    g_mods = {{"Randomizer 7", true, true}};
    EXPECT_EQ(StartAndWait().env("CAIRN_OFF"), "yes");
    ASSERT_NE(plat::env_get("CAIRN_OFF"), nullptr);
    EXPECT_STREQ(plat::env_get("CAIRN_OFF"), "yes");
}

TEST_F(StartGameTest, ASaveFolderFromOutsideMeansNoSeed) {
    // A save folder already in the environment wins over an enabled seed, and then the seed's
    // other two variables stay unset as well.
    env.set("VXN_SAVE_DIR", "/somewhere/saves");
    g_mods = {{"Randomizer 7", true, true}};
    StderrCapture err(dir / "err.txt");
    const GameRun run = StartAndWait();
    EXPECT_EQ(run.env("VXN_SAVE_DIR"), "/somewhere/saves");
    EXPECT_EQ(run.env("EMBR_STATE_DIR"), "(unset)");
    EXPECT_EQ(run.env("CAIRN_OFF"), "(unset)");
    EXPECT_FALSE(contains(err.text(), "randomizer")) << err.text();
}

TEST_F(StartGameTest, ADisabledSeedIsTheNormalGame) {
    g_mods = {{"Randomizer 7", false, true}};
    EXPECT_EQ(StartAndWait().env("VXN_SAVE_DIR"), "(unset)");
}

TEST_F(StartGameTest, AStartThatFailsSaysSoAndLeavesTheGameNotRunning) {
    // A file where the home should be: neither the seed's folders nor the
    // child's working folder can be there.
    state.home_folder = dir / "a file";
    // A regular file at the home's path makes both creating folders below it and entering it fail.
    write_file(state.home_folder, "");
    g_mods = {{"Randomizer 7", true, true}};
    StderrCapture err(dir / "err.txt");
    EXPECT_FALSE(StartGame());
    EXPECT_TRUE(contains(err.text(), "launcher: the game could not start (" + PathToUtf8(ProgramPath()) + ")\n"))
        << err.text();
    EXPECT_FALSE(state.game_running);
    // -1 is the id that stands for no process.
    EXPECT_EQ(state.game_process.process.id, -1);
    EXPECT_EQ(plat::env_get("VXN_SAVE_DIR"), nullptr);
    EXPECT_EQ(plat::env_get("CAIRN_OFF"), nullptr);
    // A start that works makes the discord_hold call, so an empty list shows that the failed one
    // never got that far.
    EXPECT_TRUE(world.calls.empty());
}

TEST_F(StartGameTest, ChoosingTheNormalGameDisablesEverySeedAndNothingElse) {
    // The four mods cover each pairing of enabled or not with seed or not.
    g_mods = {{"Texture fix", true, false},
              {"Randomizer 7", true, true},
              {"Randomizer 8", false, true},
              {"Old mod", false, false}};
    // The counter belongs to the whole process, so the test checks how far it moves and not its
    // value.
    const u32 before = randomizer_changes.load();
    StderrCapture err(dir / "err.txt");
    // The empty name means the normal game. Randomizer 8 is already off and gets no call, so the
    // record has one entry.
    ChooseGameToPlay("");
    EXPECT_EQ(g_enabled_calls, (std::vector<std::string>{"Randomizer 7 off"}));
    EXPECT_EQ(err.text(), "launcher: randomizer: the normal game\n");
    EXPECT_EQ(randomizer_changes.load(), before + 1);

    // Randomizer 7 is off by now, because the fake call changed g_mods, so turning on 8 is the one
    // new call.
    ChooseGameToPlay("Randomizer 8");
    EXPECT_EQ(g_enabled_calls, (std::vector<std::string>{"Randomizer 7 off", "Randomizer 8 on"}));
    EXPECT_TRUE(contains(err.text(), "launcher: randomizer: Randomizer 8\n"));
    EXPECT_EQ(randomizer_changes.load(), before + 2);
    EXPECT_TRUE(g_mods[0].enabled);
    EXPECT_FALSE(g_mods[3].enabled);
}
