// What the presentation extras' tests and benchmark share: textures of the
// game's shapes made in the PICA's own layout (8 x 8 tiles in Z-order),
// placed in guest memory, and RGBA8 pictures as the renderers hand them
// (rows packed, the first row in memory the picture's bottom row) with
// access by (x, y) from the top-left corner.
#pragma once
#include <cstring>
#include <functional>
#include <vector>

#include "gpu/pica/tex.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"
#include "platform/types.h"

// Where the tests put their textures (linear memory).
constexpr u32 fixture_texture_va = 0x14100000;

// A texel colour R | G << 8 | B << 16 | A << 24 for column x and layout
// row y (row 0 the first stored, the picture's bottom row).
using TexelFn = std::function<u32(u32 x, u32 y)>;

inline std::vector<u8> fixture_rgba4(u32 width, u32 height, const TexelFn& texel) {
    std::vector<u8> out(size_t(width) * height * 2);
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            const u32 c = texel(x, y);
            const u32 v =
                ((c & 255) >> 4) << 12 | (((c >> 8) & 255) >> 4) << 8 | (((c >> 16) & 255) >> 4) << 4 | (c >> 28);
            const size_t i = size_t(pica_tiled_index(x, y, width)) * 2;
            out[i] = u8(v);
            out[i + 1] = u8(v >> 8);
        }
    return out;
}

// ETC1A4: per 4 x 4 block eight bytes of alpha (four bits a texel) and an
// ETC1 block in individual mode of one base colour (four bits a channel)
// with the smallest modifier table; block(bx, by) gives the colour (R | G
// << 8 | B << 16, bytes) and alpha of block column bx and layout block row
// by; the index bits come from the block's place so that texels vary.
struct EtcBlock {
    u32 rgb;
    u8 alpha;
};
inline std::vector<u8> fixture_etc1a4(u32 width, u32 height, const std::function<EtcBlock(u32, u32)>& block) {
    std::vector<u8> out(size_t(width) * height);
    const u32 tiles_x = width / 8;
    for (u32 by = 0; by < height / 4; by++)
        for (u32 bx = 0; bx < width / 4; bx++) {
            const EtcBlock b = block(bx, by);
            const u32 tile = (by / 2) * tiles_x + bx / 2;
            const u32 n = tile * 4 + (by % 2) * 2 + bx % 2;
            u8* p = &out[size_t(n) * 16];
            const u8 a = u8(b.alpha >> 4);
            for (int i = 0; i < 8; i++) p[i] = u8(a | a << 4);
            const u32 r = (b.rgb & 255) >> 4, g = ((b.rgb >> 8) & 255) >> 4, bl = ((b.rgb >> 16) & 255) >> 4;
            const u32 high = r << 28 | r << 24 | g << 20 | g << 16 | bl << 12 | bl << 8;
            const u32 low = (bx * 0x9E37u + by * 0x79B9u) & 0xFFFFu;  // index bits: lsb plane only
            const u64 word = u64(high) << 32 | low;
            for (int i = 0; i < 8; i++) p[8 + i] = u8(word >> (8 * i));
        }
    return out;
}

// The bytes at the fixture's address in guest memory (reserved once).
inline u8* fixture_place(const std::vector<u8>& bytes, u32 address = fixture_texture_va) {
    static const bool reserved = guest_mem_reserve() == 0;
    (void)reserved;
    guest_mem_commit(address, bytes.size());
    u8* g = guest_mem_range(address, bytes.size());
    if (g) std::memcpy(g, bytes.data(), bytes.size());
    return g;
}

// The texture decoded as the renderers upload it.
inline std::vector<u32> fixture_decode(u32 address, u32 format, u32 width, u32 height) {
    std::vector<u32> out(size_t(width) * height);
    pica_tex_decode(address, format, width, height, out.data());
    return out;
}

// An RGBA8 picture as the renderers hand it to the extras.
struct Picture {
    u32 width = 0, height = 0;
    std::vector<u32> pixels;  // memory order: row 0 the bottom row

    Picture() = default;
    Picture(u32 w, u32 h, u32 fill = 0) : width(w), height(h), pixels(size_t(w) * h, fill) {}
    u32& at(u32 x, u32 y) { return pixels[size_t(height - 1 - y) * width + x]; }
    u32 at(u32 x, u32 y) const { return pixels[size_t(height - 1 - y) * width + x]; }
    u8* bytes() { return reinterpret_cast<u8*>(pixels.data()); }
    // Rows from the top, for a PNG.
    std::vector<u32> upright() const {
        std::vector<u32> out(pixels.size());
        for (u32 y = 0; y < height; y++)
            std::memcpy(&out[size_t(y) * width], &pixels[size_t(height - 1 - y) * width], size_t(width) * 4);
        return out;
    }
    // Nearest-neighbour enlargement by a whole factor.
    Picture scaled(u32 s) const {
        Picture p(width * s, height * s);
        for (u32 y = 0; y < p.height; y++)
            for (u32 x = 0; x < p.width; x++) p.at(x, y) = at(x / s, y / s);
        return p;
    }
};

inline u32 rgba(u32 r, u32 g, u32 b, u32 a = 255) {
    return r | g << 8 | b << 16 | a << 24;
}
inline u32 channel(u32 p, int k) {
    return (p >> (8 * k)) & 255;
}
