// Guest memory reads and writes, each way the guest's code reaches them.
#include <benchmark/benchmark.h>

#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"

namespace {

constexpr u32 area = 0x08000000;
constexpr u32 area_size = 1u << 20;  // 1 MiB: in the caches' reach, committed beforehand
// Keeps an offset inside the area and on a word boundary: 0x100000 - 4 is 0xFFFFC, which drops the
// high bits and the lowest two.
constexpr u32 mask = area_size - 4;

// The memory is set up once, at the first call, and every benchmark shares the context. Each calls
// this before its timed loop, so the setup is not measured.
CpuContext& context() {
    static CpuContext ctx = [] {
        guest_mem_reserve();
        guest_mem_commit(area, area_size);
        guest_mem_build_page_table();
        CpuContext c;
        native_context_init(&c, 0x100000);
        return c;
    }();
    return ctx;
}

// A stride that visits every word of the area in a scattered order.
constexpr u32 step = 0x9E3779B1u & ~3u;

void BM_Read32Accessor(benchmark::State& state) {
    CpuContext& ctx = context();
    u32 a = 0, sum = 0;
    for (auto _ : state) {
        sum += ctx.read32(&ctx, area + (a & mask));
        // a wraps at 32 bits and the mask folds it into the area: the second access is at
        // 0x08000000 + 0x779B0.
        a += step;
    }
    // Without a use of sum the compiler could drop the reads.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_Write32Accessor(benchmark::State& state) {
    CpuContext& ctx = context();
    u32 a = 0;
    for (auto _ : state) {
        ctx.write32(&ctx, area + (a & mask), a);
        a += step;
    }
    // Makes the compiler treat the stores as seen, so that it cannot discard them.
    benchmark::ClobberMemory();
    state.SetItemsProcessed(state.iterations());
}

void BM_Read32PageTable(benchmark::State& state) {
    CpuContext& ctx = context();
    u32 a = 0, sum = 0;
    for (auto _ : state) {
        u32 g = area + (a & mask);
        u32 v;
        // The upper 20 bits pick the host address of a 4 KiB page and the lower 12 the place in
        // it: 0x080779B0 is entry 0x08077, offset 0x9B0.
        std::memcpy(&v, reinterpret_cast<const u8*>(uintptr_t(ctx.page_table[g >> 12])) + (g & 0xFFF), 4);
        sum += v;
        a += step;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_Write32PageTable(benchmark::State& state) {
    CpuContext& ctx = context();
    u32 a = 0;
    for (auto _ : state) {
        u32 g = area + (a & mask);
        std::memcpy(reinterpret_cast<u8*>(uintptr_t(ctx.page_table[g >> 12])) + (g & 0xFFF), &a, 4);
        a += step;
    }
    benchmark::ClobberMemory();
    state.SetItemsProcessed(state.iterations());
}

// The flat mapping itself, for comparison: what host code does.
void BM_Read32Base(benchmark::State& state) {
    // Called for its setup alone, as guest_mem_base is used directly below.
    context();
    u32 a = 0, sum = 0;
    for (auto _ : state) {
        u32 v;
        std::memcpy(&v, guest_mem_base + area + (a & mask), 4);
        sum += v;
        a += step;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_Cas32Accessor(benchmark::State& state) {
    CpuContext& ctx = context();
    u32 a = 0;
    for (auto _ : state) {
        u32 g = area + (a & mask);
        // Each item is a read32 and a cas32 together, so compare it with the plain read to see
        // what the exchange adds.
        benchmark::DoNotOptimize(ctx.cas32(&ctx, g, a, ctx.read32(&ctx, g)));
        a += step;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Read32Accessor);
BENCHMARK(BM_Write32Accessor);
BENCHMARK(BM_Read32PageTable);
BENCHMARK(BM_Write32PageTable);
BENCHMARK(BM_Read32Base);
BENCHMARK(BM_Cas32Accessor);
BENCHMARK_MAIN();
