// Texture-pack hashes: CityHash64 1.1, the legacy image, ETC1 texels
// against the Android codec, the dumps' texel conversion against the GPU's
// decoder, and resolution through the alias table.
#include <etc1.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "content/texpack.h"
#include "content/texpack_internal.h"
#include "gpu/pica/tex.h"
#include "texpack_fixture.h"

namespace {

// The data of CityHash's own test: 1 MiB from its generator.
const std::vector<u8>& city_test_data() {
    static const std::vector<u8> data = [] {
        std::vector<u8> d(1 << 20);
        const u64 k0 = 0xc3a5c85c97cb3127ULL;
        u64 a = 9, b = 777;
        for (size_t i = 0; i < d.size(); i++) {
            a += b;
            b += a;
            a = (a ^ (a >> 41)) * k0;
            b = (b ^ (b >> 41)) * k0 + i;
            d[i] = u8(b >> 37);
        }
        return d;
    }();
    return data;
}

TEST(CityHash64, PublishedVectors) {
    const auto& d = city_test_data();
    // The published table's first rows: offset i * i, length i.
    EXPECT_EQ(city_hash64(d.data(), 0), 0x9AE16A3B2F90404FULL);
    EXPECT_EQ(city_hash64(d.data() + 1, 1), 0x541150E87F415E96ULL);
}

// The shared CityHash64 1.1 vectors (input byte i = (i * 131 + 7) mod 256,
// the first LEN bytes), every row of the file.
TEST(CityHash64, TheVectorsFile) {
    std::ifstream in(CITYHASH_VECTORS);
    ASSERT_TRUE(in) << "cannot open " << CITYHASH_VECTORS;
    std::vector<u8> input(1 << 17);
    for (size_t i = 0; i < input.size(); i++) input[i] = u8((i * 131 + 7) % 256);
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t length = 0;
        unsigned long long want = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%zu %llx", &length, &want), 2) << line;
        ASSERT_LE(length, input.size()) << line;
        // An exact-sized copy: a read past the end shows under ASan.
        std::unique_ptr<u8[]> copy(new u8[length ? length : 1]);
        std::memcpy(copy.get(), input.data(), length);
        EXPECT_EQ(city_hash64(copy.get(), length), u64(want)) << "length " << length;
        rows++;
    }
    EXPECT_GE(rows, 30) << "the file lost its rows";
}

// Each length class of the algorithm (0, 1-3, 4-7, 8-16, 17-32, 33-64, the
// 64-byte loop once, twice and many times): values this implementation gave
// once checked against the published rows above, so a change of any path is
// caught.
TEST(CityHash64, EveryLengthClassKeepsItsValue) {
    const auto& d = city_test_data();
    struct Case {
        size_t offset, length;
        u64 hash;
    };
    const Case cases[] = {
        {4, 2, 0x0f3786a4b25827c1ULL},
        {9, 3, 0xef923a7a1af78eabULL},
        {16, 4, 0x11df592596f41d88ULL},
        {49, 7, 0x1b5a063fb4c7f9f1ULL},
        {64, 8, 0xa0f10149a0e538d6ULL},
        {256, 16, 0x03ead5f21d344056ULL},
        {289, 17, 0x6abbfde37ee03b5bULL},
        {1024, 32, 0x0782fa1b08b475e7ULL},
        {1089, 33, 0xc5dc19b876d37a80ULL},
        {4096, 64, 0xe88419922b87176fULL},
        {4225, 65, 0x105191e0ec8f7f60ULL},
        {16384, 128, 0xb2e23e8116c2ba9fULL},
        {0, size_t(1) << 20, 0x5fb5e48ac7b7fa4fULL},
    };
    for (const Case& c : cases) {
        // An exact-sized copy: a read past the end shows under ASan.
        std::unique_ptr<u8[]> copy(new u8[c.length ? c.length : 1]);
        std::memcpy(copy.get(), d.data() + c.offset, c.length);
        const u64 got = city_hash64(copy.get(), c.length);
        EXPECT_EQ(got, city_hash64(d.data() + c.offset, c.length));
        EXPECT_EQ(got, c.hash) << "length " << c.length;
    }
}

TEST(CityHash64, EveryLengthUpTo300ReadsOnlyItsBytes) {
    const auto& d = city_test_data();
    std::vector<u64> seen;
    for (size_t len = 0; len <= 300; len++) {
        std::unique_ptr<u8[]> copy(new u8[len ? len : 1]);
        std::memcpy(copy.get(), d.data() + 7, len);
        const u64 h = city_hash64(copy.get(), len);
        EXPECT_EQ(h, city_hash64(d.data() + 7, len));
        seen.push_back(h);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "two lengths gave one hash";
}

TEST(TexpackBits, TheTableOfEveryFormat) {
    const u32 want[15] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0};
    for (u32 f = 0; f < 15; f++) EXPECT_EQ(texpack_bits(f), want[f]) << f;
    EXPECT_EQ(texpack_texture_bytes(64, 32, 12), 64u * 32 / 2);
}

// The legacy image by hand: stored row y of the texture is image row
// h - 1 - y, column x, its n raw bytes.
std::vector<u8> legacy_image_by_hand(const std::vector<u8>& tex, u32 w, u32 h, u32 bits) {
    const u32 n = bits / 8;
    std::vector<u8> image(size_t(w) * h * n);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++)
            std::memcpy(&image[(size_t(h - 1 - y) * w + x) * n], &tex[tp_tiled_offset(w, x, y, bits)], n);
    return image;
}

TEST(TexpackLegacyHash, RgbaAndRgb565HashTheirRawTexelsRowsReversed) {
    std::mt19937 rng(5);
    for (u32 format : {0u, 3u}) {
        const u32 bits = texpack_bits(format), w = 24, h = 16;
        std::vector<u8> tex(size_t(w) * h * bits / 8);
        for (u8& b : tex) b = u8(rng());
        const auto image = legacy_image_by_hand(tex, w, h, bits);
        ASSERT_EQ(image.size(), size_t(w) * h * (format == 0 ? 4 : 2));
        EXPECT_EQ(texpack_legacy_hash(tex.data(), w, h, format), city_hash64(image.data(), image.size())) << format;
        // Not the hash of the bytes as stored.
        EXPECT_NE(texpack_legacy_hash(tex.data(), w, h, format), city_hash64(tex.data(), tex.size()));
    }
}

// The legacy image of any format as its rules give it, written here: texel
// (x, stored row y) at image row h - 1 - y; formats 0 to 4 their raw bytes,
// the others four bytes (ETC1's colour from the Android codec).
std::vector<u8> legacy_image_of(const std::vector<u8>& tex, u32 w, u32 h, u32 format) {
    const u32 bits[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    const u32 out[14] = {4, 3, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    const u32 n = out[format];
    std::vector<u8> image(size_t(w) * h * n, 0);
    for (u32 ty = 0; ty < h / 8; ty++)
        for (u32 tx = 0; tx < w / 8; tx++) {
            const u8* tile = &tex[(size_t(ty) * (w / 8) + tx) * 64 * bits[format] / 8];
            for (u32 y = 0; y < 8; y++)
                for (u32 x = 0; x < 8; x++) {
                    const u32 m = tp_morton_x[x] + tp_morton_y[y];
                    u8* p = &image[(size_t(h - 1 - (8 * ty + y)) * w + 8 * tx + x) * n];
                    const u8* t = tile + m * bits[format] / 8;
                    auto set = [&](u32 r, u32 g, u32 b, u32 a) {
                        p[0] = u8(r);
                        p[1] = u8(g);
                        p[2] = u8(b);
                        p[3] = u8(a);
                    };
                    if (format <= 4) {
                        std::memcpy(p, t, n);
                    } else if (format == 5) {  // IA8: alpha first, then intensity
                        set(t[1], t[1], t[1], t[0]);
                    } else if (format == 6) {  // HILO8
                        set(t[1], t[0], 0, 255);
                    } else if (format == 7) {
                        set(t[0], t[0], t[0], 255);
                    } else if (format == 8) {
                        set(0, 0, 0, t[0]);
                    } else if (format == 9) {  // IA4: intensity in the high nibble
                        set((t[0] >> 4) * 17, (t[0] >> 4) * 17, (t[0] >> 4) * 17, (t[0] & 15) * 17);
                    } else if (format <= 11) {  // I4, A4: the even texel in the low nibble
                        const u8 b = tile[m / 2];
                        const u32 v = ((m & 1) ? b >> 4 : b & 15) * 17;
                        if (format == 10)
                            set(v, v, v, 255);
                        else
                            set(0, 0, 0, v);
                    } else {  // ETC1, ETC1A4: 4x4 blocks top left, top right, bottom left, bottom right
                        const u32 block_bytes = format == 13 ? 16 : 8;
                        const u8* block = tile + ((y / 4) * 2 + x / 4) * block_bytes;
                        u64 colour = 0, alpha = 0;
                        std::memcpy(&colour, block + (format == 13 ? 8 : 0), 8);
                        std::memcpy(&alpha, block, 8);
                        u8 be[8], rgb[4 * 4 * 3];
                        for (int i = 0; i < 8; i++) be[i] = u8(colour >> (56 - 8 * i));
                        etc1_decode_block(be, rgb);
                        const u8* c = &rgb[((y % 4) * 4 + x % 4) * 3];
                        set(c[0], c[1], c[2], format == 13 ? ((alpha >> (4 * ((x % 4) * 4 + y % 4))) & 15) * 17 : 255);
                    }
                }
        }
    return image;
}

TEST(TexpackLegacyHash, EveryFormatHashesItsImageByItsRules) {
    std::mt19937 rng(17);
    const u32 w = 16, h = 24;
    for (u32 format = 0; format < 14; format++) {
        std::vector<u8> tex(size_t(w) * h * texpack_bits(format) / 8);
        for (u8& b : tex) b = u8(rng());
        const auto image = legacy_image_of(tex, w, h, format);
        EXPECT_EQ(texpack_legacy_hash(tex.data(), w, h, format), city_hash64(image.data(), image.size()))
            << "format " << format;
    }
}

TEST(TexpackLegacyHash, SidesBelowEightHashAZeroImage) {
    const std::vector<u8> tex(4 * 8 * 4, 0xAB);
    const std::vector<u8> zero(4 * 8 * 4, 0);
    EXPECT_EQ(texpack_legacy_hash(tex.data(), 4, 8, 0), city_hash64(zero.data(), zero.size()));
}

TEST(TexpackEtc1, EveryTexelOfRandomBlocksAgreesWithTheAndroidCodec) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 2000; round++) {
        u64 word = rng();
        if (round < 4) word = (word & ~(3ULL << 32)) | (u64(round) << 32);  // each flip and mode
        u8 be[8];
        for (int i = 0; i < 8; i++) be[i] = u8(word >> (56 - 8 * i));
        u8 want[4 * 4 * 3];
        etc1_decode_block(be, want);
        for (u32 y = 0; y < 4; y++)
            for (u32 x = 0; x < 4; x++) {
                u8 got[3];
                etc1_decode_pixel(word, x, y, got);
                const u8* t = &want[(y * 4 + x) * 3];
                ASSERT_EQ(std::memcmp(got, t, 3), 0) << std::hex << word << " texel " << x << "," << y;
            }
    }
}

// The dumps' texels are the GPU decoder's (which is upright: its row 0 is
// the last stored row), in storage order.
TEST(TexpackDecode, EveryFormatAgreesWithTheGpuDecoderRowsInStorageOrder) {
    std::mt19937 rng(3);
    const u32 w = 16, h = 24;
    for (u32 format = 0; format < 14; format++) {
        std::vector<u8> tex(size_t(w) * h * texpack_bits(format) / 8);
        for (u8& b : tex) b = u8(rng());
        std::vector<u8> ours(size_t(w) * h * 4);
        ASSERT_TRUE(texpack_decode_rgba(tex.data(), w, h, format, ours.data()));
        std::vector<u32> gpu(size_t(w) * h);
        pica_tex_decode_tiles(tex.data(), format, w, h, gpu.data(), 0, 1);
        for (u32 r = 0; r < h; r++)
            for (u32 x = 0; x < w; x++) {
                const u8* p = &ours[(size_t(h - 1 - r) * w + x) * 4];
                const u32 want = gpu[size_t(r) * w + x];
                // The GPU widens 5 and 6 bits by c x 255 / 31 (63); dumps by
                // replicating the high bits, at most 1 apart.
                const int slack = format == 2 || format == 3 ? 1 : 0;
                for (int c = 0; c < 4; c++)
                    ASSERT_LE(std::abs(int(p[c]) - int((want >> (8 * c)) & 0xFF)), slack)
                        << "format " << format << " texel " << x << "," << r << " channel " << c;
            }
    }
    std::vector<u8> out(64 * 4);
    EXPECT_FALSE(texpack_decode_rgba(out.data(), 8, 8, 14, out.data()));
}

TEST(TexpackLegacyHash, Etc1UsesTheDecodedTexels) {
    std::mt19937 rng(9);
    const u32 w = 16, h = 8;
    std::vector<u8> tex(w * h / 2);
    for (u8& b : tex) b = u8(rng());
    std::vector<u8> rgba(w * h * 4);
    texpack_decode_rgba(tex.data(), w, h, 12, rgba.data());
    std::vector<u8> image(w * h * 4);
    for (u32 y = 0; y < h; y++) std::memcpy(&image[(h - 1 - y) * w * 4], &rgba[y * w * 4], w * 4);
    EXPECT_EQ(texpack_legacy_hash(tex.data(), w, h, 12), city_hash64(image.data(), image.size()));
}

TEST(TexpackResolve, AliasesAndTheEarlierPack) {
    const u64 hash = 0x0FF65C8E661011ECULL, alias1 = 0x56FE01C8009B7DD6ULL, alias2 = 0xFF6F671C72BFFFBDULL;
    TexpackTables t;
    EXPECT_EQ(texpack_resolve_locked(t, hash), 0u);
    t.textures[alias1] = "a1";
    t.pack_of[alias1] = 0;
    EXPECT_EQ(texpack_resolve_locked(t, hash), alias1) << "no file of its own: alias 1's";
    t = TexpackTables{};
    t.textures[hash] = "h";
    t.pack_of[hash] = 1;
    t.textures[alias2] = "a2";
    t.pack_of[alias2] = 0;
    EXPECT_EQ(texpack_resolve_locked(t, hash), alias2) << "alias 2's pack was loaded first";
    t.pack_of[alias2] = 1;
    EXPECT_EQ(texpack_resolve_locked(t, hash), hash) << "a tie keeps the texture's own";
    EXPECT_EQ(texpack_resolve_locked(t, 0x1234), 0u);
    // An alias is not resolved backwards.
    EXPECT_EQ(texpack_resolve_locked(t, alias2), alias2);
}

}  // namespace
