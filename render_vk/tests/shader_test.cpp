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
#include "gpu/tests/soft/fragment_scenes.h"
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

using namespace fragment_scenes;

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

TEST_P(PicaVkPictures, GenericAndSpecialisedMatchTheSoftwareRasteriser) {
    for (const Scene& s : scenes()) {
        SCOPED_TRACE(s.name);
        set_up(s);
        if (s.textures)
            for (u32 u = 0; u < 3; u++) h.set_texture(u, 8, 8, guest_texture(u));
        const std::vector<PicaVertex> v = scene_quad(s);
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
        int worst_sg = 0;
        for (u32 i = 0; i < want.size(); i++) worst_sg = std::max(worst_sg, channel_diff(got_s[i], got_g[i]));
        EXPECT_LE(worst_sg, 1) << "specialised and generic differ";
        EXPECT_EQ(compare(got_s, want, "specialised"), "");
        EXPECT_EQ(compare(got_g, want, "generic"), "");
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
