// The screen state's questions over a frame of 64 keys (the most the
// command processor hands over), uncontended: each takes the frame-key
// lock, scans the keys once and answers. The allocations counter counts
// operator new calls per question (it should be 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/settings.h"
#include "game/view.h"
#include "game/view/state.h"

namespace {

std::atomic<u64> g_allocations{0};

// 64 keys: 60 no rule names, then a few that each question looks for last.
void set_full_frame() {
    u32 keys[64];
    for (u32 i = 0; i < 60; i++) keys[i] = 0x10000000u + 0x01010101u * i;
    keys[60] = 0x0d887fcb;
    keys[61] = 0xbb842864;
    keys[62] = embr_key_file_select;
    keys[63] = embr_key_dim;
    embr_state_set_frame_keys(keys, 64, false);
}

template <typename F>
void question(benchmark::State& state, F ask) {
    set_full_frame();
    const u64 before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(ask());
    state.counters["allocations"] =
        benchmark::Counter(f64(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_Classify(benchmark::State& s) {
    question(s, embr_state_classify);
}
void BM_Dimmed(benchmark::State& s) {
    question(s, embr_overlay_dimmed);
}
void BM_FileList(benchmark::State& s) {
    question(s, embr_state_file_list);
}
void BM_MenuSide(benchmark::State& s) {
    question(s, embr_state_menu_side);
}
void BM_MenuHidden(benchmark::State& s) {
    question(s, embr_state_menu_hidden);
}
void BM_MapSpecial(benchmark::State& s) {
    question(s, embr_state_map_special);
}
void BM_WorldShown(benchmark::State& s) {
    question(s, embr_view_world_shown);
}
void BM_TouchFade(benchmark::State& s) {
    question(s, embr_touch_fade);
}
void BM_HasKeys(benchmark::State& s) {
    static const u32 wanted[] = {embr_key_dim, embr_key_skip_prompt};
    question(s, [] { return embr_state_has_keys(wanted, 2); });
}
// The GX thread's hand-over of a frame's keys.
void BM_SetFrameKeys(benchmark::State& state) {
    u32 keys[64];
    for (u32 i = 0; i < 64; i++) keys[i] = 0x20000000u + i;
    const u64 before = g_allocations.load();
    for (auto _ : state) embr_state_set_frame_keys(keys, 64, false);
    state.counters["allocations"] =
        benchmark::Counter(f64(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Classify);
BENCHMARK(BM_Dimmed);
BENCHMARK(BM_FileList);
BENCHMARK(BM_MenuSide);
BENCHMARK(BM_MenuHidden);
BENCHMARK(BM_MapSpecial);
BENCHMARK(BM_WorldShown);
BENCHMARK(BM_TouchFade);
BENCHMARK(BM_HasKeys);
BENCHMARK(BM_SetFrameKeys);

}  // namespace

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

BENCHMARK_MAIN();
