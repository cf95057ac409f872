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

// The power-saving switch and the processor count are small enough to be
// what the kernel will keep; the thread start has no kernel to run on yet.
#include "platform/clock.h"
#include "platform/thread.h"

static int g_power_saving = 0;

void kernel_init() {}

MainThreadResult* kernel_start_main_thread(u32) {
    std::fprintf(stderr, "kernel: guest threads are not built yet: the game cannot start\n");
    return nullptr;
}

void kernel_set_power_saving(int on) { g_power_saving = on ? 1 : 0; }

int kernel_power_saving() { return g_power_saving; }

void kernel_set_frame_limiter(u32) {}

int host_processor_count() { return plat::processor_count(); }

// Guest memory, the native-code module and the audio output are not built yet.
#include "guest/dsp.h"
#include "guest/guest_mem.h"
#include "guest/native.h"

int guest_mem_reserve() { return 0; }

int native_entries_open(const char*) { return 0; }

int native_load(const char*, const u8*) {
    std::fprintf(stderr, "native: running the recompiled code is not built yet\n");
    return -1;
}

void native_apply_code_mods(u32, const u8*, u32, const u8*, u32) {}

void dsp_audio_set_volume(float) {}

// The memory tools are not built yet.
#include "guest/memtools.h"

void memscan_frame() {}
void native_watch_frame() {}

void kernel_vblank_time(u64, u64) {}

void kernel_sleep_ns(i64 ns) {
    if (ns > 0) plat::sleep_precise(f64(ns) * 1e-9);
}
