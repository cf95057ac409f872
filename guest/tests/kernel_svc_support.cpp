/*
 * Runs single svcs and small assembled guest programs against the kernel, on its default clock or
 * on a fake one that moves only when something sleeps, yields or advances it. start comes first,
 * as it resets the kernel and guest memory. program writes code and a data block, spawn runs them
 * on a new thread, and result_r0 and result_r1 read what each step left in the block. Code, blocks
 * and stacks are handed out from addresses that only go up, even from one test to the next.
 */
#include "kernel_svc_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/services/services.h"

namespace ksvc {

namespace {

constexpr u32 code_area = 0x00300000;
constexpr u32 block_area = 0x00400000;
constexpr u32 stack_area = 0x00500000;
constexpr u32 stack_bytes = 0x1000;

u32 g_next_code = code_area;
u32 g_next_block = block_area;
// The top of the next stack, not its base, because ARM stacks grow down: the first thread gets
// 0x00501000.
u32 g_next_stack = stack_area + stack_bytes;

std::atomic<u64> g_fake_now{1000000000};
// Guards g_sleeps and g_sleeps_held; the fake time is atomic and needs no lock.
std::mutex g_sleeps_mutex;
std::vector<u64> g_sleeps;
std::condition_variable g_sleeps_released;
bool g_sleeps_held;

u64 fake_now() {
    return g_fake_now.load();
}

// The sleep is recorded before the wait, so a test that holds sleeps can already see the one being
// held. The time moves only after the release.
bool fake_timer(u64 ns) {
    {
        std::unique_lock<std::mutex> lock(g_sleeps_mutex);
        g_sleeps.push_back(ns);
        g_sleeps_released.wait(lock, [] { return !g_sleeps_held; });
    }
    g_fake_now += ns;
    return true;
}

void fake_sleep_ms(u32 ms) {
    g_fake_now += u64(ms) * 1000000;
}

void fake_yield() {
    // Time must pass on a yield too, or a loop that yields until a deadline would never reach it.
    // Ten yields make a millisecond.
    g_fake_now += 100000;
}

const KernelClock fake_clock{fake_now, fake_timer, fake_sleep_ms, fake_yield};

// The few ARM encodings the programs need.
u32 arm_mov_r7_r0() {
    return 0xE1A07000;
}
// Loads rd from r7 + offset: rd 2 and offset 8 give 0xE5972008. The offset field has 12 bits, so a
// program's block must stay below 0x1000 bytes.
u32 arm_ldr_r7(u32 rd, u32 offset) {
    return 0xE5970000 | rd << 12 | offset;
}
u32 arm_str_r7(u32 rd, u32 offset) {
    return 0xE5870000 | rd << 12 | offset;
}
// Only 0 to 255 is a plain value here; higher bits would set the rotation.
u32 arm_mov_imm(u32 rd, u32 imm) {
    return 0xE3A00000 | rd << 12 | imm;
}
u32 arm_svc(u32 n) {
    return 0xEF000000 | n;
}

}  // namespace

// A failed ASSERT returns at once and skips the later steps. The fake time is not set back, so
// tests should compare differences rather than absolute times.
void start(bool fake) {
    // The tests before this one in the process leave no thread, object or
    // record behind.
    ASSERT_TRUE(kernel_reset_for_test());
    ASSERT_TRUE(services_reset_for_test());
    ASSERT_EQ(guest_mem_reserve(), 0);
    guest_mem_reset_for_test();
    {
        std::lock_guard<std::mutex> lock(g_sleeps_mutex);
        g_sleeps.clear();
        g_sleeps_held = false;
    }
    kernel_set_clock(fake ? &fake_clock : nullptr);
    kernel_init();
}

void stop() {
    kernel_set_clock(nullptr);
}

void fake_advance(u64 ns) {
    g_fake_now += ns;
}

i64 fake_time() {
    return kernel_time_ns();
}

std::vector<u64> fake_timer_sleeps() {
    std::lock_guard<std::mutex> lock(g_sleeps_mutex);
    return g_sleeps;
}

void fake_hold_timer_sleeps(bool hold) {
    {
        std::lock_guard<std::mutex> lock(g_sleeps_mutex);
        g_sleeps_held = hold;
    }
    // Sleepers check the flag again when woken, so notifying with hold set lets none of them go.
    g_sleeps_released.notify_all();
}

// Makes the svc on the calling host thread, with no guest code run, as if the instruction at
// call_site had just executed. lr is stored after regs.
CpuContext call(u32 svc, std::initializer_list<u32> regs, u32 lr) {
    CpuContext ctx;
    native_context_init(&ctx, call_site + 4);
    int i = 0;
    for (u32 r : regs) ctx.r[i++] = r;
    ctx.r[14] = lr;
    kernel_svc(&ctx, svc, call_site);
    return ctx;
}

// Each step owns a stretch of the block: six argument words at 0 to 20, then r0 at 24 and r1 at 28
// after the svc. It takes nine instructions, so with the first move and the three closing ones,
// two steps make 22 instructions, or 88 bytes.
Program program(const std::vector<Step>& steps) {
    Program p{g_next_code, g_next_block, int(steps.size())};
    // The thread starts with its block's address in r0, which the first load overwrites, so r7
    // keeps it.
    std::vector<u32> code{arm_mov_r7_r0()};
    for (size_t s = 0; s < steps.size(); s++) {
        u32 base = u32(s) * step_bytes;
        for (u32 r = 0; r < 6; r++) {
            u32 v = r < steps[s].regs.size() ? steps[s].regs[r] : 0;
            guest_mem_write32(nullptr, p.block + base + r * 4, v);
            code.push_back(arm_ldr_r7(r, base + r * 4));
        }
        code.push_back(arm_svc(steps[s].svc));
        code.push_back(arm_str_r7(0, base + 24));
        code.push_back(arm_str_r7(1, base + 28));
    }
    // Cleared here and set to 1 by the program after its last step, just before the svc that ends
    // the thread.
    guest_mem_write32(nullptr, p.block + done_offset(p.steps), 0);
    code.push_back(arm_mov_imm(0, 1));
    code.push_back(arm_str_r7(0, done_offset(p.steps)));
    code.push_back(arm_svc(0x09));
    for (size_t i = 0; i < code.size(); i++) guest_mem_write32(nullptr, p.entry + u32(i) * 4, code[i]);
    g_next_code += u32(code.size()) * 4 + 0x40;
    g_next_block += done_offset(p.steps) + 0x40;
    return p;
}

u32 result_r0(const Program& p, int step) {
    return guest_mem_read32(nullptr, p.block + u32(step) * step_bytes + 24);
}

u32 result_r1(const Program& p, int step) {
    return guest_mem_read32(nullptr, p.block + u32(step) * step_bytes + 28);
}

// Passes the block as the thread's argument, which reaches the program in r0. Gives null when the
// handle names no object.
GuestThread* spawn(const Program& p, i32 priority) {
    u32 stack_top = g_next_stack;
    g_next_stack += stack_bytes;
    CpuContext c = call(0x08, {u32(priority), p.entry, p.block, stack_top, u32(-2)});
    EXPECT_EQ(c.r[0], kernel_result_ok);
    KernelObject* obj = kernel_handle_object(c.r[1]);
    return obj ? obj->thread : nullptr;
}

// Calls test under the kernel lock, so it sees a steady state, and drops the lock between tries so
// the guest threads can get on. The limit is in real time even with the fake clock, and test runs
// at least once.
bool wait_until(const std::function<bool()>& test, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        kernel_lock();
        bool ok = test();
        kernel_unlock();
        if (ok) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool blocked_in(const GuestThread* t, u32 svc) {
    // The token first: while t holds it, it may be writing the record of its
    // next svc; without it, only in_svc changes (atomically) as it leaves.
    return t && kernel_token_holder() != t && __atomic_load_n(&t->in_svc, __ATOMIC_ACQUIRE) && t->svc_number == svc;
}

bool ended(const GuestThread* t) {
    return t && t->finished;
}

KernelObject* object(u32 handle) {
    return kernel_handle_object(handle);
}

std::string stderr_of(const std::function<void()>& fn) {
    // gtest allows one stderr capture at a time, so fn must not start another.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Never returns. The game is expected to end the process itself; exit code 5 means its main thread
// returned instead, and 6 that neither happened in 60000 waits of at least a millisecond.
void run_game_until_it_exits(u32 entry) {
    MainThreadResult* main_thread = kernel_start_main_thread(entry);
    for (int i = 0; i < 60000; i++) {
        if (__atomic_load_n(&main_thread->done, __ATOMIC_ACQUIRE)) {
            std::fprintf(stderr, "the game returned instead of ending the process\n");
            std::exit(5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::exit(6);
}

}  // namespace ksvc
