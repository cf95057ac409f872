// The touch screen's frame through the list runner: a frame of indexed
// draws run with the recorder off (a top-screen frame) and on (the touch
// screen's frame, each draw's vertex data copied), closed by a bottom
// transfer; and the runtime's own shapes as register writes. The draw front
// end does nothing, so the figures are the command processor's own cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/view/pica_cp.h"
#include "gpu/view/pica_view_internal.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 vertices_va = 0x14100000;  // FCRAM, physical 0x20100000
constexpr u32 vertices_pa = 0x20100000;
constexpr u32 touch_pa = 0x18200000;  // the touch screen's colour buffer in VRAM
constexpr u32 bottom_dims = 240 | 320u << 16;
constexpr u32 top_dims = 240 | 400u << 16;

struct List {
    std::vector<u32> words;
    u64 writes = 0;

    void cmd(u32 reg, std::vector<u32> params, bool consecutive = false) {
        const u32 n = u32(params.size()) - 1;
        words.push_back(params[0]);
        words.push_back(reg | 0xFu << 16 | n << 20 | (consecutive ? 1u << 31 : 0));
        for (size_t k = 1; k < params.size(); k++) words.push_back(params[k]);
        if (n & 1) words.push_back(0);
        writes += params.size();
    }
};

// A menu's frame: per draw a texture, two combiner stages, a uniform
// matrix, the attribute buffer (six 16-byte vertices a draw) and six 16-bit
// indices; about 60 bytes of vertex data copied a draw.
List touch_list(int draws) {
    List l;
    l.cmd(0x11D, {touch_pa / 8});
    l.cmd(0x11E, {240 | 319u << 12});
    l.cmd(0x041, {0x45E000});  // viewport 120 x 160
    l.cmd(0x043, {0x464000});
    for (int d = 0; d < draws; d++) {
        const u32 x = u32(d) * 0x101;
        l.cmd(0x080, {0x1001});
        l.cmd(0x081, {0, 0x00200020, 0x00020004, 0x03000000 + x, 0, 0}, true);
        l.cmd(0x08E, {0x2});
        for (u32 stage : {0x0C0u, 0x0C8u}) l.cmd(stage, {0x00E30003, 0, 0x00010001, 0xFF000000 | x, 0}, true);
        std::vector<u32> uniform(15);
        for (u32 i = 0; i < 15; i++) uniform[i] = 0x3F000000 + i + x;
        l.cmd(0x2C0, {4});
        l.cmd(0x2C1, uniform);
        l.cmd(0x200, {vertices_pa / 8, 0x0000000B, 0x10000000}, true);  // one buffer of one 4-float attribute
        l.cmd(0x203, {0x1000 + 0x60 * u32(d % 64), 0x0, 0x10100000}, true);
        l.cmd(0x227, {0x80000000 | (0x100 + 12 * u32(d % 16))});
        l.cmd(0x228, {6});
        l.cmd(0x25E, {0x100});
        l.cmd(0x22F, {1});
        l.cmd(0x231, {1});
    }
    return l;
}

void setup() {
    guest_mem_reserve();
    u8* v = guest_mem_range(vertices_va, 0x4000);
    for (u32 i = 0; i < 0x4000; i++) v[i] = u8(i * 7);
    for (u32 i = 0; i < 0x100; i += 2) {  // 16-bit indices 0-5
        v[0x100 + i] = u8((i / 2) % 6);
        v[0x100 + i + 1] = 0;
    }
    PicaCalls c{};
    c.touch_recording = &pica_touch_recording;
    c.touch_record = pica_touch_record;
    c.touch_abandon = pica_touch_abandon;
    c.touch_draw = pica_touch_draw;
    c.eye_skip_draw = pica_eye_skip_draw;
    pica_set_calls(c);
    pica_touch_test_reset();
    pica_eye_test_reset();
}

// The list run with the recorder armed by a top transfer when recording is
// set, then the bottom transfer that swaps the frame in.
void run_frame(const List& list, bool recording) {
    if (recording) {
        pica_eye_at_transfer(0x1F300000, top_dims);
        pica_on_transfer(0x1F000000, top_dims, top_dims);
    }
    pica_run_list(reinterpret_cast<const u8*>(list.words.data()), 0x14000000, u32(list.words.size() * 4));
    if (recording) {
        pica_eye_at_transfer(0x1F400000, bottom_dims);
        pica_on_transfer(0x1F200000, bottom_dims, bottom_dims);
        pica_eye_after_transfer(bottom_dims);
    }
}

void BM_TouchFrame(benchmark::State& state) {
    setup();
    const List list = touch_list(int(state.range(0)));
    const bool recording = state.range(1) != 0;
    for (auto _ : state) {
        run_frame(list, recording);
        benchmark::DoNotOptimize(pica_touch.replay.count);
    }
    state.SetItemsProcessed(i64(state.iterations() * list.writes));
    state.counters["writes_per_frame"] = f64(list.writes);
    state.counters["recorded_per_frame"] = f64(pica_touch.replay.count);
}
BENCHMARK(BM_TouchFrame)->ArgsProduct({{200, 2000}, {0, 1}})->ArgNames({"draws", "recording"});

// The touch marker's two rings and the pull-up control's three: 1,200
// vertices written as immediate-mode attributes.
void BM_OwnShapes(benchmark::State& state) {
    setup();
    PicaCalls c{};
    pica_set_calls(c);
    const f32 circle[3] = {343, 34, 22}, point[3] = {160, 120, 7};
    for (auto _ : state) {
        pica_own_pull_ring(circle);
        pica_own_touch_marker(point);
        benchmark::DoNotOptimize(pica_regs.reg[pica_reg_fixed_data_first]);
    }
    state.SetItemsProcessed(i64(state.iterations() * (3 * 288 + 2 * 240)));
}
BENCHMARK(BM_OwnShapes);

}  // namespace

BENCHMARK_MAIN();
