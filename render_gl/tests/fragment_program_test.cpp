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
#include "gpu/tests/soft/fragment_scenes.h"
#include "gpu/tests/soft/sw_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "render_gl/fragment_constants.h"

namespace {

namespace gp = gl_programs;

using namespace fragment_scenes;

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

class PicaGlScenes : public PicaGlFragment, public ::testing::WithParamInterface<int> {};

TEST_P(PicaGlScenes, GenericSpecialisedAndBranchFreeMatchTheSoftwareRasteriser) {
    {
        const Scene& s = scenes()[GetParam()];
        SCOPED_TRACE(s.name);
        // The program harness draws without the fixed-function blend (the
        // renderer's draw tests cover it).
        if (s.blend) GTEST_SKIP() << "blending is the draw's";
        set_up(s);
        if (s.textures) {
            for (u32 u = 0; u < 3; u++) gp::set_texture(u, 8, 8, guest_texture(u));
        } else {
            gp::clear_textures();
        }
        const std::vector<PicaVertex> v = scene_quad(s);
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
            int worst_g = 0;
            for (u32 i = 0; i < want.size(); i++) worst_g = std::max(worst_g, gp::channel_diff(got[k][i], got[0][i]));
            EXPECT_LE(worst_g, 1) << "differs from the generic program";
            EXPECT_EQ(compare(got[k], want, "gl"), "");
        }
        // Something was drawn (or, for the discarding alpha test, nothing).
        const bool all_bg = std::all_of(got[1].begin(), got[1].end(), [](u32 p) { return p == background; });
        EXPECT_EQ(all_bg, std::string(s.name).find("discards") != std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, PicaGlScenes, ::testing::Range(0, int(scenes().size())),
                         [](const testing::TestParamInfo<int>& i) {
                             std::string name;
                             bool up = true;
                             for (const char* c = scenes()[i.param].name; *c; c++) {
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
