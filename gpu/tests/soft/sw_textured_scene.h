// A textured scene that the golden pictures and the OpenGL comparison both
// draw into the 64x64 target of sw_test_support.h: four quads of 32x32
// pixels, each an RGBA8 texture of 16x16 texels in VRAM times a flat vertex
// colour (combiner stage 0), in another wrap mode and filter:
// - bottom left: nearest, repeat on both axes, two whole repeats across, so
//   that every pixel centre falls on a texel's centre;
// - bottom right: linear, mirrored repeat, a quarter of a texel a pixel
//   (every bilinear weight a multiple of 1/8);
// - top left: linear, clamp to the edge on s and the border colour on t,
//   reaching past the texture on every side;
// - top right: linear, repeat, in perspective (w 1 along the bottom edge, 2
//   along the top one).
// Corners lie on whole pixels, so no pixel centre lies on an edge and the
// four quads cover the target once.
#pragma once
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tex.h"
#include "sw_test_support.h"
#include "sw_texture_support.h"

namespace sw_test {

constexpr u32 textured_side = 16;
constexpr u32 textured_pa = 0x18020000;  // VRAM, past both buffers
constexpr u32 textured_va = textured_pa + 0x07000000;
constexpr u32 textured_border = 0xFF4080C0;  // R 0xC0, G 0x80, B 0x40, A 0xFF

// Texel (x, layout row y) as an rgba() word: gradients across both axes with
// a small pattern on top, so that a texel off by one in either direction
// shows, while neighbours stay within 24 of each other on every channel (a
// sampler's weights, rounded to a few bits, then move a result by less than
// one step).
inline u32 textured_texel(u32 x, u32 y) {
    const u32 r = 8 + 15 * x;
    const u32 g = 240 - 14 * y;
    const u32 b = 96 + 8 * ((x + 2 * y) % 4);
    const u32 a = 255 - 4 * ((3 * x + y) % 5);
    return rgba(r, g, b, a);
}

inline void put_textured_texture() {
    put_rgba8(textured_va, textured_side, textured_side, textured_texel);
}

// One quad: window corners, texture coordinates at the corners (s0, t0 at
// the bottom left, s1, t1 at the top right), w along its bottom and top
// edges, the unit's parameter word and the vertex colour (0xRRGGBBAA).
struct TexturedQuad {
    f32 x0, y0, x1, y1;
    f32 s0, t0, s1, t1;
    f32 w_bottom, w_top;
    u32 param;
    u32 colour;
};

inline const std::vector<TexturedQuad>& textured_quads() {
    static const std::vector<TexturedQuad> quads = {
        {0, 0, 32, 32, -0.5f, -0.5f, 1.5f, 1.5f, 1, 1, param_of(2, 2, false), 0xFFFFFFFF},
        {32, 0, 64, 32, 0.75f, -0.25f, 1.25f, 0.25f, 1, 1, param_of(3, 3, true), 0xFFCC99FF},
        {0, 32, 32, 64, -0.25f, -0.25f, 1.25f, 1.25f, 1, 1, param_of(0, 1, true), 0xFFFFFFFF},
        {32, 32, 64, 64, -0.5f, 0, 1.5f, 2, 1, 2, param_of(2, 2, true), 0xE6FFFFFF},
    };
    return quads;
}

inline f32 channel(u32 rgba_word, int c) {
    return f32(rgba_word >> (24 - 8 * c) & 0xFF) / 255;
}

// The quad's two triangles as shaded vertices, the clip position of each
// corner times its w.
inline std::vector<PicaVertex> textured_vertices(const TexturedQuad& q) {
    auto corner = [&](f32 x, f32 y, f32 s, f32 t, f32 w) {
        PicaVertex v =
            at(x, y, 0, channel(q.colour, 0), channel(q.colour, 1), channel(q.colour, 2), channel(q.colour, 3), w);
        v.tc0[0] = s;
        v.tc0[1] = t;
        return v;
    };
    const PicaVertex a = corner(q.x0, q.y0, q.s0, q.t0, q.w_bottom), b = corner(q.x1, q.y0, q.s1, q.t0, q.w_bottom),
                     c = corner(q.x1, q.y1, q.s1, q.t1, q.w_top), d = corner(q.x0, q.y1, q.s0, q.t1, q.w_top);
    return {a, b, c, a, c, d};
}

// The registers of unit 0 for a quad, and combiner stage 0 taking texture 0
// times the vertex colour, in colour and alpha.
inline void textured_regs(PicaRegs* r, const TexturedQuad& q) {
    set_unit(r, 0, textured_pa, pica_tex_rgba8, textured_side, textured_side, q.param, textured_border);
    r->reg[0x0C0] = 0x3 | 0x0 << 4 | 0x3 << 16 | 0x0 << 20;
    r->reg[0x0C1] = 0;
    r->reg[0x0C2] = 1 | 1 << 16;
}

}  // namespace sw_test
