// The GX statistics of VXN_GX_STATS: the commands by kind, the waits from a
// trigger to the GX thread's start and from an interrupt to the next
// trigger, the VBlanks, and the GPU profile per game frame since the last
// print.
#include <atomic>
#include <cstdio>

#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/pica/pica_list.h"
#include "guest/kernel/kernel_diag.h"

namespace {

// The totals at the last print, with the GSP lock held.
struct Baselines {
    // These totals are kept as u32 because their counters are, and take32 relies on the widths
    // matching when a counter wraps.
    u32 ticks = 0, held = 0, late = 0, frames = 0;
    // All times here are in nanoseconds except busy_us, which stays in microseconds like its
    // counter.
    u64 lists = 0, draws = 0, textures = 0, flush = 0, gpu_waits = 0, write_backs = 0, hashing = 0, busy_us = 0;
    u64 wait_targets = 0, wait_gx = 0, wait_reuse[2] = {};
};
Baselines g_last;

// Returns what was added since the last print and moves the baseline up, so each counter is taken
// once per print. With *last at 100 and the counter at 130 it returns 30 and leaves 130. The
// counter itself is not written, so its writers can go on adding.
u64 take(const std::atomic<u64>& c, u64* last) {
    const u64 v = c.load(std::memory_order_relaxed), d = v - *last;
    *last = v;
    return d;
}

// Unsigned subtraction keeps the difference right across a wrap: from 0xFFFFFFFE to 3 gives 5.
u32 take32(const std::atomic<u32>& c, u32* last) {
    const u32 v = c.load(std::memory_order_relaxed), d = v - *last;
    *last = v;
    return d;
}

// A count of 0 gives 0.0 instead of a division by zero. 3000000 ns over 2 commands give 1.50 ms.
f64 mean_ms(u64 ns, u64 count, f64 scale = 1e6) {
    return count ? f64(ns) / f64(count) / scale : 0.0;
}

}  // namespace

// Two ways of measuring an interval meet here: totals that run on are compared with g_last, while
// the gx_stats counters are set back to 0 at the end. With the switch off, neither is touched.
void gx_stats_print() {
    static GspEnvFlag on{"VXN_GX_STATS"};
    if (!on.on()) return;
    gsp_lock();
    const u32 ticks = take32(gsp_vblank_stats.ticks, &g_last.ticks);
    const u32 held = take32(gsp_vblank_stats.held_ticks, &g_last.held);
    const u32 late = take32(gsp_vblank_stats.late, &g_last.late);
    char line[512];
    int n = std::snprintf(line, sizeof line, "gx: vblanks %llu, held %llu (delivered late %llu);",
                          static_cast<unsigned long long>(ticks), static_cast<unsigned long long>(held),
                          static_cast<unsigned long long>(late));
    for (u32 kind = gx_cmd_list; kind <= gx_cmd_flush; kind++) {
        const u64 count = gx_stats.kind_count[kind].load(std::memory_order_relaxed);
        // snprintf returns the length it wanted to write, so n can pass the buffer's size. Without
        // this test the size left would wrap to a huge value.
        if (!count || n >= int(sizeof line)) continue;
        n += std::snprintf(line + n, sizeof line - size_t(n), " %02x: %llu x %.2f ms", kind,
                           static_cast<unsigned long long>(count),
                           mean_ms(gx_stats.kind_ns[kind].load(std::memory_order_relaxed), count));
    }
    // Only the GX thread adds to this count; a batch run inline clears trigger_ns first and leaves
    // no sample.
    const u64 ts_count = gx_stats.trigger_to_start_count.load(std::memory_order_relaxed);
    const u64 it_count = gx_stats.irq_to_trigger_count.load(std::memory_order_relaxed);
    gsp_printf("%s; trigger->start %llu x %.3f ms, irq->trigger %llu x %.3f ms\n", line,
               static_cast<unsigned long long>(ts_count),
               mean_ms(gx_stats.trigger_to_start_ns.load(std::memory_order_relaxed), ts_count),
               static_cast<unsigned long long>(it_count),
               mean_ms(gx_stats.irq_to_trigger_ns.load(std::memory_order_relaxed), it_count));

    const u32 frames = take32(gsp_frame_stats.frames, &g_last.frames);
    // With no new frame the divisor is 1, and the figures are the interval's plain totals.
    const f64 per = frames ? f64(frames) : 1.0;
    // Nanoseconds to milliseconds per frame: 33000000 ns over 2 frames give 16.50.
    auto per_frame = [per](u64 ns) { return f64(ns) / 1e6 / per; };
    const f64 lists = per_frame(take(pica_list_ns, &g_last.lists));
    const f64 draws = per_frame(take(gx_times.drawing, &g_last.draws));
    const f64 textures = per_frame(take(gx_times.textures, &g_last.textures));
    const f64 flush = per_frame(take(gx_times.submitting, &g_last.flush));
    const f64 gpu_waits = per_frame(take(gx_times.gpu_waits, &g_last.gpu_waits));
    const f64 write_backs = per_frame(take(gx_times.write_backs, &g_last.write_backs));
    const f64 hashing = per_frame(take(gx_times.hashing, &g_last.hashing));
    // The factor 1000 turns the microseconds taken into the nanoseconds per_frame expects; the
    // baseline stays in microseconds.
    const f64 busy = per_frame(take(gx_times.gpu_busy_us, &g_last.busy_us) * 1000);
    gsp_printf(
        "gx: per frame: lists %.2f ms = draws %.2f (textures %.2f) + flush %.2f + rest; waits for the GPU %.2f, "
        "write-backs %.2f (waits included); hashing %.2f; GPU busy %.2f\n",
        lists, draws, textures, flush, gpu_waits, write_backs, hashing, busy);
    const f64 targets = per_frame(take(gx_times.wait_targets, &g_last.wait_targets));
    const f64 gx = per_frame(take(gx_times.wait_gx, &g_last.wait_gx));
    const f64 reuse0 = per_frame(take(gx_times.wait_set_reuse[0], &g_last.wait_reuse[0]));
    const f64 reuse1 = per_frame(take(gx_times.wait_set_reuse[1], &g_last.wait_reuse[1]));
    gsp_printf("gx: GPU waits per frame: textures/targets %.2f, GX commands %.2f, set reuse %.2f + %.2f ms\n", targets,
               gx, reuse0, reuse1);
    // The token figures are printed without the GSP lock, so that the GX
    // side does not wait on the printing.
    gsp_unlock();
    kernel_token_stats_report();
    gsp_lock();
    // gx_command_done files a command under its id modulo 8, hence eight entries.
    for (int kind = 0; kind < 8; kind++) {
        gx_stats.kind_count[kind].store(0, std::memory_order_relaxed);
        gx_stats.kind_ns[kind].store(0, std::memory_order_relaxed);
    }
    // Each count is cleared together with its sum, or the next mean would divide one interval's
    // time by another's count.
    gx_stats.trigger_to_start_count.store(0, std::memory_order_relaxed);
    gx_stats.trigger_to_start_ns.store(0, std::memory_order_relaxed);
    gx_stats.irq_to_trigger_count.store(0, std::memory_order_relaxed);
    gx_stats.irq_to_trigger_ns.store(0, std::memory_order_relaxed);
    gsp_unlock();
}
