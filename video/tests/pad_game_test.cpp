// The input path end to end: tdw runs the pad test game, which maps the hid
// service's shared memory and reads the newest entries of its rings at each
// signal of the pad event.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot_run.h"
#include "testgames/testgames.h"

namespace {

const char* const run_seconds = "mkdir -p user/native-save/sdmc && printf %s > user/native-save/sdmc/pad-seconds.txt";

std::string seconds(int s) {
    char cmd[200];
    std::snprintf(cmd, sizeof cmd, run_seconds, std::to_string(s).c_str());
    return cmd;
}

}  // namespace

// With nothing held the game sees an empty pad word and no touch, once a
// frame for as long as it runs, and keeps what it saw in its save data.
TEST(PadGame, TheGameReadsTheHidRingsEveryFrame) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "pad";
    setup.before = seconds(2);
    BootRun r = boot_run("pad-idle", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"game: pad: ready", "game: pad: 00000000", "game: pad: touch: none", "game: pad: seen 00000000 "}));
    unsigned seen = 1, passes = 0;
    for (const std::string& l : r.log) std::sscanf(l.c_str(), "game: pad: seen %x %x", &seen, &passes);
    EXPECT_EQ(seen, 0u);
    // One a pass: 30 to 60 a second in a window on Xvfb, fewer on a loaded
    // machine, never more than the frame loop makes.
    EXPECT_GE(passes, 10u) << boot_log_text(r);
    EXPECT_LE(passes, 200u) << boot_log_text(r);
    const std::string saved = boot_save(r, "pad.txt");
    EXPECT_NE(saved.find("pad: ready\npad: 00000000\npad: touch: none\npad: seen 00000000 "), std::string::npos)
        << saved;
}

// The scripted touch: pressed at (100, 50) from 1 s, moved to (200, 150)
// by 2 s, held until 3 s, then let go; the game sees the moving point.
TEST(PadGame, TheScriptedTouchReachesTheGame) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "pad";
    setup.before = seconds(4);
    setup.env = "VXN_TEST_TOUCH=1:100:50,2:200:150,3:-";
    BootRun r = boot_run("pad-touch", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(r, {"game: pad: ready", "game: pad: touch: none", "game: pad: 00100000",
                                        "game: pad: touch: ", "game: pad: touch: 200 150", "game: pad: 00000000",
                                        "game: pad: touch: none", "game: pad: seen 00100000 "}));
    // Every point lies on the way from (100, 50) to (200, 150), in order.
    int points = 0;
    unsigned last_x = 0;
    for (const std::string& l : r.log) {
        unsigned x = 0, y = 0;
        if (std::sscanf(l.c_str(), "game: pad: touch: %u %u", &x, &y) != 2) continue;
        ++points;
        EXPECT_GE(x, 100u) << l;
        EXPECT_LE(x, 200u) << l;
        EXPECT_EQ(y, x - 50) << l;
        EXPECT_GE(x, last_x) << l;
        last_x = x;
    }
    EXPECT_GE(points, 5) << boot_log_text(r);  // one a pass for the second it moves
}

// A player at the keyboard and the mouse: keys sent to the game's window
// (through the X server, as a keyboard's) reach the game's pad word, the
// arrow keys its Circle Pad, and a click on the bottom screen of the
// stacked layout its touch screen.
TEST(PadGame, KeysAndTheMouseReachTheGame) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool (scripts/install-deps)";
    BootSetup setup;
    setup.game = "pad";
    setup.before = seconds(8);
    setup.args = {"--mute", "--layout=stacked"};
    setup.env = "VXN_DEBUG_LAYOUT=1";
    setup.own_display = true;  // no other run's window over it or taking its keys
    setup.during_after = "game: pad: ready";
    setup.during =
        "w=$(timeout 10 xdotool search --sync --name '^Tidewell$' | head -n 1); echo window $w; "
        "timeout 10 xdotool windowfocus --sync $w; sleep 0.3; "
        "xdotool keydown f keydown space; sleep 0.4; xdotool keyup f keyup space; sleep 0.3; "
        "xdotool keydown Up; sleep 0.4; xdotool keyup Up; sleep 0.3; "
        "eval $(xdotool getwindowgeometry --shell $w); echo size $WIDTH $HEIGHT; "
        "xdotool mousemove --window $w $((WIDTH / 2)) $((HEIGHT * 3 / 4)) mousedown 1; sleep 0.4; "
        "xdotool mouseup 1";
    BootRun r = boot_run("pad-keys", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"game: pad: ready", "game: pad: 00000003", "game: pad: 00000000", "game: pad: 40000000",
            "game: pad: 00000000", "game: pad: 00100000", "game: pad: touch: ", "game: pad: 00000000",
            "game: pad: touch: none", "game: pad: seen 40100003 "}))
        << r.during_out;
    // The click at the middle of the bottom screen's rectangle.
    unsigned x = 0, y = 0;
    for (const std::string& l : r.log) std::sscanf(l.c_str(), "game: pad: touch: %u %u", &x, &y);
    EXPECT_NEAR(x, 160, 2) << boot_log_text(r);
    EXPECT_NEAR(y, 120, 2) << boot_log_text(r);
    EXPECT_NE(boot_save(r, "pad.txt").find("pad: 00000003\n"), std::string::npos);
}

// The scripted controller: A from 1 s to 1.5 s, then nothing, then Start
// and D-pad up (the Circle Pad's up, with the right stick as the D-pad) from
// 3 s to 4 s; the game sees each set within a frame or two of its line.
TEST(PadGame, TheScriptedControllerReachesTheGame) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "pad";
    setup.before = seconds(5);
    setup.args = {"--mute"};
    setup.env = "VXN_TEST_PAD=1:a,1.5:,3:start+up,4:";
    BootRun r = boot_run("pad-script", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    // Each of the script's sets is applied at its time (a pass late at
    // most on a loaded machine), and the game's next line is that set.
    const struct {
        double t;
        unsigned set;
        const char* game;
    } want[] = {{1.0, 0x1, "game: pad: 00000001"},
                {1.5, 0, "game: pad: 00000000"},
                {3.0, 0x840, "game: pad: 40000008"},
                {4.0, 0, "game: pad: 00000000"}};
    size_t at = boot_find(r, "game: pad: ready");
    ASSERT_LT(at, r.log.size()) << boot_log_text(r);
    for (const auto& w : want) {
        at = boot_find(r, "native: VXN_TEST_PAD at ", at);
        ASSERT_LT(at, r.log.size()) << w.t << "\n" << boot_log_text(r);
        double t = -1;
        unsigned set = ~0u;
        ASSERT_EQ(std::sscanf(r.log[at].c_str(), "native: VXN_TEST_PAD at %lf s: %x", &t, &set), 2) << r.log[at];
        EXPECT_EQ(set, w.set) << r.log[at];
        EXPECT_GE(t, w.t) << r.log[at];
        EXPECT_LT(t, w.t + 0.5) << r.log[at];
        size_t game = at + 1;
        while (game < r.log.size() && r.log[game].rfind("game: pad: ", 0) != 0) ++game;
        ASSERT_LT(game, r.log.size()) << boot_log_text(r);
        EXPECT_EQ(r.log[game], w.game) << boot_log_text(r);
        at = game;
    }
    EXPECT_TRUE(boot_lines_in_order(r, {"game: pad: seen 40000009 "}));
}
