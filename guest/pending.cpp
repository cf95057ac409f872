// Stand-ins for the parts of the guest system that are not built yet. Each
// is weak, so that the real part, once it is in this library, takes its
// place (and a test's own fake does in the meantime).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guest/fs.h"

#include "guest/dsp.h"
#include "guest/dump.h"
#include "guest/interp.h"
#include "guest/kernel.h"
#include "guest/memtools.h"
#include "guest/release.h"
#include "guest/service.h"
#include "platform/clock.h"
#include "platform/thread.h"

#define PENDING __attribute__((weak))

// The kernel: no guest thread ever runs, so there is nothing to name or dump.
PENDING GuestThread* kernel_current_thread() { return nullptr; }

PENDING int kernel_thread_slot(const GuestThread*) { return -1; }

PENDING void kernel_set_thread_role(i32) {}

PENDING void kernel_hang_dump() {}

PENDING void kernel_describe_main_thread(char* buffer, size_t size) {
    if (size) std::snprintf(buffer, size, "%s", "not identified yet (the game has not reached its frame limit)");
}

// The power-saving switch and the processor count are small enough to be
// what the kernel will keep; the thread start has no kernel to run on yet.
static int g_power_saving = 0;

PENDING void kernel_init() {}

PENDING MainThreadResult* kernel_start_main_thread(u32) {
    std::fprintf(stderr, "kernel: guest threads are not built yet: the game cannot start\n");
    return nullptr;
}

PENDING void kernel_set_power_saving(int on) { g_power_saving = on ? 1 : 0; }

PENDING int kernel_power_saving() { return g_power_saving; }

PENDING void kernel_set_frame_limiter(u32) {}

PENDING int host_processor_count() { return plat::processor_count(); }

PENDING void kernel_vblank_time(u64, u64) {}

PENDING void kernel_sleep_ns(i64 ns) {
    if (ns > 0) plat::sleep_precise(f64(ns) * 1e-9);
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

// The interpreter's one-instruction entry for the native code: it refuses
// every instruction.
PENDING int interp_arm_one(CpuContext*) { return -1; }

// The service table: no service is known yet, so a port cannot be reached.
PENDING ServiceEntry* svc_find_service(const char*) { return nullptr; }

// The audio output.
PENDING void dsp_audio_set_volume(float) {}

// The memory tools.
PENDING void memscan_frame() {}
PENDING void native_watch_frame() {}

// Until the kernel keeps them: the main thread's priority and the memory regions.
PENDING i32 kernel_main_priority = 0x30;
PENDING void kernel_memory_add_region(u32, u32, u32, u32) {}

// The fs service's view of the game file's RomFS (level 3).
PENDING u64 fs_romfs_offset = 0;
PENDING u64 fs_romfs_size = 0;
PENDING std::string fs_dump_path;
