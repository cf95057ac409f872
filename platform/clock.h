// Clocks and sleeping.
#pragma once
#include "platform/types.h"

namespace plat {

// Seconds on a monotonic clock (the performance counter), never going back.
f64 monotonic_seconds();
// Nanoseconds on the same clock.
u64 monotonic_ns();

struct LocalTime {
    int year, month, day;  // month 1..12, day 1..31
    int hour, minute, second, millisecond;
};

// The wall clock as local time.
LocalTime local_time_now();
// A point in time (seconds since 1970) as local time.
LocalTime local_time_of(i64 unix_seconds);

// Sleeps for the given time, finishing the last stretch by spinning so that
// the wake-up is close to the asked moment.
void sleep_precise(f64 seconds);
// Sleeps ns nanoseconds on the monotonic clock with the system's finest
// timer (no spinning); false when the system refused the wait, so that the
// caller can fall back to sleep_ms.
bool timer_sleep_ns(u64 ns);
// Sleeps at least the given milliseconds (coarse).
void sleep_ms(u32 ms);
// Asks the system timer for 1 ms granularity; true when the timer has it.
bool timer_resolution_1ms();

}  // namespace plat
