// Vertices shaded a second on the CPU, with the table's typical program (a
// 4x4 transform, a normal transform, a colour and two texture coordinates in
// 20 instructions) and its five float attributes read from guest memory.
// One thread, and the GPU worker pool of four parts; and draws of a few
// hundred or thousand vertices on the pool.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/pica/pica_vs.h"
#include "gpu/pica/pool.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "vs_cases.h"

namespace {

constexpr u32 inputs_va = 0x14000000;
constexpr u32 vertex_count = 65536;

// The typical case's inputs, each vertex a little apart from the last.
void set_up() {
    static bool done = false;
    if (done) return;
    done = true;
    guest_mem_reserve();
    const vs_cases::VsCase& c = vs_cases::typical();
    vs_cases::load(c, inputs_va);
    const u32 n = u32(c.inputs.size());
    std::vector<PicaVec4> data(size_t(vertex_count) * n);
    for (u32 k = 0; k < vertex_count; k++)
        for (u32 a = 0; a < n; a++) {
            PicaVec4 v = c.inputs[a];
            v.c[0] += f32(k % 1000) * 0.001f;
            data[size_t(k) * n + a] = v;
        }
    guest_mem_commit(inputs_va, data.size() * sizeof(PicaVec4));
    std::memcpy(guest_mem_range(inputs_va, data.size() * sizeof(PicaVec4)), data.data(),
                data.size() * sizeof(PicaVec4));
}

struct Draw {
    std::vector<u32> fetch, slots;
    std::vector<PicaVertex> out;
    u32 count = 0;
    explicit Draw(u32 n) : fetch(n), slots(n), out(n) {
        for (u32 j = 0; j < n; j++) fetch[j] = slots[j] = j;
    }
};

// Part 0 of a one-part job: the whole draw on the calling thread, as a pool
// of one runs it.
void BM_ShadeOneThread(benchmark::State& state) {
    set_up();
    Draw d(vertex_count);
    // Posted with nothing to do, then the count the part reads.
    d.count = 0;
    pica_vs_shade({d.fetch.data(), d.slots.data(), &d.count, d.out.data()});
    d.count = vertex_count;
    for (auto _ : state) {
        pica_vs_job(0, 1);
        benchmark::DoNotOptimize(d.out[vertex_count - 1].pos[0]);
    }
    state.SetItemsProcessed(i64(state.iterations()) * vertex_count);
}
BENCHMARK(BM_ShadeOneThread)->Unit(benchmark::kMillisecond);

// The draw on the GPU worker pool of four parts (the caller and three
// workers).
void BM_ShadeOnThePool(benchmark::State& state) {
    set_up();
    gpu_pool_start(4);
    Draw d(vertex_count);
    d.count = vertex_count;
    for (auto _ : state) {
        pica_vs_shade({d.fetch.data(), d.slots.data(), &d.count, d.out.data()});
        benchmark::DoNotOptimize(d.out[vertex_count - 1].pos[0]);
    }
    state.SetItemsProcessed(i64(state.iterations()) * vertex_count);
    state.counters["parts"] = gpu_pool_size();
}
BENCHMARK(BM_ShadeOnThePool)->Unit(benchmark::kMillisecond)->UseRealTime();

// A game's usual draw is far smaller: what waking the pool costs shows in
// draws of a few hundred vertices, each posted after a pause (the pool's
// threads have gone back to sleep) or straight after the last.
void BM_SmallDrawsOnThePool(benchmark::State& state) {
    set_up();
    gpu_pool_start(4);
    const u32 count = u32(state.range(0));
    const bool pause = state.range(1) != 0;
    Draw d(count);
    d.count = count;
    for (auto _ : state) {
        if (pause) {
            state.PauseTiming();
            if (!plat::timer_sleep_ns(200000)) plat::sleep_ms(1);
            state.ResumeTiming();
        }
        pica_vs_shade({d.fetch.data(), d.slots.data(), &d.count, d.out.data()});
        benchmark::DoNotOptimize(d.out[count - 1].pos[0]);
    }
    state.SetItemsProcessed(i64(state.iterations()) * count);
}
BENCHMARK(BM_SmallDrawsOnThePool)
    ->ArgNames({"vertices", "pause"})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
