// Sixteen guest threads of mixed priorities hand the run token around many
// thousands of times (svc returns, slice ends, waits, sleeps, blocking host
// work) while host threads signal their events. A lost wake-up leaves a
// thread waiting for ever; two threads in guest code at once show as a race
// on the counters that only the token guards (ThreadSanitizer) and as a
// wrong total.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "guest/kernel/kernel.h"
#include "kernel_test_support.h"
#include "platform/thread.h"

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

// Waits for the thread's own event, taking it (a one-shot event).
void wait_for_event(GuestThread* t, int i) {
    g->asked[i].fetch_add(1);
    kernel_lock();
    kernel_set_wait_list(t, &g->events[i], 1);
    while (!g->events[i]->signaled) kernel_wait(kernel_no_deadline);
    g->events[i]->signaled = 0;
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
