// The PICA's tiled layout, shared by textures, colour and depth buffers and
// the GX transfers: an image is cut into 8x8 tiles stored one after another
// along each row of tiles, with a Morton order inside each tile (x in the
// even bits of the index, y in the odd ones).
#pragma once
#include "platform/types.h"

// A pixel's Morton index inside its tile is pica_morton_x[x & 7] +
// pica_morton_y[y & 7].
inline constexpr u8 pica_morton_x[8] = {0, 1, 4, 5, 16, 17, 20, 21};
inline constexpr u8 pica_morton_y[8] = {0, 2, 8, 10, 32, 34, 40, 42};

// The pixel index of (x, y) in a tiled image of that width (a multiple of
// 8), y counted in the layout's own row order.
inline constexpr u64 pica_tiled_index(u32 x, u32 y, u32 width) {
    return u64(y & ~7u) * width + u64(x & ~7u) * 8 + pica_morton_x[x & 7] + pica_morton_y[y & 7];
}

// Stores a picture of whole 8x8 tiles (w and h multiples of 8), given as
// RGBA8 rows from the bottom up (bytes R, G, B, A, as the GPU renderers read
// their targets back), in the guest's tiled bytes: RGBA8 (bpp 4: A, B, G, R)
// or RGB8 (bpp 3: B, G, R).
inline void pica_store_rgba_tiles(const u8* in, u32 w, u32 h, u32 bpp, u8* guest) {
    struct Pos {
        u8 x, y;
    };
    static const auto positions = [] {
        struct {
            Pos at[64];
        } p{};
        for (u32 y = 0; y < 8; y++)
            for (u32 x = 0; x < 8; x++) p.at[pica_morton_x[x] + pica_morton_y[y]] = {u8(x), u8(y)};
        return p;
    }();
    u8* o = guest;
    for (u32 ty = 0; ty < h / 8; ty++) {
        for (u32 tx = 0; tx < w / 8; tx++) {
            for (const Pos& p : positions.at) {
                const u8* px = in + (u64(h - 1 - (ty * 8 + p.y)) * w + tx * 8 + p.x) * 4;
                if (bpp == 4) {
                    o[0] = px[3], o[1] = px[2], o[2] = px[1], o[3] = px[0];
                } else {
                    o[0] = px[2], o[1] = px[1], o[2] = px[0];
                }
                o += bpp;
            }
        }
    }
}
