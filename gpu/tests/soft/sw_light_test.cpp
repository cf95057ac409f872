// Fragment lighting on hand-set registers and tables: a table of cases whose
// colours are worked out by hand from the lighting model, then the setup kept
// per thread against registers and tables that change between fragments.
#include "gpu/soft/sw_light.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/soft/sw_tex.h"
#include "sw_stage_test_support.h"

using namespace sw_test;

namespace {

u32* const reg = pica_regs.reg;

// A colour register from 8-bit channels: blue bits 0-7, green 10-17, red
// 20-27.
constexpr u32 colour(u32 r, u32 g, u32 b) {
    return r << 20 | g << 10 | b;
}
constexpr u32 white = colour(255, 255, 255);

// float16 and float20 words of the values the cases use.
constexpr u32 h_one = 0x3C00, h_minus_one = 0xBC00, h_three_quarters = 0x3A00;
constexpr u32 f20_one = 0x3F000, f20_quarter = 0x3D000, f20_minus_one = 0xBF000;

// A table entry: value / 4095 plus (negative ? -1 : 1) * delta / 2047 * f.
constexpr u32 entry(u32 value, u32 delta = 0, bool negative = false) {
    return value | delta << 12 | (negative ? 1u << 23 : 0u);
}
void fill(u32 table, u32 e) {
    for (u32& w : pica_tables.lighting[table]) w = e;
}

u32 block(u32 light) {
    return 0x140 + 16 * light;
}
void light_position(u32 light, u32 x, u32 y, u32 z) {
    reg[block(light) + 4] = x | y << 16;
    reg[block(light) + 5] = z;
}
// Light flags (register + 9).
constexpr u32 directional = 1, two_sided = 2, geometric0 = 4, geometric1 = 8;

// Register 0x1C4: every table, spot and distance term switched off.
constexpr u32 all_off = 0xFF000000u | 0x00FF0000u | 0x0000FF00u;
constexpr u32 d0_off = 1u << 16, d1_off = 1u << 17, fr_off = 1u << 19, rr_off = 1u << 20, rg_off = 1u << 21,
              rb_off = 1u << 22;
constexpr u32 spot_off(u32 n) {
    return 1u << (8 + n);
}
constexpr u32 distance_off(u32 n) {
    return 1u << (24 + n);
}
// Register 0x1D0-0x1D2 fields of a term (0 D0, 1 D1, 2 SP, 3 FR, 4 RB, 5 RG,
// 6 RR).
void term(u32 k, u32 input, bool is_signed = false, u32 scale = 0) {
    reg[0x1D1] = (reg[0x1D1] & ~(7u << (4 * k))) | input << (4 * k);
    reg[0x1D2] = (reg[0x1D2] & ~(7u << (4 * k))) | scale << (4 * k);
    reg[0x1D0] = (reg[0x1D0] & ~(2u << (4 * k))) | (is_signed ? 2u << (4 * k) : 0u);
}
enum : u32 { in_nh, in_vh, in_nv, in_ln, in_sp, in_cp };
enum : u32 { t_d0, t_d1, t_sp, t_fr, t_rb, t_rg, t_rr };

struct LightCase {
    const char* name;
    std::function<void(SwFragmentIn&)> setup;
    f32 primary[4], secondary[4];
};

// Before each case: lighting on, one light (light 0), configuration 0 with
// D0 and RR, every term switched off, light 0 directional along +z with no
// colour, the view vector +z, the identity quaternion.
void baseline(SwFragmentIn& in) {
    reg[0x08F] = 1;
    reg[0x1C4] = all_off;
    light_position(0, 0, 0, h_one);
    reg[block(0) + 9] = directional;
    in = fragment();
    in.view[2] = 1;
}

const f32 r2 = 1.0f / std::sqrt(2.0f);  // 1/sqrt(2)

const std::vector<LightCase>& cases() {
    static const std::vector<LightCase> list = {
        {"off_when_0x1C6_bit_0_is_set",
         [](SwFragmentIn&) {
             reg[0x1C6] = 1;
             reg[block(0) + 2] = white;
             reg[0x1C0] = white;
         },
         {0, 0, 0, 0},
         {0, 0, 0, 0}},
        {"off_without_0x08F_bit_0",
         [](SwFragmentIn&) {
             reg[0x08F] = 0;
             reg[block(0) + 2] = white;
         },
         {0, 0, 0, 0},
         {0, 0, 0, 0}},
        // One light: the permutation's slot 0 names light 3; light 0 (lit
        // the same way) would make the colour green.
        {"one_light_is_the_one_slot_0_names",
         [](SwFragmentIn&) {
             reg[0x1D9] = 0x3;
             reg[block(0) + 2] = colour(0, 255, 0);
             reg[block(3) + 2] = colour(255, 0, 0);
             light_position(3, 0, 0, h_one);
             reg[block(3) + 9] = directional;
         },
         {1, 0, 0, 1},
         {0, 0, 0, 1}},
        // L = (0, 0, 1), N' = (0, 0, 1): LN = 1, primary = diffuse + global
        // ambient + the light's ambient.
        {"diffuse_and_both_ambients",
         [](SwFragmentIn&) {
             reg[block(0) + 2] = colour(102, 51, 0);
             reg[block(0) + 3] = colour(0, 51, 0);
             reg[0x1C0] = colour(0, 0, 51);
         },
         {0.4f, 0.4f, 0.2f, 1},
         {0, 0, 0, 1}},
        // |position + V| = |(0, 0, 2)| = 2, d = 2 * 0.25 = 0.5, u = 128:
        // entry 128 with fraction 0; |position| alone would read entry 64.
        {"directional_distance_uses_position_plus_view",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~distance_off(0);
             reg[block(0) + 2] = white;
             reg[block(0) + 11] = f20_quarter;
             fill(16, 0);
             pica_tables.lighting[16][128] = entry(0x800, 0x7FF);
             pica_tables.lighting[16][64] = entry(0xFFF);
         },
         {2048.0f / 4095, 2048.0f / 4095, 2048.0f / 4095, 1},
         {0, 0, 0, 1}},
        // d = 0 * 1 - 1 < 0: entry 0 with fraction 0.
        {"negative_distance_reads_entry_0",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~distance_off(0);
             reg[block(0) + 2] = white;
             reg[block(0) + 10] = f20_minus_one;
             reg[block(0) + 11] = 0;
             fill(16, 0);
             pica_tables.lighting[16][0] = entry(0x400, 0x7FF);
         },
         {1024.0f / 4095, 1024.0f / 4095, 1024.0f / 4095, 1},
         {0, 0, 0, 1}},
        // d = 2 * 1 + 0 = 2 counts as 1: u = 256, entry 255 with fraction 1.
        {"distance_past_1_reads_the_tables_end",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~distance_off(0);
             reg[block(0) + 2] = white;
             reg[block(0) + 11] = f20_one;
             fill(16, 0);
             pica_tables.lighting[16][255] = entry(0x400, 0x200);
         },
         {1024.0f / 4095 + 512.0f / 2047, 1024.0f / 4095 + 512.0f / 2047, 1024.0f / 4095 + 512.0f / 2047, 1},
         {0, 0, 0, 1}},
        // A point light at (1, 0, 0): L = position + V = (1, 0, 1), LN =
        // 1/sqrt(2); as a directional light it would be 0.
        {"point_light_vector_is_position_plus_view",
         [](SwFragmentIn&) {
             light_position(0, h_one, 0, 0);
             reg[block(0) + 9] = 0;
             reg[block(0) + 2] = white;
         },
         {r2, r2, r2, 1},
         {0, 0, 0, 1}},
        // NH = 1 (H = (0, 0, 2)): absolute input 1.0 reads entry 255 with
        // fraction 1.
        {"absolute_input_1_reads_entry_255_with_fraction_1",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~d0_off;
             term(t_d0, in_nh);
             fill(0, 0);
             pica_tables.lighting[0][255] = entry(0x400, 0x200);
             reg[block(0) + 0] = white;
         },
         {0, 0, 0, 1},
         {1024.0f / 4095 + 512.0f / 2047, 1024.0f / 4095 + 512.0f / 2047, 1024.0f / 4095 + 512.0f / 2047, 1}},
        // V = (0, 0, -1): NV = -1, signed: j = -128, entry 128, fraction 0.
        {"signed_input_minus_1_reads_entry_128_with_fraction_0",
         [](SwFragmentIn& in) {
             in.view[2] = -1;
             reg[0x1C4] &= ~d0_off;
             term(t_d0, in_nv, true);
             fill(0, 0);
             pica_tables.lighting[0][128] = entry(0x600, 0x100);
             pica_tables.lighting[0][127] = entry(0xFFF);
             reg[block(0) + 0] = white;
         },
         {0, 0, 0, 1},
         {1536.0f / 4095, 1536.0f / 4095, 1536.0f / 4095, 1}},
        // Signed 1.0: j = 128 clamps to 127, fraction 1.
        {"signed_input_1_reads_entry_127_with_fraction_1",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~d0_off;
             term(t_d0, in_nv, true);
             fill(0, 0);
             pica_tables.lighting[0][127] = entry(0x600, 0x100, true);
             reg[block(0) + 0] = white;
         },
         {0, 0, 0, 1},
         {1536.0f / 4095 - 256.0f / 2047, 1536.0f / 4095 - 256.0f / 2047, 1536.0f / 4095 - 256.0f / 2047, 1}},
        // Scale 7 halves a term; 4 makes it 0.
        {"scale_7_halves",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~d0_off;
             term(t_d0, in_nh, false, 7);
             fill(0, entry(0x800));
             reg[block(0) + 0] = white;
         },
         {0, 0, 0, 1},
         {1024.0f / 4095, 1024.0f / 4095, 1024.0f / 4095, 1}},
        {"scale_4_is_0",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~d0_off;
             term(t_d0, in_nh, false, 4);
             fill(0, entry(0x800));
             reg[block(0) + 0] = white;
         },
         {0, 0, 0, 1},
         {0, 0, 0, 1}},
        // Configuration 1 has no D0: the zeros of table 0 are never read.
        {"configuration_1_has_no_d0",
         [](SwFragmentIn&) {
             reg[0x1C3] = 1 << 4;
             reg[0x1C4] = all_off & ~d0_off;
             fill(0, 0);
             reg[block(0) + 0] = colour(51, 102, 153);
         },
         {0, 0, 0, 1},
         {0.2f, 0.4f, 0.6f, 1}},
        // Configuration 4: specular 1 x D1 x (RR, RG, RB).
        {"specular_1_with_the_reflection_tables",
         [](SwFragmentIn&) {
             reg[0x1C3] = 4 << 4;
             reg[0x1C4] = all_off & ~(d1_off | rr_off | rg_off | rb_off);
             fill(1, entry(0x800));
             fill(6, entry(0xC00));
             fill(5, entry(0x400));
             fill(4, 0);
             reg[block(0) + 1] = white;
         },
         {0, 0, 0, 1},
         {2048.0f / 4095 * 3072.0f / 4095, 2048.0f / 4095 * 1024.0f / 4095, 0, 1}},
        // The same with RR switched off: red takes RR = 1.
        {"rr_switched_off_reads_1",
         [](SwFragmentIn&) {
             reg[0x1C3] = 4 << 4;
             reg[0x1C4] = all_off & ~(d1_off | rg_off | rb_off);
             fill(1, entry(0x800));
             fill(6, entry(0xC00));
             fill(5, entry(0x400));
             fill(4, 0);
             reg[block(0) + 1] = white;
         },
         {0, 0, 0, 1},
         {2048.0f / 4095, 2048.0f / 4095 * 1024.0f / 4095, 0, 1}},
        // Light at (0, 0, -1), one-sided: LN' = 0. Clamped highlights drop
        // the specular terms, the ambient stays.
        {"clamped_highlights_behind_the_surface_keep_only_ambient",
         [](SwFragmentIn&) {
             light_position(0, 0, 0, h_minus_one);
             reg[0x1C3] = 1u << 27;
             reg[block(0) + 0] = white;
             reg[block(0) + 2] = white;
             reg[block(0) + 3] = colour(51, 0, 0);
         },
         {0.2f, 0, 0, 1},
         {0, 0, 0, 1}},
        {"without_clamping_the_specular_stays",
         [](SwFragmentIn&) {
             light_position(0, 0, 0, h_minus_one);
             reg[block(0) + 0] = white;
             reg[block(0) + 2] = white;
             reg[block(0) + 3] = colour(51, 0, 0);
         },
         {0.2f, 0, 0, 1},
         {1, 1, 1, 1}},
        // L^ = (1, 0, -1)/sqrt(2), V^ = (0, 0.6, 0.8): two-sided LN' =
        // 1/sqrt(2); H = (0.7071, 0.6, 0.0929), |H|^2 = 0.868629, G =
        // 0.7071 / 0.868629 = 0.814049.
        {"two_sided_light_with_the_geometric_factor",
         [](SwFragmentIn& in) {
             in.view[1] = 0.75f, in.view[2] = 1;
             light_position(0, h_one, 0, h_minus_one);
             reg[block(0) + 9] = directional | two_sided | geometric0;
             reg[block(0) + 0] = white;
             reg[block(0) + 2] = white;
         },
         {r2, r2, r2, 1},
         {0.814049f, 0.814049f, 0.814049f, 1}},
        {"one_sided_the_same_light_is_dark",
         [](SwFragmentIn& in) {
             in.view[1] = 0.75f, in.view[2] = 1;
             light_position(0, h_one, 0, h_minus_one);
             reg[block(0) + 9] = directional | geometric0;
             reg[block(0) + 0] = white;
             reg[block(0) + 2] = white;
         },
         {0, 0, 0, 1},
         {0, 0, 0, 1}},
        // A quarter turn about y turns N' to +x, where the light is; the
        // quaternion is normalised first.
        {"the_quaternion_turns_the_normal",
         [](SwFragmentIn& in) {
             in.quat[0] = 0, in.quat[1] = 2 * r2, in.quat[2] = 0, in.quat[3] = 2 * r2;
             light_position(0, h_one, 0, 0);
             reg[block(0) + 2] = white;
         },
         {1, 1, 1, 1},
         {0, 0, 0, 1}},
        // Spot: SP = L^ . (0, 0, 2047) / 2047 = 1, entry 255 with fraction 1.
        {"spot_attenuation",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~spot_off(0);
             term(t_sp, in_sp);
             reg[block(0) + 7] = 2047;
             fill(8, 0);
             pica_tables.lighting[8][255] = entry(0x400, 0x100);
             reg[block(0) + 2] = white;
         },
         {1024.0f / 4095 + 256.0f / 2047, 1024.0f / 4095 + 256.0f / 2047, 1024.0f / 4095 + 256.0f / 2047, 1},
         {0, 0, 0, 1}},
        // A spot direction of length 2 gives SP = 2: the table's end (entry
        // 255 with fraction 1), not its end's difference run 257 times on.
        {"an_input_past_the_tables_end_reads_its_end",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~spot_off(0);
             term(t_sp, in_sp);
             reg[block(0) + 7] = 4094;
             fill(8, 0);
             pica_tables.lighting[8][255] = entry(0x400, 0x100);
             reg[block(0) + 2] = white;
         },
         {1024.0f / 4095 + 256.0f / 2047, 1024.0f / 4095 + 256.0f / 2047, 1024.0f / 4095 + 256.0f / 2047, 1},
         {0, 0, 0, 1}},
        // A negative spot direction (13-bit signed): SP = -1 reads entry 0
        // as an absolute input, entry 128 as a signed one.
        {"a_negative_spot_direction_is_signed",
         [](SwFragmentIn&) {
             reg[0x1C4] &= ~spot_off(0);
             term(t_sp, in_sp, true);
             reg[block(0) + 7] = 0x1FFF & u32(-2047);
             fill(8, 0);
             pica_tables.lighting[8][128] = entry(0x800);
             reg[block(0) + 2] = white;
         },
         {2048.0f / 4095, 2048.0f / 4095, 2048.0f / 4095, 1},
         {0, 0, 0, 1}},
        // Fresnel into both alphas: light 0 (LN = 1, entry 255) then light 1
        // (LN = 0, entry 0): the second light's value.
        {"fresnel_into_both_alphas_the_last_light_wins",
         [](SwFragmentIn&) {
             reg[0x1C2] = 1;
             reg[0x1D9] = 0x10;
             reg[0x1C3] = 1 << 4 | 1 << 2 | 1 << 3;
             reg[0x1C4] = all_off & ~fr_off;
             term(t_fr, in_ln);
             fill(3, entry(0x800));
             pica_tables.lighting[3][0] = entry(0x400);
             pica_tables.lighting[3][255] = entry(0xC00);
             light_position(1, h_one, 0, 0);
             reg[block(1) + 9] = directional;
         },
         {0, 0, 0, 1024.0f / 4095},
         {0, 0, 0, 1024.0f / 4095}},
        {"fresnel_the_other_order",
         [](SwFragmentIn&) {
             reg[0x1C2] = 1;
             reg[0x1D9] = 0x01;
             reg[0x1C3] = 1 << 4 | 1 << 2;
             reg[0x1C4] = all_off & ~fr_off;
             term(t_fr, in_ln);
             fill(3, entry(0x800));
             pica_tables.lighting[3][0] = entry(0x400);
             pica_tables.lighting[3][255] = entry(0xC00);
             light_position(1, h_one, 0, 0);
             reg[block(1) + 9] = directional;
         },
         {0, 0, 0, 3072.0f / 4095},
         {0, 0, 0, 1}},
        // Two lights add up, and the sums clamp to 1.
        {"two_lights_add_and_clamp",
         [](SwFragmentIn&) {
             reg[0x1C2] = 1;
             reg[0x1D9] = 0x10;
             reg[block(0) + 2] = colour(204, 102, 0);
             reg[block(1) + 2] = colour(153, 51, 0);
             light_position(1, 0, 0, h_one);
             reg[block(1) + 9] = directional;
         },
         {1, 0.6f, 0, 1},
         {0, 0, 0, 1}},
        // CP: L^ = (1, 0, 1)/sqrt(2), H^ = (0.38268, 0, 0.92388); P is H^
        // less its part along N', (1, 0, 0) normalised; T' = (1, 0, 0):
        // CP = 1, entry 255 with fraction 1.
        {"cp_projects_the_half_vector_on_the_tangent",
         [](SwFragmentIn&) {
             light_position(0, h_one, 0, h_one);
             reg[0x1C4] &= ~d0_off;
             term(t_d0, in_cp);
             fill(0, 0);
             pica_tables.lighting[0][255] = entry(0x400, 0x200);
             reg[block(0) + 0] = white;
         },
         {0, 0, 0, 1},
         {1024.0f / 4095 + 512.0f / 2047, 1024.0f / 4095 + 512.0f / 2047, 1024.0f / 4095 + 512.0f / 2047, 1}},
        // VH = V^ . H^ with L^ = (0, 0, 1), V^ = (0, 0.6, 0.8): H = (0, 0.6,
        // 1.8) = 0.6 (0, 1, 3): VH = (0.6 + 2.4) / sqrt(10) = 0.948683;
        // u = 242.8629, entry 242 with fraction 0.862924.
        {"vh_input",
         [](SwFragmentIn& in) {
             in.view[1] = 0.75f, in.view[2] = 1;
             reg[0x1C4] &= ~d0_off;
             term(t_d0, in_vh);
             fill(0, 0);
             pica_tables.lighting[0][242] = entry(0x100, 0x400);
             reg[block(0) + 0] = white;
         },
         {0, 0, 0, 1},
         {256.0f / 4095 + 1024.0f / 2047 * 0.862924f, 256.0f / 4095 + 1024.0f / 2047 * 0.862924f,
          256.0f / 4095 + 1024.0f / 2047 * 0.862924f, 1}},
    };
    return list;
}

class SwLightTable : public SwTest, public testing::WithParamInterface<size_t> {};

TEST_P(SwLightTable, GivesTheHandWorkedColours) {
    const LightCase& c = cases()[GetParam()];
    SwFragmentIn in;
    baseline(in);
    c.setup(in);
    // Once through the setup of a triangle, once as the rasteriser calls it.
    SwLightSetup setup;
    sw_light_setup(&setup);
    f32 p[4], s[4];
    sw_light_shade(setup, in, nullptr, p, s);
    for (int i = 0; i < 4; i++) {
        EXPECT_NEAR(p[i], c.primary[i], 2e-5f) << "primary " << i;
        EXPECT_NEAR(s[i], c.secondary[i], 2e-5f) << "secondary " << i;
    }
    f32 fp[4], fs[4];
    sw_light_fragment(in, fp, fs);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fp[i], p[i]);
        EXPECT_EQ(fs[i], s[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SwLightTable, testing::Range(size_t(0), cases().size()),
                         [](const testing::TestParamInfo<size_t>& i) { return std::string(cases()[i.param].name); });

using SwLight = SwTest;

// A texture of one colour in unit 0.
void bump_texture(u32 c) {
    put_rgba8(vram_va, 8, 8, [c](u32, u32) { return c; });
    set_unit(0, vram_pa, pica_tex_rgba8, 8, 8, 0);
}

TEST_F(SwLight, ANormalMapSetsTheNormal) {
    SwFragmentIn in;
    baseline(in);
    reg[block(0) + 2] = white;
    // The texel (218, 128, 255) is c = (0.709804, 0.003922, 1); with its z
    // recomputed N = (0.709804, 0.003922, sqrt(1 - 0.503822 - 0.0000154)) =
    // (.., .., 0.704388). The light along +z gives LN = N.z.
    bump_texture(rgba(218, 128, 255, 255));
    reg[0x1C3] = 1u << 28;  // normal map from unit 0
    f32 p[4], s[4];
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[0], 0.704388f, 2e-5f);
    // Kept as it is (bit 30) the normal's z is 1.
    reg[0x1C3] = 1u << 28 | 1u << 30;
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[0], 1.0f, 2e-5f);
    // Bump unit 3 is none: the normal stays (0, 0, 1).
    reg[0x1C3] = 1u << 28 | 3u << 22;
    bump_texture(rgba(255, 128, 128, 255));
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[0], 1.0f, 2e-5f);
    // The same texture through unit 0 as the normal: c = (1, 0.0039, 0.0039),
    // z recomputed to 0: LN = 0.
    reg[0x1C3] = 1u << 28;
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[0], 0.0f, 2e-5f);
    // With the bump unit off (register 0x080) its colour is (0, 0, 0): N =
    // c = (-1, -1, -1) kept as it is, LN = -1 reads as 0.
    reg[0x080] = 0;
    reg[0x1C3] = 1u << 28 | 1u << 30;
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[0], 0.0f, 2e-5f);
}

TEST_F(SwLight, ATangentMapTurnsCp) {
    SwFragmentIn in;
    baseline(in);
    light_position(0, h_one, 0, h_one);
    reg[0x1C4] &= ~d0_off;
    term(t_d0, in_cp);
    // A ramp: entry i is i * 15 / 4095, rising 15 / 2047 to the next.
    for (u32 i = 0; i < 256; i++) pica_tables.lighting[0][i] = entry(i * 15, 15);
    reg[block(0) + 0] = white;
    // P = (1, 0, 0) (see the CP case); the texel (128, 255, 128) is T =
    // (1/255, 1, 1/255): CP = 1/255, u = 1.003922: entry 1, fraction
    // 0.003922.
    bump_texture(rgba(128, 255, 128, 255));
    reg[0x1C3] = 2u << 28;
    f32 p[4], s[4];
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(s[0], 15.0f / 4095 + 15.0f / 2047 * 0.003922f, 1e-6f);
    // Without the map T' = (1, 0, 0): CP = 1.
    reg[0x1C3] = 0;
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(s[0], 255 * 15.0f / 4095 + 15.0f / 2047, 1e-5f);
}

TEST_F(SwLight, TheKeptSetupFollowsTheRegisters) {
    SwFragmentIn in;
    baseline(in);
    reg[block(0) + 2] = colour(51, 0, 0);
    f32 p[4], s[4];
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[0], 0.2f, 1e-6f);
    // Each register a draw may change between two fragments of this thread.
    reg[block(0) + 2] = colour(102, 0, 0);
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[0], 0.4f, 1e-6f) << "a light's colour";
    reg[0x1C0] = colour(0, 51, 0);
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[1], 0.2f, 1e-6f) << "the global ambient";
    reg[block(5) + 2] = colour(0, 0, 255);
    light_position(5, 0, 0, h_one);
    reg[block(5) + 9] = directional;
    reg[0x1D9] = 0x5;
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[0], 0.0f, 1e-6f) << "the permutation";
    EXPECT_NEAR(p[2], 1.0f, 1e-6f);
    reg[block(5) + 2] = colour(0, 0, 102);
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[2], 0.4f, 1e-6f) << "the block of a light named by the permutation";
    light_position(5, 0, 0, h_three_quarters);
    reg[block(5) + 9] = 0;
    // A point light at z = 0.75: L = (0, 0, 1.75), still LN = 1; distance
    // attenuation with scale 1 reads |L| = 1.75 as 1: entry 255, fraction 1.
    reg[0x1C4] &= ~distance_off(5);
    reg[block(5) + 11] = f20_one;
    fill(21, entry(0x800));
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[2], 0.4f * 2048 / 4095, 1e-6f) << "the switches";
    // Tables are read where they live.
    fill(21, entry(0x400));
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(p[2], 0.4f * 1024 / 4095, 1e-6f) << "a table";
    reg[0x1C6] = 1;
    sw_light_fragment(in, p, s);
    EXPECT_EQ(p[3], 0.0f) << "lighting off";
    reg[0x1C6] = 0;
    sw_light_fragment(in, p, s);
    EXPECT_EQ(p[3], 1.0f) << "lighting on again";
}

TEST_F(SwLight, EachThreadKeepsItsOwnSetup) {
    SwFragmentIn in;
    baseline(in);
    reg[block(0) + 2] = colour(51, 0, 0);
    f32 p[4], s[4];
    sw_light_fragment(in, p, s);
    reg[block(0) + 2] = colour(153, 0, 0);
    f32 other = 0;
    std::thread t([&] {
        f32 tp[4], ts[4];
        sw_light_fragment(in, tp, ts);
        other = tp[0];
    });
    t.join();
    sw_light_fragment(in, p, s);
    EXPECT_NEAR(other, 0.6f, 1e-6f);
    EXPECT_NEAR(p[0], 0.6f, 1e-6f);
}

TEST_F(SwLight, ViewAndQuaternionOfNoLengthStayDefined) {
    SwFragmentIn in;
    baseline(in);
    reg[block(0) + 2] = white;
    reg[block(0) + 0] = white;
    reg[0x1C4] &= ~d0_off;
    term(t_d0, in_nh);
    fill(0, entry(0x800));
    in.view[2] = 0;
    in.quat[3] = 0;
    f32 p[4], s[4];
    sw_light_fragment(in, p, s);
    // q of no length leaves N' = N; V^ = 0; H = L^: NH = 1, LN = 1.
    EXPECT_NEAR(p[0], 1.0f, 1e-6f);
    EXPECT_NEAR(s[0], 2048.0f / 4095, 1e-6f);
    in.view[0] = std::nanf("");
    sw_light_fragment(in, p, s);
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(p[i] >= 0 && p[i] <= 1) << i;
        EXPECT_TRUE(s[i] >= 0 && s[i] <= 1) << i;
    }
}

}  // namespace
