// Stand-ins for the parts of the OpenGL renderer not built yet: its
// textures, draws, copies and transfers. The front's start refuses, so the
// software rasteriser draws everything; the start, the program table, the
// compile worker and the program cache file are real and run through
// pica_gl_init directly.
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

// The generic programs' sources until the PICA fragment program and the GPU
// interpreter are written: the fragment shades the vertex colour, the
// pass-through reads the CPU-shaded vertex, the interpreter stand-in places
// every vertex at the origin.
const char* pica_gl_fragment_source() {
    return "#version 450\n"
           "in vec4 v_col;\n"
           "out vec4 o_col;\n"
           "void main() {\n"
           "    o_col = v_col * float(SC_ON + 1u);\n"
           "#ifndef NO_FRAG_DEPTH\n"
           "    gl_FragDepth = gl_FragCoord.z;\n"
           "#endif\n"
           "}\n";
}

const char* pica_gl_passthrough_source() {
    return "#version 450\n"
           "layout(location = 0) in vec4 a_pos;\n"
           "layout(location = 1) in vec4 a_col;\n"
           "out vec4 v_col;\n"
           "void main() {\n"
           "    v_col = a_col;\n"
           "    gl_Position = vec4(a_pos.xy, CLIP_Z(a_pos.z, a_pos.w), a_pos.w);\n"
           "}\n";
}

const char* pica_gl_interpreter_source() {
    return "#version 450\n"
           "uniform usamplerBuffer prog_buf;\n"
           "out vec4 v_col;\n"
           "void main() {\n"
           "    uint w = texelFetch(prog_buf, gl_VertexIndex).x;\n"
           "    v_col = vec4(float(w & 255u) / 255.0);\n"
           "    gl_Position = vec4(0.0, 0.0, CLIP_Z(0.0, 1.0), 1.0);\n"
           "}\n";
}
