// The software sampler on hand-made textures: every wrap mode with both
// filters, the texture units and their coordinates, the textures that sample
// white, and a texture rewritten between two samples.
#include "gpu/soft/sw_tex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gpu/soft/sw_raster.h"
#include "sw_stage_test_support.h"

using namespace sw_test;

namespace {

// Texel (x, layout row y) of the test textures: every column and row its own
// red and green.
u32 colour_at(u32 x, u32 y) {
    return rgba(10 + 20 * x, 5 + 20 * y, 7 + x + y, 255 - 3 * x);
}

constexpr u32 border_word = 0x40302010;  // R 0x10, G 0x20, B 0x30, A 0x40
constexpr int border = -100;             // a column or row that stands for the border colour

// One texel of an expectation: column, layout row (or border) and weight.
struct Part {
    int x, y;
    f32 weight;
};

struct SampleCase {
    const char* name;
    u32 width, height;
    u32 wrap_s, wrap_t;
    bool linear;
    f32 s, t;
    std::vector<Part> expect;  // worked out by hand from the wrap and filter rules
};

// t at the centre of sample row r of an h-high texture (layout row h - 1 - r).
constexpr f32 row_t(int r, u32 h) {
    return (f32(r) + 0.5f) / f32(h);
}
constexpr f32 col_s(int c, u32 w) {
    return (f32(c) + 0.5f) / f32(w);
}

const SampleCase cases[] = {
    // Nearest: column floor(s * w), row floor(t * h).
    {"s1_nearest_clamp_reads_last_column", 8, 8, 0, 0, false, 1.0f, row_t(0, 8), {{7, 7, 1}}},
    {"s1_nearest_repeat_reads_column_0", 8, 8, 2, 2, false, 1.0f, row_t(0, 8), {{0, 7, 1}}},
    {"t0_nearest_reads_last_layout_row", 8, 8, 0, 0, false, col_s(3, 8), 0.0f, {{3, 7, 1}}},
    {"t_past_1_clamps_to_layout_row_0", 8, 8, 0, 0, false, col_s(3, 8), 1.5f, {{3, 0, 1}}},
    {"negative_s_clamps_to_column_0", 8, 8, 0, 0, false, -2.0f, row_t(1, 8), {{0, 6, 1}}},
    {"negative_s_repeats_from_the_right", 8, 8, 2, 2, false, -0.1f, row_t(1, 8), {{7, 6, 1}}},
    {"wrap_6_repeats_like_2", 8, 8, 6, 6, false, 1.25f + col_s(0, 8), row_t(1, 8), {{2, 6, 1}}},
    {"wrap_4_5_7_repeat", 8, 8, 4, 7, false, 1.25f + col_s(0, 8), 1.0f + row_t(1, 8), {{2, 6, 1}}},
    {"border_nearest_outside", 8, 8, 1, 1, false, -0.1f, row_t(1, 8), {{border, 6, 1}}},
    {"border_nearest_inside", 8, 8, 1, 1, false, col_s(5, 8), row_t(1, 8), {{5, 6, 1}}},
    {"border_t_outside", 8, 8, 0, 1, false, col_s(5, 8), 1.01f, {{5, border, 1}}},
    // Mirrored repeat with width 4: columns 4, 5, 6, 7 read 3, 2, 1, 0;
    // column -1 reads 0; 8 starts again at 0.
    {"mirror_column_4", 4, 8, 3, 0, false, col_s(4, 4), row_t(0, 8), {{3, 7, 1}}},
    {"mirror_column_5", 4, 8, 3, 0, false, col_s(5, 4), row_t(0, 8), {{2, 7, 1}}},
    {"mirror_column_6", 4, 8, 3, 0, false, col_s(6, 4), row_t(0, 8), {{1, 7, 1}}},
    {"mirror_column_7", 4, 8, 3, 0, false, col_s(7, 4), row_t(0, 8), {{0, 7, 1}}},
    {"mirror_column_minus_1", 4, 8, 3, 0, false, col_s(-1, 4), row_t(0, 8), {{0, 7, 1}}},
    {"mirror_column_8", 4, 8, 3, 0, false, col_s(8, 4), row_t(0, 8), {{0, 7, 1}}},
    {"mirror_row_minus_2", 8, 8, 0, 3, false, col_s(2, 8), row_t(-2, 8), {{2, 6, 1}}},
    // Sides that are not powers of two: 12 columns, repeat and mirror.
    {"width12_repeat_column_minus_1", 12, 8, 2, 0, false, col_s(-1, 12), row_t(0, 8), {{11, 7, 1}}},
    {"width12_mirror_column_13", 12, 8, 3, 0, false, col_s(13, 12), row_t(0, 8), {{10, 7, 1}}},
    {"width12_mirror_column_minus_13", 12, 8, 3, 0, false, col_s(-13, 12), row_t(0, 8), {{11, 7, 1}}},
    // Linear: u - 0.5 and v - 0.5, weights (1 - fu)(1 - fv), fu(1 - fv),
    // (1 - fu)fv, fu fv.
    {"s0_linear_clamp_blends_column_0_with_itself", 8, 8, 0, 0, true, 0.0f, row_t(2, 8), {{0, 5, 1}}},
    {"linear_at_a_texel_centre_is_the_texel", 8, 8, 2, 2, true, col_s(4, 8), row_t(3, 8), {{4, 4, 1}}},
    // u = 2.75 * 8 / 8 - 0.5 = 2.25, v = 4.25 - 0.5 = 3.75: x0 2, y0 3
    // (layout rows 4 and 3), fu 0.25, fv 0.75.
    {"linear_inside",
     8,
     8,
     0,
     0,
     true,
     2.75f / 8,
     4.25f / 8,
     {{2, 4, 0.75f * 0.25f}, {3, 4, 0.25f * 0.25f}, {2, 3, 0.75f * 0.75f}, {3, 3, 0.25f * 0.75f}}},
    {"linear_border_left_edge_is_half_border", 8, 8, 1, 1, true, 0.0f, row_t(2, 8), {{border, 5, 0.5f}, {0, 5, 0.5f}}},
    {"linear_border_corner_is_three_quarters_border",
     8,
     8,
     1,
     1,
     true,
     0.0f,
     0.0f,
     {{border, border, 0.75f}, {0, 7, 0.25f}}},
    // u = 8 - 0.5: columns 7 and 8, which repeats to 0.
    {"linear_repeat_blends_across_the_seam", 8, 8, 2, 0, true, 1.0f, row_t(0, 8), {{7, 7, 0.5f}, {0, 7, 0.5f}}},
    // Mirror: columns 7 and 8 of width 8 are both column 7.
    {"linear_mirror_at_the_seam_is_the_edge_column", 8, 8, 3, 0, true, 1.0f, row_t(0, 8), {{7, 7, 1}}},
    {"linear_clamp_at_the_right_edge", 8, 8, 0, 0, true, 1.0f, row_t(0, 8), {{7, 7, 1}}},
};

class SwTexSample : public SwTest, public testing::WithParamInterface<SampleCase> {};

void expected(const std::vector<Part>& parts, f32 out[4]) {
    for (int i = 0; i < 4; i++) out[i] = 0;
    for (const Part& p : parts) {
        u32 c = p.x == border || p.y == border ? border_word : colour_at(u32(p.x), u32(p.y));
        for (int i = 0; i < 4; i++) out[i] += p.weight * f32((c >> (8 * i)) & 0xFF) / 255.0f;
    }
}

TEST_P(SwTexSample, GivesTheTexelsOfTheWrapAndFilterRules) {
    const SampleCase& c = GetParam();
    put_rgba8(vram_va, c.width, c.height, colour_at);
    set_unit(0, vram_pa, pica_tex_rgba8, c.width, c.height, param_of(c.wrap_s, c.wrap_t, c.linear), border_word);
    f32 got[4], want[4];
    sw_tex_sample(got, 0, c.s, c.t);
    expected(c.expect, want);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(got[i], want[i], 1e-5f) << "channel " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, SwTexSample, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<SampleCase>& i) { return std::string(i.param.name); });

using SwTex = SwTest;

TEST_F(SwTex, TexturesWithoutAPlaceOrAFormatSampleOpaqueWhite) {
    put_rgba8(vram_va, 8, 8, colour_at);
    struct Case {
        const char* name;
        u32 pa, format, width, height;
    } cases[] = {
        {"address 0", 0, 0, 8, 8},           {"below VRAM", 0x17FFFFF8, 0, 8, 8},
        {"past VRAM", 0x18E20000, 0, 8, 8},  {"between VRAM and FCRAM", 0x1F000000, 0, 8, 8},
        {"past FCRAM", 0x28000000, 0, 8, 8}, {"width 0", vram_pa, 0, 0, 8},
        {"height 0", vram_pa, 0, 8, 0},      {"format 14", vram_pa, 14, 8, 8},
        {"format 15", vram_pa, 15, 8, 8},
    };
    for (const Case& c : cases) {
        for (bool linear : {false, true}) {
            set_unit(0, c.pa, c.format, c.width, c.height, param_of(2, 2, linear));
            f32 out[4];
            sw_tex_sample(out, 0, 0.3f, 0.6f);
            for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], 1.0f) << c.name << " channel " << i;
        }
    }
    // An address register whose value times 8 passes 32 bits does not wrap
    // round into VRAM.
    set_unit(0, 0, 0, 8, 8, 0);
    pica_regs.reg[0x085] = (vram_pa + 0x100000000ull) / 8;
    f32 out[4];
    sw_tex_sample(out, 0, 0.3f, 0.6f);
    EXPECT_EQ(out[0], 1.0f);
}

TEST_F(SwTex, AFcramTextureSamples) {
    put_rgba8(fcram_va + 0x40000, 8, 8, colour_at);
    set_unit(0, fcram_pa + 0x40000, pica_tex_rgba8, 8, 8, 0);
    f32 out[4];
    sw_tex_sample(out, 0, col_s(6, 8), row_t(0, 8));
    EXPECT_EQ(out[0], f32(10 + 20 * 6) / 255.0f);
    EXPECT_EQ(out[1], f32(5 + 20 * 7) / 255.0f);
}

TEST_F(SwTex, OtherFormatsSampleTheDecodersTexels) {
    // I4: two texels a byte, the even Morton index in the low nibble; every
    // format reads through the decoder's texel of its own.
    u8* p = guest_bytes(vram_va, 32);
    for (u32 i = 0; i < 32; i++) p[i] = u8(i * 7 + 3);
    set_unit(0, vram_pa, pica_tex_i4, 8, 8, 0);
    for (u32 x = 0; x < 8; x++) {
        for (u32 r = 0; r < 8; r++) {
            u32 y = 7 - r;
            u32 index = u32(texel_index(8, x, y));
            u32 nibble = (p[index / 2] >> (index & 1 ? 4 : 0)) & 15;
            f32 out[4];
            sw_tex_sample(out, 0, col_s(int(x), 8), row_t(int(r), 8));
            EXPECT_EQ(out[0], f32(nibble * 17) / 255.0f) << x << "," << y;
            EXPECT_EQ(out[3], 1.0f);
        }
    }
}

TEST_F(SwTex, ASampleReadsTheTexturesBytesAsTheyAreNow) {
    put_rgba8(vram_va, 8, 8, colour_at);
    set_unit(0, vram_pa, pica_tex_rgba8, 8, 8, param_of(0, 0, true));
    f32 before[4], after[4];
    sw_tex_sample(before, 0, 0.5f, 0.5f);
    // The game rewrites the texture in place between two draws.
    put_rgba8(vram_va, 8, 8, [](u32 x, u32 y) { return rgba(200 - x, 100 + y, 50, 255); });
    sw_tex_sample(after, 0, 0.5f, 0.5f);
    // u = v = 3.5: columns 3 and 4, rows 3 and 4 (layout rows 4 and 3), a
    // quarter each.
    EXPECT_NEAR(before[0], (10 + 20 * 3.5f) / 255.0f, 1e-5f);
    EXPECT_NEAR(after[0], (200 - 3.5f) / 255.0f, 1e-5f);
    EXPECT_NEAR(after[1], (100 + 3.5f) / 255.0f, 1e-5f);
}

TEST_F(SwTex, EachOfAUnitsRegistersRewrittenBetweenTwoSamplesIsSeen) {
    put_rgba8(vram_va, 8, 8, colour_at);
    put_rgba8(vram_va + 0x1000, 8, 8, [](u32, u32) { return rgba(1, 2, 3, 4); });
    set_unit(0, vram_pa, pica_tex_rgba8, 8, 8, param_of(1, 1, false), border_word);
    f32 out[4];
    auto red = [&](f32 s, f32 t) {
        sw_tex_sample(out, 0, s, t);
        return int(std::lround(out[0] * 255));
    };
    EXPECT_EQ(red(-0.1f, 0.5f), 0x10);
    pica_regs.reg[0x081] = 0x40302099;
    EXPECT_EQ(red(-0.1f, 0.5f), 0x99) << "border";
    pica_regs.reg[0x083] = param_of(2, 2, false);
    EXPECT_EQ(red(-0.1f, 0.5f), 10 + 20 * 7) << "parameters";
    pica_regs.reg[0x082] = 4u << 16 | 8;
    EXPECT_EQ(red(-0.1f, 0.5f), 10 + 20 * 3) << "size";
    pica_regs.reg[0x08E] = pica_tex_i8;
    EXPECT_NE(red(-0.1f, 0.5f), 10 + 20 * 3) << "format";
    pica_regs.reg[0x08E] = pica_tex_rgba8;
    pica_regs.reg[0x085] = (vram_pa + 0x1000) / 8;
    EXPECT_EQ(red(-0.1f, 0.5f), 1) << "address";
}

TEST_F(SwTex, CoordinatesThatAreNotNumbersStillSampleATexel) {
    put_rgba8(vram_va, 8, 8, colour_at);
    const f32 odd[] = {std::numeric_limits<f32>::quiet_NaN(), std::numeric_limits<f32>::infinity(),
                       -std::numeric_limits<f32>::infinity(), 1e30f, -1e30f};
    for (u32 wrap : {0u, 1u, 2u, 3u}) {
        for (bool linear : {false, true}) {
            set_unit(0, vram_pa, pica_tex_rgba8, 8, 8, param_of(wrap, wrap, linear), border_word);
            for (f32 s : odd) {
                f32 out[4];
                sw_tex_sample(out, 0, s, s);
                for (int i = 0; i < 4; i++) {
                    EXPECT_TRUE(out[i] >= 0.0f && out[i] <= 1.0f) << "wrap " << wrap << " s " << s;
                }
            }
        }
    }
}

TEST_F(SwTex, EachUnitTakesItsRegistersAndItsCoordinates) {
    // Three textures, told apart by their blue channel.
    auto tinted = [](u32 blue) { return [blue](u32 x, u32 y) { return rgba(10 + 20 * x, 5 + 20 * y, blue, 255); }; };
    put_rgba8(vram_va, 8, 8, tinted(1));
    put_rgba8(vram_va + 0x1000, 8, 8, tinted(2));
    put_rgba8(vram_va + 0x2000, 8, 8, tinted(3));
    set_unit(0, vram_pa, pica_tex_rgba8, 8, 8, 0);
    set_unit(1, vram_pa + 0x1000, pica_tex_rgba8, 8, 8, 0);
    set_unit(2, vram_pa + 0x2000, pica_tex_rgba8, 8, 8, 0);
    SwFragmentIn in = fragment();
    in.tc0[0] = col_s(1, 8), in.tc0[1] = row_t(0, 8);
    in.tc1[0] = col_s(2, 8), in.tc1[1] = row_t(0, 8);
    in.tc2[0] = col_s(3, 8), in.tc2[1] = row_t(0, 8);
    f32 out[4][4];
    sw_tex_sample_units(in, out);
    struct {
        u32 column, blue;
    } want[3] = {{1, 1}, {2, 2}, {3, 3}};
    for (int u = 0; u < 3; u++) {
        EXPECT_EQ(out[u][0], f32(10 + 20 * want[u].column) / 255.0f) << "unit " << u;
        EXPECT_EQ(out[u][2], f32(want[u].blue) / 255.0f) << "unit " << u;
    }
    // The procedural unit reads as a unit that is off.
    EXPECT_EQ(out[3][0], 0.0f);
    EXPECT_EQ(out[3][3], 1.0f);

    // Bit 13: unit 2 at the second pair of coordinates.
    pica_regs.reg[0x080] |= 1u << 13;
    sw_tex_sample_units(in, out);
    EXPECT_EQ(out[2][0], f32(10 + 20 * 2) / 255.0f);
    EXPECT_EQ(out[2][2], 3.0f / 255.0f);

    // A unit that is off gives (0, 0, 0, 1) whatever its registers hold.
    pica_regs.reg[0x080] = 0x5;
    sw_tex_sample_units(in, out);
    EXPECT_EQ(out[0][2], 1.0f / 255.0f);
    for (int i = 0; i < 3; i++) EXPECT_EQ(out[1][i], 0.0f);
    EXPECT_EQ(out[1][3], 1.0f);
    EXPECT_EQ(out[2][2], 3.0f / 255.0f);
}

}  // namespace

// The rasteriser samples a batch of fragments through the sampler that the
// unit's format and filter chose (RGBA8 decoding its texels itself): each
// lane must be the one sample exactly, in every wrap mode, for coordinates
// anywhere (outside the texture, not numbers), and the lanes past the
// batch's fragments 0.
TEST_F(SwTex, ABatchSamplesEachLaneExactlyAsOneSample) {
    u8* bytes = guest_bytes(vram_va, 24 * 8 * 4);
    for (u32 i = 0; i < 24 * 8 * 4; i++) bytes[i] = u8(i * 37 + (i >> 3) * 11);
    const f32 odd[] = {std::numeric_limits<f32>::quiet_NaN(), std::numeric_limits<f32>::infinity(), -1e30f, 1.0f, 0.0f};
    // Wrap modes of s and t: each mode, and both repeating (with sides that
    // are powers of two and one that is not).
    const u32 wraps[][2] = {{0, 1}, {1, 3}, {3, 0}, {2, 2}, {6, 2}, {2, 7}, {2, 0}};
    for (u32 format :
         {u32(pica_tex_rgba8), u32(pica_tex_rgb565), u32(pica_tex_ia8), u32(pica_tex_i4), u32(pica_tex_etc1)}) {
        for (u32 side_w : {16u, 24u}) {
            for (const auto& wrap : wraps) {
                for (bool linear : {false, true}) {
                    set_unit(0, vram_pa, format, side_w, 8, param_of(wrap[0], wrap[1], linear), border_word);
                    // The unit as it is read, and with the 8-lane samplers
                    // where the host has them.
                    SwTexUnits units{};
                    sw_tex_unit(0, &units.unit[0]);
                    units.unit[1] = units.unit[0];
                    if (sw_lanes_wide_host()) sw_tex_units_wide(&units);
                    ASSERT_NE(units.unit[0].data, nullptr);
                    for (int pass = 0; pass < 8; pass++) {
                        const SwTexUnit& unit = units.unit[pass & 1];
                        const int n = pass & 2 ? 5 : sw_tev_batch;
                        // Coordinates far out and fractions on both sides of
                        // a texel's edge; odd values in two lanes but in
                        // passes 4-7.
                        f32 s[sw_tev_batch], t[sw_tev_batch];
                        for (int k = 0; k < sw_tev_batch; k++) {
                            s[k] = -1.3f + 0.47f * f32(k) + 0.013f * f32(format);
                            t[k] = 2.1f - 0.61f * f32(k);
                        }
                        if (pass < 4) {
                            s[1] = odd[wrap[0] % 5];
                            t[3] = odd[(wrap[1] + 2) % 5];
                        } else {
                            s[1] = -3000.01f;
                            t[3] = 1e6f;
                            s[6] = 0.5f / f32(side_w);
                            t[6] = -1e-9f;
                        }
                        SwTevColours out;
                        sw_tex_sample_batch(unit, s, t, n, &out);
                        for (int k = 0; k < sw_tev_batch; k++) {
                            f32 one[4] = {0, 0, 0, 0};
                            if (k < n) sw_tex_sample_at(unit, s[k], t[k], one);
                            for (int c = 0; c < 4; c++)
                                ASSERT_EQ(out.c[c][k], one[c])
                                    << "format " << format << " width " << side_w << " wraps " << wrap[0] << ","
                                    << wrap[1] << " linear " << linear << " pass " << pass << " lane " << k
                                    << " channel " << c;
                        }
                    }
                }
            }
        }
    }
    // A unit with no texture samples opaque white in its lanes.
    set_unit(0, 0, pica_tex_rgba8, 8, 8, 0);
    SwTexUnit white;
    sw_tex_unit(0, &white);
    const f32 st[sw_tev_batch] = {};
    SwTevColours out;
    sw_tex_sample_batch(white, st, st, 3, &out);
    for (int c = 0; c < 4; c++)
        for (int k = 0; k < sw_tev_batch; k++) EXPECT_EQ(out.c[c][k], k < 3 ? 1.0f : 0.0f);
}

// A texture pack's replacement, 16 x 4, pixel (x, row r) R = 10 x, G = 50 r:
// handed out for 8-wide textures only.
namespace {

std::vector<u8> g_replacement;
int g_replace_asked = 0;

bool fake_replace(const u8* bytes, u32 width, u32 height, u32 format, SwTexReplacement* out) {
    g_replace_asked++;
    EXPECT_NE(bytes, nullptr);
    if (width != 8 || height != 8 || format != pica_tex_rgba8) return false;
    out->rgba = g_replacement.data();
    out->width = 16;
    out->height = 4;
    out->keep = std::make_shared<int>(1);
    return true;
}

}  // namespace

TEST_F(SwTex, AReplacementIsSampledAtItsOwnSizeItsRowZeroAtSampleRowZero) {
    g_replacement.assign(16 * 4 * 4, 0);
    for (u32 r = 0; r < 4; r++)
        for (u32 x = 0; x < 16; x++) {
            u8* p = &g_replacement[(r * 16 + x) * 4];
            p[0] = u8(10 * x);
            p[1] = u8(50 * r);
            p[2] = 1;
            p[3] = 255;
        }
    put_rgba8(vram_va, 16, 8, colour_at);
    set_unit(0, vram_pa, pica_tex_rgba8, 8, 8, param_of(0, 0, false));
    sw_tex_set_replace(fake_replace);
    g_replace_asked = 0;
    SwTexUnit unit;
    sw_tex_unit(0, &unit);
    EXPECT_EQ(g_replace_asked, 1);
    EXPECT_EQ(unit.width, 16u);
    EXPECT_EQ(unit.height, 4u);
    EXPECT_NE(unit.replacement, nullptr);
    EXPECT_EQ(unit.address, vram_va) << "the guest texture's range stays for the feedback check";
    for (int r = 0; r < 4; r++)
        for (int x : {0, 3, 15}) {
            f32 out[4];
            sw_tex_sample_at(unit, col_s(x, 16), row_t(r, 4), out);
            EXPECT_FLOAT_EQ(out[0], f32(10 * x) / 255.0f) << x << "," << r;
            EXPECT_FLOAT_EQ(out[1], f32(50 * r) / 255.0f) << x << "," << r;
            // The batch sampler agrees.
            f32 s[sw_tev_batch] = {col_s(x, 16)}, t[sw_tev_batch] = {row_t(r, 4)};
            SwTevColours batch;
            sw_tex_sample_batch(unit, s, t, 1, &batch);
            EXPECT_EQ(batch.c[1][0], out[1]);
        }
    // A texture it does not replace, and no question once it is unset.
    set_unit(0, vram_pa, pica_tex_rgba8, 16, 8, param_of(0, 0, false));
    sw_tex_unit(0, &unit);
    EXPECT_EQ(unit.width, 16u);
    EXPECT_EQ(unit.replacement, nullptr);
    sw_tex_set_replace(nullptr);
    set_unit(0, vram_pa, pica_tex_rgba8, 8, 8, param_of(0, 0, false));
    sw_tex_unit(0, &unit);
    EXPECT_EQ(g_replace_asked, 2);
    EXPECT_EQ(unit.width, 8u);
    EXPECT_EQ(unit.replacement, nullptr);
}
