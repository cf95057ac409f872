// The kernel's sections through whole round trips in the process: guest
// threads blocked in their svcs at the save are paused, parked, loaded over
// and restarted, on the fake clock, and what they do afterwards shows what
// the load gave them. Sections that are damaged are refused whole.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "guest/services/fs.h"
#include "guest/services/service.h"
#include "kernel_state_support.h"
#include "kernel_svc_support.h"
#include "state/state_buffer.h"
#include "testgames/mkgame/fixture.h"

using namespace ksvc;
using namespace kstate;

namespace {

// Times here are nanoseconds, as kernel_time_ns gives them. 20 * ms is 20,000,000, which fits in
// the low word of an svc's timeout, so the high word beside it is 0.
constexpr u64 ms = 1000000;

class KernelState : public OnFakeClock {
protected:
    void SetUp() override {
        // gtest calls only this override, so the base's set-up runs only through this line.
        OnFakeClock::SetUp();
        // One folder for the process: the sessions of a test before, still in
        // the handle table, lie in it too.
        folder = mkgame_test_folder("kstate");
    }
    std::string folder;
};

// Runs a creating svc and gives back the handle it leaves in r1; r0 holds the result code. The
// check is an EXPECT because an ASSERT can't be used in a function that returns a value.
u32 make(u32 svc, std::initializer_list<u32> regs) {
    CpuContext c = call(svc, regs);
    EXPECT_EQ(c.r[0], kernel_result_ok);
    return c.r[1];
}

// Reads the flag under the kernel lock. The handle must name an object, as the pointer is followed
// without a test for null.
u32 signaled(u32 handle) {
    kernel_lock();
    u32 v = object(handle)->signaled;
    kernel_unlock();
    return v;
}

// Fires what is due at the fake clock's present time and returns when the next timer is due, as a
// time on that clock and not as a time left. The timer test compares it with restarted + 5 ms.
i64 run_timers() {
    kernel_lock();
    i64 next = kernel_timers_run(kernel_time_ns());
    kernel_unlock();
    return next;
}

// Counts line ends, not pieces of text: "a\nb" is 1, and a message without its newline counts as
// 0.
int lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The number KERN gives the object of a handle.
u32 number_of_handle(const std::vector<u8>& kern, u32 handle) {
    KernLayout l = kern_layout(kern);
    for (u32 i = 0; i < l.handle_count; i++) {
        // The table is a count word and then entries of 8 bytes: the handle less
        // kernel_handle_base, then the object's number. Entry 2 thus begins 4 + 16 = 20 bytes
        // after l.handles.
        size_t at = l.handles + 4 + size_t(i) * 8;
        if (word(kern, at) == handle - kernel_handle_base) return word(kern, at + 4);
    }
    // Object numbers begin at 1, so 0 can stand for a handle that isn't in the table.
    return 0;
}

// Gives the offset in OBJS of an object's entry. Numbers count from 1, so number 3 is at[2]. A
// number out of range gives 0, which can't be an entry's offset because the section's count word
// lies there.
size_t entry_of(const Sections& s, u32 number) {
    std::vector<size_t> at = object_entries(s.objs);
    return number >= 1 && number <= at.size() ? at[number - 1] : 0;
}

}  // namespace

TEST_F(KernelState, AWaitBlockedAtTheSaveIsBlockedAgainAfterTheLoadAndWakesOnTheSignal) {
    const u32 event = make(svc_create_event, {0, 0});
    Program p = program({{svc_wait1, {event, 0, forever, forever}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections s = save();
    // The machine runs on after the save, so the load further down replaces a running kernel and
    // has to pause it anew.
    kernel_resume();
    size_t rec = thread_record(s.kern, t->slot);
    ASSERT_NE(rec, 0u);
    // The pending word is the svc's number plus one, which leaves 0 to mean that no svc has to be
    // run again.
    EXPECT_EQ(word(s.kern, rec + rec_pending), svc_wait1 + 1);
    // r0 still holds the svc's first argument and no result, since the svc is entered again from
    // these registers after the load.
    EXPECT_EQ(word(s.kern, rec + rec_r0), event);
    // Kept only to compare addresses after the load; it is not followed.
    KernelObject* before = object(event);

    ASSERT_EQ(pause_park_load_restart(s), 0);
    // The parked host thread goes on with its record, in the same wait.
    EXPECT_EQ(kernel_thread_at(t->slot), t);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
    EXPECT_FALSE(ended(t));
    EXPECT_NE(object(event), before);  // the handle names the loaded object
    // The signal goes through the handle to the loaded event, so it wakes the thread only if the
    // wait run again was put on that new object.
    call(svc_signal_event, {event});
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    EXPECT_EQ(result_r0(p, 0), kernel_result_ok);
}

TEST_F(KernelState, AWaitRunAgainHasItsWholeTimeoutFromTheLoad) {
    const u32 event = make(svc_create_event, {0, 0});
    // The timeout is 20 ms, low word in r2 and high word in r3.
    Program p = program({{svc_wait1, {event, 0, u32(20 * ms), 0}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
    fake_advance(15 * ms);  // 5 ms of the wait are left
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections s = save();
    // The load enters the wait again with its first registers, so it gets 20 ms anew and not the 5
    // ms that were left.
    ASSERT_EQ(pause_park_load_restart(s), 0);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
    // Counted from the first wait's start, the clock is now at 15 + 10 = 25 ms. The first wait
    // would have ended at 20, the second ends at 15 + 20 = 35.
    fake_advance(10 * ms);  // past the first wait's end, 10 ms before the second's
    // The wait looks at the clock again at least every 20 ms of real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
    EXPECT_FALSE(ended(t));
    // 25 + 15 = 40 ms, past the second wait's end at 35, so now it has to time out.
    fake_advance(15 * ms);
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    EXPECT_EQ(result_r0(p, 0), kernel_result_timeout);
}

TEST_F(KernelState, ASleepAtTheSaveSleepsItsFullTimeAgainAfterTheLoad) {
    // A failed ASSERT returns from the test at once. The destructor lifts the hold on that path
    // too, so that it doesn't reach the tests that follow.
    struct Release {
        ~Release() { fake_hold_timer_sleeps(false); }
    } release;
    // Set before the thread is spawned, so that its sleep is held from the start and the clock can
    // be moved 30 ms while it is still in the svc.
    fake_hold_timer_sleeps(true);
    constexpr u64 ns = 50 * ms;
    Program p = program({{svc_sleep, {u32(ns), 0}}, {svc_tick, {}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_sleep); }));
    fake_advance(30 * ms);  // as if 30 ms of it had gone by
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections s = save();
    // KERN begins with the clock's time at the save, 8 bytes in nanoseconds.
    const u64 saved = dword(s.kern, 0);
    // Let go, the sleeper sees the park at the end of its step.
    fake_hold_timer_sleeps(false);
    ASSERT_EQ(pause_park_load_restart(s), 0);
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    // The tick count comes back in two registers, low word in r0 and high word in r1. Index 1 is
    // the program's second svc, run right after the sleep.
    u64 woke = u64(result_r0(p, 1)) | u64(result_r1(p, 1)) << 32;
    // The whole 50 ms count from the saved time. A sleep that went on with only its last 20 ms
    // would wake near saved + 20 ms and fail here.
    EXPECT_GE(woke, kernel_ticks_from_ns(saved + ns));
}

TEST_F(KernelState, AnArbiterWaitWokenBeforeTheSaveGoesOnAfterItWithSuccess) {
    constexpr u32 address = 0x00600000;
    // With the word at 0 and the svc's value at 1 the wait blocks, which the test needs before it
    // can pause.
    guest_mem_write32(nullptr, address, 0);
    Program p = program({{svc_arbitrate, {0, address, arbitrate_wait, 1}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_arbitrate); }));
    ASSERT_EQ(kernel_pause(1000), 0);
    // Woken while the pause keeps it from going on.
    call(svc_arbitrate, {0, address, arbitrate_signal, 1});
    Sections s = save();
    size_t rec = thread_record(s.kern, t->slot);
    ASSERT_NE(rec, 0u);
    // The signal has already ended this wait, so the record asks for no svc to be run again and r0
    // carries the result. Were the wait entered again, nothing would be left to wake it, as the
    // signal is spent.
    EXPECT_EQ(word(s.kern, rec + rec_pending), 0u);
    EXPECT_EQ(word(s.kern, rec + rec_r0), kernel_result_ok);
    // The pause has held since before the signal, so the steps are called one by one. A resume in
    // between would let the woken thread run on past the state that was saved.
    ASSERT_EQ(kernel_park_threads(5000), 0);
    ASSERT_EQ(load(s), 0);
    kernel_restart_threads();
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    EXPECT_EQ(result_r0(p, 0), kernel_result_ok);
}

TEST_F(KernelState, ADecrementingArbiterWaitLowersItsWordOnceAcrossTheLoad) {
    constexpr u32 address = 0x00600000;
    guest_mem_write32(nullptr, address, 0);
    Program p = program({{svc_arbitrate, {0, address, arbitrate_decrement_and_wait, 1}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_arbitrate); }));
    // The svc lowers the word as it begins to wait: 0 becomes -1.
    EXPECT_EQ(i32(guest_mem_read32(nullptr, address)), -1);
    ASSERT_EQ(kernel_pause(1000), 0);
    u32 words[4] = {};
    // The return value is the number of addresses written, bounded by the room given: 0 with no
    // room, 1 with room for four.
    EXPECT_EQ(kernel_state_arbiter_words(words, 0), 0);
    ASSERT_EQ(kernel_state_arbiter_words(words, 4), 1);
    EXPECT_EQ(words[0], address);
    Sections s = save();
    // The quick save keeps the word one higher than it is.
    const u32 saved_word = guest_mem_read32(nullptr, address) + 1;
    ASSERT_EQ(kernel_park_threads(5000), 0);
    guest_mem_write32(nullptr, address, saved_word);  // the memory section's load
    ASSERT_EQ(load(s), 0);
    kernel_restart_threads();
    // The word is lowered when the thread enters the svc again, so it can be read only once the
    // thread is seen blocked.
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_arbitrate); }));
    // Without the correction in the saved word this would be -2, and the guest would count one
    // waiter too many.
    EXPECT_EQ(i32(guest_mem_read32(nullptr, address)), -1);
    call(svc_arbitrate, {0, address, arbitrate_signal, 1});
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    EXPECT_EQ(result_r0(p, 0), kernel_result_ok);
}

TEST_F(KernelState, AThreadMadeAfterTheSaveEndsAtTheLoadAndItsSlotIsEmpty) {
    const u32 event = make(svc_create_event, {0, 0});
    Program p = program({{svc_wait1, {event, 0, forever, forever}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections s = save();
    kernel_resume();
    // Counted before the late thread is spawned, so that the count has to come back to just this
    // number once the late one's host thread is gone.
    const int bodies = kernel_thread_bodies();
    Program q = program({{svc_wait1, {event, 0, forever, forever}}});
    GuestThread* late = spawn(q);
    ASSERT_TRUE(wait_until([&] { return blocked_in(late, svc_wait1); }));
    const u32 late_handle = late->handle;
    ASSERT_EQ(pause_park_load_restart(s), 0);
    // KERN holds no record for this slot, so the load leaves it empty, and the handle made after
    // the save names nothing.
    EXPECT_EQ(kernel_thread_at(late->slot), nullptr);
    EXPECT_EQ(object(late_handle), nullptr);
    // A host thread ends in real time while the fake clock stands still, so the limit is taken
    // from the steady clock.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kernel_thread_bodies() != bodies && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(kernel_thread_bodies(), bodies) << "the late thread's host thread did not end";
    EXPECT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
}

TEST_F(KernelState, AFinishedThreadStaysFinishedWithoutAHostThread) {
    const int bodies = kernel_thread_bodies();
    // An empty program makes no svc that could block, so the thread runs straight to its end.
    Program p = program({});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kernel_thread_bodies() != bodies && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    // The host thread must be gone before the save; otherwise the later count couldn't tell a
    // thread started by the restart from one that had not yet ended.
    ASSERT_EQ(kernel_thread_bodies(), bodies);
    const u32 handle = t->handle;
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections s = save();
    EXPECT_EQ(word(s.kern, thread_record(s.kern, t->slot) + rec_finished), 1u);
    ASSERT_EQ(pause_park_load_restart(s), 0);
    // Looked up anew by its slot, so the checks are made on what the kernel holds after the load.
    GuestThread* after = kernel_thread_at(t->slot);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after->finished);
    EXPECT_EQ(after->handle, handle);
    // The restart starts no host thread for a finished record, so the count stays the same.
    EXPECT_EQ(kernel_thread_bodies(), bodies);
    // A wait for it ends at once.
    EXPECT_EQ(call(svc_wait1, {handle, 0, 0, 0}).r[0], kernel_result_ok);
}

TEST_F(KernelState, ATimer5MsFromFiringAtTheSaveFires5MsAfterTheRestart) {
    const u32 timer = make(svc_create_timer, {0, 0});
    call(svc_set_timer, {timer, 0, u32(5 * ms), 0, 0});
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections s = save();
    kernel_resume();
    KernLayout l = kern_layout(s.kern);
    ASSERT_EQ(l.timer_count, 1u);
    // A timer's entry is its object's number, 4 bytes, and then the time it has left, 8 bytes. The
    // time is saved relative to the save, not as a point on the clock.
    EXPECT_EQ(dword(s.kern, l.timers + 4 + 4), 5 * ms);
    // The clock goes far past the first deadline, so a load that kept a fixed time would fire at
    // once instead of 5 ms after the restart.
    fake_advance(100 * ms);
    run_timers();
    ASSERT_EQ(signaled(timer), 1u);  // it fired in the machine that goes on

    ASSERT_EQ(pause_park_load_restart(s), 0);
    // The fake clock moves only when told to, so the next deadline can be compared exactly.
    const i64 restarted = kernel_time_ns();
    EXPECT_EQ(signaled(timer), 0u);
    EXPECT_EQ(run_timers(), restarted + i64(5 * ms));
    // One nanosecond short of the deadline, to show that the timer doesn't fire early; the next
    // step of 1 reaches it.
    fake_advance(5 * ms - 1);
    run_timers();
    EXPECT_EQ(signaled(timer), 0u);
    fake_advance(1);
    run_timers();
    EXPECT_EQ(signaled(timer), 1u);
}

TEST_F(KernelState, TheSectionsComeOutTheSameSavedTwiceParkedAndAfterALoad) {
    Machine m = build_machine(folder + "/save");
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections a = save();
    // Equal bytes show that a save changes nothing it saves. The clock stands still between the
    // two, so the time at the start of KERN is the same as well.
    EXPECT_EQ(save(), a);
    // Parking takes the cut-short waits back as they were entered.
    ASSERT_EQ(kernel_park_threads(5000), 0);
    EXPECT_EQ(save(), a);
    ASSERT_EQ(load(a), 0);
    EXPECT_EQ(save(), a);
    kernel_restart_threads();
    // Both threads must be back in their waits first: an arbiter signal given too soon finds no
    // waiter and wakes nobody.
    ASSERT_TRUE(wait_until([&] { return blocked_in(m.waiter, svc_wait1) && blocked_in(m.arbiter, svc_arbitrate); }));
    EXPECT_EQ(i32(guest_mem_read32(nullptr, m.word_address)), -1);
    call(svc_signal_event, {m.event});
    call(svc_arbitrate, {0, m.word_address, arbitrate_signal, 1});
    ASSERT_TRUE(wait_until([&] { return ended(m.waiter) && ended(m.arbiter); }));
    EXPECT_EQ(result_r0(m.waiter_program, 1), kernel_result_ok);
    EXPECT_EQ(result_r0(m.arbiter_program, 0), kernel_result_ok);
}

TEST_F(KernelState, ObjectsComeBackNewWithTheirStateNumbersAndSessions) {
    Machine m = build_machine(folder + "/save");
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections s = save();
    // The order counts: folder_session is the sixth and is used below as before[5].
    const std::vector<u32> handles = {m.semaphore, m.sticky,         m.mutex,         m.block,
                                      m.session,   m.folder_session, m.romfs_session, m.timer};
    std::vector<KernelObject*> before;
    for (u32 h : handles) before.push_back(object(h));
    ASSERT_EQ(kernel_park_threads(5000), 0);
    ASSERT_EQ(load(s), 0);
    kernel_restart_threads();

    const u32 count = word(s.objs, 0);
    // Numbers run from 1 to count, so 0 and count + 1 are the nearest ones outside and both give
    // null.
    EXPECT_EQ(kernel_state_object(0), nullptr);
    EXPECT_EQ(kernel_state_object(count + 1), nullptr);
    for (size_t i = 0; i < handles.size(); i++) {
        const u32 number = number_of_handle(s.kern, handles[i]);
        ASSERT_NE(number, 0u);
        // The handle is the same but the object is a new one. The two lines after it check that
        // looking up by number and by object are each other's inverse.
        EXPECT_NE(object(handles[i]), before[i]);
        EXPECT_EQ(kernel_state_object(number), object(handles[i]));
        EXPECT_EQ(kernel_state_object_index(object(handles[i])), number);
    }
    // The guest threads run again after the restart, so the fields are read under the lock.
    kernel_lock();
    const KernelObject* sem = object(m.semaphore);
    EXPECT_EQ(sem->kind, u32(kernel_kind_semaphore));
    EXPECT_EQ(sem->count, 2);
    EXPECT_EQ(sem->maximum, 5);
    const KernelObject* sticky = object(m.sticky);
    EXPECT_EQ(sticky->signaled, 1u);
    EXPECT_EQ(sticky->reset_type, 1u);
    const KernelObject* mutex = object(m.mutex);
    // The section names an owner by its thread slot; the load turns that back into a pointer to
    // the thread in the slot.
    EXPECT_EQ(mutex->owner, m.waiter);
    EXPECT_EQ(mutex->lock_count, 1u);
    const KernelObject* block = object(m.block);
    EXPECT_EQ(block->address, 0x00700000u);
    EXPECT_EQ(block->size, 0x1000u);
    EXPECT_EQ(object(m.session)->service, svc_find_service("srv:"));
    EXPECT_EQ(object(m.folder_session)->service, fs_find_entry("fs:dir"));
    EXPECT_NE(object(m.folder_session)->session_data, nullptr);
    EXPECT_NE(object(m.folder_session)->session_data, before[5]->session_data);
    EXPECT_EQ(object(m.romfs_session)->service, fs_find_entry("fs:file"));
    // Thread and thread object point at each other, and the load has to renew both links, since
    // the object is new and the thread's record is not.
    EXPECT_EQ(object(m.waiter->handle)->thread, m.waiter);
    EXPECT_EQ(m.waiter->object, object(m.waiter->handle));
    kernel_unlock();
}

TEST_F(KernelState, ATruncatedKernIsRefusedWithOneLineAndTheMachineRunsOnAsItWas) {
    Machine m = build_machine(folder + "/save");
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections a = save();
    ASSERT_EQ(kernel_park_threads(5000), 0);
    KernLayout l = kern_layout(a.kern);
    // The cuts fall at different depths: 0 and 7 within the saved time, 8 just after it, handles +
    // 3 within the handle count, threads + 4 + 279 in the thread records, timers + 10 within a
    // timer's time left, and the last one byte short of the whole.
    for (size_t length : {size_t(0), size_t(7), size_t(8), size_t(19), l.handles + 3, l.threads + 4 + 279,
                          l.timers + 10, a.kern.size() - 1}) {
        SCOPED_TRACE(length);
        Sections cut = a;
        cut.kern.resize(length);
        std::string err = stderr_of([&] { EXPECT_EQ(load(cut), -1); });
        EXPECT_EQ(lines(err), 1) << err;
        EXPECT_NE(err.find("state: the kernel's KERN section is damaged (it ends early)"), std::string::npos) << err;
        // The refused load has changed nothing, or the next save would differ. The following
        // lengths need this too, as they run on the same parked machine.
        EXPECT_EQ(save(), a);
    }
    // The threads are still parked from before the first attempt; the restart lets the machine go
    // on that none of the loads replaced.
    kernel_restart_threads();
    ASSERT_TRUE(wait_until([&] { return blocked_in(m.waiter, svc_wait1); }));
    call(svc_signal_event, {m.event});
    ASSERT_TRUE(wait_until([&] { return ended(m.waiter); }));
    EXPECT_EQ(result_r0(m.waiter_program, 1), kernel_result_ok);
}

TEST_F(KernelState, EveryCountIndexKindAndReferenceIsCheckedBeforeTheSectionIsTaken) {
    Machine m = build_machine(folder + "/save");
    ASSERT_EQ(kernel_pause(1000), 0);
    Sections a = save();
    ASSERT_EQ(kernel_park_threads(5000), 0);
    const KernLayout l = kern_layout(a.kern);
    const u32 objects = word(a.objs, 0);
    const u32 event = number_of_handle(a.kern, m.event);
    const u32 mutex = number_of_handle(a.kern, m.mutex);
    const u32 waiter_object = number_of_handle(a.kern, m.waiter->handle);
    const u32 folder_session = number_of_handle(a.kern, m.folder_session);
    const size_t waiter_rec = thread_record(a.kern, m.waiter->slot);
    const size_t arbiter_rec = thread_record(a.kern, m.arbiter->slot);
    // Each of these is 0 when it wasn't found. A damage would then write to the wrong place, and
    // its case would test something else.
    ASSERT_TRUE(event && mutex && waiter_object && folder_session && waiter_rec && arbiter_rec);
    struct Case {
        const char* why;
        std::function<void(Sections*)> damage;
    };
    // Each damage changes a sound copy in one place, and why is a piece of the message expected
    // for it. Many values sit just past a limit: slot 32 where there are 32 slots, 65 timers where
    // 64 are allowed. The handle entry at + 12 is the second one, given the first one's index to
    // make a duplicate.
    const Case cases[] = {
        {"4294967295 objects in", [&](Sections* s) { put_word(&s->objs, 0, 0xFFFFFFFF); }},
        {"(it ends early)", [&](Sections* s) { put_word(&s->objs, 0, objects + 1); }},
        {"is of kind 11", [&](Sections* s) { put_word(&s->objs, entry_of(*s, event) + obj_kind, 11); }},
        {"is owned in slot 32", [&](Sections* s) { put_word(&s->objs, entry_of(*s, mutex) + obj_owner_slot, 32); }},
        {"(event) is owned in slot 0",
         [&](Sections* s) { put_word(&s->objs, entry_of(*s, event) + obj_owner_slot, 0); }},
        {"names thread slot -3",
         [&](Sections* s) { put_word(&s->objs, entry_of(*s, waiter_object) + obj_thread_slot, u32(-3)); }},
        {"(event) names thread slot 1",
         [&](Sections* s) { put_word(&s->objs, entry_of(*s, event) + obj_thread_slot, 1); }},
        {"has a service name of 64 bytes",
         [&](Sections* s) { put_word(&s->objs, entry_of(*s, event) + obj_name_length, 64); }},
        {"the data of session",
         [&](Sections* s) {
             // The folder's path made one outside the save folder.
             size_t at = entry_of(*s, folder_session);
             // The path comes after the entry's 48 fixed bytes, the name, and 4 + 16 bytes more.
             // With a name of 6 bytes it begins at at + 74.
             size_t path = at + 48 + word(s->objs, at + obj_name_length) + 4 + 16;
             // sizeof counts the closing zero, so 5 bytes are written and the rest of the old path
             // is cut off. The section keeps its length, and only the path itself can be the
             // reason for the refusal.
             const char outside[] = "/etc";
             std::copy(outside, outside + sizeof outside, s->objs.begin() + std::ptrdiff_t(path));
         }},
        {"is owned in slot 20, which holds no thread",
         [&](Sections* s) { put_word(&s->objs, entry_of(*s, mutex) + obj_owner_slot, 20); }},
        {"which is not its thread object",
         [&](Sections* s) { put_word(&s->objs, entry_of(*s, waiter_object) + obj_thread_slot, u32(m.arbiter->slot)); }},
        {"257 memory regions", [&](Sections* s) { put_word(&s->kern, l.regions, 257); }},
        {"4096 handles", [&](Sections* s) { put_word(&s->kern, l.handles, 4096); }},
        {"handle entry 0 out of order", [&](Sections* s) { put_word(&s->kern, l.handles + 4, 0); }},
        {"handle entry 4096 out of order", [&](Sections* s) { put_word(&s->kern, l.handles + 4, 4096); }},
        {"out of order", [&](Sections* s) { put_word(&s->kern, l.handles + 12, word(s->kern, l.handles + 4)); }},
        {"names object 0 of", [&](Sections* s) { put_word(&s->kern, l.handles + 8, 0); }},
        {"names object 4294967295 of", [&](Sections* s) { put_word(&s->kern, l.handles + 8, 0xFFFFFFFF); }},
        {"33 threads, more than 32", [&](Sections* s) { put_word(&s->kern, l.threads, 33); }},
        {"a thread record of slot 32 out of order", [&](Sections* s) { put_word(&s->kern, waiter_rec, 32); }},
        {"which is not its thread object", [&](Sections* s) { put_word(&s->kern, waiter_rec + rec_object, event); }},
        {"which is not its thread object",
         [&](Sections* s) { put_word(&s->kern, arbiter_rec + rec_object, waiter_object); }},
        {"to run svc 0x3 again", [&](Sections* s) { put_word(&s->kern, waiter_rec + rec_pending, 0x04); }},
        {"to run svc 0x3c again", [&](Sections* s) { put_word(&s->kern, waiter_rec + rec_pending, 0x3D); }},
        {"65 timers, more than 64", [&](Sections* s) { put_word(&s->kern, l.timers, 65); }},
        {"is no timer", [&](Sections* s) { put_word(&s->kern, l.timers + 4, event); }},
        {"KERN section is damaged (4 bytes after its end)", [&](Sections* s) { s->kern.insert(s->kern.end(), 4, 0); }},
        {"OBJS section is damaged (1 bytes after its end)", [&](Sections* s) { s->objs.push_back(0); }},
    };
    // The check a quick load makes before it stops anything finds every
    // damage the load finds, with the same reason, and changes nothing;
    // the sound sections pass it with their objects' kinds.
    auto check = [](const Sections& s, StateObjects* objects) {
        // New readers are made for each call, so every check begins at the first byte of both
        // sections.
        return kernel_state_check(StateReader{s.objs.data(), s.objs.size()}, StateReader{s.kern.data(), s.kern.size()},
                                  objects);
    };
    StateObjects kinds;
    // The undamaged sections must pass first; only then do the refusals below show that the damage
    // caused them.
    ASSERT_EQ(check(a, &kinds), 0);
    ASSERT_EQ(kinds.kinds.size(), size_t(objects));
    const std::vector<size_t> entries = object_entries(a.objs);
    // kinds is indexed from 0 in the order of the entries, so object number n has its kind at n -
    // 1.
    for (u32 i = 0; i < objects; i++) EXPECT_EQ(kinds.kinds[i], word(a.objs, entries[i] + obj_kind)) << i;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Sections damaged = a;
        c.damage(&damaged);
        std::string said = stderr_of([&] { EXPECT_EQ(check(damaged, &kinds), -1); });
        EXPECT_EQ(lines(said), 1) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        // Compared after the check and again after the load, so a change made by either one is
        // pinned to it.
        EXPECT_EQ(save(), a);
        std::string err = stderr_of([&] { EXPECT_EQ(load(damaged), -1); });
        EXPECT_EQ(lines(err), 1) << err;
        EXPECT_NE(err.find("state: the kernel's "), std::string::npos) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        EXPECT_EQ(save(), a);
    }
    // After all the refused loads the parked threads go on in the first machine, and both waits
    // must still end with success.
    kernel_restart_threads();
    // The arbiter's signal wakes only a waiter already there again.
    ASSERT_TRUE(wait_until([&] { return blocked_in(m.waiter, svc_wait1) && blocked_in(m.arbiter, svc_arbitrate); }));
    call(svc_signal_event, {m.event});
    call(svc_arbitrate, {0, m.word_address, arbitrate_signal, 1});
    ASSERT_TRUE(wait_until([&] { return ended(m.waiter) && ended(m.arbiter); }));
    EXPECT_EQ(result_r0(m.waiter_program, 1), kernel_result_ok);
    EXPECT_EQ(result_r0(m.arbiter_program, 0), kernel_result_ok);
}
