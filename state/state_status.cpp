// The quick save's status text and load count.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "state/state.h"

namespace {

struct StateStatus {
    std::mutex mutex;
    char text[state_status_bytes] = {};
    bool is_new = false;
    // Only a take writes this, so a set cannot change the text a caller still reads without the
    // lock.
    char handed_out[state_status_bytes] = {};
};

StateStatus g_status;
std::atomic<i32> g_loads{0};

}  // namespace

void state_status_set(const char* text) {
    {
        std::lock_guard<std::mutex> lock(g_status.mutex);
        std::snprintf(g_status.text, sizeof g_status.text, "%s", text);
        // Of two sets before a take, only the later text is handed out.
        g_status.is_new = true;
    }
    // Outside the lock, so slow output delays no take; the text is printed uncut.
    std::fprintf(stderr, "state: %s\n", text);
}

const char* state_status_take() {
    std::lock_guard<std::mutex> lock(g_status.mutex);
    if (!g_status.is_new) return nullptr;
    std::memcpy(g_status.handed_out, g_status.text, sizeof g_status.text);
    g_status.is_new = false;
    return g_status.handed_out;
}

i32 state_load_count() {
    return g_loads.load(std::memory_order_acquire);
}

void state_load_count_add() {
    // Release order: a thread that reads the new count also sees what this one wrote before it.
    g_loads.fetch_add(1, std::memory_order_acq_rel);
}
