// The GX thread: it runs the queued commands one at a time in queue order,
// with the GSP lock released while a command runs, and raises the
// interrupts each one owes.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "base/activity.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/gsp/gx_exec.h"
#include "gpu/gsp/gx_internal.h"
#include "guest/kernel/kernel.h"
#include "platform/thread.h"

GxStats gx_stats;

namespace {

constexpr int gx_activity_slot = 1;
constexpr i32 gx_thread_role = 1;

std::atomic<GxExecuteFn> g_executor{nullptr};
bool g_start_failed_said;

}  // namespace

void gx_set_executor(GxExecuteFn fn) {
    g_executor.store(fn, std::memory_order_release);
}

GxIrqPair gx_run(const GxCommand& command, std::unique_ptr<u8[]> copy) {
    GxExecuteFn fn = g_executor.load(std::memory_order_acquire);
    return fn ? fn(command, std::move(copy)) : gx_execute(command, std::move(copy));
}

i64 gx_now() {
    return std::max<i64>(kernel_time_ns(), 1);
}

void gx_timeline(const char* format, ...) {
    static GspEnvFlag on{"VXN_GX_TIMELINE"};
    if (!on.on()) return;
    char text[160];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // In the guest's clock: its system ticks over their rate.
    gsp_printf("gxt: %.4f %s", f64(kernel_time_ns()) / 1e9, text);
}

void gx_start_thread() {
    GxState& st = gx_state();
    if (st.started) return;
    if (plat::thread_start_detached(gx_thread, nullptr, "gx")) {
        st.started = true;
    } else if (!g_start_failed_said) {
        g_start_failed_said = true;
        gsp_printf("gsp: the GX thread cannot be started: only small command lists run (again at each trigger)\n");
    }
}

void gx_command_done(u32 id, i64 start_ns, GxIrqPair irqs) {
    u64 ns = u64(std::max<i64>(gx_now() - start_ns, 0));
    gx_stats.busy_ns.fetch_add(ns, std::memory_order_relaxed);
    gx_stats.kind_count[id % 8].fetch_add(1, std::memory_order_relaxed);
    gx_stats.kind_ns[id % 8].fetch_add(ns, std::memory_order_relaxed);
    if (irqs.first != gsp_irq_none) gsp_irq(irqs.first);
    if (irqs.second != gsp_irq_none) gsp_irq(irqs.second);
    // A VBlank held back for the GX thread comes once it has caught up.
    if (gsp_vblank_held() && (!gsp_shared_memory() || gx_queued_commands() <= 1)) {
        gx_timeline("vblank (held, delivered)\n");
        gsp_vblank_deliver();
        gsp_vblank_stats.late.fetch_add(1, std::memory_order_relaxed);
    }
}

void gx_thread(void*) {
    kernel_set_thread_role(gx_thread_role);
    static GspEnvNumber spin_us{"VXN_GX_SPIN_US", 0, 1000000};
    static GspEnvFlag game_first{"VXN_GX_GAME_FIRST"};
    GxState& st = gx_state();
    gsp_lock();
    for (;;) {
        st.pending = false;
        GxCommand c;
        int thread;
        u32 slot;
        // The frame loop waits for an in-between picture: it comes before the
        // game's next command unless the game's are asked to come first, or
        // a picture already went before the commands queued now.
        if (!st.busy && !game_first.on() && !st.game_owed && gx_picture_wanted()) {
            gx_make_picture();
            st.game_owed = true;
            continue;
        }
        // A batch run inline on a guest thread sets busy: it runs the queue itself.
        if (!st.busy && gx_next_command(&c, &thread, &slot)) {
            st.busy = true;
            i64 start = gx_now();
            if (st.trigger_ns) {
                gx_stats.trigger_to_start_count.fetch_add(1, std::memory_order_relaxed);
                gx_stats.trigger_to_start_ns.fetch_add(u64(std::max<i64>(start - st.trigger_ns, 0)),
                                                       std::memory_order_relaxed);
                st.trigger_ns = 0;
            }
            std::unique_ptr<u8[]> copy = gx_take_copy(c, thread, slot);
            st.outside = true;
            gsp_unlock();
            const char* before = native_activity_at(
                gx_activity_slot, gx_command_id(c) == gx_cmd_list ? "running a PICA command list"
                                                                  : "running a GX command (copy, fill, transfer)");
            GxIrqPair irqs = gx_run(c, std::move(copy));
            native_activity_at(gx_activity_slot, before);
            gsp_lock();
            st.outside = false;
            st.busy = false;
            st.gx_done.notify_all();
            gx_command_done(gx_command_id(c), start, irqs);
            st.last_irq_ns = gx_now();
            st.spin_deadline = kernel_power_saving() ? 0 : gx_now() + i64(spin_us.get()) * 1000;
            continue;
        }
        if (!st.busy) st.game_owed = false;  // the game's queue is empty
        if (!st.busy && gx_picture_wanted()) {
            gx_make_picture();
            continue;
        }
        if (st.spin_deadline && st.spin_deadline > gx_now()) {
            gsp_unlock();
            plat::thread_yield();
            gsp_lock();
            continue;
        }
        st.spin_deadline = 0;
        while (!st.pending) gsp_cond_wait(st.work, -1);
    }
}
