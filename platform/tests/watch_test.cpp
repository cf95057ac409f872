// Hardware data breakpoints on this machine: where its kernel allows them,
// every write (or, asked for, every access) of another thread is heard on
// that thread, right after it.
#include "platform/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread.h"

using namespace plat;

namespace {

volatile u32 g_word;
std::atomic<int> g_hits;
std::atomic<u32> g_hit_thread;

void on_hit(u64 next) {
    if (next) g_hits++;
    g_hit_thread = thread_id();
}

// Runs the body on a thread of its own once the breakpoint is armed: the
// number of threads armed (0: no breakpoints here).
int armed_for(bool read_write, void (*body)(), u32* body_thread) {
    std::atomic<int> stage{0};
    std::thread other([&] {
        *body_thread = thread_id();
        stage = 1;
        while (stage.load() != 2) thread_yield();
        body();
    });
    while (stage.load() != 1) thread_yield();
    const int armed = watch_arm_other_threads(const_cast<u32*>(&g_word), read_write);
    stage = 2;
    other.join();
    return armed;
}

// Each test counts its own hits.
class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        g_hits = 0;
        g_hit_thread = 0;
    }
};

}  // namespace

TEST_F(Watch, EachWriteOfAnotherThreadIsHeardOnThatThread) {
    ASSERT_TRUE(watch_install(on_hit));
    u32 writer = 0;
    const int armed = armed_for(
        false,
        [] {
            for (u32 i = 0; i < 5; i++) g_word = i;
            (void)g_word;  // a read is not a write
        },
        &writer);
    if (armed == 0) GTEST_SKIP() << "this machine's kernel allows no hardware breakpoints";
    EXPECT_EQ(g_hits.load(), 5);
    EXPECT_EQ(g_hit_thread.load(), writer);
    // The calling thread is not watched, and disarmed nothing is.
    g_word = 9;
    EXPECT_EQ(g_hits.load(), 5);
    watch_disarm();
    armed_for(
        false, [] {}, &writer);
    watch_disarm();
    std::thread([] { g_word = 1; }).join();
    EXPECT_EQ(g_hits.load(), 5);
}

TEST_F(Watch, ReadsCountWhenEveryAccessIsWatched) {
    ASSERT_TRUE(watch_install(on_hit));
    u32 reader = 0;
    const int armed = armed_for(
        true,
        [] {
            u32 sum = 0;
            for (int i = 0; i < 3; i++) sum += g_word;
            g_word = sum;
        },
        &reader);
    if (armed == 0) GTEST_SKIP() << "this machine's kernel allows no hardware breakpoints";
    EXPECT_EQ(g_hits.load(), 4);
    watch_disarm();
}
