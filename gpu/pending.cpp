// Stand-ins for the GPU parts that are not built yet.

// What the frame statistics read of the parts not built yet: frame
// interpolation's summary of its pictures (none is ever asked for) and the
// touch-screen frames the game left out (none is recorded).
#include "gpu/fi.h"
#include "gpu/pica_cp.h"

void fi_perf_summary(u32, u32, u32, u32) {}

std::atomic<u32> pica_touch_left_out{0};

// The in-between pictures of frame interpolation: none is ever made, so no
// GX command is moved into VRAM's shadow (frames are recorded and matched).
#include "gpu/fi.h"
#include "gpu/gx.h"

int gx_ask_picture(double, int, int) {
    return 0;
}

double fi_moment() {
    return -1;
}

bool fi_picture_active() {
    return false;
}

bool fi_picture_current() {
    return false;
}

u32 fi_vram_shift(u32 address) {
    return address;
}

u32 fi_vram_shift_recorded(u32 address) {
    return address;
}

// The command processor's draw queries that frame records ask: the runtime
// never draws the HUD items, and the touch screen's viewport is told by its
// half sizes 120 and 160.
#include "gpu/pica/pica_regs.h"

int pica_hud_drawn() {
    return 0;
}

int pica_touch_viewport() {
    const u32* r = pica_regs.reg;
    return pica_f24_to_f32(r[pica_reg_viewport_half_w]) == 120.0f &&
           pica_f24_to_f32(r[pica_reg_viewport_half_h]) == 160.0f;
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
// frame interpolation's hooks and the game view's bookkeeping are not built
// yet, so each does nothing; the runtime's own draws never run.
#include "gpu/pica_view.h"

u32 fi_redirect_reg(u32, u32 value) {
    return value;
}

const u8* fi_jump_copy(u32, u32) {
    return nullptr;
}

// Outside pictures (always, until they are made) the draw is recorded.
void fi_blend_draw(int indexed) {
    fi_record_draw(indexed);
}

void fi_restore_uniforms() {}

i32 pica_touch_recording = 0;

void pica_touch_record(u32, u32, u32) {}

void pica_touch_abandon() {}

void pica_touch_draw(int) {}

void pica_seq_write(u32, u32) {}

void pica_order_draw() {}

int pica_own_draws_active() {
    return 0;
}

int pica_own_draws_replaying() {
    return 0;
}

int pica_ov_skip_draw(const PicaVertex*, const u32*, u32) {
    return 0;
}

u32 pica_tex0_hash() {
    return 0;
}

int pica_eye_skip_draw() {
    return 0;
}

void pica_under_dim(int) {}
