// The OpenGL draw against the software rasteriser, on Mesa's llvmpipe
// through surfaceless EGL contexts, in this process: the renderer started
// by the renderer front as the OpenGL presenter's (cache files off), the
// rasteriser's register-write fixtures (gpu/tests/soft/sw_fixtures.h) drawn
// through the front's draw entry, written back into guest memory and held
// against their recorded pictures (gpu/tests/golden/) within 2 per channel
// away from edges; the fog and lighting scenes against the rasteriser
// drawing them beside. Vertices shaded on the CPU, by the GPU interpreter,
// and by the translated program with the game's own vertex bytes and with
// the attributes fetched on the CPU; at scale 1 and at scale 3 written back
// at the guest's size. Where a picture differs it is written to the working
// folder and its name printed. Skips where no EGL context can be made.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "egl_contexts.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_gl/pica_gl.h"
#include "soft/hw_draw_compare.h"

namespace {

using namespace hw_draw;

bool contexts = false;  // the EGL contexts were made
bool started = false;   // the renderer front chose and started the OpenGL renderer
std::string said;       // what the start printed

void gl_forget() {
    pica_hw_reset();
    pica_hw_end_list();
}

void gl_finish() {
    pica_hw_end_list();
    pica_hw_flush(colour_va, colour_va + bytes);
}

const Renderer opengl = {"gl", pica_hw_draw, gl_forget, gl_finish};

class PicaGlDraw : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool tried = false;
        if (tried) return;
        tried = true;
        plat::env_set("MESA_SHADER_CACHE_DISABLE", "true");
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_commit(0x1F000000, 0x600000);  // VRAM
        guest_mem_commit(0x14000000, 0x400000);  // FCRAM: the list, the attributes
        testing::internal::CaptureStderr();
        contexts = egl_contexts_make() == 0;
        if (contexts) {
            pica_gl_set_host(egl_contexts_host());
            pica_hw_set_renderers({pica_gl_renderer(), nullptr});
            PicaDrawGpuCalls calls{};
            calls.video_uses_opengl = [] { return true; };
            pica_draw_set_gpu_calls(calls);
            pica_hw_set_cache_files(false);
            started = pica_hw_select();
        }
        said = testing::internal::GetCapturedStderr();
    }
    void SetUp() override {
        if (!contexts) GTEST_SKIP() << "no OpenGL contexts here: " << said;
        ASSERT_TRUE(started) << "the renderer front did not start the OpenGL renderer:\n" << said;
        std::memset(&pica_tables, 0, sizeof pica_tables);
        std::memset(&pica_shader, 0, sizeof pica_shader);
        pica_list_test_reset();
        plain_regs(&pica_regs);
    }
    void TearDown() override {
        if (!started) return;
        plat::env_unset("VXN_VK_NO_VSGEN");
        plat::env_unset("VXN_VK_CPU_FETCH");
        pica_hw_set_scale(1, 1);
    }

    void every_fixture(bool gpu) {
        for (const Fixture& f : fixtures()) {
            // The fragment program draws logic operations as copies.
            if (std::string(f.name) == "logic_ops") continue;
            check_fixture(opengl, f, gpu, TDW_GOLDEN_DIR);
        }
        for (const LiveScene& scene : live_scenes) check_live_scene(opengl, scene, gpu);
    }
};

TEST_F(PicaGlDraw, TheStartLineSaysTheRendererIsOn) {
    EXPECT_NE(said.find("pica_gl: hardware renderer on (OpenGL "), std::string::npos) << said;
    EXPECT_EQ(said.find("pica_gl: unavailable"), std::string::npos) << said;
    EXPECT_TRUE(pica_hw_draws());
}

TEST_F(PicaGlDraw, TheRasterisersFixturesWithVerticesShadedOnTheCpu) {
    every_fixture(false);
}

TEST_F(PicaGlDraw, TheRasterisersFixturesWithVerticesShadedByTheGpuInterpreter) {
    ASSERT_EQ(pica_hw_gpu_vs(), 1);
    plat::env_set("VXN_VK_NO_VSGEN", "1");
    every_fixture(true);
}

TEST_F(PicaGlDraw, TheRasterisersFixturesThroughTheTranslatedProgramWithRawAndCpuFetch) {
    ASSERT_EQ(pica_hw_gpu_vs(), 1);
    every_fixture(true);
    plat::env_set("VXN_VK_CPU_FETCH", "1");
    every_fixture(true);
}

TEST_F(PicaGlDraw, TheRasterisersFixturesAtScale3WrittenBackAtTheGuestsSize) {
    pica_hw_set_scale(3, 1);
    every_fixture(false);
    plat::env_set("VXN_VK_NO_VSGEN", "1");
    every_fixture(true);
}

}  // namespace
