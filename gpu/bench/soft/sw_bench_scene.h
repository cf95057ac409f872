// The scene of sw_llvmpipe_bench as the rasteriser draws it: 2,000
// triangles in 100 draws, Gouraud colours with alpha, a LESS depth test with
// depth writes, source-alpha blending, and optionally one 64x64 RGBA8
// texture modulating the colour (nearest or bilinear, repeat), into FCRAM
// buffers of up to 1600x960. The tests draw it too (the rasteriser's two
// vector paths must give the same bytes on it).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tex.h"
#include "gpu/pica/tiles.h"
#include "gpu/soft/sw_buffer.h"
#include "gpu/soft/sw_raster.h"
#include "guest/cpu/guest_mem.h"

namespace sw_scene {

constexpr u32 base_width = 400, base_height = 240;
// FCRAM: the larger target does not fit VRAM.
constexpr u32 colour_pa = 0x20000000, depth_pa = 0x20800000, texture_pa = 0x21000000;
constexpr u32 tex_side = 64;
constexpr u32 draws = 100, per_draw = 20;

enum Texturing { untextured, nearest, bilinear };
inline const char* const texturing_name[3] = {"untextured", "nearest", "bilinear"};

inline u32 g_seed = 12345;  // set again for the same scene
inline f32 random01() {
    g_seed = g_seed * 1664525u + 1013904223u;
    return f32(g_seed >> 8) / 16777216.0f;
}

// A corner of the scene: window position in units of the 400x240 frame,
// depth 0..1, clip w, colour and texture coordinates.
struct Corner {
    f32 x, y, d, w;
    f32 rgba[4];
    f32 s, t;
};

// Triangles of fair shape: 60 % small (radius 2 to 6 of the small frame's
// pixels), 35 % medium (6 to 18), 5 % large (20 to 45), about three layers
// deep; every corner inside the frame, so that neither renderer clips.
inline std::vector<Corner> make_scene() {
    std::vector<Corner> v;
    for (u32 i = 0; i < draws * per_draw; i++) {
        const f32 pick = random01();
        const f32 radius = pick < 0.6f ? 2 + 4 * random01() : pick < 0.95f ? 6 + 12 * random01() : 20 + 25 * random01();
        const f32 cx = radius + (base_width - 2 * radius) * random01();
        const f32 cy = radius + (base_height - 2 * radius) * random01();
        const f32 d = 0.05f + 0.9f * random01();
        const f32 turn = 6.2831853f * random01();
        for (int k = 0; k < 3; k++) {
            const f32 angle = turn + 2.0943951f * f32(k) + 0.4f * (random01() - 0.5f);
            const f32 r = radius * (0.7f + 0.3f * random01());
            Corner c{};
            c.x = std::min(std::max(cx + r * std::cos(angle), 0.0f), f32(base_width));
            c.y = std::min(std::max(cy + r * std::sin(angle), 0.0f), f32(base_height));
            c.d = d + 0.02f * (random01() - 0.5f);
            c.w = 1 + 2 * random01();
            for (f32& ch : c.rgba) ch = 0.2f + 0.8f * random01();
            // About one texel a pixel of the small frame.
            c.s = c.x / tex_side + 0.25f;
            c.t = c.y / tex_side;
            v.push_back(c);
        }
    }
    return v;
}

inline void set_regs(PicaRegs* r, u32 width, u32 height, Texturing tex) {
    std::memset(r, 0, sizeof *r);
    u32* g = r->reg;
    g[pica_reg_fb_size] = width | (height - 1) << 12;
    g[pica_reg_colour_buffer] = colour_pa / 8;
    g[pica_reg_depth_buffer] = depth_pa / 8;
    g[pica_reg_colour_format] = sw_colour_rgba8 << 16;
    g[pica_reg_depth_format] = sw_depth_d24s8;
    g[pica_reg_viewport_half_w] = pica_f32_to_f24(f32(width) / 2);
    g[pica_reg_viewport_half_h] = pica_f32_to_f24(f32(height) / 2);
    g[0x04D] = pica_f32_to_f24(-1.0f);  // depth = -z / w
    g[0x04E] = pica_f32_to_f24(0.0f);
    g[0x06D] = 1;
    g[0x113] = 0xF;
    g[0x114] = 3;
    g[0x115] = 3;
    g[pica_reg_depth_colour_mask] = 1 | 4 << 4 | 0xF << 8 | 1 << 12;  // less, RGBA and depth written
    g[0x100] = 1 << 8;
    g[0x101] = 6 << 16 | 7 << 20 | 6 << 24 | 7 << 28;  // source alpha over
    g[0x102] = 3;
    // Stage 0: the vertex colour, or it times texture 0; the others pass it.
    if (tex == untextured) {
        g[0xC0] = 0;
        g[0xC2] = 0;
    } else {
        g[0xC0] = 0x3 | 0x0 << 4 | 0x3 << 16 | 0x0 << 20;
        g[0xC2] = 1 | 1 << 16;
        g[0x080] = 1;
        g[0x082] = tex_side << 16 | tex_side;
        g[0x083] = 2u << 12 | 2u << 8 | (tex == bilinear ? 2 : 0);  // repeat
        g[0x085] = texture_pa / 8;
        g[0x08E] = pica_tex_rgba8;
    }
    for (u32 n = 1; n < 6; n++) g[n < 4 ? 0xC0 + 8 * n : 0xF0 + 8 * (n - 4)] = 0x000F000F;
}

inline PicaVertex pica_vertex(const Corner& c, f32 scale, u32 width, u32 height) {
    PicaVertex v{};
    v.pos[0] = (c.x * scale / (f32(width) / 2) - 1) * c.w;
    v.pos[1] = (c.y * scale / (f32(height) / 2) - 1) * c.w;
    v.pos[2] = -c.d * c.w;
    v.pos[3] = c.w;
    for (int k = 0; k < 4; k++) v.colour[k] = c.rgba[k];
    v.tc0[0] = c.s;
    v.tc0[1] = c.t;
    return v;
}

inline void clear_pica(u32 width, u32 height) {
    const u64 n = u64(width) * height * 4;
    std::memset(guest_mem_range(pica_pa_to_va(colour_pa), n), 0, n);
    std::memset(guest_mem_range(pica_pa_to_va(depth_pa), n), 0xFF, n);  // depth 1, stencil 0xFF
}

// A texture of smooth hues with some noise, in guest memory (committed by
// the caller); returns its bytes.
inline u8* put_texture() {
    const u32 va = pica_pa_to_va(texture_pa);
    const u64 n = u64(tex_side) * tex_side * 4;
    u8* p = guest_mem_range(va, n);
    for (u32 y = 0; y < tex_side; y++)
        for (u32 x = 0; x < tex_side; x++) {
            u8* t = p + pica_tiled_index(x, y, tex_side) * 4;
            for (int c = 0; c < 4; c++)
                t[c] = u8(std::min(255.0f,
                                   128 + 100 * std::sin(0.2f * f32(x) * f32(c + 1) + 0.3f * f32(y)) + 24 * random01()));
        }
    return p;
}

// The scene's frame on the rasteriser (onto the target as it is): the 100
// draws queued and flushed.
inline void draw_pica(const PicaRegs& regs, const std::vector<PicaVertex>& v, const std::vector<u32>& index) {
    for (u32 d = 0; d < draws; d++)
        sw_draw_queue(regs, &v[d * per_draw * 3], index.data(), per_draw * 3, sw_topology_list);
    sw_draw_flush();
}

}  // namespace sw_scene
