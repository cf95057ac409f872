// The wide view's per-draw costs on the GX thread: the sequence for a world
// draw whose projection sits at the remembered row, the interface placement
// of a four-vertex draw classed by 256 boxes of the frame before (the screen
// state elsewhere, and in play, where the HUD rules ask the frame keys and
// the texture's signature), the frame's merge of 256 boxes, and the fade
// probe of a six-vertex draw shaded on the CPU; a HUD piece's placement in
// play with every table it searches full (the slide table, the hearts row's
// pieces, the frame's boxes), slid back to where it stood settled; and the
// touch screen's element rules for one draw the view relocates (the map's
// tab while the map is pulled up). Run it from a Release build without the
// sanitizers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/settings.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/hud.h"
#include "game/view/panels.h"
#include "game/view/state.h"
#include "game/view/touch.h"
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

void BM_PlaceHudPieceFullTables(benchmark::State& state) {
    start();
    std::vector<u32> words(256, 0x55AA55AAu);
    wv_sign_texture(words.data(), 16, 16, 0, 0x12345678);
    std::memcpy(guest_mem_range(texture_va, 1024), words.data(), 1024);
    pica_regs.reg[0x080] = 1;
    pica_regs.reg[0x082] = 16 << 16 | 16;
    pica_regs.reg[0x085] = (fcram_pa + 0x40000) / 8;
    const u32 keys[] = {embr_key_play, 0x11111111, 0x22222222, 0x33333333};
    embr_state_set_frame_keys(keys, 4, false);
    const std::vector<PanelBox> boxes = frame_boxes();
    PicaVertex v[4] = {vertex(0.5f, 0.5f), vertex(0.6f, 0.5f), vertex(0.5f, 0.6f), vertex(0.6f, 0.6f)};
    const u32 slots[4] = {0, 1, 2, 3};
    ViewAdjust a;
    PanelClamp clamp;
    // The piece settles in its corner over the frames.
    for (int i = 0; i < 30; i++) {
        embr_wide_panels_set_recorded(boxes.data(), u32(boxes.size()));
        embr_wide_frame_reset(0);
        embr_wide_place_ui(v, slots, 4, &a.scale_x, &a.scale_y, &a.offset_x, &a.offset_y, &clamp);
    }
    // The hearts row's pieces fill up with pieces of the same frame.
    for (u32 i = 0; i < embr_hud_row_piece_limit; i++) {
        const f32 x0 = -0.9f + 0.05f * f32(i);
        const HudPiece p{x0, x0 + 0.04f, 0.5f, 0.6f, x0 + 0.02f, 0.55f, 1, 1, 0.55f, x0 + 0.02f, 0,
                         16, 16,         0,    4,    0,          1,     1, 1, 1,     false};
        f32 sx, sy, ox, oy;
        embr_hud_place_piece(p, &sx, &sy, &ox, &oy);
    }
    // The slide table full, the piece's own entry last.
    std::vector<HudSlideEntry> slides(embr_hud_slide_limit);
    const HudSlideEntry* now = embr_hud_slides();
    for (u32 i = 0; i < embr_hud_slide_limit; i++)
        if (now[i].signature && now[i].settled) slides.back() = now[i];
    for (u32 i = 0; i + 1 < embr_hud_slide_limit; i++) {
        slides[i] = slides.back();
        slides[i].signature = 0x40000000 + i;
    }
    embr_hud_set_slides(slides.data(), embr_hud_slide_limit);
    // Drawn 0.02 off its place: slid back.
    for (PicaVertex& p : v) p.pos[0] += 0.02f;
    int result = 0;
    for (auto _ : state) {
        embr_hud_picture_reset(0);
        result = embr_wide_place_ui(v, slots, 4, &a.scale_x, &a.scale_y, &a.offset_x, &a.offset_y, &clamp);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(a);
    }
    state.counters["settled"] = slides.back().settled ? 1 : 0;
    state.counters["result"] = result;
    embr_state_set_frame_keys(nullptr, 0, false);
}

void BM_TouchElementRulesRelocated(benchmark::State& state) {
    start();
    embr_touch_reset_for_test();
    const u32 keys[] = {embr_key_play, 0x11111111, 0x22222222, 0x33333333};
    embr_state_set_frame_keys(keys, 4, false);
    embr_touch_pulled_up.store(true);
    constexpr u32 map_tab = 0x967a08bb;
    embr_overlay_frame_begin();
    embr_overlay_note_element(map_tab, 0, 60, 210, 240);
    embr_overlay_frame_end();
    f32 du = 0, dv = 0;
    int skipped = 0;
    for (auto _ : state) {
        skipped = embr_overlay_skip(map_tab, 0, 60, 210, 240);
        du = embr_overlay_element_offset(map_tab, 0, 60, 210, 240, &dv);
        benchmark::DoNotOptimize(skipped);
        benchmark::DoNotOptimize(du);
        benchmark::DoNotOptimize(dv);
    }
    state.counters["du"] = du;
    state.counters["skipped"] = skipped;
    embr_touch_pulled_up.store(false);
    embr_state_set_frame_keys(nullptr, 0, false);
}

}  // namespace

BENCHMARK(BM_AdjustWorldDraw);
BENCHMARK(BM_PlaceInterfaceElsewhere);
BENCHMARK(BM_PlaceInterfaceInPlay);
BENCHMARK(BM_Merge256Boxes);
BENCHMARK(BM_ProbeFade6);
BENCHMARK(BM_PlaceHudPieceFullTables);
BENCHMARK(BM_TouchElementRulesRelocated);
BENCHMARK_MAIN();
