// The kernel's diagnostics: its message lines, the trace lines of
// VXN_TRACE, the event trace, the hang dump of the guest threads, the run
// token's wait figures, and what the hitch report and the lock figures learn
// about threads. None of it changes what the guest sees.
#pragma once
#include <cstddef>

#include "platform/types.h"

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

// The guest address to which the game's frame-limiter sleep returns (0 none).
// The thread whose sleep returns there would be the frame-limited one that
// the frame figures follow; the set-up names none, so those figures stay 0.
void kernel_set_frame_limiter(u32 call_site);

// The calling host thread's role: 0 the main thread, 1 the GX thread, 2 the
// timer thread, 3 and above another of the port's threads (the default).
void kernel_set_thread_role(i32 role);
// The calling thread's id for lock figures: its slot on a guest thread, else
// the bitwise complement of its role.
i32 kernel_self_id();
