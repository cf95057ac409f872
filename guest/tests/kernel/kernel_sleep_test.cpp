// The precise sleeps on a fake clock: which waits they leave to the timer
// and how much they spin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/kernel/kernel.h"

namespace {

// Checks how a sleep is split between the timer, a coarse sleep and spinning, with a clock that
// moves only when the kernel waits on it. The functions in fake_clock share g_time: each wait is
// logged and moves the time on, and each yield adds 100 us. The fixture resets that state before
// each test and afterwards puts back the kernel's default clock and the power saving setting.
struct FakeTime {
    u64 now = 5000000000;
    bool timer_works = true;
    std::vector<std::string> waits;
    int yields = 0;
};
FakeTime g_time;

u64 fake_now() {
    return g_time.now;
}

bool fake_timer(u64 ns) {
    g_time.waits.push_back("timer " + std::to_string(ns));
    // A refusal is logged but takes no time, so the whole wait is still to be done by other means.
    if (!g_time.timer_works) return false;
    g_time.now += ns;
    return true;
}

void fake_sleep_ms(u32 ms) {
    g_time.waits.push_back("sleep " + std::to_string(ms) + " ms");
    g_time.now += u64(ms) * 1000000;
}

// Each look at the clock in the spin finds 100 us more.
void fake_yield() {
    g_time.yields++;
    g_time.now += 100000;
}

const KernelClock fake_clock{fake_now, fake_timer, fake_sleep_ms, fake_yield};

class PreciseSleep : public ::testing::Test {
protected:
    void SetUp() override {
        g_time = FakeTime{};
        kernel_set_clock(&fake_clock);
    }
    void TearDown() override {
        kernel_set_clock(nullptr);
        kernel_set_power_saving(0);
    }
};

}  // namespace

// For 3.5 ms the timer is asked for 2.5; when it refuses, 2 whole milliseconds are slept and the
// last 1.5 take 15 yields.
TEST_F(PreciseSleep, LeavesAllButTheLastMillisecondToTheTimerOrAllWithPowerSaving) {
    struct Case {
        const char* name;
        int power_saving;
        i64 ns;
        bool timer_works;
        std::vector<std::string> waits;
        int yields;
    } cases[] = {
        {"2 ms: 1 ms on the timer, the rest spun", 0, 2000000, true, {"timer 1000000"}, 10},
        {"1.5 ms: all spun", 0, 1500000, true, {}, 15},
        {"a refusing timer: a coarse sleep", 0, 3500000, false, {"timer 2500000", "sleep 2 ms"}, 15},
        {"power saving: all on the timer", 1, 2000000, true, {"timer 2000000"}, 0},
        {"power saving, 0.5 ms: spun", 1, 500000, true, {}, 5},
        {"power saving, refusing timer", 1, 2600000, false, {"timer 2600000", "sleep 2 ms"}, 6},
        {"a time already over", 0, -5, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_time.waits.clear();
        g_time.yields = 0;
        g_time.timer_works = c.timer_works;
        kernel_set_power_saving(c.power_saving);
        i64 start = kernel_time_ns();
        i64 woke = kernel_precise_sleep(c.ns);
        EXPECT_EQ(g_time.waits, c.waits);
        EXPECT_EQ(g_time.yields, c.yields);
        EXPECT_EQ(woke, kernel_time_ns());
        EXPECT_GE(woke, start + c.ns);
        // Waking may be late by less than one yield's step.
        EXPECT_LT(woke, start + (c.ns > 0 ? c.ns : 0) + 100000);
    }
}

TEST_F(PreciseSleep, NothingOrLessSleepsNotAtAll) {
    for (i64 ns : {i64(0), i64(-1), i64(-1000000000)}) {
        kernel_sleep_ns(ns);
        EXPECT_TRUE(g_time.waits.empty());
        EXPECT_EQ(g_time.yields, 0);
    }
    kernel_sleep_ns(1200000);
    // Leaving 1 ms to spin would give the timer just 0.2 ms, so all 1.2 ms are spun.
    EXPECT_EQ(g_time.yields, 12);
}

TEST_F(PreciseSleep, PowerSavingIsASwitch) {
    EXPECT_EQ(kernel_power_saving(), 0);
    kernel_set_power_saving(1);
    EXPECT_EQ(kernel_power_saving(), 1);
    // Any nonzero value switches it on and reads back as 1.
    kernel_set_power_saving(7);
    EXPECT_EQ(kernel_power_saving(), 1);
    kernel_set_power_saving(0);
    EXPECT_EQ(kernel_power_saving(), 0);
}
