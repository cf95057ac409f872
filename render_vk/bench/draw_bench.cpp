// The GX thread's time a draw in the Vulkan draw (recording the draw, not
// the driver's work): the triangle test game's list run through the command
// processor and the draw front end into the Vulkan renderer on the CPU
// Vulkan device (lavapipe, without a window): the thread's CPU time in the
// renderer's draw entry divided by the draws collected, beside the drawing
// time the renderer front counts (wall time). Each list's write-back is
// finished after it, outside the draws. Measured with the vertices shaded on the GPU (the translated
// program, or the interpreter when shaderc is missing) and on the CPU, for
// the scene's list and for one list of 25 copies of it (100 draws). The
// list's end (the batch's end and submission) is timed apart.
//
// A timed tool: `pica_vk_draw_bench [frames] [--validation]`. Run it from a
// build without the sanitizers (a Release build). The device runs without
// the validation layer, as the program runs it: the layer checks every
// driver call, in the measured draws too, and costs more than they do.
// --validation asks for it (where installed) to check the calls.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "guest/cpu/guest_mem.h"
#include "offscreen.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "render_vk/device/modes.h"
#include "render_vk/draw.h"
#include "render_vk/pica_vk.h"
#include "render_vk/pipelines/table.h"
#include "render_vk/pipelines/translated.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/record.h"
#include "render_vk/targets/table.h"
#include "triangle_scene.h"

namespace {

constexpr u32 linear_va = 0x14000000, linear_pa = 0x20000000;
constexpr u32 list_va = linear_va + 0x3000;
constexpr u32 copies_per_list = 25;

u8* guest(u32 address, u32 length) {
    guest_mem_commit(address, length);
    return guest_mem_range(address, length);
}

// The list's end submits its batch, and its targets are written back here,
// outside the measured draws (else the next list's first bind would collect
// the write-back, which is the write-back's time, not the draw's). With
// g_open_early the next batch is opened here too: beginning its command
// buffers is the driver's work (most of a first draw's time on lavapipe).
bool g_open_early = false;
void end_list() {
    pica_hw_end_list();
    pica_hw_flush_all();
    if (g_open_early) pica_vk_bind_target();
}

// The renderer's record with its draw entry timed on the thread's CPU clock.
const PicaRendererOps* g_vk = nullptr;
PicaRendererOps g_timed;
f64 g_cpu_s = 0, g_clock_cost_s = 0;
u32 g_begun_in_draws = 0;  // batches the measured draws began
// The batch's first draws (its tables, program and change checks) apart.
f64 g_first_s = 0, g_rest_s = 0;
u64 g_firsts = 0, g_rests = 0;

void timed_draw(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index, u32 count,
                u32 topology) {
    const u32 batch = pica_vk_batch.number;
    const bool first = pica_vk_collected_draws() == 0;
    const f64 start = plat::thread_cpu_seconds();
    g_vk->draw(vertices, fetch, slots, unique, index, count, topology);
    const f64 took = plat::thread_cpu_seconds() - start - g_clock_cost_s;
    g_cpu_s += took;
    (first ? g_first_s : g_rest_s) += took;
    (first ? g_firsts : g_rests)++;
    g_begun_in_draws += pica_vk_batch.number - batch;
}

// The list's end (the batch's end: its passes recorded, its submission,
// the next set taken) on the same clock, apart from the draws.
f64 g_end_s = 0;
u64 g_ends = 0;
void timed_end_list() {
    const f64 start = plat::thread_cpu_seconds();
    g_vk->end_list();
    g_end_s += plat::thread_cpu_seconds() - start - g_clock_cost_s;
    g_ends++;
}

struct Figure {
    f64 cpu_us, wall_us;  // a draw
    u64 draws, skipped;
    f64 end_us;  // a list's end
};

Figure measure(u32 list_bytes, int frames) {
    const u64 t0 = gx_times.drawing.load(), d0 = pica_vk_draw_stats.collected.load(),
              s0 = pica_vk_draw_stats.skipped.load();
    g_cpu_s = 0;
    g_end_s = 0;
    g_ends = 0;
    for (int i = 0; i < frames; i++) pica_run_list(nullptr, list_va, list_bytes);
    const u64 draws = pica_vk_draw_stats.collected.load() - d0;
    const f64 n = f64(std::max<u64>(draws, 1));
    return {g_cpu_s * 1e6 / n, f64(gx_times.drawing.load() - t0) / 1e3 / n, draws,
            pica_vk_draw_stats.skipped.load() - s0, g_end_s * 1e6 / f64(std::max<u64>(g_ends, 1))};
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 2000;
    bool validation = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--validation") == 0)
            validation = true;
        else
            frames = std::max(1, std::atoi(argv[i]));
    }
    if (guest_mem_reserve() != 0) {
        std::fprintf(stderr, "pica_vk_draw_bench: no guest memory\n");
        return 1;
    }
    Offscreen off;
    off.validation = validation;
    if (!off.start(offscreen_modes[0])) {
        std::fprintf(stderr, "pica_vk_draw_bench: no Vulkan device: %s\n", off.skip.c_str());
        return 1;
    }
    g_vk = pica_vk_renderer();
    g_timed = *g_vk;
    g_timed.draw = timed_draw;
    g_timed.end_list = timed_end_list;
    pica_hw_set_renderers({nullptr, &g_timed});
    // What reading the clock twice costs, taken off every draw.
    {
        const f64 a = plat::thread_cpu_seconds();
        for (int i = 0; i < 10000; i++) plat::thread_cpu_seconds();
        g_clock_cost_s = (plat::thread_cpu_seconds() - a) / 10000;
    }
    if (!pica_hw_select()) {
        std::fprintf(stderr, "pica_vk_draw_bench: the Vulkan renderer did not start\n");
        return 1;
    }
    tri_make_rgba8(guest(TRI_TEX_RGBA8_VA, TRI_TEX_RGBA8_BYTES));
    tri_make_etc1(guest(TRI_TEX_ETC1_VA, TRI_TEX_ETC1_BYTES));
    tri_make_vertices(reinterpret_cast<f32*>(guest(linear_va, TRI_VERTEX_COUNT * TRI_VERTEX_BYTES)));
    std::vector<u32> one(1024);
    const u32 one_bytes = tri_build_list(one.data(), linear_pa);
    std::vector<u8> many;
    for (u32 c = 0; c < copies_per_list; c++)
        many.insert(many.end(), reinterpret_cast<const u8*>(one.data()),
                    reinterpret_cast<const u8*>(one.data()) + one_bytes);
    const u32 many_bytes = u32(many.size());

    PicaCalls calls{};
    calls.draw = pica_draw;
    calls.draw_flush = pica_draw_flush;
    calls.hw_select = pica_hw_select;
    calls.hw_end_list = end_list;
    pica_set_calls(calls);

    for (int gpu = 1; gpu >= 0; gpu--) {
        pica_vk_gpu_vs_allowed = gpu;
        // Warm up until every pipeline and module is made.
        std::memcpy(guest(list_va, one_bytes), one.data(), one_bytes);
        for (int i = 0; i < 20; i++) pica_run_list(nullptr, list_va, one_bytes);
        vsgen_wait_compiles_for_test(10000);
        pica_vk_pipeline_wait_idle_for_test();
        for (int i = 0; i < 20; i++) pica_run_list(nullptr, list_va, one_bytes);
        const u64 translated = pica_vk_draw_stats.translated.load();
        const Figure a = measure(one_bytes, frames);
        g_open_early = true;
        pica_run_list(nullptr, list_va, one_bytes);
        g_begun_in_draws = 0;
        g_first_s = g_rest_s = 0;
        g_firsts = g_rests = 0;
        const Figure e = measure(one_bytes, frames);
        g_open_early = false;
        if (g_begun_in_draws) std::printf("pica_vk_draw_bench: %u batches begun in the draws\n", g_begun_in_draws);
        const f64 first_us = g_first_s * 1e6 / f64(std::max<u64>(g_firsts, 1));
        const f64 rest_us = g_rest_s * 1e6 / f64(std::max<u64>(g_rests, 1));
        const char* path = !gpu                                                ? "shaded on the CPU"
                           : pica_vk_draw_stats.translated.load() > translated ? "translated program"
                                                                               : "GPU interpreter";
        std::memcpy(guest(list_va, many_bytes), many.data(), many_bytes);
        // Every batch set once at least: a set's stream buffers are touched
        // first when its batch needs them (page faults, not the draws').
        for (u32 i = 0; i < 2 * pica_vk_set_count; i++) pica_run_list(nullptr, list_va, many_bytes);
        const Figure b = measure(many_bytes, std::max(1, frames / 10));
        std::printf(
            "pica_vk_draw_bench: %s: the scene's list: %.2f us of CPU a draw (%.2f us on the clock; %llu "
            "draws, %llu left out), %.2f us with its batch begun before it (the batch's first draw %.2f us, the "
            "others %.2f us); a list of %u draws: %.2f us of CPU a draw (%.2f us on the clock)\n",
            path, a.cpu_us, a.wall_us, static_cast<unsigned long long>(a.draws),
            static_cast<unsigned long long>(a.skipped + e.skipped), e.cpu_us, first_us, rest_us,
            copies_per_list * TRI_DRAW_COUNT, b.cpu_us, b.wall_us);
        std::printf(
            "pica_vk_draw_bench: %s: a list's end (its batch's): %.2f us of CPU, %.2f us in the list of %u draws\n",
            path, a.end_us, b.end_us, copies_per_list * TRI_DRAW_COUNT);
    }
    pica_vk_wait_idle();
    pica_vk_shutdown_for_test();
    off.stop();
    return 0;
}
