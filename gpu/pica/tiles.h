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
