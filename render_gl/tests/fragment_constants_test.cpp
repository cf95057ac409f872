// The fragment program's specialisation constants from register files
// worked out by hand, and the bits that do and do not change them (and so
// the program's key); the GLSL sources' Vulkan variants build with
// glslangValidator (which defines VULKAN for its SPIR-V builds).
#include "render_gl/fragment_constants.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "render_gl/state.h"

namespace {

struct Regs {
    std::vector<u32> r = std::vector<u32>(0x300, 0);
    u32 spec[pica_gl_spec_count] = {};
    void derive() { pica_gl_spec_constants(r.data(), spec); }
};

TEST(PicaGlSpecConstants, EveryWordMaskedWithLightingOff) {
    Regs g;
    const u32 bases[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    for (u32 b : bases)
        for (u32 k = 0; k < 5; k++) g.r[b + k] = 0xFFFFFFFF;
    g.r[0x0E0] = 0xFFFFFFFF;
    g.r[0x104] = 0xFFFF;
    g.r[0x080] = 0xFFFFFFFF;
    g.r[0x083] = 0x00001000;  // unit 0: s border
    g.r[0x093] = 0x00000100;  // unit 1: t border
    g.r[0x09B] = 0x00001100;  // unit 2: both
    g.r[0x06D] = 3;
    g.r[0x08F] = 1;
    g.r[0x1C6] = 1;  // lighting switched off again
    g.r[0x1C3] = 0xFFFFFFFF;
    g.derive();
    EXPECT_EQ(g.spec[pica_gl_sc_on], 1u);
    for (u32 s = 0; s < 6; s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(g.spec[pica_gl_sc_src0 + s], 0x0FFF0FFFu);
        EXPECT_EQ(g.spec[pica_gl_sc_ops0 + s], 0x00777FFFu);
        EXPECT_EQ(g.spec[pica_gl_sc_cmb0 + s], 0x000F000Fu);
        EXPECT_EQ(g.spec[pica_gl_sc_scl0 + s], 0x00030003u);
    }
    EXPECT_EQ(g.spec[pica_gl_sc_bufcfg], 0x0001FF07u);
    EXPECT_EQ(g.spec[pica_gl_sc_alpha], 0x71u);
    EXPECT_EQ(g.spec[pica_gl_sc_texen], 0x2007u | 1u << 16 | 1u << 19 | 1u << 20 | 1u << 21);
    EXPECT_EQ(g.spec[pica_gl_sc_light], 0u);
    EXPECT_EQ(g.spec[pica_gl_sc_zbuf], 1u);
    for (int i = pica_gl_sc_lc0; i <= pica_gl_sc_lcfg; i++) EXPECT_EQ(g.spec[i], 0u) << i;
    // A disabled unit's border bits are not taken.
    g.r[0x080] = 0x2006;
    g.derive();
    EXPECT_EQ(g.spec[pica_gl_sc_texen], 0x2006u | 1u << 19 | 1u << 20 | 1u << 21);
}

TEST(PicaGlSpecConstants, LightingWordsKeepOnlyWhatTheUsedTablesAndLightsRead) {
    Regs g;
    g.r[0x08F] = 1;
    // Configuration 4 (D0, D1, RB, RG, RR; no Fresnel), the highlight clamp,
    // bump mode 1, Fresnel-alpha bits and other bits.
    g.r[0x1C3] = 0x40 | 1u << 27 | 0x10000000 | 0xC | 0xF00;
    // D1 off, light 2's spot off, a bit no table or light owns.
    g.r[0x1C4] = 1u << 17 | 1u << 10 | 1u << 31;
    g.r[0x1C2] = 1;           // two lights
    g.r[0x1D9] = 0x77777752;  // lights 2 and 5
    g.r[0x1D0] = g.r[0x1D1] = g.r[0x1D2] = 0xFFFFFFFF;
    g.r[0x149 + 16 * 2] = 0xFF;
    g.r[0x149 + 16 * 5] = 0x3;
    g.r[0x149 + 16 * 0] = 0x5;  // not in use
    g.derive();
    EXPECT_EQ(g.spec[pica_gl_sc_light], 1u);
    EXPECT_EQ(g.spec[pica_gl_sc_lc0], (0x40u | 1u << 27 | 0x10000000) & 0x78C000F0u);
    // The tables' disable bits (16, 17, 20-22) and lights 2 and 5's.
    EXPECT_EQ(g.spec[pica_gl_sc_lc1], 1u << 17 | 1u << 10);
    EXPECT_EQ(g.spec[pica_gl_sc_lnum], 1u);
    EXPECT_EQ(g.spec[pica_gl_sc_lperm], 0x52u);
    // Nibbles of D0, SP (light 5's spot is on), RB, RG, RR; not D1 (off) or FR.
    EXPECT_EQ(g.spec[pica_gl_sc_labs], 0x02220202u);
    EXPECT_EQ(g.spec[pica_gl_sc_lin], 0x07770707u);
    EXPECT_EQ(g.spec[pica_gl_sc_lscl], 0x07770707u);
    EXPECT_EQ(g.spec[pica_gl_sc_lcfg], 0xFu << 8 | 0x3u << 20);

    // Configuration 1 (FR, RR) keeps the Fresnel-alpha bits; without the
    // bump bits the bump fields are dropped; with every light's spot off
    // the SP nibble is too.
    g.r[0x1C3] = 0x10 | 0xC | 3u << 22;
    g.r[0x1C4] = 0x0000FF00;
    g.derive();
    EXPECT_EQ(g.spec[pica_gl_sc_lc0], 0x10u | 0xC);
    EXPECT_EQ(g.spec[pica_gl_sc_lc1], 1u << 10 | 1u << 13);
    EXPECT_EQ(g.spec[pica_gl_sc_lin], 0x07007000u);
    // Eight lights keep all eight permutation nibbles.
    g.r[0x1C2] = 7;
    g.derive();
    EXPECT_EQ(g.spec[pica_gl_sc_lperm], 0x77777752u & 0x77777777u);
}

// Each register bit either changes the constants and the program's key or
// changes neither, as the masks say, from random register files.
TEST(PicaGlSpecConstants, BitsOutsideTheMasksKeepTheSameProgram) {
    struct Field {
        u32 reg, mask;
    };
    std::vector<Field> fields;
    const u32 bases[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    for (u32 b : bases) {
        fields.push_back({b, 0x0FFF0FFF});
        fields.push_back({b + 1, 0x00777FFF});
        fields.push_back({b + 2, 0x000F000F});
        fields.push_back({b + 3, 0});  // the constant colour is read from the block
        fields.push_back({b + 4, 0x00030003});
    }
    fields.push_back({0x0E0, 0x0001FF07});
    fields.push_back({0x104, 0x71});
    fields.push_back({0x0FD, 0});
    fields.push_back({0x0E1, 0});
    std::mt19937 rng(59);
    for (int round = 0; round < 8; round++) {
        Regs base;
        for (u32& w : base.r) w = rng();
        base.r[0x08F] = 0;  // lighting off: its words are all 0
        base.derive();
        const u64 key = pica_gl_fragment_key(0, base.spec);
        for (const Field& f : fields) {
            for (u32 bit = 0; bit < 32; bit++) {
                Regs g = base;
                g.r[f.reg] ^= 1u << bit;
                g.derive();
                const bool changed = pica_gl_fragment_key(0, g.spec) != key;
                EXPECT_EQ(changed, ((f.mask >> bit) & 1) != 0) << std::hex << "register " << f.reg << " bit " << bit;
            }
        }
    }
}

TEST(PicaGlSources, TheVulkanVariantsBuild) {
    const std::string glslang = TDW_GLSLANG;
    std::random_device rd;
    const std::string dir = ::testing::TempDir() + "render_gl_sources_" + std::to_string(rd()) + std::to_string(rd());
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    struct Source {
        const char* name;
        const char* text;
        const char* defines;
    } sources[] = {
        {"pica.frag", pica_gl_fragment_source(), ""},
        {"pica.frag", pica_gl_fragment_source(), "-DNO_FRAG_DEPTH"},
        {"pica.frag", pica_gl_fragment_source(), "-DGENERIC_SELECTS"},
        {"pica_passthrough.vert", pica_gl_passthrough_source(), ""},
        {"pica_vs.vert", pica_gl_interpreter_source(), ""},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(std::string(s.name) + " " + s.defines);
        const std::string file = dir + "/" + s.name;
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(s.text, f);
        std::fclose(f);
        const std::string cmd = "'" + glslang + "' -V --target-env vulkan1.1 " + s.defines + " -o '" + dir +
                                "/out.spv' '" + file + "' > '" + dir + "/log.txt' 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
