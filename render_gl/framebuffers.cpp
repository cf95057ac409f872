// Target textures, the framebuffer cache of 96 texture pairs, blits, and the
// cache of the draw's fixed-function state (only what changed is sent).
#include <cstring>

#include "gpu/pica/pica_regs.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/targets.h"

using namespace pglfn;

// Creates and deletes target textures, pairs them in a table of framebuffers, and applies draw
// state. The active unit, the bound framebuffer and the last applied state are shadowed here so
// that repeated GL calls can be skipped, which works only while the shadows match the context.
// Code that changes GL state directly must therefore correct the shadow: pica_gl_blit and
// pica_gl_state_for_clear patch the cached fields they override, and the next pica_gl_state_apply
// sends the draw's own values again where they differ.
u32 pica_gl_unit_texture[3] = {};
u32 pica_gl_unit_sampler[3] = {};

namespace {

constexpr u32 fbo_limit = 96;

// A framebuffer of 0 marks a free slot, a depth of 0 a pair without depth. The highest stamp is
// the most recently used.
struct Fbo {
    u32 framebuffer, colour, depth, stamp;
};
Fbo fbos[fbo_limit];
u32 fbo_stamp = 0;
i64 fbo_bound = -1;  // bound to both targets; -1 unknown
int active_unit = -1;

// While valid is false, last is not trusted and the next apply sends everything. scissor_on is
// tracked separately because blits and clears switch the test off between draws.
struct StateCache {
    PicaGlDrawState last{};
    bool valid = false;
    bool scissor_on = false;
} cache;

void set_texture_params(u32 max_level) {
    // Without this limit GL's default of 1000 applies, and a sampler with a mipmap filter would
    // find the texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, GLint(max_level));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

void level(u32 j, u32 width, u32 height, int depth) {
    // A side shifted down to 0 becomes 1, as GL's mip chain expects: width 4 at level 3 is 4 >> 3
    // = 0, so 1.
    const GLsizei w = GLsizei(width < 1 ? 1 : width), h = GLsizei(height < 1 ? 1 : height);
    if (depth)
        glTexImage2D(GL_TEXTURE_2D, GLint(j), GL_DEPTH32F_STENCIL8, w, h, 0, GL_DEPTH_STENCIL,
                     GL_FLOAT_32_UNSIGNED_INT_24_8_REV, nullptr);
    else
        glTexImage2D(GL_TEXTURE_2D, GLint(j), GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
}

bool differs(const void* a, const void* b, size_t n) {
    return std::memcmp(a, b, n) != 0;
}

GLenum cull_face(u8 mode) {
    // Mode 0 does not reach here; pica_gl_state_apply disables culling for it instead.
    return mode == 2 ? GL_FRONT : GL_BACK;
}

void set(GLenum cap, bool on) {
    if (on)
        glEnable(cap);
    else
        glDisable(cap);
}

}  // namespace

void pica_gl_active_unit(u32 unit) {
    if (active_unit == int(unit)) return;
    glActiveTexture(GL_TEXTURE0 + unit);
    active_unit = int(unit);
}

u32 pica_gl_texture_new(u32 width, u32 height, int depth) {
    u32 t = 0;
    glGenTextures(1, &t);
    // Creation binds on unit 7, which leaves the bindings of units 0-2 alone.
    pica_gl_active_unit(7);
    glBindTexture(GL_TEXTURE_2D, t);
    level(0, width, height, depth);
    set_texture_params(0);
    return t;
}

// Allocates the levels without filling them. A 64 x 16 texture with 3 levels gets 64 x 16, 32 x 8
// and 16 x 4, and a maximum level of 2.
u32 pica_gl_texture_new_mips(u32 width, u32 height, int depth, u32 levels) {
    if (levels < 1) levels = 1;
    u32 t = 0;
    glGenTextures(1, &t);
    pica_gl_active_unit(7);
    glBindTexture(GL_TEXTURE_2D, t);
    for (u32 j = 0; j < levels; j++) level(j, width >> j, height >> j, depth);
    set_texture_params(levels - 1);
    return t;
}

void pica_gl_texture_delete(u32* texture) {
    if (!*texture) return;
    const u32 t = *texture;
    // Framebuffers holding the texture go first, since GL may give the freed name to a new texture
    // and a leftover pair would then match it wrongly.
    for (Fbo& f : fbos) {
        if (!f.framebuffer || (f.colour != t && f.depth != t)) continue;
        if (fbo_bound == i64(f.framebuffer)) {
            // Binds the default framebuffer before the deletion so that fbo_bound keeps agreeing
            // with GL.
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            fbo_bound = 0;
        }
        glDeleteFramebuffers(1, &f.framebuffer);
        f = Fbo{};
    }
    // Deletion also unbinds the texture in GL, so a unit still recorded as holding it would be
    // wrong.
    for (u32& u : pica_gl_unit_texture)
        if (u == t) u = 0;
    glDeleteTextures(1, texture);
    *texture = 0;
}

// Takes the first free slot, else the least recently used one, and leaves the result bound to both
// targets. An evicted slot keeps its GL object and only changes attachments, so a framebuffer
// number held from earlier may come to mean another pair; ask pica_gl_fbo_find again instead of
// storing it.
u32 pica_gl_fbo_make(u32 colour, u32 depth) {
    Fbo* e = nullptr;
    for (Fbo& f : fbos)
        if (!f.framebuffer) {
            e = &f;
            break;
        }
    if (!e) {
        e = &fbos[0];
        for (Fbo& f : fbos)
            if (f.stamp < e->stamp) e = &f;
    }
    if (!e->framebuffer) glGenFramebuffers(1, &e->framebuffer);
    e->colour = colour, e->depth = depth, e->stamp = ++fbo_stamp;
    glBindFramebuffer(GL_FRAMEBUFFER, e->framebuffer);
    fbo_bound = e->framebuffer;
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    // A depth of 0 detaches what a reused framebuffer still had from its former pair.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) pica_printf("pica_gl: framebuffer incomplete (%#x)\n", status);
    return e->framebuffer;
}

// Matches the exact pair, so a colour texture with and without depth takes two slots. A hit leaves
// the binding alone while a miss binds the new framebuffer, so callers must still bind the result.
u32 pica_gl_fbo_find(u32 colour, u32 depth) {
    for (Fbo& f : fbos)
        if (f.framebuffer && f.colour == colour && f.depth == depth) {
            f.stamp = ++fbo_stamp;
            return f.framebuffer;
        }
    return pica_gl_fbo_make(colour, depth);
}

void pica_gl_fbo_bind(u32 framebuffer) {
    // fbo_bound is 64 bits wide so that -1 differs from every u32 name and an unknown binding
    // always goes through to GL.
    if (fbo_bound == i64(framebuffer)) return;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    fbo_bound = framebuffer;
}

void pica_gl_fbo_forget_bound() {
    fbo_bound = -1;
}

void pica_gl_blit(u32 src, i32 src_y0, i32 src_x1, i32 src_y1, u32 dst, i32 dst_y0, i32 dst_x1, i32 dst_y1,
                  u32 filter) {
    // The scissor test would clip the blit to the last draw's rectangle.
    if (cache.scissor_on) {
        glDisable(GL_SCISSOR_TEST);
        cache.scissor_on = false;
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    cache.last.colour_mask = 0xF;
    // Both lookups come before the binds because a miss binds its new framebuffer to both targets.
    // The first result has the newest stamp, so the second lookup does not evict it.
    const u32 from = pica_gl_fbo_find(src, 0), to = pica_gl_fbo_find(dst, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
    // The read and draw targets may now differ, which one number cannot record; unknown forces the
    // next bind.
    fbo_bound = -1;
    glBlitFramebuffer(0, src_y0, src_x1, src_y1, 0, dst_y0, dst_x1, dst_y1, GL_COLOR_BUFFER_BIT, filter);
}

// Compares each group of fields with the last applied state and sends the group when one of them
// changed, or everything on the first call. c refers to cache.last itself, so the cache may be
// overwritten only after the last comparison.
void pica_gl_state_apply(const PicaGlDrawState* s) {
    const bool all = !cache.valid;
    const PicaGlDrawState& c = cache.last;
    pica_gl_fbo_bind(s->framebuffer);
    if (all || s->program != c.program) glUseProgram(s->program);
    if (all || differs(s->viewport, c.viewport, sizeof s->viewport))
        glViewport(s->viewport[0], s->viewport[1], s->viewport[2], s->viewport[3]);
    if (all || s->depth_near != c.depth_near || s->depth_far != c.depth_far) glDepthRange(s->depth_near, s->depth_far);
    if (!cache.scissor_on) {
        glEnable(GL_SCISSOR_TEST);
        cache.scissor_on = true;
    }
    if (all || differs(s->scissor, c.scissor, sizeof s->scissor))
        glScissor(s->scissor[0], s->scissor[1], s->scissor[2], s->scissor[3]);
    if (all || s->blend_on != c.blend_on) set(GL_BLEND, s->blend_on);
    if (all || s->blend_src_colour != c.blend_src_colour || s->blend_dst_colour != c.blend_dst_colour ||
        s->blend_src_alpha != c.blend_src_alpha || s->blend_dst_alpha != c.blend_dst_alpha)
        glBlendFuncSeparate(s->blend_src_colour, s->blend_dst_colour, s->blend_src_alpha, s->blend_dst_alpha);
    if (all || s->blend_eq_colour != c.blend_eq_colour || s->blend_eq_alpha != c.blend_eq_alpha)
        glBlendEquationSeparate(s->blend_eq_colour, s->blend_eq_alpha);
    if (all || differs(s->blend_colour, c.blend_colour, sizeof s->blend_colour))
        glBlendColor(s->blend_colour[0], s->blend_colour[1], s->blend_colour[2], s->blend_colour[3]);
    // Bits 0-3 are red, green, blue and alpha: 0x7 writes colour and leaves alpha.
    if (all || s->colour_mask != c.colour_mask)
        glColorMask(s->colour_mask & 1, (s->colour_mask >> 1) & 1, (s->colour_mask >> 2) & 1,
                    (s->colour_mask >> 3) & 1);
    if (all || s->depth_test != c.depth_test) set(GL_DEPTH_TEST, s->depth_test);
    if (all || s->depth_write != c.depth_write) glDepthMask(s->depth_write ? GL_TRUE : GL_FALSE);
    if (all || s->depth_func != c.depth_func) glDepthFunc(s->depth_func);
    if (all || s->stencil_test != c.stencil_test) set(GL_STENCIL_TEST, s->stencil_test);
    if (all || s->stencil_func != c.stencil_func || s->stencil_ref != c.stencil_ref ||
        s->stencil_mask != c.stencil_mask)
        glStencilFunc(s->stencil_func, GLint(s->stencil_ref), s->stencil_mask);
    if (all || s->stencil_fail != c.stencil_fail || s->stencil_depth_fail != c.stencil_depth_fail ||
        s->stencil_pass != c.stencil_pass)
        glStencilOp(s->stencil_fail, s->stencil_depth_fail, s->stencil_pass);
    if (all || s->stencil_write_mask != c.stencil_write_mask) glStencilMask(s->stencil_write_mask);
    if (all || s->cull != c.cull) {
        set(GL_CULL_FACE, s->cull != 0);
        if (s->cull) glCullFace(cull_face(s->cull));
    }
    cache.last = *s;
    cache.valid = true;
}

// glClear obeys the scissor test and the write masks, so these are opened first. Recording the
// opened masks makes the next apply send a draw's narrower ones again.
void pica_gl_state_for_clear() {
    if (cache.scissor_on) {
        glDisable(GL_SCISSOR_TEST);
        cache.scissor_on = false;
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    cache.last.colour_mask = 0xF;
    cache.last.depth_write = 1;
    cache.last.stencil_write_mask = 0xFF;
}
