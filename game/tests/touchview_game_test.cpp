// The touch screen's picture in the game view and the input through it,
// under the program on the touchview test game: the pad's Back pulls the
// touch screen up and the stick then steers the marker while the game sees
// its Circle Pad at rest; a click on the pull-up control in the window
// touches the map's tab; the title's prompt is told once; and each saved
// top frame, drawn by the Vulkan or the OpenGL renderer, is the software
// rasteriser's picture of the game's HUD piece at its corner placement and
// of its touch-screen boxes at the picture's placement, both worked out here.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot_run.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "guest/cpu/guest_mem.h"
#include "testgames/testgames.h"
#include "touchview_scene.h"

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
    setup.env += " VXN_TEST_PAD=10:back,10.6:,11:sright,11.5:,12.5:a,13:";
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
    // From (160, 120) right at 260 a second for the passes of 0.5 s, each
    // counting at most 0.05 s: however few the passes, never left of where
    // it started and short of the screen's edge. A pass slower than the
    // stick's half second (a loaded machine) takes its press and release
    // at once and leaves the marker where it was; the unit tests hold the
    // steering to numbers.
    EXPECT_GE(s.touches.front().first, 160) << boot_log_text(r);
    if (s.touches.front().first == 160) std::printf("the stick's half second fell within one pass here\n");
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
    setup.env += " VXN_TEST_PAD=10:back,10.6:";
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
    // The button is held until the game has the touch: a frame that stalls
    // (the pulled-up screen's first drawing, on a loaded machine) would take
    // a short click's press and release in one pass.
    setup.during = std::string(
                       "w=$(timeout 10 xdotool search --sync --name '^Tidewell$' | head -n 1); echo window $w; "
                       "sleep 0.5; xdotool mousemove --window $w ") +
                   click + " mousedown 1; sleep 0.4; " +
                   boot_sh_until("[ " + boot_sh_log_count("game: touchview: touch 29 227") + " -ge 1 ]") +
                   "; xdotool mouseup 1";
    BootRun r = boot_run("touchview-click", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(r, {"[input] the touch screen pulled up (ZL: the pad's Back)",
                                        "game: touchview: touch 29 227", "game: touchview: done"}))
        << "clicked at " << click << "\n"
        << r.during_out;
    const Seen s = seen_after(r, boot_find(r, "[input] the touch screen pulled up"));
    for (const auto& t : s.touches) EXPECT_TRUE(t.first == 29 && t.second == 227) << t.first << " " << t.second;
}

// ---- The top frames against the software rasteriser

constexpr int W = int(TRI_WIDTH), H = int(SCREENS_TOP_HEIGHT);
constexpr u32 frame_bytes = TRI_WIDTH * SCREENS_TOP_HEIGHT * 3;
// The boxes' textures are filtered at the picture's scale, which rounds a
// step further apart than at the game's own size.
constexpr int tolerance = 3;
constexpr f32 edge_distance = 1.5f;
constexpr u32 linear_va = 0x14000000, linear_pa = 0x20000000;
constexpr u32 hud_vertices_at = 0x6000, hud_texture_at = 0x6400, vertices_at = 0x0000, textures_at = 0x4000;
constexpr u32 list_at = 0x8000;

// An RGB picture in the frame buffer's order (row 0 its first memory row).
using Picture = std::vector<u8>;

bool write_png(const std::string& path, const Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = W;
    image.height = H;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, p.data(), 0, nullptr) != 0;
}

Picture from_frame_buffer(const std::string& bytes, u32 frame) {
    Picture p(size_t(W) * H * 3);
    const char* b = bytes.data() + size_t(frame) * frame_bytes;
    for (size_t i = 0; i < size_t(W) * H; i++) {
        p[3 * i] = u8(b[3 * i + 2]);
        p[3 * i + 1] = u8(b[3 * i + 1]);
        p[3 * i + 2] = u8(b[3 * i]);
    }
    return p;
}

// A quad's rectangle in the top buffer's coordinates (bx along the 240
// side from the buffer's bottom, by along the 400 side).
struct Rect {
    f32 bx0, bx1, by0, by1;
};

// The view's numbers for the 853 x 480 window's view (A = 853 / 480): the
// HUD's scale and the touch picture's placement of a plain menu, panel
// scale 1.
struct ViewNumbers {
    f32 hs_x, hs_y;
    f32 s240, s400, at240, at400;
};

ViewNumbers view_numbers() {
    const f32 a = 853.0f / 480.0f, m = std::max(1.7777778f, a);
    ViewNumbers n{};
    n.hs_x = a / m;
    n.hs_y = 1.6666666f / m;
    n.s240 = 0.9f * a / m;
    n.s400 = 0.9f * 1.6666666f / m;
    n.at240 = (240 - 240 * n.s240) / 2;
    n.at400 = (400 - 320 * n.s400) / 2;
    return n;
}

// The HUD piece settled in the upper-left place: the corner placement at
// the hearts' size 0.7 toward the HUD area's corner, the row's top 1/30
// below the area's top.
Rect hud_rect(const ViewNumbers& n) {
    const f32 k = 0.7f, sx = k * n.hs_x, sy = k * n.hs_y;
    const f32 oy = k * (1 - n.hs_y) + (1 - k);
    const f32 x0 = 200.0f / 120 - 1, x1 = 232.0f / 120 - 1, y0 = 360.0f / 200 - 1, y1 = 392.0f / 200 - 1;
    const f32 ox = 1 - 1.0f / 30 - x1 * sx;
    return Rect{(x0 * sx + ox + 1) * 120, (x1 * sx + ox + 1) * 120, (y0 * sy + oy + 1) * 200, (y1 * sy + oy + 1) * 200};
}

// A touch box's quad at the picture's placement.
Rect element_rect(const ViewNumbers& n, const TouchviewElement& e) {
    const f32 bx0 = 240.0f - f32(e.y1), bx1 = 240.0f - f32(e.y0), by0 = 320.0f - f32(e.x1), by1 = 320.0f - f32(e.x0);
    return Rect{n.at240 + bx0 * n.s240, n.at240 + bx1 * n.s240, n.at400 + by0 * n.s400, n.at400 + by1 * n.s400};
}

// The quad's four vertices (the game's strip order) over the rectangle.
void put_quad(float* out, const Rect& r) {
    const float bx[4] = {r.bx0, r.bx0, r.bx1, r.bx1}, by[4] = {r.by0, r.by1, r.by0, r.by1};
    const float u[4] = {1, 0, 1, 0}, v[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; i++) {
        float* o = out + 10 * i;
        o[0] = bx[i], o[1] = by[i], o[2] = 0.5f, o[3] = 1;
        o[4] = o[5] = o[6] = o[7] = 1;
        o[8] = u[i], o[9] = v[i];
    }
}

// The software rasteriser's top frame: the fill, the HUD piece and the
// touch boxes (none when the picture is not in the view).
Picture draw_in_software(const Rect& hud, const std::vector<TouchviewElement>& boxes, const std::vector<Rect>& placed) {
    static const bool ready = [] {
        if (guest_mem_reserve() != 0) return false;
        pica_hw_set_renderers({nullptr, nullptr});
        PicaCalls calls{};
        calls.draw = pica_draw;
        calls.draw_flush = pica_draw_flush;
        calls.hw_select = pica_hw_select;
        pica_set_calls(calls);
        return true;
    }();
    EXPECT_TRUE(ready);
    std::memset(&pica_regs, 0, sizeof pica_regs);
    guest_mem_commit(linear_va, 0x10000);
    guest_mem_commit(SCREENS_TOP_VA, 0x200000);
    u8* linear = guest_mem_range(linear_va, 0x10000);
    put_quad(reinterpret_cast<float*>(linear + hud_vertices_at), hud);
    screens_make_texture(reinterpret_cast<uint32_t*>(linear + hud_texture_at), TOUCHVIEW_HUD_SIGNATURE);
    for (size_t i = 0; i < boxes.size(); i++) {
        put_quad(reinterpret_cast<float*>(linear + vertices_at + 160 * i), placed[i]);
        screens_make_texture(reinterpret_cast<uint32_t*>(linear + textures_at + 256 * i), boxes[i].signature);
    }
    u8* colour = guest_mem_range(SCREENS_TOP_VA, SCREENS_TOP_BYTES);
    for (u32 i = 0; i < SCREENS_TOP_BYTES; i += 4) {
        const u32 c = SCREENS_TOP_FILL;
        std::memcpy(colour + i, &c, 4);
    }
    uint32_t* list = reinterpret_cast<uint32_t*>(linear + list_at);
    u32 bytes = touchview_build_list(list, 1, linear_pa + hud_vertices_at, linear_pa + hud_texture_at, 1);
    pica_run_list(reinterpret_cast<const u8*>(list), 0, bytes);
    if (!boxes.empty()) {
        bytes = touchview_build_list(list, 1, linear_pa + vertices_at, linear_pa + textures_at, u32(boxes.size()));
        pica_run_list(reinterpret_cast<const u8*>(list), 0, bytes);
    }
    pica_draw_flush();
    Picture p(size_t(W) * H * 3);
    for (int row = 0; row < H; row++)
        for (int x = 0; x < W; x++) {
            const u8* t = colour + 4 * size_t(tri_tile_index(TRI_WIDTH, u32(x), u32(row)));
            u8* o = &p[(size_t(row) * W + size_t(x)) * 3];
            o[0] = t[3], o[1] = t[2], o[2] = t[1];
        }
    return p;
}

// Pixels (by frame-buffer row) within 1.5 of a quad's edge: the rasterisers
// differ there by their fill rules.
std::vector<bool> edge_pixels(const std::vector<Rect>& quads) {
    std::vector<bool> edge(size_t(W) * H, false);
    for (int row = 0; row < H; row++) {
        const f32 py = f32(H - 1 - row) + 0.5f;
        for (int x = 0; x < W; x++) {
            const f32 px = f32(x) + 0.5f;
            for (const Rect& r : quads) {
                const bool near_x = px > r.bx0 - edge_distance && px < r.bx1 + edge_distance;
                const bool near_y = py > r.by0 - edge_distance && py < r.by1 + edge_distance;
                const bool inside = px > r.bx0 + edge_distance && px < r.bx1 - edge_distance &&
                                    py > r.by0 + edge_distance && py < r.by1 - edge_distance;
                if (near_x && near_y && !inside) edge[size_t(row) * W + size_t(x)] = true;
            }
        }
    }
    return edge;
}

// "" when the pictures agree within the tolerance away from the edges, else
// how many pixels differ and the first.
std::string compare(const Picture& got, const Picture& want, const std::vector<bool>& edge) {
    int bad = 0, worst = 0;
    std::string first;
    for (int row = 0; row < H; row++)
        for (int x = 0; x < W; x++) {
            const size_t i = size_t(row) * W + size_t(x);
            if (edge[i]) continue;
            int d = 0;
            for (int k = 0; k < 3; k++) d = std::max(d, std::abs(int(got[3 * i + k]) - int(want[3 * i + k])));
            worst = std::max(worst, d);
            if (d > tolerance && bad++ == 0)
                first = "(" + std::to_string(x) + ", row " + std::to_string(row) + "): " + std::to_string(got[3 * i]) +
                        "," + std::to_string(got[3 * i + 1]) + "," + std::to_string(got[3 * i + 2]) + " against " +
                        std::to_string(want[3 * i]) + "," + std::to_string(want[3 * i + 1]) + "," +
                        std::to_string(want[3 * i + 2]);
        }
    std::printf("  the largest difference away from the edges %d\n", worst);
    if (!bad) return "";
    return std::to_string(bad) + " pixels away from the edges differ by more than " + std::to_string(tolerance) +
           ", the first at " + first;
}

// How many pixels two pictures differ in at all.
int pixels_apart(const Picture& a, const Picture& b) {
    int n = 0;
    for (size_t i = 0; i < a.size(); i += 3) n += std::memcmp(&a[i], &b[i], 3) != 0;
    return n;
}

struct RunCase {
    const char* name;
    const char* renderer;  // the option, or null for the automatic choice (Vulkan)
};

void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

const RunCase run_cases[] = {{"Vulkan", nullptr}, {"OpenGL", "--renderer=opengl"}};

class TouchviewFrames : public testing::TestWithParam<RunCase> {};

// In play the touch screen's picture stays out and the HUD piece stands at
// its corner; in a plain menu the picture is centred at nine tenths of its
// 16:9 place, its boxes drawn there.
TEST_P(TouchviewFrames, EachTopFrameIsTheSoftwarePictureAtTheViewsPlacement) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const RunCase& c = GetParam();
    const std::vector<TouchviewElement> menu = {{0x11111111, 100, 60, 220, 180}, {0x22222222, 20, 20, 60, 50}};
    BootSetup setup = touchview_setup(std::string("150 ") + play_key +
                                      " 10 10 40 40\\n150 11111111 100 60 220 180 22222222 20 20 60 50\\n");
    setup.settings =
        "[General]\nlanguage = 5\nwidescreen = true\nultrawide = false\nfill_16_10 = false\npanel_scale = 1.0\n"
        "hud_hearts = 0\nhearts_size = 0.7\nmenu_backdrop = 0\n";
    setup.env += " VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
    setup.args.push_back("--scale=1");
    if (c.renderer) {
        setup.args.push_back(c.renderer);
        setup.env += " VXN_GL_CPU_VS=1";
    }
    BootRun r = boot_run(std::string("touchview-frames-") + c.name, setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(r, {"game: touchview: step 1", "game: touchview: done"}));
    const std::string bytes = boot_save(r, "frames.bin");
    ASSERT_EQ(bytes.size(), size_t(2) * frame_bytes);
    const ViewNumbers n = view_numbers();
    const Rect hud = hud_rect(n);
    for (u32 f = 0; f < 2; f++) {
        SCOPED_TRACE(f ? "the menu" : "in play");
        std::printf("frame %u:\n", f);
        std::vector<TouchviewElement> boxes;
        std::vector<Rect> placed, quads = {hud};
        if (f == 1) {
            boxes = menu;
            for (const TouchviewElement& e : boxes) placed.push_back(element_rect(n, e));
            quads.insert(quads.end(), placed.begin(), placed.end());
        }
        const Picture got = from_frame_buffer(bytes, f);
        const Picture want = draw_in_software(hud, boxes, placed);
        const std::string diff = compare(got, want, edge_pixels(quads));
        if (!diff.empty()) {
            const std::string base = (r.dir / ("frame" + std::to_string(f))).string();
            write_png(base + "-drawn.png", got);
            write_png(base + "-software.png", want);
            ADD_FAILURE() << diff << "; the pictures are " << base << "-drawn.png and " << base << "-software.png";
        }
        // The placements show: the HUD piece where the game drew it and the
        // boxes at the touch screen's own size give another picture.
        std::vector<Rect> unplaced;
        for (const TouchviewElement& e : boxes)
            unplaced.push_back(Rect{240.0f - f32(e.y1), 240.0f - f32(e.y0), 320.0f - f32(e.x1), 320.0f - f32(e.x0)});
        const Picture plain = draw_in_software(Rect{200, 232, 360, 392}, boxes, unplaced);
        EXPECT_GT(pixels_apart(want, plain), f ? 2000 : 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Renderers, TouchviewFrames, testing::ValuesIn(run_cases),
                         [](const testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

}  // namespace
