// The PICA fragment program on llvmpipe: for a table of register states the
// generic, the specialised and the branch-free (GENERIC_SELECTS) builds draw
// the software rasteriser's picture of the same draw within 2 per channel
// away from edges; and the edge cases against values worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <functional>
#include <random>

#include "gl_programs_support.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/tex.h"
#include "gpu/soft/sw_raster.h"
#include "gpu/tests/soft/sw_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "render_gl/fragment_constants.h"

namespace {

namespace gp = gl_programs;

constexpr u32 tex_va = 0x14100000;  // FCRAM
constexpr u32 tex_pa = tex_va + 0x0C000000;
constexpr u32 background = 0xFF302010;

class PicaGlFragment : public ::testing::Test {
protected:
    void SetUp() override {
        GL_PROGRAMS_STARTED();
        ASSERT_EQ(guest_mem_reserve(), 0);
        std::memset(&pica_tables, 0, sizeof pica_tables);
        sw_test::plain_regs(&pica_regs);
        gp::clear_textures();
    }
    void TearDown() override {
        std::memset(&pica_tables, 0, sizeof pica_tables);
        std::memset(&pica_regs, 0, sizeof pica_regs);
    }
};

// The full-target quad (two triangles along the diagonal) with a colour,
// coordinates, quaternion and view vector that vary across it.
std::vector<PicaVertex> quad(f32 uv_lo, f32 uv_hi, bool perspective = false) {
    using sw_test::at;
    const f32 w[4] = {1, perspective ? 2.0f : 1, perspective ? 1.5f : 1, perspective ? 0.75f : 1};
    PicaVertex c[4] = {
        at(0, 0, 0.1f, 0.9f, 0.1f, 0.2f, 1.0f, w[0]),
        at(64, 0, 0.5f, 0.2f, 0.8f, 0.3f, 0.75f, w[1]),
        at(64, 64, 0.9f, 0.1f, 0.3f, 0.9f, 0.5f, w[2]),
        at(0, 64, 0.5f, 0.6f, 0.6f, 0.6f, 0.25f, w[3]),
    };
    const f32 u[4] = {uv_lo, uv_hi, uv_hi, uv_lo}, v[4] = {uv_lo, uv_lo, uv_hi, uv_hi};
    const f32 q[4][4] = {{0.3f, 0, 0, 0.95f}, {0, 0.3f, 0, 0.95f}, {-0.2f, -0.2f, 0, 0.96f}, {0, 0, 0.1f, 1}};
    for (int i = 0; i < 4; i++) {
        c[i].tc0[0] = c[i].tc1[0] = c[i].tc2[0] = u[i];
        c[i].tc0[1] = c[i].tc1[1] = c[i].tc2[1] = v[i];
        c[i].tc0_w = 1;
        for (int k = 0; k < 4; k++) c[i].quat[k] = q[i][k];
        c[i].view[0] = 0.2f * f32(i) - 0.3f;
        c[i].view[1] = 0.1f;
        c[i].view[2] = 2.0f;
    }
    return {c[0], c[1], c[2], c[0], c[2], c[3]};
}

// The quad with every vertex alike but for its position: a colour and
// texture coordinate 0 (u, v), at depth d.
std::vector<PicaVertex> flat_quad(f32 r, f32 g, f32 b, f32 a, f32 u = 0.5f, f32 v = 0.5f, f32 d = 0.5f) {
    using sw_test::at;
    std::vector<PicaVertex> q = {at(0, 0, d, r, g, b, a), at(64, 0, d, r, g, b, a),  at(64, 64, d, r, g, b, a),
                                 at(0, 0, d, r, g, b, a), at(64, 64, d, r, g, b, a), at(0, 64, d, r, g, b, a)};
    for (PicaVertex& p : q) {
        p.tc0[0] = u;
        p.tc0[1] = v;
        p.tc0_w = 1;
        p.quat[3] = 1;
        p.view[2] = 1;
    }
    return q;
}

void stage(PicaRegs& r, u32 s, u32 src, u32 ops, u32 mode, u32 constant = 0, u32 scale = 0) {
    const u32 base = s < 4 ? 0x0C0 + 8 * s : 0x0F0 + 8 * (s - 4);
    r.reg[base] = src;
    r.reg[base + 1] = ops;
    r.reg[base + 2] = mode;
    r.reg[base + 3] = constant;
    r.reg[base + 4] = scale;
}

// Lighting tables of several shapes, each entry's difference the step to
// the next; a falling fog table.
void tables() {
    for (u32 t = 0; t < pica_light_table_count; t++) {
        for (u32 i = 0; i < 256; i++) {
            auto f = [&](u32 k) {
                const f32 x = f32(k) / 255.0f;
                switch (t % 4) {
                case 0: return x;
                case 1: return x * x;
                case 2: return 1 - 0.5f * x;
                default: return 0.5f + 0.5f * std::sin(6 * x);
                }
            };
            const u32 value = u32(std::lround(f(i) * 4095));
            const f32 diff = (f(std::min(i + 1, 255u)) - f(i)) * 2047;
            const u32 mag = std::min(u32(std::lround(std::fabs(diff))), 2047u);
            pica_tables.lighting[t][i] = value | mag << 12 | (diff < 0 ? 1u << 23 : 0);
        }
    }
    for (u32 i = 0; i < 128; i++) pica_tables.fog[i] = (2047 - i * 16) << 13 | (u32(-16) & 0x1FFF);
}

u32 f16(f32 v) {
    const u32 b = std::bit_cast<u32>(v);
    if ((b & 0x7FFFFFFF) == 0) return (b >> 16) & 0x8000;
    const i32 e = i32((b >> 23) & 0xFF) - 127 + 15;
    return ((b >> 16) & 0x8000) | u32(std::clamp(e, 1, 30)) << 10 | ((b >> 13) & 0x3FF);
}

// Light id: colours, position (float16), spot direction, distance bias and
// scale (float20).
void light(PicaRegs& r, u32 id, u32 config, f32 x, f32 y, f32 z) {
    u32* l = &r.reg[0x140 + 0x10 * id];
    auto rgb = [](u32 r, u32 g, u32 b) { return r << 20 | g << 10 | b; };
    l[0] = rgb(0x30, 0x18, 0x10 + 0x08 * id);
    l[1] = rgb(0x10, 0x28, 0x20);
    l[2] = rgb(0x48, 0x38 - 0x04 * id, 0x28);
    l[3] = rgb(0x08, 0x04, 0x0C);
    l[4] = f16(x) | f16(y) << 16;
    l[5] = f16(z);
    l[6] = 0x07FF0000;  // spot direction (0, 1, 0)
    l[7] = 0;
    l[9] = config;
    l[0xA] = 0x3B000;  // bias 1/16
    l[0xB] = 0x3D000;  // scale 1/4
}

struct Scene {
    const char* name;
    std::function<void(PicaRegs&)> regs;
    bool textures = false;
    bool perspective = false;  // corners at different clip w
};

const Scene scenes[] = {
    {"vertex colour", [](PicaRegs&) {}},
    {"modulate with a constant, scaled",
     [](PicaRegs& r) { stage(r, 0, 0x00E000E0, 0, 0x00010001, 0x80C04020, 0x00010001); }},
    {"add, add signed, subtract over stages",
     [](PicaRegs& r) {
         stage(r, 0, 0x00E000E0, 0x00000000, 0x00020002, 0x20304050);
         stage(r, 1, 0x00F000F0, 0x00000000, 0x00030003, 0x40404040);
         stage(r, 2, 0x00E0F0E0, 0x00000010, 0x00050005, 0x10101010);
     }},
    {"interpolate, dot3 and multiply-add",
     [](PicaRegs& r) {
         stage(r, 0, 0x0E000E00, 0x00000000, 0x00040004, 0x60A0E020);
         stage(r, 1, 0x00E000E0, 0x00000000, 0x00000007, 0x80C08040);
         stage(r, 2, 0x0E0F0E0F, 0x00000200, 0x00080008, 0x30303030);
         stage(r, 3, 0x0E0F0E0F, 0x00003C00, 0x00090009, 0x70707070);
         stage(r, 4, 0x00F0E00F, 0x00000000, 0x00000006, 0x9090A0B0);
     }},
    {"operands: inverted, alpha and channels",
     [](PicaRegs& r) {
         stage(r, 0, 0x0000E0, 0x00001D1, 0x00010001, 0x40A0C0E0);
         stage(r, 1, 0x00F0F0F, 0x0000598, 0x00010001);
         stage(r, 2, 0x00F000F, 0x0007003, 0x00000000);
         stage(r, 3, 0x00F0F0F, 0x00054C6, 0x00010001);
     }},
    {"combiner buffer carried between stages",
     [](PicaRegs& r) {
         r.reg[0x0FD] = 0x80402010;
         r.reg[0x0E0] = 0x00000300;
         stage(r, 0, 0x000E000E, 0, 0, 0xFF0000FF);
         stage(r, 1, 0x00000000, 0, 0);
         stage(r, 2, 0x00D000D0, 0, 0x00010001, 0xFFFFFFFF);
         stage(r, 3, 0x00D0F0D0, 0, 0x00020002);
     }},
    {"alpha test greater than 128 discards alpha 0.5",
     [](PicaRegs& r) {
         stage(r, 0, 0x000E0000, 0, 0, 0x80000000);
         r.reg[0x104] = 0x00008061;
     }},
    {"fog",
     [](PicaRegs& r) {
         r.reg[0x0E0] = 0x00000005;
         r.reg[0x0E1] = 0x00C08040;
     }},
    {"fog with the flip bit",
     [](PicaRegs& r) {
         r.reg[0x0E0] = 0x00010005;
         r.reg[0x0E1] = 0x002080F0;
     }},
    {"fog of the depth divided by w",
     [](PicaRegs& r) {
         r.reg[0x06D] = 0;
         r.reg[0x0E0] = 0x00000005;
         r.reg[0x0E1] = 0x00F0F0F0;
     },
     false, true},
    {"textures with border colours",
     [](PicaRegs& r) {
         r.reg[0x080] = 0x7;
         r.reg[0x081] = 0xFF00FF00;
         r.reg[0x091] = 0x800000FF;
         r.reg[0x099] = 0xFFFF0000;
         r.reg[0x083] = 0x00001000;  // unit 0: s to the border
         r.reg[0x093] = 0x00000100;  // unit 1: t to the border
         r.reg[0x09B] = 0x00001100;  // unit 2: both
         stage(r, 0, 0x00340034, 0, 0x00010001);
         stage(r, 1, 0x005F005F, 0, 0x00010001);
     },
     true},
    {"unit 2 on unit 1's coordinates",
     [](PicaRegs& r) {
         r.reg[0x080] = 0x2005;
         r.reg[0x09B] = 0x00001100;
         r.reg[0x099] = 0xFF0080FF;
         stage(r, 0, 0x00350035, 0, 0x00020002);
     },
     true},
    {"one light, distance attenuation and spot",
     [](PicaRegs& r) {
         r.reg[0x08F] = 1;
         r.reg[0x1C2] = 0;
         r.reg[0x1C0] = 0x02008020;
         r.reg[0x1C3] = 0x00000040;  // configuration 4
         r.reg[0x1D1] = 0x2000012;
         light(r, 0, 0x0, 0.5f, 0.5f, 1.0f);
         stage(r, 0, 0x00120012, 0, 0x00020002);
     }},
    {"three lights, two-sided, directional, geometric factors",
     [](PicaRegs& r) {
         r.reg[0x08F] = 1;
         r.reg[0x1C2] = 2;
         r.reg[0x1C0] = 0x00401004;
         r.reg[0x1C3] = 0x0800008C;  // configuration 8, Fresnel into both alphas, clamped highlights
         r.reg[0x1D9] = 0x531;
         r.reg[0x1D0] = 0x0020000;  // RB signed
         r.reg[0x1D1] = 0x5340123;
         r.reg[0x1D2] = 0x0076100;
         light(r, 1, 0x2, -0.5f, 0.2f, 0.8f);
         light(r, 3, 0x5, 0.3f, -0.4f, 1.0f);
         light(r, 5, 0xE, 0.0f, 0.9f, 0.4f);
         stage(r, 0, 0x00000002, 0x00000000, 0x00000000);
     }},
    {"lighting with the tables switched off",
     [](PicaRegs& r) {
         r.reg[0x08F] = 1;
         r.reg[0x1C2] = 1;
         r.reg[0x1C3] = 0x00000040;
         r.reg[0x1C4] = 0xFFFFFFFF;
         r.reg[0x1D9] = 0x20;
         light(r, 0, 0x0, 0.0f, 0.0f, 1.0f);
         light(r, 2, 0x1, 0.3f, 0.3f, 1.0f);
         stage(r, 0, 0x00010001, 0, 0x00000000);
     }},
    {"bump mapping from unit 0 into the normal",
     [](PicaRegs& r) {
         r.reg[0x080] = 0x1;
         r.reg[0x08F] = 1;
         r.reg[0x1C2] = 0;
         r.reg[0x1C3] = 0x10000020;  // bump mode 1 from unit 0, configuration 2
         r.reg[0x1D1] = 0x0000030;
         light(r, 0, 0x1, 0.2f, 0.4f, 1.0f);
         stage(r, 0, 0x00010001, 0, 0);
     },
     true},
    {"bump normals kept unnormalised read the tables' ends",
     [](PicaRegs& r) {
         r.reg[0x080] = 0x1;
         r.reg[0x08F] = 1;
         r.reg[0x1C2] = 0;
         r.reg[0x1C3] = 0x50000040;  // bump mode 1 from unit 0 as it is, configuration 4
         r.reg[0x1D0] = 0x0000020;   // D1 signed
         r.reg[0x1D1] = 0x0000030;
         light(r, 0, 0x1, 0.2f, 0.4f, 1.0f);
         stage(r, 0, 0x00020002, 0, 0x00000000);  // the specular colour
         // The tables' last entries (255 of D0 and the reflections, 127 of
         // the signed D1) with a steep difference: an input past 1 that ran
         // it on would brighten the picture.
         for (u32 t : {0u, 4u, 5u, 6u})
             pica_tables.lighting[t][255] = (pica_tables.lighting[t][255] & 0xFFF) | 2047u << 12;
         pica_tables.lighting[1][127] = (pica_tables.lighting[1][127] & 0xFFF) | 2047u << 12;
     },
     true},
};

std::vector<u32> guest_texture(u32 seed) {
    std::vector<u8> bytes(64 * 4);
    std::mt19937 rng(seed);
    for (u8& b : bytes) b = u8(rng());
    u8* p = guest_mem_range(tex_va + seed * 0x1000, 256);
    EXPECT_NE(p, nullptr);
    if (p) std::memcpy(p, bytes.data(), bytes.size());
    std::vector<u32> out(64);
    pica_tex_decode(tex_va + seed * 0x1000, 0, 8, 8, out.data());
    return out;
}

void texture_regs(PicaRegs& r) {
    const u32 units[3][3] = {{0x082, 0x085, 0x08E}, {0x092, 0x095, 0x096}, {0x09A, 0x09D, 0x09E}};
    for (u32 u = 0; u < 3; u++) {
        r.reg[units[u][0]] = 8u << 16 | 8u;
        r.reg[units[u][1]] = (tex_pa + u * 0x1000) / 8;
        r.reg[units[u][2]] = 0;  // RGBA8
    }
}

// Away from the quad's diagonal (its one inner edge) and the border.
bool inner(u32 x, u32 row) {
    const f32 y = f32(63 - row) + 0.5f, fx = f32(x) + 0.5f;
    return std::fabs(fx - y) > 2.0f && x > 0 && x < 63 && row > 0 && row < 63;
}

// The software rasteriser's picture, upright, R lowest.
std::vector<u32> software(const std::vector<PicaVertex>& v) {
    sw_test::clear(__builtin_bswap32(background));
    sw_raster_set_parts(1);
    EXPECT_GE(sw_test::draw_list(pica_regs, v), 1);
    sw_draw_flush();
    std::vector<u32> out = sw_test::upright(sw_test::colour_va);
    for (u32& p : out) p = __builtin_bswap32(p);  // stored A, B, G, R
    return out;
}

class PicaGlScenes : public PicaGlFragment, public ::testing::WithParamInterface<int> {};

TEST_P(PicaGlScenes, GenericSpecialisedAndBranchFreeMatchTheSoftwareRasteriser) {
    {
        const Scene& s = scenes[GetParam()];
        SCOPED_TRACE(s.name);
        std::memset(&pica_tables, 0, sizeof pica_tables);
        sw_test::plain_regs(&pica_regs);
        tables();
        s.regs(pica_regs);
        if (s.textures) {
            texture_regs(pica_regs);
            for (u32 u = 0; u < 3; u++) gp::set_texture(u, 8, 8, guest_texture(u));
        } else {
            gp::clear_textures();
        }
        const std::vector<PicaVertex> v = s.textures ? quad(-0.5f, 1.5f) : quad(0, 1, s.perspective);
        const std::vector<u32> want = software(v);
        const u32 spec = gp::specialised_program(false);
        ASSERT_NE(spec, 0u);
        u32 c[pica_gl_spec_count];
        pica_gl_spec_constants(pica_regs.reg, c);
        const u32 branch_free = gp::program_with(nullptr, "#define GENERIC_SELECTS");
        const u32 branch_free_spec = gp::program_with(c, "#define GENERIC_SELECTS");
        ASSERT_NE(branch_free, 0u);
        ASSERT_NE(branch_free_spec, 0u);
        const std::vector<u32> got[4] = {
            gp::draw(gp::generic_program(false), v, background),
            gp::draw(spec, v, background),
            gp::draw(branch_free, v, background),
            gp::draw(branch_free_spec, v, background),
        };
        gp::delete_program(branch_free);
        gp::delete_program(branch_free_spec);
        const char* names[4] = {"generic", "specialised", "branch-free generic", "branch-free specialised"};
        for (int k = 0; k < 4; k++) {
            SCOPED_TRACE(names[k]);
            ASSERT_EQ(got[k].size(), want.size());
            int worst_g = 0, worst_sw = 0, bad = 0;
            u32 first_bad = ~0u;
            for (u32 i = 0; i < want.size(); i++) {
                worst_g = std::max(worst_g, gp::channel_diff(got[k][i], got[0][i]));
                if (!inner(i % 64, i / 64)) continue;
                const int d = gp::channel_diff(got[k][i], want[i]);
                worst_sw = std::max(worst_sw, d);
                if (d > 2) {
                    bad++;
                    if (first_bad == ~0u) first_bad = i;
                }
            }
            EXPECT_LE(worst_g, 1) << "differs from the generic program";
            if (first_bad != ~0u) {
                ADD_FAILURE() << bad << " pixels differ from the software rasteriser by up to " << worst_sw
                              << "; first at x " << first_bad % 64 << " row " << first_bad / 64 << std::hex << ": gl "
                              << got[k][first_bad] << " sw " << want[first_bad];
            }
        }
        // Something was drawn (or, for the discarding alpha test, nothing).
        const bool all_bg = std::all_of(got[1].begin(), got[1].end(), [](u32 p) { return p == background; });
        EXPECT_EQ(all_bg, std::string(s.name).find("discards") != std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, PicaGlScenes, ::testing::Range(0, int(std::size(scenes))),
                         [](const testing::TestParamInfo<int>& i) {
                             std::string name;
                             bool up = true;
                             for (const char* c = scenes[i.param].name; *c; c++) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += up ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
                                     up = false;
                                 } else {
                                     up = true;
                                 }
                             }
                             return name;
                         });

// ---- Edge cases against hand-worked values

// The middle pixel of both programs' pictures of a flat quad; both must
// agree and cover the whole target with one value.
void expect_flat(const std::vector<PicaVertex>& v, u32 want, int tolerance = 0) {
    const u32 programs[2] = {gp::generic_program(false), gp::specialised_program(false)};
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k ? "specialised" : "generic");
        ASSERT_NE(programs[k], 0u);
        const std::vector<u32> got = gp::draw(programs[k], v, background);
        ASSERT_EQ(got.size(), 64u * 64u);
        EXPECT_LE(gp::channel_diff(got[32 * 64 + 32], want), tolerance)
            << std::hex << "got " << got[32 * 64 + 32] << " want " << want;
        int spread = 0;
        for (u32 p : got) spread = std::max(spread, gp::channel_diff(p, got[32 * 64 + 32]));
        EXPECT_EQ(spread, 0);
    }
}

TEST_F(PicaGlFragment, ACoordinateJustPastOneOnABorderAxisTakesTheBorderColour) {
    const std::vector<u32> texels(64, 0xFF336699);
    gp::set_texture(0, 8, 8, texels);
    pica_regs.reg[0x080] = 1;
    pica_regs.reg[0x081] = 0x80FF00FF;  // border: magenta, half alpha
    stage(pica_regs, 0, 0x00030003, 0, 0);
    struct Case {
        const char* name;
        u32 param;
        f32 u, v;
        u32 want;
    } cases[] = {
        {"s 1.0001 on a border s", 0x00001000, 1.0001f, 0.5f, 0x80FF00FF},
        {"s 1.0 on a border s", 0x00001000, 1.0f, 0.5f, 0xFF336699},
        {"s -0.0001 on a border s", 0x00001000, -0.0001f, 0.5f, 0x80FF00FF},
        {"s 0.0 on a border s", 0x00001000, 0.0f, 0.5f, 0xFF336699},
        {"t 1.0001 on a border t", 0x00000100, 0.5f, 1.0001f, 0x80FF00FF},
        {"t 1.0001 on a border s only", 0x00001000, 0.5f, 1.0001f, 0xFF336699},
        {"s 1.0001 with no border", 0x00000000, 1.0001f, 0.5f, 0xFF336699},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pica_regs.reg[0x083] = c.param;
        expect_flat(flat_quad(0, 0, 0, 1, c.u, c.v), c.want);
    }
}

TEST_F(PicaGlFragment, StageZeroReadsItsThirdSourceForPrevious) {
    // A = previous (15) becomes the third source, the constant (14); with
    // previous itself it would be 0.
    stage(pica_regs, 0, 0x0E0F0E0F, 0, 0, 0xC0A06040);
    expect_flat(flat_quad(0.1f, 0.2f, 0.3f, 0.4f), 0xC0A06040);
    // Only stage 0 does it: stage 1 reading previous (times a white
    // constant) gets stage 0's result.
    stage(pica_regs, 1, 0x0E0F0E0F | 0x00E000E0, 0, 0x00010001, 0xFFFFFFFF);
    expect_flat(flat_quad(0.1f, 0.2f, 0.3f, 0.4f), 0xC0A06040);
}

TEST_F(PicaGlFragment, TheCombinerBufferLagsOneStage) {
    // Every stage before r outputs its constant K_s, stage r outputs the
    // buffer input, the ones after hand it on; stages 0-3 write the buffer.
    const u32 initial = 0x44332211;
    const u32 k[4] = {0x0A0B0C0D, 0x1A1B1C1D, 0x2A2B2C2D, 0x3A3B3C3D};
    const u32 want[6] = {0x00000000, initial, k[0], k[1], k[2], k[3]};
    for (u32 r = 0; r < 6; r++) {
        SCOPED_TRACE("stage " + std::to_string(r) + " reads the buffer");
        sw_test::plain_regs(&pica_regs);
        pica_regs.reg[0x0FD] = initial;
        pica_regs.reg[0x0E0] = 0x0000FF00;
        for (u32 s = 0; s < 6; s++) {
            if (s < r) {
                stage(pica_regs, s, 0x000E000E, 0, 0, s < 4 ? k[s] : 0);
            } else if (s == r) {
                stage(pica_regs, s, 0x000D000D, 0, 0);
            } else {
                stage(pica_regs, s, 0x000F000F, 0, 0);
            }
        }
        expect_flat(flat_quad(1, 1, 1, 1), want[r]);
    }
}

TEST_F(PicaGlFragment, AlphaOneHalfComparesAs128) {
    // floor(0.5 x 255 + 0.5) = 128.
    struct Case {
        u32 func, ref;
        bool drawn;
    } cases[] = {
        {2, 128, true},  {2, 127, false}, {3, 128, false}, {6, 127, true},
        {6, 128, false}, {7, 128, true},  {4, 129, true},  {4, 128, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("function " + std::to_string(c.func) + " reference " + std::to_string(c.ref));
        pica_regs.reg[0x104] = 1 | c.func << 4 | c.ref << 8;
        expect_flat(flat_quad(1, 0, 0, 0.5f), c.drawn ? 0x800000FFu : background, c.drawn ? 1 : 0);
    }
}

TEST_F(PicaGlFragment, FogAtDepthOneReadsEntry127WithAFractionOfOne) {
    // Depth 1 everywhere: scale 0, offset 1.
    pica_regs.reg[0x04D] = sw_test::f24(0.0f);
    pica_regs.reg[0x04E] = sw_test::f24(1.0f);
    pica_regs.reg[0x0E0] = 5;
    pica_regs.reg[0x0E1] = 0;                                        // black
    for (u32 i = 0; i < 128; i++) pica_tables.fog[i] = 2047u << 13;  // no fog
    pica_tables.fog[127] = 1023u << 13 | 512;                        // 1023/2047 + 512/2047 x 1
    pica_tables.fog[0] = 100u << 13;
    const u32 f = u32(std::floor(255.0 * 1535.0 / 2047.0 + 0.5));
    expect_flat(flat_quad(1, 1, 1, 1), 0xFF000000 | f << 16 | f << 8 | f, 1);
    // With the flip bit the index is 0, fraction 0.
    pica_regs.reg[0x0E0] = 0x10005;
    const u32 g = u32(std::floor(255.0 * 100.0 / 2047.0 + 0.5));
    expect_flat(flat_quad(1, 1, 1, 1), 0xFF000000 | g << 16 | g << 8 | g, 1);
}

TEST_F(PicaGlFragment, TheNoDepthWriteBuildDrawsTheSameColours) {
    tables();
    stage(pica_regs, 0, 0x00E000E0, 0, 0x00010001, 0x80C04020, 0x00010001);
    const std::vector<PicaVertex> v = quad(0, 1);
    const std::vector<u32> a = gp::draw(gp::generic_program(false), v, background);
    const std::vector<u32> b = gp::draw(gp::generic_program(false, true), v, background);
    const std::vector<u32> c = gp::draw(gp::specialised_program(false, true), v, background);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

}  // namespace
