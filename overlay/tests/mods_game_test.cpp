// The MODS and TEXTURES tabs as a player uses them: tdw runs the held
// triangle game with two game mods in its user folder, in a window of an X
// server of its own, through both presenters; xdotool opens the menu, goes
// to MODS, walks down past the six tunic rows to the first mod's switch,
// switches it off and closes. settings.ini's game_mods section lists the mod
// switched off, and the menu opened again shows the restart line in its
// green (walked down to its button). Pictures of both tabs are kept in pictures/ for review.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ini.h"
#include "boot_run.h"
#include "game_window.h"
#include "testgames/testgames.h"

namespace {

using namespace game_window;

// Pixels of the ready green (the restart line's text) in a picture.
int ready_green(const Shot& shot) {
    int n = 0;
    for (int y = 0; y < shot.h; y++)
        for (int x = 0; x < shot.w; x++) {
            const unsigned char* p = shot.px(x, y);
            if (std::abs(int(p[0]) - 135) <= 12 && std::abs(int(p[1]) - 227) <= 12 && std::abs(int(p[2]) - 153) <= 12)
                n++;
        }
    return n;
}

// Strongly coloured pixels whose hue lies within 30 degrees of hue.
int hue_pixels(const Shot& shot, float hue) {
    int n = 0;
    for (int y = 0; y < shot.h; y++)
        for (int x = 0; x < shot.w; x++) {
            const unsigned char* p = shot.px(x, y);
            const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
            const float hi = std::max({r, g, b}), lo = std::min({r, g, b}), d = hi - lo;
            if (d < 0.3f || hi < 0.2f) continue;
            float h = hi == r ? (g - b) / d : hi == g ? (b - r) / d + 2 : (r - g) / d + 4;
            h *= 60;
            if (h < 0) h += 360;
            const float off = std::min(std::abs(h - hue), 360 - std::abs(h - hue));
            n += off <= 30;
        }
    return n;
}

}  // namespace

TEST(ModsGame, AModSwitchedOffFromTheModsTabIsStoredAndAsksForARestart) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    for (const Presenter& p : presenters) {
        SCOPED_TRACE(p.name);
        const bool opengl = p.arg != nullptr;
        BootSetup setup;
        setup.game = "triangle";
        setup.settings = settings;
        setup.before =
            "mkdir -p user/native-save/sdmc && : >user/native-save/sdmc/triangle-hold.txt && rm -f *.xwd && "
            "mkdir -p 'user/mods/game/Alpha Mod/romfs' 'user/mods/game/Beta Mod/romfs' && "
            "echo a >'user/mods/game/Alpha Mod/romfs/a.txt' && echo b >'user/mods/game/Beta Mod/romfs/b.txt'";
        setup.env = "MESA_SHADER_CACHE_DIR=mesa-cache VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
        if (opengl) {
            setup.args.push_back(p.arg);
            setup.env += " VXN_GL_CPU_VS=1";
        }
        setup.own_display = true;
        setup.during_after = "game: triangle: done";
        setup.during =
            player("sleep 1; xdotool key F1; sleep 1; " + keys("Next", 4) + "sleep 0.5; shot mods; " + keys("Down", 6) +
                   "xdotool key space; sleep 0.5; xdotool key Escape; sleep 1.5; " + "xdotool key F1; sleep 1; " +
                   keys("Down", 9) + "shot restart; xdotool key Next; sleep 0.5; shot textures; " +
                   "xdotool key Escape; sleep 1");
        BootRun r = boot_run(std::string("mods-game-") + p.name, setup);
        ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
        ASSERT_TRUE(boot_lines_in_order(r, {p.line, "game: triangle: done"}));

        const IniFile ini = ini_load((r.dir / "user/embr/settings.ini").string());
        EXPECT_EQ(ini_get_list(ini, "game_mods", "disabled"), std::vector<std::string>{"Alpha Mod"})
            << r.during_out << boot_log_text(r);

        const Shot mods = take(r.dir / "mods.xwd", std::string("mods-") + p.name + "-mods");
        const Shot restart = take(r.dir / "restart.xwd", std::string("mods-") + p.name + "-restart");
        const Shot textures = take(r.dir / "textures.xwd", std::string("mods-") + p.name + "-textures");
        ASSERT_EQ(mods.w, win_w) << "no window dump\n" << r.during_out << boot_log_text(r);
        ASSERT_EQ(restart.w, win_w);
        ASSERT_EQ(textures.w, win_w);
        // The restart line is the only text in the ready green.
        EXPECT_LT(ready_green(mods), 5);
        EXPECT_GT(ready_green(restart), 20);
    }
}

// The tunic test game held on its frame, which it draws again after each
// shown one: the green tunic set to Red in the MODS tab's first row (Space
// opens its list on Default, three rows down is Red) recolours the
// texture's greens in the next pictures.
TEST(ModsGame, TheGreenTunicSetToRedInTheTunicRowsRecoloursItsTexture) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    for (const Presenter& p : presenters) {
        SCOPED_TRACE(p.name);
        BootSetup setup;
        setup.game = "tunic";
        setup.settings = settings;
        setup.before = "mkdir -p user/native-save/sdmc && : >user/native-save/sdmc/tunic-hold.txt && rm -f *.xwd";
        setup.env = "MESA_SHADER_CACHE_DIR=mesa-cache VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
        if (p.arg) {
            setup.args.push_back(p.arg);
            setup.env += " VXN_GL_CPU_VS=1";
        }
        setup.own_display = true;
        setup.during_after = "tunic: done";
        setup.during = player("sleep 1; shot before; xdotool key F1; sleep 1; " + keys("Next", 4) +
                              "sleep 0.5; xdotool key space; sleep 0.5; " + keys("Down", 3) +
                              "xdotool key space; sleep 0.5; shot menu; xdotool key Escape; sleep 1; shot after");
        BootRun r = boot_run(std::string("tunic-rows-") + p.name, setup);
        ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
        ASSERT_TRUE(boot_lines_in_order(r, {p.line, "tunic: done"}));
        const IniFile ini = ini_load((r.dir / "user/embr/settings.ini").string());
        EXPECT_EQ(ini_get_string(ini, "General", "tunic_green", "(missing)"), "Red");

        const Shot before = take(r.dir / "before.xwd", std::string("tunic-rows-") + p.name + "-before");
        take(r.dir / "menu.xwd", std::string("tunic-rows-") + p.name + "-menu");
        const Shot after = take(r.dir / "after.xwd", std::string("tunic-rows-") + p.name + "-after");
        ASSERT_EQ(before.w, win_w) << "no window dump\n" << r.during_out << boot_log_text(r);
        ASSERT_EQ(after.w, win_w);
        const int green_before = hue_pixels(before, 120), red_before = hue_pixels(before, 350);
        const int green_after = hue_pixels(after, 120), red_after = hue_pixels(after, 350);
        EXPECT_GT(green_before, 500) << red_before;
        EXPECT_LT(green_after, green_before / 10) << green_before;
        EXPECT_GT(red_after, red_before + green_before / 2) << red_before << " " << green_before;
    }
}
