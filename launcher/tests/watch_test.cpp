// The game's ends as the launcher watches them: restarts, the way back to
// the window, Harborlane's exit code, and the window's quiet wait.
#include <gtest/gtest.h>

#include <cstdio>

#include "game_fixture.h"
#include "launcher/launcher.h"
#include "launcher/modes.h"
#include "launcher/state.h"
#include "platform/clock.h"
#include "platform/system.h"

using namespace launcher;

namespace {

// Drives the launcher against a scripted game and checks what follows each way the game can end. A
// test gives Script the exit codes or behaviour of successive runs, starts the launcher with or
// without its window, then reads three records: the game runs, the log on stderr, and the platform
// calls, frames and sleeps gathered in world. The expected calls and log lines show whether the
// window opened.
class Watching : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        ReadyHome();
    }
    // Matches the whole recorded string, argument included, so "video_init 3" does not count a
    // video_init with another argument.
    int Calls(const std::string& call) const { return int(std::count(world.calls.begin(), world.calls.end(), call)); }
};

}  // namespace

TEST_F(Watching, RestartsRunTheGameAgainWithoutTheWindowUntilItQuitsToTheLauncher) {
    Script("75 75 75 76");
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(PlayWithoutLauncher("direct"), 0);
    const std::vector<GameRun> runs = Runs();
    ASSERT_EQ(runs.size(), 4u) << err.text();
    for (const GameRun& run : runs) EXPECT_EQ(run.env("EMBR_STARTED_BY"), "direct");
    const std::string log = err.text();
    // One unbroken string pins the order as well as the lines: three 75s each lead to a new start,
    // and 76 ends the chain at the launcher.
    EXPECT_TRUE(contains(log,
                         "launcher: the game ended (75)\nlauncher: started the game\nlauncher: the game ended (75)\n"
                         "launcher: started the game\nlauncher: the game ended (75)\nlauncher: started the game\n"
                         "launcher: the game ended (76)\n"
                         "launcher: the game's Quit to the launcher: the launcher\n"))
        << log;
    // The window opened only after the fourth run.
    EXPECT_EQ(Calls("video_init 3"), 1);
    EXPECT_EQ(Calls("discord_hold 1"), 4);
}

TEST_F(Watching, UnderHarborlaneAnErrorsCodeIsTdwsExitCode) {
    env.set("HARBORLANE", "1");
    Script("3");
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(PlayWithoutLauncher("harborlane"), 3);
    EXPECT_EQ(Runs().size(), 1u);
    EXPECT_EQ(Runs()[0].env("EMBR_STARTED_BY"), "harborlane");
    EXPECT_TRUE(contains(err.text(), "launcher: the game ended with an error: its code to Harborlane\n")) << err.text();
    EXPECT_EQ(Calls("video_init 3"), 0);
}

// A signal's code is 128 plus its number, so SIGSEGV (11) gives 139. Started directly, the error
// opens the window, and the 0 returned is no longer the game's code.
TEST_F(Watching, ACrashIsTheSignalsCodeAndTheWindow) {
    Script("segv");
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(PlayWithoutLauncher("direct"), 0);
    EXPECT_TRUE(contains(err.text(),
                         "launcher: the game ended (139)\n"
                         "launcher: the game ended with an error: the launcher\n"))
        << err.text();
    EXPECT_EQ(Calls("video_init 3"), 1);
}

TEST_F(Watching, AGameClosedWithZeroEndsTheDirectStart) {
    Script("0");
    EXPECT_EQ(PlayWithoutLauncher("direct"), 0);
    EXPECT_EQ(Runs().size(), 1u);
    EXPECT_EQ(Calls("video_init 3"), 0);
}

namespace {

// Stays at -1 until the first frame's callback stores a reading, which tells a run that never drew
// from a real measurement.
f64 g_cpu_at_start = -1;

}  // namespace

TEST_F(Watching, WhileTheGameRunsTheWindowLooksEvery100msAndDrawsNothing) {
    Script("sleep10");
    g_cpu_at_start = -1;
    world.on_frame = [](int n) {
        if (n != 1) return;
        // Read just before the action that starts the game, so the launcher's own startup is not
        // counted.
        g_cpu_at_start = plat::process_cpu_seconds();
        launcher_action(29, "");
    };
    // The loop's waits are real here: the launcher's own time is measured.
    world.on_sleep = [](unsigned ms) { plat::sleep_ms(ms); };
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    const f64 spent = plat::process_cpu_seconds() - g_cpu_at_start;
    ASSERT_GE(g_cpu_at_start, 0.0);
    std::printf("the launcher's processor time while the game ran 10 s: %.3f s\n", spent);
    // 0.1 s over a 10 s game is about 1% of one processor.
    EXPECT_LT(spent, 0.1) << "the launcher's processor time while the game ran";
    EXPECT_EQ(world.frames, 1);
    EXPECT_EQ(Calls("show_window 0"), 1);
    // After the first frame's wait every wait is a look at the game.
    ASSERT_GE(world.sleeps.size(), 50u);
    for (size_t i = 1; i < world.sleeps.size(); i++) EXPECT_EQ(world.sleeps[i], 100u) << i;
    EXPECT_TRUE(contains(err.text(),
                         "launcher: the game ended (0)\n"
                         "launcher: the game was closed: the launcher closes too\n"))
        << err.text();
}
