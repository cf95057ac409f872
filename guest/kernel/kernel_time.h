// Kernel time and the guest's clock: monotonic nanoseconds since the
// kernel's start (every kernel deadline is in it), the precise sleeps that
// the kernel and the port's own code use, the clock tests put in, and the
// handheld's system tick with the frame-time snapping of the game's VBlank.
// Any thread may call these.
#pragma once
#include "platform/types.h"

constexpr i64 kernel_no_deadline = -1;

// Nanoseconds since the kernel's start.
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
// Kernel time goes on from ns (a state load); a time beyond the clock's own
// goes on from the clock's.
void kernel_time_rebase(u64 ns);

// The frame loop's VBlank pass: the display period and how late the pass
// began. The game's frame-time reads snap to the frame's start.
void kernel_vblank_time(u64 period_ns, u64 lateness_ns);

// The guest clock: the handheld's ARM11 ticks, from kernel time.
constexpr u64 kernel_tick_rate = 268111856;  // a second
// ns in ticks, exact for any run length.
u64 kernel_ticks_from_ns(u64 ns);
u64 kernel_system_tick();
