// Stand-ins for the GPU parts that are not built yet.

// What the frame statistics read of the parts not built yet: the
// touch-screen frames the game left out (none is recorded).
#include "gpu/pica_cp.h"

std::atomic<u32> pica_touch_left_out{0};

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
// logs, the stereo eyes and the touch screen's frame do nothing.
#include "gpu/pica_cp.h"

void pica_order_transfer(u32, u32, u32, u32) {}

void pica_seq_transfer(u32, u32, u32, u32) {}

// Until the eyes are told apart, a top-screen transfer (240 x 400) is the
// only picture's, eye 0, and closes frame interpolation's record.
int pica_eye_at_transfer(u32, u32 output_size) {
    return output_size == (240u | 400u << 16) ? 0 : -1;
}

void pica_on_transfer(u32, u32, u32) {}

void pica_eye_after_transfer(u32) {}

// What the command processor calls above it (registered in core/calls.cpp):
// the game view's bookkeeping is not built yet, so each does nothing; the
// runtime's own draws never run.
#include "gpu/pica_view.h"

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
