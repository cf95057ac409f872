// Texture-pack hashes: CityHash64 1.1, the legacy hash over the untiled
// image, ETC1 texels, and the RGBA8 decoding of dumps.
#include <cstring>
#include <vector>

#include "content/texpack.h"
#include "content/texpack_internal.h"

namespace {

// ---- CityHash64, version 1.1

constexpr u64 k0 = 0xc3a5c85c97cb3127ULL;
constexpr u64 k1 = 0xb492b66fbe98f273ULL;
constexpr u64 k2 = 0x9ae16a3b2f90404fULL;

// The copy through memcpy lets p be any byte address, which the hash needs: for 10 bytes it reads
// at s + 2, where a cast to a u64 pointer would be misaligned.
inline u64 fetch64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian hosts only, as the program is built for
}

inline u32 fetch32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// A shift of 0 is answered apart because v << 64 is undefined for a 64-bit value.
inline u64 rotate(u64 v, int shift) {
    return shift == 0 ? v : (v >> shift) | (v << (64 - shift));
}

inline u64 shift_mix(u64 v) {
    return v ^ (v >> 47);
}

inline u64 hash_len16(u64 u, u64 v, u64 mul) {
    u64 a = (u ^ v) * mul;
    a ^= a >> 47;
    u64 b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

inline u64 hash_len16(u64 u, u64 v) {
    return hash_len16(u, v, 0x9ddfea08eb382d69ULL);
}

// From 4 bytes up, one read at each end covers the whole input without a loop, the two overlapping
// when len is less than both together: 10 bytes are read as 0 to 7 and 2 to 9. Below 4 bytes a, b
// and c may be the same byte, as they are when len is 1. The length is mixed in too, and an empty
// input gives k2 without s being read.
u64 hash_len0to16(const u8* s, size_t len) {
    if (len >= 8) {
        u64 mul = k2 + len * 2;
        u64 a = fetch64(s) + k2;
        u64 b = fetch64(s + len - 8);
        u64 c = rotate(b, 37) * mul + a;
        u64 d = (rotate(a, 25) + b) * mul;
        return hash_len16(c, d, mul);
    }
    if (len >= 4) {
        u64 mul = k2 + len * 2;
        u64 a = fetch32(s);
        return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        u8 a = s[0], b = s[len >> 1], c = s[len - 1];
        u32 y = u32(a) + (u32(b) << 8);
        u32 z = u32(len) + (u32(c) << 2);
        return shift_mix(y * k2 ^ z * k0) * k2;
    }
    return k2;
}

// Takes the first 16 and the last 16 bytes, which overlap below 32: at 17 the last 16 start at
// byte 1. A shorter input than 16 would be read from before s.
u64 hash_len17to32(const u8* s, size_t len) {
    u64 mul = k2 + len * 2;
    u64 a = fetch64(s) * k1;
    u64 b = fetch64(s + 8);
    u64 c = fetch64(s + len - 8) * mul;
    u64 d = fetch64(s + len - 16) * k2;
    return hash_len16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

struct Pair {
    u64 first, second;
};

inline Pair weak_hash_len32_with_seeds(u64 w, u64 x, u64 y, u64 z, u64 a, u64 b) {
    a += w;
    b = rotate(b + a + z, 21);
    u64 c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

inline Pair weak_hash_len32_with_seeds(const u8* s, u64 a, u64 b) {
    return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

// Takes the first 32 and the last 32 bytes; at 40 the second group starts at byte 8. The caller's
// length test keeps s + len - 32 from falling before s.
u64 hash_len33to64(const u8* s, size_t len) {
    u64 mul = k2 + len * 2;
    u64 a = fetch64(s) * k2;
    u64 b = fetch64(s + 8);
    u64 c = fetch64(s + len - 24);
    u64 d = fetch64(s + len - 32);
    u64 e = fetch64(s + 16) * k2;
    u64 f = fetch64(s + 24) * 9;
    u64 g = fetch64(s + len - 8);
    u64 h = fetch64(s + len - 16) * mul;
    u64 u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
    u64 v = ((a + g) ^ d) + f + 1;
    u64 w = __builtin_bswap64((u + v) * mul) + h;
    u64 x = rotate(e + f, 42) + c;
    u64 y = (__builtin_bswap64((v + w) * mul) + g) * mul;
    u64 z = e + f + c;
    a = __builtin_bswap64((x + z) * mul + y) + b;
    b = shift_mix((z + a) * mul + d + h) * mul;
    return b + x;
}

// ---- Texels

constexpr u32 bits_table[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
// Bytes a texel takes in the legacy image.
constexpr u32 legacy_bytes[14] = {4, 3, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4};
// A tile's 64 texels are stored with the bits of column and row interleaved, x in bits 0, 2 and 4
// and y in bits 1, 3 and 5. The two entries never share a bit, so adding them gives the index: x 3
// and y 5 give 5 + 34 = 39.
constexpr u8 morton_x[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr u8 morton_y[8] = {0, 2, 8, 10, 32, 34, 40, 42};

constexpr int etc_pairs[8][2] = {{2, 8}, {5, 17}, {9, 29}, {13, 42}, {18, 60}, {24, 80}, {33, 106}, {47, 183}};

// Repeats the top bits of a 5-bit value in the low ones, so that both ends of the range are
// reached: 0 gives 0, 16 gives 132 and 31 gives 248 + 7 = 255. c must not exceed 31.
inline u8 widen5(u32 c) {
    return u8(c * 8 + c / 4);
}

inline u8 clamp255(int v) {
    return u8(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline u16 read16(const u8* p) {
    return u16(p[0] | (p[1] << 8));
}

// Texel (x, y) of a tile (tile: its first byte) as RGBA.
void tile_texel_rgba(const u8* tile, u32 format, u32 x, u32 y, u8 out[4]) {
    const u32 m = morton_x[x] + morton_y[y];
    auto set = [&](u32 r, u32 g, u32 b, u32 a) {
        out[0] = u8(r);
        out[1] = u8(g);
        out[2] = u8(b);
        out[3] = u8(a);
    };
    switch (format) {
    case 0: {
        // The four bytes are stored alpha first and red last, so they are read backwards.
        const u8* p = tile + m * 4;
        set(p[3], p[2], p[1], p[0]);
        break;
    }
    case 1: {
        const u8* p = tile + m * 3;
        set(p[2], p[1], p[0], 255);
        break;
    }
    case 2: {
        u32 v = read16(tile + m * 2);
        set(widen5(v >> 11), widen5((v >> 6) & 31), widen5((v >> 1) & 31), (v & 1) ? 255 : 0);
        break;
    }
    case 3: {
        u32 v = read16(tile + m * 2);
        // Green has 6 bits here and needs its own widening: 63 gives 252 + 3 = 255.
        u32 g = (v >> 5) & 63;
        set(widen5(v >> 11), g * 4 + g / 16, widen5(v & 31), 255);
        break;
    }
    case 4: {
        u32 v = read16(tile + m * 2);
        set((v >> 12) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17);
        break;
    }
    case 5: {
        const u8* p = tile + m * 2;
        set(p[1], p[1], p[1], p[0]);
        break;
    }
    case 6: {
        const u8* p = tile + m * 2;
        set(p[1], p[0], 0, 255);
        break;
    }
    case 7: set(tile[m], tile[m], tile[m], 255); break;
    case 8: set(0, 0, 0, tile[m]); break;
    case 9: {
        u32 i = (tile[m] >> 4) * 17, a = (tile[m] & 15) * 17;
        set(i, i, i, a);
        break;
    }
    case 10:
    case 11: {
        // Two texels share a byte, the even index in its low half: index 39 is the high half of
        // byte 19. Multiplying by 17 spreads 0 to 15 over 0 to 255.
        u8 b = tile[m / 2];
        u32 v = ((m & 1) ? b >> 4 : b & 15) * 17;
        if (format == 10)
            set(v, v, v, 255);
        else
            set(0, 0, 0, v);
        break;
    }
    default: {  // 12 ETC1, 13 ETC1A4: four 4x4 blocks, top left, top right, bottom left, bottom right
        const u32 block_bytes = format == 13 ? 16 : 8;
        const u8* block = tile + ((y / 4) * 2 + x / 4) * block_bytes;
        u8 rgb[3];
        // With format 13 each block's 16 bytes hold the alpha word first and the colour word 8
        // bytes in; format 12 has the colour word alone.
        etc1_decode_pixel(fetch64(block + (format == 13 ? 8 : 0)), x % 4, y % 4, rgb);
        u32 a = 255;
        // Alpha values are 4 bits each and run down the columns, not along the rows: x 1 and y 2
        // in the block are entry 6, at bit 24.
        if (format == 13) a = u32((fetch64(block) >> (4 * ((x % 4) * 4 + (y % 4)))) & 15) * 17;
        set(rgb[0], rgb[1], rgb[2], a);
        break;
    }
    }
}

}  // namespace

u64 city_hash64(const void* data, size_t len) {
    const u8* s = static_cast<const u8*>(data);
    if (len <= 32) return len <= 16 ? hash_len0to16(s, len) : hash_len17to32(s, len);
    if (len <= 64) return hash_len33to64(s, len);

    // Over 64 bytes: the end first, then 56 bytes of state through every
    // 64-byte chunk.
    u64 x = fetch64(s + len - 40);
    u64 y = fetch64(s + len - 16) + fetch64(s + len - 56);
    u64 z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
    Pair v = weak_hash_len32_with_seeds(s + len - 64, len, z);
    Pair w = weak_hash_len32_with_seeds(s + len - 32, y + k1, x);
    x = x * k1 + fetch64(s);

    // Rounds down to whole 64-byte chunks, leaving at least one for the do loop: 65 and 128 both
    // give 64, 129 gives 128. What the loop leaves out lies in the last 64 bytes, already taken
    // into v and w while s and len still described the whole input.
    len = (len - 1) & ~size_t(63);
    do {
        x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
        y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + fetch64(s + 40);
        z = rotate(z + w.first, 33) * k1;
        // v takes w from the round before, and w takes z before the swap below. Another order
        // would change the hash of every input over 64 bytes, and pack files named by such hashes
        // would no longer be found.
        v = weak_hash_len32_with_seeds(s, v.second * k1, x + w.first);
        w = weak_hash_len32_with_seeds(s + 32, z + w.second, y + fetch64(s + 16));
        u64 t = z;
        z = x;
        x = t;
        s += 64;
        len -= 64;
    } while (len != 0);
    return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z, hash_len16(v.second, w.second) + x);
}

u32 texpack_bits(u32 format) {
    return format < 14 ? bits_table[format] : 0;
}

void etc1_decode_pixel(u64 w, u32 x, u32 y, u8 rgb[3]) {
    const bool flip = (w >> 32) & 1, diff = (w >> 33) & 1;
    // The block has two halves with a base colour and a modifier table each: upper and lower when
    // flip is set, else left and right.
    const bool first = flip ? y < 2 : x < 2;
    const u32 table = u32(first ? (w >> 37) & 7 : (w >> 34) & 7);
    int base[3];
    if (diff) {
        const int shifts[3] = {59, 51, 43}, delta_shifts[3] = {56, 48, 40};
        for (int c = 0; c < 3; c++) {
            int v = int((w >> shifts[c]) & 31);
            if (!first) {
                int d = int((w >> delta_shifts[c]) & 7);
                // The second half's base is the first's plus a signed 3-bit step, where 4 to 7
                // mean -4 to -1. The mask wraps the sum into 5 bits, which widen5 needs: base 0
                // with step 7 becomes 31.
                v = (v + (d >= 4 ? d - 8 : d)) & 31;
            }
            base[c] = widen5(u32(v));
        }
    } else {
        const int shifts_first[3] = {60, 52, 44}, shifts_second[3] = {56, 48, 40};
        for (int c = 0; c < 3; c++) base[c] = int((w >> (first ? shifts_first[c] : shifts_second[c])) & 15) * 17;
    }
    // Texels are numbered down the columns. Bit i picks the small or the large modifier and bit 16
    // + i its sign: x 2 and y 1 read bits 9 and 25, and with table 0 and both set the modifier is
    // -8.
    const u32 i = x * 4 + y;
    int mod = etc_pairs[table][(w >> i) & 1];
    if ((w >> (16 + i)) & 1) mod = -mod;
    for (int c = 0; c < 3; c++) rgb[c] = clamp255(base[c] + mod);
}

bool texpack_decode_rgba(const u8* bytes, u32 width, u32 height, u32 format, u8* out) {
    if (format >= 14) return false;
    const u32 tile_bytes = 64 * bits_table[format] / 8;
    // Tiles lie one after another, left to right and then down, so a single pointer walks through
    // them all. The format test above must come first, as it guards the table index.
    const u8* tile = bytes;
    for (u32 ty = 0; ty < height / 8; ty++) {
        for (u32 tx = 0; tx < width / 8; tx++, tile += tile_bytes) {
            for (u32 y = 0; y < 8; y++)
                for (u32 x = 0; x < 8; x++)
                    tile_texel_rgba(tile, format, x, y, out + (u64(8 * ty + y) * width + 8 * tx + x) * 4);
        }
    }
    return true;
}

u64 texpack_legacy_hash(const u8* bytes, u32 width, u32 height, u32 format) {
    if (format >= 14) return 0;
    const u32 n = legacy_bytes[format];
    // Zeroed because all of the image is hashed, including texels past the last whole tile that
    // the loops never write.
    std::vector<u8> image(u64(width) * height * n, 0);
    if (width >= 8 && height >= 8) {
        const u32 tile_bytes = 64 * bits_table[format] / 8;
        const u8* tile = bytes;
        for (u32 ty = 0; ty < height / 8; ty++) {
            for (u32 tx = 0; tx < width / 8; tx++, tile += tile_bytes) {
                for (u32 y = 0; y < 8; y++) {
                    // Stored row 0 goes to the image's last row: with a height of 16, rows 0 and
                    // 15 change places.
                    u8* row = image.data() + u64(height - 1 - (8 * ty + y)) * width * n;
                    for (u32 x = 0; x < 8; x++) {
                        u8* p = row + u64(8 * tx + x) * n;
                        // For these formats n is also the stored texel size, so a raw copy fits.
                        // For the others n is 4, the number of bytes tile_texel_rgba writes.
                        if (format <= 4)
                            std::memcpy(p, tile + (morton_x[x] + morton_y[y]) * n, n);
                        else
                            tile_texel_rgba(tile, format, x, y, p);
                    }
                }
            }
        }
    }
    return city_hash64(image.data(), image.size());
}

// ---- Resolution

namespace {

// Game textures that stand for one another: {hash, alias 1, alias 2}.
constexpr u64 alias_table[9][3] = {
    {0x0FF65C8E661011ECULL, 0x56FE01C8009B7DD6ULL, 0xFF6F671C72BFFFBDULL},
    {0x1FD6F94901729614ULL, 0x6D4B30277557A3CBULL, 0x1B8721A987DB59D7ULL},
    {0x22696E785E259786ULL, 0x0A535304AFA8FF72ULL, 0x4AD910FA88999906ULL},
    {0x6E0391D509FEC4DEULL, 0x47A85B5F586311D5ULL, 0x5CBC7999B9277E5BULL},
    {0x9AEE430EC9AF4DA7ULL, 0x98FECB9CBB1B53ABULL, 0xF719232EB8B36E7EULL},
    {0xCAFAFD8ABE93EC4BULL, 0xD69D91D5805083CFULL, 0x8CBB99E9708B35AEULL},
    {0xD04F0586B12CBAB5ULL, 0xE964A30BE89A69E6ULL, 0xFCDCC2C7F4228F05ULL},
    {0xD18E646E9775E0CCULL, 0x159B71CD9086BEDCULL, 0xF6FDF25679B2B316ULL},
    {0xD6A7A5871C01ED1FULL, 0x899A8FC266947786ULL, 0x0E0A2E641CA605A1ULL},
};

}  // namespace

// The hash's own file is the first candidate, and an alias takes over only from a strictly earlier
// pack, so a tie keeps the own file. With the own file in pack 2 and alias 1 in pack 0, alias 1 is
// returned. Every key of textures must also be in pack_of, or at() throws. The function takes no
// lock itself.
TexpackId texpack_resolve_locked(const TexpackTables& t, u64 hash) {
    TexpackId result = t.textures.count(hash) ? hash : 0;
    for (const auto& row : alias_table) {
        // Only the first column is compared, so the aliases work one way: a texture whose hash is
        // an alias is not led to the others in its row.
        if (row[0] != hash) continue;
        for (int k = 1; k <= 2; k++) {
            const u64 alias = row[k];
            if (!t.textures.count(alias)) continue;
            if (result == 0 || t.pack_of.at(alias) < t.pack_of.at(result)) result = alias;
        }
    }
    return result;
}
