// Stand-ins for the parts of the guest system that are not built yet. Each
// is weak, so that the real part, once it is in this library, takes its
// place (and a test's own fake does in the meantime).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guest/cpu/memtools.h"
#include "guest/cpu/release.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel.h"
#include "guest/services/dsp.h"
#include "guest/services/service.h"
#include "guest/services/soc.h"

#define PENDING __attribute__((weak))

// The services not built yet answer every request with success and nothing else.
PENDING void dsp_handler(GuestThread*, u32* cmd, KernelObject*) {
    svc_unhandled("dsp::DSP", cmd);
}
PENDING void soc_handler(GuestThread*, u32* cmd, KernelObject*) {
    svc_unhandled("soc:U", cmd);
}
// No socket is ever accepted yet.
PENDING void soc_close_all() {}

// The audio output.
PENDING void dsp_audio_set_volume(float) {}

// The memory tools.
PENDING void memscan_frame() {}
PENDING void native_watch_frame() {}
