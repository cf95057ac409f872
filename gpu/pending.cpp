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

// What the command processor calls above it (registered in core/calls.cpp):
// the draw front end, the renderer front's batches, frame interpolation's
// hooks and the game view's bookkeeping are not built yet, so each does
// nothing and no draw is drawn.
#include "gpu/pica_draw.h"
#include "gpu/pica_view.h"

i32 fi_picture_active = 0;

u32 fi_redirect_reg(u32, u32 value) {
    return value;
}

void fi_record_jump(u32, u32) {}

const u8* fi_jump_copy(u32, u32) {
    return nullptr;
}

void fi_blend_draw(int) {}

void fi_restore_uniforms() {}

bool pica_hw_select() {
    return false;
}

void pica_hw_end_list() {}

void pica_draw(int) {}

i32 pica_touch_recording = 0;

void pica_touch_record(u32, u32, u32) {}

void pica_touch_abandon() {}

void pica_touch_draw(int) {}

void pica_seq_write(u32, u32) {}

void pica_order_draw() {}

int pica_own_draws_active() {
    return 0;
}

int pica_eye_skip_draw() {
    return 0;
}

void pica_under_dim(int) {}
