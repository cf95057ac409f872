// A touch frame as a game draws it (a vertex program, vertex buffers, the
// fragment state, its own scissors and viewport offsets), recorded, then
// replayed at the next top-screen transfer by the software rasteriser into
// the top screen's buffer at a placement, or only its HUD items lifted out
// of it, against the pictures recorded as gpu/tests/golden/overlay_*.png
// (the buffer's memory rows from the first; recorded again only with
// TDW_RECORD_GOLDEN=1), and at hand-worked pixels. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "golden_support.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/soft/sw_buffer.h"
#include "pica_overlay_test_support.h"
#include "platform/system.h"

using namespace overlay_test;
using pica_test::guest_write;

namespace {

constexpr u32 buffer_w = 240, buffer_h = 400;
constexpr u32 depth_va = top_va + 0x80000;
constexpr u32 vertices_va = 0x14300000;  // FCRAM
constexpr u32 program_at = 0x10;

struct W {
    u32 reg, value;
};

// The game's state for its touch-screen draws: position and colour straight
// through a program at 0x10, two four-float attributes from one 32-byte
// buffer, the vertex colour blended by its alpha, no depth.
constexpr W frame_state[] = {
    {0x2CB, program_at},
    {0x2CC, 0x4C00007F},
    {0x2CC, 0x4C20107F},
    {0x2CC, 0x88000000},
    {0x2D5, 127},
    {0x2D6, 0x6C36F},
    {0x2BA, 0x7FFF0000 | program_at},
    {0x2B9, 0xA0000001},
    {0x2BB, 0x76543210},
    {0x2BC, 0xFEDCBA98},
    {0x201, 0xFF},
    {0x202, 0x10000000},
    {0x204, 0x10},
    {0x205, 32u << 16 | 2u << 28},
    {0x04F, 2},
    {0x050, 0x03020100},
    {0x051, 0x0B0A0908},
    {0x052, 0x1F1F1F1F},
    {0x053, 0x1F1F1F1F},
    {0x054, 0x1F1F1F1F},
    {0x055, 0x1F1F1F1F},
    {0x056, 0x1F1F1F1F},
    {0x2BD, 3},
    {0x229, 0},
    {0x25E, 0},
    {0x04D, 0xBF0000},
    {0x04E, 0},
    {0x040, 0},
    {0x080, 0},
    {0x08F, 0},
    {0x0E0, 0},
    {0x0C0, 0},
    {0x0C1, 0},
    {0x0C2, 0},
    {0x0C3, 0},
    {0x0C4, 0},
    {0x0C8, 0x000F000F},
    {0x0D0, 0x000F000F},
    {0x0D8, 0x000F000F},
    {0x0F0, 0x000F000F},
    {0x0F8, 0x000F000F},
    {0x100, 0xE40100},
    {0x101, 0x01760000},
    {0x104, 0},
    {0x105, 0},
    {0x107, 0xF00},
    {0x112, 0xF},
    {0x113, 0xF},
    {0x114, 0},
    {0x115, 0},
    {0x228, 6},
};

struct Rgba {
    f32 r, g, b, a;
};

u32 g_next_quad = 0;

// A quad of the touch screen's buffer (x across its 240, y along its 320)
// as two triangles, colours at x0 and at x1, drawn as arrays.
void quad(f32 x0, f32 x1, f32 y0, f32 y1, Rgba left, Rgba right) {
    const f32 corners[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
    f32 data[6][8];
    for (int i = 0; i < 6; i++) {
        const Rgba& c = corners[i][0] == x0 ? left : right;
        const f32 v[8] = {corners[i][0] / 120 - 1, corners[i][1] / 160 - 1, 0, 1, c.r, c.g, c.b, c.a};
        std::memcpy(data[i], v, sizeof v);
    }
    const u32 at = vertices_va + 0x100 * g_next_quad++;
    guest_write(at, data, sizeof data);
    pica_reg_write_full(pica_reg_attr_base, pa_of(vertices_va) / 8);
    pica_reg_write_full(pica_reg_loader_first, at - vertices_va);
    pica_reg_write_full(pica_reg_draw_arrays, 1);
}

void scissor(u32 mode, u32 pos, u32 size) {
    pica_reg_write_full(0x065, mode);
    pica_reg_write_full(0x066, pos);
    pica_reg_write_full(0x067, size);
}

// Stripes in two colours, so that what blends shows against both.
void stripes() {
    u8* c = guest_mem_range(top_va, buffer_w * buffer_h * 4);
    for (u32 y = 0; y < buffer_h; y++)
        for (u32 x = 0; x < buffer_w; x++) {
            const bool light = ((x / 24) + (y / 40)) & 1;
            const u8 px[4] = {255, u8(light ? 220 : 40), u8(light ? 200 : 90), u8(light ? 180 : 160)};  // A, B, G, R
            std::memcpy(c + 4 * sw_pixel_index(x, y, buffer_w, buffer_h), px, 4);
        }
}

u32 colour_at(u32 x, u32 y) {
    u32 v;
    std::memcpy(&v, guest_mem_range(top_va, buffer_w * buffer_h * 4) + 4 * sw_pixel_index(x, y, buffer_w, buffer_h), 4);
    return v;
}

// The colour buffer as R, G, B, A bytes, memory row 0 first.
std::vector<u32> picture() {
    return golden_from_tiled_rgba8(guest_mem_range(top_va, buffer_w * buffer_h * 4), buffer_w, buffer_h);
}

void matches_golden(const std::string& name) {
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/" + name + ".png", picture(), buffer_w, buffer_h, "memory row %u");
}

class ReplayPicture : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        pica_draw_test_reset();
        pica_hw_test_reset();
        pica_hw_set_renderers({nullptr, nullptr});
        PicaCalls calls = pica_calls();
        calls.draw = pica_draw;
        calls.draw_flush = pica_draw_flush;
        pica_set_calls(calls);
        g_next_quad = 0;
        stripes();
        // The top screen's buffer: RGBA8 colour, D24S8 depth.
        pica_reg_write_full(pica_reg_depth_format, 3);
        pica_reg_write_full(pica_reg_colour_format, 0);
    }
    void TearDown() override {
        pica_hw_set_renderers({nullptr, nullptr});
        OverlayTest::TearDown();
    }
};

constexpr Rgba grey = {0.5f, 0.5f, 0.5f, 1}, red = {1, 0, 0, 1}, green = {0, 1, 0, 0.6f}, blue = {0, 0, 1, 1};
constexpr Rgba bar_left = {1, 0, 0, 1}, bar_right = {1, 1, 0, 1};

TEST_F(ReplayPicture, ATouchFrameDrawnIntoTheTopScreenAtAPlacement) {
    overlay.placement = {30, 60, 0.75f, 0.625f};
    overlay.alpha = 0.5f;
    // The bar whose touch box starts at v 190 is cut at line 200.
    overlay.dialog_line = [](u32, const f32* b, f32* line) {
        if (b[2] < 189.9f || b[2] > 190.1f) return 0;
        *line = 200;
        return 1;
    };
    touch_frame([] {
        for (const W& w : frame_state) pica_reg_write_full(w.reg, w.value);
        quad(0, 240, 0, 320, grey, grey);  // the touch screen's backdrop: left out
        quad(20, 100, 30, 150, red, red);
        scissor(3, 80 | 140u << 16, 219 | 279u << 16);
        quad(60, 200, 120, 300, green, green);
        scissor(0, 0, 0);
        pica_reg_write_full(0x068, 0x3EC | 10u << 16);  // x -20, y 10
        quad(150, 230, 20, 90, blue, blue);
        pica_reg_write_full(0x068, 0);
        quad(-10, 50, 200, 280, bar_left, bar_right);
        pica_reg_write_full(0x228, 0);  // the top screen's next draws are the test's own, of nothing
    });
    const u32 stripe_r = colour_at(35, 65) >> 24;
    view.wanted = 1;
    top_transfer();
    const auto r = [](u32 x, u32 y) { return colour_at(x, y) >> 24; };
    const auto g = [](u32 x, u32 y) { return colour_at(x, y) >> 16 & 0xFF; };
    const auto b = [](u32 x, u32 y) { return colour_at(x, y) >> 8 & 0xFF; };
    // The red quad at 20..100 x 30..150 lands at 45..105 x 78.75..153.75.
    EXPECT_EQ(colour_at(75, 116) >> 8, 0xFF0000u);
    EXPECT_NE(colour_at(40, 116) >> 8, 0xFF0000u);
    EXPECT_NE(colour_at(110, 116) >> 8, 0xFF0000u);
    // The backdrop halves the stripes everywhere (a dark stripe's R 160 at
    // 0, 0); the touch screen's own grey backdrop is left out.
    EXPECT_EQ(r(0, 0), 80u);
    EXPECT_EQ(r(35, 65), stripe_r / 2);
    // The green quad (placed 75..180 x 135..247.5) inside its scissor
    // 80..220 x 140..280, placed 90..195 x 147..235: 60% green over the
    // halved stripes.
    EXPECT_GT(g(100, 200), 150u);
    EXPECT_LT(g(85, 200), 150u) << "cut by its scissor";
    // The blue quad moved by its offset (-20, 10), placed as
    // (rnd(-20 x 0.75 + 30), rnd(10 x 0.625 + 60)) = (15, 66): at
    // 127.5..187.5 x 78.75..122.5, not 142.5..202.5 x 72.5..116.25.
    EXPECT_EQ(b(170, 100), 255u);
    EXPECT_NE(b(195, 100), 255u) << "not where it was drawn without its offset";
    // The bar (buffer x 22.5..67.5, red to yellow) is cut at buffer x 60;
    // below it its mirrored copy from 52 to 59: at 55 the colour of 65.
    EXPECT_GT(g(55, 220), 220u);
    EXPECT_LT(g(45, 220), 200u);
    matches_golden("overlay_replay");
}

TEST_F(ReplayPicture, TheHudItemsLiftedOutOfATouchFrame) {
    u8* depth = guest_mem_range(depth_va, buffer_w * buffer_h * 4);
    std::memset(depth, 0x11, buffer_w * buffer_h * 4);
    view.hud = 1;
    overlay.factors[1] = 0.6f;
    // Boxes to the right are the item group (1); any other is no group.
    overlay.slot = [](u32, const f32* box) { return box[0] > 0.3f ? 1 : -1; };
    touch_frame([] {
        for (const W& w : frame_state) pica_reg_write_full(w.reg, w.value);
        quad(0, 240, 0, 320, grey, grey);  // a whole-screen backdrop: never an item
        quad(20, 100, 30, 150, red, red);
        quad(200, 230, 250, 300, blue, blue);
        pica_reg_write_full(0x228, 0);
    });
    const u32 stripe = colour_at(60, 100);
    top_transfer();
    EXPECT_EQ(pica_hud_drawn(), 1);
    // The item's box x 0.667..0.917, y 0.5625..0.875 at scale 0.6 with its
    // corner at (-0.15833, -0.075): offsets (-19, 35), so the buffer's
    // 200..230 x 250..300 lands at 101..119 x 185..215.
    const auto blue_at = [](u32 x, u32 y) { return colour_at(x, y) >> 8 == 0x0000FFu; };
    EXPECT_TRUE(blue_at(102, 186));
    EXPECT_TRUE(blue_at(118, 213));
    for (const auto& [x, y] : {std::pair<u32, u32>{99, 200}, {121, 200}, {110, 183}, {110, 217}})
        EXPECT_FALSE(blue_at(x, y)) << x << ", " << y;
    EXPECT_EQ(colour_at(60, 100), stripe) << "the red quad is no item";
    // The top view's depth reset everywhere.
    u32 d;
    std::memcpy(&d, depth, 4);
    EXPECT_NE(d, 0x11111111u);
    matches_golden("overlay_hud");
}

}  // namespace
