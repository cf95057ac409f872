// The high-level kernel: guest threads under one run token, kernel objects,
// svc calls and the kernel's diagnostics.
#pragma once
#include <cstddef>

#include "platform/types.h"

struct GuestThread;
struct CpuContext;

// The guest thread that the calling host thread runs, or none.
GuestThread* kernel_current_thread();
// A guest thread's slot in the thread table (0 to 31).
int kernel_thread_slot(const GuestThread* thread);

// The calling host thread's role: 0 the main thread, 1 the GX thread, 2 the
// timer thread, 3 and above another of the port's threads.
void kernel_set_thread_role(i32 role);

// Prints the guest threads to standard error (hang reports).
void kernel_hang_dump();
// Writes a phrase about the game's thread for the hitch report.
void kernel_describe_main_thread(char* buffer, size_t size);

// What the run loop asks of the kernel, each for the calling guest thread.
// Its count of nested native_run calls goes up and down by delta.
void kernel_native_depth(i32 delta);
// Nonzero when the thread must leave guest code (a pause, a state load, the end).
i32 kernel_stop_requested();
// Adds a finished slice's ticks to the thread's figures.
void kernel_account_ticks(u64 ticks);
// Nonzero when another thread asked this one to give up the run token; the
// request is cleared by the call.
i32 kernel_take_preempt();
// The end of a slice: hands the run token over and returns once the thread
// holds it again.
void kernel_yield();
// Carries out the svc with that number, reached at the guest address of its
// instruction, writing its results into the context (it may block).
void kernel_svc(CpuContext* ctx, u32 svc, u32 address);
