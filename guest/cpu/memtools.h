// Tools for finding things in the running game's memory, each switched on by
// an environment variable (read once) and silent otherwise; all of them
// write to standard error.
//
//   VXN_EMBR_WATCH=<hex address>[@<seconds>][:rw][:game][:zero]
//       a hardware data breakpoint on that guest word in every other thread,
//       armed once the test drivers' clock passes the seconds: a line for
//       each of the first 40 writes (400 accesses with :rw), naming the
//       native function that made it; :game only counts the module's code,
//       :zero only writes that leave 0. Needs a loaded native-code module and
//       a system kernel that allows hardware breakpoints.
//   VXN_EMBR_FINDSTR=<text>|<text>...   where each text lies in guest memory,
//       printed with a hang report
//   VXN_EMBR_MEMSCAN=<seconds>:<operation>,...   a narrowing scan of the
//       guest's data for values that change as the operations say: '~' kept,
//       '!' changed, '<' fell, '>' rose, '=<n>' equals n, 'r<a>-<b>' within
//   VXN_EMBR_MEMSCAN_KIND=u8|u16|u32|f32   the scanned values (u32 otherwise)
//   VXN_EMBR_MEMSCAN_RANGES   the scan names the ranges it reads
//   VXN_EMBR_POKE=<hex address>:<u8|u16|u32|f32>[:<value>][@<seconds>][!],...
//       writes each frame from its seconds on ('!': once)
//   VXN_EMBR_DUMP=<hex address>:<length 1 to 4096>[@<seconds>]   one hex dump
#pragma once
#include "platform/types.h"

// Per frame, on the main thread: the pokes, the dump and the scan's steps.
void memscan_frame();
// Per frame, on the main thread: arms the data breakpoint when its time comes.
void native_watch_frame();
// Sets the breakpoint on the host address in every other thread and says in
// how many.
void native_watch_arm(u64 host_address);
// One hit of the breakpoint, on the thread that touched the word, given the
// address of the instruction after the access: the report line.
void native_watch_handler(u64 next_instruction);
// Whether a scan's candidate stays: 1 or 0.
int memscan_filter(const char* operation, f64 current, f64 previous);
// While a hang is reported: where each VXN_EMBR_FINDSTR text lies.
void findstr_report();

// What the tools ask of the program above them, registered at start-up. An
// entry left null keeps its default.
struct MemtoolsHostCalls {
    // The test drivers' clock in seconds less base. Default: the monotonic
    // clock less base.
    f64 (*seconds_since)(f64 base);
};
void memtools_set_host_calls(const MemtoolsHostCalls& calls);
// Tests, with no guest code running: the watch disarmed, the scan, pokes,
// dump and search as at the start, their switches read again at their next
// use, and the host calls back to their defaults.
void memtools_reset_for_test();
