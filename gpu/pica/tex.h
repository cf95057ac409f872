// PICA texture decoding: guest textures in any of the fourteen texel formats,
// cut into 8x8 tiles with a Morton order inside each and stored bottom row
// first, become upright RGBA8 images (bytes R, G, B, A in memory order; as a
// little-endian word A << 24 | B << 16 | G << 8 | R). The one decoder of
// texture formats for the renderers and the game features; the software
// sampler takes single texels. Large textures are decoded by tile rows on
// the GPU worker pool (pool.h).
#pragma once
#include "platform/types.h"

// The format number as a texture unit's format register holds it (bits 0-3);
// 14 and 15 are not formats.
enum PicaTexFormat : u32 {
    pica_tex_rgba8 = 0,
    pica_tex_rgb8 = 1,
    pica_tex_rgb5a1 = 2,
    pica_tex_rgb565 = 3,
    pica_tex_rgba4 = 4,
    pica_tex_ia8 = 5,
    pica_tex_hilo8 = 6,
    pica_tex_i8 = 7,
    pica_tex_a8 = 8,
    pica_tex_ia4 = 9,
    pica_tex_i4 = 10,
    pica_tex_a4 = 11,
    pica_tex_etc1 = 12,
    pica_tex_etc1a4 = 13,
};
constexpr u32 pica_tex_format_count = 14;
// What a texel of no format (or of a texture outside guest memory) gives:
// opaque magenta, R 255, G 0, B 255, A 255.
constexpr u32 pica_tex_magenta = 0xFFFF00FF;
// Textures of at least this many texels are decoded on the worker pool.
constexpr u64 pica_tex_pool_texels = 16384;

// Bits per texel of a format; 0 for numbers that are not formats.
u32 pica_tex_bits(u32 format);

// Decodes the texture at a guest address (already translated from the PICA's
// physical address) into out, width x height words, row 0 the texture's top
// row (its last layout row). A side of 0 writes nothing; a format of 14 or
// more, or a texture that does not lie wholly inside guest memory (said once
// for each of the first few), gives magenta texels. Textures whose sides are
// multiples of 8 are decoded a tile at a time, others texel by texel.
void pica_tex_decode(u32 address, u32 format, u32 width, u32 height, u32* out);

// The RGBA8 word of texel (x, layout row y; row 0 the bottom) of the texture
// at a guest address; magenta for a format of 14 or more or a texel outside
// guest memory.
u32 pica_tex_texel(u32 address, u32 format, u32 width, u32 x, u32 y);

// The guest bytes that texels of a width x height texture can lie in: its
// sides rounded up to whole tiles. False for a format of 14 or more or a size
// past the guest space.
bool pica_tex_span(u32 format, u32 width, u32 height, u64* bytes);

// One texel of a texture whose pica_tex_span bytes are known to lie in guest
// memory: data is the host address of its first byte, (x, y) a texel inside
// the texture (layout row y, row 0 the bottom). The software sampler looks the
// function up once for a texture and checks its range once for a sample, so
// that a texel is only its place and a few table look-ups.
using PicaTexelFn = u32 (*)(const u8* data, u32 width, u32 x, u32 y);
// The texel function of a format; null for 14 and above.
PicaTexelFn pica_tex_texel_fn(u32 format);

// The tile decoder over host bytes: decodes the tile rows first, first +
// step, first + 2 x step, ... below height / 8 (a step of 0 counts as 1)
// into out, each a whole row of width / 8 tiles; texel for texel the words
// of pica_tex_texel. Texels beyond the last whole tile of a side are not
// touched, nor is anything for a format of 14 or more.
void pica_tex_decode_tiles(const u8* data, u32 format, u32 width, u32 height, u32* out, u32 first_row, u32 step);

// The worker pool's job of pica_tex_decode: the tile decoder on the texture
// posted before the job, over part's share of the tile rows (the band from
// rows x part / parts up to rows x (part + 1) / parts).
void pica_tex_decode_job(int part, int parts);
