// What the main thread and the GX thread are doing: one slot each, written
// without a lock by whoever does a long step and read by the watchdog, the
// hitch report and the crash report.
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
// "the main thread", "the GX thread"
extern const char* const native_activity_labels[native_activity_slot_count];

// Slot 0 := {text, now, this thread}; the calling thread is the main thread.
void native_activity(const char* text);
// Slot n := {text, now, this thread}; returns the previous text so that a
// nested step can put it back.
const char* native_activity_at(int n, const char* text);
// Prints both slots ("watchdog:   the main thread: ...").
void native_print_activity();
// Who hears that the thread writing slot 0 is the main thread (the kernel's
// thread roles, registered at start-up; none until then).
void native_set_role_hook(void (*hook)(int role));

// The clock of the slots and the watchdog (seconds). Tests put their own in;
// nullptr puts the monotonic clock back.
void native_set_clock(f64 (*clock)());
f64 native_now();
