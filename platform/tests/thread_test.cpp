/*
 * Checks host threads and the timed sleep, the threads by running small functions on them and
 * reading what they left behind. The results live in atomics on the test's own stack, handed over
 * as the thread's argument, so the thread tests must join before they read them or return.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"

namespace {

struct Seen {
    std::atomic<int> runs{0};
    // No test expects 99, so a step that was never stored cannot pass.
    std::atomic<int> step{99};
    std::atomic<bool> lowered{false};
    std::atomic<int> step_after_twice{99};
};

void lower_and_look(void* p) {
    auto* s = static_cast<Seen*>(p);
    s->runs++;
    s->lowered = plat::thread_lower_priority();
    s->step = plat::thread_priority_step();
    plat::thread_lower_priority();
    s->step_after_twice = plat::thread_priority_step();
}

// Deep enough to need more than the usual 8 MiB of stack.
int deep(int n) {
    // volatile keeps the array in every frame, so the 16 * 1024 nested calls that recurse asks for
    // take more than 16 MiB of stack.
    volatile char pad[1024];
    pad[0] = char(n);
    return n == 0 ? pad[0] : deep(n - 1) + (pad[0] & 1);
}

void recurse(void* p) {
    static_cast<std::atomic<int>*>(p)->store(deep(16 * 1024));
}

}  // namespace

TEST(Thread, JoinableThreadRunsAndIsWaitedFor) {
    Seen seen;
    plat::Thread* t = plat::thread_start_joinable(lower_and_look, &seen, "lower");
    ASSERT_NE(t, nullptr);
    plat::thread_join(t);
    EXPECT_EQ(seen.runs.load(), 1);
}

TEST(Thread, LowerPriorityIsOneStepBelowNormalAndStaysThere) {
    Seen seen;
    plat::thread_join(plat::thread_start_joinable(lower_and_look, &seen, "lower"));
    EXPECT_TRUE(seen.lowered.load());
    EXPECT_EQ(seen.step.load(), -1);
    EXPECT_EQ(seen.step_after_twice.load(), -1);
    // Only the thread that asked moved.
    EXPECT_EQ(plat::thread_priority_step(), 0);
}

TEST(Thread, ChosenStackSizeHoldsADeepCall) {
    // A finished recursion stores 8192, one for each odd n, so a remaining -1 means the store was
    // never reached.
    std::atomic<int> result{-1};
    plat::Thread* t = plat::thread_start_joinable(recurse, &result, "deep", 64u << 20);
    ASSERT_NE(t, nullptr);
    plat::thread_join(t);
    EXPECT_GE(result.load(), 0);
}

TEST(Clock, TimerSleepWaitsAtLeastTheTime) {
    u64 start = plat::monotonic_ns();
    EXPECT_TRUE(plat::timer_sleep_ns(200000));
    EXPECT_GE(plat::monotonic_ns() - start, 200000u);
    EXPECT_TRUE(plat::timer_sleep_ns(0));
}
