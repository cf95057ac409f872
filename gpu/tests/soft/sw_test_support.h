// What the software rasteriser's tests share: a 64x64 RGBA8 colour buffer
// and a D24S8 depth buffer in VRAM, a register file that draws the vertex
// colour into them with nothing else on, vertices made from window
// positions, and the buffers read back upright.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/soft/sw_buffer.h"
#include "gpu/soft/sw_clip.h"
#include "gpu/soft/sw_raster.h"
#include "guest/cpu/guest_mem.h"

namespace sw_test {

constexpr u32 size = 64;
constexpr u32 colour_pa = 0x18000000;  // VRAM
constexpr u32 depth_pa = 0x18010000;
constexpr u32 colour_va = colour_pa + 0x07000000;
constexpr u32 depth_va = depth_pa + 0x07000000;
constexpr u32 bytes = size * size * 4;

inline u32 f24(f32 v) {
    return pica_f32_to_f24(v);
}

// The register file of a plain draw: the whole 64x64 target, the viewport
// mapping clip x and y in -1..1 onto it and clip z in -w..0 onto depths
// 1..0 (depth = -z / w), combiner stage 0 passing the vertex colour and the
// others the previous result, colour writes as a copy, depth reads and
// writes allowed but no test; culling, scissor, blending and the tests off.
inline void plain_regs(PicaRegs* r) {
    std::memset(r, 0, sizeof *r);
    u32* g = r->reg;
    g[pica_reg_fb_size] = size | (size - 1) << 12;
    g[pica_reg_colour_buffer] = colour_pa / 8;
    g[pica_reg_depth_buffer] = depth_pa / 8;
    g[pica_reg_colour_format] = sw_colour_rgba8 << 16;
    g[pica_reg_depth_format] = sw_depth_d24s8;
    g[pica_reg_viewport_half_w] = f24(size / 2.0f);
    g[pica_reg_viewport_half_h] = f24(size / 2.0f);
    g[0x04D] = f24(-1.0f);
    g[0x04E] = f24(0.0f);
    g[0x06D] = 1;  // depth linear in screen space
    for (u32 n = 1; n < 6; n++) {
        const u32 base = n < 4 ? 0xC0 + 8 * n : 0xF0 + 8 * (n - 4);
        g[base] = 0x000F000F;  // previous result, colour and alpha
    }
    g[0x102] = 3;  // copy
    g[0x113] = 0xF;
    g[0x114] = 3;
    g[0x115] = 3;
    g[pica_reg_depth_colour_mask] = 0xF00;  // RGBA written, no depth test or write
}

// A vertex at window position (x, y) of the 64x64 target (pixels, y up),
// at depth d (0..1) and clip w, with a colour.
inline PicaVertex at(f32 x, f32 y, f32 d, f32 r, f32 g, f32 b, f32 a, f32 w = 1) {
    PicaVertex v{};
    v.pos[0] = (x / (size / 2.0f) - 1) * w;
    v.pos[1] = (y / (size / 2.0f) - 1) * w;
    v.pos[2] = -d * w;
    v.pos[3] = w;
    v.colour[0] = r;
    v.colour[1] = g;
    v.colour[2] = b;
    v.colour[3] = a;
    return v;
}

inline u8* colour_bytes() {
    return guest_mem_range(colour_va, bytes);
}
inline u8* depth_bytes() {
    return guest_mem_range(depth_va, bytes);
}

// Fills the colour buffer with one colour 0xRRGGBBAA (stored as the bytes
// A, B, G, R) and the depth buffer with a depth word (24-bit depth, stencil
// in the top byte).
inline void clear(u32 rgba = 0, u32 depth_word = 0) {
    u8* c = colour_bytes();
    u8* d = depth_bytes();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    const u8 px[4] = {u8(rgba), u8(rgba >> 8), u8(rgba >> 16), u8(rgba >> 24)};
    for (u32 i = 0; i < size * size; i++) {
        std::memcpy(c + 4 * i, px, 4);
        std::memcpy(d + 4 * i, &depth_word, 4);
    }
}

// A buffer as an upright image: row 0 the top (window y = size - 1), each
// pixel the four stored bytes of the 4-byte format as one little-endian
// word.
inline std::vector<u32> upright(u32 va) {
    std::vector<u32> out(size * size);
    const u8* p = guest_mem_range(va, bytes);
    for (u32 row = 0; row < size; row++)
        for (u32 x = 0; x < size; x++) {
            const u32 y = size - 1 - row;
            std::memcpy(&out[row * size + x], p + 4 * sw_pixel_index(x, y, size, size), 4);
        }
    return out;
}

// The colour at window (x, y) as R, G, B, A bytes packed R lowest.
inline u32 rgba_at(u32 x, u32 y) {
    const u8* p = colour_bytes() + 4 * sw_pixel_index(x, y, size, size);
    return u32(p[3]) | u32(p[2]) << 8 | u32(p[1]) << 16 | u32(p[0]) << 24;
}

inline u32 depth_at(u32 x, u32 y) {
    u32 v;
    std::memcpy(&v, depth_bytes() + 4 * sw_pixel_index(x, y, size, size), 4);
    return v;
}

inline u64 raster_count(const std::atomic<u64>& c) {
    return c.load(std::memory_order_relaxed);
}

// Draws a triangle list of vertices in order with the given registers.
inline int draw_list(const PicaRegs& regs, const std::vector<PicaVertex>& v, u32 topology = sw_topology_list) {
    std::vector<u32> index(v.size());
    for (u32 i = 0; i < index.size(); i++) index[i] = i;
    return sw_draw(regs, v.data(), index.data(), u32(v.size()), topology);
}

// Guest memory, a clean PICA and cleared buffers for every test.
class SwTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        std::memset(&pica_tables, 0, sizeof pica_tables);
        pica_list_test_reset();
        sw_clip_test_reset();
        plain_regs(&pica_regs);
        clear();
    }
};

}  // namespace sw_test
