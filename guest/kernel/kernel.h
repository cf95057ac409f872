// The high-level kernel: guest threads under one run token, kernel objects,
// svc calls and the kernel's diagnostics.
//
// Every guest thread is a host thread of its own, but only the holder of the
// run token runs guest code. The token passes at svc returns and slice ends
// (only to a strictly more urgent ready thread), at waits, and around long
// host work done on a guest thread's behalf. One kernel lock guards all of
// it; it is the innermost lock of the program: code that holds it takes no
// other lock.
//
// Switches (environment, each read once at first use):
//   VXN_TEST_THREADS       the number of usable thread slots (1 to 32, else 32)
//   VXN_TEST_THREADS_KEPT  a finished thread's slot is never used again
//   VXN_THREAD_LOG         a line for every thread made
//   VXN_TRACE              the kernel's trace lines (read by kernel_init)
//   VXN_EVTRACE=<seconds>  the event trace from that kernel time on, written
//                          to evtrace.txt once it holds 262,144 records
//   VXN_TRACE_SLEEP        a line for every sleep, wait and arbiter wait
//   VXN_TRACE_ARB=<hex>    a line for every ArbitrateAddress on that guest address
//   VXN_NO_FRAME_SNAP      the game's frame time is always the real time
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "guest/cpu.h"
#include "platform/types.h"

struct GuestThread;
struct ServiceEntry;
struct ArbiterWaiter;

// ---- Kernel objects

enum KernelObjectKind : u32 {
    kernel_kind_none = 0,
    kernel_kind_event = 1,
    kernel_kind_semaphore = 2,
    kernel_kind_mutex = 3,
    kernel_kind_arbiter = 4,
    kernel_kind_thread = 5,
    kernel_kind_session = 6,
    kernel_kind_shmem = 7,
    kernel_kind_process = 8,
    kernel_kind_reslimit = 9,
    kernel_kind_timer = 10,
};

// Everything the game waits on or shares through its kernel. Made zeroed,
// never freed; its mutable fields are guarded by the kernel lock.
struct KernelObject {
    u32 kind;
    u32 refs;               // 1 at creation, + 1 per duplicated handle
    u32 signaled;           // events and timers
    u32 reset_type;         // events and timers: 0 one-shot, 1 sticky, 2 pulse
    i32 count;              // semaphore
    i32 maximum;            // semaphore
    GuestThread* owner;     // mutex
    u32 lock_count;         // mutex
    GuestThread* thread;    // thread object: its record
    ServiceEntry* service;  // session
    void* session_data;     // session of a file or folder
    u32 address;            // shared memory
    u32 size;               // shared memory
};

// The kind's name for reports ("?" beyond the last).
const char* kernel_kind_name(u32 kind);

// A zeroed object of that kind with one reference. Takes no lock.
KernelObject* kernel_object_new(u32 kind);

// Whether the object would end a wait of thread t now, and what ending it
// does (a one-shot event or timer is cleared, a semaphore counts down, a
// mutex goes to t). With the kernel lock held.
bool kernel_object_ready(const KernelObject* obj, const GuestThread* t);
void kernel_object_take(KernelObject* obj, GuestThread* t);

// ---- Handles: entry s of the table (1 to 4095) is handle 0x1000 + s

constexpr int kernel_handle_limit = 4096;
constexpr u32 kernel_handle_base = 0x1000;
constexpr u32 kernel_handle_current_thread = 0xFFFF8000;  // the calling guest thread's own object

// Puts the object in the first free entry: its handle. A full table ends the
// program. Takes no lock.
u32 kernel_handle_insert(KernelObject* obj);
// The object a handle names, or none. Takes no lock.
KernelObject* kernel_handle_object(u32 handle);
// Empties the handle's entry (the object lives on); other values do nothing.
void kernel_handle_close(u32 handle);
[[noreturn]] void kernel_out_of_handles();

// ---- Guest result codes

constexpr u32 kernel_result(u32 level, u32 summary, u32 module, u32 description) {
    return level << 27 | summary << 21 | module << 10 | description;
}
constexpr u32 kernel_result_ok = 0;
constexpr u32 kernel_result_invalid_handle = 0xD8E007F7;
constexpr u32 kernel_result_timeout = 0x09401BFE;
constexpr u32 kernel_result_no_port = 0xD88007FA;
constexpr u32 kernel_result_no_timer = 0xD8609013;
constexpr u32 kernel_result_invalid_address = 0xE0E01BF5;
static_assert(kernel_result(27, 7, 1, 1015) == kernel_result_invalid_handle, "permanent, kernel, invalid handle");
static_assert(kernel_result(1, 10, 6, 1022) == kernel_result_timeout, "info, nothing happened, timeout");
static_assert(kernel_result(27, 4, 1, 1018) == kernel_result_no_port, "permanent, kernel, not found");
static_assert(kernel_result(27, 3, 36, 19) == kernel_result_no_timer, "permanent, out of resource");
static_assert(kernel_result(28, 7, 6, 1013) == kernel_result_invalid_address, "usage, invalid address");

// ---- Timers: 64 slots served by the timer thread (started by the first one)

constexpr int kernel_timer_limit = 64;

struct TimerSlot {
    KernelObject* timer;  // none: free; a slot stays its timer's for the run
    u64 deadline;         // kernel time
    u64 period;           // 0: one-shot
    u32 active;
};

// With the kernel lock held, for the svc calls. Create: a timer object and
// its handle in *handle; kernel_result_no_timer when no slot is free (the
// object then works for waits but never fires).
u32 kernel_timer_create(u32 reset_type, u32* handle);
// initial and interval in ns (negative counts as 0); result 0, or
// kernel_result_invalid_handle for a timer without a slot.
u32 kernel_timer_set(KernelObject* timer, i64 initial, i64 interval);
void kernel_timer_cancel(KernelObject* timer);
// With the kernel lock held: fires every active timer due at now and
// answers the next deadline (kernel_no_deadline: none). A timer held up for
// several periods fires once and goes on a period after now.
i64 kernel_timers_run(i64 now);
// The timer thread's body.
void kernel_timer_thread(void*);

// ---- Address arbiters: the waits the game's own locks are built on

constexpr int kernel_arbiter_waiter_limit = 64;

// On the waiting thread's stack for the length of its wait.
struct ArbiterWaiter {
    u32 address;
    u32 woken;
    GuestThread* thread;
};

// ArbitrateAddress for the calling thread: type 0 wakes up to value waiters
// of the address (all for a negative value); the others wait while the
// signed word there is below value (2 and 4 first write it less one; 3 and 4
// end after timeout_ns, when it is not negative). Takes the kernel lock.
// The result code (kernel_result_invalid_address for a word outside the
// guest space). arbiter and lr only go into trace lines.
u32 kernel_arbitrate(u32 arbiter, u32 address, u32 type, i32 value, i64 timeout_ns, u32 lr);

// ---- Memory regions: what QueryMemory and the reports know of guest memory

constexpr int kernel_region_limit = 256;
constexpr u32 kernel_region_page = 0x1000;

struct MemoryRegion {
    u32 address;
    u32 size;        // a multiple of kernel_region_page
    u32 permission;  // 1 read, 3 read and write, 5 read and execute
    u32 state;       // 4 the game's code, 5 private memory, 7 linear memory
};

// Records a region, its size rounded up to whole pages (at most 256 are
// kept); one that starts where a region of the same permission and state
// ends grows that region instead. Takes no lock: the svc calls hold it, the
// set-up runs before any guest thread.
void kernel_memory_add_region(u32 address, u32 size, u32 permission, u32 state);
// The state of the region holding the address, 0 when none. Takes the lock.
u32 kernel_memory_state_at(u32 address);
// The first min(n, count) regions: that number. Takes the lock.
int kernel_memory_regions(u32* addresses, u32* sizes, u32* states, int n);
// With the kernel lock held: the region holding the address, or the free
// gap around it (permission and state 0).
MemoryRegion kernel_memory_query(u32 address);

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

constexpr i64 kernel_no_deadline = -1;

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
// The host's way in: sets the object's signaled flag and wakes every blocked
// guest thread that waits on it. Any thread.
void kernel_signal_event(KernelObject* obj);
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
// Starts the game's main thread at entry.
MainThreadResult* kernel_start_main_thread(u32 entry);
// The kernel's start: the clock, the trace switch, the configuration and
// shared pages. Once, before the main thread starts, with guest memory
// reserved.
void kernel_init();

// ---- Time and sleeps (any thread)

// Nanoseconds since the kernel's start; every kernel deadline is in it.
i64 kernel_time_ns();
// Sleeps ns nanoseconds precisely: the kernel time at wake-up.
i64 kernel_precise_sleep(i64 ns);
// kernel_precise_sleep when ns > 0, else nothing.
void kernel_sleep_ns(i64 ns);
// Power-saving waits: sleeps above 0.5 ms go to the timer whole instead of
// ending in a spin. Off at start.
void kernel_set_power_saving(int on);
int kernel_power_saving();

// The clock and the sleeps under the kernel's time. Tests put their own in;
// nullptr puts the host's back. Kernel time starts again from 0 at the change.
struct KernelClock {
    u64 (*now_ns)();              // monotonic nanoseconds
    bool (*timer_sleep)(u64 ns);  // false when the timer refused
    void (*sleep_ms)(u32 ms);     // coarse
    void (*yield)();              // gives the processor to another ready thread
};
void kernel_set_clock(const KernelClock* clock);

// The guest address to which the game's frame-limiter sleep returns (0 none).
// The thread whose sleep returns there would be the frame-limited one that
// the frame figures follow; the set-up names none, so those figures stay 0.
void kernel_set_frame_limiter(u32 call_site);
// The frame loop's VBlank pass: the display period and how late the pass
// began. The game's frame-time reads snap to the frame's start.
void kernel_vblank_time(u64 period_ns, u64 lateness_ns);

// The guest clock: the handheld's ARM11 ticks, from kernel time.
constexpr u64 kernel_tick_rate = 268111856;  // a second
// ns in ticks, exact for any run length.
u64 kernel_ticks_from_ns(u64 ns);
u64 kernel_system_tick();

// The number of host processors the program may use, at least 1.
int host_processor_count();
// Sets the calling host thread's priority one step below normal (workers).
void host_thread_lower_priority();

// ---- Diagnostics

// The kernel's messages: one line each on standard error.
void kernel_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Game text for the log: each control byte as \xNN, so that it cannot start
// or forge a line; out holds length * 4 + 1 bytes.
void kernel_escape_text(const u8* text, u32 length, char* out);
// VXN_TRACE, as kernel_init read it (tests may set it).
extern bool kernel_trace_on;
// With VXN_TRACE: "[k<slot>] " (-1 on a port thread), the text and a line end.
void kernel_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One timed record of the event trace, from any thread, without a lock.
// The kernel's kinds: 1 an svc entered (value the number, arg the caller's
// lr), 2 it was carried out, 3 the caller has the token again, 4 a wait for
// the token begins (value the holder's slot, 255 none), 5 it ends, 6 a thread
// blocks in kernel_wait. The thread that writes the last record writes the
// file and turns the trace off.
void kernel_evtrace(int kind, u32 value, u32 arg);
// Tests: the event trace starts over as if VXN_EVTRACE were value (nullptr:
// not set). Not while events are being recorded.
void kernel_evtrace_set_switch(const char* value);

// Prints the guest threads to standard error: each one's priority and state,
// the svc it is in with what it waits on, or its registers, and the game's
// code addresses on its stack. Reads the records without the kernel lock
// (hang reports, and a full thread table before it ends the program).
void kernel_hang_dump();
// Prints the run token's wait figures (count and mean) and starts them over.
void kernel_token_stats_report();
// Writes a phrase about the game's thread for the hitch report.
void kernel_describe_main_thread(char* buffer, size_t size);

// The calling host thread's role: 0 the main thread, 1 the GX thread, 2 the
// timer thread, 3 and above another of the port's threads (the default).
void kernel_set_thread_role(i32 role);
// The calling thread's id for lock figures: its slot on a guest thread, else
// the bitwise complement of its role.
i32 kernel_self_id();
