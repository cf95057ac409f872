// Stand-ins for the GPU parts that are not built yet.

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

// The PICA command processor's transfer logs print nothing.
#include "gpu/pica_cp.h"

void pica_order_transfer(u32, u32, u32, u32) {}

void pica_seq_transfer(u32, u32, u32, u32) {}

// The touch screen's picture and its HUD items are never drawn into the top
// view.
#include "gpu/pica_view_internal.h"

void pica_ov_draw() {}

int pica_hud_draw() {
    return 0;
}

// What the command processor calls above it (registered in core/calls.cpp):
// the game view's bookkeeping is not built yet, so each does nothing; the
// runtime's own draws never run.
#include "gpu/pica_view.h"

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

void pica_under_dim(int) {}
