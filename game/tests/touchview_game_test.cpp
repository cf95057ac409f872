// The touch screen's picture in the game view and the input through it,
// under the program on the touchview test game: the pad's Back pulls the
// touch screen up and the stick then steers the marker while the game sees
// its Circle Pad at rest; a click on the pull-up control in the window
// touches the map's tab; the title's prompt is told once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot_run.h"
#include "testgames/testgames.h"

namespace {

constexpr const char* play_key = "eafc8b52";
constexpr const char* map_tab = "967a08bb";  // its top at y 210
constexpr const char* title_prompt = "7a9729cc";

BootSetup touchview_setup(const std::string& schedule) {
    BootSetup setup;
    setup.game = "touchview";
    setup.before = "mkdir -p user/native-save/sdmc && printf '" + schedule + "' >user/native-save/sdmc/touchview.txt";
    setup.settings = "[General]\nlanguage = 5\npanel_scale = 1.0\n";
    setup.args = {"--mute"};
    setup.env = "VXN_LOG_UNBUFFERED=1 MESA_SHADER_CACHE_DIR=mesa-cache";
    setup.limit_s = 120;
    return setup;
}

// The game's "touchview: pad" words and "touchview: touch" points after
// the log line at from.
struct Seen {
    unsigned pad_or = 0;
    std::vector<std::pair<int, int>> touches;
};

Seen seen_after(const BootRun& r, size_t from) {
    Seen s;
    for (size_t i = from; i < r.log.size(); i++) {
        unsigned word = 0;
        int x = 0, y = 0;
        if (std::sscanf(r.log[i].c_str(), "game: touchview: pad %x", &word) == 1) s.pad_or |= word;
        if (std::sscanf(r.log[i].c_str(), "game: touchview: touch %d %d", &x, &y) == 2) s.touches.push_back({x, y});
    }
    return s;
}

int count(const BootRun& r, const std::string& text) {
    return int(std::count_if(r.log.begin(), r.log.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// In play with the map's tab low: the Back pressed and let go alone pulls
// the screen up; the left stick then moves the marker (the game's Circle
// Pad stays at rest) and A touches at it, right of where it started.
TEST(TouchviewGame, TheBackPullsTheScreenUpAndTheStickSteersTheMarker) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup = touchview_setup(std::string("1500 ") + play_key + " 10 10 40 40 " + map_tab + " 0 210 60 240\\n");
    // The script's clock starts with the frame loop; the first frames are
    // slow on a loaded machine: the script starts with margin and the game
    // runs 25 s or more of play.
    setup.env += " VXN_TEST_PAD=10:back,10.3:,11:sright,11.3:,12:a,12.5:";
    BootRun r = boot_run("touchview-pull-up", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r,
        {"game: touchview: ready", "game: touchview: step 0", "[input] the touch screen pulled up (ZL: the pad's Back)",
         "native: VXN_TEST_PAD at ", "game: touchview: touch ", "game: touchview: done"}));
    const size_t up = boot_find(r, "[input] the touch screen pulled up (ZL: the pad's Back)");
    const Seen s = seen_after(r, up);
    EXPECT_EQ(s.pad_or & 0xF0000000u, 0u) << "the Circle Pad reached the game while the stick steered the marker\n"
                                          << boot_log_text(r);
    EXPECT_EQ(s.pad_or & 0x1u, 0u) << "A is the view's while the screen is up";
    ASSERT_FALSE(s.touches.empty()) << boot_log_text(r);
    // From (160, 120) right at 260 a second for about 0.3 s.
    EXPECT_GT(s.touches.front().first, 180) << boot_log_text(r);
    EXPECT_LT(s.touches.front().first, 320);
    EXPECT_EQ(s.touches.front().second, 120);
}

// The title's prompt is told once a run, with the box it was first drawn
// at, however often the title comes back.
TEST(TouchviewGame, TheTitlesPromptIsToldOnce) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const std::string title = std::string(title_prompt) + " 100 150 220 170";
    BootSetup setup = touchview_setup("60 " + title + "\\n60 " + play_key + " 10 10 40 40\\n60 " +
                                      std::string(title_prompt) + " 90 140 230 172\\n");
    BootRun r = boot_run("touchview-title", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(r, {"game: touchview: step 2", "game: touchview: done"}));
    EXPECT_EQ(count(r, "[state] the title's prompt in the view"), 1) << boot_log_text(r);
    EXPECT_EQ(count(r, "[state] the title's prompt in the view (its text at touch x 100..220, y 150..170)"), 1);
    EXPECT_EQ(count(r, "[state] the title"), 2 + 1) << "the title twice, and its prompt's line";
}

// A click on the pull-up control of the pulled-up screen (touch (343, 34),
// where the view draws the map's tab) reaches the game as the tab's touch.
TEST(TouchviewGame, AClickOnThePullUpControlTouchesTheMapsTab) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool (scripts/install-deps)";
    BootSetup setup = touchview_setup(std::string("1200 ") + play_key + " 10 10 40 40 " + map_tab + " 0 210 60 240\\n");
    // After the first frames, which are slow on a loaded machine (a press and
    // its release in one pass would be no press).
    setup.env += " VXN_TEST_PAD=10:back,10.3:";
    // The picture's placement in the 853 x 480 window's view: centred at
    // nine tenths of its 16:9 place.
    const double width = 853, height = 480, v = width / height, m = std::max(1.7777778, v);
    const double s240 = 0.9 * v / m, s400 = 0.9 * 1.6666666 / m;
    const double at240 = (240 - 240 * s240) / 2, at400 = (400 - 320 * s400) / 2;
    const double X = 400 - (at400 + (320 - 343) * s400), Y = 240 - (at240 + (240 - 34) * s240);
    char click[64];
    std::snprintf(click, sizeof click, "%d %d", int(std::lround(X / 400 * width)), int(std::lround(Y / 240 * height)));
    setup.own_display = true;
    setup.during_after = "[input] the touch screen pulled up (ZL: the pad's Back)";
    setup.during = std::string(
                       "w=$(timeout 10 xdotool search --sync --name '^Tidewell$' | head -n 1); echo window $w; "
                       "sleep 0.5; xdotool mousemove --window $w ") +
                   click + " mousedown 1; sleep 0.4; xdotool mouseup 1";
    BootRun r = boot_run("touchview-click", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(r, {"[input] the touch screen pulled up (ZL: the pad's Back)",
                                        "game: touchview: touch 29 227", "game: touchview: done"}))
        << "clicked at " << click << "\n"
        << r.during_out;
    const Seen s = seen_after(r, boot_find(r, "[input] the touch screen pulled up"));
    for (const auto& t : s.touches) EXPECT_TRUE(t.first == 29 && t.second == 227) << t.first << " " << t.second;
}

}  // namespace
