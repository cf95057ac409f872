// The GSP's figures on their common paths: the accounting of one game frame
// (run for every top-screen frame under the GSP lock, with a frame-limited
// thread known and without one), and the "GSP " save-state section with a
// register shadow as sparse as a game leaves it.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "guest/kernel/kernel_diag.h"
#include "state/state_buffer.h"

namespace {

KernelFrameThread g_thread{};

bool known_thread(KernelFrameThread* out) {
    g_thread.blocked_ns += 4000000;
    g_thread.cpu_ns += 9000000;
    *out = g_thread;
    return true;
}

bool no_thread(KernelFrameThread* out) {
    *out = KernelFrameThread{};
    out->slot = -1;
    return false;
}

void frames(benchmark::State& state, bool (*source)(KernelFrameThread*)) {
    g_thread = KernelFrameThread{};
    g_thread.slot = 0;
    g_thread.cpu_ns = 1;
    gsp_stats_set_thread_source(source);
    gsp_stats_test_reset();
    i64 now = 1000000000;
    for (auto _ : state) {
        gsp_lock();
        now += 16666667;
        gsp_frame_account(now);
        gsp_unlock();
    }
    gsp_stats_set_thread_source(nullptr);
}

void BM_FrameAccountKnownThread(benchmark::State& state) {
    frames(state, known_thread);
}
BENCHMARK(BM_FrameAccountKnownThread);

void BM_FrameAccountNoThread(benchmark::State& state) {
    frames(state, no_thread);
}
BENCHMARK(BM_FrameAccountNoThread);

// 2,000 register words set, spread over the shadow.
void BM_StateWriteAndRead(benchmark::State& state) {
    gsp_lock();
    u32* shadow = gsp_reg_shadow_cleared();
    for (u32 i = 0; i < 2000; i++) shadow[(i * 2654435761u) % gsp_reg_words] = i + 1;
    gsp_unlock();
    StateBuffer out;
    for (auto _ : state) {
        out.size = 0;
        gsp_lock();
        gsp_state_write(&out);
        StateReader in{out.data, out.size};
        benchmark::DoNotOptimize(gsp_state_read(&in));
        gsp_unlock();
    }
    std::free(out.data);
}
BENCHMARK(BM_StateWriteAndRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
