// Stand-ins for the parts of the guest system that are not built yet; the
// issue that builds each part takes its stand-in out of this file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/memtools.h"
#include "guest/cpu/release.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/dsp_internal.h"
#include "guest/services/service.h"
#include "guest/services/soc.h"

// The services not built yet answer every request with success and nothing else.
void soc_handler(GuestThread*, u32* cmd, KernelObject*) {
    svc_unhandled("soc:U", cmd);
}
// No socket is ever accepted yet. Weak, so that the services' tests can
// count the calls the state load makes.
__attribute__((weak)) void soc_close_all() {}

// The DSP's sources: each one is silent, and its status says it is idle.
// Weak, so that the DSP's tests can put sources of their own into the frame.
__attribute__((weak)) void dsp_source_frame(int index, const DspFrame& frame) {
    const u32 at = frame.write_region + dsp_status_offset + u32(index) * dsp_status_bytes;
    if (u8* status = guest_mem_range(at, dsp_status_bytes)) std::memset(status, 0, dsp_status_bytes);
}

// The kernel's save-state sections: no object is numbered, so the sections
// that name objects save none and load none. Weak, so that tests can number
// objects themselves.
__attribute__((weak)) u32 kernel_state_object_index(KernelObject*) {
    return 0;
}
__attribute__((weak)) KernelObject* kernel_state_object(u32) {
    return nullptr;
}

// The memory tools.
void memscan_frame() {}
void native_watch_frame() {}
