// Stand-ins for the parts of the OpenGL renderer not built yet: its render
// targets, textures, draws and transfers. The front's start refuses, so the
// software rasteriser draws everything; the start, the program table, the
// compile worker and the program cache file are real and run through
// pica_gl_init directly.
#include "render_gl/pending.h"

#include "gpu/pica/pica_regs.h"
#include "render_gl/gl_blocks.h"
#include "render_gl/gl_calls.h"
#include "render_gl/gl_state.h"
#include "render_gl/gl_stream.h"
#include "render_gl/gl_textures.h"

namespace {
// The generation until the targets keep their own.
u32 generation = 1;
}  // namespace

int pica_gl_front_init() {
    return -1;
}

// No target is drawn yet: a batch end only starts a new generation.
void pica_gl_batch_end() {
    generation++;
}

u32 pica_gl_generation() {
    return generation;
}

// No read-back is ever pending yet.
void pica_gl_writeback_range(u32, u32, PicaGlTarget*) {}

u32 pica_gl_texture_new_mips(u32 width, u32 height, int, u32 levels) {
    using namespace pglfn;
    GLuint t = 0;
    glGenTextures(1, &t);
    pica_gl_active_unit(7);
    glBindTexture(GL_TEXTURE_2D, t);
    for (u32 j = 0; j < levels; j++) {
        const u32 w = width >> j, h = height >> j;
        glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(j), GL_RGBA8, static_cast<GLsizei>(w ? w : 1),
                     static_cast<GLsizei>(h ? h : 1), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels ? levels - 1 : 0));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return t;
}

// No framebuffer or unit binding is cached yet.
void pica_gl_texture_delete(u32* texture) {
    if (!*texture) return;
    pglfn::glDeleteTextures(1, texture);
    *texture = 0;
}

// Not cached yet.
void pica_gl_active_unit(u32 unit) {
    pglfn::glActiveTexture(GL_TEXTURE0 + unit);
}

// The game view never asks for a panel clamp yet.
void pica_gl_apply_panel(PicaVertex*, u32, const PanelClamp&) {}

// Never started, so it keeps no presented screens.
void pica_gl_screens_lock(int) {}

int pica_gl_screen_find(u32, u32*, int*, int*, void**) {
    return 0;
}

void pica_gl_screen_fence(void*) {}

void pica_gl_draw_body(const PicaVertex*, const u32*, const u32*, u32, const u32*, u32, u32) {}

// No targets, copies or presented screens are kept yet: the textures are
// checked again and the program words sent again.
void pica_gl_reset_objects() {
    generation++;
    pica_gl_textures_reset();
    pica_gl_stream_forget_program();
}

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
