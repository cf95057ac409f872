// ETC1 against the Android ETC1 codec (Debian's android-libetc1-dev), which
// no one here wrote. It reads standard ETC1 images: blocks in raster order,
// each the 64-bit block word in big-endian byte order, pixels top row first
// with place p = 4x + y. Our blocks are the same words little-endian, four
// to a tile, their rows counted upwards.
#include <etc1.h>
#include <gtest/gtest.h>

#include <vector>

#include "gpu/pica/tex.h"
#include "tex_test_support.h"

using namespace tex_test;

namespace {

// The block at column bx, row by of blocks (rows counted upwards) of a
// texture `width` wide: its number in our layout.
u32 block_number(u32 width, u32 bx, u32 by) {
    return ((by / 2) * (width / 8) + bx / 2) * 4 + (by % 2) * 2 + bx % 2;
}

// Decodes the blocks (words, in raster order of block columns and upward
// block rows) both ways and compares every texel's colour; with alpha4 the
// texture is ETC1A4 with the given alpha words, checked by the nibble rule.
void compare(const std::vector<u64>& words, u32 width, u32 height, const std::vector<u64>* alpha = nullptr) {
    u32 bw = width / 4, bh = height / 4;
    ASSERT_EQ(words.size(), size_t(bw) * bh);
    u32 block_bytes = alpha ? 16 : 8;
    std::vector<u8> ours(words.size() * block_bytes);
    // Our texel (x, layout row y) is the reference's pixel (x, row y): the
    // place 4x + y names the same index bits in both. Our output holds
    // layout row y at row height - 1 - y.
    std::vector<u8> theirs(words.size() * 8);
    for (u32 by = 0; by < bh; by++) {
        for (u32 bx = 0; bx < bw; bx++) {
            u64 w = words[by * bw + bx];
            u32 n = block_number(width, bx, by);
            if (alpha) std::memcpy(&ours[n * 16], &(*alpha)[by * bw + bx], 8);
            std::memcpy(&ours[n * block_bytes + (alpha ? 8 : 0)], &w, 8);
            for (int i = 0; i < 8; i++) theirs[(by * bw + bx) * 8 + i] = u8(w >> (56 - 8 * i));
        }
    }
    put_texture(ours);
    std::vector<u32> got(size_t(width) * height);
    pica_tex_decode(texture_address, alpha ? pica_tex_etc1a4 : pica_tex_etc1, width, height, got.data());
    std::vector<u8> want(size_t(width) * height * 3);
    ASSERT_EQ(etc1_decode_image(theirs.data(), want.data(), width, height, 3, width * 3), 0);
    for (u32 y = 0; y < height; y++) {
        for (u32 x = 0; x < width; x++) {
            const u8* t = &want[(y * width + x) * 3];
            u32 a = 255;
            if (alpha) a = u32((*alpha)[(y / 4) * bw + x / 4] >> (4 * (4 * (x % 4) + y % 4)) & 15) * 17;
            u32 word = got[(height - 1 - y) * width + x];
            ASSERT_EQ(word, rgba(t[0], t[1], t[2], a))
                << "texel " << x << "," << y << " of block " << std::hex << words[(y / 4) * bw + x / 4];
        }
    }
}

// Headers over the cases that matter: both modes, both flips, every
// modifier table in either sub-block, differences of each sign and at the
// ends (first colour 0 or 31), colours that clamp, and index patterns with
// every value in every place.
TEST(TexEtc1Reference, TableOfBlocks) {
    const u32 headers[] = {
        0x00000000, 0x824F0C04, 0xFC0380EB, 0xF0F0F001, 0xFFFFFFFF, 0xFFFFFFFE, 0x00000002, 0x00000003,
        0x07070702, 0xF8F8F8E2, 0x84848413, 0x7B7B7BFF, 0x123456E0, 0x9ABCDE1C, 0xFF00FF82, 0x00FF00FD,
        0x5A5A5A24, 0xA5A5A548, 0x0F0F0F6C, 0x3C3C3CB5, 0xC3C3C3D9, 0x81818190, 0x18181800, 0xE7E7E7FF,
    };
    const u32 indices[] = {0x00000000, 0xFFFFFFFF, 0x0000FFFF, 0xFFFF0000,
                           0x5A5AA5A5, 0x12345678, 0xF0F00F0F, 0x8001FF00};
    std::vector<u64> words;
    for (u32 h : headers)
        for (u32 i : indices) words.push_back(u64(h) << 32 | i);
    // 24 x 8 blocks: 96 x 32 texels.
    compare(words, 96, 32);
}

TEST(TexEtc1Reference, RandomBlocks) {
    const u32 width = 128, height = 64;
    std::vector<u8> raw = random_bytes(width * height / 16 * 8, 2024);
    std::vector<u64> words(width * height / 16);
    std::memcpy(words.data(), raw.data(), raw.size());
    compare(words, width, height);
}

TEST(TexEtc1Reference, RandomEtc1a4Blocks) {
    const u32 width = 64, height = 32;
    std::vector<u8> raw = random_bytes(width * height / 16 * 16, 77);
    std::vector<u64> words(width * height / 16), alpha(width * height / 16);
    std::memcpy(words.data(), raw.data(), words.size() * 8);
    std::memcpy(alpha.data(), raw.data() + words.size() * 8, alpha.size() * 8);
    compare(words, width, height, &alpha);
}

}  // namespace
