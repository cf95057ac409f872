// Kernel objects through the svc calls: handles, what ends a wait and what
// it takes, the timers and the address arbiters. Waits that need a second
// thread run on guest threads whose small ARM programs go through the
// interpreter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "kernel_svc_support.h"

using namespace ksvc;

namespace {

// Runs svcs either straight from the test's own thread, which is no guest thread, or from spawned
// guest threads, then checks the result registers and the object behind the handle. Tests of
// blocking first poll until the guest thread is blocked in its svc and only then signal, so that
// the signal has a sleeper to wake. The Objects tests run on the host's clock, where a guest
// thread can wait in real time; the Timers tests step a fake clock and make each timer pass
// themselves through run_timers. The death tests fill a table and expect the process to end.
constexpr u32 svc_create_semaphore = 0x15, svc_release_semaphore = 0x16, svc_create_event = 0x17,
              svc_signal_event = 0x18, svc_clear_event = 0x19, svc_create_timer = 0x1A, svc_set_timer = 0x1B,
              svc_cancel_timer = 0x1C, svc_clear_timer = 0x1D, svc_create_arbiter = 0x21, svc_arbitrate = 0x22,
              svc_close = 0x23, svc_wait1 = 0x24, svc_wait_n = 0x25, svc_duplicate = 0x27, svc_create_mutex = 0x13,
              svc_release_mutex = 0x14;
// The reset type decides what becomes of the signal: a one-shot is used up by the wait it ends, a
// sticky one stays until it is cleared, and a pulse timer is already clear again after the pass
// that fires it.
constexpr u32 one_shot = 0, sticky = 1, pulse = 2;
constexpr u32 forever = 0xFFFFFFFF;  // both words of a timeout of -1

class Objects : public OnHostClock {};
class Timers : public OnFakeClock {};

// For calls that give their result in r0 and the new handle in r1. A failure is only recorded, so
// the caller goes on with whatever r1 held.
u32 make(u32 svc, std::initializer_list<u32> regs) {
    CpuContext c = call(svc, regs);
    EXPECT_EQ(c.r[0], kernel_result_ok);
    return c.r[1];
}

// CreateEvent reads the reset type from r1 and leaves the event clear, so a signaled one takes a
// second call.
u32 event(u32 reset_type, bool signaled = false) {
    u32 h = make(svc_create_event, {0, reset_type});
    if (signaled) call(svc_signal_event, {h});
    return h;
}

// Under the lock: the timer thread may be writing it.
u32 signaled(u32 handle) {
    kernel_lock();
    // The handle has to name an object, since object() gives null for one that does not.
    u32 v = object(handle)->signaled;
    kernel_unlock();
    return v;
}

// SetTimer with its 64-bit times where the call reads them: the initial
// time in r2:r3, the interval in r1:r4.
CpuContext set_timer(u32 timer, i64 initial, i64 interval) {
    // Going through u64 keeps the bits of a negative time: an interval of -1 becomes 0xFFFFFFFF in
    // both r1 and r4. An initial time of 1000000000 becomes 0x3B9ACA00 in r2 and 0 in r3.
    u64 i = u64(initial), p = u64(interval);
    return call(svc_set_timer, {timer, u32(p), u32(i), u32(i >> 32), u32(p >> 32)});
}

// One pass of the timer thread's work at the kernel time now: the next
// deadline of the active timers.
i64 run_timers() {
    // The pass runs under the kernel lock, as signaled() does, so a test never sees a timer half
    // updated. With no active timer left the result is kernel_no_deadline.
    kernel_lock();
    i64 next = kernel_timers_run(kernel_time_ns());
    kernel_unlock();
    return next;
}

// WaitSynchronizationN from the test's thread over handles placed in guest memory.
CpuContext wait_n(const std::vector<u32>& handles, bool all, i64 timeout, int count = -1) {
    // Each call writes its handles over those of the call before. A count of 0 still puts the
    // handles in memory but tells the kernel to look at none of them; -1 stands for the whole
    // vector. The timeout is split, low word in r0 and high word in r4.
    constexpr u32 array = 0x00600000;
    for (size_t i = 0; i < handles.size(); i++) guest_mem_write32(nullptr, array + u32(i) * 4, handles[i]);
    u64 t = u64(timeout);
    return call(svc_wait_n, {u32(t), array, u32(count < 0 ? int(handles.size()) : count), all ? 1u : 0u, u32(t >> 32)});
}

// A guest thread that waits on the handle with no timeout, then ends.
GuestThread* waiter(u32 handle, Program* p) {
    *p = program({{svc_wait1, {handle, 0, forever, forever}}});
    // The caller keeps the Program, because the results of the svcs are read out of it with
    // result_r0 after the thread has ended.
    return spawn(*p);
}

}  // namespace

TEST_F(Objects, HandlesNumberTheTableFrom0x1001AndADuplicateOutlivesTheFirstHandle) {
    u32 first = event(sticky);
    EXPECT_EQ(first, 0x1001u);
    EXPECT_EQ(object(kernel_handle_current_thread), nullptr);  // no guest thread here
    // The table holds 4095 handles, 0x1001 to 0x1FFF, so these two numbers lie just outside it at
    // either end.
    EXPECT_EQ(object(0x1000), nullptr);
    EXPECT_EQ(object(0x2000), nullptr);

    u32 second = make(svc_duplicate, {0, first});
    EXPECT_NE(second, first);
    EXPECT_EQ(object(second), object(first));
    // Both handles count as references to one object. Closing the first takes away only its own,
    // so the signal and the wait through the second still work below.
    EXPECT_EQ(object(second)->refs, 2u);
    EXPECT_EQ(call(svc_close, {first}).r[0], kernel_result_ok);
    EXPECT_EQ(object(first), nullptr);
    EXPECT_EQ(call(svc_signal_event, {second}).r[0], kernel_result_ok);
    EXPECT_EQ(call(svc_wait1, {second, 0, 0, 0}).r[0], kernel_result_ok);
    EXPECT_EQ(call(svc_wait1, {first, 0, 0, 0}).r[0], kernel_result_invalid_handle);
    // The emptied entry is the first free one again; closing nonsense is fine.
    EXPECT_EQ(event(sticky), first);
    EXPECT_EQ(call(svc_close, {0x12345678}).r[0], kernel_result_ok);
    // 0x1FFF is inside the table's range but its entry is empty. It also goes in through r1, so
    // the zero found there afterwards was written by the failing call.
    CpuContext bad = call(svc_duplicate, {0, 0x1FFF});
    EXPECT_EQ(bad.r[0], kernel_result_invalid_handle);
    EXPECT_EQ(bad.r[1], 0u);
}

// Each call that makes or changes an object, checked on the object itself.
TEST_F(Objects, EachCallLeavesItsObjectAsItSays) {
    // One call and its check. The regs function runs just before the call and may first make the
    // object and store it in subject; check then reads subject or the handle in r1. The order
    // regs, call, check therefore matters, and result is the r0 expected.
    struct Case {
        const char* name;
        u32 svc;
        std::function<std::vector<u32>()> regs;
        std::function<void(const CpuContext&)> check;
        u32 result;
    };
    // Copies the whole object in one hold of the lock, so that the fields compared afterwards
    // belong to the same moment.
    auto fields = [](u32 handle) {
        kernel_lock();
        KernelObject copy = *object(handle);
        kernel_unlock();
        return copy;
    };
    u32 subject = 0;  // the object a case works on, made by its regs
    const Case cases[] = {
        {"CreateEvent sticky", svc_create_event,
         [] {
             return std::vector<u32>{0, sticky};
         },
         [&](const CpuContext& c) {
             KernelObject o = fields(c.r[1]);
             EXPECT_EQ(o.kind, u32(kernel_kind_event));
             EXPECT_EQ(o.reset_type, sticky);
             EXPECT_EQ(o.signaled, 0u);
             EXPECT_EQ(o.refs, 1u);
         },
         kernel_result_ok},
        {"CreateEvent pulse", svc_create_event,
         [] {
             return std::vector<u32>{0, pulse};
         },
         [&](const CpuContext& c) { EXPECT_EQ(fields(c.r[1]).reset_type, pulse); }, kernel_result_ok},
        {"SignalEvent", svc_signal_event,
         [&] {
             subject = event(one_shot);
             return std::vector<u32>{subject};
         },
         [&](const CpuContext&) { EXPECT_EQ(fields(subject).signaled, 1u); }, kernel_result_ok},
        {"SignalEvent on a semaphore", svc_signal_event,
         [&] {
             // SignalEvent does not ask for an event: the flag of a semaphore is set as well, and
             // the call succeeds.
             subject = make(svc_create_semaphore, {0, 0, 1});
             return std::vector<u32>{subject};
         },
         [&](const CpuContext&) { EXPECT_EQ(fields(subject).signaled, 1u); }, kernel_result_ok},
        {"ClearEvent", svc_clear_event,
         [&] {
             subject = event(sticky, true);
             return std::vector<u32>{subject};
         },
         [&](const CpuContext&) {
             EXPECT_EQ(fields(subject).signaled, 0u);
             // With a timeout of 0 the wait only looks, so a timeout here means that waits see the
             // cleared flag too.
             EXPECT_EQ(call(svc_wait1, {subject, 0, 0, 0}).r[0], kernel_result_timeout);
         },
         kernel_result_ok},
        {"ClearEvent on a timer", svc_clear_event,
         [&] {
             subject = make(svc_create_timer, {0, sticky});
             // Signaling the timer by hand sets its flag without arming it or letting time pass.
             call(svc_signal_event, {subject});
             return std::vector<u32>{subject};
         },
         [&](const CpuContext&) { EXPECT_EQ(fields(subject).signaled, 0u); }, kernel_result_ok},
        {"ClearEvent of a bad handle", svc_clear_event,
         [&] {
             // The signaled event is a bystander: the call gets the bad handle, and the event must
             // come out of it unchanged.
             subject = event(sticky, true);
             return std::vector<u32>{0x1FFF};
         },
         [&](const CpuContext&) { EXPECT_EQ(fields(subject).signaled, 1u); }, kernel_result_invalid_handle},
        {"ClearTimer", svc_clear_timer,
         [&] {
             subject = make(svc_create_timer, {0, sticky});
             call(svc_signal_event, {subject});
             return std::vector<u32>{subject};
         },
         [&](const CpuContext&) { EXPECT_EQ(fields(subject).signaled, 0u); }, kernel_result_ok},
        {"CreateSemaphore", svc_create_semaphore,
         [] {
             return std::vector<u32>{0, 2, 5};
         },
         [&](const CpuContext& c) {
             KernelObject o = fields(c.r[1]);
             EXPECT_EQ(o.kind, u32(kernel_kind_semaphore));
             EXPECT_EQ(o.count, 2);
             EXPECT_EQ(o.maximum, 5);
         },
         kernel_result_ok},
        {"CreateMutex locked by a port thread", svc_create_mutex,
         [] {
             return std::vector<u32>{0, 1};
         },
         [&](const CpuContext& c) {
             KernelObject o = fields(c.r[1]);
             EXPECT_EQ(o.kind, u32(kernel_kind_mutex));
             EXPECT_EQ(o.owner, nullptr);  // no guest thread to own it
             EXPECT_EQ(o.lock_count, 0u);
         },
         kernel_result_ok},
        {"CreateTimer", svc_create_timer,
         [] {
             return std::vector<u32>{0, pulse};
         },
         [&](const CpuContext& c) {
             KernelObject o = fields(c.r[1]);
             EXPECT_EQ(o.kind, u32(kernel_kind_timer));
             EXPECT_EQ(o.reset_type, pulse);
             EXPECT_EQ(o.signaled, 0u);
         },
         kernel_result_ok},
        {"CreateAddressArbiter", svc_create_arbiter, [] { return std::vector<u32>{}; },
         [&](const CpuContext& c) { EXPECT_EQ(fields(c.r[1]).kind, u32(kernel_kind_arbiter)); }, kernel_result_ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u32> regs = c.regs();
        CpuContext ctx;
        // The registers come from a vector built at run time, so the context is filled here by
        // hand. Zeroing it first gives every register a case does not list the value 0, which for
        // CreateAddressArbiter is all of them.
        std::memset(&ctx, 0, sizeof ctx);
        for (size_t i = 0; i < regs.size(); i++) ctx.r[i] = regs[i];
        kernel_svc(&ctx, c.svc, call_site);
        EXPECT_EQ(ctx.r[0], c.result);
        c.check(ctx);
    }
}

// A mutex made locked by a guest thread is that thread's, once.
TEST_F(Objects, CreateMutexLockedByAGuestThreadIsItsOwn) {
    // The second register asks for the mutex to be made locked, so the first mutex starts owned
    // and the second one free.
    Program p = program({{svc_create_mutex, {0, 1}}, {svc_create_mutex, {0, 0}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    // The thread has ended by now, yet the mutex still names it as owner; ending does not release
    // what a thread holds.
    EXPECT_EQ(object(result_r1(p, 0))->owner, t);
    EXPECT_EQ(object(result_r1(p, 0))->lock_count, 1u);
    EXPECT_EQ(object(result_r1(p, 1))->owner, nullptr);
    EXPECT_EQ(object(result_r1(p, 1))->lock_count, 0u);
}

// A wait on any takes the first ready handle and gives its index; a wait on all takes every handle
// or none. From two signaled one-shots and a semaphore at 2, any leaves 0, 1, 2 and all leaves 0,
// 0, 1. With no handles, any can never be met and times out, while all is met at once.
TEST_F(Objects, WaitSynchronizationNTakesWhatEndsTheWait) {
    struct Case {
        const char* name;
        bool all;
        int count;  // -1: all the handles
        u32 result, index;
        std::vector<u32> signaled_after;  // of the events and the semaphore's count, in order
    };
    const Case cases[] = {
        // Two ready: only the first is taken.
        {"any of two ready one-shots", false, -1, kernel_result_ok, 0, {0, 1, 2}},
        {"all of them", true, -1, kernel_result_ok, 0, {0, 0, 1}},
        {"any of none", false, 0, kernel_result_timeout, 0xFFFFFFFF, {1, 1, 2}},
        {"all of none", true, 0, kernel_result_ok, 0, {1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case, since a wait that succeeds uses up the signals and the
        // semaphore's count.
        u32 a = event(one_shot, true), b = event(one_shot, true);
        u32 sem = make(svc_create_semaphore, {0, 2, 5});
        CpuContext r = wait_n({a, b, sem}, c.all, 0, c.count);
        EXPECT_EQ(r.r[0], c.result);
        EXPECT_EQ(r.r[1], c.index);
        EXPECT_EQ((std::vector<u32>{signaled(a), signaled(b), u32(object(sem)->count)}), c.signaled_after);
    }
    // Not all ready: nothing is taken.
    u32 ready = event(one_shot, true), not_ready = event(one_shot);
    // The ready event must keep its signal when its partner is not ready, or a wait that failed
    // would have swallowed it.
    CpuContext r = wait_n({ready, not_ready}, true, 0);
    EXPECT_EQ(r.r[0], kernel_result_timeout);
    EXPECT_EQ(r.r[1], 0xFFFFFFFFu);
    EXPECT_EQ(signaled(ready), 1u);
    // One handle that names nothing fails the call.
    r = wait_n({ready, 0x1FFF}, false, 0);
    // The ready event comes first in the list, but the bad handle behind it is found before
    // anything is taken. The index is 0 here, unlike the 0xFFFFFFFF of a timeout.
    EXPECT_EQ(r.r[0], kernel_result_invalid_handle);
    EXPECT_EQ(r.r[1], 0u);
    EXPECT_EQ(signaled(ready), 1u);
}

// The list has 70 entries: events at 0 to 63 and zeros at 64 to 69. Looking at a zero would give
// an invalid handle, so a plain success and later a plain timeout show that the kernel stopped
// after entry 63.
TEST_F(Objects, WaitSynchronizationNLooksAtTheFirst64HandlesOnly) {
    std::vector<u32> handles;
    for (int i = 0; i < 64; i++) handles.push_back(event(one_shot));
    for (int i = 0; i < 6; i++) handles.push_back(0);  // would be bad handles
    call(svc_signal_event, {handles[63]});
    CpuContext r = wait_n(handles, false, 0);
    EXPECT_EQ(r.r[0], kernel_result_ok);
    EXPECT_EQ(r.r[1], 63u);
    // The first wait used up the one-shot at index 63, so now nothing is ready. The call has to go
    // through all it looks at and still must not reach the zeros.
    r = wait_n(handles, false, 0);
    EXPECT_EQ(r.r[0], kernel_result_timeout);
}

TEST_F(Objects, AOneShotEventWakesOneOfTwoWaitersAndAStickyEventWakesBoth) {
    for (u32 reset : {one_shot, sticky}) {
        SCOPED_TRACE(reset == one_shot ? "one-shot" : "sticky");
        u32 e = event(reset);
        Program pa, pb;
        GuestThread* a = waiter(e, &pa);
        GuestThread* b = waiter(e, &pb);
        // Both threads have to be asleep before the signal, otherwise one could find the event
        // already signaled and never need waking.
        ASSERT_TRUE(wait_until([&] { return blocked_in(a, svc_wait1) && blocked_in(b, svc_wait1); }));
        call(svc_signal_event, {e});
        ASSERT_TRUE(wait_until([&] { return ended(a) || ended(b); }));
        if (reset == one_shot) {
            // The first to look took it; the other goes on waiting.
            GuestThread* other = ended(a) ? b : a;
            // The loser may have been woken too and found the signal gone, so the test waits for
            // it to be blocked again before it checks that it has not ended.
            ASSERT_TRUE(wait_until([&] { return blocked_in(other, svc_wait1); }));
            EXPECT_FALSE(ended(other));
            EXPECT_EQ(signaled(e), 0u);
            // The first signal went to the winner; the other thread needs one of its own, which it
            // uses up in turn. That is why the one-shot ends clear.
            call(svc_signal_event, {e});
        }
        ASSERT_TRUE(wait_until([&] { return ended(a) && ended(b); }));
        EXPECT_EQ(result_r0(pa, 0), kernel_result_ok);
        EXPECT_EQ(result_r0(pb, 0), kernel_result_ok);
        EXPECT_EQ(signaled(e), reset == sticky ? 1u : 0u);
    }
}

// The owner takes the mutex twice and releases it once, so it stops at the gate with a lock count
// of 2 - 1 = 1. The gate holds it there while the other thread queues up; signaling it lets the
// last release through, and the mutex changes hands.
TEST_F(Objects, AMutexTakenTwiceNeedsTwoReleasesBeforeAnotherThreadGetsIt) {
    u32 m = make(svc_create_mutex, {0, 0});
    u32 gate = event(one_shot);
    Program owner_p = program({
        {svc_wait1, {m, 0, forever, forever}},
        {svc_wait1, {m, 0, forever, forever}},
        {svc_release_mutex, {m}},
        {svc_wait1, {gate, 0, forever, forever}},
        {svc_release_mutex, {m}},
    });
    GuestThread* owner = spawn(owner_p);
    // The waits on the mutex use the same svc, so the handle in r0 is needed to tell that the
    // owner has got as far as the gate.
    ASSERT_TRUE(wait_until([&] { return blocked_in(owner, svc_wait1) && owner->svc_r[0] == gate; }));
    EXPECT_EQ(object(m)->owner, owner);
    EXPECT_EQ(object(m)->lock_count, 1u);
    // Only the owner's release counts.
    EXPECT_EQ(call(svc_release_mutex, {m}).r[0], kernel_result_ok);
    EXPECT_EQ(object(m)->lock_count, 1u);

    Program other_p;
    GuestThread* other = waiter(m, &other_p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(other, svc_wait1); }));
    EXPECT_FALSE(ended(other));
    call(svc_signal_event, {gate});
    ASSERT_TRUE(wait_until([&] { return ended(owner) && ended(other); }));
    // The other thread never releases the mutex, so it is still the owner after it has ended.
    EXPECT_EQ(object(m)->owner, other);
    EXPECT_EQ(result_r0(other_p, 0), kernel_result_ok);
}

TEST_F(Objects, SemaphoresCountDownOnWaitsAndUpToTheirMaximum) {
    u32 sem = make(svc_create_semaphore, {0, 1, 3});
    EXPECT_EQ(call(svc_wait1, {sem, 0, 0, 0}).r[0], kernel_result_ok);
    EXPECT_EQ(call(svc_wait1, {sem, 0, 0, 0}).r[0], kernel_result_timeout);
    // Releasing 10 onto a count of 0 would give 10; it stops at the maximum of 3 and is no error.
    CpuContext r = call(svc_release_semaphore, {0, sem, 10});
    EXPECT_EQ(r.r[0], kernel_result_ok);
    EXPECT_EQ(r.r[1], 0u);  // the count before
    EXPECT_EQ(object(sem)->count, 3);
    // An event is no semaphore; a bad handle is.
    r = call(svc_release_semaphore, {0, event(sticky), 1});
    EXPECT_EQ(r.r[0], kernel_result_ok);
    EXPECT_EQ(r.r[1], 0u);
    EXPECT_EQ(call(svc_release_semaphore, {0, 0x1FFF, 1}).r[0], kernel_result_invalid_handle);
}

// Type 2 lowers the word by one and sleeps while the word is below the value. With a value of 1
// the first thread takes it from 0 to -1 and the second from -1 to -2. The zeros in r4 and r5 are
// no timeout for this type, as both threads stay blocked.
TEST_F(Objects, ArbitrateAddressType2DecrementsAndWaitsAndASignalOfMinusOneWakesAll) {
    constexpr u32 word = 0x00700000;
    guest_mem_write32(nullptr, word, 0);
    u32 arbiter = make(svc_create_arbiter, {});
    Program pa = program({{svc_arbitrate, {arbiter, word, 2, 1, 0, 0}}});
    GuestThread* a = spawn(pa);
    // Being in the svc is not enough: arbiter_wait is set once the thread is registered as a
    // waiter, and only then can a signal find it.
    ASSERT_TRUE(wait_until([&] { return blocked_in(a, svc_arbitrate) && a->arbiter_wait; }));
    EXPECT_EQ(i32(guest_mem_read32(nullptr, word)), -1);
    Program pb = program({{svc_arbitrate, {arbiter, word, 2, 1, 0, 0}}});
    GuestThread* b = spawn(pb);
    ASSERT_TRUE(wait_until([&] { return blocked_in(b, svc_arbitrate) && b->arbiter_wait; }));
    EXPECT_EQ(i32(guest_mem_read32(nullptr, word)), -2);

    // A signal of another address and one of no waiters wake nobody.
    EXPECT_EQ(call(svc_arbitrate, {arbiter, word + 4, 0, u32(-1)}).r[0], kernel_result_ok);
    EXPECT_EQ(call(svc_arbitrate, {arbiter, word, 0, 0}).r[0], kernel_result_ok);
    EXPECT_TRUE(wait_until([&] { return blocked_in(a, svc_arbitrate) && blocked_in(b, svc_arbitrate); }));
    EXPECT_EQ(call(svc_arbitrate, {arbiter, word, 0, u32(-1)}).r[0], kernel_result_ok);
    ASSERT_TRUE(wait_until([&] { return ended(a) && ended(b); }));
    EXPECT_EQ(result_r0(pa, 0), kernel_result_ok);
    EXPECT_EQ(result_r0(pb, 0), kernel_result_ok);
    EXPECT_EQ(a->arbiter_wait, nullptr);
}

// Types 1 and 3 leave the word alone, 2 and 4 lower it, and 3 and 4 carry a timeout. An equal word
// does not wait: 3 against 3 returns at once and stays 3. Type 4 finds 0 below 1, lowers it to -1
// and times out, and the lowering is not undone.
TEST_F(Objects, ArbitrateAddressWaitsOnlyWhileTheWordIsBelowTheValue) {
    constexpr u32 word = 0x00700000;
    struct Case {
        u32 type;
        i32 word, value;
        u32 result;
        i32 word_after;
    } cases[] = {
        {1, 5, 3, kernel_result_ok, 5},  // at or above: no wait, the word alone
        {2, 3, 3, kernel_result_ok, 3},
        {3, 0, 1, kernel_result_timeout, 0},  // below, timeout 0: at once
        {4, 0, 1, kernel_result_timeout, -1},
    };
    u32 arbiter = make(svc_create_arbiter, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        guest_mem_write32(nullptr, word, u32(c.word));
        EXPECT_EQ(call(svc_arbitrate, {arbiter, word, c.type, u32(c.value), 0, 0}).r[0], c.result);
        EXPECT_EQ(i32(guest_mem_read32(nullptr, word)), c.word_after);
    }
}

TEST_F(Timers, APeriodicTimerHeldUpForThreePeriodsFiresOnceThenEveryPeriodFromThen) {
    constexpr i64 period = 1000000000;
    u32 timer = make(svc_create_timer, {0, sticky});
    EXPECT_EQ(set_timer(timer, period, period).r[0], kernel_result_ok);
    // Takes a time on the clock rather than a step, so the times given must not go backwards: the
    // difference is passed on unsigned.
    auto run_at = [&](i64 at) {
        fake_advance(u64(at - fake_time()));
        return run_timers();
    };
    EXPECT_EQ(run_at(period / 2), period);
    EXPECT_EQ(signaled(timer), 0u);
    // The timer thread was held up past four deadlines.
    i64 late = 4 * period + period / 2;
    // At 4.5 periods the deadlines at 1, 2, 3 and 4 have all gone by. One pass fires the timer a
    // single time and counts the next period from now, giving 5.5 and not 5.
    EXPECT_EQ(run_at(late), late + period);
    EXPECT_EQ(signaled(timer), 1u);
    call(svc_clear_timer, {timer});
    // The missed deadlines are gone: nothing at the fifth.
    EXPECT_EQ(run_at(5 * period), late + period);
    EXPECT_EQ(signaled(timer), 0u);
    // The flag was cleared after the late firing, so finding it set again proves a second one,
    // exactly at 5.5 periods. The next deadline is 6.5.
    EXPECT_EQ(run_at(late + period), late + 2 * period);
    EXPECT_EQ(signaled(timer), 1u);
    // Cancelled, it fires no more but keeps its flag.
    call(svc_cancel_timer, {timer});
    // The time is now 7.5 periods, past the deadline at 6.5 that the cancel removed. The flag
    // still set is that of the firing at 5.5.
    EXPECT_EQ(run_at(late + 3 * period), kernel_no_deadline);
    EXPECT_EQ(signaled(timer), 1u);
}

TEST_F(Timers, AOneShotTimerFiresOnceAndAPulseIsClearedAtOnce) {
    for (u32 reset : {one_shot, sticky, pulse}) {
        SCOPED_TRACE(reset);
        u32 timer = make(svc_create_timer, {0, reset});
        i64 now = fake_time();
        // A negative interval is no period.
        EXPECT_EQ(set_timer(timer, 1000, -1).r[0], kernel_result_ok);
        // The clock lands exactly on the deadline, which already counts as reached.
        fake_advance(1000);
        EXPECT_EQ(run_timers(), kernel_no_deadline);
        // A pulse is set and cleared within the same pass, so only the other two still show their
        // flag.
        EXPECT_EQ(signaled(timer), reset == pulse ? 0u : 1u);
        EXPECT_GE(fake_time(), now + 1000);
        call(svc_clear_timer, {timer});
    }
}

TEST_F(Timers, The65thTimerGetsAHandleButNoSlot) {
    for (int i = 0; i < kernel_timer_limit; i++) make(svc_create_timer, {0, sticky});
    // Called directly and not through make, which expects success: this call reports that no timer
    // is free and still hands out a handle in r1.
    CpuContext r = call(svc_create_timer, {0, sticky});
    EXPECT_EQ(r.r[0], kernel_result_no_timer);
    ASSERT_NE(object(r.r[1]), nullptr);
    EXPECT_EQ(object(r.r[1])->kind, u32(kernel_kind_timer));
    // Without a slot the timer cannot be armed and SetTimer answers as it does for a handle that
    // names nothing, while cancelling it is accepted.
    EXPECT_EQ(set_timer(r.r[1], 0, 0).r[0], kernel_result_invalid_handle);
    EXPECT_EQ(call(svc_cancel_timer, {r.r[1]}).r[0], kernel_result_ok);
    EXPECT_EQ(set_timer(0x1FFF, 0, 0).r[0], kernel_result_invalid_handle);
}

TEST_F(Objects, TheTimerThreadWakesAThreadWaitingOnATimer) {
    for (u32 reset : {one_shot, sticky}) {
        SCOPED_TRACE(reset == one_shot ? "one-shot" : "sticky");
        u32 timer = make(svc_create_timer, {0, reset});
        Program p;
        GuestThread* t = waiter(timer, &p);
        ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
        // The timer is armed for 1 ms, and only after the waiter is asleep, so it is the firing
        // that has to wake it.
        EXPECT_EQ(set_timer(timer, 1000000, 0).r[0], kernel_result_ok);
        ASSERT_TRUE(wait_until([&] { return ended(t); }));
        EXPECT_EQ(result_r0(p, 0), kernel_result_ok);
        // It fired once and counts no more; the waiter took a one-shot timer.
        EXPECT_EQ(run_timers(), kernel_no_deadline);
        EXPECT_EQ(signaled(timer), reset == sticky ? 1u : 0u);
    }
}

TEST_F(Objects, AWaitAndATimerNearTheEndOfTheClockStillWait) {
    // A deadline that kernel time reaches, but past the end of the host's
    // clock counted from now.
    constexpr u64 far = u64(INT64_MAX) - 10000000000;
    u32 e = event(one_shot);
    Program p = program({{svc_wait1, {e, 0, u32(far), u32(far >> 32)}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
    call(svc_signal_event, {e});
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    EXPECT_EQ(result_r0(p, 0), kernel_result_ok);

    // Once the near timer fired, the timer thread waits for the far one.
    u32 near_timer = make(svc_create_timer, {0, one_shot}), far_timer = make(svc_create_timer, {0, one_shot});
    Program q;
    GuestThread* w = waiter(near_timer, &q);
    ASSERT_TRUE(wait_until([&] { return blocked_in(w, svc_wait1); }));
    // Read before the timer is set, so that the far deadline cannot be earlier than set_at + far,
    // the bound checked at the end.
    i64 set_at = kernel_time_ns();
    EXPECT_EQ(set_timer(far_timer, i64(far), 0).r[0], kernel_result_ok);
    EXPECT_EQ(set_timer(near_timer, 1000000, 0).r[0], kernel_result_ok);
    // The waiter runs only once the timer thread, which fired and went on
    // to wait in one hold of the kernel lock, has let the lock go.
    ASSERT_TRUE(wait_until([&] { return ended(w); }));
    EXPECT_EQ(result_r0(q, 0), kernel_result_ok);
    // The near timer had no period and is done, so the deadline left must be the far one, neither
    // fired nor wrapped round to an early time.
    EXPECT_GE(run_timers(), set_at + i64(far));
    EXPECT_EQ(signaled(far_timer), 0u);
}

TEST(ObjectsDeath, AFullHandleTableEndsTheProgram) {
    // This style runs the statement in a freshly started copy of the test program, so the threads
    // of earlier tests are not carried into it. The kernel is therefore started inside the
    // statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            start();
            for (int i = 1; i < kernel_handle_limit; i++) kernel_handle_insert(kernel_object_new(kernel_kind_event));
            std::fprintf(stderr, "4095 handles\n");
            call(svc_create_event, {0, one_shot});
        },
        "4095 handles\nkernel: out of handles\n");
}

// The word is 0 and the value 1, so each type 1 call sleeps without a timeout, and no signal is
// ever sent. The waiters pile up until the table is full; the threads are detached because none
// returns, and the endless loop leaves the kernel's own exit as the way out.
TEST(ObjectsDeath, AFullArbiterWaiterTableEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 65 threads wait on one address: whichever registers last finds no room.
    EXPECT_DEATH(
        {
            start();
            constexpr u32 word = 0x00700000;
            guest_mem_write32(nullptr, word, 0);
            for (int i = 0; i <= kernel_arbiter_waiter_limit; i++)
                std::thread([] { call(svc_arbitrate, {0, word, 1, 1, 0, 0}); }).detach();
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        "kernel: arbiter waiter table full");
}
