// The high-level kernel: guest threads under one run token, kernel objects,
// svc calls and the kernel's diagnostics.
#pragma once
#include <cstddef>

#include "platform/types.h"

struct GuestThread;
struct CpuContext;

// The game's main thread and the frame loop share this record; the loop polls done.
struct MainThreadResult {
    u32 entry;
    u32 done;
    u32 r0;
};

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

// The kernel's start, once, before the game's main thread.
void kernel_init();
// Starts the game's main thread at the entry address.
MainThreadResult* kernel_start_main_thread(u32 entry);
// The power-saving waits switch.
void kernel_set_power_saving(int on);
int kernel_power_saving();
// The guest address to which the game's frame-limiter sleep returns (0 none).
void kernel_set_frame_limiter(u32 call_site);
// The number of processors the host offers, at least 1.
int host_processor_count();

// The frame loop's VBlank pass: the display period and how late the pass began.
void kernel_vblank_time(u64 period_ns, u64 lateness_ns);
// Sleeps ns nanoseconds precisely (nothing for 0 or less).
void kernel_sleep_ns(i64 ns);
