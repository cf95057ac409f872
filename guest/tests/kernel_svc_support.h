// The svc calls' tests: calls made from the test's own thread (a port
// thread, as far as the kernel knows), guest threads made by CreateThread
// that run small ARM programs through the interpreter, and a fake clock.
// Each test starts the kernel, the services and guest memory afresh (no
// thread, object, region, service state or guest byte of the tests before
// it); the services' switches are read again at their first use.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "guest/kernel/kernel.h"

namespace ksvc {

// Reserves guest memory, fills the page table and starts the kernel, on the
// host's clock or the fake one.
void start(bool fake_clock = false);
void stop();

// The fixtures: the kernel on the host's clock, or on the fake one.
class OnHostClock : public ::testing::Test {
protected:
    void SetUp() override { start(); }
};
class OnFakeClock : public ::testing::Test {
protected:
    void SetUp() override { start(true); }
    void TearDown() override { stop(); }
};

// The fake clock: its time moves only when told, by timer sleeps and by
// 100 us for each yield of a spin.
void fake_advance(u64 ns);
// Kernel time on it.
i64 fake_time();
// The timer sleeps asked of it.
std::vector<u64> fake_timer_sleeps();
// While held, a timer sleep on the fake clock does not return (the sleeper
// stays inside its sleep for as long as the test needs); released, they
// all go on.
void fake_hold_timer_sleeps(bool hold);

// One svc from the test's thread with r0, r1, ... as given; the context after it.
CpuContext call(u32 svc, std::initializer_list<u32> regs, u32 lr = 0);
constexpr u32 call_site = 0x00100100;  // where the test's calls say they are

// A small ARM program of svc steps. Each step loads r0 to r5 from its 32
// bytes of the thread's block (r0 on entry), makes the svc and stores r0 and
// r1 at the step's bytes 24 and 28; then the thread writes 1 at the block's
// word done_offset and ends with ExitThread.
struct Step {
    u32 svc;
    std::vector<u32> regs;  // r0 to r5 (the missing ones 0)
};
constexpr u32 step_bytes = 32;
struct Program {
    u32 entry;
    u32 block;
    int steps;
};
constexpr u32 done_offset(int steps) {
    return u32(steps) * step_bytes;
}
// Writes the code and the block (the steps' registers) into guest memory.
Program program(const std::vector<Step>& steps);
// A step's results.
u32 result_r0(const Program& p, int step);
u32 result_r1(const Program& p, int step);

// Starts it on a new guest thread through CreateThread: the thread's record.
GuestThread* spawn(const Program& p, i32 priority = 0x30);

// Under the kernel lock, as often as needed until the test holds (false
// after the seconds).
bool wait_until(const std::function<bool()>& test, double seconds = 30);
// With the kernel lock held: the thread sits in that svc without the token.
bool blocked_in(const GuestThread* t, u32 svc);
// The thread has ended.
bool ended(const GuestThread* t);
// The object a handle names (without the lock).
KernelObject* object(u32 handle);

// In a test game's child process: starts the game's main thread at entry
// and waits for the game to end the process itself (exit code 5 when its
// main function returns instead, 6 after a minute).
[[noreturn]] void run_game_until_it_exits(u32 entry);

// What the calls wrote to standard error while the function ran.
std::string stderr_of(const std::function<void()>& fn);

}  // namespace ksvc
