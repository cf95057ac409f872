// Stand-ins for the GSP until it is built: no game frame is ever counted.
#include "gpu/gsp.h"
#include "guest/services/service.h"

GspFrameStats gsp_frame_stats;

void gsp_hang_dump() {}

// Every GSP request is answered with success and nothing else.
void gsp_service(GuestThread*, u32* command_buffer, KernelObject*) {
    svc_unhandled("gsp::Gpu", command_buffer);
}

// The GX thread, frame interpolation and the renderers are not built yet.
#include "gpu/fi.h"
#include "gpu/gx.h"
#include "gpu/pica_hw.h"

void gsp_hook_gx_enqueue() {}

void fi_set_enabled(bool) {}

void pica_hw_set_cache_files(bool) {}

void gsp_vblank_tick() {}

int gx_ask_picture(double, int, int) {
    return 0;
}

bool fi_enabled() {
    return false;
}

double fi_moment() {
    return -1;
}

void pica_hw_wait_saver() {}
