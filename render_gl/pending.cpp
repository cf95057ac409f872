// Stand-ins for the parts of the OpenGL renderer not built yet: its
// textures, draws, copies and transfers. The front's start refuses, so the
// software rasteriser draws everything; the start, the program table, the
// compile worker, the program cache file and the programs' GLSL are real and
// run through pica_gl_init directly.
#include "render_gl/pending.h"

#include "gpu/pica/pica_regs.h"
#include "render_gl/gl_blocks.h"
#include "render_gl/gl_state.h"
#include "render_gl/gl_targets.h"

int pica_gl_front_init() {
    return -1;
}

// Never started, so it keeps no presented screens.
void pica_gl_screens_lock(int) {}

int pica_gl_screen_find(u32, u32*, int*, int*, void**) {
    return 0;
}

void pica_gl_screen_fence(void*) {}

void pica_gl_draw_body(const PicaVertex*, const u32*, const u32*, u32, const u32*, u32, u32) {}

void pica_gl_reset_objects() {
    pica_gl_targets_reset();
    pica_gl_copies_reset();
    pica_gl_screens_reset();
}

void pica_gl_drop_read_backs() {
    pica_gl_targets_drop_read_backs();
}

// No copy records or presented screens are kept yet.
void pica_gl_copies_writeback_range(u32, u32) {}
void pica_gl_copies_drop_inside(u32, u32) {}
void pica_gl_copies_reset() {}
void pica_gl_screens_reset() {}

u32 pica_gl_texture_from_copy(u32, u32, u32, u32) {
    return 0;
}

// No presented screens are kept yet, so there is no read-back.
int pica_gl_screen_copy(unsigned, unsigned char*) {
    return 0;
}
