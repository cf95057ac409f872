// The game in its window: tdw runs the triangle test game under an X server
// of its own (presenting with Vulkan, then with OpenGL), a screenshot of the window (xwd) is compared with the frame
// the game saved, and the VXN_SEQ dumps with the same frame converted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot_run.h"
#include "platform/system.h"
#include "platform/types.h"
#include "testgames/testgames.h"
#include "triangle_scene.h"
#include "window_shot.h"

namespace {

namespace fs = std::filesystem;

// A "P6 w h 255" file's pixels; false for anything else.
bool read_ppm(const fs::path& path, int* w, int* h, Rgb* out) {
    const std::string d = file_bytes(path);
    const size_t end = d.find('\n');
    if (end == std::string::npos || std::sscanf(d.substr(0, end).c_str(), "P6 %d %d 255", w, h) != 2) return false;
    const size_t n = end + 1;
    if (d.size() != n + size_t(*w) * size_t(*h) * 3) return false;
    out->assign(d.begin() + long(n), d.end());
    return true;
}

// The same picture through either presenter, drawn by the renderer that
// goes with it (its start line; never its "unavailable" line).
struct Presenter {
    const char* name;
    const char* arg;  // the renderer option, or null for the automatic choice
    const char* line;
    const char* renderer_on;
    const char* renderer_off;
};
const Presenter presenters[] = {
    {"Vulkan", nullptr, "video: presenting with Vulkan", "pica_vk: hardware renderer on", "pica_vk: unavailable"},
    {"OpenGL", "--renderer=opengl", "video: presenting with OpenGL", "pica_gl: hardware renderer on",
     "pica_gl: unavailable"}};

// Test names print the presenter's name, not its bytes.
void PrintTo(const Presenter& p, std::ostream* out) {
    *out << p.name;
}

class GameWindow : public ::testing::TestWithParam<Presenter> {};

TEST_P(GameWindow, TheWindowShowsTheTopScreenAtItsPlaceAndTheDumpsHoldIt) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    if (std::system("command -v xwd >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no xwd or Xvfb here (x11-apps, xvfb)";
    // An X server of the run's own, so that no other test's window lies over this one.
    plat::env_unset("DISPLAY");
    BootSetup setup;
    setup.game = "triangle";
    // The handheld's own 5:3 view, letterboxed into the window.
    setup.settings = "[General]\nlanguage = 5\nwidescreen = false\n";
    // 60 pictures of the scene, one a game frame; the window is taken at the
    // 20th. Under load the presenter's passes come slower than the game's
    // frames, and the dumps every 10th pass must still catch the pictures;
    // they go on for a minute of passes, as the first list can take seconds
    // on a software OpenGL while the presenter goes on at its own pace.
    setup.before =
        "mkdir -p user/native-save/sdmc && printf 60 >user/native-save/sdmc/triangle-frames.txt && "
        "rm -f seq_*.ppm shot.xwd tdw.rc && { (until grep -qsF 'triangle: picture 00000014' user/logs/*.log; do "
        "[ -s tdw.rc ] && exit; sleep 0.05; done; xwd -silent -name Tidewell -out shot.xwd) & }";
    // Every pipeline made at once: the Vulkan renderer would leave the first
    // frames' draws out while it compiles, and a dump would catch one; every
    // batch finished as it ends: the game saves each picture as it reads it
    // from its frame buffer.
    setup.env = "VXN_SEQ=30,4000,10 MESA_SHADER_CACHE_DIR=mesa-cache VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
    // The OpenGL renderer shades the vertices on the CPU: llvmpipe compiles
    // the GPU interpreter of vertex programs at its first draw, seconds
    // inside the game's first list (over 10 s beside other tests).
    if (std::string(GetParam().name) == "OpenGL") setup.env += " VXN_GL_CPU_VS=1";
    if (GetParam().arg) setup.args.push_back(GetParam().arg);
    BootRun r = boot_run(std::string("game-window-") + GetParam().name, setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(r, {GetParam().line})) << boot_log_text(r);
    EXPECT_LT(boot_find(r, GetParam().renderer_on), r.log.size()) << boot_log_text(r);
    EXPECT_EQ(boot_find(r, GetParam().renderer_off), r.log.size()) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"game: triangle: saved 00046500", "game: triangle: picture 00000014", "game: triangle: done"}));
    const std::string fb = boot_save(r, "top.bin");
    ASSERT_EQ(fb.size(), size_t(TRI_TOP_FB_BYTES));
    const Rgb want = top_picture(fb);

    // The window: 853 x 480, the game view (widescreen off) placing the top
    // screen's 5:3 picture at (26, 0) in 800 x 480, each of its pixels 2 x 2
    // (nearest).
    int w = 0, h = 0;
    Rgb shot;
    ASSERT_TRUE(read_xwd(r.dir / "shot.xwd", &w, &h, &shot)) << "no window dump\n" << boot_log_text(r);
    ASSERT_EQ(w, 853);
    ASSERT_EQ(h, 480);
    const int rx = 26, ry = 0, rw = 800, rh = 480;
    std::string differ;
    int differences = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const bool inside = x >= rx && x < rx + rw && y >= ry && y < ry + rh;
            const bool edge = inside && (x == rx || x == rx + rw - 1 || y == ry || y == ry + rh - 1);
            if (edge) continue;
            unsigned char expect[3] = {0, 0, 0};
            if (inside) {
                const int sx = (x - rx) * 400 / rw, sy = (y - ry) * 240 / rh;
                for (int c = 0; c < 3; c++) expect[c] = want[(size_t(sy) * 400 + sx) * 3 + c];
            }
            const unsigned char* got = &shot[(size_t(y) * w + x) * 3];
            bool same = true;
            for (int c = 0; c < 3; c++) same &= std::abs(int(got[c]) - int(expect[c])) <= 2;
            if (same) continue;
            if (differences++ < 12) {
                char line[128];
                std::snprintf(line, sizeof line, "  (%d, %d): %d %d %d, the game's %d %d %d\n", x, y, got[0], got[1],
                              got[2], expect[0], expect[1], expect[2]);
                differ += line;
            }
        }
    EXPECT_EQ(differences, 0) << "the window differs from the game's frame in " << differences << " pixels, first at:\n"
                              << differ;

    // The dumps: passes 30, 40, ... while the game ran; each top picture is
    // the frame buffer's (black before the first transfer reached it).
    int top_dumps = 0, matching = 0;
    for (const auto& e : fs::directory_iterator(r.dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("seq_", 0) != 0) continue;
        int pw = 0, ph = 0;
        Rgb pixels;
        ASSERT_TRUE(read_ppm(e.path(), &pw, &ph, &pixels)) << name;
        long index = -1;
        char which = 0;
        unsigned address = 0;
        ASSERT_EQ(std::sscanf(name.c_str(), "seq_%4ld_%c_%8x.ppm", &index, &which, &address), 3) << name;
        EXPECT_EQ((index - 30) % 10, 0) << name;
        if (which == 'b') {
            EXPECT_EQ(pw, 320) << name;
            EXPECT_EQ(ph, 240) << name;
            EXPECT_EQ(address, TRI_BOTTOM_FB_VA) << name;
            continue;
        }
        ASSERT_EQ(which, 't') << name;
        EXPECT_EQ(pw, 400) << name;
        EXPECT_EQ(ph, 240) << name;
        EXPECT_EQ(address, TRI_TOP_FB_VA) << name;
        top_dumps++;
        if (pixels == want) {
            matching++;
        } else {
            EXPECT_EQ(pixels, Rgb(pixels.size(), 0)) << name << " is neither the game's frame nor before it";
        }
    }
    EXPECT_GE(top_dumps, 2);
    EXPECT_GE(matching, 1);
}

INSTANTIATE_TEST_SUITE_P(Presenters, GameWindow, ::testing::ValuesIn(presenters),
                         [](const ::testing::TestParamInfo<Presenter>& i) { return std::string(i.param.name); });

}  // namespace
