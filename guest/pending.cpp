// Stand-ins for the parts of the guest system that are not built yet. Each
// is weak, so that the real part, once it is in this library, takes its
// place (and a test's own fake does in the meantime).
#include <cstdio>
#include <cstdlib>

#include "guest/interp.h"
#include "guest/kernel.h"
#include "guest/release.h"

#define PENDING __attribute__((weak))

// The kernel: no guest thread ever runs, so there is nothing to name or dump.
PENDING GuestThread* kernel_current_thread() { return nullptr; }

PENDING int kernel_thread_slot(const GuestThread*) { return -1; }

PENDING void kernel_set_thread_role(i32) {}

PENDING void kernel_hang_dump() {}

PENDING void kernel_describe_main_thread(char* buffer, size_t size) {
    if (size) std::snprintf(buffer, size, "%s", "not identified yet (the game has not reached its frame limit)");
}

// With no guest thread there is nothing to nest, stop, account or hand over.
PENDING void kernel_native_depth(i32) {}

PENDING i32 kernel_stop_requested() { return 0; }

PENDING void kernel_account_ticks(u64) {}

PENDING i32 kernel_take_preempt() { return 0; }

PENDING void kernel_yield() {}

// No svc can be carried out: like an svc the kernel does not know, it ends the program.
PENDING void kernel_svc(CpuContext*, u32 svc, u32 address) {
    std::fprintf(stderr, "kernel: svc 0x%02x at %08x: the kernel is not built yet\n", svc, address);
    std::fflush(stderr);
    std::abort();
}

// The interpreter: it refuses every instruction.
PENDING int interp_step(CpuContext*) { return -1; }

PENDING int interp_arm_one(CpuContext*) { return -1; }

// The game run's set-up (with the game-file reader) writes these; until it
// is in, the game is the first release and has no code segment.
PENDING i32 dump_region = 0;
PENDING u32 game_code_base = 0;
PENDING u32 game_code_end = 0;
