// The CPU pictures: every frame-buffer format against values worked by
// hand, the turn of the stored lines into the upright picture (with and
// without a stride), the grey picture, and buffers that reach outside guest
// memory.
#include "video/screen_cpu.h"

#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "video/tests/video_test_support.h"

namespace {

constexpr u32 base = 0x18300000;  // somewhere in the VRAM area

class ScreenCpu : public video_test::VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        ASSERT_EQ(guest_mem_reserve(), 0);
    }
};

u8* guest(u32 address, u64 length) {
    u8* p = guest_mem_range(address, length);
    EXPECT_NE(p, nullptr);
    return p;
}

struct Px {
    u8 r, g, b, a;
    bool operator==(const Px&) const = default;
};

Px pixel(const u8* picture, int width, int x, int y) {
    const u8* p = picture + (size_t(y) * size_t(width) + size_t(x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::string str(const Px& p) {
    return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ", " +
           std::to_string(p.a) + ")";
}

// One stored pixel in each format, at line 5 (x = 5) and its 10th pixel from
// the bottom (y = 229), against the colour worked out by hand.
TEST_F(ScreenCpu, FormatsWorkedByHand) {
    struct Case {
        u32 format;
        std::vector<u8> bytes;  // the pixel as stored, little-endian
        Px want;
    } cases[] = {
        {0, {0x80, 0x30, 0x20, 0x10}, {0x10, 0x20, 0x30, 255}},  // RGBA8: bytes A, B, G, R
        {0, {0x00, 0xFF, 0x00, 0xFF}, {0xFF, 0x00, 0xFF, 255}},  // its alpha is not shown
        {1, {0x30, 0x20, 0x10}, {0x10, 0x20, 0x30, 255}},        // RGB8: bytes B, G, R
        {2, {0x00, 0xF8}, {248, 0, 0, 255}},                     // RGB565 0xF800
        {2, {0xE0, 0x07}, {0, 252, 0, 255}},                     // 0x07E0
        {2, {0x1F, 0x00}, {0, 0, 248, 255}},                     // 0x001F
        {2, {0xFF, 0xFF}, {248, 252, 248, 255}},
        {3, {0x3E, 0x00}, {0, 0, 248, 255}},    // RGB5A1 0x003E
        {3, {0xC0, 0x07}, {0, 248, 0, 255}},    // 0x07C0
        {3, {0x01, 0xF8}, {248, 0, 0, 255}},    // 0xF801: the alpha bit is not shown
        {4, {0xF0, 0xF0}, {255, 0, 255, 255}},  // RGBA4 0xF0F0
        {4, {0x0F, 0x0F}, {0, 255, 0, 255}},    // 0x0F0F
        {4, {0x80, 0x74}, {0x77, 0x44, 0x88, 255}},
    };
    for (const Case& c : cases) {
        const u32 bpp = video_screen_bpp(c.format);
        ASSERT_EQ(bpp, c.bytes.size());
        const u64 line = 240 * bpp;
        u8* fb = guest(base, 400 * line);
        std::memset(fb, 0, 400 * line);
        std::memcpy(fb + 5 * line + 10 * bpp, c.bytes.data(), bpp);
        ScreenInfo info{base, 0, c.format, 1, 0};
        EXPECT_TRUE(video_screen_to_rgba(&info, 400, video_cpu_top, "top"));
        EXPECT_EQ(pixel(video_cpu_top, 400, 5, 229), c.want)
            << "format " << c.format << " got " << str(pixel(video_cpu_top, 400, 5, 229));
        EXPECT_EQ(pixel(video_cpu_top, 400, 5, 228), (Px{0, 0, 0, 255})) << c.format;
        EXPECT_EQ(pixel(video_cpu_top, 400, 6, 229), (Px{0, 0, 0, 255})) << c.format;
    }
}

// Each stored pixel names its own line and place: the whole picture must
// be the stored lines turned upright, for both screens, dense and with a
// stride whose padding holds other bytes.
TEST_F(ScreenCpu, LinesTurnUpright) {
    struct Case {
        int lines;
        u32 stride;
    } cases[] = {{400, 0}, {320, 0}, {400, 1024}, {320, 968}, {400, 960}};
    for (const Case& c : cases) {
        const u64 step = c.stride ? c.stride : 960;
        u8* fb = guest(base, u64(c.lines) * step);
        std::memset(fb, 0xEE, u64(c.lines) * step);
        for (int x = 0; x < c.lines; x++)
            for (int i = 0; i < 240; i++) {
                u8* p = fb + u64(x) * step + u64(i) * 4;
                p[0] = 0x55;          // alpha
                p[1] = u8(i);         // blue: the place in the line
                p[2] = u8(x >> 8);    // green
                p[3] = u8(x & 0xFF);  // red
            }
        ScreenInfo info{base, c.stride, 0x10, 1, 0};  // only the low three bits are the format
        std::vector<u8> out(size_t(c.lines) * 240 * 4, 0);
        ASSERT_TRUE(video_screen_to_rgba(&info, c.lines, out.data(), "top"));
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < c.lines; x++)
                ASSERT_EQ(pixel(out.data(), c.lines, x, y), (Px{u8(x & 0xFF), u8(x >> 8), u8(239 - y), 255}))
                    << c.lines << " stride " << c.stride << " at " << x << "," << y;
    }
}

TEST_F(ScreenCpu, DenseRgb8StepsSevenHundredTwentyBytes) {
    u8* fb = guest(base, 400 * 720);
    std::memset(fb, 0, 400 * 720);
    const u8 first[3] = {1, 2, 3}, second[3] = {4, 5, 6}, last[3] = {7, 8, 9};
    std::memcpy(fb + 0, first, 3);               // line 0, the bottom pixel
    std::memcpy(fb + 720, second, 3);            // line 1, the bottom pixel
    std::memcpy(fb + 399 * 720 + 717, last, 3);  // line 399, the top pixel
    ScreenInfo info{base, 0, 1, 1, 0};
    video_read_screen_cpu(&info);
    EXPECT_EQ(pixel(video_cpu_top, 400, 0, 239), (Px{3, 2, 1, 255}));
    EXPECT_EQ(pixel(video_cpu_top, 400, 1, 239), (Px{6, 5, 4, 255}));
    EXPECT_EQ(pixel(video_cpu_top, 400, 399, 0), (Px{9, 8, 7, 255}));
    EXPECT_EQ(pixel(video_cpu_top, 400, 0, 238), (Px{0, 0, 0, 255}));
}

bool all_grey(const u8* picture, int lines) {
    for (int i = 0; i < lines * 240; i++)
        if (!(Px{picture[i * 4], picture[i * 4 + 1], picture[i * 4 + 2], picture[i * 4 + 3]} ==
              Px{0x28, 0x28, 0x28, 255}))
            return false;
    return true;
}

TEST_F(ScreenCpu, GreyWithoutAPicture) {
    std::memset(guest(base, 400 * 960), 0x77, 400 * 960);
    struct Case {
        const char* what;
        ScreenInfo info;
    } cases[] = {
        {"unset", {base, 0, 0, 0, 0}},
        {"format 5", {base, 0, 5, 1, 0}},
        {"format 7", {base, 0, 7, 1, 0}},
        {"address 0", {0, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        std::memset(video_cpu_top, 0, sizeof video_cpu_top);
        EXPECT_FALSE(video_screen_to_rgba(&c.info, 400, video_cpu_top, "top")) << c.what;
        EXPECT_TRUE(all_grey(video_cpu_top, 400)) << c.what;
    }
    std::memset(video_cpu_bottom, 0, sizeof video_cpu_bottom);
    video_read_bottom_cpu(nullptr);  // no record: an unset bottom screen
    EXPECT_TRUE(all_grey(video_cpu_bottom, 320));
    ScreenInfo unset{};
    std::memset(video_cpu_bottom, 0, sizeof video_cpu_bottom);
    video_read_bottom_cpu(&unset);
    EXPECT_TRUE(all_grey(video_cpu_bottom, 320));
}

// A buffer whose lines would run past the top of the 4 GiB space is grey,
// with a line saying so a few times; one that ends exactly at the top is
// read whole.
TEST_F(ScreenCpu, BuffersOutsideGuestMemory) {
    const u64 top = 0x100000000ull;
    const u32 span = 399 * 960 + 960;
    ScreenInfo fits{u32(top - span), 0, 0, 1, 0};
    u8* last = guest(fits.left, span);
    std::memset(last, 0, span);
    last[span - 1] = 0xAB;  // line 399's top pixel: its red
    EXPECT_TRUE(video_screen_to_rgba(&fits, 400, video_cpu_top, "top"));
    EXPECT_EQ(pixel(video_cpu_top, 400, 399, 0), (Px{0xAB, 0, 0, 255}));

    struct Case {
        ScreenInfo info;
        int lines;
    } cases[] = {
        {{u32(top - span + 1), 0, 0, 1, 0}, 400},  // one byte too far
        {{0xFFFFF000u, 0, 2, 1, 0}, 400},         {{0xFFFFFF00u, 0, 1, 1, 0}, 320},
        {{base, 0xFFFFFFFFu, 0, 1, 0}, 400},  // a huge stride
        {{base, 0x00A00000u, 3, 1, 0}, 400},  // lines 10 MiB apart: 399 of them pass the top
        {{0xFFFFFFFFu, 0, 4, 1, 0}, 320},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        std::memset(video_cpu_top, 0, sizeof video_cpu_top);
        EXPECT_FALSE(video_screen_to_rgba(&c.info, c.lines, video_cpu_top, "top")) << std::hex << c.info.left;
        EXPECT_TRUE(all_grey(video_cpu_top, c.lines)) << std::hex << c.info.left;
    }
    for (int i = 0; i < 10; i++) video_read_screen_cpu(&cases[1].info);
    std::string first = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; i++) video_read_bottom_cpu(&cases[2].info);
    std::string later = testing::internal::GetCapturedStderr();

    size_t lines = 0;
    for (size_t at = first.find("lies outside guest memory"); at != std::string::npos;
         at = first.find("lies outside guest memory", at + 1))
        lines++;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 8u) << first;
    EXPECT_EQ(later, "");  // limited: no more of them
    EXPECT_NE(first.find("(no more of these)\n"), std::string::npos) << first;
    EXPECT_NE(first.find("video: the top screen's frame buffer at 0x"), std::string::npos) << first;
}

}  // namespace
