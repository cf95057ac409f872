// The DISPLAY tab and the name box as a player uses them: tdw runs the held
// triangle game in a window of an X server of its own through both
// presenters; xdotool opens the menu, goes to DISPLAY, walks the rows with
// the arrow keys, switches V-Sync off and closes, then switches the FPS
// readout on the same way. The log shows V-Sync switched at once (and the
// Vulkan presenter's swapchain made again without waiting for the display),
// settings.ini holds both sections, and the next picture shows the readout's
// box centred at the top over the game's frame. The name test game asks for
// a name twice: Return confirms the offered one, Escape cancels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/ini.h"
#include "boot_run.h"
#include "game_window.h"
#include "testgames/testgames.h"
#include "triangle_scene.h"

namespace {

using namespace game_window;

// Widescreen off: the top screen's picture keeps its 5:3 place in the window.

// From the preset combo (the focus when the menu opens) to the V-Sync
// switch: Fullscreen, the four view switches, the zoom, Stereoscopic 3D
// (dimmed on OpenGL, where the arrows pass over it), FXAA, Smooth texture
// packs, the three colour sliders, Internal resolution, Anisotropic
// filtering, Upscaling and Frame rate. The HDR switch is dimmed: no HDR
// display here. Show FPS is the row after V-Sync.
int downs_to_vsync(bool opengl) {
    return opengl ? 16 : 17;
}

std::string downs(int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += "xdotool key Down; sleep 0.15; ";
    return out;
}

}  // namespace

TEST(DisplayGame, VsyncAndTheFpsReadoutSwitchedFromTheDisplayTabTakeEffect) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    for (const Presenter& p : presenters) {
        SCOPED_TRACE(p.name);
        const bool opengl = p.arg != nullptr;
        BootSetup setup;
        setup.game = "triangle";
        setup.settings = settings;
        setup.before = "mkdir -p user/native-save/sdmc && : >user/native-save/sdmc/triangle-hold.txt && rm -f *.xwd";
        setup.env = "MESA_SHADER_CACHE_DIR=mesa-cache VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
        if (opengl) {
            setup.args.push_back(p.arg);
            setup.env += " VXN_GL_CPU_VS=1";
        }
        setup.own_display = true;
        setup.during_after = "game: triangle: done";
        setup.during = player("sleep 1; xdotool key F1; sleep 1; xdotool key Next; sleep 0.5; " +
                              downs(downs_to_vsync(opengl)) + "xdotool key space; sleep 0.5; xdotool key Escape; " +
                              "sleep 2.5; shot before; xdotool key F1; sleep 1; " + downs(downs_to_vsync(opengl) + 1) +
                              "xdotool key space; sleep 0.5; xdotool key Escape; sleep 1; shot fps");
        BootRun r = boot_run(std::string("display-game-") + p.name, setup);
        ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
        ASSERT_TRUE(
            boot_lines_in_order(r, {p.line, "game: triangle: done", "embr: display settings switched: vsync off"}));
        const size_t switched = boot_find(r, "embr: display settings switched: vsync off");
        if (!opengl) {
            // The swapchain made again, no longer waiting for the display.
            bool remade = false;
            for (size_t i = switched; i < r.log.size(); i++)
                if (r.log[i].rfind("video: swapchain ", 0) == 0 && r.log[i].find(", FIFO") == std::string::npos)
                    remade = true;
            EXPECT_TRUE(remade) << boot_log_text(r);
        }

        // Both sections stored: the display settings when V-Sync changed, the
        // rest when the menu closed.
        const IniFile ini = ini_load((r.dir / "user/embr/settings.ini").string());
        EXPECT_EQ(ini_get_string(ini, "native", "vsync", "(missing)"), "false");
        EXPECT_EQ(ini_get_string(ini, "General", "show_fps", "(missing)"), "true");
        EXPECT_EQ(ini_get_string(ini, "General", "language", "(missing)"), "5");
        EXPECT_NE(ini_get_string(ini, "General", "camera_zoom", "(missing)"), "(missing)");

        const Shot before = take(r.dir / "before.xwd", std::string("display-") + p.name + "-before");
        const Shot fps = take(r.dir / "fps.xwd", std::string("display-") + p.name + "-fps");
        ASSERT_EQ(fps.w, win_w) << "no window dump\n" << r.during_out << boot_log_text(r);
        ASSERT_EQ(fps.h, win_h);
        ASSERT_EQ(before.w, win_w);
        const std::string fb = boot_save(r, "top.bin");
        ASSERT_EQ(fb.size(), size_t(TRI_TOP_FB_BYTES));
        const Rgb game = top_picture(fb);

        // Before the readout: the game's frame at the top.
        int differ = 0;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < win_w; x++) {
                int want[3];
                if (!game_at(game, x, y, want)) continue;
                for (int c = 0; c < 3; c++) differ += std::abs(int(before.px(x, y)[c]) - want[c]) > 2;
            }
        EXPECT_EQ(differ, 0) << "the top of the window is not the game's frame before the readout";

        // The readout's box: the game's frame under black at alpha 140
        // (c x 115 / 255), found along a row inside the box above its text.
        auto dark = [&](int x, int y) {
            int want[3];
            game_at(game, x, y, want);
            const unsigned char* got = fps.px(x, y);
            for (int c = 0; c < 3; c++)
                if (std::abs(int(got[c]) - int(std::lround(want[c] * 115.0 / 255.0))) > 2) return false;
            return true;
        };
        const int row = 4;
        int left = win_w / 2, right = win_w / 2;
        while (left > 0 && dark(left - 1, row)) left--;
        while (right < win_w - 1 && dark(right + 1, row)) right++;
        ASSERT_GT(right - left, 20) << "no box at the top";
        EXPECT_NEAR((left + right + 1) / 2.0, win_w / 2.0, 1.5) << "box from " << left << " to " << right;
        // Its bottom edge along its left side (no text there), and every
        // pixel inside the box but its text.
        int bottom = row;
        while (bottom < 60 && dark(left + 1, bottom + 1)) bottom++;
        EXPECT_GT(bottom, 10);
        EXPECT_LT(bottom, 30);
        int inside = 0, box = 0, text = 0;
        for (int y = row; y <= bottom - 2; y++)
            for (int x = left + 3; x <= right - 3; x++) {
                inside++;
                if (dark(x, y)) {
                    box++;
                    continue;
                }
                // The readout's text: light, over the box.
                const unsigned char* got = fps.px(x, y);
                if (got[2] > 40 && got[2] >= got[0]) text++;
            }
        EXPECT_EQ(box + text, inside) << "pixels in the box that are neither the box nor its text";
        EXPECT_GT(text, 10) << "no text in the box";
        // Beside and under it the game's frame again.
        for (const auto& at : {std::pair{left - 3, row}, std::pair{right + 3, row}, std::pair{win_w / 2, bottom + 4}}) {
            int want[3];
            game_at(game, at.first, at.second, want);
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(int(fps.px(at.first, at.second)[c]), want[c], 2) << at.first << "," << at.second;
        }
    }
}

TEST(DisplayGame, TheNameBoxConfirmsWithReturnAndCancelsWithEscape) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (!tools_here()) GTEST_SKIP() << "no xwd, Xvfb or xdotool here (x11-apps, xvfb, xdotool)";
    BootSetup setup;
    setup.game = "name";
    setup.settings = settings;
    setup.args = {"--mute"};
    setup.own_display = true;
    setup.during_after = "game: name: asked";
    // The second ask waited for in the session log before Escape.
    setup.during = player(
        "sleep 1; shot asked; xdotool key Return; n=0; until [ $(grep -cF 'game: name: asked' user/logs/*.log) -ge 2 ] "
        "|| [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done; sleep 1; xdotool key Escape; n=0; "
        "until grep -qsF 'game: name: done' user/logs/*.log || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done");
    BootRun r = boot_run("display-game-name", setup);
    ASSERT_NE(r.rc, 124) << "the run did not end\n" << r.during_out << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"apt: the software keyboard (up to 10 letters, \"Tavian\" offered", "game: name: asked",
            "apt: the software keyboard closed: OK, 6 letters", "game: name: \"Tavian\" confirmed", "game: name: asked",
            "apt: the software keyboard closed: Cancel", "game: name: \"Tavian\" cancelled", "game: name: done"}));
    // The box was over the window, with the offered name in its field.
    const Shot asked = take(r.dir / "asked.xwd", "display-name-asked");
    ASSERT_EQ(asked.w, win_w) << r.during_out;
    // The box's frame: the menu's dark brown at its top (68, 42, 24), in the
    // middle of the window.
    int brown = 0;
    for (int y = 0; y < win_h; y++)
        for (int x = win_w / 4; x < 3 * win_w / 4; x++) {
            const unsigned char* p = asked.px(x, y);
            brown += std::abs(p[0] - 68) <= 6 && std::abs(p[1] - 42) <= 6 && std::abs(p[2] - 24) <= 6;
        }
    EXPECT_GT(brown, 1000) << "no name box in the window";
}
