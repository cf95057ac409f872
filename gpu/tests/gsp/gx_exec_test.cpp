// GX command execution on guest memory: the pixel formats and the tiled
// layout, the display transfer's conversions, flips and halving averages,
// the texture copy's lines and gaps, memory fills, the interrupts each
// command owes, commands whose ranges leave guest memory, and the VRAM
// dump. No hardware renderer is active, so every command is done by the
// CPU. The expected pixels are worked out by hand from the formats' rules
// (averages truncated). Each test starts from the modules' test resets: the
// switches are read once.
#include "gpu/gsp/gx_exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/pica/pica_regs.h"
#include "gsp_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"

using namespace gspt;

// gtest's names for the records in its messages.
static void PrintTo(GxPixel p, std::ostream* os) {
    *os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}

static void PrintTo(GxIrqPair p, std::ostream* os) {
    *os << "(" << p.first << ", " << p.second << ")";
}

namespace {

constexpr u32 in_at = 0x14400000;
constexpr u32 out_at = 0x14500000;
constexpr u32 vram = 0x1F000000;

u8* mem(u32 address, u32 length) {
    return guest_mem_range(address, length);
}

std::vector<u8> bytes_at(u32 address, u32 length) {
    const u8* p = mem(address, length);
    return std::vector<u8>(p, p + length);
}

void put(u32 address, const std::vector<u8>& bytes) {
    std::memcpy(mem(address, u32(bytes.size())), bytes.data(), bytes.size());
}

void fill(u32 address, u32 length, u8 value) {
    std::memset(mem(address, length), value, length);
}

u32 dims(u32 w, u32 h) {
    return w | h << 16;
}

GxCommand cmd(u32 id, std::vector<u32> words) {
    GxCommand c{};
    c.words[0] = id;
    for (size_t i = 0; i < words.size() && i < 7; i++) c.words[1 + i] = words[i];
    return c;
}

GxIrqPair run(const GxCommand& c) {
    return gx_execute(c, nullptr);
}

// Transfer flags.
constexpr u32 flip = 1u << 0;
constexpr u32 in_linear = 1u << 1;
constexpr u32 raw_copy = 1u << 3;
constexpr u32 same_layout = 1u << 5;
constexpr u32 linear_to_linear = in_linear | same_layout;
constexpr u32 tiled_to_tiled = same_layout;
constexpr u32 tiled_to_linear = 0;
constexpr u32 halve_width = 1u << 24;
constexpr u32 halve_both = 2u << 24;
u32 formats(u32 in, u32 out) {
    return in << 8 | out << 12;
}

GxCommand transfer(u32 in_size, u32 out_size, u32 flags) {
    return cmd(gx_cmd_transfer, {in_at, out_at, in_size, out_size, flags});
}

// An RGBA8 pixel as it lies in memory: A, B, G, R.
std::vector<u8> rgba8(u8 r, u8 g, u8 b, u8 a) {
    return {a, b, g, r};
}

void put_rgba8(u32 address, u64 index, u8 r, u8 g, u8 b, u8 a) {
    put(address + u32(index) * 4, rgba8(r, g, b, a));
}

GxPixel rgba8_at(u32 address, u64 index) {
    return gx_pixel_decode(0, mem(address + u32(index) * 4, 4));
}

class GxExec : public GspKernel {};

}  // namespace

// ---- Pixels and layout

TEST(GxPixels, EachFormatDecodesByItsRule) {
    struct Case {
        u32 format;
        std::vector<u8> bytes;
        GxPixel want;
    };
    const Case cases[] = {
        {0, {0x11, 0x22, 0x33, 0x44}, {0x44, 0x33, 0x22, 0x11}},
        {1, {0x11, 0x22, 0x33}, {0x33, 0x22, 0x11, 255}},
        {2, {0xFF, 0xFF}, {255, 255, 255, 255}},
        {2, {0x00, 0x04}, {0, 129, 0, 255}},          // green 32: 32 x 255 / 63
        {3, {0x00, 0x80}, {131, 0, 0, 0}},            // red 16: 16 x 255 / 31, alpha bit clear
        {3, {0x01, 0x00}, {0, 0, 0, 255}},            // the alpha bit
        {3, {0x3E, 0x00}, {0, 0, 255, 0}},            // blue 31
        {4, {0x34, 0x12}, {17, 34, 51, 68}},          // 0x1234
        {4, {0x0F, 0x00}, {0, 0, 0, 255}},            // nibble 15
        {5, {0x12, 0x34, 0x56, 0x78}, {0, 0, 0, 0}},  // not a transfer format
    };
    for (const Case& c : cases) EXPECT_EQ(gx_pixel_decode(c.format, c.bytes.data()), c.want) << "format " << c.format;
}

TEST(GxPixels, EachFormatEncodesByItsRule) {
    struct Case {
        u32 format;
        GxPixel pixel;
        std::vector<u8> want;  // and one byte after, untouched
    };
    const Case cases[] = {
        {0, {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44, 0xEE}},
        {1, {0x44, 0x33, 0x22, 0x11}, {0x22, 0x33, 0x44, 0xEE}},
        {2, {255, 0, 0, 0}, {0x00, 0xF8, 0xEE}},
        {2, {0, 255, 7, 0}, {0xE0, 0x07, 0xEE}},      // blue 7 >> 3 is 0
        {3, {0, 255, 0, 255}, {0xC1, 0x07, 0xEE}},    // green 31 << 6, alpha
        {3, {255, 0, 255, 127}, {0x3E, 0xF8, 0xEE}},  // alpha 127 >> 7 is 0
        {4, {0x12, 0x34, 0x56, 0x78}, {0x57, 0x13, 0xEE}},
        {5, {1, 2, 3, 4}, {0xEE}},
    };
    for (const Case& c : cases) {
        std::vector<u8> out(c.want.size(), 0xEE);
        gx_pixel_encode(c.format, c.pixel, out.data());
        EXPECT_EQ(out, c.want) << "format " << c.format;
    }
}

TEST(GxPixels, TiledIndicesFollowTilesAndMortonOrder) {
    struct Case {
        u32 x, y, w;
        bool tiled;
        u64 want;
    };
    const Case cases[] = {
        {1, 0, 8, true, 1},    {0, 1, 8, true, 2},    {1, 1, 8, true, 3},          {2, 0, 8, true, 4},
        {0, 2, 8, true, 8},    {7, 7, 8, true, 63},   {8, 0, 16, true, 64},        {0, 8, 16, true, 128},
        {9, 9, 16, true, 195}, {3, 2, 10, false, 23}, {0, 399, 240, false, 95760},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gx_pixel_index(c.x, c.y, c.w, c.tiled), c.want) << c.x << "," << c.y << " in " << c.w;
}

// ---- Display transfers

TEST_F(GxExec, ATiledTwoByTwoHalvedGivesTheTruncatedAveragesOfItsFour) {
    // Tiled: (0, 0), (1, 0), (0, 1), (1, 1) are the first four pixels.
    put_rgba8(in_at, 0, 10, 255, 0, 1);
    put_rgba8(in_at, 1, 11, 255, 0, 2);
    put_rgba8(in_at, 2, 12, 255, 0, 3);
    put_rgba8(in_at, 3, 14, 254, 3, 4);
    fill(out_at, 16, 0xEE);
    EXPECT_EQ(run(transfer(dims(2, 2), dims(2, 2), tiled_to_linear | halve_both | formats(0, 0))),
              (GxIrqPair{gsp_irq_transfer, gsp_irq_none}));
    // 47 / 4, 1019 / 4, 3 / 4, 10 / 4.
    EXPECT_EQ(bytes_at(out_at, 8), (std::vector<u8>{2, 0, 254, 11, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(GxExec, AnOddSideHalvedAveragesOnlyTheSamplesInsideAtItsEdge) {
    // 3 x 3 linear; the output is 4 x 4, so 2 x 2 once halved: its last row
    // has input row 2 and no row 3, its last column column 2 and no column 3.
    const u8 r[3][3] = {{10, 20, 50}, {30, 41, 61}, {100, 103, 7}};
    for (u32 y = 0; y < 3; y++)
        for (u32 x = 0; x < 3; x++) put_rgba8(in_at, y * 3 + x, r[y][x], 0, 0, 255);
    fill(out_at, 20, 0xEE);
    run(transfer(dims(3, 3), dims(4, 4), linear_to_linear | halve_both | formats(0, 0)));
    EXPECT_EQ(rgba8_at(out_at, 0), (GxPixel{25, 0, 0, 255}));   // 101 / 4
    EXPECT_EQ(rgba8_at(out_at, 1), (GxPixel{55, 0, 0, 255}));   // 111 / 2
    EXPECT_EQ(rgba8_at(out_at, 2), (GxPixel{101, 0, 0, 255}));  // 203 / 2
    EXPECT_EQ(rgba8_at(out_at, 3), (GxPixel{7, 0, 0, 255}));
    EXPECT_EQ(bytes_at(out_at + 16, 4), std::vector<u8>(4, 0xEE));
}

TEST_F(GxExec, HalvingTheWidthOnlyAveragesPairsOfColumns) {
    // 3 x 1: the second output pixel has only column 2 inside.
    put_rgba8(in_at, 0, 1, 2, 3, 4);
    put_rgba8(in_at, 1, 2, 5, 3, 7);
    put_rgba8(in_at, 2, 9, 9, 9, 9);
    fill(out_at, 12, 0xEE);
    run(transfer(dims(3, 1), dims(4, 1), linear_to_linear | halve_width | formats(0, 0)));
    EXPECT_EQ(rgba8_at(out_at, 0), (GxPixel{1, 3, 3, 5}));
    EXPECT_EQ(rgba8_at(out_at, 1), (GxPixel{9, 9, 9, 9}));
    EXPECT_EQ(bytes_at(out_at + 8, 4), std::vector<u8>(4, 0xEE));
}

TEST_F(GxExec, ATiledSixteenSquareHalvesIntoATiledEightSquare) {
    // R = x, G = y, B = x + y: output (a, b) averages to 2a, 2b and 2a + 2b + 1
    // (each truncated from a half more); flipped, the rows taken are 15 - 2b
    // and 14 - 2b, so G is 14 - 2b.
    for (bool flipped : {false, true}) {
        for (u32 y = 0; y < 16; y++)
            for (u32 x = 0; x < 16; x++) put_rgba8(in_at, gx_pixel_index(x, y, 16, true), u8(x), u8(y), u8(x + y), 255);
        fill(out_at, 8 * 8 * 4, 0);
        run(transfer(dims(16, 16), dims(16, 16), tiled_to_tiled | halve_both | formats(0, 0) | (flipped ? flip : 0)));
        for (u32 b = 0; b < 8; b++)
            for (u32 a = 0; a < 8; a++) {
                const GxPixel want{u8(2 * a), u8(flipped ? 14 - 2 * b : 2 * b),
                                   u8(2 * a + (flipped ? 15 - 2 * b : 2 * b + 1)), 255};
                ASSERT_EQ(rgba8_at(out_at, gx_pixel_index(a, b, 8, true)), want)
                    << a << "," << b << (flipped ? " flipped" : "");
            }
    }
}

TEST_F(GxExec, AFlippedOnePixelWideTransferWritesTheRowsInReverse) {
    for (u32 y = 0; y < 4; y++) put_rgba8(in_at, y, u8(10 + y), 0, 0, 0);
    run(transfer(dims(1, 4), dims(1, 4), linear_to_linear | flip | formats(0, 0)));
    for (u32 y = 0; y < 4; y++) EXPECT_EQ(rgba8_at(out_at, y).r, 13 - y) << "row " << y;
}

TEST_F(GxExec, ATiledRgba8PictureBecomesALinearRgb8FrameBuffer) {
    // 16 x 8, as the game's colour buffer goes to a screen's frame buffer.
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 16; x++)
            put_rgba8(in_at, gx_pixel_index(x, y, 16, true), u8(x * 16 + y), u8(255 - x), u8(y * 3), 7);
    fill(out_at, 16 * 8 * 3 + 4, 0xEE);
    run(transfer(dims(16, 8), dims(16, 8), tiled_to_linear | formats(0, 1)));
    for (u32 y = 0; y < 8; y++)
        for (u32 x = 0; x < 16; x++)
            ASSERT_EQ(bytes_at(out_at + (y * 16 + x) * 3, 3), (std::vector<u8>{u8(y * 3), u8(255 - x), u8(x * 16 + y)}))
                << x << "," << y;
    EXPECT_EQ(bytes_at(out_at + 16 * 8 * 3, 4), std::vector<u8>(4, 0xEE));
}

TEST_F(GxExec, ALinearPictureGoesIntoASmallerTiledRgb565One) {
    // Only the rows and columns both hold are converted.
    for (u32 y = 0; y < 3; y++)
        for (u32 x = 0; x < 4; x++) put_rgba8(in_at, y * 4 + x, x == 1 ? 255 : 0, y == 2 ? 255 : 0, 0, 255);
    fill(out_at, 128, 0xEE);
    run(transfer(dims(4, 3), dims(2, 8), in_linear | formats(0, 2)));
    auto at = [](u32 x, u32 y) { return bytes_at(out_at + u32(gx_pixel_index(x, y, 2, true)) * 2, 2); };
    EXPECT_EQ(at(0, 0), (std::vector<u8>{0x00, 0x00}));
    EXPECT_EQ(at(1, 0), (std::vector<u8>{0x00, 0xF8}));
    EXPECT_EQ(at(0, 2), (std::vector<u8>{0xE0, 0x07}));
    EXPECT_EQ(at(1, 2), (std::vector<u8>{0xE0, 0xFF}));
    EXPECT_EQ(at(0, 3), (std::vector<u8>{0xEE, 0xEE})) << "input row 3 does not exist";
}

TEST_F(GxExec, ARawCopyMovesTheInputsBytesAsTheyAre) {
    std::vector<u8> in(16);
    for (u32 i = 0; i < 16; i++) in[i] = u8(i * 7 + 1);
    put(in_at, in);
    fill(out_at, 20, 0xEE);
    // 4 x 2 RGB565 is 16 bytes, whatever the layouts, flip and output format.
    run(transfer(dims(4, 2), dims(1, 1), raw_copy | flip | formats(2, 0)));
    EXPECT_EQ(bytes_at(out_at, 16), in);
    EXPECT_EQ(bytes_at(out_at + 16, 4), std::vector<u8>(4, 0xEE));
}

TEST_F(GxExec, AnUnsupportedFormatOrAnEmptyInputWritesNoPixelButStillOwesItsInterrupt) {
    struct Case {
        u32 in_size, flags;
        const char* line;
    };
    const Case cases[] = {
        {dims(2, 2), formats(5, 0), "gsp: DisplayTransfer with unsupported format 5->0\n"},
        {dims(2, 2), formats(0, 7), "gsp: DisplayTransfer with unsupported format 0->7\n"},
        {dims(0, 2), formats(1, 2), "gsp: DisplayTransfer with unsupported format 1->2\n"},
        {dims(2, 0), raw_copy, "gsp: DisplayTransfer with unsupported format 0->0\n"},
    };
    for (const Case& c : cases) {
        fill(in_at, 16, 0x55);
        fill(out_at, 16, 0xEE);
        const u32 generation = guest_mem_generation();
        GxIrqPair irqs{};
        EXPECT_EQ(ksvc::stderr_of([&] { irqs = run(transfer(c.in_size, dims(2, 2), c.flags)); }), c.line);
        EXPECT_EQ(irqs, (GxIrqPair{gsp_irq_transfer, gsp_irq_none}));
        EXPECT_EQ(bytes_at(out_at, 16), std::vector<u8>(16, 0xEE));
        EXPECT_EQ(guest_mem_written_since(out_at, out_at + 16, generation), 1) << "the output still counts as written";
    }
}

TEST_F(GxExec, TheBottomScreensTransferIsLeftOutWhileNothingShowsIt) {
    static bool wanted = false;
    GspHostCalls host{};
    host.bottom_screen_wanted = [] { return wanted; };
    gsp_set_host_calls(host);
    const u32 bottom = dims(240, 320);
    for (bool w : {false, true}) {
        wanted = w;
        put_rgba8(in_at, 0, 1, 2, 3, 4);
        fill(out_at, 4, 0xEE);
        EXPECT_EQ(run(transfer(bottom, bottom, linear_to_linear | formats(0, 0))),
                  (GxIrqPair{gsp_irq_transfer, gsp_irq_none}));
        EXPECT_EQ(bytes_at(out_at, 4), w ? rgba8(1, 2, 3, 4) : std::vector<u8>(4, 0xEE)) << "wanted " << w;
    }
}

// ---- Texture copies

TEST_F(GxExec, ATextureCopyWithLinesAndGapsSkipsTheGaps) {
    std::vector<u8> in(128);
    for (u32 i = 0; i < 128; i++) in[i] = u8(i);
    auto slice = [&](u32 from, u32 to) { return std::vector<u8>(in.begin() + from, in.begin() + to); };
    auto joined = [](std::vector<u8> a, const std::vector<u8>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<u8> untouched(16, 0xEE);
    struct Case {
        u32 in_line, out_line;
        std::vector<u8> want;  // the output's first 96 bytes
    };
    const Case cases[] = {
        // Input lines of 32 bytes with 16-byte gaps into one output line.
        {0x00010002, 0x00000004, joined(joined(slice(0, 32), slice(48, 80)), std::vector<u8>(32, 0xEE))},
        // One input line into output lines of 32 bytes with 16-byte gaps.
        {0x00000004, 0x00010002,
         joined(joined(joined(slice(0, 32), untouched), slice(32, 64)), std::vector<u8>(16, 0xEE))},
        // A line width of 0 on either side: one plain copy.
        {0x00010000, 0x00010002, joined(slice(0, 64), std::vector<u8>(32, 0xEE))},
    };
    for (const Case& c : cases) {
        put(in_at, in);
        fill(out_at, 96, 0xEE);
        const u32 generation = guest_mem_generation();
        EXPECT_EQ(run(cmd(gx_cmd_texture_copy, {in_at, out_at, 64, c.in_line, c.out_line, 0})),
                  (GxIrqPair{gsp_irq_transfer, gsp_irq_none}));
        EXPECT_EQ(bytes_at(out_at, 96), c.want) << std::hex << c.in_line << " " << c.out_line;
        EXPECT_EQ(guest_mem_written_since(out_at, out_at + 64, generation), 1);
    }
}

// ---- Memory fills

TEST_F(GxExec, AFillWritesOnlyWholeUnitsOfItsWidth) {
    struct Case {
        u32 control, length;
        std::vector<u8> want;  // the first 12 bytes
    };
    const Case cases[] = {
        {0x000, 5, {0xEF, 0xCD, 0xEF, 0xCD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0x100, 7, {0xEF, 0xCD, 0xAB, 0xEF, 0xCD, 0xAB, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0x200, 10, {0xEF, 0xCD, 0xAB, 0x89, 0xEF, 0xCD, 0xAB, 0x89, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0x300, 12, {0xEF, 0xCD, 0xAB, 0x89, 0xEF, 0xCD, 0xAB, 0x89, 0xEF, 0xCD, 0xAB, 0x89}},
        {0x100, 2, std::vector<u8>(12, 0xEE)},
    };
    for (const Case& c : cases) {
        fill(out_at, 12, 0xEE);
        EXPECT_EQ(gx_fill_range(out_at, 0x89ABCDEF, out_at + c.length, c.control), 0);
        EXPECT_EQ(bytes_at(out_at, 12), c.want) << "control " << std::hex << c.control << " over " << c.length;
    }
    fill(out_at, 12, 0xEE);
    EXPECT_EQ(gx_fill_range(out_at, 1, out_at, 0x200), 0);
    EXPECT_EQ(gx_fill_range(out_at + 8, 1, out_at, 0x200), 0);
    EXPECT_EQ(bytes_at(out_at, 12), std::vector<u8>(12, 0xEE)) << "an end not above the start";
}

TEST_F(GxExec, AFillCommandFillsBothUnitsEachWithItsWidthAndMarksThemWritten) {
    fill(out_at, 16, 0xEE);
    fill(out_at + 0x2000, 16, 0xEE);
    const u32 generation = guest_mem_generation();
    // Unit 1 32 bits wide, unit 2 16 bits.
    run(cmd(gx_cmd_fill, {out_at, 0x11223344, out_at + 8, out_at + 0x2000, 0xAABBCCDD, out_at + 0x2006, 0x00000200}));
    EXPECT_EQ(bytes_at(out_at, 12),
              (std::vector<u8>{0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(bytes_at(out_at + 0x2000, 8), (std::vector<u8>{0xDD, 0xCC, 0xDD, 0xCC, 0xDD, 0xCC, 0xEE, 0xEE}));
    EXPECT_EQ(guest_mem_written_since(out_at, out_at + 8, generation), 1);
    EXPECT_EQ(guest_mem_written_since(out_at + 0x2000, out_at + 0x2006, generation), 1);
    EXPECT_EQ(guest_mem_written_since(out_at + 0x1000, out_at + 0x2000, generation), 0);
}

TEST_F(GxExec, OnlyAThirtyTwoBitFirstUnitsValueGoesThroughTheGameView) {
    GspHostCalls host{};
    host.fill_value = [](u32 v) { return v ^ 0xFF; };
    gsp_set_host_calls(host);
    run(cmd(gx_cmd_fill, {out_at, 0x11223344, out_at + 4, out_at + 0x10, 0x55667788, out_at + 0x14, 0x02000200}));
    EXPECT_EQ(bytes_at(out_at, 4), (std::vector<u8>{0xBB, 0x33, 0x22, 0x11}));
    EXPECT_EQ(bytes_at(out_at + 0x10, 4), (std::vector<u8>{0x88, 0x77, 0x66, 0x55}));
    run(cmd(gx_cmd_fill, {out_at, 0x11223344, out_at + 4, 0, 0, 0, 0x00000000}));
    EXPECT_EQ(bytes_at(out_at, 4), (std::vector<u8>{0x44, 0x33, 0x44, 0x33})) << "16 bits wide";
}

// ---- DMA and cache flushes

TEST_F(GxExec, ADmaCopiesItsBytesAndMarksOnlyTheDestinationWritten) {
    std::vector<u8> in(0x30);
    for (u32 i = 0; i < in.size(); i++) in[i] = u8(0x80 + i);
    put(in_at, in);
    fill(out_at, 0x40, 0xEE);
    const u32 generation = guest_mem_generation();
    run(cmd(gx_cmd_dma, {in_at, out_at, 0x30}));
    EXPECT_EQ(bytes_at(out_at, 0x30), in);
    EXPECT_EQ(bytes_at(out_at + 0x30, 0x10), std::vector<u8>(0x10, 0xEE));
    EXPECT_EQ(guest_mem_written_since(out_at, out_at + 0x30, generation), 1);
    EXPECT_EQ(guest_mem_written_since(in_at, in_at + 0x30, generation), 0);
}

TEST_F(GxExec, ACacheFlushMarksEachOfItsNonEmptyRanges) {
    const u32 generation = guest_mem_generation();
    run(cmd(gx_cmd_flush, {out_at, 0x10, out_at + 0x2000, 0, out_at + 0x4000, 0x10}));
    EXPECT_EQ(guest_mem_written_since(out_at, out_at + 0x10, generation), 1);
    EXPECT_EQ(guest_mem_written_since(out_at + 0x2000, out_at + 0x2010, generation), 0) << "size 0";
    EXPECT_EQ(guest_mem_written_since(out_at + 0x4000, out_at + 0x4010, generation), 1);
}

// ---- Interrupts

TEST_F(GxExec, EachCommandOwesItsInterrupts) {
    struct Case {
        GxCommand command;
        GxIrqPair want;
    };
    const GxIrqPair none{gsp_irq_none, gsp_irq_none};
    const Case cases[] = {
        {cmd(gx_cmd_dma, {in_at, out_at, 0x10}), {gsp_irq_dma, gsp_irq_none}},
        {cmd(gx_cmd_list, {in_at, 0x10}), {gsp_irq_list, gsp_irq_none}},
        {cmd(gx_cmd_fill, {out_at, 0, out_at + 4, out_at + 8, 0, out_at + 12, 0}), {gsp_irq_fill0, gsp_irq_none}},
        {cmd(gx_cmd_fill, {0, 0, 0, out_at + 8, 0, out_at + 12, 0}), {gsp_irq_fill1, gsp_irq_none}},
        // A start not below its end fills nothing and still owes the interrupt.
        {cmd(gx_cmd_fill, {out_at + 8, 0, out_at, 0, 0, 0, 0}), {gsp_irq_fill0, gsp_irq_none}},
        {cmd(gx_cmd_fill, {0, 0, out_at, 0, 0, out_at, 0}), none},
        {cmd(gx_cmd_transfer, {in_at, out_at, dims(1, 1), dims(1, 1), linear_to_linear}),
         {gsp_irq_transfer, gsp_irq_none}},
        {cmd(gx_cmd_texture_copy, {in_at, out_at, 0x10, 0, 0, 0}), {gsp_irq_transfer, gsp_irq_none}},
        {cmd(gx_cmd_flush, {in_at, 0x10}), none},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.command), c.want) << "command " << gx_command_id(c.command);
    GxIrqPair irqs{};
    EXPECT_EQ(ksvc::stderr_of([&] { irqs = run(cmd(6, {in_at, out_at})); }), "gsp: unknown GX command 06\n");
    EXPECT_EQ(irqs, none);
    // A game that loops on them: eight lines in the run, the last saying so.
    const std::string err = ksvc::stderr_of([&] {
        for (u32 i = 0; i < 10000; i++) run(cmd(7 + i % 0x10, {in_at, out_at}));
    });
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 7u) << err;
    EXPECT_NE(err.find("gsp: unknown GX command 0d (no more of these)\n"), std::string::npos) << err;
}

TEST_F(GxExec, WithTheSecondFillInterruptSwitchEachUnitRaisesItsOwn) {
    plat::env_set("VXN_GX_FILL_IRQ2", "1");
    EXPECT_EQ(run(cmd(gx_cmd_fill, {out_at, 0, out_at + 4, out_at + 8, 0, out_at + 12, 0})),
              (GxIrqPair{gsp_irq_fill0, gsp_irq_fill1}));
    EXPECT_EQ(run(cmd(gx_cmd_fill, {0, 0, 0, out_at + 8, 0, out_at + 12, 0})),
              (GxIrqPair{gsp_irq_none, gsp_irq_fill1}));
}

// ---- Ranges outside what the GPU reaches

// The GPU reaches VRAM (with the runtime's areas after it) and FCRAM's
// linear part, the ranges the PICA's addresses map to: a range anywhere
// else in the 4 GiB space (a DMA of 4 GiB, a fill over the game's code) is
// refused, and the command still owes its interrupt.
TEST_F(GxExec, ACommandWhoseRangeLeavesWhatTheGpuReachesDoesNothingButSaySoAndOwesItsInterrupt) {
    struct Case {
        GxCommand command;
        GxIrqPair want;
        const char* line;
    };
    const Case cases[] = {
        {cmd(gx_cmd_dma, {0xFFFFFF00, out_at, 0x200}),
         {gsp_irq_dma, gsp_irq_none},
         "gsp: the GX DMA's source of 200 bytes at ffffff00 lies outside what the GPU reaches (VRAM and FCRAM), "
         "refused\n"},
        {cmd(gx_cmd_dma, {in_at, 0xFFFFFFF0, 0x11}),
         {gsp_irq_dma, gsp_irq_none},
         "gsp: the GX DMA's destination of 11 bytes at fffffff0 lies outside what the GPU reaches (VRAM and FCRAM), "
         "refused\n"},
        {cmd(gx_cmd_list, {0xFFFFF000, 0x2000}),
         {gsp_irq_list, gsp_irq_none},
         "gsp: the GX command list of 2000 bytes at fffff000 lies outside what the GPU reaches (VRAM and FCRAM), "
         "refused\n"},
        // 65535 x 65535 RGBA8 pixels are more than VRAM holds.
        {cmd(gx_cmd_transfer, {vram, out_at, dims(0xFFFF, 0xFFFF), dims(1, 1), linear_to_linear}),
         {gsp_irq_transfer, gsp_irq_none},
         "gsp: the GX display transfer's input of 3fff80004 bytes at 1f000000 lies outside what the GPU reaches (VRAM "
         "and FCRAM), refused\n"},
        {cmd(gx_cmd_transfer, {in_at, 0xFFFFFFFC, dims(2, 1), dims(2, 1), linear_to_linear | formats(0, 1)}),
         {gsp_irq_transfer, gsp_irq_none},
         "gsp: the GX display transfer's output of 6 bytes at fffffffc lies outside what the GPU reaches (VRAM and "
         "FCRAM), refused\n"},
        // Its gaps take the input past the end: 0x10001 gaps of 0xFFFF0 bytes
        // after lines of 16.
        {cmd(gx_cmd_texture_copy, {in_at, out_at, 0x100000, 0xFFFF0001, 0, 0}),
         {gsp_irq_transfer, gsp_irq_none},
         "gsp: the GX texture copy's input of 10000ffff0 bytes at 14400000 lies outside what the GPU reaches (VRAM and "
         "FCRAM), refused\n"},
        {cmd(gx_cmd_texture_copy, {in_at, 0xFFFFFFF0, 0x20, 0, 0, 0}),
         {gsp_irq_transfer, gsp_irq_none},
         "gsp: the GX texture copy's output of 20 bytes at fffffff0 lies outside what the GPU reaches (VRAM and "
         "FCRAM), refused\n"},
    };
    for (const Case& c : cases) {
        fill(out_at, 0x200, 0xEE);
        GxIrqPair irqs{};
        EXPECT_EQ(ksvc::stderr_of([&] { irqs = run(c.command); }), c.line);
        EXPECT_EQ(irqs, c.want);
        EXPECT_EQ(bytes_at(out_at, 0x200), std::vector<u8>(0x200, 0xEE));
    }
}

// Inside the 4 GiB space is not enough: a DMA of 4 GiB, a fill from FCRAM's
// physical address to the top of the space, a DMA onto the game's code or
// past the linear part's end would commit gigabytes and overwrite the game.
TEST_F(GxExec, AGxCommandReachesNoFurtherThanTheGpusMemory) {
    struct Case {
        GxCommand command;
        GxIrqPair want;
        const char* line;
    };
    const Case cases[] = {
        {cmd(gx_cmd_dma, {0x00000000, 0x00000000, 0xFFFFFFFF}),
         {gsp_irq_dma, gsp_irq_none},
         "gsp: the GX DMA's source of ffffffff bytes at 00000000 lies outside what the GPU reaches (VRAM and FCRAM), "
         "refused\n"},
        {cmd(gx_cmd_dma, {in_at, 0x00100000, 0x10}),
         {gsp_irq_dma, gsp_irq_none},
         "gsp: the GX DMA's destination of 10 bytes at 00100000 lies outside what the GPU reaches (VRAM and FCRAM), "
         "refused\n"},
        {cmd(gx_cmd_dma, {0x1BFFFFF0, out_at, 0x20}),
         {gsp_irq_dma, gsp_irq_none},
         "gsp: the GX DMA's source of 20 bytes at 1bfffff0 lies outside what the GPU reaches (VRAM and FCRAM), "
         "refused\n"},
        {cmd(gx_cmd_fill, {0x20000000, 0x01020304, 0xFFFFFFF0, 0, 0, 0, 0x200}),
         {gsp_irq_fill0, gsp_irq_none},
         "gsp: the GX memory fill of dffffff0 bytes at 20000000 lies outside what the GPU reaches (VRAM and FCRAM), "
         "refused\n"},
    };
    const u32 code_word = 0xE3A00001;
    guest_mem_write32(nullptr, 0x00100000, code_word);
    const u32 before = guest_mem_committed_granules();
    for (const Case& c : cases) {
        GxIrqPair irqs{};
        EXPECT_EQ(ksvc::stderr_of([&] { irqs = run(c.command); }), c.line);
        EXPECT_EQ(irqs, c.want);
    }
    EXPECT_EQ(guest_mem_read32(nullptr, 0x00100000), code_word) << "the game's code is as it was";
    EXPECT_LE(guest_mem_committed_granules(), before + 1) << "nothing committed";
}

// The windows' edges: what ends at a window's end is inside, one byte more
// is not; the windows are the addresses the PICA's physical ones map to.
TEST_F(GxExec, TheGpuReachesItsWindowsToTheirLastByte) {
    for (const GspGpuWindow& w : gsp_gpu_windows) {
        SCOPED_TRACE(w.address);
        EXPECT_TRUE(gsp_gpu_reaches(w.address, w.size));
        EXPECT_TRUE(gsp_gpu_reaches(w.address + w.size - 4, 4));
        EXPECT_FALSE(gsp_gpu_reaches(w.address + w.size - 4, 5));
        EXPECT_FALSE(gsp_gpu_reaches(w.address - 1, 2));
        EXPECT_FALSE(gsp_gpu_reaches(w.address + w.size, 0));
        EXPECT_TRUE(gsp_gpu_reaches(w.address, 0));
    }
    EXPECT_EQ(pica_pa_to_va(0x18000000), gsp_gpu_windows[0].address);
    EXPECT_EQ(pica_pa_to_va(0x18000000 + gsp_gpu_windows[0].size - 1),
              gsp_gpu_windows[0].address + gsp_gpu_windows[0].size - 1);
    EXPECT_EQ(pica_pa_to_va(0x18000000 + gsp_gpu_windows[0].size), 0u);
    EXPECT_EQ(pica_pa_to_va(0x20000000), gsp_gpu_windows[1].address);
    EXPECT_EQ(pica_pa_to_va(0x20000000 + gsp_gpu_windows[1].size - 1),
              gsp_gpu_windows[1].address + gsp_gpu_windows[1].size - 1);
    EXPECT_EQ(pica_pa_to_va(0x20000000 + gsp_gpu_windows[1].size), 0u);
}

TEST_F(Gsp, ARefusedCommandStillRaisesItsInterruptSoThatTheGameGoesOn) {
    gx_put(0, cmd(gx_cmd_dma, {0xFFFFFF00, in_at, 0x200}));
    gx_put(0, cmd(gx_cmd_fill, {0x1F000000, 0x01020304, 0x1F000004, 0, 0, 0, 0x200}));
    const u32* r = client.send("gsp::Gpu", {0x000C0000});
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(irq_ids(0), (std::vector<int>{gsp_irq_dma, gsp_irq_fill0}));
    EXPECT_TRUE(signaled(events[0]));
    EXPECT_EQ(bytes_at(0x1F000000, 4), (std::vector<u8>{4, 3, 2, 1})) << "the command after it ran";
}

// ---- The VRAM dump

TEST_F(GxExec, TheDumpSwitchWritesVramAfterEachCommandOfItsFrame) {
    namespace fs = std::filesystem;
    // Unique to the run: other builds' tests may run at the same time.
    const fs::path folder = fs::temp_directory_path() / ("tdw-gxdump-" + std::to_string(std::random_device{}()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path was = fs::current_path();
    fs::current_path(folder);
    // No game frame is counted yet: the frame counter is 0.
    plat::env_set("VXN_GXDUMP", "0");
    std::string err = ksvc::stderr_of([] {
        run(cmd(gx_cmd_fill, {vram + 0x10, 0x11223344, vram + 0x18, 0, 0, 0, 0x200}));
        run(cmd(gx_cmd_flush, {vram, 0x10}));
    });
    fs::current_path(was);
    EXPECT_EQ(err,
              "gxdump: gxdump_000_02.bin 02 1f000010 11223344 1f000018 00000000\n"
              "gxdump: gxdump_001_05.bin 05 1f000000 00000010 00000000 00000000\n");
    for (const char* name : {"gxdump_000_02.bin", "gxdump_001_05.bin"}) {
        std::ifstream f(folder / name, std::ios::binary);
        std::vector<u8> dump((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_EQ(dump.size(), 0x600000u) << name;
        EXPECT_EQ(std::vector<u8>(dump.begin() + 0x10, dump.begin() + 0x18),
                  (std::vector<u8>{0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11}))
            << name;
    }
    fs::remove_all(folder);
}

TEST_F(GxExec, TheDumpSwitchOfAnotherFrameWritesNothing) {
    plat::env_set("VXN_GXDUMP", "1");
    EXPECT_EQ(ksvc::stderr_of([] { run(cmd(gx_cmd_flush, {vram, 0x10})); }), "");
}

TEST_F(GxExec, ACommandListRunsIntoThePicaRegisters) {
    std::memset(&pica_regs, 0, sizeof pica_regs);
    // 0x0C0 = 0x12345678; 0x041 and 0x042 (consecutive) = 1, 2, with the padding word.
    const u32 words[] = {0x12345678, 0x000F00C0, 1, 0x801F0041, 2, 0xDEADBEEF};
    put(in_at, std::vector<u8>(reinterpret_cast<const u8*>(words), reinterpret_cast<const u8*>(words) + sizeof words));
    EXPECT_EQ(run(cmd(gx_cmd_list, {in_at, sizeof words})), (GxIrqPair{gsp_irq_list, gsp_irq_none}));
    EXPECT_EQ(pica_regs.reg[0x0C0], 0x12345678u);
    EXPECT_EQ(pica_regs.reg[0x041], 1u);
    EXPECT_EQ(pica_regs.reg[0x042], 2u);
    // A host copy of the list is what runs, not guest memory.
    auto copy = std::make_unique<u8[]>(sizeof words);
    std::memcpy(copy.get(), words, sizeof words);
    reinterpret_cast<u32*>(copy.get())[0] = 0x0BADF00D;
    gx_execute(cmd(gx_cmd_list, {in_at, sizeof words}), std::move(copy));
    EXPECT_EQ(pica_regs.reg[0x0C0], 0x0BADF00Du);
}

// ---- The list log

TEST_F(Gsp, TheListLogSaysWhereEachListRanFrom) {
    plat::env_set("VXN_PICA_LISTLOG", "1");
    fill(in_at, 0x10, 0x11);
    gx_enqueue(0, cmd(gx_cmd_list, {in_at, 0x10}));
    std::string err = ksvc::stderr_of([&] {
        gx_execute(cmd(gx_cmd_list, {in_at, 0x10}), nullptr);
        client.send("gsp::Gpu", {0x000C0000});
    });
    // The list runner's own lines come between (the filled bytes are no
    // command list: their first header names 17 parameters the list lacks).
    EXPECT_EQ(err,
              "pica: run list 1 va 14400000 size 10\n"
              "pica: list 1: the command at 14400000 has 17 more parameters than the list holds: the list stops "
              "there\n"
              "gsp: ran list va 14400000 size 10, 1 commands still queued\n"
              "gsp: shared memory at 10002000, 1 queues\n"
              "gsp: queued list va 14400000 size 10 (queue 0, slot 0/1, thread -1)\n"
              "pica: run list 2 va 14400000 size 10\n"
              "pica: list 2: the command at 14400000 has 17 more parameters than the list holds: the list stops "
              "there\n"
              "gsp: ran list va 14400000 size 10 (copy), 0 commands still queued\n");
}

// VXN_GX_SLOW_MS=-1 once read as 0xFFFFFFFF ms, a 49-day sleep at the first
// top-screen transfer: it is refused with one line and the transfer runs at
// once (the values the switch reader refuses are in its own table).
TEST_F(GxExec, ASlowTransferSwitchThatIsNoTimeIsRefused) {
    plat::env_set("VXN_GX_SLOW_MS", "-1");
    const auto start = std::chrono::steady_clock::now();
    const std::string err = ksvc::stderr_of([] {
        run(cmd(gx_cmd_transfer, {vram, vram + 0x100000, dims(240, 400), dims(240, 400), tiled_to_linear}));
        run(cmd(gx_cmd_transfer, {vram, vram + 0x100000, dims(240, 400), dims(240, 400), tiled_to_linear}));
    });
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(err, "gsp: VXN_GX_SLOW_MS=-1 is not <0 to 60000 ms>[@<seconds>], so it stays off\n");
}
