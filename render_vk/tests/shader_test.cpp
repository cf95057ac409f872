// The built-in shaders on lavapipe: every module passes spirv-val; the
// pipelines of a key are made in both modes; for a table of register states
// the specialised and the generic pipeline draw the same picture, and both
// the software rasteriser's picture of the same draw within 2 per channel
// away from edges; the GPU interpreter gives the CPU vertex shader's
// vertices for the shared program table.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/tex.h"
#include "gpu/soft/sw_raster.h"
#include "gpu/tests/soft/sw_test_support.h"
#include "gpu/tests/vs_cases.h"
#include "guest/cpu/guest_mem.h"
#include "pica_draw_harness.h"
#include "render_vk/device/modes.h"
#include "render_vk/draw.h"
#include "render_vk/pipelines/builtin.h"

using namespace vkfn;

namespace {

namespace fs = std::filesystem;

TEST(PicaVkShaders, EveryBuiltinModuleIsValidSpirv) {
    if (std::system("command -v spirv-val >/dev/null 2>&1") != 0) GTEST_SKIP() << "no spirv-val here";
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("tdw-pica-spv-" + std::to_string(rd()) + std::to_string(rd()));
    ASSERT_TRUE(fs::create_directories(dir));
    const char* const names[builtin_count] = {"vs_passthrough", "vs_interp", "fs_depth", "fs_plain", "fs_simple"};
    for (bool vk11 : {true, false}) {
        for (int i = 0; i < builtin_count; i++) {
            const PicaVkSpirv s = pica_vk_builtin_spirv(PicaVkBuiltin(i), vk11);
            SCOPED_TRACE(std::string(names[i]) + (vk11 ? " 1.1" : " 1.3"));
            ASSERT_GE(s.bytes, 20u);
            ASSERT_EQ(s.bytes % 4, 0u);
            EXPECT_EQ(s.words[0], 0x07230203u);
            EXPECT_EQ(s.words[1], vk11 ? 0x00010300u : 0x00010600u);
            const fs::path file = dir / (std::string(names[i]) + (vk11 ? "-11" : "-13") + ".spv");
            FILE* f = std::fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(s.words, 1, s.bytes, f), s.bytes);
            std::fclose(f);
            const std::string cmd =
                std::string("spirv-val --target-env ") + (vk11 ? "vulkan1.1 " : "vulkan1.3 ") + file.string() + " 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }
    // The fragment builds differ by their depth output only, and both carry
    // the 38 constants: the plain build is the smaller.
    EXPECT_LT(pica_vk_builtin_spirv(builtin_fs_plain, true).bytes, pica_vk_builtin_spirv(builtin_fs_depth, true).bytes);
    fs::remove_all(dir);
}

// ---- Pictures

constexpr u32 tex_va = 0x14100000;  // FCRAM
constexpr u32 tex_pa = tex_va + 0x0C000000;
constexpr u32 background = 0xFF302010;

struct Scene {
    const char* name;
    std::function<void(PicaRegs&)> regs;
    bool textures = false;
    bool lights = false;
};

// The full-target quad (two triangles along the diagonal) with a colour,
// coordinates, quaternion and view vector that vary across it.
std::vector<PicaVertex> quad(f32 uv_lo, f32 uv_hi) {
    using sw_test::at;
    PicaVertex c[4] = {
        at(0, 0, 0.1f, 0.9f, 0.1f, 0.2f, 1.0f),
        at(64, 0, 0.5f, 0.2f, 0.8f, 0.3f, 0.75f),
        at(64, 64, 0.9f, 0.1f, 0.3f, 0.9f, 0.5f),
        at(0, 64, 0.5f, 0.6f, 0.6f, 0.6f, 0.25f),
    };
    const f32 u[4] = {uv_lo, uv_hi, uv_hi, uv_lo}, v[4] = {uv_lo, uv_lo, uv_hi, uv_hi};
    // Normals tilting away from the view (quaternions about x and y).
    const f32 q[4][4] = {{0.3f, 0, 0, 0.95f}, {0, 0.3f, 0, 0.95f}, {-0.2f, -0.2f, 0, 0.96f}, {0, 0, 0.1f, 1}};
    for (int i = 0; i < 4; i++) {
        c[i].tc0[0] = c[i].tc1[0] = c[i].tc2[0] = u[i];
        c[i].tc0[1] = c[i].tc1[1] = c[i].tc2[1] = v[i];
        c[i].tc0_w = 1;
        for (int k = 0; k < 4; k++) c[i].quat[k] = q[i][k];
        c[i].view[0] = 0.2f * f32(i) - 0.3f;
        c[i].view[1] = 0.1f;
        c[i].view[2] = 2.0f;  // towards the eye
    }
    return {c[0], c[1], c[2], c[0], c[2], c[3]};
}

// Stage s: sources, operands, modes, constant, scale.
void stage(PicaRegs& r, u32 s, u32 src, u32 ops, u32 mode, u32 constant = 0, u32 scale = 0) {
    const u32 base = s < 4 ? 0x0C0 + 8 * s : 0x0F0 + 8 * (s - 4);
    r.reg[base] = src;
    r.reg[base + 1] = ops;
    r.reg[base + 2] = mode;
    r.reg[base + 3] = constant;
    r.reg[base + 4] = scale;
}

// The lighting tables: ramps of several shapes, each entry's difference the
// step to the next.
void light_tables() {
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
    for (u32 i = 0; i < 128; i++) {
        const u32 value = 2047 - i * 16;
        pica_tables.fog[i] = value << 13 | (u32(-16) & 0x1FFF);
    }
}

// A light in slot id: colours, position (float16), distance bias and scale.
void light(PicaRegs& r, u32 id, u32 config, f32 x, f32 y, f32 z) {
    auto f16 = [](f32 v) {
        // Positive and negative halves as float16 (1.5.10).
        const u32 b = std::bit_cast<u32>(v);
        if ((b & 0x7FFFFFFF) == 0) return (b >> 16) & 0x8000;
        const i32 e = i32((b >> 23) & 0xFF) - 127 + 15;
        return ((b >> 16) & 0x8000) | u32(std::clamp(e, 1, 30)) << 10 | ((b >> 13) & 0x3FF);
    };
    u32* l = &r.reg[0x140 + 0x10 * id];
    auto rgb = [](u32 r, u32 g, u32 b) { return r << 20 | g << 10 | b; };
    l[0] = rgb(0x30, 0x18, 0x10 + 0x08 * id);  // specular 0
    l[1] = rgb(0x10, 0x28, 0x20);              // specular 1
    l[2] = rgb(0x48, 0x38 - 0x04 * id, 0x28);  // diffuse
    l[3] = rgb(0x08, 0x04, 0x0C);              // ambient
    l[4] = f16(x) | f16(y) << 16;
    l[5] = f16(z);
    l[6] = 0x07FF0000;  // spot direction (0, 1, 0)
    l[7] = 0;
    l[9] = config;
    l[0xA] = 0x3B000;  // distance bias 1/16 (float20)
    l[0xB] = 0x3D000;  // distance scale 1/4
}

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
     }},
    {"operands: inverted, alpha and channels",
     [](PicaRegs& r) {
         stage(r, 0, 0x0000E0, 0x00001D1, 0x00010001, 0x40A0C0E0);
         stage(r, 1, 0x00F0F0F, 0x0000598, 0x00010001);
         stage(r, 2, 0x00F000F, 0x0007003, 0x00000000);
     }},
    {"stage 0 source previous reads input 2",
     [](PicaRegs& r) { stage(r, 0, 0x0E0F0E0F, 0x00000000, 0x00010001, 0x6080A0C0); }},
    {"combiner buffer carried between stages",
     [](PicaRegs& r) {
         r.reg[0x0FD] = 0x80402010;
         r.reg[0x0E0] = 0x00000300;  // stages 0 and 1 write colour, 0 none alpha
         stage(r, 0, 0x000E000E, 0, 0, 0xFF0000FF);
         stage(r, 1, 0x00000000, 0, 0);
         stage(r, 2, 0x00D000D0, 0, 0x00010001, 0xFFFFFFFF);  // reads the 0x0FD colour
         stage(r, 3, 0x00D0F0D0, 0, 0x00020002);              // reads stage 0's
     }},
    {"alpha test greater than 128 discards alpha 0.5",
     [](PicaRegs& r) {
         stage(r, 0, 0x000E0000, 0, 0, 0x80000000);
         r.reg[0x104] = 0x00008061;
     }},
    {"alpha test greater or equal keeps it",
     [](PicaRegs& r) {
         stage(r, 0, 0x000E0000, 0, 0, 0x80000000);
         r.reg[0x104] = 0x00008071;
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
    {"blending with the constant",
     [](PicaRegs& r) {
         r.reg[0x100] = 1u << 8;
         r.reg[0x101] = 0xA5CD0000;  // src constant colour, dst 1 - constant ...
         r.reg[0x103] = 0x40808080;
     }},
    {"textures with border colours",
     [](PicaRegs& r) {
         r.reg[0x080] = 0x7;
         r.reg[0x081] = 0xFF00FF00;
         r.reg[0x091] = 0x800000FF;
         r.reg[0x099] = 0xFFFF0000;
         r.reg[0x083] = 0x00001000;  // unit 0: S to border
         r.reg[0x093] = 0x00000100;  // unit 1: T to border
         r.reg[0x09B] = 0x00001100;  // unit 2: both
         stage(r, 0, 0x00340034, 0, 0x00010001);
         stage(r, 1, 0x005F005F, 0, 0x00010001);
     },
     true},
    {"textures on unit 2 with unit 1's coordinates",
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
         r.reg[0x1C3] = 0x00000040;  // configuration 4: D0, D1, RB, RG, RR
         r.reg[0x1C4] = 0x00000000;
         r.reg[0x1D9] = 0x0;
         r.reg[0x1D0] = 0x0000000;
         r.reg[0x1D1] = 0x2000012;  // D0 from NV... RR from N.H
         r.reg[0x1D2] = 0x0000000;
         light(r, 0, 0x0, 0.5f, 0.5f, 1.0f);
         stage(r, 0, 0x00120012, 0, 0x00020002);
     },
     false, true},
    {"three lights, two-sided, directional, geometric factors",
     [](PicaRegs& r) {
         r.reg[0x08F] = 1;
         r.reg[0x1C2] = 2;
         r.reg[0x1C0] = 0x00401004;
         r.reg[0x1C3] = 0x0800008C;  // configuration 8, Fresnel into both alphas, clamp highlights
         r.reg[0x1C4] = 0x00FF0000 & ~(1u << 18);
         r.reg[0x1C4] = 0x00000000;
         r.reg[0x1D9] = 0x531;
         r.reg[0x1D0] = 0x0020000;  // RB's input signed
         r.reg[0x1D1] = 0x5340123;
         r.reg[0x1D2] = 0x0076100;
         light(r, 1, 0x2, -0.5f, 0.2f, 0.8f);
         light(r, 3, 0x5, 0.3f, -0.4f, 1.0f);
         light(r, 5, 0xE, 0.0f, 0.9f, 0.4f);
         stage(r, 0, 0x00000002, 0x00000000, 0x00000000);  // the specular colour
     },
     false, true},
    {"lighting with the tables switched off",
     [](PicaRegs& r) {
         r.reg[0x08F] = 1;
         r.reg[0x1C2] = 1;
         r.reg[0x1C3] = 0x00000040;
         r.reg[0x1C4] = 0xFFFFFFFF;
         r.reg[0x1D9] = 0x20;
         light(r, 0, 0x0, 0.0f, 0.0f, 1.0f);
         light(r, 2, 0x1, 0.3f, 0.3f, 1.0f);
         stage(r, 0, 0x00010001, 0, 0x00000000);  // the diffuse colour
     },
     false, true},
};

// Texture units' pictures: a pattern of 8 x 8 RGBA8 texels in guest memory,
// decoded as the renderer uploads it.
std::vector<u32> guest_texture(u32 seed) {
    std::vector<u8> bytes(64 * 4);
    std::mt19937 rng(seed);
    for (u8& b : bytes) b = u8(rng());
    u8* p = guest_mem_range(tex_va + seed * 0x1000, 256);
    EXPECT_NE(p, nullptr);
    std::memcpy(p, bytes.data(), bytes.size());
    std::vector<u32> out(64);
    pica_tex_decode(tex_va + seed * 0x1000, 0, 8, 8, out.data());
    return out;
}

void texture_regs(PicaRegs& r) {
    const u32 units[3][3] = {{0x082, 0x085, 0x08E}, {0x092, 0x095, 0x096}, {0x09A, 0x09D, 0x09E}};
    for (u32 u = 0; u < 3; u++) {
        r.reg[units[u][0]] = 8u << 16 | 8u;  // width in the high half, height in the low
        r.reg[units[u][1]] = (tex_pa + u * 0x1000) / 8;
        r.reg[units[u][2]] = 0;  // RGBA8
    }
}

int channel_diff(u32 a, u32 b) {
    int d = 0;
    for (int c = 0; c < 4; c++) d = std::max(d, std::abs(int((a >> (8 * c)) & 0xFF) - int((b >> (8 * c)) & 0xFF)));
    return d;
}

// Away from the quad's diagonal (its one inner edge) and the border.
bool inner(u32 x, u32 row) {
    const f32 y = f32(63 - row) + 0.5f, fx = f32(x) + 0.5f;
    return std::fabs(fx - y) > 2.0f && x > 0 && x < 63 && row > 0 && row < 63;
}

class PicaVkPictures : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        if (!h.start(offscreen_modes[GetParam()])) GTEST_SKIP() << h.skip;
        pica_vk_pipeline_maker_for_test(nullptr);
    }
    void TearDown() override {
        h.stop();
        EXPECT_TRUE(h.off.messages.empty()) << h.off.messages.front();
        std::memset(&pica_tables, 0, sizeof pica_tables);
        std::memset(&pica_regs, 0, sizeof pica_regs);
    }
    pica_draw::Harness h;
};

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

TEST_P(PicaVkPictures, GenericAndSpecialisedMatchTheSoftwareRasteriser) {
    for (const Scene& s : scenes) {
        SCOPED_TRACE(s.name);
        std::memset(&pica_tables, 0, sizeof pica_tables);
        sw_test::plain_regs(&pica_regs);
        light_tables();
        s.regs(pica_regs);
        if (s.textures) {
            texture_regs(pica_regs);
            for (u32 u = 0; u < 3; u++) h.set_texture(u, 8, 8, guest_texture(u));
        }
        const std::vector<PicaVertex> v = s.textures ? quad(-0.5f, 1.5f) : quad(0, 1);
        const std::vector<u32> want = software(v);

        PicaPipelineKey key;
        pica_vk_pipeline_key(&key, pica_vk_vs_passthrough, 0);
        ASSERT_EQ(key.w[5], 1u);
        const VkPipeline spec = pica_vk_create_pipeline(key);
        const VkPipeline generic = pica_vk_create_pipeline(pica_vk_generic_key(key));
        ASSERT_NE(spec, VK_NULL_HANDLE);
        ASSERT_NE(generic, VK_NULL_HANDLE);
        const std::vector<u32> got_s = h.draw(spec, v, background);
        const std::vector<u32> got_g = h.draw(generic, v, background);
        vkDestroyPipeline(video_vk.dev, spec, nullptr);
        vkDestroyPipeline(video_vk.dev, generic, nullptr);
        if (s.lights) {
            // Lighting read from the registers in a specialised pipeline
            // (the key carries only its marker) draws the same.
            pica_vk_light_spec = 0;
            PicaPipelineKey marked;
            pica_vk_pipeline_key(&marked, pica_vk_vs_passthrough, 0);
            pica_vk_light_spec = 1;
            EXPECT_EQ(marked.w[37], 0x80000000u);
            const VkPipeline m = pica_vk_create_pipeline(marked);
            ASSERT_NE(m, VK_NULL_HANDLE);
            const std::vector<u32> got_m = h.draw(m, v, background);
            vkDestroyPipeline(video_vk.dev, m, nullptr);
            int worst = 0;
            for (u32 i = 0; i < got_m.size(); i++) worst = std::max(worst, channel_diff(got_m[i], got_s[i]));
            EXPECT_LE(worst, 1) << "lighting from the registers";
        }
        ASSERT_EQ(got_s.size(), want.size());
        ASSERT_EQ(got_g.size(), want.size());
        int worst_sg = 0, worst_sw = 0, bad = 0;
        u32 first_bad = ~0u;
        for (u32 i = 0; i < want.size(); i++) {
            worst_sg = std::max(worst_sg, channel_diff(got_s[i], got_g[i]));
            if (!inner(i % 64, i / 64)) continue;
            const int d = std::max(channel_diff(got_s[i], want[i]), channel_diff(got_g[i], want[i]));
            worst_sw = std::max(worst_sw, d);
            if (d > 2) {
                bad++;
                if (first_bad == ~0u) first_bad = i;
            }
        }
        EXPECT_LE(worst_sg, 1) << "specialised and generic differ";
        if (first_bad != ~0u) {
            ADD_FAILURE() << bad << " pixels differ from the software rasteriser by up to " << worst_sw
                          << "; first at x " << first_bad % 64 << " row " << first_bad / 64 << std::hex << ": gpu "
                          << got_s[first_bad] << " sw " << want[first_bad];
        }
        // The picture is not the background: something was drawn (or, for
        // the discarding alpha test, everything is the background).
        const bool all_bg = std::all_of(got_s.begin(), got_s.end(), [](u32 p) { return p == background; });
        EXPECT_EQ(all_bg, std::string(s.name).find("discards") != std::string::npos);
    }
}

// The interpreter's vertex module in a GPU-shaded pipeline (no vertex
// input: the attributes come from the storage buffer) draws what the
// pass-through module draws from the same vertices shaded on the CPU.
TEST_P(PicaVkPictures, TheInterpreterModuleDrawsAsThePassThroughModule) {
    sw_test::plain_regs(&pica_regs);
    using namespace vs_cases;
    VsCase t;
    // o0 = v0 with its x and y scaled by c0, o1 = v1 (the colour).
    t.program = {arith(MUL, o(0), c(0), v(0), 0), arith(MOV, o(1), v(1), 0, 0), flow(END)};
    t.descriptors = {desc("xyzw")};
    t.uniforms = {{0, {{0.5f, 0.75f, 1, 1}}}};
    t.inputs = {{{0, 0, 0, 1}}, {{0, 0, 0, 1}}};
    load(t, 0x14200000);  // clears the other registers: the plain draw's back
    const PicaRegs program = pica_regs;
    sw_test::plain_regs(&pica_regs);
    for (u32 r = 0x04F; r <= 0x056; r++) pica_regs.reg[r] = program.reg[r];
    for (u32 r = 0x2B0; r <= 0x2BD; r++) pica_regs.reg[r] = program.reg[r];
    const std::vector<PicaVertex> cpu = quad(0, 1);
    std::vector<PicaVec4> attrs;
    std::vector<PicaVertex> shaded;
    for (const PicaVertex& p : cpu) {
        attrs.push_back({{p.pos[0], p.pos[1], p.pos[2], p.pos[3]}});
        attrs.push_back({{p.colour[0], p.colour[1], p.colour[2], p.colour[3]}});
        PicaVertex s{};
        s.pos[0] = p.pos[0] * 0.5f;
        s.pos[1] = p.pos[1] * 0.75f;
        s.pos[2] = p.pos[2];
        s.pos[3] = p.pos[3];
        std::memcpy(s.colour, p.colour, sizeof s.colour);
        shaded.push_back(s);
    }
    PicaPipelineKey gk, ck;
    pica_vk_pipeline_key(&gk, pica_vk_vs_interp, 1);
    pica_vk_pipeline_key(&ck, pica_vk_vs_passthrough, 0);
    EXPECT_EQ(gk.w[3] >> 24, 1u);
    const VkPipeline gp = pica_vk_create_pipeline(gk), cp = pica_vk_create_pipeline(ck);
    ASSERT_NE(gp, VK_NULL_HANDLE);
    ASSERT_NE(cp, VK_NULL_HANDLE);
    const std::vector<u32> g = h.draw(gp, {}, background, attrs, u32(cpu.size()), 2);
    const std::vector<u32> c = h.draw(cp, shaded, background);
    vkDestroyPipeline(video_vk.dev, gp, nullptr);
    vkDestroyPipeline(video_vk.dev, cp, nullptr);
    ASSERT_EQ(g.size(), c.size());
    int worst = 0;
    u32 drawn = 0;
    for (u32 i = 0; i < g.size(); i++) {
        worst = std::max(worst, channel_diff(g[i], c[i]));
        drawn += c[i] != background;
    }
    EXPECT_LE(worst, 1) << std::hex << g[32 * 64 + 32] << " " << c[32 * 64 + 32] << " " << g[10 * 64 + 10] << " "
                        << c[10 * 64 + 10];
    // The scaled quad covers the middle half by three quarters.
    EXPECT_NEAR(f64(drawn), 64 * 64 * 0.5 * 0.75, 64);
}

// Every form of a key makes a pipeline: both vertex paths, with and without
// a depth output, blending, a depth target, and the static state word.
TEST_P(PicaVkPictures, EveryFormOfAKeyIsMade) {
    sw_test::plain_regs(&pica_regs);
    struct Form {
        const char* name;
        u32 variant;
        u32 w2, w3, w4, w43;
    } forms[] = {
        {"CPU-shaded, depth output", 0, 0, 0x00000F00, 0, 0},
        {"GPU-shaded, plain depth", 1, 0, 0x01000F00, 1, 0},
        {"blending, every factor", 0, 0xFEDC0402, 0x00000F01, 0, 0},
        {"depth target", 0, 0, 0x00010700, 0, 0},
        {"static state", 0, 0, 0x00010F00, 0, 0x80000000u | 2 | 4 | 8 | 3 << 4},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        PicaPipelineKey k;
        pica_vk_pipeline_key(&k, f.variant ? pica_vk_vs_interp : pica_vk_vs_passthrough, f.variant);
        k.w[2] = f.w2;
        k.w[3] = f.w3;
        k.w[4] = f.w4;
        if (pica_vk_static_ds) k.w[43] = f.w43 ? f.w43 : 0x80000000u;
        for (const PicaPipelineKey& form : {k, pica_vk_generic_key(k)}) {
            const VkPipeline p = pica_vk_create_pipeline(form);
            EXPECT_NE(p, VK_NULL_HANDLE);
            if (p) vkDestroyPipeline(video_vk.dev, p, nullptr);
        }
    }
    // A key whose module is missing is refused with one line.
    PicaPipelineKey bad{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_create_pipeline(bad), VK_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: pipeline creation failed\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, PicaVkPictures, ::testing::Values(0, 2),
                         [](const testing::TestParamInfo<int>& i) { return offscreen_modes[i.param].name; });

}  // namespace
