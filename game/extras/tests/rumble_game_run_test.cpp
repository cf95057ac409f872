// Rumble end to end: tdw runs the hearts test game with the scripted
// controller, whose rumble reports go to a file on the test clock and into
// the log; its window focused through the X server (xdotool), the game's
// drop in health as it enters a heavy hit's state rumbles within two frames
// and stops within half a second, and with the menu open (F1) nothing runs
// the motors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_run.h"
#include "probe.h"
#include "testgames/testgames.h"

namespace {

// The hero enters state 13 (a heavy hit) losing 4 of its 24 health at the
// game's VBlank 300, five seconds in; the game ends ten seconds in.
const char* const drop_script =
    "mkdir -p user/native-save/sdmc && printf '300 13 20 0\\n510 13 20 0\\n' > user/native-save/sdmc/hearts.txt";

// The window waited for and focused, then what the player does.
std::string player(const std::string& steps) {
    return "w=$(timeout 30 xdotool search --sync --name '^Tidewell$' | head -n 1); echo window $w; "
           "timeout 10 xdotool windowfocus --sync $w; " +
           steps;
}

struct Report {
    double t;
    unsigned low, high;
};

std::vector<Report> reports(const BootRun& r) {
    std::vector<Report> out;
    const std::string text = probe_read(r.dir / "rumble.txt");
    size_t at = 0;
    while (at < text.size()) {
        Report rep{};
        if (std::sscanf(text.c_str() + at, "%lf %u %u", &rep.t, &rep.low, &rep.high) == 3) out.push_back(rep);
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

bool tools_here() {
    return std::system("command -v xdotool >/dev/null && command -v Xvfb >/dev/null") == 0;
}

BootSetup hearts_setup(const std::string& steps, const std::string& env = "", const std::string& script = drop_script) {
    BootSetup setup;
    setup.game = "hearts";
    setup.args = {"--mute"};
    setup.before = script + " && rm -f rumble.txt";
    setup.env = "VXN_TEST_PAD=1000: VXN_TEST_PAD_RUMBLE=rumble.txt " + env;
    setup.own_display = true;
    setup.during_after = "game: hearts: ready";
    setup.during = player(steps);
    setup.limit_s = 90;
    return setup;
}

TEST(RumbleRun, AHeavyHitRumblesTheScriptedControllerWithinTwoFrames) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no Xvfb or xdotool here (xvfb, xdotool)";
    const BootRun r = boot_run("rumble-hit", hearts_setup("true"));
    EXPECT_EQ(r.rc, 0) << r.during_out << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"embr: rumble: the game's sound functions are not where embr-native has them: no sound-effect cues",
            "rumble: controller has rumble (connection unknown, reports every 16 ms)", "game: hearts: ready",
            "game: hearts: step 1 vblank ", "game: hearts: done"}))
        << r.during_out;
    // The first report that runs a motor comes before the game's second
    // VBlank after the drop.
    const size_t step = boot_find(r, "game: hearts: step 1 ");
    size_t first = step;
    while (first < r.log.size() && r.log[first].rfind("native: VXN_TEST_PAD rumble ", 0) != 0) first++;
    ASSERT_LT(first, r.log.size()) << boot_log_text(r);
    unsigned low = 0, high = 0;
    ASSERT_EQ(std::sscanf(r.log[first].c_str(), "native: VXN_TEST_PAD rumble %u %u", &low, &high), 2);
    // Both motors at the hit's gain through the output curve.
    const double gain = 0.55 + 0.45 * 2 / 14;
    EXPECT_NEAR(low, std::lround((0.82 * std::pow(gain, 1.15) + 0.18) * 65535), 2);
    EXPECT_NEAR(high, std::lround((0.88 * std::pow(gain, 1.15) + 0.12) * 65535), 2);
    const size_t second_vblank = boot_find(r, "game: hearts: vblank ", boot_find(r, "game: hearts: vblank ", step) + 1);
    EXPECT_LT(first, second_vblank) << boot_log_text(r);
    for (size_t i = 0; i < step; i++)
        if (r.log[i].rfind("native: VXN_TEST_PAD rumble ", 0) == 0) ADD_FAILURE() << "before the drop: " << r.log[i];

    // On the test clock: the motors run, then a stop within half a second.
    const std::vector<Report> got = reports(r);
    ASSERT_GE(got.size(), 2u) << probe_read(r.dir / "rumble.txt");
    size_t start = 0;
    while (start < got.size() && got[start].low == 0 && got[start].high == 0) start++;
    ASSERT_LT(start, got.size());
    size_t stop = start;
    while (stop < got.size() && (got[stop].low || got[stop].high)) stop++;
    ASSERT_LT(stop, got.size()) << "no stop";
    EXPECT_LT(got[stop].t - got[start].t, 0.5) << probe_read(r.dir / "rumble.txt");
    EXPECT_EQ(got[start].low, low);
}

TEST(RumbleRun, WithTheMenuOpenTheSameDropRunsNoMotor) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no Xvfb or xdotool here (xvfb, xdotool)";
    // F1 a second in, and again a second after the drop.
    const BootRun r = boot_run("rumble-menu", hearts_setup("sleep 1; xdotool key F1; n=0; until grep -qs 'hearts: "
                                                           "step 1 ' user/logs/*.log || [ $n -ge 600 ]; do sleep 0.1; "
                                                           "n=$((n + 1)); done; sleep 1; xdotool key F1",
                                                           "EMBR_RUMBLE=45"));
    EXPECT_EQ(r.rc, 0) << r.during_out << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"rumble: EMBR_RUMBLE=45: master 45%", "game: hearts: step 1 vblank ",
            "[input] the game has the controls again (the settings closed, nothing held)", "game: hearts: done"}))
        << r.during_out;
    int stops = 0;
    for (const Report& rep : reports(r)) {
        EXPECT_TRUE(rep.low == 0 && rep.high == 0) << rep.t << " " << rep.low << " " << rep.high;
        stops++;
    }
    EXPECT_LE(stops, 1) << probe_read(r.dir / "rumble.txt");
}

// hearts-sounds has the game's sound functions in its native code: the
// hook asks the game for each sound's label with two guest calls nested in
// the game's own run; a chest opening and a spin attack rumble, the sound
// whose first answer is 2 has no label.
TEST(RumbleRun, TheGamesSoundsRumbleThroughTheHook) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no Xvfb or xdotool here (xvfb, xdotool)";
    BootSetup setup = hearts_setup("true", "EMBR_RUMBLE_SFX_LOG=1",
                                   "mkdir -p user/native-save/sdmc && printf '300 1 24 0 1\\n330 1 24 0 2\\n360 1 24 0 "
                                   "3\\n' > user/native-save/sdmc/hearts.txt");
    setup.game = "hearts-sounds";
    const BootRun r = boot_run("rumble-sounds", setup);
    EXPECT_EQ(r.rc, 0) << r.during_out << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"embr: rumble: sound-effect cues from the game's sounds (0x40A7EC)", "game: hearts: ready",
            "game: hearts: step 1 vblank ", "rumble_sfx: SE_TreasureBoxL_OPEN -> cue=14 gain=1.00",
            "native: VXN_TEST_PAD rumble ", "game: hearts: step 2 vblank ", "game: hearts: step 3 vblank ",
            "rumble_sfx: SE_PL_Sword_SWING_360 -> cue=10 gain=1.00", "game: hearts: done"}))
        << r.during_out;
    EXPECT_EQ(boot_find(r, "SE_PL_Shield_GARD"), r.log.size()) << "its first answer was 2";
    EXPECT_EQ(boot_find(r, "[dormant]"), r.log.size());
}

}  // namespace
