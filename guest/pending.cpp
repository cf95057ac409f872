// Stand-ins for the parts of the guest system that are not built yet. Each
// is weak, so that the real part, once it is in this library, takes its
// place (and a test's own fake does in the meantime).
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "guest/dsp.h"
#include "guest/dump.h"
#include "guest/interp.h"
#include "guest/kernel.h"
#include "guest/memtools.h"
#include "guest/release.h"

#define PENDING __attribute__((weak))

// Kernel objects and handles: a made object is never freed; handles are
// handed out in order and never come back, and the table's end ends the
// program as a full table does.
PENDING KernelObject* kernel_object_new(u32 kind) {
    auto* obj = new KernelObject{};
    obj->kind = kind;
    obj->refs = 1;
    return obj;
}

PENDING u32 kernel_handle_insert(KernelObject*) {
    static std::atomic<u32> next{1};
    u32 entry = next.fetch_add(1);
    if (entry >= 4096) {
        std::fprintf(stderr, "kernel: out of handles\n");
        std::fflush(stderr);
        std::abort();
    }
    return 0x1000 + entry;
}

// The kernel's diagnostics: no trace lines, no event records, no roles.
PENDING void kernel_trace(const char*, ...) {}

PENDING void kernel_evtrace(int, u32, u32) {}

PENDING void kernel_set_thread_role(i32) {}

PENDING void kernel_hang_dump() {}

PENDING void kernel_describe_main_thread(char* buffer, size_t size) {
    if (size) std::snprintf(buffer, size, "%s", "not identified yet (the game has not reached its frame limit)");
}

// The frame-limited game thread is never identified, and the guest clock has
// no frame to snap to.
PENDING void kernel_set_frame_limiter(u32) {}

PENDING void kernel_vblank_time(u64, u64) {}

// No thread's slices are counted.
PENDING void kernel_account_ticks(u64) {}

// No svc can be carried out: like an svc the kernel does not know, it ends the program.
PENDING void kernel_svc(CpuContext*, u32 svc, u32 address) {
    std::fprintf(stderr, "kernel: svc 0x%02x at %08x: the kernel is not built yet\n", svc, address);
    std::fflush(stderr);
    std::abort();
}

// The interpreter: it refuses every instruction.
PENDING int interp_step(CpuContext*) { return -1; }

PENDING int interp_arm_one(CpuContext*) { return -1; }

// The game-file reader: no file opens, so the game is the first release.
PENDING i32 dump_region = 0;

PENDING GameFile* dump_open(const char*) { return nullptr; }

PENDING void dump_close(GameFile*) {}

PENDING int dump_find_ncch(GameFile*, u8*, u64*, int*) { return -1; }

PENDING int dump_region_of_title(u64) { return -1; }

// Loading the game's code writes its segment; until it is in there is none.
PENDING u32 game_code_base = 0;
PENDING u32 game_code_end = 0;

// The audio output.
PENDING void dsp_audio_set_volume(float) {}

// The memory tools.
PENDING void memscan_frame() {}
PENDING void native_watch_frame() {}
