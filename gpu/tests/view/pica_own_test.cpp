// The runtime's own draws: the register writes of the own-draw state and
// of the HUD's depth reset, the immediate-mode packing, the shapes'
// vertices, and the shapes drawn by the software rasteriser into the top
// screen's buffer against the pictures recorded under gpu/tests/golden/
// ("own_<shape>.png", the buffer's memory rows from the first; recorded
// again only with TDW_RECORD_GOLDEN=1). Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "golden_support.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/soft/sw_buffer.h"
#include "pica_view_test_support.h"
#include "platform/system.h"

using namespace view_test;

namespace {

struct W {
    u32 reg, value;
    bool operator==(const W&) const = default;
};

std::vector<W> g_writes;
std::vector<std::vector<PicaVec4>> g_batches;  // each immediate-mode draw: position, colour of each vertex
i32 g_all = 1;

void capture_calls() {
    PicaCalls c{};
    c.touch_recording = &g_all;
    c.touch_record = [](u32 reg, u32 value, u32) { g_writes.push_back({reg, value}); };
    c.draw = [](int) {
        std::vector<PicaVec4> v;
        for (u32 i = 0; i < pica_input.imm_count; i++) {
            v.push_back(pica_input.imm[i][0]);
            v.push_back(pica_input.imm[i][1]);
        }
        g_batches.push_back(v);
    };
    pica_set_calls(c);
}

class Own : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        g_writes.clear();
        g_batches.clear();
        capture_calls();
    }
};

// The own-draw state as the shapes write it, register by register.
std::vector<W> own_state(u32 topology_before) {
    std::vector<W> w = {
        {0x2CB, 0xFFA},      {0x2CC, 0x4C00007F}, {0x2CC, 0x4C20107F}, {0x2CC, 0x88000000}, {0x2D5, 127},
        {0x2D6, 0x6C36F},    {0x2BA, 0x7FFF0FFA}, {0x2B9, 0xA0000001}, {0x2BB, 0x76543210}, {0x2BC, 0xFEDCBA98},
        {0x242, 1},          {0x201, 0xFF},       {0x202, 0x10000000}, {0x04F, 2},          {0x050, 0x03020100},
        {0x051, 0x0B0A0908}, {0x052, 0x1F1F1F1F}, {0x053, 0x1F1F1F1F}, {0x054, 0x1F1F1F1F}, {0x055, 0x1F1F1F1F},
        {0x056, 0x1F1F1F1F}, {0x2BD, 3},          {0x229, 0},          {0x041, 0x45E000},   {0x043, 0x469000},
        {0x068, 0},          {0x065, 0},          {0x04D, 0xBF0000},   {0x04E, 0},          {0x040, 0},
        {0x080, 0},          {0x08F, 0},          {0x0E0, 0},
    };
    for (u32 r = 0x0C0; r <= 0x0C4; r++) w.push_back({r, 0});
    for (u32 base : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u}) {
        w.push_back({base, 0x000F000F});
        for (u32 k = 1; k <= 4; k++) w.push_back({base + k, 0});
    }
    const std::vector<W> rest = {
        {0x100, 0xE40100}, {0x101, 0x01760000}, {0x104, 0}, {0x105, 0}, {0x107, 0xF00},
        {0x112, 0xF},      {0x113, 0xF},        {0x114, 0}, {0x115, 0}, {0x25E, topology_before & ~0x300u},
        {0x232, 0xF}};
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
}

TEST_F(Own, AnAttributeIsThreeWordsOfPackedFloat24) {
    pica_imm_attr(1.0f, 0, 0, 1.0f);
    EXPECT_EQ(g_writes, (std::vector<W>{{0x233, 0x3F000000}, {0x234, 0}, {0x235, 0x3F0000}}));
    g_writes.clear();
    // a, b, c, d = 0x3F0000, 0xBF8000, 0x400000, 0x3E0000 (1, -1.5, 2, 0.5).
    pica_imm_attr(1.0f, -1.5f, 2.0f, 0.5f);
    EXPECT_EQ(g_writes, (std::vector<W>{{0x233, 0x3E000040}, {0x234, 0x0000BF80}, {0x235, 0x003F0000}}));
}

TEST_F(Own, TheBackdropWritesTheOwnDrawStateThenItsVerticesAndEndsTheBatch) {
    pica_regs.reg[0x25E] = 0x12345B67;
    pica_own_backdrop(0.5f);
    std::vector<W> want = own_state(0x12345B67);
    const f32 corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
    auto attr = [&](f32 a, f32 b, f32 c, f32 d) {
        const u32 x = pica_f32_to_f24(a), y = pica_f32_to_f24(b), z = pica_f32_to_f24(c), w = pica_f32_to_f24(d);
        want.push_back({0x233, (w << 8) | (z >> 16)});
        want.push_back({0x234, (z << 16) | (y >> 8)});
        want.push_back({0x235, (y << 24) | x});
    };
    for (const auto& p : corners) {
        attr(p[0], p[1], 0, 1);
        attr(0, 0, 0, 0.5f);
    }
    want.push_back({0x245, 1});
    want.push_back({0x245, 0});
    ASSERT_EQ(g_writes.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(g_writes[i], want[i]) << "write " << i << ": " << std::hex << g_writes[i].reg << " = "
                                        << g_writes[i].value;
    ASSERT_EQ(g_batches.size(), 1u);
    EXPECT_EQ(g_batches[0].size(), 12u);
    EXPECT_EQ(pica_shader.program[0xFFA], 0x4C00007Fu);
    EXPECT_EQ(pica_shader.program[0xFFC], 0x88000000u);
    EXPECT_EQ(pica_shader.descriptors[127], 0x6C36Fu);
}

TEST_F(Own, ABackdropOfNoAlphaDrawsNothing) {
    pica_own_backdrop(0);
    pica_own_backdrop(-0.25f);
    EXPECT_TRUE(g_writes.empty());
    EXPECT_TRUE(g_batches.empty());
}

TEST_F(Own, TheDepthClearWritesTheDepthStateAndAQuadJustInsideTheFarEnd) {
    pica_regs.reg[0x06D] = 0x40;
    pica_regs.reg[0x25E] = 0x300;
    pica_own_depth_clear();
    std::vector<W> want = own_state(0x300);
    want.resize(29);  // up to 0x04E
    const std::vector<W> depth = {{0x06D, 0x41},     {0x040, 0}, {0x080, 0}, {0x08F, 0},      {0x0E0, 0},
                                  {0x100, 0xE40000}, {0x104, 0}, {0x105, 0}, {0x107, 0x1011}, {0x112, 0},
                                  {0x113, 0},        {0x114, 3}, {0x115, 3}, {0x25E, 0},      {0x232, 0xF}};
    want.insert(want.end(), depth.begin(), depth.end());
    ASSERT_GE(g_writes.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(g_writes[i], want[i]) << "write " << i;
    // The first corner (-1, -1) at z = 0xBEFF7C, w = 1, then four zeros.
    const size_t v = want.size();
    ASSERT_EQ(g_writes.size(), v + 6 * 6 + 2);
    EXPECT_EQ(g_writes[v], (W{0x233, 0x3F0000BE}));
    EXPECT_EQ(g_writes[v + 1], (W{0x234, 0xFF7C0000 | (0xBF0000 >> 8)}));
    EXPECT_EQ(g_writes[v + 2], (W{0x235, (0xBF0000u << 24) | 0xBF0000}));
    for (int k = 3; k < 6; k++) EXPECT_EQ(g_writes[v + k].value, 0u);
    ASSERT_EQ(g_batches.size(), 1u);
    EXPECT_EQ(g_batches[0].size(), 12u);
}

TEST_F(Own, ThePullUpControlIsThreeRingsOf288Vertices) {
    const f32 circle[3] = {160, 120, 22};
    pica_own_pull_ring(circle);
    ASSERT_EQ(g_batches.size(), 3u);
    const f32 radii[3][2] = {{0, 17.5f}, {17.5f, 22}, {22, 23.5f}};
    const f32 red[3] = {0.27f, 0.8f, 0.4f};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        const std::vector<PicaVec4>& b = g_batches[k];
        ASSERT_EQ(b.size(), 2 * 288u);
        f32 lo = 1e9f, hi = -1;
        for (size_t i = 0; i < b.size(); i += 2) {
            // Back from clip units to touch coordinates: the distance from the
            // centre.
            const f32 v = 240 - (b[i].c[0] + 1) * 120, u = 320 - (b[i].c[1] + 1) * 200;
            const f32 r = std::hypot(u - 160, v - 120);
            lo = std::min(lo, r);
            hi = std::max(hi, r);
            ASSERT_NEAR(b[i + 1].c[0], red[k], 1e-4f);
            ASSERT_EQ(b[i + 1].c[3], 1.0f);
        }
        EXPECT_NEAR(lo, radii[k][0], 0.01f);
        EXPECT_NEAR(hi, radii[k][1], 0.01f);
    }
}

TEST_F(Own, ATitleBoxFortyWideAndEightHighHasCornersOfRadiusFour) {
    const f32 box[4] = {100, 140, 50, 58}, colour[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    pica_own_title_backdrop(box, colour);
    ASSERT_EQ(g_batches.size(), 1u);
    const std::vector<PicaVec4>& b = g_batches[0];
    ASSERT_EQ(b.size(), 2 * (84u + 168u));
    f32 gap = 1e9f, u_lo = 1e9f, u_hi = -1e9f, v_lo = 1e9f, v_hi = -1e9f;
    for (size_t i = 0; i < b.size(); i += 2) {
        const f32 v = 240 - (b[i].c[0] + 1) * 120, u = 320 - (b[i].c[1] + 1) * 200;
        const f32 alpha = b[i + 1].c[3];
        if (alpha == 0) {
            // The soft edge ends 3 beyond the box.
            u_lo = std::min(u_lo, u), u_hi = std::max(u_hi, u), v_lo = std::min(v_lo, v), v_hi = std::max(v_hi, v);
            continue;
        }
        ASSERT_NEAR(alpha, 0.8f, 1e-4f);
        gap = std::min(gap, std::hypot(u - 140, v - 50));  // from the top right corner
    }
    EXPECT_NEAR(gap, 4 * (std::sqrt(2.0f) - 1), 0.01f) << "a quarter circle of radius 4 at the corner";
    EXPECT_NEAR(u_lo, 97, 0.01f);
    EXPECT_NEAR(u_hi, 143, 0.01f);
    EXPECT_NEAR(v_lo, 47, 0.01f);
    EXPECT_NEAR(v_hi, 61, 0.01f);
    // No room for a corner, or no colour: nothing.
    const f32 flat[4] = {100, 140, 50, 50}, clear[4] = {1, 1, 1, 0};
    pica_own_title_backdrop(flat, colour);
    pica_own_title_backdrop(box, clear);
    EXPECT_EQ(g_batches.size(), 1u);
}

f64 g_now = 0;

TEST_F(Own, TheTouchMarkerPulsesAndMovesWithTheElementsThere) {
    pica_own_set_clock([] { return g_now; });
    view.dx = 6;
    view.dy = -10;
    const f32 point[3] = {200, 100, 7};
    g_now = 1 / (4 * 0.9);  // the pulse at its height: 2.4
    pica_own_touch_marker(point);
    ASSERT_EQ(view.offsets_asked.size(), 1u);
    EXPECT_EQ(view.offsets_asked[0], (std::vector<f32>{0, 200, 200, 100, 100}));
    ASSERT_EQ(g_batches.size(), 2u);
    const f32 radii[2][2] = {{8.4f, 13.4f}, {9.4f, 12.4f}};
    for (int k = 0; k < 2; k++) {
        const std::vector<PicaVec4>& b = g_batches[k];
        ASSERT_EQ(b.size(), 2 * 240u);
        f32 lo = 1e9f, hi = -1;
        for (size_t i = 0; i < b.size(); i += 2) {
            // The buffer point, less the element's shift, back in touch units.
            const f32 v = 240 - ((b[i].c[0] + 1) * 120 - 6), u = 320 - ((b[i].c[1] + 1) * 200 + 10);
            lo = std::min(lo, std::hypot(u - 200, v - 100));
            hi = std::max(hi, std::hypot(u - 200, v - 100));
        }
        EXPECT_NEAR(lo, radii[k][0], 0.01f) << k;
        EXPECT_NEAR(hi, radii[k][1], 0.01f) << k;
    }
}

// ---- The shapes drawn by the software rasteriser

constexpr u32 buffer_w = 240, buffer_h = 400;
constexpr u32 depth_va = top_va + 0x80000;

// Each case draws into a buffer striped in two colours, so that what blends
// shows against both.
void stripes() {
    u8* c = guest_mem_range(top_va, buffer_w * buffer_h * 4);
    u8* d = guest_mem_range(depth_va, buffer_w * buffer_h * 4);
    for (u32 y = 0; y < buffer_h; y++)
        for (u32 x = 0; x < buffer_w; x++) {
            const u32 i = sw_pixel_index(x, y, buffer_w, buffer_h);
            const bool light = ((x / 24) + (y / 40)) & 1;
            const u8 px[4] = {255, u8(light ? 220 : 40), u8(light ? 200 : 90), u8(light ? 180 : 160)};  // A, B, G, R
            std::memcpy(c + 4 * i, px, 4);
            const u32 depth = 0x00123456;
            std::memcpy(d + 4 * i, &depth, 4);
        }
}

class OwnPicture : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        pica_draw_test_reset();
        pica_hw_test_reset();
        pica_hw_set_renderers({nullptr, nullptr});
        PicaCalls c{};
        c.draw = pica_draw;
        c.draw_flush = pica_draw_flush;
        pica_set_calls(c);
        stripes();
        // The top screen's buffer as the transfer step writes it before the
        // shapes: RGBA8 colour, D24S8 depth.
        pica_reg_write_full(pica_reg_depth_format, 3);
        pica_reg_write_full(pica_reg_colour_format, 0);
        pica_reg_write_full(pica_reg_depth_buffer, pa_of(depth_va) / 8);
        pica_reg_write_full(pica_reg_colour_buffer, pa_of(top_va) / 8);
        pica_reg_write_full(pica_reg_fb_size, buffer_w | (buffer_h - 1) << 12);
    }
    void TearDown() override {
        pica_hw_set_renderers({nullptr, nullptr});
        ViewTest::TearDown();
    }
};

// The colour buffer as R, G, B, A bytes, memory row 0 first. Read back as
// the display transfer that follows the shapes reads it: their draws done.
std::vector<u32> picture() {
    pica_draw_flush();
    return golden_from_tiled_rgba8(guest_mem_range(top_va, buffer_w * buffer_h * 4), buffer_w, buffer_h);
}

std::string golden_path(const std::string& name) {
    return std::string(TDW_GOLDEN_DIR) + "/own_" + name + ".png";
}

void matches_golden(const std::string& name) {
    golden_expect(golden_path(name), picture(), buffer_w, buffer_h, "memory row %u");
}

u32 colour_at(u32 x, u32 window_y) {
    pica_draw_flush();
    u32 v;
    std::memcpy(
        &v, guest_mem_range(top_va, buffer_w * buffer_h * 4) + 4 * sw_pixel_index(x, window_y, buffer_w, buffer_h), 4);
    return v;
}

TEST_F(OwnPicture, TheBackdropDarkensTheWholeViewByItsAlpha) {
    pica_own_backdrop(0.5f);
    // A dark stripe's R 160 halved: 160 x 0.5 blended with black, 80.
    EXPECT_EQ(colour_at(0, 0) >> 24, 80u);
    matches_golden("backdrop");
}

TEST_F(OwnPicture, TheTouchMarkerAtAPlacement) {
    pica_own_set_clock([] { return 0.0; });  // the pulse at 1.2
    pica_placement = {20, 40, 0.8f, 0.9f};
    view.dx = 5;
    view.dy = -10;
    const f32 point[3] = {160, 120, 7};
    const u32 centre_before = colour_at(121, 174);
    pica_own_touch_marker(point);
    // The point lands at (120 x 0.8 + 20 + 5, 160 x 0.9 + 40 - 10) = (121,
    // 174), left as it was; 9.7 touch units along u (between the core
    // ring's radii 8.2 and 11.2) is 8.7 rows towards y 0, in the core
    // ring's opaque (0.4, 0.02, 0).
    EXPECT_EQ(colour_at(121, 174), centre_before);
    EXPECT_EQ(colour_at(121, 165) >> 8, 0x660500u);
    matches_golden("touch_marker");
}

TEST_F(OwnPicture, ThePullUpControlAndTheTitleBackdrop) {
    pica_placement = {0, 80, 1, 1};
    const f32 circle[3] = {300, 34, 22};
    pica_own_pull_ring(circle);
    const f32 box[4] = {80, 240, 150, 190}, colour[4] = {0.1f, 0.2f, 0.5f, 0.8f};
    pica_own_title_backdrop(box, colour);
    // The control's centre lands at (240 - 34, 320 - 300 + 80) = (206, 100)
    // in the inner disc's opaque (0.27, 0.15, 0.06); the box's centre (160,
    // 170) at (70, 240), over a dark stripe (160, 90, 40): 0.8 of (0.1, 0.2,
    // 0.5) and 0.2 of the stripe, its alpha replaced.
    EXPECT_EQ(colour_at(206, 100), 0x45260FFFu);
    EXPECT_EQ(colour_at(70, 240), 0x343B6ECCu);
    matches_golden("pull_ring_title");
}

TEST_F(OwnPicture, TheDepthClearWritesItsDepthEverywhereAndNoColour) {
    const std::vector<u32> before = picture();
    pica_own_depth_clear();
    EXPECT_EQ(golden_difference(picture(), before, buffer_w, buffer_h, "memory row %u"), "") << "no colour written";
    const u8* d = guest_mem_range(depth_va, buffer_w * buffer_h * 4);
    u32 first;
    std::memcpy(&first, d, 4);
    // -z of 0xBEFF7C (-(1 + 0xFF7C / 65536) / 2, about -0.999) as 24 bits,
    // the stencil byte kept.
    const f64 z = (1 + 0xFF7C / 65536.0) / 2;
    EXPECT_EQ(f64(pica_f24_to_f32(0xBEFF7C)), -z);
    const u32 want = u32(z * 16777215 + 0.5);
    EXPECT_NEAR(f64(first & 0xFFFFFF), f64(want), 1.0);
    EXPECT_EQ(first >> 24, 0u);
    for (u32 i = 0; i < buffer_w * buffer_h; i++) {
        u32 v;
        std::memcpy(&v, d + 4 * i, 4);
        ASSERT_EQ(v, first) << "pixel " << i;
    }
}

}  // namespace
