// What draw debugging costs a draw. With no switch set (every player's run)
// a draw is one test of a cached word: timed beside an empty call that is
// not inlined, for scale. With the frame signature on, a draw of 36 unique
// vertices (16 bytes each) in game frames of 500 draws: the uniforms, the
// registers, the tables (hashed again only when they change) and the vertex
// bytes; the lines then go to standard error (run it with 2>/dev/null).
// Run it from a build without the sanitizers (a Release build).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/draw/pica_debug.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"

namespace {

constexpr u32 vertex_at = 0x14200000;  // FCRAM
constexpr u32 colour_at = 0x1F000000;  // VRAM
constexpr u32 draw_vertices = 36;
constexpr int frame_draws = 500;

const char* const switches[] = {"VXN_FRAMESIG",    "VXN_FRAMESIG_UNI", "VXN_DRAWSTAT",    "VXN_DRAWDBG",
                                "VXN_DRAWDBG_TEX", "VXN_DRAWDBG_LIST", "VXN_SKIP_DUMP",   "VXN_DRAWDBG_BOX",
                                "VXN_DRAWDBG_UNI", "VXN_DRAWDBG_UNIL", "VXN_DRAWDBG_RAW", "VXN_DRAWDBG_VS"};

const PicaSoftRaster no_raster{[](const PicaRegs&) { return true; },
                               [](const PicaVertex&, const PicaVertex&, const PicaVertex&) { return u32(0); }, [] {}};

// One draw of the front end, so that its lists hold a real draw: the
// position straight through a one-instruction program.
void set_up_draw() {
    static const bool done = [] {
        guest_mem_reserve();
        guest_mem_commit(vertex_at, 0x10000);
        std::vector<PicaVec4> v(draw_vertices);
        for (u32 i = 0; i < draw_vertices; i++) v[i] = {{0.02f * f32(i), -0.01f * f32(i), 0.5f, 1}};
        std::memcpy(guest_mem_range(vertex_at, 0x10000), v.data(), v.size() * sizeof(PicaVec4));
        pica_shader.program[0] = 0x13u << 26;  // MOV o0, v0 (descriptor 0)
        pica_shader.program[1] = 0x22u << 26;  // END
        pica_shader.descriptors[0] = 0xF | 0x1Bu << 5 | 0x1Bu << 14;
        u32* r = pica_regs.reg;
        r[pica_reg_vs_input_map_low] = 0x76543210;
        r[pica_reg_output_count] = 1;
        r[pica_reg_vs_output_mask] = 1;
        r[pica_reg_output_map] = 0x03020100;
        r[pica_reg_attr_base] = (vertex_at + 0x0C000000) / 8;
        r[pica_reg_attr_format_low] = 0xF;
        r[pica_reg_loader_first + 2] = 16u << 16 | 1u << 28;
        r[pica_reg_colour_buffer] = (colour_at - 0x07000000) / 8;
        r[pica_reg_fb_size] = 240 | (400 - 1) << 12;
        r[pica_reg_vertex_count] = draw_vertices;
        pica_draw_set_raster(&no_raster);
        return true;
    }();
    (void)done;
    // The switches as the benchmark has set them, read at this draw.
    pica_debug_test_reset();
    pica_draw(0);
}

void no_switches() {
    for (const char* name : switches) plat::env_unset(name);
}

__attribute__((noinline)) void empty_call(u32 count, u32 topology, int shaded) {
    benchmark::DoNotOptimize(count);
    benchmark::DoNotOptimize(topology);
    benchmark::DoNotOptimize(shaded);
}

void BM_EmptyCall(benchmark::State& state) {
    for (auto _ : state) {
        empty_call(draw_vertices, 0, 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EmptyCall);

void BM_DrawDebugNoSwitch(benchmark::State& state) {
    no_switches();
    set_up_draw();
    for (auto _ : state) {
        pica_draw_debug(draw_vertices, 0, 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawDebugNoSwitch);

void BM_DrawDebugFrameSignature(benchmark::State& state) {
    no_switches();
    plat::env_set("VXN_FRAMESIG", "1");
    set_up_draw();
    int draws = 0;
    for (auto _ : state) {
        if (++draws == frame_draws) {
            draws = 0;
            gsp_frame_stats.frames.fetch_add(1, std::memory_order_relaxed);
        }
        pica_draw_debug(draw_vertices, 0, 1);
        benchmark::ClobberMemory();
    }
    no_switches();
}
BENCHMARK(BM_DrawDebugFrameSignature);

}  // namespace

BENCHMARK_MAIN();
