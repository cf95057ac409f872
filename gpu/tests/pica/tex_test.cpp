#include "gpu/pica/tex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpu/pica/pool.h"
#include "tex_test_support.h"

using namespace tex_test;

namespace {

// Every test of this program decodes large textures on a pool of 32 parts.
class Pool32 : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(gpu_pool_start(gpu_pool_limit), gpu_pool_limit); }
};
const testing::Environment* const pool32 = testing::AddGlobalTestEnvironment(new Pool32);

constexpr u32 sentinel = 0x5EE5A11Au;

std::vector<u32> decode(u32 format, u32 width, u32 height, u32 address = texture_address) {
    std::vector<u32> out(size_t(width) * height + 1, sentinel);
    pica_tex_decode(address, format, width, height, out.data());
    EXPECT_EQ(out.back(), sentinel) << "wrote past the image";
    out.pop_back();
    return out;
}

// ---- One hand-made 8x8 tile per format

// A texel's raw bytes (for I4 and A4 the nibble in byte 0) and the word it
// decodes to, worked out by hand from the format's rule.
struct Texel {
    std::vector<u8> raw;
    u32 word;
};

struct TileCase {
    const char* name;
    u32 format;
    Texel background;  // every texel not listed below
    // At the Morton indices 0, 1, 2, 21, 42, 63, 12 and 45 (as far as given).
    std::vector<Texel> placed;
};

// Where those Morton indices land in an upright 8x8 image (column, row),
// worked out by hand: x from index bits 0, 2, 4, y from bits 1, 3, 5, and
// row = 7 - y.
struct Place {
    u32 index, column, row;
};
constexpr Place places[] = {{0, 0, 7},  {1, 1, 7},  {2, 0, 6},  {21, 7, 7},
                            {42, 0, 0}, {63, 7, 0}, {12, 2, 5}, {45, 3, 1}};

const TileCase tile_cases[] = {
    {"RGBA8",
     pica_tex_rgba8,
     {{0, 0, 0, 0}, 0},
     {{{0x11, 0x22, 0x33, 0x44}, rgba(0x44, 0x33, 0x22, 0x11)},
      {{0xFF, 0x00, 0x80, 0x01}, rgba(0x01, 0x80, 0x00, 0xFF)},
      {{0x01, 0x02, 0x03, 0x04}, rgba(4, 3, 2, 1)},
      {{0xA0, 0xB0, 0xC0, 0xD0}, rgba(0xD0, 0xC0, 0xB0, 0xA0)},
      {{9, 8, 7, 6}, rgba(6, 7, 8, 9)},
      {{0x10, 0x20, 0x30, 0x40}, rgba(0x40, 0x30, 0x20, 0x10)},
      {{0xFE, 0xFD, 0xFC, 0xFB}, rgba(0xFB, 0xFC, 0xFD, 0xFE)},
      {{0x55, 0x66, 0x77, 0x88}, rgba(0x88, 0x77, 0x66, 0x55)}}},
    {"RGB8",
     pica_tex_rgb8,
     {{0, 0, 0}, rgba(0, 0, 0, 255)},
     {{{0x10, 0x20, 0x30}, rgba(0x30, 0x20, 0x10, 255)},
      {{0xFF, 0x00, 0x7F}, rgba(0x7F, 0x00, 0xFF, 255)},
      {{1, 2, 3}, rgba(3, 2, 1, 255)},
      {{0xAA, 0xBB, 0xCC}, rgba(0xCC, 0xBB, 0xAA, 255)}}},
    {"RGB5A1",
     pica_tex_rgb5a1,
     {{0, 0}, 0},
     // 0x8000: red 16 -> 131; 0x007F: green 1 -> 8, blue 31 -> 255, alpha bit.
     {{{0x00, 0x80}, rgba(131, 0, 0, 0)},
      {{0xFF, 0xFF}, rgba(255, 255, 255, 255)},
      {{0x7F, 0x00}, rgba(0, 8, 255, 255)},
      {{0x01, 0x00}, rgba(0, 0, 0, 255)}}},
    {"RGB565",
     pica_tex_rgb565,
     {{0, 0}, rgba(0, 0, 0, 255)},
     // 0x0400: green 32 -> 129; 0x0821: red 1 -> 8, green 1 -> 4, blue 1 -> 8.
     {{{0x00, 0x04}, rgba(0, 129, 0, 255)},
      {{0x1F, 0xF8}, rgba(255, 0, 255, 255)},
      {{0x21, 0x08}, rgba(8, 4, 8, 255)},
      {{0xE0, 0x07}, rgba(0, 255, 0, 255)}}},
    {"RGBA4",
     pica_tex_rgba4,
     {{0, 0}, 0},
     {{{0x0F, 0x00}, rgba(0, 0, 0, 255)},
      {{0x34, 0x12}, rgba(0x11, 0x22, 0x33, 0x44)},
      {{0x00, 0xF0}, rgba(255, 0, 0, 0)},
      {{0xF0, 0x0F}, rgba(0, 255, 255, 0)}}},
    {"IA8",
     pica_tex_ia8,
     {{0, 0}, 0},
     {{{0x40, 0xC0}, rgba(0xC0, 0xC0, 0xC0, 0x40)}, {{0xFF, 0x01}, rgba(1, 1, 1, 255)}}},
    {"HILO8",
     pica_tex_hilo8,
     {{0, 0}, rgba(0, 0, 0, 255)},
     {{{0x12, 0x34}, rgba(0x34, 0x12, 0, 255)}, {{0xFF, 0x00}, rgba(0, 0xFF, 0, 255)}}},
    {"I8", pica_tex_i8, {{0}, rgba(0, 0, 0, 255)}, {{{0x7E}, rgba(0x7E, 0x7E, 0x7E, 255)}, {{0xFF}, 0xFFFFFFFF}}},
    {"A8", pica_tex_a8, {{0}, 0}, {{{0x7E}, rgba(0, 0, 0, 0x7E)}, {{0xFF}, rgba(0, 0, 0, 255)}}},
    {"IA4",
     pica_tex_ia4,
     {{0}, 0},
     {{{0x5A}, rgba(0x55, 0x55, 0x55, 0xAA)}, {{0xF0}, rgba(255, 255, 255, 0)}, {{0x0F}, rgba(0, 0, 0, 255)}}},
    // Indices 0 and 1 share the texture's first byte, 0x2F: the even index
    // takes the low nibble.
    {"I4",
     pica_tex_i4,
     {{0}, rgba(0, 0, 0, 255)},
     {{{15}, 0xFFFFFFFF}, {{2}, rgba(34, 34, 34, 255)}, {{1}, rgba(17, 17, 17, 255)}, {{8}, rgba(136, 136, 136, 255)}}},
    {"A4",
     pica_tex_a4,
     {{0}, 0},
     {{{9}, rgba(0, 0, 0, 153)},
      {{15}, rgba(0, 0, 0, 255)},
      {{3}, rgba(0, 0, 0, 51)},
      {{0}, 0},
      {{5}, rgba(0, 0, 0, 85)}}},
};

std::vector<u8> build_tile(const TileCase& c) {
    u32 bits = pica_tex_bits(c.format);
    std::vector<u8> tile(64 * bits / 8);
    auto put = [&](u32 index, const std::vector<u8>& raw) {
        if (bits == 4) {
            u8& b = tile[index / 2];
            b = u8(index & 1 ? (b & 0x0F) | raw[0] << 4 : (b & 0xF0) | raw[0]);
        } else {
            std::memcpy(&tile[index * bits / 8], raw.data(), bits / 8);
        }
    };
    for (u32 i = 0; i < 64; i++) put(i, c.background.raw);
    for (size_t k = 0; k < c.placed.size(); k++) put(places[k].index, c.placed[k].raw);
    return tile;
}

TEST(TexDecode, EveryFormatDecodesAKnownTile) {
    for (const TileCase& c : tile_cases) {
        SCOPED_TRACE(c.name);
        put_texture(build_tile(c));
        std::vector<u32> want(64, c.background.word);
        for (size_t k = 0; k < c.placed.size(); k++) want[places[k].row * 8 + places[k].column] = c.placed[k].word;
        std::vector<u32> got = decode(c.format, 8, 8);
        for (u32 i = 0; i < 64; i++)
            EXPECT_EQ(got[i], want[i]) << "column " << i % 8 << ", row " << i / 8 << std::hex << ": 0x" << got[i]
                                       << " for 0x" << want[i];
    }
}

// The truncating widenings, and the nibble times 17.
TEST(TexDecode, NarrowChannelsWidenByTruncation) {
    struct Case {
        u32 format;
        u16 value;
        u32 word;
    };
    const Case cases[] = {
        {pica_tex_rgb565, 32 << 5, rgba(0, 129, 0, 255)},
        {pica_tex_rgb565, 16 << 11, rgba(131, 0, 0, 255)},
        {pica_tex_rgb5a1, 16 << 11, rgba(131, 0, 0, 0)},
        {pica_tex_rgb5a1, 1 << 11 | 1, rgba(8, 0, 0, 255)},
        {pica_tex_rgba4, 0x000F, rgba(0, 0, 0, 255)},
        {pica_tex_rgba4, 0x8000, rgba(136, 0, 0, 0)},
        {pica_tex_rgb565, 62 << 5 | 30, rgba(0, 250, 246, 255)},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes(128);
        bytes[0] = u8(c.value);
        bytes[1] = u8(c.value >> 8);
        put_texture(bytes);
        EXPECT_EQ(decode(c.format, 8, 8)[7 * 8], c.word) << "format " << c.format << ", value " << c.value;
        EXPECT_EQ(pica_tex_texel(texture_address, c.format, 8, 0, 0), c.word);
    }
}

// ---- ETC1 and ETC1A4 by hand

constexpr u64 block(u32 header, u32 indices) {
    return u64(header) << 32 | indices;
}

// Block 0: individual colours (136, 68, 0) and (34, 255, 204), tables 0 and
// 1, no flip; place 0 uses +8, place 9 -5, place 15 -17, the rest +2 / +5.
// Block 1: differential, first colour 31, 0, 16 (255, 0, 132), differences
// -4, +3, 0 (222, 24, 132), tables 7 and 2, flipped; place 0 -183, place 4
// +183, place 2 -9, place 7 -29, the rest +47 / +9. It clamps both ways.
// Block 2: all zero: (2, 2, 2) everywhere. Block 3: individual white over
// black, flipped, every index +8.
const u64 etc_blocks[4] = {block(0x824F0C04, 0x82008001), block(0xFC0380EB, 0x00850091), block(0, 0),
                           block(0xF0F0F001, 0x0000FFFF)};

std::vector<u32> etc_expected() {
    const u32 a0 = rgba(138, 70, 2, 255), a1 = rgba(144, 76, 8, 255);
    const u32 b0 = rgba(39, 255, 209, 255), b2 = rgba(29, 250, 199, 255), b3 = rgba(17, 238, 187, 255);
    const u32 c0 = rgba(255, 47, 179, 255), c1 = rgba(255, 183, 255, 255), c3 = rgba(72, 0, 0, 255);
    const u32 d0 = rgba(231, 33, 141, 255), d2 = rgba(213, 15, 123, 255), d3 = rgba(193, 0, 103, 255);
    const u32 e = rgba(2, 2, 2, 255), f0 = rgba(255, 255, 255, 255), f1 = rgba(8, 8, 8, 255);
    return {
        e,  e,  e,  e,  f1, f1, f1, f1,  // layout row 7
        e,  e,  e,  e,  f1, f1, f1, f1,  //
        e,  e,  e,  e,  f0, f0, f0, f0,  //
        e,  e,  e,  e,  f0, f0, f0, f0,  // layout row 4
        a0, a0, b0, b3, d0, d3, d0, d0,  // layout row 3
        a0, a0, b0, b0, d2, d0, d0, d0,  //
        a0, a0, b2, b0, c0, c0, c0, c0,  //
        a1, a0, b0, b0, c3, c1, c0, c0,  // layout row 0
    };
}

TEST(TexDecode, Etc1TileOfFourBlocks) {
    std::vector<u8> bytes(32);
    std::memcpy(bytes.data(), etc_blocks, 32);
    put_texture(bytes);
    EXPECT_EQ(decode(pica_tex_etc1, 8, 8), etc_expected());
}

TEST(TexDecode, Etc1a4AlphaNibbleFollowsTheTexelsPlace) {
    // Block 0 all ones (255), block 1 place p holds p (p x 17), block 2
    // zero, block 3 every nibble 1 (17).
    const u64 alpha[4] = {~0ull, 0xFEDCBA9876543210ull, 0, 0x1111111111111111ull};
    std::vector<u8> bytes(64);
    for (int j = 0; j < 4; j++) {
        std::memcpy(&bytes[j * 16], &alpha[j], 8);
        std::memcpy(&bytes[j * 16 + 8], &etc_blocks[j], 8);
    }
    put_texture(bytes);
    std::vector<u32> want = etc_expected();
    for (u32 row = 0; row < 8; row++) {
        for (u32 col = 0; col < 8; col++) {
            u32 x = col % 4, y = (7 - row) % 4;
            u32 j = (7 - row) / 4 * 2 + col / 4;
            u32 a = j == 0 ? 255 : j == 1 ? (4 * x + y) * 17 : j == 2 ? 0 : 17;
            want[row * 8 + col] = (want[row * 8 + col] & 0xFFFFFF) | a << 24;
        }
    }
    EXPECT_EQ(decode(pica_tex_etc1a4, 8, 8), want);
}

// ---- Layout and paths

TEST(TexDecode, FirstOutputRowIsTheLastLayoutRow) {
    // 8 x 16 RGBA8: the second tile row starts at byte 256; its texel (0, 7)
    // (Morton index 42) is layout row 15, the image's top row.
    std::vector<u8> bytes(512);
    const u8 texel[4] = {0x01, 0x02, 0x03, 0x04};
    std::memcpy(&bytes[256 + 42 * 4], texel, 4);
    std::memcpy(&bytes[0], texel, 4);  // layout row 0: the bottom row
    put_texture(bytes);
    std::vector<u32> got = decode(pica_tex_rgba8, 8, 16);
    EXPECT_EQ(got[0], rgba(4, 3, 2, 1));
    EXPECT_EQ(got[15 * 8], rgba(4, 3, 2, 1));
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[7 * 8], 0u);
}

TEST(TexDecode, ASideOfZeroWritesNothing) {
    std::vector<u32> out(64, sentinel);
    pica_tex_decode(texture_address, pica_tex_rgba8, 0, 8, out.data());
    pica_tex_decode(texture_address, pica_tex_etc1, 8, 0, out.data());
    pica_tex_decode(texture_address, 15, 0, 0, out.data());
    EXPECT_EQ(out, std::vector<u32>(64, sentinel));
}

TEST(TexDecode, NoFormatGivesMagenta) {
    for (u32 format : {14u, 15u, 200u}) {
        EXPECT_EQ(decode(format, 8, 8), std::vector<u32>(64, pica_tex_magenta));
        EXPECT_EQ(decode(format, 12, 4), std::vector<u32>(48, pica_tex_magenta));
        EXPECT_EQ(pica_tex_texel(texture_address, format, 8, 1, 1), pica_tex_magenta);
    }
}

// Sides that are not whole tiles go texel by texel through the same layout.
TEST(TexDecode, PartTilesDecodeTexelByTexel) {
    std::vector<u8> bytes = random_bytes(4096, 7);
    const u8 first[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(&bytes[0], first, 4);
    // Texel (8, 0) of a 12-wide texture is Morton index 0 of the tile right
    // of the first: 64 texels on.
    const u8 right[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    std::memcpy(&bytes[256], right, 4);
    put_texture(bytes);

    std::vector<u32> a = decode(pica_tex_rgba8, 8, 4);
    EXPECT_EQ(a[3 * 8 + 0], rgba(0x44, 0x33, 0x22, 0x11));
    std::vector<u32> b = decode(pica_tex_rgba8, 12, 8);
    EXPECT_EQ(b[7 * 12 + 0], rgba(0x44, 0x33, 0x22, 0x11));
    EXPECT_EQ(b[7 * 12 + 8], rgba(0xD4, 0xC3, 0xB2, 0xA1));

    for (u32 format = 0; format < pica_tex_format_count; format++) {
        for (auto [w, h] : {std::pair{8u, 4u}, {12u, 8u}, {5u, 3u}, {20u, 12u}}) {
            std::vector<u32> got = decode(format, w, h);
            for (u32 y = 0; y < h; y++)
                for (u32 x = 0; x < w; x++)
                    ASSERT_EQ(got[(h - 1 - y) * w + x], pica_tex_texel(texture_address, format, w, x, y))
                        << "format " << format << ", " << w << "x" << h << ", texel " << x << "," << y;
        }
    }
}

// The tile decoder and the single-texel path are two readings of one
// layout: they agree texel for texel on any bytes.
TEST(TexDecode, TilesAgreeWithSingleTexels) {
    put_texture(random_bytes(32 * 24 * 4, 11));
    for (u32 format = 0; format < pica_tex_format_count; format++) {
        std::vector<u32> got = decode(format, 32, 24);
        for (u32 y = 0; y < 24; y++)
            for (u32 x = 0; x < 32; x++)
                ASSERT_EQ(got[(23 - y) * 32 + x], pica_tex_texel(texture_address, format, 32, x, y))
                    << "format " << format << ", texel " << x << "," << y;
    }
}

// The texel functions the software sampler calls are a third reading of the
// layout; they span exactly the bytes a texture's texels may take.
TEST(TexDecode, TexelFunctionsAgreeWithSingleTexels) {
    put_texture(random_bytes(32 * 24 * 4, 13));
    const u8* data = guest_mem_range(texture_address, 32 * 24 * 4);
    for (u32 format = 0; format < pica_tex_format_count; format++) {
        PicaTexelFn fn = pica_tex_texel_fn(format);
        ASSERT_NE(fn, nullptr);
        for (auto [w, h] : {std::pair{32u, 24u}, {12u, 8u}, {5u, 3u}}) {
            u64 span = 0;
            ASSERT_TRUE(pica_tex_span(format, w, h, &span));
            // Sides rounded up to whole tiles.
            EXPECT_EQ(span, u64((w + 7) / 8 * 8) * ((h + 7) / 8 * 8) * pica_tex_bits(format) / 8);
            for (u32 y = 0; y < h; y++)
                for (u32 x = 0; x < w; x++)
                    ASSERT_EQ(fn(data, w, x, y), pica_tex_texel(texture_address, format, w, x, y))
                        << "format " << format << ", " << w << "x" << h << ", texel " << x << "," << y;
        }
    }
    u64 span = 0;
    EXPECT_EQ(pica_tex_texel_fn(14), nullptr);
    EXPECT_FALSE(pica_tex_span(15, 8, 8, &span));
}

TEST(TexDecode, APartDecodesOnlyItsOwnTileRows) {
    // 16 x 8 has one tile row: from part 1 with step 2 nothing is written.
    std::vector<u8> bytes = random_bytes(16 * 32 * 4, 3);
    std::vector<u32> out(16 * 8, sentinel);
    pica_tex_decode_tiles(bytes.data(), pica_tex_rgba8, 16, 8, out.data(), 1, 2);
    EXPECT_EQ(out, std::vector<u32>(16 * 8, sentinel));
    // 16 x 32 has four: part 1 of 2 writes tile rows 1 and 3, the output
    // rows 16-23 and 0-7.
    out.assign(16 * 32, sentinel);
    pica_tex_decode_tiles(bytes.data(), pica_tex_rgba8, 16, 32, out.data(), 1, 2);
    for (u32 row = 0; row < 32; row++) {
        bool own = row < 8 || (row >= 16 && row < 24);
        for (u32 x = 0; x < 16; x++) ASSERT_EQ(out[row * 16 + x] != sentinel, own) << "row " << row;
    }
}

TEST(TexDecode, SmallTexturesStayOnTheCallerAndLargeOnesUseThePool) {
    put_texture(std::vector<u8>(128 * 128 * 4));
    u32 before = gpu_pool_generation();
    decode(pica_tex_rgba8, 64, 64);
    decode(pica_tex_rgba8, 8, 2040);  // 16320 texels
    EXPECT_EQ(gpu_pool_generation(), before);
    decode(pica_tex_rgba8, 128, 128);  // exactly 16384
    EXPECT_EQ(gpu_pool_generation(), before + 1);
}

// With the pool 32 parts share out the tile rows; the image must not tell
// that it was made by 32 threads rather than one.
TEST(TexDecode, ThirtyTwoWorkersGiveTheSameImageAsOne) {
    const u32 w = 256, h = 96;  // 12 tile rows: some parts have none
    std::vector<u8> bytes = random_bytes(w * h * 4, 5);
    put_texture(bytes);
    for (u32 format = 0; format < pica_tex_format_count; format++) {
        std::vector<u32> one(w * h, sentinel);
        pica_tex_decode_tiles(bytes.data(), format, w, h, one.data(), 0, 1);
        u32 before = gpu_pool_generation();
        EXPECT_EQ(decode(format, w, h), one) << "format " << format;
        EXPECT_EQ(gpu_pool_generation(), before + 1);
    }
    const u32 tall = 1024;  // 128 tile rows: every part has four
    bytes = random_bytes(64 * tall * 4, 6);
    put_texture(bytes);
    std::vector<u32> one(64 * tall, sentinel);
    pica_tex_decode_tiles(bytes.data(), pica_tex_etc1a4, 64, tall, one.data(), 0, 1);
    EXPECT_EQ(decode(pica_tex_etc1a4, 64, tall), one);
}

// ---- Textures that leave guest memory

TEST(TexDecode, ATextureRunningPastGuestMemoryIsMagentaAndSaidOnce) {
    // The last 256 bytes of the space hold an 8x8 RGBA8 texture exactly.
    std::vector<u8> top(256, 0);
    top[0] = 0x80;
    put_texture(top, 0xFFFFFF00u);
    testing::internal::CaptureStderr();
    std::vector<u32> fits = decode(pica_tex_rgba8, 8, 8, 0xFFFFFF00u);
    std::vector<u32> past = decode(pica_tex_rgba8, 16, 16, 0xFFFFFF00u);
    u32 texel_past = pica_tex_texel(0xFFFFFF00u, pica_tex_rgba8, 16, 8, 0);
    for (int i = 0; i < 12; i++) decode(pica_tex_etc1, 8, 8, 0xFFFFFFF0u);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(fits[7 * 8], rgba(0, 0, 0, 0x80));
    EXPECT_EQ(past, std::vector<u32>(256, pica_tex_magenta));
    EXPECT_EQ(texel_past, pica_tex_magenta);
    EXPECT_NE(log.find("pica: the 16x16 texture of format 0 at 0xFFFFFF00 does not lie inside guest memory; it is "
                       "drawn magenta\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("pica: texel (8, 0) of the format 0 texture at 0xFFFFFF00"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8) << log;
    EXPECT_NE(log.find("(no more of these)\n"), std::string::npos) << log;
}

}  // namespace
