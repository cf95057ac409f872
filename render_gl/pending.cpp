// Stand-ins for the parts of the OpenGL renderer not built yet: its render
// targets, textures, draws and transfers. The front's start refuses, so the
// software rasteriser draws everything; the start, the program table, the
// compile worker, the program cache file and the programs' GLSL are real and
// run through pica_gl_init directly.
#include "render_gl/pending.h"

#include "gpu/pica/pica_regs.h"
#include "render_gl/gl_blocks.h"
#include "render_gl/gl_state.h"

int pica_gl_front_init() {
    return -1;
}

void pica_gl_batch_end() {}

// Never started, so it keeps no presented screens.
void pica_gl_screens_lock(int) {}

int pica_gl_screen_find(u32, u32*, int*, int*, void**) {
    return 0;
}

void pica_gl_screen_fence(void*) {}

void pica_gl_draw_body(const PicaVertex*, const u32*, const u32*, u32, const u32*, u32, u32) {}

void pica_gl_reset_objects() {}

void pica_gl_drop_read_backs() {}

// No render targets or copy records are kept yet: no texture is one.
int pica_gl_texture_from_target(u32, u32, u32, u32, u32, u32*) {
    return 0;
}

u32 pica_gl_texture_from_copy(u32, u32, u32, u32) {
    return 0;
}

// No presented screens are kept yet, so there is no read-back.
int pica_gl_screen_copy(unsigned, unsigned char*) {
    return 0;
}
