// The CONTROLS tab as a player rebinds a key: tdw runs the pad test game in a
// window of an X server of its own, through the Vulkan and then the OpenGL
// presenter; xdotool opens the menu, pages to CONTROLS, walks down to the
// "A (action)" row, presses Return (the row turns into the capture's
// prompt) and then K. settings.ini holds the new key and, once the menu is
// closed, the game sees A while K is held. The window is taken at the
// tab's top, on the row, during the capture and after it, and kept in
// pictures/ of this build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/ini.h"
#include "boot_run.h"
#include "game_window.h"
#include "testgames/testgames.h"

namespace {

using namespace game_window;

// From the tab's first focus ("Keyboard layout", no controller here) to the
// "A (action)" row; the harness's test of the page walks the same way.
constexpr int downs_to_a_row = 10;

std::string downs(int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += "xdotool key Down; sleep 0.15; ";
    return out;
}

// The focused item's box: the menu's red navigation frame, found on the
// page under the tab bar (whose red bar it leaves out); empty when none.
struct Box {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

Box focus_frame(const Shot& shot) {
    Box b{shot.w, shot.h, -1, -1};
    for (int y = 110; y < 420; y++)
        for (int x = 192; x < 660; x++) {
            const unsigned char* p = shot.px(x, y);
            if (p[0] > 200 && p[1] < 90 && p[2] < 80) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
            }
        }
    return b;
}

// The pixels inside the box (its frame left out) that differ clearly
// between two shots.
int changed_inside(const Box& b, const Shot& a, const Shot& c) {
    int n = 0;
    for (int y = b.y0 + 3; y <= b.y1 - 3; y++)
        for (int x = b.x0 + 3; x <= b.x1 - 3; x++) {
            const unsigned char *p = a.px(x, y), *q = c.px(x, y);
            int most = 0;
            for (int k = 0; k < 3; k++) most = std::max(most, std::abs(int(p[k]) - int(q[k])));
            n += most > 40;
        }
    return n;
}

}  // namespace

TEST(ControlsGame, AKeyCapturedOnTheControlsTabDrivesTheGamesA) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    for (const Presenter& p : presenters) {
        SCOPED_TRACE(p.name);
        BootSetup setup;
        setup.game = "pad";
        setup.settings = settings;
        setup.before =
            "mkdir -p user/native-save/sdmc && printf 40 >user/native-save/sdmc/pad-seconds.txt && rm -f *.xwd";
        setup.args = {"--mute"};
        if (p.arg) {
            setup.args.push_back(p.arg);
            setup.env = "VXN_GL_CPU_VS=1";
        }
        setup.own_display = true;
        setup.during_after = "game: pad: ready";
        setup.during = player(
            "sleep 1.5; xdotool key F1; sleep 1; xdotool key Next; sleep 0.3; xdotool key Next; "
            "sleep 0.3; xdotool key Next; shot top; " +
            downs(downs_to_a_row) +
            "shot tab; xdotool key Return; shot capturing; xdotool key k; shot bound; "
            "xdotool key F1; sleep 1; xdotool keydown k; sleep 0.6; xdotool keyup k; sleep 1");
        BootRun r = boot_run(std::string("controls-game-") + p.name, setup);
        ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
        ASSERT_TRUE(boot_lines_in_order(r, {p.line, "game: pad: ready"})) << boot_log_text(r);

        const IniFile ini = ini_load((r.dir / "user/embr/settings.ini").string());
        EXPECT_EQ(ini_get_string(ini, "native_controls", "a_key", "(missing)"), "107") << boot_log_text(r);
        EXPECT_EQ(ini_get_string(ini, "native_controls", "face_layout", "(missing)"), "true");
        EXPECT_EQ(ini_get_string(ini, "General", "language", "(missing)"), "5") << "the other sections stay";

        // Once the menu is closed, K is the game's A (and F, its old key, is
        // not pressed by anyone here).
        EXPECT_TRUE(boot_lines_in_order(
            r, {"[input] the game has the controls again", "game: pad: 00000001", "game: pad: 00000000"}))
            << r.during_out << boot_log_text(r);

        const std::string prefix = std::string("controls-") + p.name + "-";
        const Shot top = take(r.dir / "top.xwd", prefix + "top");
        EXPECT_EQ(top.w, win_w) << "the tab's top (layouts and face buttons) for review";
        const Shot tab = take(r.dir / "tab.xwd", prefix + "tab");
        const Shot capturing = take(r.dir / "capturing.xwd", prefix + "capturing");
        const Shot bound = take(r.dir / "bound.xwd", prefix + "bound");
        ASSERT_EQ(tab.w, win_w) << "no window dump\n" << r.during_out << boot_log_text(r);
        ASSERT_EQ(capturing.w, win_w);
        ASSERT_EQ(bound.w, win_w);
        // The focused row's button: its text turns into the prompt during
        // the capture and back into a binding after it (only the key's
        // letter differs from the one before).
        const Box b = focus_frame(tab);
        ASSERT_GT(b.x1 - b.x0, 100) << "no focused row on the tab";
        ASSERT_GT(b.y1 - b.y0, 10);
        const int to_prompt = changed_inside(b, tab, capturing), to_binding = changed_inside(b, capturing, bound),
                  letter = changed_inside(b, tab, bound);
        EXPECT_GT(to_prompt, 3 * letter) << to_prompt << " " << to_binding << " " << letter;
        EXPECT_GT(to_binding, 3 * letter) << to_prompt << " " << to_binding << " " << letter;
        EXPECT_GT(letter, 0) << "F became K";
    }
}
