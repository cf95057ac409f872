// The HUD and CHEATS tabs as a player uses them: tdw runs the held triangle
// game in a window of an X server of its own through both presenters;
// xdotool opens the menu, goes to HUD (which opens on Show the HUD) and
// switches the HUD off, walks down to the placement editor's Counters,
// picks it and moves it to the lower centre with the keys alone, goes on to
// CHEATS (which opens on Invincible), switches Invincible on and closes.
// settings.ini holds the three choices, and the pictures of both tabs (kept
// in pictures/ for review) show the editor's view while HUD is open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/ini.h"
#include "boot_run.h"
#include "game_window.h"
#include "testgames/testgames.h"

namespace {

using namespace game_window;

// Pixels of the editor's view: its dark green at alpha 0.92 over the
// menu's brown.
int view_pixels(const Shot& shot) {
    int n = 0;
    for (int y = 0; y < shot.h; y++)
        for (int x = 0; x < shot.w; x++) {
            const unsigned char* p = shot.px(x, y);
            if (std::abs(int(p[0]) - 21) <= 6 && std::abs(int(p[1]) - 29) <= 6 && std::abs(int(p[2]) - 16) <= 6 &&
                p[1] > p[0])
                n++;
        }
    return n;
}

}  // namespace

TEST(HudGame, TheHudAndCheatsTabsTakeTheKeysAndKeepTheChoices) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    for (const Presenter& p : presenters) {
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
        // HUD is two tabs on from GAME, CHEATS four more.
        setup.during = player("sleep 1; xdotool key F1; sleep 1; " + keys("Next", 2) +
                              "sleep 0.5; xdotool key space; sleep 0.3; xdotool key Down; sleep 0.3; "
                              "xdotool key space; sleep 0.3; xdotool key Down; sleep 0.3; shot hud; "
                              "xdotool key space; sleep 0.3; " +
                              keys("Next", 4) + "sleep 0.5; xdotool key space; sleep 0.3; shot cheats; " +
                              "xdotool key Escape; sleep 1");
        BootRun r = boot_run(std::string("hud-game-") + p.name, setup);
        ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
        ASSERT_TRUE(boot_lines_in_order(r, {p.line, "game: triangle: done"}));

        const IniFile ini = ini_load((r.dir / "user/embr/settings.ini").string());
        EXPECT_EQ(ini_get_string(ini, "General", "show_hud", "(missing)"), "false") << r.during_out;
        EXPECT_EQ(ini_get_string(ini, "General", "hud_counters", "(missing)"), "4");
        EXPECT_EQ(ini_get_string(ini, "General", "hud_hearts", "(missing)"), "0");
        EXPECT_EQ(ini_get_string(ini, "General", "invincible", "(missing)"), "true");
        EXPECT_EQ(ini_get_string(ini, "General", "infinite_energy", "(missing)"), "false");

        const Shot hud = take(r.dir / "hud.xwd", std::string("hud-game-") + p.name + "-hud");
        const Shot cheats = take(r.dir / "cheats.xwd", std::string("hud-game-") + p.name + "-cheats");
        ASSERT_EQ(hud.w, win_w) << "no window dump\n" << r.during_out << boot_log_text(r);
        ASSERT_EQ(cheats.w, win_w);
        EXPECT_GT(view_pixels(hud), 5000) << "no view of the HUD's places";
        EXPECT_LT(view_pixels(cheats), 200);
    }
}
