// The game view under the program on the screens test game: the touch
// screen's frame keys it draws tell the state lines, each after its hold,
// its stage files the area; and the window taken with xwd shows the view
// where the settings put it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_run.h"
#include "platform/system.h"
#include "probe.h"
#include "screens_scene.h"
#include "testgames/testgames.h"
#include "window_shot.h"

namespace {

namespace fs = std::filesystem;

bool have_x_tools() {
    return std::system("command -v xwd >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1") == 0;
}

// The session log's lines with their seconds since the start.
struct Stamped {
    double at;
    std::string text;
};

std::vector<Stamped> stamped_log(const BootRun& r) {
    std::vector<Stamped> out;
    for (const fs::path& file : probe_logs(r.dir / "user/logs"))
        for (const std::string& line : probe_lines(file)) {
            double at = 0;
            const size_t end = line.find("] ");
            if (line.empty() || line[0] != '[' || end == std::string::npos ||
                std::sscanf(line.c_str(), "[%*s +%lf]", &at) != 1)
                continue;
            out.push_back({at, line.substr(end + 2)});
        }
    return out;
}

// The first line that is text (or begins with it, with prefix); null when none.
const Stamped* first(const std::vector<Stamped>& log, const std::string& text, bool prefix = false) {
    for (const Stamped& l : log)
        if (prefix ? l.text.rfind(text, 0) == 0 : l.text == text) return &l;
    return nullptr;
}

int count(const std::vector<Stamped>& log, const std::string& text) {
    int n = 0;
    for (const Stamped& l : log) n += l.text == text;
    return n;
}

BootSetup screens_setup(const std::string& schedule) {
    BootSetup setup;
    setup.game = "screens";
    setup.before = "mkdir -p user/native-save/sdmc && printf '" + schedule + "' >user/native-save/sdmc/screens.txt";
    // Lines reach the log as they are written, so that their stamps tell
    // when; the frame keys say when each new set came.
    setup.env = "VXN_LOG_UNBUFFERED=1 VXN_EMBR_FRAMEKEYS=1 VXN_VK_SYNC_PIPES=1 MESA_SHADER_CACHE_DIR=mesa-cache";
    setup.limit_s = 90;
    return setup;
}

TEST(ScreensGame, TheStateLinesFollowTheTouchScreensKeysAfterTheirHoldAndTheAreaItsStageFiles) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!have_x_tools()) GTEST_SKIP() << "no xwd or Xvfb here (x11-apps, xvfb)";
    plat::env_unset("DISPLAY");
    BootSetup setup = screens_setup(
        "eafc8b52 120 World/Byaml/FieldLight_17_stage.byaml\\n41fec81d 120\\n"
        "7a9729cc 120 World/Byaml/Demo1_stage.byaml\\n");
    BootRun r = boot_run("screens-states", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(
        boot_lines_in_order(r, {"game: screens: ready", "game: screens: key eafc8b52", "game: screens: key 41fec81d",
                                "game: screens: key 7a9729cc", "game: screens: done"}));
    const std::vector<Stamped> log = stamped_log(r);
    struct Line {
        const char* keys;
        const char* state;
    } lines[] = {
        {"framekeys: eafc8b52", "[state] in play"},
        {"framekeys: 41fec81d", "[state] the story in paintings (its text in the view)"},
        {"framekeys: 7a9729cc", "[state] the title"},
    };
    double previous = -1;
    for (const Line& l : lines) {
        const Stamped* keys = first(log, l.keys);
        const Stamped* state = first(log, l.state);
        ASSERT_TRUE(keys) << l.keys << "\n" << boot_log_text(r);
        ASSERT_TRUE(state) << l.state << "\n" << boot_log_text(r);
        EXPECT_EQ(count(log, l.state), 1) << l.state;
        EXPECT_GT(state->at, previous) << l.state << " in its order";
        previous = state->at;
        // Half a second on the presenter's clock; the stamps are the log
        // reader's, to the millisecond, a little after each write.
        EXPECT_GE(state->at - keys->at, 0.49) << l.state << " after " << l.keys;
    }
    EXPECT_EQ(count(log, "[state] area: FieldLight_17 (Dawnmere)"), 1) << boot_log_text(r);
    EXPECT_EQ(count(log, "[state] area: Demo1 (a cutscene)"), 1);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"[state] area: FieldLight_17 (Dawnmere)", "game: screens: read World/Byaml/FieldLight_17_stage.byaml"}));
}

struct WindowCase {
    const char* name;
    const char* settings;
    const char* renderer;  // the option, or null for the automatic choice
    int x, y, w, h;        // the view in the 853 x 480 window
};

void PrintTo(const WindowCase& c, std::ostream* out) {
    *out << c.name;
}

const WindowCase window_cases[] = {
    {"DefaultsVulkan", "[General]\nlanguage = 5\n", nullptr, 0, 0, 853, 480},
    {"NarrowVulkan", "[General]\nlanguage = 5\nwidescreen = false\n", nullptr, 26, 0, 800, 480},
    {"DefaultsOpenGL", "[General]\nlanguage = 5\n", "--renderer=opengl", 0, 0, 853, 480},
    {"NarrowOpenGL", "[General]\nlanguage = 5\nwidescreen = false\n", "--renderer=opengl", 26, 0, 800, 480},
};

class ScreensWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(ScreensWindow, TheWindowShowsTheViewWhereTheSettingsPutIt) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!have_x_tools()) GTEST_SKIP() << "no xwd or Xvfb here (x11-apps, xvfb)";
    const WindowCase& c = GetParam();
    plat::env_unset("DISPLAY");
    BootSetup setup = screens_setup("eafc8b52 60\\n41fec81d 240\\n");
    setup.settings = c.settings;
    if (c.renderer) {
        setup.args.push_back(c.renderer);
        setup.env += " VXN_GL_CPU_VS=1";
    }
    setup.before +=
        " && rm -f shot.xwd tdw.rc && { (until grep -qsF 'screens: key 41fec81d' user/logs/*.log; do "
        "[ -s tdw.rc ] && exit; sleep 0.05; done; sleep 0.5; xwd -silent -name Tidewell -out shot.xwd) & }";
    BootRun r = boot_run(std::string("screens-window-") + c.name, setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    int w = 0, h = 0;
    Rgb shot;
    ASSERT_TRUE(read_xwd(r.dir / "shot.xwd", &w, &h, &shot)) << "no window dump\n" << boot_log_text(r);
    ASSERT_EQ(w, 853);
    ASSERT_EQ(h, 480);
    const unsigned char top[3] = {SCREENS_TOP_R, SCREENS_TOP_G, SCREENS_TOP_B};
    std::string differ;
    int differences = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
            // The view's edge may be filtered into its surround.
            const bool edge =
                x == c.x - 1 || x == c.x || x == c.x + c.w - 1 || x == c.x + c.w || y == c.y || y == c.y + c.h - 1;
            // The start hint is still over the lower left corner.
            if (edge || start_hint_at(x, y, h)) continue;
            const unsigned char* got = &shot[(size_t(y) * size_t(w) + size_t(x)) * 3];
            bool same = true;
            for (int k = 0; k < 3; k++) same &= std::abs(int(got[k]) - (inside ? int(top[k]) : 0)) <= 2;
            if (same) continue;
            if (differences++ < 12) {
                char line[128];
                std::snprintf(line, sizeof line, "  (%d, %d): %d %d %d, %s\n", x, y, got[0], got[1], got[2],
                              inside ? "inside the view" : "outside it");
                differ += line;
            }
        }
    EXPECT_EQ(differences, 0) << "the window differs from a view of " << c.w << " x " << c.h << " at " << c.x << ", "
                              << c.y << " in " << differences << " pixels, first at:\n"
                              << differ;
}

INSTANTIATE_TEST_SUITE_P(Settings, ScreensWindow, testing::ValuesIn(window_cases),
                         [](const testing::TestParamInfo<WindowCase>& i) { return std::string(i.param.name); });

}  // namespace
