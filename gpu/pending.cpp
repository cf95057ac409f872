// Stand-ins for the GPU parts that are not built yet.

// The GSP's statistics and hang lines, and the VBlank: no game frame is ever
// counted, and no VBlank is ever held back.
#include "gpu/gsp.h"
#include "guest/cpu/memtools.h"

GspFrameStats gsp_frame_stats;

// No GSP lines yet; the memory tools' text search still comes with the report.
void gsp_hang_dump() {
    findstr_report();
}

void gsp_vblank_tick() {}

bool gsp_vblank_held() {
    return false;
}

void gsp_vblank_deliver() {}

// The in-between pictures of frame interpolation: none is ever made, so no
// GX command is moved into VRAM's shadow, and no frame is recorded.
#include "gpu/fi.h"
#include "gpu/gx.h"

void fi_set_enabled(bool) {}

int gx_ask_picture(double, int, int) {
    return 0;
}

bool fi_enabled() {
    return false;
}

double fi_moment() {
    return -1;
}

bool fi_picture_active() {
    return false;
}

u32 fi_vram_shift(u32 address) {
    return address;
}

u32 fi_vram_shift_recorded(u32 address) {
    return address;
}

void fi_record_gx(const GxCommand*, const u8*) {}

void fi_frame_close(u32, int) {}

// The renderer front: no hardware renderer is active, so nothing is done on
// the GPU and every GX command is carried out on guest memory.
#include "gpu/pica_hw.h"
#include "platform/clock.h"

void pica_hw_set_cache_files(bool) {}

void pica_hw_wait_saver() {}

i64 pica_hw_now() {
    return i64(plat::monotonic_ns());
}

void pica_hw_fill(u32, u32, u32, u32) {}

void pica_hw_flush(u32, u32) {}

void pica_hw_cpu_wrote(u32, u32) {}

void pica_hw_invalidate(u32, u32) {}

void pica_hw_depth_read(u32, u32) {}

void pica_hw_screens_invalidate(u32, u32) {}

int pica_hw_texture_copy(u32, u32, u32, u32, u32) {
    return 0;
}

int pica_hw_display_transfer(u32, u32, u32, u32, u32) {
    return 0;
}

int pica_hw_screen_transfer(u32, u32, u32, u32, u32) {
    return 0;
}

// The PICA command processor's steps around a display transfer: the transfer
// logs, the stereo eyes and the touch screen's frame do nothing, and no
// transfer is a screen's eye.
#include "gpu/pica_cp.h"

void pica_order_transfer(u32, u32, u32, u32) {}

void pica_seq_transfer(u32, u32, u32, u32) {}

int pica_eye_at_transfer(u32, u32) {
    return -1;
}

void pica_on_transfer(u32, u32, u32) {}

void pica_eye_after_transfer(u32) {}

// What the command processor calls above it (registered in core/calls.cpp):
// the draw front end, the renderer front's batches, frame interpolation's
// hooks and the game view's bookkeeping are not built yet, so each does
// nothing and no draw is drawn.
#include "gpu/pica_draw.h"
#include "gpu/pica_view.h"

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
