// Guest threads and the run token, on guest threads that run the fixture
// module's host functions. Each test runs in a process of its own (ctest):
// hooks are never removed and the switches are read once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/kernel/kernel.h"
#include "kernel_test_support.h"
#include "platform/system.h"

using namespace ktest;

namespace {

// Starts the kernel for a test and, when it ends, requires the host threads of its guest threads
// to be gone. A test makes guest threads on small fixture functions and installs a hook with
// on_svc() that runs at their svcs, on the thread that issued them. From inside the hook it starts
// other threads, waits or changes the kernel's state at an exact point of the guest code. The svcs
// are recorded in order, so the list of slots shows which thread had the run token when. Kernel
// state that several threads share is read and changed under the kernel lock.
class Kernel : public ::testing::Test {
protected:
    void SetUp() override { start_kernel(); }
    void TearDown() override { EXPECT_TRUE(bodies_gone()); }
};

// Numbers the fixture code passes to its svc, by which a hook tells what a thread is meant to do.
// The work itself is done by the hook of the test.
constexpr u32 svc_wait = 0x02;
constexpr u32 svc_exit = 0x09;

// Gives false when the wait runs out, so callers wrap it in ASSERT_TRUE; reading a thread's
// results before it has finished would race with it.
bool finished(GuestThread* t) {
    return wait_until([t] { return t->finished != 0; });
}

}  // namespace

// Compares scheduling keys, where the lower one is more urgent and 64 is added for threads beside
// the game's. Key 10 takes the token from 30, but 84 does not take it from 40, and two equal keys
// leave it where it is.
TEST_F(Kernel, TheTokenPassesAtAnSvcReturnOnlyToAStrictlyMoreUrgentThread) {
    struct Case {
        const char* name;
        i32 holder_priority;
        bool holder_beside;
        i32 waiter_priority;
        bool waiter_beside;
        bool waiter_runs_between;  // after the holder's first svc
    } cases[] = {
        {"equal keys", 30, false, 30, false, false},
        {"a more urgent waiter", 30, false, 10, false, true},
        {"a less urgent waiter", 10, false, 30, false, false},
        // Beside the game's threads a priority of 20 is a key of 84.
        {"a waiter beside the game's threads", 40, false, 20, true, false},
        {"a holder beside the game's threads", 20, true, 40, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what earlier cases have counted, so that the checks at the end of the round see
        // the waits of this case only.
        kernel_token_waits_take();
        GuestThread* waiter = nullptr;
        on_svc([&](GuestThread* t, CpuContext* ctx, u32) {
            // svc_loop counts down before its svc, so a thread started with 3 shows 2 in r0 at its
            // first one. The check for an existing waiter comes first and keeps the hook from
            // making a second one.
            if (waiter || t->priority != c.holder_priority || ctx->r[0] != 2) return;
            // The holder's first svc: the waiter asks for the token while the
            // holder has it.
            waiter = make_thread(c.waiter_priority, kfix::svc_loop, {1, svc_note}, c.waiter_beside);
            start_thread(waiter);
            // The holder keeps the token while it waits here. The waiter is therefore already in
            // line when this svc returns, which is the moment the test is about.
            EXPECT_TRUE(hold_until([&] { return waiter->ready != 0; }));
        });
        // The record of svcs runs on through the cases; the entries before this point belong to
        // earlier ones and are cut off below.
        size_t before = svcs_seen().size();
        GuestThread* holder = make_thread(c.holder_priority, kfix::svc_loop, {3, svc_note}, c.holder_beside);
        start_thread(holder);
        ASSERT_TRUE(finished(holder));
        ASSERT_NE(waiter, nullptr);
        ASSERT_TRUE(finished(waiter));
        ASSERT_TRUE(bodies_gone());
        std::vector<int> seen = slots_seen();
        seen.erase(seen.begin(), seen.begin() + long(before));
        int h = holder->slot, w = waiter->slot;
        // With a handover the waiter's single svc falls between the holder's first and second.
        // Without one the holder issues its three svcs and ends, and only then does the waiter
        // run.
        if (c.waiter_runs_between)
            EXPECT_EQ(seen, (std::vector<int>{h, w, h, h}));
        else
            EXPECT_EQ(seen, (std::vector<int>{h, h, h, w}));
        // The waiter waited behind a less urgent holder only when it took the token from it.
        KernelTokenWaits waits = kernel_token_waits_take();
        EXPECT_EQ(waits.behind_lower_count > 0, c.waiter_runs_between);
        // Whatever the case, the waiter had to wait for the token, so at least one wait has to be
        // counted on one side or the other.
        EXPECT_GT(waits.behind_lower_count + waits.other_count, 0u);
    }
}

// The report prints the waits since the last one and clears them, so a second report right after
// it has nothing left to tell.
TEST_F(Kernel, TheTokenWaitReportPrintsCountsAndMeansAndStartsOver) {
    kernel_token_waits_take();
    GuestThread* waiter = nullptr;
    on_svc([&](GuestThread* t, CpuContext*, u32) {
        // Only the priority-30 holder creates the waiter, and only once: by its later svcs the
        // waiter exists.
        if (waiter || t->priority != 30) return;
        // A more urgent thread asks for the token while the holder has it.
        waiter = make_thread(10, kfix::svc_loop, {1, svc_note});
        start_thread(waiter);
        EXPECT_TRUE(hold_until([&] { return waiter->ready != 0; }));
    });
    GuestThread* holder = make_thread(30, kfix::svc_loop, {3, svc_note});
    start_thread(holder);
    ASSERT_TRUE(finished(holder));
    ASSERT_NE(waiter, nullptr);
    ASSERT_TRUE(finished(waiter));
    // Capturing starts when both threads have finished, so the output holds the two reports and no
    // waits can be added between them.
    testing::internal::CaptureStderr();
    kernel_token_stats_report();
    kernel_token_stats_report();
    std::string out = testing::internal::GetCapturedStderr();
    // The first count must not be 0, because the hook forced such a wait. The other count is left
    // open, since it depends on how the threads happened to start. The match covers the whole
    // output, so an extra line fails too.
    std::regex two_reports(
        R"(kernel: token waits behind a lower-priority thread [1-9][0-9]* x [0-9]+\.[0-9]{3} ms, )"
        R"(others [0-9]+ x [0-9]+\.[0-9]{3} ms\n)"
        R"(kernel: token waits behind a lower-priority thread 0 x 0\.000 ms, others 0 x 0\.000 ms\n)");
    EXPECT_TRUE(std::regex_match(out, two_reports)) << out;
}

// The end of a time slice is a chance to hand the token on, but an equally urgent waiter is not
// reason enough. The waiter's own svc looks at the holder and must find its work complete.
TEST_F(Kernel, AnEqualKeyHolderKeepsTheTokenThroughSliceEnds) {
    GuestThread* waiter = nullptr;
    GuestThread* holder = nullptr;
    u32 holder_left = 0;
    bool holder_done = false;
    on_svc([&](GuestThread* t, CpuContext*, u32) {
        // The holder's only svc comes before its long loop, so the waiter is in line for the whole
        // of the spinning.
        if (t == holder) {
            waiter = make_thread(30, kfix::svc_loop, {1, svc_note});
            start_thread(waiter);
            EXPECT_TRUE(hold_until([&] { return waiter->ready != 0; }));
        } else {
            // Copied under the lock at the moment the waiter first runs. Looking after both
            // threads had finished would tell nothing about who went first.
            kernel_lock();
            holder_done = holder->finished;
            holder_left = holder->context.r[2];
            kernel_unlock();
        }
    });
    // 1500 calls of 1000 ticks: more than five slices.
    holder = make_thread(30, kfix::svc_then_spin, {0, svc_note, 1500, 1000});
    start_thread(holder);
    ASSERT_TRUE(finished(holder));
    ASSERT_TRUE(finished(waiter));
    EXPECT_TRUE(holder_done);
    // r2 counts the 1500 calls down, so 0 means the holder had made the last of them before the
    // waiter's svc.
    EXPECT_EQ(holder_left, 0u);
    EXPECT_GE(holder->context.r[6], 5u);  // slices it ran in
}

// Covers the request that interrupts running guest code, where no svc return and no used-up slice
// would offer a chance to switch.
TEST_F(Kernel, AMoreUrgentThreadEndsTheHoldersSliceAtOnce) {
    // The holder spins without counting ticks: its slice would never end,
    // so only the waiter's request can take the token from it. The waiter
    // then lets it finish.
    constexpr u32 flag = 0x08100000;
    // Cleared before the holder starts; a value left from earlier would let it leave the spin at
    // once and there would be nothing to interrupt.
    guest_mem_write32(nullptr, flag, 0);
    GuestThread* holder = nullptr;
    // Atomic because the test's own thread polls it while the holder's host thread sets it.
    std::atomic<bool> holder_in_guest_code{false};
    bool waiter_saw_holder_running = false;
    on_svc([&](GuestThread* t, CpuContext*, u32) {
        if (t == holder) {
            holder_in_guest_code = true;
            return;
        }
        kernel_lock();
        // The saved r15 lies at the spin function, so the holder was stopped in the middle of
        // guest code and had not left it by itself.
        waiter_saw_holder_running = !holder->finished && holder->context.r[15] == kfix::spin;
        kernel_unlock();
        // Ends the holder's spin. The store goes to the host address of the guest word, as one
        // atomic write, because the guest code reads the word from another host thread.
        __atomic_store_n(reinterpret_cast<u32*>(guest_mem_base + flag), 1u, __ATOMIC_RELEASE);
    });
    holder = make_thread(30, kfix::svc_then_spin, {0, svc_note, 0, 0, flag});
    start_thread(holder);
    while (!holder_in_guest_code) std::this_thread::yield();
    // Like CreateThread: the new thread asks for the token while the holder
    // goes on in guest code.
    GuestThread* waiter = make_thread(10, kfix::svc_loop, {1, svc_note});
    // Started from the test's thread and not from the hook, so that the holder is not kept inside
    // its svc while the request arrives.
    start_thread(waiter);
    ASSERT_TRUE(finished(holder));
    ASSERT_TRUE(finished(waiter));
    EXPECT_TRUE(waiter_saw_holder_running);
    // One svc of each thread: the holder's came before its spin, and the waiter's while the holder
    // was interrupted.
    EXPECT_EQ(slots_seen(), (std::vector<int>{holder->slot, waiter->slot}));
}

// A wait answers 1 when it was woken and 0 when its deadline passed. A deadline is a point in
// kernel time, not a length, and one in the past returns at once.
TEST_F(Kernel, WaitsReturnByTheirDeadlineOrWhenWoken) {
    struct Case {
        const char* name;
        i64 deadline_from_now;  // kernel_no_deadline: none
        bool signalled;
        i32 result;
        i64 min_wait;
    } cases[] = {
        {"a deadline already passed", -1000, false, 0, 0},
        {"a deadline now", 0, false, 0, 0},
        {"a deadline that runs out", 2000000, false, 0, 2000000},
        {"woken with no deadline", kernel_no_deadline, true, 1, 0},
        {"woken before the deadline", 20000000000, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelObject* event = kernel_object_new(kernel_kind_event);
        std::atomic<bool> waiting{false}, done{false};
        i32 result = -1;
        i64 waited = -1;
        bool held_after = true;
        on_svc([&](GuestThread* t, CpuContext*, u32 svc) {
            if (svc != svc_wait) return;
            kernel_lock();
            // The thread names the objects it waits for before it waits. Both happen under the
            // kernel lock, so a signal cannot slip in between and be missed.
            kernel_set_wait_list(t, &event, 1);
            waiting = true;
            i64 start = kernel_time_ns();
            // The value for no deadline is handed on as it is. Adding it to the start time would
            // turn it into some other deadline.
            i64 deadline = c.deadline_from_now == kernel_no_deadline ? kernel_no_deadline : start + c.deadline_from_now;
            // Called with the kernel lock held, and the code after it still relies on the lock
            // until kernel_unlock().
            result = kernel_wait(deadline);
            waited = kernel_time_ns() - start;
            held_after = kernel_token_holder() == t;
            // The list points at a variable of the test's loop body, so it is taken back before
            // that variable's round ends.
            kernel_set_wait_list(t, nullptr, 0);
            kernel_unlock();
            done = true;
        });
        GuestThread* t = make_thread(30, kfix::svc_loop, {1, svc_wait});
        start_thread(t);
        if (c.signalled) {
            // Signals until the wait has ended: the first one that finds it waiting ends it.
            while (!done) {
                // The waiting flag is set shortly before the wait itself, so one signal might come
                // a moment early. That is why the loop repeats it until the hook reports the end.
                if (waiting) kernel_signal_event(event);
                std::this_thread::yield();
            }
        }
        ASSERT_TRUE(finished(t));
        ASSERT_TRUE(bodies_gone());
        EXPECT_EQ(result, c.result);
        EXPECT_FALSE(held_after);  // a wait never takes the token back
        // A thread that wants to go on in guest code has to ask for the token again, a step of its
        // own after the wait.
        EXPECT_GE(waited, c.min_wait);
        if (!c.signalled && c.min_wait == 0) {
            EXPECT_LT(waited, 50000000);  // at once
        }
    }
}

// The test's own thread has no guest thread record. For it kernel_wait() is a plain timed wait
// under the kernel lock, with 0 as the answer at the deadline.
TEST_F(Kernel, WaitsOnPortThreadsEndByTheirDeadline) {
    kernel_lock();
    i64 start = kernel_time_ns();
    EXPECT_EQ(kernel_wait(start - 1), 0);
    EXPECT_LT(kernel_time_ns() - start, 50000000);
    start = kernel_time_ns();
    EXPECT_EQ(kernel_wait(start + 1000000), 0);
    EXPECT_GE(kernel_time_ns() - start, 1000000);
    kernel_unlock();
}

// A thread inside a synchronous guest call keeps the token through a pause, because the host code
// below it waits for that call to return. It gives the token up at the first svc return outside of
// the call, and nobody takes it until the pause ends.
TEST_F(Kernel, DuringAPauseOnlyAThreadInASynchronousCallKeepsTheToken) {
    // Static because the hook function and one of the conditions below capture nothing, and the
    // hook outlives the test body.
    static GuestThread* other = nullptr;
    static std::atomic<int> inner_notes{0};
    // The hook calls guest code synchronously: its svc returns come at a
    // nesting of 2. (Hooks stay for the process: it is added once.)
    static const int hooked = native_add_hook(kfix::svc_return, [](CpuContext* ctx) {
        // Runs svc_loop on top of the outer thread's function, which makes three inner svcs with
        // r0 at 2, 1 and 0.
        GuestCall call{kfix::svc_loop, {3, svc_wait}, 0, false, 64};
        native_call(ctx, call);
    });
    // A refused hook would leave the outer thread without a nested call, and the rest of the test
    // would check nothing.
    ASSERT_EQ(hooked, 1);
    inner_notes = 0;
    other = nullptr;
    GuestThread* outer = nullptr;
    on_svc([&](GuestThread* t, CpuContext* ctx, u32 svc) {
        // Limits the work to the inner svcs of the outer thread: its own svc has another number,
        // and the other thread issues only svc_note.
        if (t != outer || svc != svc_wait) return;
        inner_notes++;
        // This is the second inner svc, after the one that began the pause.
        if (ctx->r[0] == 1) {
            // Without the token for a moment, it takes it back although the pause lasts.
            kernel_blocking_begin("reading a file");
            kernel_blocking_end();
        }
        if (ctx->r[0] != 2) return;
        // The first inner svc: the pause begins and an equally urgent thread
        // asks for the token.
        kernel_lock();
        kernel_set_pause(true);
        kernel_unlock();
        other = make_thread(30, kfix::svc_loop, {1, svc_note});
        start_thread(other);
        EXPECT_TRUE(hold_until([] { return other->ready != 0; }));
    });
    outer = make_thread(30, kfix::svc_return, {0, svc_note});
    start_thread(outer);
    // Back at a nesting of 1 its next svc return gives the token up, and
    // neither thread may take it while the pause lasts.
    kernel_lock();
    // A limit of 30 seconds, so that a thread which wrongly keeps or takes the token ends in a
    // failed check instead of an endless loop.
    i64 end = kernel_time_ns() + 30000000000;
    while (!(kernel_token_holder() == nullptr && outer->ready && other && other->ready) && kernel_time_ns() < end)
        kernel_pause_wait(1000000);
    // Worked out once more, since the loop may also have ended by its time limit.
    bool both_held_off = kernel_token_holder() == nullptr && outer->ready && other->ready;
    kernel_unlock();
    // Checked only after the unlock, because a failed ASSERT leaves the test at once and would
    // otherwise take the lock with it.
    ASSERT_TRUE(both_held_off);
    int m = outer->slot, o = other->slot;
    EXPECT_EQ(slots_seen(), (std::vector<int>{m, m, m, m}));  // three inner svcs, then the outer one
    EXPECT_EQ(inner_notes.load(), 3);

    // Ending the pause is what lets either thread take the token again; both have been in line for
    // it since before.
    kernel_lock();
    kernel_set_pause(false);
    kernel_unlock();
    ASSERT_TRUE(finished(outer));
    ASSERT_TRUE(finished(other));
    std::vector<int> seen = slots_seen();
    ASSERT_EQ(seen.size(), 5u);
    // The other thread's single svc comes fifth, after the four of the outer one, so it did not
    // run during the pause.
    EXPECT_EQ(seen[4], o);
}

// A stop request reaches a thread that is waiting for the token. It withdraws from the line and
// parks without getting the token first, while the holder goes on undisturbed.
TEST_F(Kernel, AThreadToldToStopLeavesTheTokenWaitWithoutItAndParks) {
    GuestThread* holder = nullptr;
    GuestThread* waiter = nullptr;
    bool holder_kept = false;
    on_svc([&](GuestThread* t, CpuContext*, u32) {
        if (t != holder) return;
        waiter = make_thread(10, kfix::svc_loop, {2, svc_note});
        start_thread(waiter);
        EXPECT_TRUE(hold_until([&] { return waiter->ready != 0; }));
        kernel_lock();
        // The flag is set first and the slot woken second, both under the lock. The thread sleeps
        // in the token wait and looks at the flag only when something wakes it.
        waiter->stop = 1;
        kernel_wake_slot(waiter->slot);
        kernel_unlock();
        EXPECT_TRUE(hold_until([&] { return waiter->parked != 0; }));
        kernel_lock();
        // With ready back at 0 the parked thread no longer counts as a candidate, so the token
        // cannot be handed to a thread that would not use it.
        holder_kept = kernel_token_holder() == holder && !waiter->ready;
        kernel_unlock();
    });
    holder = make_thread(30, kfix::svc_loop, {1, svc_note});
    start_thread(holder);
    ASSERT_TRUE(finished(holder));
    EXPECT_TRUE(holder_kept);
    // Parked, it has run no guest code; released, it goes on from its context.
    EXPECT_EQ(slots_seen(), (std::vector<int>{holder->slot}));
    kernel_lock();
    EXPECT_TRUE(waiter->parked);
    // Releasing takes the same two steps as stopping: change the flag, then wake the slot so that
    // the parked thread notices.
    waiter->stop = 0;
    kernel_wake_slot(waiter->slot);
    kernel_unlock();
    ASSERT_TRUE(finished(waiter));
    EXPECT_EQ(slots_seen(), (std::vector<int>{holder->slot, waiter->slot, waiter->slot}));
}

TEST_F(Kernel, AParkedThreadToldToEndEndsItsHostThread) {
    // The thread asks itself to stop in the middle of its svc, so it parks when that svc returns
    // and not in a token wait.
    on_svc([](GuestThread* t, CpuContext*, u32) {
        kernel_lock();
        t->stop = 1;
        kernel_unlock();
    });
    GuestThread* t = make_thread(30, kfix::svc_loop, {5, svc_note});
    start_thread(t);
    ASSERT_TRUE(wait_until([t] { return t->parked != 0; }));
    kernel_lock();
    // A parked thread looks at the flag only when woken, so the wake has to follow it.
    t->end = 1;
    kernel_wake_slot(t->slot);
    kernel_unlock();
    ASSERT_TRUE(bodies_gone());
    // It left guest code at its first svc and was never marked finished.
    EXPECT_EQ(svcs_seen().size(), 1u);
    // Ending the host thread is not the same as the guest thread finishing. Until someone sets the
    // flag, the record still counts as a live thread.
    EXPECT_FALSE(t->finished);
    // The loop began with 5 and counted down once, so the context stands exactly after the first
    // svc and could have been continued.
    EXPECT_EQ(t->context.r[0], 4u);
    kernel_lock();
    t->finished = 1;  // its slot is free for the next test
    kernel_unlock();
}

// A thread can end by the exit call or by returning from its entry function. In both cases a
// waiter on its object wakes, its host thread leaves and the token is let go.
TEST_F(Kernel, EndedThreadsWakeTheirWaitersAndLeaveThroughTheirBodies) {
    // The ending thread is started with a count of 3 in both cases. The exit takes effect at the
    // first svc, so only 1 is seen; the plain return comes after the 3.
    struct Case {
        const char* name;
        u32 svc;
        int svcs;  // seen from the ending thread
    } cases[] = {
        {"ExitThread in the middle of its code", svc_exit, 1},
        {"a return from its entry function", svc_note, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestThread* ending = nullptr;
        bool woke = false, waiting = false;
        on_svc([&](GuestThread* t, CpuContext*, u32 svc) {
            if (svc == svc_exit) {
                kernel_thread_exit();
            } else if (svc == svc_wait) {
                // A thread that waits on the ending thread's object.
                kernel_lock();
                kernel_set_wait_list(t, &ending->object, 1);
                waiting = true;
                // Loops on the thread's state and not on the wake alone: a return from the wait
                // says that something happened, not that this thread has ended.
                while (!ending->finished)
                    if (!kernel_wait(kernel_no_deadline)) break;
                woke = ending->finished;
                kernel_set_wait_list(t, nullptr, 0);
                kernel_unlock();
            }
        });
        ending = make_thread(30, kfix::svc_loop, {3, c.svc});
        GuestThread* waiter = make_thread(20, kfix::svc_loop, {1, svc_wait});
        start_thread(waiter);
        // The ending thread starts only when the waiter is in its wait and has given up the token;
        // otherwise the end could come first and nobody would have to be woken.
        ASSERT_TRUE(wait_until([&] { return waiting && kernel_token_holder() == nullptr; }));
        start_thread(ending);
        ASSERT_TRUE(finished(ending));
        ASSERT_TRUE(finished(waiter));
        ASSERT_TRUE(bodies_gone());
        EXPECT_TRUE(woke);
        int from_ending = 0;
        // Both the slot and the number are compared, because the waiter's svc is in the same
        // record and so are those of the case before.
        for (const SvcSeen& s : svcs_seen()) from_ending += s.slot == ending->slot && s.number == c.svc;
        EXPECT_EQ(from_ending, c.svcs);
        kernel_lock();
        // A finished thread that still held the token would keep the others from running.
        EXPECT_NE(kernel_token_holder(), ending);
        kernel_unlock();
    }
}

// The slot and its thread-local memory are reused, but the record, the object and the handle are
// new, so an old handle does not lead to the new thread.
TEST_F(Kernel, AFinishedThreadsSlotIsUsedAgainWithItsTlsCleared) {
    GuestThread* first = make_thread(30, kfix::svc_loop, {0, svc_note});
    // Takes the neighbouring slot and stays unfinished, so the slot the third thread gets can only
    // be free because the first one ended.
    GuestThread* second = make_thread(30, kfix::svc_loop, {0, svc_note});
    u32 tls = kernel_tls_base + u32(first->slot) * kernel_tls_size;
    // One word is at the start of the command buffer and one is the last of the piece, so clearing
    // only a part of it would show.
    guest_mem_write32(nullptr, tls + 0x80, 0xDEADBEEF);
    guest_mem_write32(nullptr, tls + kernel_tls_size - 4, 0x12345678);
    start_thread(first);
    ASSERT_TRUE(finished(first));
    ASSERT_TRUE(bodies_gone());
    GuestThread* third = make_thread(30, kfix::svc_loop, {0, svc_note});
    EXPECT_EQ(third->slot, first->slot);
    EXPECT_NE(third, first);  // a new record
    EXPECT_NE(third->handle, first->handle);
    EXPECT_EQ(third->object->thread, third);
    EXPECT_EQ(third->object->kind, u32(kernel_kind_thread));
    EXPECT_EQ(guest_mem_read32(nullptr, tls + 0x80), 0u);
    EXPECT_EQ(guest_mem_read32(nullptr, tls + kernel_tls_size - 4), 0u);
    EXPECT_NE(second->slot, first->slot);
    // Threads that were made but not yet run are run to their end here, so that their slots are
    // free again.
    start_thread(second);
    start_thread(third);
    ASSERT_TRUE(finished(second));
    ASSERT_TRUE(finished(third));
}

// Host work that may take long gives the token up between kernel_blocking_begin() and
// kernel_blocking_end(), even to a thread that is no more urgent than the worker.
TEST_F(Kernel, BlockingHostWorkLetsOtherThreadsRun) {
    GuestThread* worker = nullptr;
    GuestThread* other = nullptr;
    const char* seen_activity = nullptr;
    on_svc([&](GuestThread* t, CpuContext* ctx, u32) {
        if (t == worker && ctx->r[0] == 1) {
            other = make_thread(30, kfix::svc_loop, {2, svc_note});
            start_thread(other);
            // First only waits for the other thread to be in line, with the token still held. The
            // wait after kernel_blocking_begin() is the one in which that thread can run.
            EXPECT_TRUE(hold_until([&] { return other->ready != 0; }));
            kernel_blocking_begin("reading a file");
            // The equally urgent thread runs to its end meanwhile.
            EXPECT_TRUE(wait_until([&] { return other->finished != 0; }));
            kernel_blocking_end();
        } else if (t == other) {
            // Read on the other thread while the worker is blocked: the text is there for others
            // to see what the worker is doing, and the end of the blocking work takes it away
            // again.
            seen_activity = worker->activity.load();
        }
    });
    worker = make_thread(30, kfix::svc_loop, {2, svc_note});
    start_thread(worker);
    ASSERT_TRUE(finished(worker));
    ASSERT_TRUE(finished(other));
    int w = worker->slot, o = other->slot;
    // Both svcs of the other thread fall between the worker's two, so the worker did not return to
    // guest code before it had the token back.
    EXPECT_EQ(slots_seen(), (std::vector<int>{w, o, o, w}));
    EXPECT_STREQ(seen_activity, "reading a file");
    EXPECT_EQ(worker->activity.load(), nullptr);
}

// A thread without a guest thread has no token to give up. Its blocking calls must not release the
// one that belongs to whoever is running.
TEST_F(Kernel, BlockingWorkOnAPortThreadLeavesTheTokenAlone) {
    GuestThread* holder = nullptr;
    std::atomic<bool> holding{false}, checked{false};
    bool kept = false;
    on_svc([&](GuestThread*, CpuContext*, u32) {
        // The holder stays inside its svc, and so keeps the token, until the test has looked.
        holding = true;
        while (!checked) std::this_thread::yield();
    });
    holder = make_thread(30, kfix::svc_loop, {1, svc_note});
    start_thread(holder);
    while (!holding) std::this_thread::yield();
    kernel_blocking_begin("waiting for the GX thread");
    kernel_blocking_end();
    kernel_lock();
    kept = kernel_token_holder() == holder;
    kernel_unlock();
    // Lets the holder go before the checks, so that it can finish whatever they find.
    checked = true;
    EXPECT_TRUE(kept);
    EXPECT_EQ(kernel_current_thread(), nullptr);
    ASSERT_TRUE(finished(holder));
}

// Unlike a thread made by the game, the main thread is not marked finished when its entry function
// returns, and it goes on holding the token after its host thread has left.
TEST_F(Kernel, TheMainThreadStartsAtItsEntryAndKeepsTheTokenWhenItReturns) {
    // Differs from the default of 48, which shows that the setting is used and lets the search
    // below recognise the main thread.
    kernel_main_priority = 40;
    u32 sp_seen = 0;
    i32 priority_seen = -1;
    on_svc([&](GuestThread* t, CpuContext* ctx, u32) {
        sp_seen = ctx->r[1];
        priority_seen = t->priority;
    });
    MainThreadResult* res = kernel_start_main_thread(kfix::show_thread);
    // The main thread's r2 starts at 0, so its svc is number 0.
    ASSERT_TRUE(wait_until([res] { return __atomic_load_n(&res->done, __ATOMIC_ACQUIRE) != 0; }));
    ASSERT_TRUE(bodies_gone());
    GuestThread* main = nullptr;
    kernel_lock();
    // The start function returns only the result record, so the thread is looked up by its
    // priority among the slots; empty and finished ones are passed over.
    for (int s = 0; s < kernel_thread_limit; s++)
        if (GuestThread* t = kernel_thread_at(s); t && !t->finished && t->priority == 40) main = t;
    kernel_unlock();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(res->entry, kfix::show_thread);
    EXPECT_EQ(res->r0, kernel_tls_base + u32(main->slot) * kernel_tls_size);
    EXPECT_EQ(sp_seen, kernel_main_stack_top);
    EXPECT_EQ(priority_seen, 40);
    // A function returns to the marker, so finding it in r15 means the entry function ran to its
    // end.
    EXPECT_EQ(main->context.r[15], native_stop_marker);
    kernel_lock();
    EXPECT_EQ(kernel_token_holder(), main);
    EXPECT_FALSE(main->finished);
    // Free for the next test: the token and the slot.
    kernel_token_release();
    main->finished = 1;
    kernel_unlock();
    // The priority is a global setting and goes back to its default for whatever runs next in the
    // same process.
    kernel_main_priority = 48;
}

// Reads the default without starting the kernel, as it is before anything has set it.
TEST(KernelDefaults, TheMainPriorityStartsAt48) {
    EXPECT_EQ(kernel_main_priority, 48);
}

// The game reads these words directly from two fixed pages without an svc, so they must be in
// place as soon as the kernel has started.
TEST_F(Kernel, InitWritesTheConfigurationAndSharedPages) {
    struct Value {
        u32 address;
        int width;
        u32 value;
    } values[] = {
        {0x1FF80000, 2, 0},          {0x1FF80002, 2, 0x0222},     {0x1FF80004, 4, 2}, {0x1FF80008, 4, 0x00040130},
        {0x1FF8000C, 4, 0},          {0x1FF80010, 4, 0x2B},       {0x1FF80014, 1, 1}, {0x1FF80015, 1, 0},
        {0x1FF80016, 1, 1},          {0x1FF80017, 1, 0},          {0x1FF80030, 4, 0}, {0x1FF80040, 4, 0x04000000},
        {0x1FF80044, 4, 0x02C00000}, {0x1FF80048, 4, 0x01400000}, {0x1FF8004C, 4, 0}, {0x1FF81000, 4, 0},
        {0x1FF81004, 4, 1},          {0x1FF81FFC, 4, 0},
    };
    for (const Value& v : values) {
        SCOPED_TRACE(testing::Message() << std::hex << v.address);
        // Read at the width of the entry, because neighbours share a word: the four bytes from
        // 0x1FF80014 on hold 1, 0, 1 and 0, which one 32-bit read would run together.
        u32 got = v.width == 1   ? guest_mem_read8(nullptr, v.address)
                  : v.width == 2 ? guest_mem_read16(nullptr, v.address)
                                 : guest_mem_read32(nullptr, v.address);
        EXPECT_EQ(got, v.value);
    }
    // Little-endian: the version's minor byte first.
    EXPECT_EQ(guest_mem_read8(nullptr, 0x1FF80002), 0x22u);
    EXPECT_EQ(guest_mem_read8(nullptr, 0x1FF80003), 0x02u);
}

TEST_F(Kernel, TheKeyOfAThreadBesideTheGameIsItsPriorityPlus64) {
    // Makes only the record, with no host thread behind it. kernel_thread_new() is called under
    // the lock, and the thread is marked finished before the lock is given back, so its slot does
    // not stay taken.
    kernel_lock();
    GuestThread* t = kernel_thread_new();
    t->priority = 20;
    EXPECT_EQ(kernel_thread_key(t), 20);
    t->beside = 1;
    EXPECT_EQ(kernel_thread_key(t), 84);
    t->finished = 1;
    kernel_unlock();
}

// Shared code also runs on host threads that belong to no guest thread. Questions get an answer
// that means none, and requests about the current thread do nothing.
TEST_F(Kernel, PortThreadsGetTheNeutralAnswers) {
    EXPECT_EQ(kernel_current_thread(), nullptr);
    EXPECT_EQ(kernel_current_slot(), -1);
    EXPECT_EQ(kernel_thread_slot(nullptr), -1);
    EXPECT_EQ(kernel_stop_requested(), 0);
    EXPECT_EQ(kernel_take_preempt(), 0);
    // These calls answer nothing that could be checked; the test passes if they return without a
    // current thread.
    kernel_native_depth(+1);
    kernel_yield();
    kernel_svc_return(nullptr);
}

// Slots limit how many threads exist at once, while the message also tells how many were made in
// total. The thread that finds no slot is not counted.
TEST(KernelTooManyThreads, TheThreadBeyondTheSlotsEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With three finished and 32 live threads, the finished ones give their slot back, so 35 are
    // made before the next one fails. With slots kept, two finished threads use up both slots and
    // the third one fails though none is alive.
    struct Case {
        const char* name;
        const char* usable;  // VXN_TEST_THREADS, nullptr: unset
        bool kept;
        int live;      // threads made and left running
        int finished;  // threads made and then finished
        const char* message;
    } cases[] = {
        {"the 33rd live thread", nullptr, false, 32, 0,
         "^kernel: too many threads \\(32 slots, 32 threads made in this session\\)"},
        {"32 slots after finished ones", nullptr, false, 32, 3,
         "^kernel: too many threads \\(32 slots, 35 threads made in this session\\)"},
        {"fewer slots asked for", "3", false, 3, 0,
         "^kernel: too many threads \\(3 slots, 3 threads made in this session\\)"},
        {"a count out of range", "33", false, 32, 0,
         "^kernel: VXN_TEST_THREADS=33 is not a number from 1 to 32, so it stays at its default\n"
         "kernel: too many threads \\(32 slots, 32 threads made in this session\\)"},
        {"no count", "0", false, 32, 0,
         "^kernel: VXN_TEST_THREADS=0 is not a number from 1 to 32, so it stays at its default\n"
         "kernel: too many threads \\(32 slots, 32 threads made in this session\\)"},
        {"a negative count", "-1", false, 32, 0,
         "^kernel: VXN_TEST_THREADS=-1 is not a number from 1 to 32, so it stays at its default\n"
         "kernel: too many threads \\(32 slots, 32 threads made in this session\\)"},
        {"slots kept after their threads", "2", true, 0, 2,
         "^kernel: too many threads \\(2 slots, 2 threads made in this session\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a process of its own, which it needs because the switches are read once.
        // The leading ^ in the messages also rules out other output before them, such as a notice
        // about the count where none is expected.
        EXPECT_DEATH(
            {
                if (c.usable) plat::env_set("VXN_TEST_THREADS", c.usable);
                if (c.kept) plat::env_set("VXN_TEST_THREADS_KEPT", "1");
                ASSERT_EQ(guest_mem_reserve(), 0);
                kernel_lock();
                for (int i = 0; i < c.finished; i++) kernel_thread_new()->finished = 1;
                for (int i = 0; i < c.live; i++) kernel_thread_new();
                kernel_thread_new();
                kernel_unlock();
            },
            c.message);
    }
}

TEST(KernelThreadLog, EveryThreadMadeIsNamedWithTheSwitch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The third thread finds slot 0 free again and is logged as a reuse, with a live count still
    // at 2 because the first has finished. The ^ and $ make these three lines the whole output,
    // and stderr is flushed by hand because _Exit does not promise to do it.
    EXPECT_EXIT(
        {
            plat::env_set("VXN_THREAD_LOG", "1");
            kernel_lock();
            GuestThread* first = kernel_thread_new();
            kernel_thread_new();
            first->finished = 1;
            kernel_thread_new();
            kernel_unlock();
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "^kernel: thread 1 of the session in slot 0, 1 live\n"
        "kernel: thread 2 of the session in slot 1, 2 live\n"
        "kernel: thread 3 of the session in slot 0 \\(used before\\), 2 live\n$");
}
