// Stand-ins for the kernel until it is built: no guest thread ever runs, so
// there is nothing to name or dump.
#include "guest/kernel.h"

#include <cstdio>

GuestThread* kernel_current_thread() { return nullptr; }

int kernel_thread_slot(const GuestThread*) { return -1; }

void kernel_set_thread_role(i32) {}

void kernel_hang_dump() {}

void kernel_describe_main_thread(char* buffer, size_t size) {
    if (size) std::snprintf(buffer, size, "%s", "not identified yet (the game has not reached its frame limit)");
}
