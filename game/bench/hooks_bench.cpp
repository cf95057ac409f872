// The two hooks that run on the game's busiest paths, with the kernel lock
// uncontended and forty memory regions recorded: the culling hook (its two
// 5:3 checks, the camera pose and the two copies below the stack, or the
// early way out when the view is no wider than 5:3) and the frustum hook
// (the zoom applied to a 5:3 frustum). Run it from a Release build without
// the sanitizers.
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/settings.h"
#include "game/hooks/hooks.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/kernel/kernel_objects.h"

namespace {

constexpr u32 matrices = 0x08000200, stack_top = 0x10000000;
constexpr int regions = 40;  // the code's, the heap's, linear memory, stacks, shared memory, ...

void set_up() {
    static bool done = false;
    if (done) return;
    done = true;
    guest_mem_reserve();
    kernel_memory_set_regions(nullptr, 0);
    // Regions apart from each other, so that none merges; the matrices and
    // the stack in the last ones looked up.
    for (int i = 0; i < regions - 2; i++) kernel_memory_add_region(0x01000000 + u32(i) * 0x20000, 0x10000, 3, 5);
    kernel_memory_add_region(0x08000000, 0x10000, 3, 5);
    kernel_memory_add_region(stack_top - 0x4000, 0x4000, 3, 5);
    const f32 projection[16] = {0, 2.0f, 0.25f, 0.5f, -1.2f, 0, 0.75f, 1.5f, 0, 0, -1.0f, -0.2f, 0, 0, -1.0f, 0};
    std::memcpy(guest_mem_range(matrices, 64), projection, 64);
    std::memcpy(guest_mem_range(matrices + 64, 64), projection, 64);
    const f32 camera[12] = {1, 0, 0, 10, 0, 1, 0.6f, 20, 0, 0, 0.8f, 30};
    std::memcpy(guest_mem_range(matrices + 128, 48), camera, 48);
    std::memset(guest_mem_range(stack_top - 0x4000, 0x4000), 0, 0x4000);
    embr_view_set_active(1);
    embr_setting_wide_culling.store(true);
    embr_view_zoom.store(1.0f);
}

void BM_CullingHookWidened(benchmark::State& state) {
    set_up();
    embr_view_aspect.store(2.4f);
    CpuContext c;
    native_context_init(&c, 0x3FB1D0);
    c.r[13] = stack_top - 0x100;
    c.r[3] = matrices + 128;
    for (auto _ : state) {
        c.r[1] = matrices;
        c.r[2] = matrices + 64;
        embr_culling_hook(&c);
        benchmark::DoNotOptimize(c.r[1]);
    }
    if (c.r[1] == matrices) state.SkipWithError("the matrices were not copied");
}

void BM_CullingHookFiveToThree(benchmark::State& state) {
    set_up();
    embr_view_aspect.store(1.6666666f);
    CpuContext c;
    native_context_init(&c, 0x3FB1D0);
    c.r[13] = stack_top - 0x100;
    c.r[3] = matrices + 128;
    for (auto _ : state) {
        c.r[1] = matrices;
        c.r[2] = matrices + 64;
        embr_culling_hook(&c);
        benchmark::DoNotOptimize(c.r[1]);
    }
}

void BM_FrustumHookZoomed(benchmark::State& state) {
    set_up();
    embr_view_aspect.store(1.7777778f);
    embr_view_zoom.store(1.5f);
    CpuContext c;
    native_context_init(&c, 0x494EAC);
    for (auto _ : state) {
        c.s[0] = 0.6f;
        c.s[1] = -0.6f;
        c.s[2] = -1.0f;
        c.s[3] = 1.0f;
        embr_camera_frustum_hook(&c);
        benchmark::DoNotOptimize(c.s[3]);
    }
    embr_view_zoom.store(1.0f);
    if (c.s[3] == 1.0f) state.SkipWithError("the frustum was not zoomed");
}

}  // namespace

BENCHMARK(BM_CullingHookWidened);
BENCHMARK(BM_CullingHookFiveToThree);
BENCHMARK(BM_FrustumHookZoomed);
BENCHMARK_MAIN();
