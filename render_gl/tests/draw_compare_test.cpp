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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "egl_contexts.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_gl/draw.h"
#include "render_gl/functions.h"
#include "render_gl/pica_gl.h"
#include "render_gl/state.h"
#include "render_gl/stream.h"
#include "render_gl/targets.h"
#include "soft/hw_draw_compare.h"

namespace {

using namespace hw_draw;
using namespace pglfn;

bool contexts = false;   // the EGL contexts were made
bool started = false;    // the renderer front chose and started the OpenGL renderer
std::string said;        // what the start printed
bool specialise = true;  // the start's choice of specialised fragment programs

// How the draws handed over went: dropped before the GPU, or drawn with
// vertices shaded on the CPU (by a generic or a specialised program), by
// the interpreter, or by a translated program; GPU-shaded draws sent with
// the game's vertex bytes or with the attributes fetched on the CPU.
struct Tally {
    u64 dropped = 0, cpu_generic = 0, cpu_specialised = 0, interpreted = 0, translated = 0;
    u64 raw = 0, fetched = 0;
};
Tally tally;
Tally cold;  // the first pass's, while the programs were being built

void counted_draw(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                  u32 count, u32 topology) {
    const u64 before = pica_gl_counts.draws.load();
    const u64 raw = pica_gl_stream().raw_draws, fetched = pica_gl_stream().fetched_draws;
    pica_hw_draw(vertices, fetch, slots, unique, index, count, topology);
    tally.raw += pica_gl_stream().raw_draws - raw;
    tally.fetched += pica_gl_stream().fetched_draws - fetched;
    if (pica_gl_counts.draws.load() == before) {
        tally.dropped++;
        return;
    }
    const PicaGlLastDraw& last = pica_gl_last_draw();
    if (last.vertex_kind >= 2)
        tally.translated++;
    else if (last.vertex_kind == 1)
        tally.interpreted++;
    else if (last.program == pgl.prog_pass[0] || last.program == pgl.prog_pass[1])
        tally.cpu_generic++;
    else
        tally.cpu_specialised++;
}

void gl_forget() {
    pica_hw_reset();
    pica_hw_end_list();
}

void gl_finish() {
    pica_hw_end_list();
    pica_hw_flush(colour_va, colour_va + bytes);
}

const Renderer opengl = {"gl", counted_draw, gl_forget, gl_finish};

// Waits until the compile worker has built (or failed) every program and
// translation queued so far.
void wait_for_worker() {
    for (int i = 0; i < 60000; i++) {
        bool busy = false;
        for (int n = 0; n < pica_gl_program_count() && !busy; n++) busy = pica_gl_program_at(n)->state.load() == 0;
        for (int n = 0; n < pica_gl_translation_count() && !busy; n++)
            busy = pica_gl_translation_at(n)->state.load() == 0;
        if (!busy) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the compile worker has not finished in 60 s";
}

class GlDrawPictures : public testing::Test {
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
            specialise = pgl.specialise;
        }
        said = testing::internal::GetCapturedStderr();
    }
    void SetUp() override {
        if (!contexts) GTEST_SKIP() << "no OpenGL contexts here: " << said;
        ASSERT_TRUE(started) << "the renderer front did not start the OpenGL renderer:\n" << said;
        ASSERT_EQ(pica_gl_on_gx_thread(), 1);
        std::memset(&pica_tables, 0, sizeof pica_tables);
        std::memset(&pica_shader, 0, sizeof pica_shader);
        pica_list_test_reset();
        plain_regs(&pica_regs);
        tally = cold = Tally{};
    }
    void TearDown() override {
        if (!started) return;
        plat::env_unset("VXN_VK_NO_VSGEN");
        plat::env_unset("VXN_VK_CPU_FETCH");
        switches_again();
        pgl.specialise = specialise;
        pica_hw_set_scale(1, 1);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // The draw's and the stream's switches read again at their next use.
    static void switches_again() {
        pica_hw_end_list();
        glFinish();
        pica_gl_draw_forget_for_test();
        pica_gl_stream_forget_for_test();
    }

    // Every fixture and scene through one path, once as the programs are
    // first asked for (generic ones drawing while the worker builds), once
    // more when the worker has built them all. No draw may be dropped.
    // A triangle through the pass-through vertex program, with and without
    // the fragment depth, and the worker waited for: its translation and
    // both generic programs are built.
    static void translate_first() {
        for (u32 depth_map : {1u, 0u}) {
            plain_regs(&pica_regs);
            pica_regs.reg[0x06D] = depth_map;
            draw_vertices(opengl, {at(8, 8, 0, 1, 0, 0, 1), at(56, 8, 0, 0, 1, 0, 1), at(32, 56, 0, 0, 0, 1, 1)}, 0,
                          true);
        }
        pica_hw_end_list();
        wait_for_worker();
        tally = Tally{};
    }

    // only: the fixtures to play (null: all).
    void every_fixture(bool gpu, const std::vector<std::string>* only = nullptr) {
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass == 0 ? "as the programs are asked for" : "with every program built");
            if (pass == 1) {
                wait_for_worker();
                cold = tally;
                tally = Tally{};
            }
            for (const Fixture& f : fixtures()) {
                // The fragment program draws logic operations as copies.
                if (std::string(f.name) == "logic_ops") continue;
                if (only && std::find(only->begin(), only->end(), f.name) == only->end()) continue;
                check_fixture(opengl, f, gpu, TDW_GOLDEN_DIR);
            }
            for (const LiveScene& scene : live_scenes) check_live_scene(opengl, scene, gpu);
            EXPECT_EQ(tally.dropped, 0u);
        }
    }
};

TEST_F(GlDrawPictures, TheFrontStartedTheRendererWithItsLine) {
    EXPECT_NE(said.find("pica_gl: hardware renderer on (OpenGL "), std::string::npos) << said;
    EXPECT_EQ(said.find("pica_gl: unavailable"), std::string::npos) << said;
    EXPECT_TRUE(pica_hw_draws());
    EXPECT_EQ(pica_hw_gpu_vs(), 1);
}

TEST_F(GlDrawPictures, TheRasterisersFixturesWithVerticesShadedOnTheCpu) {
    every_fixture(false);
    EXPECT_GT(tally.cpu_specialised, 0u);
    EXPECT_EQ(tally.cpu_generic, 0u) << "every program built, none generic";
    EXPECT_EQ(tally.interpreted + tally.translated, 0u);
}

// The fixtures whose vertices carry what the vertex stage hands on (a fan,
// colours and w in perspective, texture coordinates) and the fog and light
// scenes (depth, quaternions, view vectors), with the generic fragment
// programs: llvmpipe builds the interpreter anew for each fixed-function
// state, seconds each, and minutes more for its specialised programs. The
// fixed-function states are the other paths' (render_gl_program_tests
// draws a specialised interpreter program against the pass-through one).
TEST_F(GlDrawPictures, TheRasterisersFixturesWithVerticesShadedByTheGpuInterpreter) {
    plat::env_set("VXN_VK_NO_VSGEN", "1");
    switches_again();
    pgl.specialise = false;
    const std::vector<std::string> vertex_stage = {"shared_edges", "textured_quads", "gouraud_perspective"};
    every_fixture(true, &vertex_stage);
    EXPECT_GT(tally.interpreted, 0u);
    EXPECT_EQ(tally.cpu_generic + tally.cpu_specialised + tally.translated, 0u);
}

// The fixtures' one vertex program translated first: its generic programs
// draw while the specialised ones are built, never the interpreter.
TEST_F(GlDrawPictures, TheRasterisersFixturesThroughTheTranslatedProgramWithRawFetch) {
    switches_again();
    translate_first();
    every_fixture(true);
    EXPECT_EQ(cold.interpreted, 0u);
    EXPECT_GT(cold.raw, 0u);
    EXPECT_GT(tally.translated, 0u);
    EXPECT_EQ(tally.interpreted + tally.cpu_generic + tally.cpu_specialised, 0u) << "every translation built";
    EXPECT_GT(tally.raw, 0u);
    EXPECT_EQ(tally.fetched, 0u) << "the fixtures' vertices are dense and aligned";
}

TEST_F(GlDrawPictures, TheRasterisersFixturesThroughTheTranslatedProgramWithCpuFetch) {
    plat::env_set("VXN_VK_CPU_FETCH", "1");
    switches_again();
    translate_first();
    every_fixture(true);
    EXPECT_EQ(cold.interpreted, 0u);
    EXPECT_GT(tally.translated, 0u);
    EXPECT_EQ(tally.interpreted + tally.cpu_generic + tally.cpu_specialised, 0u) << "every translation built";
    EXPECT_GT(tally.fetched, 0u);
    EXPECT_EQ(tally.raw, 0u);
}

TEST_F(GlDrawPictures, TheRasterisersFixturesAtScale3WrittenBackAtTheGuestsSize) {
    pica_hw_set_scale(3, 1);
    every_fixture(false);
    EXPECT_EQ(pica_gl_tt.scale, 3);
    EXPECT_GT(tally.cpu_specialised, 0u);
    // And shaded by the translated programs, with the raw fetch.
    switches_again();
    translate_first();
    every_fixture(true);
    EXPECT_EQ(pica_gl_tt.scale, 3);
    EXPECT_GT(tally.translated, 0u);
    EXPECT_GT(tally.raw, 0u);
}

// The GX commands that read a drawn picture reach the renderer through the
// front: a texture copy of the colour buffer kept on the GPU and written
// back at a flush of its destination, and a transfer into an RGB8 frame
// buffer kept as a presented screen, whose guest bytes the VBlank makes.
TEST_F(GlDrawPictures, ACopyAndAScreenTransferOfADrawnPictureGoThroughTheFront) {
    const Fixture* blend = nullptr;
    for (const Fixture& f : fixtures())
        if (std::string(f.name) == "blend") blend = &f;
    ASSERT_NE(blend, nullptr);
    check_fixture(opengl, *blend, false, TDW_GOLDEN_DIR);
    const u8* colour = colour_bytes();
    const std::vector<u8> picture(colour, colour + bytes);

    constexpr u32 copy_at = 0x14300000, fb = 0x14340000, fb_bytes = size * size * 3;
    std::memset(guest_mem_range(copy_at, bytes), 0x55, bytes);
    // Lines of one row of tiles (64 pixels x 8 rows x 4 bytes, in 16-byte
    // units), no gaps.
    ASSERT_EQ(pica_hw_texture_copy(colour_va, copy_at, bytes, 128, 128), 1);
    EXPECT_EQ(guest_mem_range(copy_at, 1)[0], 0x55) << "kept on the GPU until its bytes are needed";
    pica_hw_flush(copy_at, copy_at + 1);
    const u8* copied = guest_mem_range(copy_at, bytes);
    EXPECT_EQ(std::vector<u8>(copied, copied + bytes), picture);

    std::memset(guest_mem_range(fb, fb_bytes), 0x55, fb_bytes);
    const u32 dim = size << 16 | size;
    ASSERT_EQ(pica_hw_screen_transfer(colour_va, fb, dim, dim, 0x1000), 1);
    u32 texture = 0;
    int w = 0, h = 0;
    pica_hw_screens_lock(1);
    EXPECT_EQ(pica_gl_screen_find(fb, &texture, &w, &h, nullptr), 1);
    pica_hw_screens_lock(0);
    EXPECT_EQ(w, int(size));
    pica_hw_poll();
    // Memory row m of the frame buffer: B, G, R of the colour buffer's
    // memory row m (window row size - 1 - m).
    const u8* out = guest_mem_range(fb, fb_bytes);
    u32 wrong = 0;
    for (u32 m = 0; m < size; m++)
        for (u32 x = 0; x < size; x++) {
            const u8* c = &picture[4 * sw_pixel_index(x, size - 1 - m, size, size)];
            const u8* o = out + (m * size + x) * 3;
            wrong += o[0] != c[1] || o[1] != c[2] || o[2] != c[3];
        }
    EXPECT_EQ(wrong, 0u) << "frame buffer pixels not the picture's";
}

}  // namespace
