// Stand-ins for the parts of the guest system that are not built yet; the
// issue that builds each part takes its stand-in out of this file.
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/services/dsp_internal.h"

// The DSP's sources: each one is silent, and its status says it is idle.
// Weak, so that the DSP's tests can put sources of their own into the frame.
__attribute__((weak)) void dsp_source_frame(int index, const DspFrame& frame) {
    const u32 at = frame.write_region + dsp_status_offset + u32(index) * dsp_status_bytes;
    if (u8* status = guest_mem_range(at, dsp_status_bytes)) std::memset(status, 0, dsp_status_bytes);
}
