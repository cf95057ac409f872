// For the overlay's tests: the clocks and the font list the overlay uses in
// place of the system's, and a fresh start of the process-wide overlay.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

struct OverlayTestHooks {
    f64 (*steady_seconds)() = nullptr;    // null: the monotonic clock
    i64 (*calendar_seconds)() = nullptr;  // null: the wall clock (seconds since 1970)
    std::vector<std::string> font_files;  // empty: the system's font list
};
void overlay_set_test_hooks(const OverlayTestHooks& hooks);

// Destroys the overlay (its backend shut down first by the test) and starts
// over every state of it that lives for the process: the base style, the
// title font, the random colour state and its picks, the trace switch and
// the frame counter. The next Overlay::Get makes a new overlay.
void overlay_reset_for_test();
