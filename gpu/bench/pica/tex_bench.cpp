// Texture decoding in megatexels a second: RGBA8, RGB565, ETC1 and ETC1A4
// at 256x256 and 1024x1024, on one thread (the tile decoder over every tile
// row) and through the decoder's entry (split over the GPU worker pool),
// beside a memcpy of the decoded bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "gpu/pica/pool.h"
#include "gpu/pica/tex.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 texture_address = 0x1F000000;
constexpr u32 largest = 1024;

// Random texture bytes in guest memory, enough for the largest texture of
// any format.
const u8* texture() {
    static const u8* bytes = [] {
        guest_mem_reserve();
        u64 n = u64(largest) * largest * 4;
        guest_mem_commit(texture_address, n);
        u8* p = guest_mem_range(texture_address, n);
        std::mt19937 rng(1);
        for (u64 i = 0; i < n; i++) p[i] = u8(rng());
        return p;
    }();
    return bytes;
}

void rate(benchmark::State& state, u32 side) {
    state.counters["Mtexel/s"] =
        benchmark::Counter(double(state.iterations()) * side * side / 1e6, benchmark::Counter::kIsRate);
}

void BM_OneThread(benchmark::State& state) {
    u32 format = u32(state.range(0)), side = u32(state.range(1));
    const u8* data = texture();
    std::vector<u32> out(size_t(side) * side);
    for (auto _ : state) {
        pica_tex_decode_tiles(data, format, side, side, out.data(), 0, 1);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    rate(state, side);
}

void BM_Pool(benchmark::State& state) {
    u32 format = u32(state.range(0)), side = u32(state.range(1));
    texture();
    std::vector<u32> out(size_t(side) * side);
    state.counters["threads"] = gpu_pool_size();
    for (auto _ : state) {
        pica_tex_decode(texture_address, format, side, side, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    rate(state, side);
}

// The bytes a decode writes, copied once: the floor of any decoder. The
// two buffers are kept apart by a page and a quarter: glibc's rep movsb
// crawls on some processors when the destination lies just above the
// source modulo 4 KiB, which two buffers allocated one after the other
// often do.
void BM_Memcpy(benchmark::State& state) {
    u32 side = u32(state.range(0));
    size_t words = size_t(side) * side;
    std::vector<u32> both(2 * words + 1280, 0x01020304);
    const u32* from = both.data();
    u32* to = both.data() + words + 1280;
    for (auto _ : state) {
        std::memcpy(to, from, words * 4);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
    rate(state, side);
}

void nothing(int, int) {}

// What posting a job costs: waking the workers and waiting for them.
void BM_PoolEmptyJob(benchmark::State& state) {
    state.counters["threads"] = gpu_pool_size();
    for (auto _ : state) gpu_pool_run(nothing);
}

void formats(benchmark::internal::Benchmark* b) {
    b->ArgNames({"format", "side"});
    for (u32 f : {pica_tex_rgba8, pica_tex_rgb565, pica_tex_etc1, pica_tex_etc1a4})
        for (u32 side : {256u, largest}) b->Args({f, side});
}

BENCHMARK(BM_OneThread)->Apply(formats);
BENCHMARK(BM_Pool)->Apply(formats)->UseRealTime();
BENCHMARK(BM_Memcpy)->ArgName("side")->Arg(256)->Arg(largest);
BENCHMARK(BM_PoolEmptyJob)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
