// The CPU pictures of both screens from their frame buffers in guest memory,
// as the presenter makes them each frame that no renderer image stands for.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "video/screen_cpu.h"

namespace {

// Times how long the CPU takes to make both screens' pictures, once for each of two frame buffer
// formats. One shared routine reserves guest memory, fills both frame buffers with a byte pattern
// and then reads the top and bottom screens in every iteration. The registered benchmarks differ
// only in the format number they pass to it.
constexpr u32 top_at = 0x18000000, bottom_at = 0x18200000;

void both_screens(benchmark::State& state, u32 format) {
    if (guest_mem_reserve() != 0) {
        state.SkipWithError("no guest memory");
        return;
    }
    const u32 bpp = video_screen_bpp(format);
    u8* top = guest_mem_range(top_at, 400 * 240 * bpp);
    u8* bottom = guest_mem_range(bottom_at, 320 * 240 * bpp);
    // The fill stays ahead of the timed loop, so its cost isn't counted.
    for (u32 i = 0; i < 400 * 240 * bpp; i++) top[i] = u8(i * 7);
    for (u32 i = 0; i < 320 * 240 * bpp; i++) bottom[i] = u8(i * 13);
    const ScreenInfo top_info{top_at, 0, format, 1, 0}, bottom_info{bottom_at, 0, format, 1, 0};
    for (auto _ : state) {
        video_read_screen_cpu(&top_info);
        video_read_bottom_cpu(&bottom_info);
        benchmark::DoNotOptimize(video_cpu_top[1234]);
        benchmark::DoNotOptimize(video_cpu_bottom[4321]);
        benchmark::ClobberMemory();
    }
    // An item is one pixel: (400 + 320) * 240 = 172800 for each iteration.
    state.SetItemsProcessed(state.iterations() * (400 + 320) * 240);
    state.SetBytesProcessed(state.iterations() * i64(video_cpu_top_bytes + video_cpu_bottom_bytes));
}

void BM_BothScreensRgba8(benchmark::State& state) {
    both_screens(state, 0);
}
void BM_BothScreensRgb565(benchmark::State& state) {
    both_screens(state, 2);
}
BENCHMARK(BM_BothScreensRgba8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BothScreensRgb565)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
