/*
 * Drives the kernel from a test: start_kernel clears the recorded calls and puts test_svc into the
 * run loop's table, make_thread prepares a guest thread and start_thread lets it go. An svc of
 * such a thread is appended to g_seen, passed to the handler set by on_svc, then ended by
 * kernel_svc_return. start_kernel clears the handler, so on_svc must come after it, and before the
 * threads start, since g_handler has no lock. wait_until, hold_until and bodies_gone poll until a
 * deadline in kernel time.
 */
#include "kernel_test_support.h"

#include <gtest/gtest.h>

#include <thread>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"

namespace ktest {

namespace {

std::mutex g_seen_mutex;
std::vector<SvcSeen> g_seen;
std::function<void(GuestThread*, CpuContext*, u32)> g_handler;

i64 seconds_ns(double s) {
    return i64(s * 1e9);
}

}  // namespace

std::vector<SvcSeen> svcs_seen() {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen;
}

std::vector<int> slots_seen() {
    std::vector<int> slots;
    for (const SvcSeen& s : svcs_seen()) slots.push_back(s.slot);
    return slots;
}

void on_svc(std::function<void(GuestThread*, CpuContext*, u32)> handler) {
    g_handler = std::move(handler);
}

// The test's svc table: every call is recorded, the test's handler runs, and
// the token passes on as after any svc.
static void test_svc(CpuContext* ctx, u32 svc, u32) {
    GuestThread* t = kernel_current_thread();
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_seen.push_back({kernel_thread_slot(t), svc, ctx->r[0]});
    }
    // The handler runs after g_seen_mutex is released, so it may call svcs_seen itself without a
    // deadlock.
    if (g_handler) g_handler(t, ctx, svc);
    kernel_svc_return(t);
}

void start_kernel() {
    static bool loaded = false;
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_seen.clear();
    }
    g_handler = nullptr;
    ASSERT_EQ(guest_mem_reserve(), 0);
    kernel_init();
    // The kernel as the run loop sees it, with the test's svc table in the
    // place of the kernel's own.
    native_set_kernel_calls({kernel_native_depth, kernel_stop_requested, kernel_account_ticks, kernel_take_preempt,
                             kernel_yield, test_svc});
    // The module is loaded once per process; loaded turns true only after a load that worked, so a
    // failed one is tried again at the next call.
    if (loaded) return;
    static const u8 any_code[32] = {};
    testing::internal::CaptureStderr();
    int rc = native_load(KERNEL_FIXTURE_PATH, any_code);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    loaded = true;
}

GuestThread* make_thread(i32 priority, u32 entry, std::initializer_list<u32> regs, bool beside) {
    kernel_lock();
    GuestThread* t = kernel_thread_new();
    t->priority = priority;
    t->beside = beside ? 1 : 0;
    kernel_unlock();
    native_context_init(&t->context, entry);
    int i = 0;
    for (u32 r : regs) t->context.r[i++] = r;
    // Each slot has its own stack top, 64 KiB below that of the slot before: slot 2 starts at
    // 0x07FE0000.
    t->context.r[13] = 0x08000000 - u32(t->slot) * 0x10000;
    t->context.r[14] = native_stop_marker;
    t->context.tpidruro = kernel_tls_base + u32(t->slot) * kernel_tls_size;
    return t;
}

void start_thread(GuestThread* t) {
    ASSERT_TRUE(kernel_thread_start(t, false));
}

bool wait_until(const std::function<bool()>& test, double seconds) {
    i64 end = kernel_time_ns() + seconds_ns(seconds);
    kernel_lock();
    // The test is tried before the clock is read, so it runs once even with seconds at 0.
    bool ok;
    while (!(ok = test()) && kernel_time_ns() < end) kernel_wait(kernel_time_ns() + 1000000);
    kernel_unlock();
    return ok;
}

bool hold_until(const std::function<bool()>& test, double seconds) {
    i64 end = kernel_time_ns() + seconds_ns(seconds);
    for (;;) {
        kernel_lock();
        bool ok = test();
        kernel_unlock();
        if (ok) return true;
        if (kernel_time_ns() >= end) return false;
        std::this_thread::yield();
    }
}

bool bodies_gone(double seconds) {
    i64 end = kernel_time_ns() + seconds_ns(seconds);
    while (kernel_thread_bodies() != 0) {
        if (kernel_time_ns() >= end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace ktest
