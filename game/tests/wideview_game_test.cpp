// The wide view's per-draw adaptation under the program, on the wideview
// test game: each top frame the game saved, drawn by the Vulkan renderer or
// the OpenGL one at internal resolution 1 in a 16:9 view, against the
// software rasteriser's picture of the same list drawn here with the
// adjustments the view makes worked into the vertices by this test: the
// world scaled into its 5:3 place and widened by the frame's projection, the
// interface quad moved to its third's edge, the dim's repeating texture
// stretched with its panel, the screen copy left as it is. With original_3ds
// on, every frame is the scene as the game drew it.
//
// The rasterisers differ only along the quads' edges (fill rules) and by a
// step of rounding; pixels within 1.5 pixels of an edge are left out.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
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
#include "wideview_scene.h"

namespace {

constexpr int W = int(TRI_WIDTH), H = int(TRI_HEIGHT);
constexpr int tolerance = 2;
constexpr f32 edge_distance = 1.5f;
constexpr u32 linear_va = 0x14000000, linear_pa = 0x20000000;
constexpr u32 aspects[] = {0, 1667, 2400, 1500};
constexpr u32 frames = sizeof aspects / sizeof aspects[0];

// An RGB picture in the frame buffer's order: row 0 the buffer's first
// memory row, three bytes R, G, B a pixel.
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
    const char* b = bytes.data() + size_t(frame) * WV_FRAME_BYTES;
    for (size_t i = 0; i < size_t(W) * H; i++) {
        p[3 * i] = u8(b[3 * i + 2]);
        p[3 * i + 1] = u8(b[3 * i + 1]);
        p[3 * i + 2] = u8(b[3 * i]);
    }
    return p;
}

// ---- The adjustments, as the view's rules give them for this scene in a
// 16:9 view with widescreen on

constexpr f32 aspect_5_3 = 1.6666666f, aspect_16_9 = 1.7777778f;

struct Adjust {
    f32 sx = 1, sy = 1, ox = 0, oy = 0;
};

// The world: the 5:3 picture's place (y scaled by 5:3 over 16:9), widened
// by the frame's projection.
Adjust world_adjust(u32 thousandths) {
    Adjust a;
    a.sy = aspect_5_3 / aspect_16_9;
    const f32 p = thousandths ? f32(thousandths) / f32(WV_ASPECT_DENOMINATOR) : 0;
    if (p > 1.6766666f && p < 8) {
        a.sy *= p / aspect_5_3;
    } else if (p > 1 && p < 1.6566666f) {
        a.sx *= aspect_16_9 / p;
        a.sy *= aspect_16_9 / aspect_5_3;
    }
    return a;
}

// The interface quad in the upper left: the HUD's scale, its y = +1 side at
// the view's left edge.
Adjust hud_adjust() {
    Adjust a;
    a.sy = aspect_5_3 / aspect_16_9;
    a.oy = 1 - a.sy;
    return a;
}

void move(WvVertex* v, const Adjust& a) {
    v->x = v->x * a.sx + a.ox;
    v->y = v->y * a.sy + a.oy;
}

std::array<WvVertex, wv_draw_count * wv_vertices_a_draw> scene(u32 thousandths, bool adjusted) {
    std::array<WvVertex, wv_draw_count * wv_vertices_a_draw> v;
    std::copy(std::begin(wv_vertices), std::end(wv_vertices), v.begin());
    if (!adjusted) return v;
    for (u32 k = 0; k < wv_vertices_a_draw; k++) {
        move(&v[wv_draw_world * wv_vertices_a_draw + k], world_adjust(thousandths));
        move(&v[wv_draw_hud * wv_vertices_a_draw + k], hud_adjust());
        // The dim is a panel edge to edge at scale 1, 1/0.9375 of the HUD's:
        // its repeating v grows about the far side (y = -1) by that much.
        WvVertex& d = v[wv_draw_dim * wv_vertices_a_draw + k];
        d.v += (d.y + 1) * (aspect_16_9 / aspect_5_3 - 1) * 0.5f;
    }
    return v;
}

// ---- The software rasteriser's picture of a frame, drawn in this process

Picture draw_in_software(u32 thousandths, bool adjusted) {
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
    guest_mem_commit(linear_va, WV_LINEAR_SIZE);
    guest_mem_commit(TRI_COLOUR_VA, 0x100000);
    u8* linear = guest_mem_range(linear_va, WV_LINEAR_SIZE);
    const auto vertices = scene(thousandths, adjusted);
    wv_make_vertices(reinterpret_cast<float*>(linear + WV_VERTICES_AT), vertices.data());
    wv_make_copy(reinterpret_cast<uint16_t*>(linear + WV_COPY_TEX_AT));
    wv_make_hud(linear + WV_HUD_TEX_AT);
    wv_make_dim(reinterpret_cast<uint32_t*>(linear + WV_DIM_TEX_AT));
    u8* colour = guest_mem_range(TRI_COLOUR_VA, TRI_BUFFER_BYTES);
    u8* depth = guest_mem_range(TRI_DEPTH_VA, TRI_BUFFER_BYTES);
    for (u32 i = 0; i < TRI_BUFFER_BYTES; i += 4) {
        const u32 c = WV_CLEAR_COLOUR, d = TRI_CLEAR_DEPTH;
        std::memcpy(colour + i, &c, 4);
        std::memcpy(depth + i, &d, 4);
    }
    std::vector<u32> list(WV_LIST_ROOM / 4);
    const u32 bytes = wv_build_list(list.data(), linear_pa + WV_VERTICES_AT, linear_pa, thousandths);
    pica_run_list(reinterpret_cast<const u8*>(list.data()), 0, bytes);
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

// ---- Edges

f32 segment_distance(f32 px, f32 py, f32 ax, f32 ay, f32 bx, f32 by) {
    const f32 dx = bx - ax, dy = by - ay;
    const f32 len2 = dx * dx + dy * dy;
    const f32 t = len2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len2, 0.0f, 1.0f) : 0;
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Pixels (by frame-buffer row) near the world's and the interface's quads'
// edges, in window coordinates (x = (clip x + 1) 120 from the left, y =
// (clip y + 1) 200 from the buffer's last row).
std::vector<bool> edge_pixels(u32 thousandths, bool adjusted) {
    const auto v = scene(thousandths, adjusted);
    std::vector<bool> edge(size_t(W) * H, false);
    for (u32 d : {u32(wv_draw_world), u32(wv_draw_hud)}) {
        const WvVertex* q = &v[d * wv_vertices_a_draw];
        const f32 x0 = (q[0].x + 1) * 120, x1 = (q[3].x + 1) * 120, y0 = (q[0].y + 1) * 200, y1 = (q[3].y + 1) * 200;
        const f32 segments[4][4] = {{x0, y0, x1, y0}, {x1, y0, x1, y1}, {x1, y1, x0, y1}, {x0, y1, x0, y0}};
        for (int row = 0; row < H; row++) {
            const f32 py = f32(H - 1 - row) + 0.5f;
            for (int x = 0; x < W; x++) {
                const f32 px = f32(x) + 0.5f;
                for (const auto& s : segments)
                    if (segment_distance(px, py, s[0], s[1], s[2], s[3]) < edge_distance)
                        edge[size_t(row) * W + size_t(x)] = true;
            }
        }
    }
    return edge;
}

// "" when the pictures agree within the tolerance away from the edges, else
// how many pixels differ, the first of them and the largest difference.
std::string compare(const Picture& got, const Picture& want, const std::vector<bool>& edge) {
    int bad = 0, worst = 0, worst_edge = 0;
    std::string first;
    for (int row = 0; row < H; row++)
        for (int x = 0; x < W; x++) {
            const size_t i = size_t(row) * W + size_t(x);
            int d = 0;
            for (int k = 0; k < 3; k++) d = std::max(d, std::abs(int(got[3 * i + k]) - int(want[3 * i + k])));
            if (edge[i]) {
                worst_edge = std::max(worst_edge, d);
                continue;
            }
            worst = std::max(worst, d);
            if (d > tolerance && bad++ == 0)
                first = "(" + std::to_string(x) + ", row " + std::to_string(row) + "): " + std::to_string(got[3 * i]) +
                        "," + std::to_string(got[3 * i + 1]) + "," + std::to_string(got[3 * i + 2]) + " against " +
                        std::to_string(want[3 * i]) + "," + std::to_string(want[3 * i + 1]) + "," +
                        std::to_string(want[3 * i + 2]);
        }
    std::printf("  the largest difference away from the edges %d, along them %d\n", worst, worst_edge);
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
    bool original_3ds;
};

void PrintTo(const RunCase& c, std::ostream* out) {
    *out << c.name;
}

const RunCase run_cases[] = {
    {"Vulkan", nullptr, false},
    {"OpenGL", "--renderer=opengl", false},
    {"VulkanOriginal3ds", nullptr, true},
    {"OpenGLOriginal3ds", "--renderer=opengl", true},
};

class WideviewGame : public testing::TestWithParam<RunCase> {};

TEST_P(WideviewGame, EachFrameIsTheSoftwarePictureOfTheDrawsAsTheViewAdjustsThem) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const RunCase& c = GetParam();
    BootSetup setup;
    setup.game = "wideview";
    std::string schedule;
    for (u32 a : aspects) schedule += std::to_string(a) + " ";
    setup.before = "mkdir -p user/native-save/sdmc && printf '" + schedule + "' >user/native-save/sdmc/wideview.txt";
    // A 16:9 view in any window: widescreen on, nothing wider or narrower.
    setup.settings =
        std::string("[General]\nlanguage = 5\nwidescreen = true\nultrawide = false\nfill_16_10 = false\n") +
        (c.original_3ds ? "original_3ds = true\n" : "");
    // Every pipeline made at once and every batch finished with its list, so
    // that the frame buffer the game reads after its VBlank is the frame's.
    setup.env = "VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1 MESA_SHADER_CACHE_DIR=mesa-cache";
    setup.args.push_back("--scale=1");
    if (c.renderer) {
        setup.args.push_back(c.renderer);
        setup.env += " VXN_GL_CPU_VS=1";
    }
    BootRun r = boot_run(std::string("wideview-") + c.name, setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(r, {"game: wideview: ready", "game: wideview: frame 00000000 aspect 00000000",
                                        "game: wideview: frame 00000003 aspect 000005dc", "game: wideview: done"}));
    EXPECT_EQ(boot_find(r, " failed "), r.log.size()) << boot_log_text(r);
    const char* on = c.renderer ? "pica_gl: hardware renderer on" : "pica_vk: hardware renderer on";
    ASSERT_LT(boot_find(r, on), r.log.size()) << "the hardware renderer drew the frames\n" << boot_log_text(r);
    if (c.original_3ds) {
        ASSERT_LT(boot_find(r, "embr: 3DS mode:"), r.log.size());
    }

    const std::string bytes = boot_save(r, "frames.bin");
    ASSERT_EQ(bytes.size(), size_t(frames) * WV_FRAME_BYTES);
    for (u32 f = 0; f < frames; f++) {
        SCOPED_TRACE("frame " + std::to_string(f) + ", projection " + std::to_string(aspects[f]));
        std::printf("frame %u (projection %u):\n", f, aspects[f]);
        const bool adjusted = !c.original_3ds;
        const Picture got = from_frame_buffer(bytes, f);
        const Picture want = draw_in_software(aspects[f], adjusted);
        const std::string diff = compare(got, want, edge_pixels(aspects[f], adjusted));
        if (!diff.empty()) {
            const std::string base = (r.dir / ("frame" + std::to_string(f))).string();
            write_png(base + "-drawn.png", got);
            write_png(base + "-software.png", want);
            ADD_FAILURE() << diff << "; the pictures are " << base << "-drawn.png and " << base << "-software.png";
        }
        // The adjustments show: the adjusted and the plain scene differ in
        // many pixels, and the frame is the one it should be.
        const Picture other = draw_in_software(aspects[f], !adjusted);
        EXPECT_GT(pixels_apart(want, other), 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Renderers, WideviewGame, testing::ValuesIn(run_cases),
                         [](const testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

}  // namespace
