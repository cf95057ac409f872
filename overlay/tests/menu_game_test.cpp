// The settings menu as a player opens it: tdw runs the held triangle test
// game in a window of an X server of its own, through the Vulkan and then
// the OpenGL presenter; xdotool presses F1 after the start hint's time, the
// tab keys and F1 again, and xwd takes the window each time. The pictures
// are checked against the game's saved frame under the veil, the window's
// gradient and the tab bar's red bar, against each other, and kept in
// pictures/ of this build folder. The pad test game shows that keys reach
// the menu, not the game, while it is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "boot_run.h"
#include "game_window.h"
#include "platform/system.h"
#include "testgames/testgames.h"
#include "triangle_scene.h"

namespace {

namespace fs = std::filesystem;
using namespace game_window;

// With menu_scale 1 the menu's scale is min(480 / 740, 0.6) = 0.6: its
// window 780 s x 700 s centred, at whole pixels.
constexpr double s = 0.6;
constexpr int menu_x0 = 192, menu_y0 = 30, menu_x1 = menu_x0 + 468, menu_y1 = menu_y0 + 420;

// Widescreen off: the top screen's picture keeps its 5:3 place in the window.

// Where the shot differs from want(x, y) by more than tolerance, outside
// the menu's box grown by margin when skip_menu; "" when nowhere.
template <class Want>
std::string differences(const Shot& shot, bool skip_menu, int margin, int tolerance, Want want) {
    std::string out;
    int n = 0;
    for (int y = 0; y < shot.h; y++)
        for (int x = 0; x < shot.w; x++) {
            if (skip_menu && x >= menu_x0 - margin && x < menu_x1 + margin && y >= menu_y0 - margin &&
                y < menu_y1 + margin)
                continue;
            int expect[3];
            if (!want(x, y, expect)) continue;
            const unsigned char* got = shot.px(x, y);
            bool same = true;
            for (int c = 0; c < 3; c++) same &= std::abs(int(got[c]) - expect[c]) <= tolerance;
            if (same) continue;
            if (n++ < 8) {
                char line[128];
                std::snprintf(line, sizeof line, "  (%d, %d): %d %d %d, want %d %d %d\n", x, y, got[0], got[1], got[2],
                              expect[0], expect[1], expect[2]);
                out += line;
            }
        }
    if (n) out = std::to_string(n) + " pixels differ, first at:\n" + out;
    return out;
}

// The tab bar as drawn: the labels' horizontal extents in order and which
// of them the red bar lies under (-1 none found).
struct TabBar {
    std::vector<std::pair<int, int>> labels;
    int current = -1;
    bool current_gold = false;
};

bool red(const unsigned char* p) {
    return std::abs(p[0] - 222) <= 3 && std::abs(p[1] - 58) <= 3 && std::abs(p[2] - 48) <= 3;
}

TabBar tab_bar(const Shot& shot) {
    TabBar bar;
    // The longest run of red on a row of the window's top part.
    int bar_y = -1, bx0 = 0, bx1 = -1;
    for (int y = menu_y0; y < menu_y0 + int(150 * s); y++) {
        for (int x = menu_x0; x < menu_x1;) {
            if (!red(shot.px(x, y))) {
                x++;
                continue;
            }
            int e = x;
            while (e < menu_x1 && red(shot.px(e, y))) e++;
            if (e - x > bx1 - bx0) {
                bar_y = y;
                bx0 = x;
                bx1 = e;
            }
            x = e;
        }
    }
    if (bar_y < 0 || bx1 - bx0 < 10) return bar;
    // The labels sit 15 s to 33 s over the bar, gold or parchment: bright.
    // Inside the frame's border, which is gold as well.
    std::vector<bool> text(size_t(menu_x1), false);
    for (int x = menu_x0 + 8; x < menu_x1 - 8; x++)
        for (int y = bar_y - int(28 * s); y <= bar_y - int(6 * s); y++) {
            const unsigned char* p = shot.px(x, y);
            if (p[0] > 150 && p[1] > 120) text[size_t(x)] = true;
        }
    for (int x = menu_x0; x < menu_x1;) {
        if (!text[size_t(x)]) {
            x++;
            continue;
        }
        int e = x, last = x;
        while (e < menu_x1 && e - last < 8) {
            if (text[size_t(e)]) last = e;
            e++;
        }
        bar.labels.push_back({x, last});
        x = last + 1;
    }
    for (size_t i = 0; i < bar.labels.size(); i++) {
        const int mid = (bar.labels[i].first + bar.labels[i].second) / 2;
        if (mid < bx0 || mid >= bx1) continue;
        bar.current = int(i);
        // The current label is gold (238, 198, 96), the others parchment.
        int min_b = 255;
        for (int x = bar.labels[i].first; x <= bar.labels[i].second; x++)
            for (int y = bar_y - int(28 * s); y <= bar_y - int(6 * s); y++) {
                const unsigned char* p = shot.px(x, y);
                if (p[0] > 200 && p[1] > 170) min_b = std::min(min_b, int(p[2]));
            }
        bar.current_gold = min_b < 140;
    }
    return bar;
}

std::string describe(const TabBar& bar) {
    std::string out = std::to_string(bar.labels.size()) + " labels:";
    for (const auto& l : bar.labels) out += " " + std::to_string(l.first) + "-" + std::to_string(l.second);
    return out + ", the bar under " + std::to_string(bar.current);
}

// A pixel on a glyph's or a box's edge, in either picture.
bool edge_pixel(const Shot& a, int x, int y) {
    const unsigned char* p = a.px(x, y);
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= a.w || ny >= a.h) continue;
            const unsigned char* q = a.px(nx, ny);
            for (int c = 0; c < 3; c++)
                if (std::abs(int(p[c]) - int(q[c])) > 24) return true;
        }
    return false;
}

}  // namespace

TEST(MenuGame, F1OpensTheMenuOverTheHeldGameThroughBothPresenters) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    Shot open_shots[2];
    for (int k = 0; k < 2; k++) {
        const Presenter& p = presenters[k];
        SCOPED_TRACE(p.name);
        BootSetup setup;
        setup.game = "triangle";
        setup.settings = settings;
        setup.before = "mkdir -p user/native-save/sdmc && : >user/native-save/sdmc/triangle-hold.txt && rm -f *.xwd";
        setup.env = "MESA_SHADER_CACHE_DIR=mesa-cache VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
        if (p.arg) {
            setup.args.push_back(p.arg);
            setup.env += " VXN_GL_CPU_VS=1";
        }
        setup.own_display = true;
        setup.during_after = "game: triangle: done";
        // After the start hint's 9 s: the menu, DISPLAY, REPORT (the game's menu
        // has the eighth tab), closed.
        setup.during = player(
            "sleep 9; xdotool key F1; shot open; xdotool key Next; shot display; xdotool key Prior; sleep 0.5; "
            "xdotool key Prior; shot report; xdotool key F1; shot closed");
        BootRun r = boot_run(std::string("menu-game-") + p.name, setup);
        ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
        ASSERT_TRUE(boot_lines_in_order(r, {p.line, "game: triangle: saved 00046500", "game: triangle: done"}));
        const std::string fb = boot_save(r, "top.bin");
        ASSERT_EQ(fb.size(), size_t(TRI_TOP_FB_BYTES));
        const Rgb game = top_picture(fb);

        const std::string prefix = std::string("menu-") + p.name + "-";
        const Shot open = take(r.dir / "open.xwd", prefix + "open");
        const Shot display = take(r.dir / "display.xwd", prefix + "display");
        const Shot report = take(r.dir / "report.xwd", prefix + "report");
        const Shot closed = take(r.dir / "closed.xwd", prefix + "closed");
        ASSERT_EQ(open.w, win_w) << "no window dump\n" << r.during_out << boot_log_text(r);
        ASSERT_EQ(open.h, win_h);
        for (const Shot* shot : {&display, &report, &closed}) {
            ASSERT_EQ(shot->w, win_w) << r.during_out;
            ASSERT_EQ(shot->h, win_h);
        }

        // Outside the menu and its glow: the game's frame under the veil.
        const std::string veiled = differences(open, true, int(std::ceil(8 * s)), 3, [&](int x, int y, int out[3]) {
            if (!game_at(game, x, y, out)) return false;
            const int veil[3] = {12, 6, 2};
            for (int c = 0; c < 3; c++) out[c] = int(std::lround(out[c] * 135.0 / 255.0 + veil[c] * 120.0 / 255.0));
            return true;
        });
        EXPECT_EQ(veiled, "") << "outside the menu the window is not the game's frame under the veil";

        // Inside the window's left edge: the frame's vertical gradient.
        std::string column;
        const int cx = menu_x0 + int(10 * s);
        for (int y = menu_y0 + int(30 * s); y < menu_y1 - int(30 * s); y++) {
            const double t = (y + 0.5 - menu_y0) / (menu_y1 - menu_y0);
            const int want[3] = {int(std::lround(68 + (32 - 68) * t)), int(std::lround(42 + (19 - 42) * t)),
                                 int(std::lround(24 + (11 - 24) * t))};
            const unsigned char* got = open.px(cx, y);
            for (int c = 0; c < 3; c++)
                if (std::abs(int(got[c]) - want[c]) > 3 && column.size() < 400)
                    column += "  (" + std::to_string(cx) + ", " + std::to_string(y) + "): " + std::to_string(got[0]) +
                              " " + std::to_string(got[1]) + " " + std::to_string(got[2]) + ", want " +
                              std::to_string(want[0]) + " " + std::to_string(want[1]) + " " + std::to_string(want[2]) +
                              "\n";
        }
        EXPECT_EQ(column, "") << "the menu's left column is not the frame's gradient";

        // The red bar under GAME, then DISPLAY, then REPORT: eight tabs.
        const struct {
            const Shot* shot;
            int tab;
            const char* name;
        } bars[] = {{&open, 0, "GAME"}, {&display, 1, "DISPLAY"}, {&report, 7, "REPORT"}};
        for (const auto& b : bars) {
            const TabBar bar = tab_bar(*b.shot);
            EXPECT_EQ(bar.labels.size(), 8u) << b.name << ": " << describe(bar);
            EXPECT_EQ(bar.current, b.tab) << b.name << ": " << describe(bar);
            EXPECT_TRUE(bar.current_gold) << b.name << ": " << describe(bar);
        }

        // Closed: the game's frame again, and the game has its controls.
        const std::string back =
            differences(closed, false, 0, 2, [&](int x, int y, int out[3]) { return game_at(game, x, y, out); });
        EXPECT_EQ(back, "") << "after F1 the window is not the game's frame";
        EXPECT_TRUE(
            boot_lines_in_order(r, {"[input] the game has the controls again (the settings closed, nothing held)"}));
        open_shots[k] = open;
    }

    // Both presenters draw the same menu, away from the glyphs' edges.
    const Shot& a = open_shots[0];
    const Shot& b = open_shots[1];
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    int compared = 0, differ = 0;
    std::string first;
    for (int y = 0; y < a.h; y++)
        for (int x = 0; x < a.w; x++) {
            if (edge_pixel(a, x, y) || edge_pixel(b, x, y)) continue;
            compared++;
            const unsigned char *p = a.px(x, y), *q = b.px(x, y);
            bool same = true;
            for (int c = 0; c < 3; c++) same &= std::abs(int(p[c]) - int(q[c])) <= 3;
            if (same) continue;
            if (differ++ == 0)
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(p[0]) + " " +
                        std::to_string(p[1]) + " " + std::to_string(p[2]) + " against " + std::to_string(q[0]) + " " +
                        std::to_string(q[1]) + " " + std::to_string(q[2]);
        }
    EXPECT_GT(compared, win_w * win_h / 2);
    EXPECT_EQ(differ, 0) << "the presenters' menus differ in " << differ << " pixels, first at " << first;
}

// The pad test game: keys held while the menu is open reach the menu (Page
// Down moves its tab) and not the game, which sees no button until the menu
// is closed and every key let go; the next key is the game's again. The
// keys held are A's and X's: Space, B's, would press the GAME tab's Resume.
TEST(MenuGame, KeysGoToTheOpenMenuAndBackToTheGameOnceLetGo) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    BootSetup setup;
    setup.game = "pad";
    setup.settings = settings;
    setup.before = "mkdir -p user/native-save/sdmc && printf 30 >user/native-save/sdmc/pad-seconds.txt && rm -f *.xwd";
    setup.args = {"--mute"};
    setup.own_display = true;
    setup.during_after = "game: pad: ready";
    setup.during = player(
        "sleep 0.5; xdotool key F1; sleep 1; xdotool keydown f keydown r; sleep 0.6; xdotool key Next; shot held; "
        "xdotool key F1; sleep 0.6; xdotool keyup f keyup r; sleep 1; xdotool keydown f; sleep 0.6; "
        "xdotool keyup f; sleep 1");
    BootRun r = boot_run("menu-game-pad", setup);
    ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
    const size_t ready = boot_find(r, "game: pad: ready");
    const size_t back = boot_find(r, "[input] the game has the controls again (the settings closed, nothing held)");
    ASSERT_LT(ready, r.log.size()) << boot_log_text(r);
    ASSERT_LT(back, r.log.size()) << r.during_out << boot_log_text(r);
    // Nothing held reached the game while the menu had the keys.
    for (size_t i = ready; i < back; i++)
        EXPECT_TRUE(r.log[i].rfind("game: pad: ", 0) != 0 || r.log[i] == "game: pad: ready" ||
                    r.log[i].rfind("game: pad: 00000000", 0) == 0 || r.log[i].rfind("game: pad: touch", 0) == 0)
            << r.log[i] << "\n"
            << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"[input] the game has the controls again", "game: pad: 00000001", "game: pad: 00000000"}));
    // Page Down reached the menu: its bar under DISPLAY.
    const Shot held = take(r.dir / "held.xwd", "menu-pad-held");
    ASSERT_EQ(held.w, win_w) << r.during_out;
    const TabBar bar = tab_bar(held);
    EXPECT_EQ(bar.current, 1) << describe(bar);
}

// The GAME tab with the keyboard on the held triangle game in a folder of
// its own: F1, Down from Resume to Quick save, Space: the menu closes and
// the quick save is written; F1, Down to the last button, Quit, Space: the
// run ends with exit code 0 and the settings saved (the file, removed
// meanwhile, written again).
TEST(MenuGame, QuickSaveAndQuitFromTheGameTab) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    BootSetup setup;
    setup.game = "triangle";
    setup.settings = settings;
    setup.before = "mkdir -p user/native-save/sdmc && : >user/native-save/sdmc/triangle-hold.txt && rm -f *.xwd";
    setup.env = "MESA_SHADER_CACHE_DIR=mesa-cache VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
    setup.own_display = true;
    setup.limit_s = 90;
    setup.during_after = "game: triangle: done";
    setup.during =
        "w=$(timeout 30 xdotool search --sync --name '^Tidewell$' | head -n 1); echo window $w; "
        "timeout 10 xdotool windowfocus --sync $w; sleep 0.5; "
        "xdotool key F1; sleep 1; xdotool key Down; sleep 0.5; xdotool key space; "
        "n=0; until grep -qs 'state: Saved' user/logs/*.log || [ $n -ge 300 ]; do sleep 0.1; n=$((n + 1)); done; "
        "sleep 0.5; rm -f user/embr/settings.ini; "
        "xdotool key F1; sleep 1; xdotool key --delay 150 Down Down Down Down Down Down Down Down Down Down; "
        "sleep 0.5; xwd -silent -id $w -out quit.xwd; xdotool key space; echo keys sent";
    BootRun r = boot_run("menu-game-quick-save-quit", setup);
    ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
    EXPECT_EQ(r.rc, 0) << r.during_out << boot_log_text(r);
    EXPECT_NE(r.during_out.find("keys sent"), std::string::npos) << r.during_out;
    // The menu closed, then the save was made.
    EXPECT_TRUE(boot_lines_in_order(
        r, {"game: triangle: done", "[input] the game has the controls again", "state: Saving...", "state: Saved"}));
    EXPECT_TRUE(std::filesystem::is_regular_file(r.dir / "user/states/native-quick.state"));
    EXPECT_TRUE(std::filesystem::is_regular_file(r.dir / "user/embr/settings.ini")) << "Quit saved the settings";
    take(r.dir / "quit.xwd", "menu-game-tab-quit");
}
