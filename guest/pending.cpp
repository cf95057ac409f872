// Stand-ins for the parts of the guest system that are not built yet; the
// issue that builds each part takes its stand-in out of this file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "guest/cpu/release.h"
#include "guest/gamefile/dump.h"
#include "guest/services/dsp.h"
#include "guest/services/service.h"

// The services not built yet answer every request with success and nothing else.
void dsp_handler(GuestThread*, u32* cmd, KernelObject*) {
    svc_unhandled("dsp::DSP", cmd);
}

// The audio output.
void dsp_audio_set_volume(float) {}
