// Textures for the software rasteriser's tests: RGBA8 textures written into
// guest memory by the PICA's tiled layout, and the texture units' register
// words.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "gpu/pica/pica_regs.h"
#include "guest/cpu/guest_mem.h"

namespace sw_test {

// The start of VRAM as the game sees it, and as the PICA does.
constexpr u32 vram_va = 0x1F000000, vram_pa = 0x18000000;
// The start of FCRAM.
constexpr u32 fcram_va = 0x14000000, fcram_pa = 0x20000000;

inline u32 rgba(u32 r, u32 g, u32 b, u32 a) {
    return r | g << 8 | b << 16 | a << 24;
}

// Texel (x, layout row y) of a width-wide tiled texture: its 8x8 tile, then
// x's bits at index bits 0, 2, 4 and y's at 1, 3, 5.
inline u64 texel_index(u32 width, u32 x, u32 y) {
    u32 m = 0;
    for (u32 b = 0; b < 3; b++) m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return u64(y / 8) * 8 * width + u64(x / 8) * 64 + m;
}

inline u8* guest_bytes(u32 address, u64 length) {
    guest_mem_commit(address, length);
    u8* p = guest_mem_range(address, length);
    EXPECT_NE(p, nullptr);
    return p;
}

// Writes an RGBA8 texture (guest bytes A, B, G, R) whose texel (x, layout row
// y) is colour(x, y) as an rgba() word. The sides are rounded up to whole
// tiles for the bytes it may take.
inline void put_rgba8(u32 address, u32 width, u32 height, const std::function<u32(u32, u32)>& colour) {
    u64 span = u64((width + 7) & ~7u) * ((height + 7) & ~7u) * 4;
    u8* base = guest_bytes(address, span);
    for (u32 y = 0; y < height; y++) {
        for (u32 x = 0; x < width; x++) {
            u32 c = colour(x, y);
            u8* p = base + texel_index(width, x, y) * 4;
            p[0] = u8(c >> 24);
            p[1] = u8(c >> 16);
            p[2] = u8(c >> 8);
            p[3] = u8(c);
        }
    }
}

// Sets texture unit 0, 1 or 2 of a register file to a texture at a physical
// address, and turns the unit on.
inline void set_unit(PicaRegs* regs, int unit, u32 pa, u32 format, u32 width, u32 height, u32 param, u32 border = 0) {
    static const u32 base[3] = {0x081, 0x091, 0x099};
    u32* reg = regs->reg;
    u32 b = base[unit];
    reg[b] = border;
    reg[b + 1] = width << 16 | height;
    reg[b + 2] = param;
    reg[b + 4] = pa / 8;
    reg[unit == 0 ? 0x08E : b + 5] = format;
    reg[0x080] |= 1u << unit;
}

// The parameter word: wrap modes of s and t, and the magnification filter.
inline u32 param_of(u32 wrap_s, u32 wrap_t, bool linear) {
    return wrap_s << 12 | wrap_t << 8 | (linear ? 2u : 0u);
}

}  // namespace sw_test
