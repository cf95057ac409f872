// The touch screen's picture and the HUD items in the top view: a recorded
// menu frame replayed at a placement, the HUD drawn with and without a new
// capture, and what every game draw pays when nothing is replayed. The draw
// front end is a stand-in that asks pica_ov_skip_draw about a six-vertex box
// (what a renderer asks), so the figures are the command processor's own
// cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/view/pica_cp.h"
#include "gpu/view/pica_ov_internal.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 vertices_va = 0x14100000;  // FCRAM, physical 0x20100000
constexpr u32 vertices_pa = 0x20100000;
constexpr u32 touch_pa = 0x18200000;
constexpr u32 top_pa = 0x18000000;
constexpr u32 bottom_dims = 240 | 320u << 16;
constexpr u32 top_dims = 240 | 400u << 16;

struct List {
    std::vector<u32> words;

    void cmd(u32 reg, std::vector<u32> params, bool consecutive = false) {
        const u32 n = u32(params.size()) - 1;
        words.push_back(params[0]);
        words.push_back(reg | 0xFu << 16 | n << 20 | (consecutive ? 1u << 31 : 0));
        for (size_t k = 1; k < params.size(); k++) words.push_back(params[k]);
        if (n & 1) words.push_back(0);
    }
};

// A menu's frame: per draw a texture, two combiner stages, a scissor, a
// viewport offset, the attribute buffer and six 16-bit indices.
List menu_list(int draws) {
    List l;
    l.cmd(0x11D, {touch_pa / 8});
    l.cmd(0x11E, {240 | 319u << 12});
    l.cmd(0x041, {0x45E000});
    l.cmd(0x043, {0x464000});
    for (int d = 0; d < draws; d++) {
        const u32 x = u32(d) * 0x101;
        l.cmd(0x080, {0});
        for (u32 stage : {0x0C0u, 0x0C8u}) l.cmd(stage, {0x00E30003, 0, 0x00010001, 0xFF000000 | x, 0}, true);
        l.cmd(0x065, {u32(d & 1) * 3, u32(d % 40) | 10u << 16, 200 | 300u << 16}, true);
        l.cmd(0x068, {u32(d % 8)});
        l.cmd(0x200, {vertices_pa / 8, 0x0000000B, 0x10000000}, true);
        l.cmd(0x203, {0x1000 + 0x60 * u32(d % 64), 0x0, 0x10100000}, true);
        l.cmd(0x227, {0x80000000 | (0x100 + 12 * u32(d % 16))});
        l.cmd(0x228, {6});
        l.cmd(0x22F, {1});
    }
    return l;
}

// What a renderer does with a replayed draw: asks whether it is left out.
int g_drawn = 0;
void draw(int) {
    PicaVertex v[6]{};
    const f32 x = f32(g_drawn % 7) * 0.1f - 0.5f;
    for (int i = 0; i < 6; i++) {
        v[i].pos[0] = x + (i & 1) * 0.2f;
        v[i].pos[1] = -0.5f + (i >> 1) * 0.3f;
        v[i].pos[3] = 1;
    }
    const u32 slots[6] = {0, 1, 2, 3, 4, 5};
    g_drawn += pica_ov_skip_draw(v, slots, 6) ? 0 : 1;
}

void setup(int draws) {
    guest_mem_reserve();
    u8* v = guest_mem_range(vertices_va, 0x4000);
    for (u32 i = 0; i < 0x4000; i++) v[i] = u8(i * 7);
    for (u32 i = 0; i < 0x100; i += 2) {
        v[0x100 + i] = u8((i / 2) % 6);
        v[0x100 + i + 1] = 0;
    }
    PicaCalls c{};
    c.draw = draw;
    c.touch_recording = &pica_touch_recording;
    c.touch_record = pica_touch_record;
    c.touch_abandon = pica_touch_abandon;
    c.touch_draw = pica_touch_draw;
    c.eye_skip_draw = pica_eye_skip_draw;
    c.own_draws_active = pica_own_draws_active;
    c.under_dim = pica_under_dim;
    c.seq_write = pica_seq_write;
    c.order_draw = pica_order_draw;
    pica_set_calls(c);
    pica_touch_test_reset();
    pica_eye_test_reset();
    pica_ov_test_reset();
    pica_hud_test_reset();
    PicaViewCalls o{};
    o.opacity = [](TouchPlacement* p, f32* alpha) {
        *p = {30, 60, 0.75f, 0.625f};
        *alpha = 0;
        return 1;
    };
    o.hud_band = [](f32 band[4]) {
        band[0] = 0;
        band[1] = 0.15833333f;
        band[2] = band[3] = 0;
        return 1;
    };
    o.hud_item_slot = [](u32, const f32* box) { return box[0] > 0 ? 1 : -1; };
    pica_view_set_calls(o);
    // The top screen's buffer, then the menu's frame recorded and swapped in.
    pica_touch.top = {3, 0, (top_pa + 0x80000) / 8, top_pa / 8, 240 | 399u << 12, 1};
    const List list = menu_list(draws);
    pica_eye_at_transfer(0x1F300000, top_dims);
    pica_on_transfer(0x1F000000, top_dims, top_dims);
    pica_run_list(reinterpret_cast<const u8*>(list.words.data()), 0x14000000, u32(list.words.size() * 4));
    pica_eye_at_transfer(0x1F400000, bottom_dims);
    pica_on_transfer(0x1F200000, bottom_dims, bottom_dims);
    pica_eye_after_transfer(bottom_dims);
}

void BM_Replay(benchmark::State& state) {
    setup(int(state.range(0)));
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(pica_list_mutex);
        pica_ov_draw();
        benchmark::DoNotOptimize(g_drawn);
    }
    state.SetItemsProcessed(i64(state.iterations()) * state.range(0));
    state.counters["entries"] = f64(pica_touch.replay.count);
}
BENCHMARK(BM_Replay)->Arg(200)->Arg(2000)->ArgName("draws");

void BM_Hud(benchmark::State& state) {
    setup(int(state.range(0)));
    const bool capture = state.range(1) != 0;
    for (auto _ : state) {
        if (capture) pica_touch.sequence++;
        std::lock_guard<std::mutex> lock(pica_list_mutex);
        benchmark::DoNotOptimize(pica_hud_draw());
    }
    state.SetItemsProcessed(i64(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hud)->ArgsProduct({{200, 2000}, {0, 1}})->ArgNames({"draws", "capture"});

// A game draw while a frame waits to be replayed and nothing is being
// replayed: the calls of the draw path and the renderer's question.
void BM_GameDraw(benchmark::State& state) {
    setup(200);
    pica_reg_write_full(0x228, 6);
    for (auto _ : state) pica_reg_write_full(pica_reg_draw_arrays, 1);
    state.SetItemsProcessed(i64(state.iterations()));
}
BENCHMARK(BM_GameDraw);

}  // namespace

BENCHMARK_MAIN();
