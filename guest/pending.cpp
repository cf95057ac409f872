// Stand-ins for the parts of the guest system that are not built yet. Each
// is weak, so that the real part, once it is in this library, takes its
// place (and a test's own fake does in the meantime).
#include <cstdio>

#include "guest/interp.h"
#include "guest/kernel.h"

#define PENDING __attribute__((weak))

// The kernel: no guest thread ever runs, so there is nothing to name or dump.
PENDING GuestThread* kernel_current_thread() { return nullptr; }

PENDING int kernel_thread_slot(const GuestThread*) { return -1; }

PENDING void kernel_set_thread_role(i32) {}

PENDING void kernel_hang_dump() {}

PENDING void kernel_describe_main_thread(char* buffer, size_t size) {
    if (size) std::snprintf(buffer, size, "%s", "not identified yet (the game has not reached its frame limit)");
}

// The interpreter's one-instruction entry for the native code: it refuses
// every instruction.
PENDING int interp_arm_one(CpuContext*) { return -1; }
