// Stand-ins for the parts of the guest system that are not built yet. Each
// is weak, so that the real part, once it is in this library, takes its
// place (and a test's own fake does in the meantime).
#include <atomic>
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

// Until the kernel keeps them: the memory regions.
PENDING void kernel_memory_add_region(u32, u32, u32, u32) {}

// The fs service's view of the game file's RomFS (level 3).
PENDING u64 fs_romfs_offset = 0;
PENDING u64 fs_romfs_size = 0;
PENDING std::string fs_dump_path;
