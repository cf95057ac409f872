// Stand-ins for the parts of the OpenGL renderer not built yet: its
// draw. The front's start refuses, so the
// software rasteriser draws everything; the start, the program table, the
// compile worker, the program cache file and the programs' GLSL are real and
// run through pica_gl_init directly.
#include "render_gl/pending.h"

#include "gpu/pica/pica_regs.h"
#include "render_gl/gl_blocks.h"
#include "render_gl/gl_state.h"
#include "render_gl/gl_stream.h"
#include "render_gl/gl_targets.h"
#include "render_gl/gl_textures.h"
#include "render_gl/gl_transfers.h"

int pica_gl_front_init() {
    return -1;
}

void pica_gl_draw_body(const PicaVertex*, const u32*, const u32*, u32, const u32*, u32, u32) {}

void pica_gl_reset_objects() {
    pica_gl_targets_reset();
    pica_gl_copies_reset();
    pica_gl_screens_reset();
    pica_gl_textures_reset();
    pica_gl_stream_forget_program();
}

void pica_gl_drop_read_backs() {
    pica_gl_targets_drop_read_backs();
    pica_gl_copies_drop_inside(0, 0xFFFFFFFFu);
}
