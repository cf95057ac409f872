// The wide view's per-draw costs on the GX thread: the sequence for a world
// draw whose projection sits at the remembered row, the interface placement
// of a four-vertex draw classed by 256 boxes of the frame before (the screen
// state elsewhere, and in play, where the HUD rules ask the frame keys and
// the texture's signature), the frame's merge of 256 boxes, and the fade
// probe of a six-vertex draw shaded on the CPU. Run it from a Release build
// without the sanitizers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/settings.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/panels.h"
#include "game/view/state.h"
#include "game/view/wide.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/view/pica_view.h"
#include "guest/cpu/guest_mem.h"
#include "wideview_scene.h"

namespace {

constexpr u32 fcram_va = 0x14000000, fcram_pa = 0x20000000;
constexpr u32 texture_va = fcram_va + 0x40000;

void start() {
    static const bool reserved = guest_mem_reserve() == 0;
    (void)reserved;
    guest_mem_commit(fcram_va, 0x100000);
    embr_view_reset_for_test();
    embr_view_set_active(1);
    embr_view_aspect.store(2.4f);
    std::memset(&pica_regs, 0, sizeof pica_regs);
    std::memset(pica_shader.uniforms, 0, sizeof pica_shader.uniforms);
    pica_regs.reg[0x041] = 0x45E000;
    pica_regs.reg[0x043] = 0x469000;
}

// 256 boxes of a frame: a grid of small pieces in overlapping pairs, so the
// merge joins some of them.
std::vector<PanelBox> frame_boxes() {
    std::vector<PanelBox> boxes;
    for (u32 i = 0; i < embr_panel_box_limit; i++) {
        const f32 x = -0.95f + 0.118f * f32(i % 16), y = -0.95f + 0.118f * f32(i / 16 / 2 * 2);
        const f32 shift = i / 16 % 2 ? 0.03f : 0;
        boxes.push_back(PanelBox{x + shift, x + shift + 0.08f, y + shift, y + shift + 0.08f, false});
    }
    return boxes;
}

PicaVertex vertex(f32 x, f32 y) {
    PicaVertex v{};
    v.pos[0] = x;
    v.pos[1] = y;
    v.pos[3] = 1;
    return v;
}

void BM_AdjustWorldDraw(benchmark::State& state) {
    start();
    pica_regs.reg[0x107] = 0x1F41;
    const f32 p = 2.4f;
    pica_shader.uniforms[86] = PicaVec4{{0, p, 0.01f, 0}};
    pica_shader.uniforms[87] = PicaVec4{{-1, 0, 0.02f, 0}};
    pica_shader.uniforms[89] = PicaVec4{{0, 0, -1, 0}};
    f32 term = 0;
    ViewAdjust a;
    PanelClamp clamp;
    for (auto _ : state) {
        benchmark::DoNotOptimize(embr_wide_adjust_draw(nullptr, nullptr, 0, &term, &a, &clamp));
        benchmark::DoNotOptimize(a);
    }
}

void place_interface(benchmark::State& state, bool in_play) {
    start();
    // A 16 x 16 RGBA8 texture in FCRAM (1 KiB for its signature).
    std::vector<u32> words(256, 0x55AA55AAu);
    wv_sign_texture(words.data(), 16, 16, 0, 0x12345678);
    std::memcpy(guest_mem_range(texture_va, 1024), words.data(), 1024);
    pica_regs.reg[0x080] = 1;
    pica_regs.reg[0x082] = 16 << 16 | 16;
    pica_regs.reg[0x085] = (fcram_pa + 0x40000) / 8;
    if (in_play) {
        const u32 keys[] = {embr_key_play, 0x11111111, 0x22222222, 0x33333333};
        embr_state_set_frame_keys(keys, 4, false);
    }
    const std::vector<PanelBox> boxes = frame_boxes();
    embr_wide_panels_set_recorded(boxes.data(), u32(boxes.size()));
    embr_wide_frame_reset(0);
    const PicaVertex v[4] = {vertex(0.5f, 0.5f), vertex(0.6f, 0.5f), vertex(0.5f, 0.6f), vertex(0.6f, 0.6f)};
    const u32 slots[4] = {0, 1, 2, 3};
    ViewAdjust a;
    PanelClamp clamp;
    // The frame's first interface draw makes the lists; the draws timed come
    // after it.
    embr_wide_place_ui(v, slots, 4, &a.scale_x, &a.scale_y, &a.offset_x, &a.offset_y, &clamp);
    const PanelLists lists = embr_wide_panel_lists();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            embr_wide_place_ui(v, slots, 4, &a.scale_x, &a.scale_y, &a.offset_x, &a.offset_y, &clamp));
        benchmark::DoNotOptimize(a);
    }
    state.counters["panels"] = f64(lists.panel_count);
    state.counters["groups"] = f64(lists.group_count);
    embr_state_set_frame_keys(nullptr, 0, false);
}

void BM_PlaceInterfaceElsewhere(benchmark::State& state) {
    place_interface(state, false);
}
void BM_PlaceInterfaceInPlay(benchmark::State& state) {
    place_interface(state, true);
}

void BM_Merge256Boxes(benchmark::State& state) {
    start();
    const std::vector<PanelBox> boxes = frame_boxes();
    for (auto _ : state) {
        state.PauseTiming();
        embr_wide_panels_set_recorded(boxes.data(), u32(boxes.size()));
        state.ResumeTiming();
        embr_wide_panels_merge();
    }
    const PanelLists l = embr_wide_panel_lists();
    state.counters["panels"] = f64(l.panel_count);
    state.counters["groups"] = f64(l.group_count);
}

void BM_ProbeFade6(benchmark::State& state) {
    start();
    std::vector<u32> words(2048);
    TriList l = {words.data(), 0};
    wv_put_program(&l, 0);
    tri_put_vertex_buffer(&l, fcram_pa);
    tri_put(&l, 0x010, 0x12345678);
    while (l.n % 4) tri_put(&l, 0x010, 0x12345678);
    pica_run_list(reinterpret_cast<const u8*>(words.data()), 0, l.n * 4);
    // A black quad over the viewport at 0.5, as two triangles of a list.
    const WvVertex quad[6] = {
        {-1, -1, 0.5f, 1, 0, 0, 0, 0.5f, 0, 0}, {1, -1, 0.5f, 1, 0, 0, 0, 0.5f, 0, 0},
        {-1, 1, 0.5f, 1, 0, 0, 0, 0.5f, 0, 0},  {-1, 1, 0.5f, 1, 0, 0, 0, 0.5f, 0, 0},
        {1, -1, 0.5f, 1, 0, 0, 0, 0.5f, 0, 0},  {1, 1, 0.5f, 1, 0, 0, 0, 0.5f, 0, 0},
    };
    f32* out = reinterpret_cast<f32*>(guest_mem_range(fcram_va, 6 * TRI_VERTEX_BYTES));
    for (u32 i = 0; i < 6; i++) {
        const WvVertex& v = quad[i];
        const f32 values[10] = {v.x, v.y, -v.depth, v.w, v.r, v.g, v.b, v.a, v.u, v.v};
        std::memcpy(out + 10 * i, values, sizeof values);
    }
    pica_regs.reg[0x041] = 0x45E000;
    pica_regs.reg[0x043] = 0x469000;
    pica_regs.reg[pica_reg_vertex_count] = 6;
    pica_regs.reg[pica_reg_vertex_offset] = 0;
    f32 fade = 0;
    for (auto _ : state) {
        fade = embr_wide_probe_fade(0);
        benchmark::DoNotOptimize(fade);
    }
    state.counters["fade"] = f64(fade);
}

}  // namespace

BENCHMARK(BM_AdjustWorldDraw);
BENCHMARK(BM_PlaceInterfaceElsewhere);
BENCHMARK(BM_PlaceInterfaceInPlay);
BENCHMARK(BM_Merge256Boxes);
BENCHMARK(BM_ProbeFade6);
BENCHMARK_MAIN();
