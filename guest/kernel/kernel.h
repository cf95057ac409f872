// The high-level kernel, whole: guest threads under one run token
// (kernel_threads.h), kernel objects with their handles, timers, arbiters
// and memory regions (kernel_objects.h), kernel time and the guest clock
// (kernel_time.h), the diagnostics (kernel_diag.h), and the pause, park and
// sections of the quick save (kernel_state.h). The program above the
// guest system includes this; the guest system's own files include the part
// they use.
//
// Switches (environment, each read once, by the first kernel_switches()):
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
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_state.h"
#include "guest/kernel/kernel_threads.h"
#include "guest/kernel/kernel_time.h"
