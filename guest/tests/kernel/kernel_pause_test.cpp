// The quick save's pause, park and restart of guest threads that run the
// fixture module's host functions: a pause halts guest code, one that cannot
// halt it in time is withdrawn, and a park waits for every live thread or
// says how many stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "guest/kernel/kernel.h"
#include "kernel_test_support.h"

using namespace ktest;

namespace {

class KernelPause : public ::testing::Test {
protected:
    void SetUp() override { start_kernel(); }
    void TearDown() override { EXPECT_TRUE(bodies_gone()); }
};

constexpr u32 many = 1u << 30;

bool finished(GuestThread* t) {
    return wait_until([t] { return t->finished != 0; });
}

}  // namespace

TEST_F(KernelPause, APauseHaltsGuestCodeUntilItIsWithdrawn) {
    std::atomic<bool> done{false};
    on_svc([&](GuestThread*, CpuContext* ctx, u32) {
        if (done.load()) ctx->r[0] = 0;  // the loop ends at its next round
    });
    GuestThread* threads[3];
    for (int i = 0; i < 3; i++) {
        threads[i] = make_thread(30 + i, kfix::svc_loop, {many, svc_note});
        start_thread(threads[i]);
    }
    ASSERT_TRUE(wait_until([&] { return svcs_seen().size() > 100; }));
    ASSERT_EQ(kernel_pause(10000), 0);
    kernel_lock();
    EXPECT_EQ(kernel_token_holder(), nullptr);
    kernel_unlock();
    size_t halted = svcs_seen().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(svcs_seen().size(), halted);
    kernel_resume();
    EXPECT_TRUE(wait_until([&] { return svcs_seen().size() > halted + 100; }));
    done = true;
    for (GuestThread* t : threads) ASSERT_TRUE(finished(t));
}

TEST_F(KernelPause, APauseThatCannotHaltGuestCodeInTimeIsWithdrawn) {
    std::atomic<bool> let_go{false};
    std::atomic<bool> holding{false};
    on_svc([&](GuestThread*, CpuContext*, u32) {
        // Holds the token until the test lets go.
        holding = true;
        while (!let_go.load()) std::this_thread::yield();
    });
    GuestThread* t = make_thread(30, kfix::svc_loop, {3, svc_note});
    start_thread(t);
    ASSERT_TRUE(wait_until([&] { return holding.load(); }));
    EXPECT_EQ(kernel_pause(20), -1);
    let_go = true;
    // Withdrawn, it keeps no thread from the token.
    ASSERT_TRUE(finished(t));
    EXPECT_EQ(svcs_seen().size(), 3u);
}

TEST_F(KernelPause, AParkWaitsForEveryLiveThreadOrSaysHowManyStopped) {
    std::atomic<bool> let_go{false};
    std::atomic<bool> done{false};
    GuestThread* reader = nullptr;
    std::atomic<bool> reading{false};
    on_svc([&](GuestThread* t, CpuContext* ctx, u32) {
        if (done.load()) ctx->r[0] = 0;
        if (t != reader || reading.load()) return;
        // Host work that does not notice the stop, without the token.
        kernel_blocking_begin("reading a file");
        reading = true;
        while (!let_go.load()) std::this_thread::yield();
        kernel_blocking_end();
    });
    reader = make_thread(30, kfix::svc_loop, {many, svc_note});
    GuestThread* other = make_thread(30, kfix::svc_loop, {many, svc_note});
    start_thread(reader);
    ASSERT_TRUE(wait_until([&] { return reading.load(); }));
    start_thread(other);
    ASSERT_TRUE(wait_until([&] { return other->ready != 0 || kernel_token_holder() == other; }));
    ASSERT_EQ(kernel_pause(10000), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kernel_park_threads(20), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "state: 1 of 2 threads stopped\n");
    let_go = true;
    ASSERT_TRUE(wait_until([&] { return reader->parked && other->parked; }));
    EXPECT_EQ(kernel_park_threads(10000), 0);
    kernel_restart_threads();
    done = true;
    ASSERT_TRUE(finished(reader));
    ASSERT_TRUE(finished(other));
}
