#include "gpu/pica/tex.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gpu/pica/pool.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"

// Guest values are little-endian and read with memcpy into host integers.
static_assert(std::endian::native == std::endian::little, "texture decoding reads guest words in host order");

namespace {

constexpr u32 bits_of[pica_tex_format_count] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};

// Along a tile row, texels come in horizontal pairs at these Morton indices
// (plus pica_morton_y[y]): the pair (2k, 2k + 1) is x = 2j, 2j + 1.
constexpr u8 pair_at[4] = {0, 4, 16, 20};

constexpr u32 rgba(u32 r, u32 g, u32 b, u32 a) {
    return r | g << 8 | b << 16 | a << 24;
}

// The narrow channels widen by truncation: 16 in 5 bits is 131, not 132.
struct Tables {
    u8 e5[32];
    u8 e6[64];
    u32 i8[256], a8[256], ia4[256];
    // Of the 4-bit formats a byte is a horizontal pair of texels: the low
    // nibble (the even index) in the low word.
    u64 i4_pair[256], a4_pair[256];
};

constexpr Tables make_tables() {
    Tables t{};
    for (u32 v = 0; v < 32; v++) t.e5[v] = u8(v * 255 / 31);
    for (u32 v = 0; v < 64; v++) t.e6[v] = u8(v * 255 / 63);
    for (u32 v = 0; v < 256; v++) {
        t.i8[v] = rgba(v, v, v, 255);
        t.a8[v] = rgba(0, 0, 0, v);
        u32 i = (v >> 4) * 17, a = (v & 15) * 17;
        t.ia4[v] = rgba(i, i, i, a);
        u32 lo = (v & 15) * 17, hi = (v >> 4) * 17;
        t.i4_pair[v] = u64(rgba(lo, lo, lo, 255)) | u64(rgba(hi, hi, hi, 255)) << 32;
        t.a4_pair[v] = u64(rgba(0, 0, 0, lo)) | u64(rgba(0, 0, 0, hi)) << 32;
    }
    return t;
}

constexpr Tables tables = make_tables();

inline u16 load16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

inline u64 load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// One texel of the formats up to A4 from its first byte; for I4 and A4 the
// nibble is chosen by the texel's index.
inline u32 convert(u32 format, const u8* p, u64 index) {
    switch (format) {
    case pica_tex_rgba8: return rgba(p[3], p[2], p[1], p[0]);
    case pica_tex_rgb8: return rgba(p[2], p[1], p[0], 255);
    case pica_tex_rgb5a1: {
        u32 v = load16(p);
        return rgba(tables.e5[v >> 11], tables.e5[(v >> 6) & 31], tables.e5[(v >> 1) & 31], (v & 1) ? 255 : 0);
    }
    case pica_tex_rgb565: {
        u32 v = load16(p);
        return rgba(tables.e5[v >> 11], tables.e6[(v >> 5) & 63], tables.e5[v & 31], 255);
    }
    case pica_tex_rgba4: {
        u32 v = load16(p);
        return rgba((v >> 12) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17);
    }
    case pica_tex_ia8: return rgba(p[1], p[1], p[1], p[0]);
    case pica_tex_hilo8: return rgba(p[1], p[0], 0, 255);
    case pica_tex_i8: return tables.i8[p[0]];
    case pica_tex_a8: return tables.a8[p[0]];
    case pica_tex_ia4: return tables.ia4[p[0]];
    case pica_tex_i4: return u32(tables.i4_pair[p[0]] >> (index & 1 ? 32 : 0));
    case pica_tex_a4: return u32(tables.a4_pair[p[0]] >> (index & 1 ? 32 : 0));
    default: return pica_tex_magenta;
    }
}

// ---- ETC1

// The modifier table: index values 0 to 3 give +small, +large, -small, -large.
constexpr int etc_modifiers[8][4] = {{2, 8, -2, -8},       {5, 17, -5, -17},    {9, 29, -9, -29},
                                     {13, 42, -13, -42},   {18, 60, -18, -60},  {24, 80, -24, -80},
                                     {33, 106, -33, -106}, {47, 183, -47, -183}};
// The 3-bit differences of differential mode.
constexpr int etc_deltas[8] = {0, 1, 2, 3, -4, -3, -2, -1};

inline u32 clamp255(int v) {
    return u32(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline u32 widen5(u32 v) {
    return (v << 3) | (v >> 2);
}

// A colour block's eight colours, opaque: the first sub-block's four at
// 0-3, the second's at 4-7, by index value.
struct EtcColours {
    u32 colour[8];
    u32 second;   // bit p set: texel place p is in the second sub-block
    u32 indices;  // bits 0-15 the index low bits, 16-31 the high bits
};

inline void etc_colours(u64 block, EtcColours* c) {
    u32 hi = u32(block >> 32);
    u32 r[2], g[2], b[2];
    if (hi & 2) {
        // The second base colour is the first plus a 3-bit difference, in
        // 5 bits.
        u32 r1 = hi >> 27, g1 = (hi >> 19) & 31, b1 = (hi >> 11) & 31;
        r[0] = widen5(r1);
        g[0] = widen5(g1);
        b[0] = widen5(b1);
        r[1] = widen5(u32(int(r1) + etc_deltas[(hi >> 24) & 7]) & 31);
        g[1] = widen5(u32(int(g1) + etc_deltas[(hi >> 16) & 7]) & 31);
        b[1] = widen5(u32(int(b1) + etc_deltas[(hi >> 8) & 7]) & 31);
    } else {
        r[0] = (hi >> 28) * 17;
        r[1] = ((hi >> 24) & 15) * 17;
        g[0] = ((hi >> 20) & 15) * 17;
        g[1] = ((hi >> 16) & 15) * 17;
        b[0] = ((hi >> 12) & 15) * 17;
        b[1] = ((hi >> 8) & 15) * 17;
    }
    const int* mod[2] = {etc_modifiers[(hi >> 5) & 7], etc_modifiers[(hi >> 2) & 7]};
    for (int s = 0; s < 2; s++) {
        for (int i = 0; i < 4; i++) {
            int m = mod[s][i];
            c->colour[s * 4 + i] = rgba(clamp255(int(r[s]) + m), clamp255(int(g[s]) + m), clamp255(int(b[s]) + m), 255);
        }
    }
    // Place p = 4x + y: without flip the sub-blocks are the columns 0-1 and
    // 2-3 (places 8-15 second), with flip the rows 0-1 and 2-3.
    c->second = (hi & 1) ? 0xCCCCu : 0xFF00u;
    c->indices = u32(block);
}

inline u32 etc_texel(const EtcColours& c, u32 p) {
    u32 sel = ((c.second >> p) & 1) << 2 | ((c.indices >> p) & 1) | ((c.indices >> (p + 15)) & 2);
    return c.colour[sel];
}

// One texel of a colour block, at place p, without the seven colours it does
// not take: what a sampler needs of a block.
inline u32 etc_one(u64 block, u32 p) {
    u32 hi = u32(block >> 32), indices = u32(block);
    u32 second = (((hi & 1) ? 0xCCCCu : 0xFF00u) >> p) & 1;
    int r, g, b;
    if (hi & 2) {
        u32 r1 = hi >> 27, g1 = (hi >> 19) & 31, b1 = (hi >> 11) & 31;
        if (second) {
            r1 = u32(int(r1) + etc_deltas[(hi >> 24) & 7]) & 31;
            g1 = u32(int(g1) + etc_deltas[(hi >> 16) & 7]) & 31;
            b1 = u32(int(b1) + etc_deltas[(hi >> 8) & 7]) & 31;
        }
        r = int(widen5(r1));
        g = int(widen5(g1));
        b = int(widen5(b1));
    } else {
        u32 shift = second ? 0 : 4;
        r = int(((hi >> (24 + shift)) & 15) * 17);
        g = int(((hi >> (16 + shift)) & 15) * 17);
        b = int(((hi >> (8 + shift)) & 15) * 17);
    }
    int m = etc_modifiers[second ? (hi >> 2) & 7 : (hi >> 5) & 7][((indices >> p) & 1) | ((indices >> (p + 15)) & 2)];
    return rgba(clamp255(r + m), clamp255(g + m), clamp255(b + m), 255);
}

// Alpha of ETC1A4: nibble p of the alpha word, times 17.
inline u32 etc_alpha(u32 colour, u64 alpha, u32 p) {
    return (colour & 0x00FFFFFFu) | u32((alpha >> (4 * p)) & 15) * 17 << 24;
}

// One 4x4 block into the output: dst is the block's texel (0, 0), up the
// distance between an output row and the one above it (rows go up as y
// grows, so up is negative).
template <bool alpha4>
inline void etc_block(const u8* src, u32* dst, ptrdiff_t up) {
    u64 alpha = alpha4 ? load64(src) : 0;
    EtcColours c;
    etc_colours(load64(src + (alpha4 ? 8 : 0)), &c);
    // Unrolled, so that every shift by a place is by a constant.
#pragma GCC unroll 16
    for (u32 p = 0; p < 16; p++) {
        u32 t = etc_texel(c, p);
        dst[up * ptrdiff_t(p & 3) + (p >> 2)] = alpha4 ? etc_alpha(t, alpha, p) : t;
    }
}

// ---- Whole tiles

// Writes a tile held in Morton order to the output: top is the tile's texel
// (0, 0) (the tile row's lowest layout row), up as for etc_block.
inline void put_tile(const u32* tile, u32* top, ptrdiff_t up) {
    for (int y = 0; y < 8; y++) {
        u32* d = top + up * y;
        const u32* s = tile + pica_morton_y[y];
        for (int k = 0; k < 4; k++) std::memcpy(d + 2 * k, s + pair_at[k], 8);
    }
}

// One tile row of a format: src its first byte, top the output word of its
// first texel.
template <u32 F>
void decode_tile_row(const u8* src, u32 tiles, u32* top, ptrdiff_t up) {
    constexpr u32 tile_bytes = 64 * bits_of[F] / 8;
    for (u32 tx = 0; tx < tiles; tx++, src += tile_bytes, top += 8) {
        if constexpr (F == pica_tex_rgba8) {
            // A pair of texels is one 64-bit word with each half's bytes in
            // reverse.
            for (int y = 0; y < 8; y++) {
                u32* d = top + up * y;
                for (int k = 0; k < 4; k++) {
                    u64 v = std::rotl(__builtin_bswap64(load64(src + 4 * (pica_morton_y[y] + pair_at[k]))), 32);
                    std::memcpy(d + 2 * k, &v, 8);
                }
            }
        } else if constexpr (F == pica_tex_i4 || F == pica_tex_a4) {
            // A byte is a horizontal pair.
            const u64* pairs = F == pica_tex_i4 ? tables.i4_pair : tables.a4_pair;
            for (int y = 0; y < 8; y++) {
                u32* d = top + up * y;
                for (int k = 0; k < 4; k++) std::memcpy(d + 2 * k, &pairs[src[(pica_morton_y[y] + pair_at[k]) / 2]], 8);
            }
        } else if constexpr (F == pica_tex_etc1 || F == pica_tex_etc1a4) {
            // Four blocks: (0, 0), (4, 0), (0, 4), (4, 4).
            constexpr bool alpha4 = F == pica_tex_etc1a4;
            constexpr u32 block_bytes = alpha4 ? 16 : 8;
            for (u32 j = 0; j < 4; j++)
                etc_block<alpha4>(src + j * block_bytes, top + up * ptrdiff_t(4 * (j >> 1)) + 4 * (j & 1), up);
        } else {
            u32 tile[64];
            constexpr u32 bytes = bits_of[F] / 8;
            for (u32 i = 0; i < 64; i++) tile[i] = convert(F, src + i * bytes, i);
            put_tile(tile, top, up);
        }
    }
}

// The tile rows first, first + step, ... below end.
template <u32 F>
void decode_rows(const u8* data, u32 width, u32 height, u32* out, u64 first, u64 step, u64 end) {
    u32 tiles = width / 8;
    u64 row_bytes = u64(tiles) * 64 * bits_of[F] / 8;
    ptrdiff_t up = -ptrdiff_t(width);
    for (u64 ty = first; ty < end; ty += step) {
        u32* top = out + (u64(height) - 1 - ty * 8) * width;
        decode_tile_row<F>(data + ty * row_bytes, tiles, top, up);
    }
}

using RowDecoder = void (*)(const u8*, u32, u32, u32*, u64, u64, u64);
constexpr RowDecoder row_decoders[pica_tex_format_count] = {
    decode_rows<0>, decode_rows<1>, decode_rows<2>, decode_rows<3>,  decode_rows<4>,  decode_rows<5>,  decode_rows<6>,
    decode_rows<7>, decode_rows<8>, decode_rows<9>, decode_rows<10>, decode_rows<11>, decode_rows<12>, decode_rows<13>};

// ---- Single texels

// Where texel (x, y) lies: its byte offset from the texture's start and the
// bytes it needs (a whole block for ETC); false past any guest address.
bool texel_place(u32 format, u32 width, u32 x, u32 y, u64* offset, u32* bytes) {
    if (format == pica_tex_etc1 || format == pica_tex_etc1a4) {
        u64 tile = u64(y / 8) * (width / 8) + x / 8;
        u64 block = tile * 4 + 2 * ((y / 4) & 1) + ((x / 4) & 1);
        *bytes = format == pica_tex_etc1a4 ? 16 : 8;
        if (block > guest_mem_size) return false;
        *offset = block * *bytes;
        return true;
    }
    u64 index = pica_tiled_index(x, y, width);
    if (index > 2 * guest_mem_size) return false;
    *offset = index * bits_of[format] / 8;
    *bytes = bits_of[format] < 8 ? 1 : bits_of[format] / 8;
    return true;
}

// The texel at its place; the bytes are known to lie in guest memory.
u32 texel_from(const u8* base, u32 format, u32 width, u32 x, u32 y, u64 offset) {
    const u8* p = base + offset;
    if (format == pica_tex_etc1 || format == pica_tex_etc1a4) {
        bool alpha4 = format == pica_tex_etc1a4;
        u32 place = 4 * (x & 3) + (y & 3);
        u32 t = etc_one(load64(p + (alpha4 ? 8 : 0)), place);
        return alpha4 ? etc_alpha(t, load64(p), place) : t;
    }
    u64 index = pica_tiled_index(x, y, width);
    return convert(format, p, index);
}

// A texel of one format, the format's switch folded away.
template <u32 F>
u32 texel_of(const u8* data, u32 width, u32 x, u32 y) {
    if constexpr (F == pica_tex_etc1 || F == pica_tex_etc1a4) {
        constexpr bool alpha4 = F == pica_tex_etc1a4;
        u64 block = (u64(y / 8) * (width / 8) + x / 8) * 4 + 2 * ((y / 4) & 1) + ((x / 4) & 1);
        const u8* p = data + block * (alpha4 ? 16 : 8);
        u32 place = 4 * (x & 3) + (y & 3);
        u32 t = etc_one(load64(p + (alpha4 ? 8 : 0)), place);
        return alpha4 ? etc_alpha(t, load64(p), place) : t;
    } else {
        u64 index = pica_tiled_index(x, y, width);
        return convert(F, data + index * bits_of[F] / 8, index);
    }
}

constexpr PicaTexelFn texel_fns[pica_tex_format_count] = {
    texel_of<0>, texel_of<1>, texel_of<2>, texel_of<3>,  texel_of<4>,  texel_of<5>,  texel_of<6>,
    texel_of<7>, texel_of<8>, texel_of<9>, texel_of<10>, texel_of<11>, texel_of<12>, texel_of<13>};

// ---- Refusals

constexpr int refusal_line_limit = 8;
std::atomic<int> g_refusals{0};

__attribute__((format(printf, 1, 2))) void tex_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// One line for each of the first textures that leave guest memory: a game
// that draws one every frame cannot fill the log.
bool refusal_due(const char** tail) {
    int n = g_refusals.fetch_add(1, std::memory_order_relaxed);
    *tail = n + 1 == refusal_line_limit ? " (no more of these)" : "";
    return n < refusal_line_limit;
}

void refused(u32 address, u32 format, u32 width, u32 height) {
    const char* tail;
    if (refusal_due(&tail))
        tex_log(
            "pica: the %ux%u texture of format %u at 0x%08X does not lie inside guest memory; it is drawn "
            "magenta%s\n",
            width, height, format, address, tail);
}

void refused_texel(u32 address, u32 format, u32 x, u32 y) {
    const char* tail;
    if (refusal_due(&tail))
        tex_log(
            "pica: texel (%u, %u) of the format %u texture at 0x%08X does not lie inside guest memory; it is "
            "drawn magenta%s\n",
            x, y, format, address, tail);
}

// The guest bytes a width x height texture can reach: for the tiled layout
// its own size, else at most the size of its sides rounded up to whole tiles.
bool texture_span(u32 format, u32 width, u32 height, u64* bytes) {
    u64 w = (u64(width) + 7) & ~u64(7), h = (u64(height) + 7) & ~u64(7);
    u64 texels;
    if (__builtin_mul_overflow(w, h, &texels) || texels > 2 * guest_mem_size) return false;
    *bytes = texels * bits_of[format] / 8;
    return true;
}

void fill(u32* out, u64 count, u32 word) {
    for (u64 i = 0; i < count; i++) out[i] = word;
}

struct TexJob {
    const u8* data;
    u32 format, width, height;
    u32* out;
};
// The texture of the job on the pool, set by its poster before posting.
TexJob g_job;

}  // namespace

bool pica_tex_span(u32 format, u32 width, u32 height, u64* bytes) {
    return format < pica_tex_format_count && texture_span(format, width, height, bytes);
}

PicaTexelFn pica_tex_texel_fn(u32 format) {
    return format < pica_tex_format_count ? texel_fns[format] : nullptr;
}

u32 pica_tex_bits(u32 format) {
    return format < pica_tex_format_count ? bits_of[format] : 0;
}

void pica_tex_decode_tiles(const u8* data, u32 format, u32 width, u32 height, u32* out, u32 first_row, u32 step) {
    if (format >= pica_tex_format_count) return;
    row_decoders[format](data, width, height, out, first_row, step ? step : 1, height / 8);
}

// Each part takes one band of neighbouring tile rows rather than every
// parts-th row: with rows interleaved, the cores write next to each
// other's output all the time and the decode runs several times slower.
void pica_tex_decode_job(int part, int parts) {
    const TexJob& j = g_job;
    u64 rows = j.height / 8;
    u64 first = rows * u64(part) / u64(parts), end = rows * u64(part + 1) / u64(parts);
    row_decoders[j.format](j.data, j.width, j.height, j.out, first, 1, end);
}

void pica_tex_decode(u32 address, u32 format, u32 width, u32 height, u32* out) {
    if (width == 0 || height == 0) return;
    u64 texels = u64(width) * height;
    if (format >= pica_tex_format_count) {
        fill(out, texels, pica_tex_magenta);
        return;
    }
    u64 span = 0;
    const u8* base = texture_span(format, width, height, &span) ? guest_mem_range(address, span) : nullptr;
    if (!base) {
        refused(address, format, width, height);
        fill(out, texels, pica_tex_magenta);
        return;
    }
    if (width % 8 || height % 8) {
        for (u32 y = height; y-- > 0;) {
            u32* row = out + u64(height - 1 - y) * width;
            for (u32 x = 0; x < width; x++) {
                u64 offset = 0;
                u32 bytes = 0;
                texel_place(format, width, x, y, &offset, &bytes);
                row[x] = texel_from(base, format, width, x, y, offset);
            }
        }
        return;
    }
    if (texels < pica_tex_pool_texels) {
        pica_tex_decode_tiles(base, format, width, height, out, 0, 1);
        return;
    }
    g_job = TexJob{base, format, width, height, out};
    gpu_pool_run(pica_tex_decode_job);
}

u32 pica_tex_texel(u32 address, u32 format, u32 width, u32 x, u32 y) {
    if (format >= pica_tex_format_count) return pica_tex_magenta;
    u64 offset;
    u32 bytes;
    const u8* p = nullptr;
    if (texel_place(format, width, x, y, &offset, &bytes) && offset < guest_mem_size - address)
        p = guest_mem_range(u32(address + offset), bytes);
    if (!p) {
        refused_texel(address, format, x, y);
        return pica_tex_magenta;
    }
    return texel_from(p - offset, format, width, x, y, offset);
}
