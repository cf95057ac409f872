// The tiled buffers pixel by pixel, the stencil operations, the blend
// factors and the texture combiner, against values worked out by hand.
#include "gpu/soft/sw_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "gpu/soft/sw_combiner.h"
#include "gpu/soft/sw_fragment.h"
#include "sw_test_support.h"

using namespace sw_test;

namespace {

class SwBuffer : public SwTest {};

// Window y counts up from the bottom, memory rows down from the top, and
// each 8x8 tile is in Morton order.
TEST_F(SwBuffer, PixelIndicesFollowTheTiles) {
    struct Case {
        u32 x, y, index;
    };
    const Case cases[] = {
        {0, 63, 0},  // the top row is the first in memory
        {1, 63, 1},
        {0, 62, 2},
        {2, 63, 4},
        {7, 56, 63},
        {8, 63, 64},      // the next tile along
        {0, 55, 8 * 64},  // the next row of tiles
        {9, 54, 8 * 64 + 64 + 1 + 2},
        {63, 0, 63 * 64 + 63},
    };
    for (const Case& c : cases) EXPECT_EQ(sw_pixel_index(c.x, c.y, size, size), c.index) << c.x << "," << c.y;
    EXPECT_EQ(sw_buffer_extent(64, 64, 4), 64u * 64 * 4);
    EXPECT_EQ(sw_buffer_extent(240, 400, 3), 240u * 400 * 3);
}

struct ColourCase {
    const char* name;
    u32 format;
    f32 in[4];
    std::vector<u8> stored;  // in address order
    f32 back[4];
};

TEST_F(SwBuffer, ColoursAreStoredAndReadByFormat) {
    const ColourCase cases[] = {
        {"RGBA8",
         sw_colour_rgba8,
         {1, 0.5f, 0.25f, 0.1f},
         {26, 64, 128, 255},
         {1, 128 / 255.f, 64 / 255.f, 26 / 255.f}},
        // Three bytes a pixel, B, G, R, read back opaque.
        {"RGB8", sw_colour_rgb8, {1, 0.5f, 0.25f, 0.1f}, {64, 128, 255}, {1, 128 / 255.f, 64 / 255.f, 1}},
        // 127.5 rounds to 128, above 127: the alpha bit is set.
        {"RGB5A1 alpha 0.5", sw_colour_rgb5a1, {1, 0.5f, 0, 0.5f}, {0x01, 0xFC}, {1, 16 / 31.f, 0, 1}},
        {"RGB5A1 alpha 0.498", sw_colour_rgb5a1, {0, 0, 1, 0.498f}, {0x3E, 0x00}, {0, 0, 1, 0}},
        {"RGB565", sw_colour_rgb565, {1, 0.5f, 0.25f, 0}, {0x08, 0xFC}, {1, 32 / 63.f, 8 / 31.f, 1}},
        {"RGBA4", sw_colour_rgba4, {1, 0.5f, 0.25f, 0.75f}, {0x4B, 0xF8}, {1, 8 / 15.f, 4 / 15.f, 11 / 15.f}},
    };
    for (const ColourCase& c : cases) {
        SwTarget t;
        ASSERT_TRUE(sw_target_make(&t, colour_va, c.format, 0, 0, size, size)) << c.name;
        clear(0x11223344);
        const u8* p = colour_bytes() + sw_pixel_index(9, 54, size, size) * sw_colour_bytes(c.format);
        // The byte after the pixel is the next pixel's and stays.
        const u8 next = p[c.stored.size()];
        sw_fb_write_colour(t, 9, 54, c.in);
        for (size_t i = 0; i < c.stored.size(); i++) EXPECT_EQ(p[i], c.stored[i]) << c.name << " byte " << i;
        EXPECT_EQ(p[c.stored.size()], next) << c.name;
        f32 back[4];
        sw_fb_read_colour(t, 9, 54, back);
        for (int ch = 0; ch < 4; ch++) EXPECT_NEAR(back[ch], c.back[ch], 1e-6) << c.name << " channel " << ch;
    }
}

TEST_F(SwBuffer, DepthsAreStoredByFormatAndKeepTheStencil) {
    struct Case {
        u32 format;
        f32 depth;
        u32 word;  // the pixel's first four bytes, the stencil byte 0xA5 beforehand
    };
    const Case cases[] = {
        {sw_depth_d16, 1.0f, 0xA5A5FFFF},
        {sw_depth_d16, 0.5f, 0xA5A58000},
        {sw_depth_d24, 1.0f, 0xA5FFFFFF},
        {sw_depth_d24s8, 1.0f, 0xA5FFFFFF},
        {sw_depth_d24s8, 0.25f, 0xA5400000},
        {sw_depth_d24s8, -3.0f, 0xA5000000},
        {sw_depth_d24s8, std::nanf(""), 0xA5000000},
    };
    for (const Case& c : cases) {
        SwTarget t;
        ASSERT_TRUE(sw_target_make(&t, colour_va, 0, depth_va, c.format, size, size));
        std::memset(depth_bytes(), 0xA5, bytes);
        sw_fb_write_depth(t, 3, 60, c.depth);
        u32 word;
        std::memcpy(&word, depth_bytes() + sw_pixel_index(3, 60, size, size) * sw_depth_bytes(c.format), 4);
        EXPECT_EQ(word, c.word) << "format " << c.format << " depth " << c.depth;
        const f32 clamped = !(c.depth > 0) ? 0 : c.depth > 1 ? 1 : c.depth;
        EXPECT_NEAR(sw_fb_read_depth(t, 3, 60), clamped, 1e-4);
    }
}

TEST_F(SwBuffer, StencilOperations) {
    struct Case {
        u32 op, current, reference, mask, stored;
    };
    const Case cases[] = {
        {0, 7, 9, 0xFF, 7},          {1, 7, 9, 0xFF, 0},   {2, 7, 9, 0xFF, 9},
        {3, 255, 0, 0xFF, 255},  // increment stops at 255
        {3, 7, 0, 0xFF, 8},          {4, 0, 0, 0xFF, 0},   {4, 7, 0, 0xFF, 6},
        {5, 0x0F, 0, 0xFF, 0xF0},    {6, 255, 0, 0xFF, 0},  // increment wraps
        {7, 0, 0, 0xFF, 255},                               // decrement wraps
        {2, 0xAA, 0x55, 0x0F, 0xA5},                        // only the masked bits change
        {1, 0xAA, 0, 0x00, 0xAA},                           // a mask of 0 writes nothing
    };
    SwTarget t;
    ASSERT_TRUE(sw_target_make(&t, colour_va, 0, depth_va, sw_depth_d24s8, size, size));
    for (const Case& c : cases) {
        clear(0, 0x00123456 | c.current << 24);
        sw_stencil_update(t, 5, 5, c.op, c.current, c.reference, c.mask);
        EXPECT_EQ(sw_fb_read_stencil(t, 5, 5), c.stored) << "op " << c.op << " on " << c.current;
        EXPECT_EQ(depth_at(5, 5) & 0xFFFFFF, 0x123456u) << "the depth stays";
    }
    // Without a stencil byte nothing is written.
    ASSERT_TRUE(sw_target_make(&t, colour_va, 0, depth_va, sw_depth_d24, size, size));
    clear(0, 0xFFFFFFFF);
    sw_stencil_update(t, 5, 5, 1, 0xFF, 0, 0xFF);
    EXPECT_EQ(depth_at(5, 5), 0xFFFFFFFFu);
}

TEST(SwBlendFactor, EveryFactorForColourAndAlpha) {
    const f32 src[4] = {0.1f, 0.2f, 0.3f, 0.6f};
    const f32 dst[4] = {0.5f, 0.4f, 0.7f, 0.8f};
    const f32 k[4] = {0.25f, 0.35f, 0.45f, 0.9f};
    // Channel G (1) and alpha, by factor.
    const f32 green[16] = {0,    1, 0.2f, 0.8f, 0.4f, 0.6f, 0.6f, 0.4f, 0.8f, 0.2f, 0.35f, 0.65f, 0.9f, 0.1f,
                           0.2f,  // min(0.6, 1 - 0.8)
                           1};
    const f32 alpha[16] = {0, 1, 0.6f, 0.4f, 0.8f, 0.2f, 0.6f, 0.4f, 0.8f, 0.2f, 0.9f, 0.1f, 0.9f, 0.1f,
                           1,  // factor 14 is 1 for alpha, whatever the colours
                           1};
    for (u32 f = 0; f < 16; f++) {
        EXPECT_NEAR(sw_blend_factor(f, src, dst, k, 1), green[f], 1e-6) << "factor " << f;
        EXPECT_NEAR(sw_blend_factor(f, src, dst, k, 3), alpha[f], 1e-6) << "factor " << f << " alpha";
    }
    const f32 opaque[4] = {0, 0, 0, 1};
    EXPECT_EQ(sw_blend_factor(14, src, opaque, k, 3), 1.0f);
}

// ---- The texture combiner

struct TevFixture : ::testing::Test {
    PicaRegs regs{};
    void SetUp() override {
        plain_regs(&regs);
        for (int n = 0; n < 6; n++) regs.reg[sw_tev_base[n]] = 0x000F000F;
    }
    // Stage n: sources (three colour, three alpha), operands, operations,
    // constant, scales.
    void stage(int n, u32 sources, u32 operands, u32 ops, u32 constant = 0, u32 scale = 0) {
        u32* r = &regs.reg[sw_tev_base[n]];
        r[0] = sources;
        r[1] = operands;
        r[2] = ops;
        r[3] = constant;
        r[4] = scale;
    }
    std::array<f32, 4> run(const f32 primary[4], const f32 tex0[4] = nullptr) {
        SwTev tev;
        sw_tev_setup(regs, &tev);
        f32 tex[4][4] = {};
        if (tex0)
            for (int c = 0; c < 4; c++) tex[0][c] = tex0[c];
        const f32 zero[4] = {0, 0, 0, 0};
        std::array<f32, 4> out;
        sw_tev_combine(tev, primary, tex, zero, zero, out.data());
        return out;
    }
};

// Sources of a stage: colour s0, s1, s2 and alpha a0, a1, a2.
constexpr u32 src(u32 s0, u32 s1, u32 s2, u32 a0, u32 a1, u32 a2) {
    return s0 | s1 << 4 | s2 << 8 | a0 << 16 | a1 << 20 | a2 << 24;
}

TEST_F(TevFixture, AddSignedOfTwoFifthsClampsToZero) {
    // Colour and alpha 3 (a0 + a1 - 0.5) on the primary colour twice.
    stage(0, src(0, 0, 0, 0, 0, 0), 0, 3 | 3 << 16);
    const f32 p[4] = {0.2f, 0.2f, 0.2f, 0.2f};
    const auto out = run(p);
    for (int c = 0; c < 4; c++) EXPECT_EQ(out[c], 0.0f) << c;
}

TEST_F(TevFixture, ScaleThreeMultipliesByEightBeforeClamping) {
    stage(0, src(0, 0, 0, 0, 0, 0), 0, 0, 0, 3 | 3 << 16);
    const f32 p[4] = {0.1f, 0.05f, 0.2f, 0.1f};
    const auto out = run(p);
    EXPECT_NEAR(out[0], 0.8f, 1e-6);
    EXPECT_NEAR(out[1], 0.4f, 1e-6);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_NEAR(out[3], 0.8f, 1e-6);
}

TEST_F(TevFixture, OperationsOperandsAndSources) {
    struct Case {
        const char* name;
        u32 sources, operands, ops, constant;
        f32 expect[4];
    };
    // Primary (0.2, 0.4, 0.6, 0.8), texture 0 (0.5, 0.25, 1, 0.5), constant
    // (0x40, 0x80, 0xC0, 0xFF) / 255.
    const f32 k0 = 64 / 255.f, k1 = 128 / 255.f, k2 = 192 / 255.f;
    const Case cases[] = {
        {"modulate", src(0, 3, 0, 0, 3, 0), 0, 1 | 1 << 16, 0, {0.1f, 0.1f, 0.6f, 0.4f}},
        {"add", src(0, 3, 0, 0, 3, 0), 0, 2 | 2 << 16, 0, {0.7f, 0.65f, 1, 1}},
        {"subtract", src(3, 0, 0, 3, 0, 0), 0, 5 | 5 << 16, 0, {0.3f, 0, 0.4f, 0}},
        {"interpolate by the constant",
         src(0, 3, 14, 0, 3, 14),
         0,
         4 | 4 << 16,
         0xFFC08040,
         {0.2f * k0 + 0.5f * (1 - k0), 0.4f * k1 + 0.25f * (1 - k1), 0.6f * k2 + 1 - k2, 0.8f}},
        {"multiply-add", src(0, 3, 0, 0, 3, 0), 0, 8 | 8 << 16, 0, {0.3f, 0.5f, 1, 1}},
        {"add-multiply", src(0, 3, 3, 0, 3, 3), 0, 9 | 9 << 16, 0, {0.35f, 0.1625f, 1, 0.65f}},
        // Colour operand 1 (1 - colour), 3 (1 - alpha); alpha operand 1.
        {"inverted operands", src(0, 0, 0, 0, 0, 0), 1, 0, 0, {0.8f, 0.6f, 0.4f, 0.8f}},
        {"one minus alpha", src(0, 0, 0, 0, 0, 0), 3 | 1 << 12, 0, 0, {0.2f, 0.2f, 0.2f, 0.2f}},
        // Colour operand 8 (green in all three); alpha operand 6 (blue).
        {"green and blue", src(0, 0, 0, 0, 0, 0), 8 | 6 << 12, 0, 0, {0.4f, 0.4f, 0.4f, 0.6f}},
        // Operation 6 is a dot product in the colour only; 7 in alpha too:
        // 4 ((0.2-0.5)(0.5-0.5) + (0.4-0.5)(0.25-0.5) + (0.6-0.5)(1-0.5)).
        {"dot product", src(0, 3, 0, 0, 3, 0), 0, 6 | 1 << 16, 0, {0.3f, 0.3f, 0.3f, 0.4f}},
        {"dot product in alpha too", src(0, 3, 0, 0, 3, 0), 0, 7 | 1 << 16, 0, {0.3f, 0.3f, 0.3f, 0.3f}},
        // Sources that name nothing read zeros; 10 to 15 replace.
        {"an unknown source", src(7, 0, 0, 8, 0, 0), 0, 0, 0, {0, 0, 0, 0}},
        {"operation 12 replaces", src(3, 0, 0, 3, 0, 0), 0, 12 | 13 << 16, 0, {0.5f, 0.25f, 1, 0.5f}},
        // At stage 0 the previous result names the third source.
        {"previous at stage 0", src(15, 0, 3, 15, 0, 3), 0, 0, 0, {0.5f, 0.25f, 1, 0.5f}},
    };
    const f32 p[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    const f32 t0[4] = {0.5f, 0.25f, 1, 0.5f};
    for (const Case& c : cases) {
        stage(0, c.sources, c.operands, c.ops, c.constant);
        const auto out = run(p, t0);
        for (int ch = 0; ch < 4; ch++) EXPECT_NEAR(out[ch], c.expect[ch], 1e-5) << c.name << " channel " << ch;
    }
}

// The buffer lags a stage: what stage 0 writes is the buffer of stage 2;
// stage 1 still reads the starting colour of register 0xFD.
TEST_F(TevFixture, TheBufferReachesTheStageAfterNext) {
    regs.reg[0x0FD] = 0xFF000080;  // R 0x80, A 0xFF
    regs.reg[0x0E0] = 1 << 8 | 1 << 12;
    stage(0, src(0, 0, 0, 0, 0, 0), 0, 0);    // writes the primary colour
    stage(1, src(13, 0, 0, 13, 0, 0), 0, 0);  // reads the buffer
    const f32 p[4] = {0.25f, 0.5f, 0.75f, 0.125f};
    auto out = run(p);
    EXPECT_NEAR(out[0], 128 / 255.f, 1e-6);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[3], 1.0f);
    stage(1, src(15, 0, 0, 15, 0, 0), 0, 0);
    stage(2, src(13, 0, 0, 13, 0, 0), 0, 0);
    out = run(p);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.75f);
    EXPECT_EQ(out[3], 0.125f);
    // Stage 0 itself reads zeros as its buffer.
    stage(0, src(13, 0, 0, 13, 0, 0), 0, 0);
    stage(2, src(15, 0, 0, 15, 0, 0), 0, 0);
    out = run(p);
    for (int c = 0; c < 4; c++) EXPECT_EQ(out[c], 0.0f);
}

// A stage that only hands the previous result on still feeds the buffer.
TEST_F(TevFixture, PassingStagesStillWriteTheBuffer) {
    regs.reg[0x0E0] = 1 << 9;  // stage 1 writes its colour
    stage(0, src(0, 0, 0, 0, 0, 0), 0, 0);
    stage(3, src(13, 0, 0, 15, 0, 0), 0, 0);
    const f32 p[4] = {0.25f, 0.5f, 0.75f, 0.125f};
    const auto out = run(p);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[2], 0.75f);
    EXPECT_EQ(out[3], 0.125f);
}

}  // namespace
