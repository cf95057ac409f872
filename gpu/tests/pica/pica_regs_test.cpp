/*
 * Pins down the number and address conversions of the pica register code with tables of known
 * inputs and outputs. Each test passes its cases straight to the conversions and shares no state
 * with the others. Widened values are compared mostly as bit patterns, while float24 results are
 * checked against expected words and by a round trip.
 */
#include "gpu/pica/pica_regs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace {

// As floats, 0 equals -0 and a NaN equals nothing, so results that must keep a sign or a NaN
// payload are compared as bits.
u32 bits_of(f32 f) {
    return std::bit_cast<u32>(f);
}

// A float24 exponent is biased by 63, and its 16-bit mantissa moves up by 7 bits: 0x7F0001 becomes
// 0x7F800080. An exponent of zero is still a normal number unless the mantissa is zero too, so
// 0x000001 gets the single exponent 0 - 63 + 127 = 64.
TEST(PicaNumbers, FormatsWidenExactly) {
    struct Case {
        const char* what;
        f32 (*convert)(u32);
        u32 in;
        u32 out;  // the single's bit pattern
    } cases[] = {
        {"f24 one", pica_f24_to_f32, 0x3F0000, 0x3F800000},
        {"f24 minus one", pica_f24_to_f32, 0xBF0000, 0xBF800000},
        {"f24 zero", pica_f24_to_f32, 0x000000, 0x00000000},
        {"f24 minus zero", pica_f24_to_f32, 0x800000, 0x80000000},
        {"f24 infinity", pica_f24_to_f32, 0x7F0000, 0x7F800000},
        {"f24 NaN", pica_f24_to_f32, 0x7F0001, 0x7F800080},
        {"f24 no denormal", pica_f24_to_f32, 0x000001, 0x20000080},  // 2^-63 x (1 + 2^-16)
        {"f24 high bits ignored", pica_f24_to_f32, 0xFF3F0000, 0x3F800000},
        {"f16 one", pica_f16_to_f32, 0x3C00, 0x3F800000},
        {"f16 infinity", pica_f16_to_f32, 0x7C00, 0x7F800000},
        {"f16 no denormal", pica_f16_to_f32, 0x0001, 0x38002000},  // 2^-15 x (1 + 2^-10)
        {"f16 minus zero", pica_f16_to_f32, 0x8000, 0x80000000},
        {"f20 one", pica_f20_to_f32, 0x3F000, 0x3F800000},
        {"f20 minus two", pica_f20_to_f32, 0xC0000, 0xC0000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bits_of(c.convert(c.in)), c.out);
    }
    EXPECT_EQ(pica_f24_to_f32(0x000001), std::ldexp(1.0f + std::ldexp(1.0f, -16), -63));
}

// 120 is 1.875 x 2^6, so its exponent is 6 + 63 = 0x45 and its mantissa 0.875 x 65536 = 0xE000,
// together 0x45E000.
TEST(PicaNumbers, SinglesToFloat24) {
    struct Case {
        f32 in;
        u32 out;
    } cases[] = {
        {120.0f, 0x45E000},
        {200.0f, 0x469000},
        {-1.0f, 0xBF0000},
        {1.0f, 0x3F0000},
        {1e-30f, 0x000000},   // below the smallest float24: zero
        {-1e-30f, 0x800000},  // with its sign
        {1e30f, 0x7F0000},
        {-INFINITY, 0xFF0000},                     // above the largest: infinity
        {1.0f + std::ldexp(1.0f, -17), 0x3F0000},  // the mantissa is truncated
        {std::ldexp(1.0f, -62), 0x010000},         // exponent 65, the smallest kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(pica_f32_to_f24(c.in), c.out);
    }
    // Every float24 with an exponent from 1 to 126 comes back unchanged.
    for (u32 v : {0x010000u, 0x3F1234u, 0x7EFFFFu, 0xC00001u})
        EXPECT_EQ(pica_f32_to_f24(pica_f24_to_f32(v)), v) << std::hex << v;
}

// Two ranges map, each by a fixed offset, and the addresses just outside them give 0. For example,
// 0x18600000 + 0x07000000 = 0x1F600000.
TEST(PicaNumbers, PhysicalToGuestAddresses) {
    struct Case {
        u32 pa, va;
    } cases[] = {
        {0x18000000, 0x1F000000}, {0x18E1FFF8, 0x1FE1FFF8}, {0x18E20000, 0},          {0x17FFFFF8, 0},
        {0x20000000, 0x14000000}, {0x27FFFFF8, 0x1BFFFFF8}, {0x28000000, 0},          {0x1FFFFFF8, 0},
        {0x00000000, 0},          {0xFFFFFFF8, 0},          {0x18600000, 0x1F600000},
    };
    for (const Case& c : cases) EXPECT_EQ(pica_pa_to_va(c.pa), c.va) << std::hex << c.pa;
}

TEST(PicaNumbers, PackedFloat24Vectors) {
    // w, z, y, x packed most significant first over three words.
    const u32 ones[3] = {0x3F00003F, 0x00003F00, 0x003F0000};
    PicaVec4 v = pica_unpack_f24x4(ones);
    for (int i = 0; i < 4; i++) EXPECT_EQ(v.c[i], 1.0f);

    // x = 1, y = -1, z = 2, w = -0.
    const u32 x = 0x3F0000, y = 0xBF0000, z = 0x400000, w = 0x800000;
    // z and y each straddle two words; these come to 0x80000040, 0x0000BF00 and 0x003F0000. Four
    // different components reveal a swap that the vector of ones cannot.
    const u32 words[3] = {w << 8 | z >> 16, (z & 0xFFFF) << 16 | y >> 8, (y & 0xFF) << 24 | x};
    v = pica_unpack_f24x4(words);
    EXPECT_EQ(v.c[0], 1.0f);
    EXPECT_EQ(v.c[1], -1.0f);
    EXPECT_EQ(v.c[2], 2.0f);
    EXPECT_EQ(bits_of(v.c[3]), 0x80000000u);
}

}  // namespace
