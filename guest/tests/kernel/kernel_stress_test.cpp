// Sixteen guest threads of mixed priorities hand the run token around many
// thousands of times (svc returns, slice ends, waits, sleeps, blocking host
// work) while host threads signal their events. A lost wake-up leaves a
// thread waiting for ever; two threads in guest code at once show as a race
// on the counters that only the token guards (ThreadSanitizer) and as a
// wrong total. The same threads also run on through quick saves and loads:
// paused, saved, parked, loaded over with what was just saved and
// restarted, again and again, they end with the same total.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "guest/kernel/kernel.h"
#include "guest/kernel/kernel_diag.h"
#include "kernel_test_support.h"
#include "platform/thread.h"
#include "state/state_buffer.h"

using namespace ktest;

namespace {

constexpr int threads = 16;
constexpr int signallers = 3;
constexpr u32 rounds = 1000;  // svc calls and slice ends of each thread
constexpr u32 svc_mixed = 0x20;

struct Stress {
    KernelObject* events[threads] = {};
    std::atomic<u32> asked[threads] = {};  // waits each thread has begun
    u32 answered[threads] = {};            // by its signaller
    std::atomic<bool> over{false};
    std::atomic<u64> progress{0};  // svcs, for the test's own thread
    // Guarded by the run token alone.
    u64 svcs = 0;
    u64 hand_overs = 0;
    int last_slot = -1;
    int in_guest = 0;
    bool two_at_once = false;
};
Stress* g;  // one a run of the test

int index_of(GuestThread* t) {
    return int(t->context.r[7]);
}

// Waits for the thread's own event, taking it (a one-shot event). Told to
// stop (a park), it leaves the event for its next wait.
void wait_for_event(GuestThread* t, int i) {
    g->asked[i].fetch_add(1);
    kernel_lock();
    kernel_set_wait_list(t, &g->events[i], 1);
    while (!g->events[i]->signaled && !kernel_stop_requested()) kernel_wait(kernel_no_deadline);
    if (g->events[i]->signaled) g->events[i]->signaled = 0;
    kernel_set_wait_list(t, nullptr, 0);
    kernel_unlock();
}

void mixed_svc(GuestThread* t, CpuContext* ctx, u32 svc) {
    if (svc != svc_mixed) return;
    int i = index_of(t);
    if (++g->in_guest != 1) g->two_at_once = true;
    g->svcs++;
    if (g->last_slot != t->slot) g->hand_overs++;
    g->last_slot = t->slot;
    --g->in_guest;
    g->progress.fetch_add(1);
    switch ((ctx->r[0] + u32(i)) % 5) {
    case 0: wait_for_event(t, i); break;
    case 1: {
        // A sleep: the token goes, the thread comes back at its svc return.
        kernel_lock();
        if (kernel_token_holder() == t) kernel_token_release();
        kernel_unlock();
        kernel_precise_sleep(ctx->r[0] % 3 ? 0 : 20000);
        break;
    }
    case 2:
        kernel_blocking_begin("reading a file");
        std::this_thread::yield();
        kernel_blocking_end();
        break;
    default: break;  // the svc return alone decides
    }
}

void signaller(void* arg) {
    int j = int(reinterpret_cast<intptr_t>(arg));
    while (!g->over.load()) {
        bool any = false;
        for (int i = j; i < threads; i += signallers) {
            if (g->asked[i].load() > g->answered[i]) {
                g->answered[i]++;
                kernel_signal_event(g->events[i]);
                any = true;
            }
        }
        if (!any) std::this_thread::yield();
    }
}

}  // namespace

TEST(KernelStress, SixteenThreadsHandTheTokenAroundWithoutLosingAWakeUp) {
    start_kernel();
    // Never freed: after a failure the threads that are left may still reach it.
    g = new Stress;
    for (auto& e : g->events) e = kernel_object_new(kernel_kind_event);
    on_svc(mixed_svc);
    std::vector<plat::Thread*> hosts;
    for (int j = 0; j < signallers; j++)
        hosts.push_back(plat::thread_start_joinable(signaller, reinterpret_cast<void*>(intptr_t(j)), "signaller"));
    std::vector<GuestThread*> guests;
    for (int i = 0; i < threads; i++) {
        GuestThread* t = make_thread(20 + i % 4, kfix::mixed_loop, {rounds, svc_mixed});
        t->context.r[7] = u32(i);
        guests.push_back(t);
    }
    for (GuestThread* t : guests) start_thread(t);
    bool all_done = wait_until(
        [&] {
            for (GuestThread* t : guests)
                if (!t->finished) return false;
            return true;
        },
        60);
    g->over = true;
    for (plat::Thread* h : hosts) plat::thread_join(h);
    ASSERT_TRUE(all_done) << "a guest thread never finished";
    ASSERT_TRUE(bodies_gone());
    // Every fourth count burns a slice instead of making an svc.
    EXPECT_EQ(g->svcs, u64(threads) * (rounds - rounds / 4));
    EXPECT_FALSE(g->two_at_once);
    // About 5,500 on a quiet machine; far fewer only when one thread kept
    // the token through its waits. The bound leaves room for a loaded machine
    // (2,733 seen while other builds ran).
    EXPECT_GT(g->hand_overs, 1000u);
    for (int i = 0; i < threads; i++) EXPECT_EQ(g->asked[i].load(), g->answered[i]);
}

// The hang report reads each thread's fields without the kernel lock (a hung
// thread may hold it) while the threads hand the token around (races
// ThreadSanitizer sees unless the report's reads are its own): every report
// is whole, a line for each thread, and the threads end as they would.
TEST(KernelStress, AHangReportReadsTheThreadsWhileTheyHandTheTokenAround) {
    start_kernel();
    g = new Stress;  // never freed, as above
    for (auto& e : g->events) e = kernel_object_new(kernel_kind_event);
    on_svc(mixed_svc);
    std::vector<plat::Thread*> hosts;
    for (int j = 0; j < signallers; j++)
        hosts.push_back(plat::thread_start_joinable(signaller, reinterpret_cast<void*>(intptr_t(j)), "signaller"));
    std::vector<GuestThread*> guests;
    for (int i = 0; i < threads; i++) {
        GuestThread* t = make_thread(20 + i % 4, kfix::mixed_loop, {rounds, svc_mixed});
        t->context.r[7] = u32(i);
        guests.push_back(t);
    }
    std::atomic<bool> over{false};
    std::atomic<int> reports{0};
    testing::internal::CaptureStderr();
    std::thread watchdog([&] {
        while (!over.load()) {
            kernel_hang_dump();
            reports++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (GuestThread* t : guests) start_thread(t);
    const bool all_done = wait_until(
        [&] {
            for (GuestThread* t : guests)
                if (!t->finished) return false;
            return true;
        },
        60);
    over = true;
    watchdog.join();
    g->over = true;
    for (plat::Thread* h : hosts) plat::thread_join(h);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all_done) << "a guest thread never finished";
    EXPECT_EQ(g->svcs, u64(threads) * (rounds - rounds / 4));
    EXPECT_FALSE(g->two_at_once);
    int heads = 0, lines = 0;
    for (size_t at = 0; (at = err.find("hang: ", at)) != std::string::npos; at++) {
        heads += err.compare(at, 19, "hang: guest threads") == 0;
        lines += err.compare(at, 8, "hang:  k") == 0;
    }
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(heads, reports.load());
    EXPECT_GE(lines, reports.load() * threads) << "a line for each thread in each report";
}

namespace {

std::vector<u8> bytes_of(StateBuffer* b) {
    std::vector<u8> v(b->data, b->data + b->size);
    std::free(b->data);
    *b = StateBuffer{};
    return v;
}

}  // namespace

TEST(KernelStress, SixteenThreadsRunOnThroughPausesSavesParksLoadsAndRestarts) {
    start_kernel();
    g = new Stress;
    for (auto& e : g->events) e = kernel_object_new(kernel_kind_event);
    on_svc(mixed_svc);
    std::vector<plat::Thread*> hosts;
    for (int j = 0; j < signallers; j++)
        hosts.push_back(plat::thread_start_joinable(signaller, reinterpret_cast<void*>(intptr_t(j)), "signaller"));
    std::vector<GuestThread*> guests;
    for (int i = 0; i < threads; i++) {
        GuestThread* t = make_thread(20 + i % 4, kfix::mixed_loop, {rounds, svc_mixed});
        t->context.r[7] = u32(i);
        guests.push_back(t);
    }
    for (GuestThread* t : guests) start_thread(t);
    auto all_finished = [&] {
        for (GuestThread* t : guests)
            if (!t->finished) return false;
        return true;
    };
    // Bounded by counts, not by time: between two cycles the threads make
    // a few svcs each (or finish).
    constexpr int cycles = 25;
    int cycle = 0;
    for (; cycle < cycles; cycle++) {
        u64 mark = g->progress.load();
        ASSERT_TRUE(wait_until([&] { return g->progress.load() >= mark + 4 * threads || all_finished(); }, 60));
        if (all_finished()) break;
        ASSERT_EQ(kernel_pause(30000), 0) << "cycle " << cycle;
        StateBuffer kern, objs;
        kernel_state_save(&kern);
        kernel_state_save_objects(&objs);
        std::vector<u8> kern_bytes = bytes_of(&kern), objs_bytes = bytes_of(&objs);
        ASSERT_EQ(kernel_park_threads(30000), 0) << "cycle " << cycle;
        StateReader objs_in{objs_bytes.data(), objs_bytes.size()};
        StateReader kern_in{kern_bytes.data(), kern_bytes.size()};
        ASSERT_EQ(kernel_state_load_objects(&objs_in), 0);
        ASSERT_EQ(kernel_state_load(&kern_in), 0);
        kernel_restart_threads();
    }
    bool all_done = wait_until(all_finished, 60);
    g->over = true;
    for (plat::Thread* h : hosts) plat::thread_join(h);
    ASSERT_TRUE(all_done) << "a guest thread never finished";
    ASSERT_TRUE(bodies_gone());
    EXPECT_GT(cycle, 0);
    // Each load put back the threads' registers of the moment of its save,
    // when no thread ran: the count goes on as if nothing had happened.
    EXPECT_EQ(g->svcs, u64(threads) * (rounds - rounds / 4));
    EXPECT_FALSE(g->two_at_once);
    for (int i = 0; i < threads; i++) EXPECT_EQ(g->asked[i].load(), g->answered[i]);
}
