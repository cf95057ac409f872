// The kernel's diagnostics: its message lines, the trace lines of
// VXN_TRACE, the event trace, the hang dump of the guest threads, the run
// token's wait figures, and what the hitch report and the lock figures learn
// about threads. None of it changes what the guest sees.
#pragma once
#include <cstddef>

#include "platform/types.h"

// The kernel's switches (their table is in kernel.h), read from the
// environment once, by the first call.
struct KernelSwitches {
    int usable_threads;   // VXN_TEST_THREADS: 1 to 32, else 32
    bool threads_kept;    // VXN_TEST_THREADS_KEPT
    bool thread_log;      // VXN_THREAD_LOG
    bool trace;           // VXN_TRACE
    const char* evtrace;  // VXN_EVTRACE's text, none when it is not set
    bool trace_sleep;     // VXN_TRACE_SLEEP
    bool arbiter_traced;  // VXN_TRACE_ARB names a guest address...
    u32 arbiter_address;  // ...this one
    bool no_frame_snap;   // VXN_NO_FRAME_SNAP
};
const KernelSwitches& kernel_switches();

// The kernel's messages: one line each on standard error.
void kernel_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Game text for the log: each control byte as \xNN, so that it cannot start
// or forge a line; out holds length * 4 + 1 bytes.
void kernel_escape_text(const u8* text, u32 length, char* out);
// VXN_TRACE, as kernel_init read it (tests may set it).
extern bool kernel_trace_on;
// With VXN_TRACE: "[k<slot>] " (-1 on a port thread), the text and a line end.
void kernel_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The kinds of event-trace record the kernel writes (other parts of the
// program write kinds of their own).
enum KernelEvTraceKind : int {
    kernel_ev_svc_entered = 1,      // value the svc number, arg the caller's lr
    kernel_ev_svc_done = 2,         // value the svc number
    kernel_ev_svc_token_back = 3,   // the caller holds the token again; value the svc number
    kernel_ev_token_wait = 4,       // a wait for the token begins; value the holder's slot
    kernel_ev_token_wait_done = 5,  // that wait ends
    kernel_ev_thread_blocks = 6,    // a thread blocks in kernel_wait
};
constexpr u32 kernel_ev_no_holder = 255;  // the holder's slot of a wait when the token is free

// One timed record of the event trace, from any thread, without a lock.
// The thread that writes the last record writes the file and turns the
// trace off.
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

// The longest svc call of one game frame of the frame-limited thread.
struct KernelLongestSvc {
    u64 ns;
    u32 svc;
    u32 command;          // the IPC header of a request (svc 0x32)
    u32 caller;           // the caller's address
    const char* service;  // the request's service, none for other svcs
    u32 frame;            // the game frame counter while it ran
};

// What the kernel knows of the frame-limited game thread, all totals that
// only grow (ns unless named).
struct KernelFrameThread {
    i32 slot;                     // -1 none
    u64 blocked_ns;               // in waits and sleeps
    u64 token_wait_ns;            // waiting for the run token
    u64 cpu_ns;                   // its processor time ...
    bool cpu_clock_works;         // ... when the thread's processor clock works
    u64 svc_ns;                   // in svc calls
    u64 ticks;                    // guest ticks executed
    u64 kernel_lock_ns;           // waiting for the kernel lock
    KernelLongestSvc longest[2];  // by the parity of the game frame
};
// Its figures: false while no thread is identified (as in the game run,
// which names no frame-limiter call site).
bool kernel_frame_thread(KernelFrameThread* out);
// The frame-limited thread's waits for the kernel's and the GSP's locks
// since the last call, with their largest holders, ending with the extra
// text; nothing while they did not move (they never do without such a
// thread).
void kernel_lock_waits_report(bool missed_frames, u32 frames, const char* extra);

// The guest address to which the game's frame-limiter sleep returns (0 none).
// The thread whose sleep returns there would be the frame-limited one that
// the frame figures follow; the set-up names none, so those figures stay 0.
void kernel_set_frame_limiter(u32 call_site);

// The roles of host threads in the lock figures.
enum KernelThreadRole : i32 {
    kernel_role_main = 0,
    kernel_role_gx = 1,
    kernel_role_timer = 2,
    kernel_role_other = 3,  // and above: another of the port's threads (the default)
};
// The calling host thread's role.
void kernel_set_thread_role(i32 role);
// The calling thread's id for lock figures: its slot on a guest thread, else
// the bitwise complement of its role.
i32 kernel_self_id();
