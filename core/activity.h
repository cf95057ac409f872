// What the main thread and the GX thread are doing, the watchdog that looks
// at them, and the breakdown of slow game frames.
#pragma once
#include <atomic>

#include "platform/types.h"

// The step a thread is in. The text is a whole phrase that stays valid while
// it is in the slot (a literal or a static buffer); none means nothing that waits.
struct ActivitySlot {
    std::atomic<const char*> text{nullptr};
    std::atomic<f64> since{0};
    std::atomic<u32> thread{0};
};

constexpr int native_activity_slot_count = 2;  // 0 the main thread, 1 the GX thread
extern ActivitySlot native_activity_slots[native_activity_slot_count];

// Slot 0 := {text, now, this thread}; the calling thread is the main thread.
void native_activity(const char* text);
// Slot n := {text, now, this thread}; returns the previous text so that a
// nested step can put it back.
const char* native_activity_at(int n, const char* text);
// Prints both slots ("watchdog:   the main thread: ...").
void native_print_activity();

// The watchdog thread's body: never returns.
void native_watchdog(void* unused = nullptr);
// One pass of the watchdog at the given moment (seconds on the monotonic
// clock), without the sleep.
void native_watchdog_step(f64 now);
// One hitch step, called by the watchdog.
void native_hitch_report(f64 now);

// The clock of the slots and the watchdog (seconds). Tests put their own in;
// nullptr puts the monotonic clock back.
void native_set_clock(f64 (*clock)());
f64 native_now();
// Forgets what the watchdog and the hitch report have seen (a fresh start).
void native_watchdog_reset();
