// The watchdog that looks at the activity slots, and the breakdown of slow
// game frames.
#pragma once
#include "platform/types.h"

// The watchdog thread's body: never returns.
void native_watchdog(void* unused = nullptr);
// One pass of the watchdog at the given moment (seconds on the monotonic
// clock), without the sleep.
void native_watchdog_step(f64 now);
// One hitch step, called by the watchdog.
void native_hitch_report(f64 now);
// Forgets what the watchdog and the hitch report have seen (a fresh start).
void native_watchdog_reset();
