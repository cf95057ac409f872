/*
 * Keeps, per thread slot, the step that is under way and its start time, all in atomics, so the
 * watchdog can print them while the threads go on writing.
 */
#include "base/activity.h"

#include "base/log.h"
#include "platform/clock.h"
#include "platform/thread.h"

ActivitySlot native_activity_slots[native_activity_slot_count];
const char* const native_activity_labels[native_activity_slot_count] = {"the main thread", "the GX thread"};

namespace {

std::atomic<f64 (*)()> g_clock{nullptr};
std::atomic<void (*)(int)> g_role_hook{nullptr};

}  // namespace

void native_set_role_hook(void (*hook)(int role)) {
    g_role_hook.store(hook);
}

void native_set_clock(f64 (*clock)()) {
    g_clock.store(clock);
}

f64 native_now() {
    f64 (*c)() = g_clock.load();
    return c ? c() : plat::monotonic_seconds();
}

const char* native_activity_at(int n, const char* text) {
    ActivitySlot& s = native_activity_slots[n];
    const char* old = s.text.load();
    // since goes in before text: a reader that finds the new text then never pairs it with the
    // older start time, as native_print_activity loads them the other way round.
    s.since.store(native_now());
    s.text.store(text);
    if (n == 0) {
        // Without a registered hook slot 0 is written all the same.
        if (void (*hook)(int) = g_role_hook.load()) hook(0);
    }
    s.thread.store(plat::thread_id());
    return old;
}

void native_activity(const char* text) {
    native_activity_at(0, text);
}

void native_print_activity() {
    // One reading of the clock serves both slots.
    f64 now = native_now();
    for (int i = 0; i < native_activity_slot_count; i++) {
        const char* text = native_activity_slots[i].text.load();
        if (text)
            log_printf("watchdog:   %s: %s (for %.1f s)\n", native_activity_labels[i], text,
                       now - native_activity_slots[i].since.load());
        else
            log_printf("watchdog:   %s: %s\n", native_activity_labels[i], "nothing that waits");
    }
}
