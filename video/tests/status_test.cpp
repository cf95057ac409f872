// The status text: the font's cells, the drawing rule and its cuts at the
// bitmap's edges; the picture-lost report, the display line and the clock.
#include <SDL.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "video/tests/video_test_support.h"
#include "video/video.h"

namespace {

// Checks the text renderer against the font's own coverage bytes, then the state and log strings
// around it. The drawing tests render into an RGBA Bitmap and work out each expected byte from
// video_font_cell, so they need no stored pictures. The later tests drive the video code through
// its globals (clock, failure text, options, window) and read the result back from those globals,
// from return values or from captured stderr.
class Status : public video_test::VideoTest {};

struct Bitmap {
    int w, h;
    std::vector<u8> px;
    // The fill goes into all four bytes of a pixel, so the default is black with alpha 0.
    Bitmap(int w_, int h_, u8 fill = 0) : w(w_), h(h_), px(size_t(w_) * size_t(h_) * 4, fill) {}
    // Coordinates are not checked. In a 320 wide bitmap, at(16, 1) is byte (320 + 16) * 4 = 1344.
    u8* at(int x, int y) { return px.data() + (size_t(y) * size_t(w) + size_t(x)) * 4; }
};

// A cell holds one byte per pixel in rows of 8 * size: at size 2, x 3, y 5 is byte 5 * 16 + 3 =
// 83. The character is unsigned so that 0xE9 stays 233 and does not turn negative.
int coverage(int size, unsigned char c, int x, int y) {
    return video_font_cell(size, c)[y * 8 * size + x];
}

TEST_F(Status, FontCells) {
    for (int s = 1; s <= video_font_sizes; s++) {
        // Cells are 8s wide and 16s high; size 2 gives 16 * 32 = 512 bytes.
        const int n = 128 * s * s;
        for (int c = 32; c <= 126; c++) {
            const u8* cell = video_font_cell(s, u8(c));
            int lit = 0;
            for (int i = 0; i < n; i++) lit += cell[i] != 0;
            if (c == ' ')
                EXPECT_EQ(lit, 0) << s;
            else
                EXPECT_GT(lit, 0) << "size " << s << " '" << char(c) << "'";
            // Anti-aliased: edges hold coverage between the extremes.
            if (c == 'O') {
                int partial = 0;
                for (int i = 0; i < n; i++) partial += cell[i] > 0 && cell[i] < 255;
                EXPECT_GT(partial, 0) << s;
            }
        }
        // Distinct letters have distinct cells.
        EXPECT_NE(std::memcmp(video_font_cell(s, 'l'), video_font_cell(s, 'I'), size_t(n)), 0);
        // This compares pointers, not pixels: characters outside 32 to 126 must share the question
        // mark's own cell. 0x1F and 0x7F are the nearest ones on either side.
        for (unsigned char other : {u8(0x7F), u8(0xE9), u8(0x1F), u8(0), u8(0xFF)})
            EXPECT_EQ(video_font_cell(s, other), video_font_cell(s, '?')) << s << " " << int(other);
    }
    // Each size is drawn on its own, not the smallest cell scaled up.
    const u8* small = video_font_cell(1, 'a');
    const u8* big = video_font_cell(2, 'a');
    // Doubling would make big pixel (5, 9) equal small pixel (2, 4), byte 34 of the small cell. A
    // single pixel that differs disproves it.
    bool scaled = true;
    for (int y = 0; y < 32 && scaled; y++)
        for (int x = 0; x < 16; x++)
            if (big[y * 16 + x] != small[(y / 2) * 8 + x / 2]) scaled = false;
    EXPECT_FALSE(scaled);
}

// Over black with alpha 0, each colour byte becomes the coverage and so does
// the alpha: the bitmap shows the cells side by side.
TEST_F(Status, TextCoversItsCells) {
    const char* text = "Layout: side by side";
    // The bitmap's width and the loop below both count on 20 characters.
    ASSERT_EQ(std::strlen(text), 20u);
    Bitmap b(20 * 16, 32);
    video_text_bitmap(b.px.data(), b.w, b.h, 0, 0, text, 2);
    for (int i = 0; i < 20; i++)
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 16; x++) {
                const u8* p = b.at(i * 16 + x, y);
                const int c = coverage(2, u8(text[i]), x, y);
                ASSERT_EQ(p[0], c) << i << " " << x << " " << y;
                ASSERT_EQ(p[1], c);
                ASSERT_EQ(p[2], c);
                ASSERT_EQ(p[3], c);
            }
}

// White is laid over the background with the coverage; alpha rises to it;
// pixels the glyph does not cover stay as they were.
TEST_F(Status, BlendRule) {
    Bitmap b(8 * 4 * 6, 64);
    // Each channel tests another part of the rule: 100 blends, 0 must become the coverage itself,
    // 255 must stay white, and alpha 50 can lie above or below the coverage.
    for (size_t i = 0; i < b.px.size(); i += 4) {
        b.px[i] = 100;
        b.px[i + 1] = 0;
        b.px[i + 2] = 255;
        b.px[i + 3] = 50;
    }
    const char* text = "W@|#m%";
    video_text_bitmap(b.px.data(), b.w, b.h, 0, 0, text, 4);
    int full = 0, partial = 0;
    for (int i = 0; i < 6; i++)
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 32; x++) {
                const int c = coverage(4, u8(text[i]), x, y);
                const u8* p = b.at(i * 32 + x, y);
                if (c == 0) {
                    ASSERT_EQ(p[0], 100);
                    ASSERT_EQ(p[1], 0);
                    ASSERT_EQ(p[2], 255);
                    ASSERT_EQ(p[3], 50);
                    continue;
                }
                // The division drops the fraction: coverage 128 gives 128 + 12700 / 255 = 128 + 49
                // = 177.
                ASSERT_EQ(p[0], c + 100 * (255 - c) / 255);
                ASSERT_EQ(p[1], c);
                ASSERT_EQ(p[2], 255);
                // Alpha takes the larger value and is not blended: coverage 30 leaves 50, coverage
                // 200 gives 200.
                ASSERT_EQ(p[3], c > 50 ? c : 50);
                if (c == 255) {
                    full++;
                    ASSERT_EQ(p[0], 255);
                    ASSERT_EQ(p[3], 255);
                } else {
                    partial++;
                }
            }
    // Shows that the loop really met both solid and edge pixels.
    EXPECT_GT(full, 0);
    EXPECT_GT(partial, 0);
}

TEST_F(Status, OutsideCharactersDrawTheQuestionMark) {
    Bitmap q(8, 16), del(8, 16), accent(8, 16);
    video_text_bitmap(q.px.data(), 8, 16, 0, 0, "?", 1);
    video_text_bitmap(del.px.data(), 8, 16, 0, 0, "\x7F", 1);
    video_text_bitmap(accent.px.data(), 8, 16, 0, 0, "\xE9", 1);
    EXPECT_EQ(del.px, q.px);
    EXPECT_EQ(accent.px, q.px);
}

// A text cut at the bitmap's edges is the same text drawn into a larger
// bitmap and cropped: nothing wraps into the next row or spills outside.
TEST_F(Status, CutAtTheEdges) {
    const char* text = "Layout: side by side";
    struct Case {
        // At size 2 the text is 320x32, so the first case cuts the seventh letter and the second
        // only the bottom rows. Two cases lie wholly outside. In the last, column 0 is text column
        // 400, halfway through the thirteenth 32 pixel cell.
        int w, h, x, y, size;
    } cases[] = {{100, 32, 0, 0, 2},  {333, 20, 7, 5, 2}, {50, 50, -13, -9, 3}, {64, 16, 60, 0, 1},
                 {10, 10, 200, 0, 1}, {30, 30, 0, 40, 1}, {17, 70, -400, 3, 4}};
    for (const Case& c : cases) {
        // Wide enough that no case touches the big bitmap's edges: the leftmost start, -400, lands
        // at 200.
        const int pad = 600;
        Bitmap big(c.w + 2 * pad, c.h + 2 * pad);
        video_text_bitmap(big.px.data(), big.w, big.h, c.x + pad, c.y + pad, text, c.size);
        // The last 64 bytes lie past the final pixel and must still be 0xA5 after drawing.
        std::vector<u8> guarded(size_t(c.w) * size_t(c.h) * 4 + 64, 0xA5);
        // The bitmap with a guard after it, filled with a background the
        // text is then blended over.
        std::fill(guarded.begin(), guarded.end() - 64, 0);
        video_text_bitmap(guarded.data(), c.w, c.h, c.x, c.y, text, c.size);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                ASSERT_EQ(std::memcmp(guarded.data() + (size_t(y) * size_t(c.w) + size_t(x)) * 4,
                                      big.at(x + pad, y + pad), 4),
                          0)
                    << c.w << "x" << c.h << " at " << x << "," << y;
        for (size_t i = guarded.size() - 64; i < guarded.size(); i++) ASSERT_EQ(guarded[i], 0xA5);
    }
}

TEST_F(Status, RandomPlacementsStayInside) {
    // The fixed seed repeats the same placements on every run. No pixels are compared; the calls
    // only have to return.
    std::mt19937 rng(115);
    for (int i = 0; i < 2000; i++) {
        // Either side can be 0, which leaves no pixels and passes a null bitmap.
        int w = int(rng() % 90), h = int(rng() % 90);
        std::vector<u8> px(size_t(w) * size_t(h) * 4);
        std::string text(rng() % 40, ' ');
        // Zero is left out because it would end the C string early.
        for (char& ch : text) ch = char(1 + rng() % 255);
        int x = int(rng() % 400) - 200, y = int(rng() % 200) - 100;
        // Sizes run from -1 to 5, so some lie below the font's smallest, 1.
        int size = int(rng() % 7) - 1;
        video_text_bitmap(px.empty() ? nullptr : px.data(), w, h, x, y, text.c_str(), size);
    }
    video_text_bitmap(nullptr, 10, 10, 0, 0, "x", 1);
    u8 one[4] = {};
    video_text_bitmap(one, 1, 1, 0, 0, nullptr, 1);
    video_text_bitmap(one, 1, 1, 2147483000, 2147483000, "xyz", 4);
}

TEST_F(Status, Banner) {
    EXPECT_FALSE(video_status_shown(0));
    video_test::test_now = 7;
    video_status_show("Layout: auto", 1.5);
    EXPECT_EQ(video_status_text, "Layout: auto");
    EXPECT_TRUE(video_status_new);
    // Shown at 7 for 1.5 seconds, so it ends at 8.5.
    EXPECT_DOUBLE_EQ(video_status_until, 8.5);
    EXPECT_EQ(video_now(), 7);
    // Without the test clock the time is not predictable, so only its order and sign are checked.
    video_set_clock(nullptr);
    f64 a = video_now(), b = video_now();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0);
}

TEST_F(Status, PictureLost) {
    video_lost_reset();
    // With no failure text, the reason points to the log instead.
    video_fail_text.clear();
    EXPECT_EQ(video_lost_reason(), nullptr);
    testing::internal::CaptureStderr();
    video_picture_lost("the swapchain");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(video_lost_reason(), "the swapchain: see the video lines above");
    EXPECT_EQ(err, "video: the picture cannot be shown any more (the swapchain: see the video lines above)\n");
    video_fail_text = "vkQueuePresentKHR failed (-4)";
    testing::internal::CaptureStderr();
    // There is no reset in between: a later loss replaces the earlier reason.
    video_picture_lost("presenting");
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(video_lost_reason(), "presenting: vkQueuePresentKHR failed (-4)");
    // Cut to its 384 characters.
    video_fail_text = std::string(1000, 'f');
    testing::internal::CaptureStderr();
    video_picture_lost("x");
    testing::internal::GetCapturedStderr();
    // The limit covers the whole reason, so "x: " leaves room for 381 of the 1000 letters.
    EXPECT_EQ(std::strlen(video_lost_reason()), 384u);
    video_fail_text.clear();
    video_lost_reset();
}

TEST_F(Status, DisplayLine) {
    VideoDisplayFacts f{};
    f.fullscreen = 0;
    f.window_w = 1280;
    f.window_h = 720;
    f.display_known = true;
    f.display_w = 2560;
    f.display_h = 1440;
    f.refresh_hz = 144;
    // Counted from 0, printed from 1: index 1 reads as "2 of 2".
    f.display_index = 1;
    f.display_count = 2;
    f.display_name = "DELL U2720Q";
    // Scaling is relative to 96 dpi: 144 / 96 = 150%.
    f.diagonal_dpi = 144;
    f.layout = "single";
    f.window_aspect = 16.0f / 9.0f;
    EXPECT_EQ(video_display_line(f),
              "video: display: the window windowed, 1280x720; the display 2560x1440 at 144 Hz (2 of 2: DELL U2720Q), "
              "150% scaling; layout single, window aspect 1.78\n");
    f.fullscreen = 1;
    // An empty name and a dpi of 0 each drop their part of the line, punctuation included.
    f.display_name.clear();
    f.diagonal_dpi = 0;
    f.layout = "side";
    f.window_aspect = 4.0f / 3.0f;
    EXPECT_EQ(video_display_line(f),
              "video: display: the window borderless fullscreen, 1280x720; the display 2560x1440 at 144 Hz (2 of 2); "
              "layout side, window aspect 1.33\n");
    f.fullscreen = 2;
    // An unknown display prints zeros and hides its name and scaling even though the fields are
    // still set; the count is still shown.
    f.display_known = false;
    f.display_name = "ignored";
    f.diagonal_dpi = 96;
    EXPECT_EQ(video_display_line(f),
              "video: display: the window exclusive fullscreen, 1280x720; the display 0x0 at 0 Hz (0 of 2); "
              "layout side, window aspect 1.33\n");
}

// Without a window nothing is logged; with one (SDL's offscreen driver) its
// size and display are.
TEST_F(Status, LogDisplay) {
    ASSERT_EQ(video_window, nullptr);
    video_display_logged = false;
    testing::internal::CaptureStderr();
    video_log_display();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A call without a window must not use up the flag.
    EXPECT_FALSE(video_display_logged);

    // The hint has to be set before SDL's video starts, which is when the driver is chosen.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no offscreen video driver: " << SDL_GetError();
    video_window = SDL_CreateWindow("t", 0, 0, 640, 360, 0);
    if (!video_window) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        GTEST_SKIP() << "no window: " << SDL_GetError();
    }
    video_options.layout = layout_single;
    testing::internal::CaptureStderr();
    video_log_display();
    std::string err = testing::internal::GetCapturedStderr();
    // Cleaned up before the checks, so a failed one leaves no window behind for other tests.
    SDL_DestroyWindow(video_window);
    video_window = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    EXPECT_TRUE(video_display_logged);
    // rfind from position 0 is a prefix test. It stops before the display's size, which depends on
    // the driver.
    EXPECT_EQ(err.rfind("video: display: the window windowed, 640x360; the display ", 0), 0u) << err;
    EXPECT_NE(err.find(" of 1"), std::string::npos) << err;
    EXPECT_NE(err.find("; layout single, window aspect 1.78\n"), std::string::npos) << err;
}

}  // namespace
