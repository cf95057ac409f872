// Guest threads and the run token: the thread record, the kernel lock,
// waiting, the hand-over rules, the host threads that carry guest threads,
// the svc entry the run loop reaches, and the kernel's start.
//
// Every guest thread is a host thread of its own, but only the holder of the
// run token runs guest code. The token passes at svc returns and slice ends
// (only to a strictly more urgent ready thread), at waits, and around long
// host work done on a guest thread's behalf. One kernel lock guards all of
// it; it is the innermost lock of the program: code that holds it takes no
// other lock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "guest/cpu.h"
#include "guest/kernel/kernel_time.h"
#include "platform/types.h"

struct KernelObject;
struct ArbiterWaiter;

// ---- Guest threads

constexpr int kernel_thread_limit = 32;
constexpr u32 kernel_tls_base = 0x1FF82000;
constexpr u32 kernel_tls_size = 0x200;
constexpr i32 kernel_beside_key = 64;              // added to a beside thread's priority
constexpr size_t kernel_thread_stack = 0x4000000;  // 64 MiB for every guest thread's host thread
constexpr u32 kernel_main_entry = 0x100000;
constexpr u32 kernel_main_stack_top = 0x10000000;
static_assert(kernel_tls_base + kernel_thread_limit * kernel_tls_size <= 0x1FF86000,
              "the TLS blocks stay inside their pages");

// One guest thread. Records are never freed; a reused slot gets a new one.
struct GuestThread {
    CpuContext context;    // first, so that the record is handed to native code as its context
    i32 slot;              // 0 to 31; its TLS is at kernel_tls_base + slot * kernel_tls_size
    u32 handle;            // of its thread object
    KernelObject* object;  // its thread object, whose thread points back here
    u32 finished;          // it has ended (ExitThread, or its entry returned)
    i32 priority;          // 0 most urgent
    u32 beside;            // it runs beside the game's threads: kernel_beside_key added to its key
    u32 ready;             // inside kernel_token_acquire wanting the token
    u32 in_svc;            // atomic stores and loads: cleared without the token, read by other threads
    u32 svc_number;        // the svc last entered, with its registers then
    u32 svc_r[6];
    u32 svc_lr;
    u32 ipc_header;                     // SendSyncRequest: the request's command word, else 0
    const char* service_name;           // SendSyncRequest: the service addressed
    std::atomic<const char*> activity;  // set for the length of blocking host work
    std::atomic<i32> preempt;           // a more urgent thread wants the token
    std::atomic<i32> stop;              // leave guest code and park (set under the kernel lock)
    u32 end;                            // its host thread must end
    i32 parked;
    u32 recreate;                     // a host thread must be started for it after a state load
    std::atomic<i32> native_nesting;  // depth of native_run calls on it
    ArbiterWaiter* arbiter_wait;
    i32 pending_svc;  // svc number + 1 to run again before guest code resumes, 0 none
};
static_assert(offsetof(GuestThread, context) == 0, "a GuestThread is its CpuContext");

// The game's main thread and the frame loop share this record; the frame
// loop polls done. The main thread stores r0 and then done, the latter as an
// atomic release store, so that a poll that sees done sees r0 too (best read
// with an atomic acquire load).
struct MainThreadResult {
    u32 entry;
    u32 done;
    u32 r0;  // the main thread's r0 when it returned
};

// The game's main thread priority (the set-up stores the extended header's).
extern i32 kernel_main_priority;

// The guest thread that the calling host thread runs, or none.
GuestThread* kernel_current_thread();
// A guest thread's slot in the thread table (0 to 31), -1 for none.
int kernel_thread_slot(const GuestThread* thread);
// The calling host thread's slot, or -1.
i32 kernel_current_slot();
// A thread's key for the run token: smaller is more urgent.
i32 kernel_thread_key(const GuestThread* thread);
// The record in a slot, or none (under the kernel lock, or for a report
// that may read a record while it changes).
GuestThread* kernel_thread_at(int slot);

// ---- What the run loop asks, each for the calling guest thread (the
// port's own threads get the neutral answer)

// Its count of nested native_run calls goes up and down by delta.
void kernel_native_depth(i32 delta);
// Nonzero when the thread must leave guest code (a pause, a state load, its end).
i32 kernel_stop_requested();
// Adds a finished slice's ticks to the figures of the frame-limited game
// thread, when the caller is that one (none is, see kernel_set_frame_limiter).
void kernel_account_ticks(u64 ticks);
// Nonzero when another thread asked this one to give up the run token; the
// request is cleared by the call.
i32 kernel_take_preempt();
// The end of a slice: hands the run token over and returns once the thread
// holds it again.
void kernel_yield();
// Carries out the svc with that number, reached at the guest address of its
// instruction, writing its results into the context (it may block), and
// lets the run token pass as after any svc.
void kernel_svc(CpuContext* ctx, u32 svc, u32 address);
// The call itself, without the bookkeeping and the token (kernel_svc's).
void kernel_svc_dispatch(CpuContext* ctx, u32 svc, u32 address);

// ---- The kernel lock, the run token and waiting

// The kernel lock; kernel_unlock releases it. The kernel's own condition
// waits use the mutex itself.
void kernel_lock();
void kernel_unlock();
std::mutex& kernel_mutex();
// With the kernel lock held: waits on a condition of the kernel until it is
// signalled, or for at most ns (negative: no limit); true when the time ran
// out. A wait may end early (a far one is cut to an hour): callers look
// again at what they wait for.
bool kernel_cond_wait(std::condition_variable& cond, i64 ns);

// With the kernel lock held: returns once t holds the token, or once t is
// told to stop (then without it). The lock is released while t waits.
void kernel_token_acquire(GuestThread* t);
// With the kernel lock held: the token is free again, and the threads that
// want it are woken.
void kernel_token_release();
// With the kernel lock held: the thread that holds the token, or none.
GuestThread* kernel_token_holder();
// After every svc: the token goes to a strictly more urgent ready thread (or
// to a pause), then t takes it back. Takes the kernel lock itself.
void kernel_svc_return(GuestThread* t);
// With the kernel lock held: gives the token up and blocks the calling
// thread until it is woken or kernel time reaches the deadline
// (kernel_no_deadline: none). 1 when woken in time and not told to stop,
// else 0. The token is not taken back.
i32 kernel_wait(i64 deadline);
// Around host work that may take long on a guest thread (reading a file, a
// socket call, waiting for the GX thread): the token is given away and taken
// back. The text names the work for reports. On the port's threads: nothing.
void kernel_blocking_begin(const char* text);
void kernel_blocking_end();
// With the kernel lock held: wakes every blocked thread whose wait list
// holds the object (the woken threads look at it themselves).
void kernel_wake_waiters(const KernelObject* obj);
// With the kernel lock held: the objects t waits on (n 0: none). The array
// stays the caller's and must live until the list is cleared.
void kernel_set_wait_list(GuestThread* t, KernelObject* const* objects, int n);
// With the kernel lock held: while the pause flag is set no thread outside a
// synchronous guest call takes the token; clearing it wakes the threads
// that want the token.
void kernel_set_pause(bool on);
// With the kernel lock held: waits on the pause condition (broadcast when
// the token is given up during a pause and when a thread parks) for at most
// ns nanoseconds.
void kernel_pause_wait(i64 ns);
// With the kernel lock held: wakes the thread of a slot if it is blocked.
void kernel_wake_slot(int slot);
// With the kernel lock held: whether the thread of a slot is blocked on its
// condition (in a wait, wanting the token, or parked).
bool kernel_slot_waiting(int slot);

// Waits for the run token, as the event trace and the GX statistics report
// them: waits that began behind a less urgent holder, and all others.
struct KernelTokenWaits {
    u64 behind_lower_count, behind_lower_ns;
    u64 other_count, other_ns;
};
// The figures since the last call (the figures start again from zero).
KernelTokenWaits kernel_token_waits_take();

// ---- Threads

// With the kernel lock held: a new record in a free slot, with its thread
// object and handle. No free slot ends the program. The caller sets the
// priority, the beside flag and the context.
GuestThread* kernel_thread_new();
// A new zeroed record for the slot, not yet in the table (a state load makes
// its records with it too).
GuestThread* kernel_thread_record(int slot);
// With the kernel lock held: the record the slot holds from now on (none
// empties it), with no wait list.
void kernel_thread_install(int slot, GuestThread* t);
// The body every guest thread's host thread runs: 1 when the guest code
// returned, 0 when the host thread must end.
i32 kernel_thread_run(GuestThread* t);
// The host thread entries: a thread made by CreateThread, one recreated
// after a state load, and the game's main thread (argument: the
// MainThreadResult).
void kernel_thread_main(void* thread);
void kernel_thread_main_restored(void* thread);
void kernel_main_thread_main(void* result);
// Starts the host thread of a record (detached, with a 64 MiB stack) running
// kernel_thread_main, or kernel_thread_main_restored when restored; false
// when the system refuses the thread.
bool kernel_thread_start(GuestThread* t, bool restored);
// Ends the calling guest thread (ExitThread): it is finished, gives the
// token up and wakes the threads that wait on it; the run loop then returns
// and the host thread leaves through its body.
void kernel_thread_exit();
// The number of host threads inside a guest thread's body at the moment.
int kernel_thread_bodies();
// Tests: every guest thread's host thread told to end and waited for (at
// most 10 s of the host's time), then an empty thread table, token and
// pause as at the program's start. False, with a line, when host threads
// are still in guest code.
bool kernel_threads_reset_for_test();
// Starts the game's main thread at entry.
MainThreadResult* kernel_start_main_thread(u32 entry);
// The kernel's start: the clock, the trace switch, the configuration and
// shared pages. Once, before the main thread starts, with guest memory
// reserved.
void kernel_init();
