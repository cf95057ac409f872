// Stand-ins for the GPU parts that are not built yet.

// What the frame statistics read of the parts not built yet: frame
// interpolation's summary of its pictures (none is ever asked for).
#include "gpu/fi.h"

void fi_perf_summary(u32, u32, u32, u32) {}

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

// No draw is re-run from a frame record.
const u32* fi_saved_vertex_regs() {
    return nullptr;
}

// What the command processor calls above it (registered in core/calls.cpp):
// frame interpolation's hooks around register writes and draws are not
// built yet, so each does nothing beyond recording the draw.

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
