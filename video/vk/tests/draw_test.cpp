// The drawing kit on lavapipe without a window: pictures drawn through the
// presenter's pipelines and read back, in both modes, with and without push
// descriptors, and the validation layer silent throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "video/tests/filter_cases.h"
#include "video/vk/tests/offscreen.h"

using namespace vkfn;
using filter_cases::at;
using filter_cases::flat;
using filter_cases::largest_difference;
using filter_cases::pattern;

namespace {

// Runs each test once per offscreen mode, with a presenter started and stopped around it. The
// helpers and tests record one frame between gpu.begin and gpu.submit, and read pixels after the
// submit.
class KitDraw : public ::testing::TestWithParam<OffscreenMode> {
protected:
    Offscreen gpu;

    void SetUp() override {
        // A reason in gpu.skip means that this machine cannot run the mode, which skips the test;
        // a start that fails without a reason is an error.
        if (!gpu.start(GetParam())) {
            if (!gpu.skip.empty()) GTEST_SKIP() << gpu.skip;
            FAIL() << "no presenter";
        }
    }
    void TearDown() override {
        // Stopped before the messages are checked, so that complaints raised while the presenter
        // is torn down count as well.
        gpu.stop();
        EXPECT_TRUE(gpu.messages.empty())
            << gpu.messages.size()
            << " validation messages, the first: " << (gpu.messages.empty() ? "" : gpu.messages[0]);
    }

    // Uploads the source, draws it with the pipeline into the whole of a
    // new target of tw x th, and reads it back.
    std::vector<u8> draw(const PresentImage& src, const std::vector<u8>& pixels, u32 tw, u32 th, VkPipeline pl,
                         int filter, const f32* extra = nullptr, bool colours = false) {
        // A fresh target for each draw, cleared to transparent black, so nothing from an earlier
        // draw can show up in the result.
        PresentImage t = gpu.target(tw, th);
        gpu.begin();
        gpu.upload(src, pixels);
        video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
        // The last field says whether the rectangle is shown; with 0 there nothing is drawn, as
        // TinyOrHiddenRectanglesDrawNothing checks.
        ScreenRect all{0, 0, f32(tw), f32(th), 1};
        video_draw_quad(pl, src.view, src.width, src.height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false, all, tw,
                        th, filter, false, extra, colours);
        video_end_target();
        video_image_drawn(&t);
        gpu.read_back(t);
        EXPECT_TRUE(gpu.submit());
        // Taken after the submit, when the copy has been made, and before the target is destroyed.
        std::vector<u8> out = gpu.pixels(t);
        gpu.destroy(&t);
        return out;
    }
};

// The pipeline without FXAA draws every other filter as the whole one does.
TEST_P(KitDraw, ThePipelineWithoutFxaaDrawsTheOtherFiltersAlike) {
    ASSERT_NE(video_vk.pl_present_plain, VK_NULL_HANDLE);
    std::vector<u8> src = pattern(400, 240, 1);
    // 400x240 to 880x528 is 2.2 times, not a whole factor, so pixel centres fall at varying places
    // within the texels and a difference in the sampling would show.
    for (int filter : {int(quad_nearest), int(quad_linear), int(quad_sharp)}) {
        std::vector<u8> whole = draw(video_vk.cpu_top, src, 880, 528, video_vk.pl_present, filter);
        std::vector<u8> plain = draw(video_vk.cpu_top, src, 880, 528, video_vk.pl_present_plain, filter);
        EXPECT_EQ(largest_difference(whole, plain), 0) << "filter " << filter;
    }
}

// A PICA renderer's screen image for the rotation tests.
PresentImage fake_screen;
// The address at which fake_screen_image offers fake_screen. The presenter takes a plain function
// pointer, so the tests pass their data through these two globals.
u32 fake_address = 0;

// Answers as the renderer would: 0 when it has no image for the address, else 1 with the view's
// handle as an integer and the size in pixels.
int fake_screen_image(u32 address, u64* view, int* width, int* height) {
    if (address != fake_address || !fake_screen.view) return 0;
    *view = reinterpret_cast<u64>(fake_screen.view);
    *width = int(fake_screen.width);
    *height = int(fake_screen.height);
    return 1;
}

// The handheld stores its screens sideways. An image 480 wide and 800 high, the top screen's
// 240x400 at twice the size, must come out as 800x480 with every pixel in its place.
TEST_P(KitDraw, RotationTurnsTheHandheldsLayoutUpright) {
    video_vk_set_screen_image(fake_screen_image);
    fake_screen = gpu.target(480, 800);
    // Must match the address asked for below, or the callback offers nothing.
    fake_address = 0x18000000;
    std::vector<u8> src = pattern(480, 800, 3);
    gpu.begin();
    gpu.upload(fake_screen, src);
    // The renderer's images are read in the general layout.
    video_image_barrier(fake_screen.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT);
    // RGBA8 frame buffers are never taken from the renderer, nor an unset one.
    EXPECT_EQ(video_rotate_screen(slot_top, fake_address, 0, true, 400), nullptr);
    EXPECT_EQ(video_rotate_screen(slot_top, fake_address, 1, false, 400), nullptr);
    // Eight bytes further on is an address that the callback does not know, so there is no image
    // to turn.
    EXPECT_EQ(video_rotate_screen(slot_top, fake_address + 8, 1, true, 400), nullptr);
    // Recorded in the same frame as the upload and its barrier, which must come before it for the
    // turn to read the finished pattern.
    const PresentImage* up = video_rotate_screen(slot_top, fake_address, 2, true, 400);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->width, 800u);
    EXPECT_EQ(up->height, 480u);
    gpu.read_back(*up);
    ASSERT_TRUE(gpu.submit());
    std::vector<u8> out = gpu.pixels(*up);
    int wrong = 0;
    for (u32 y = 0; y < 480; y++) {
        for (u32 x = 0; x < 800; x++) {
            // Pixel x, y of the upright picture comes from column 479 - y and row 799 - x of the
            // stored one. The top left, 0, 0, is therefore column 479 of row 799, the last pixel
            // in memory, and the bottom right is the first.
            if (std::memcmp(at(out, 800, x, y), at(src, 480, 479 - y, 799 - x), 4) != 0) wrong++;
        }
    }
    EXPECT_EQ(wrong, 0);
    gpu.destroy(&fake_screen);
    // The callback reads this test's globals, so it is taken away before another test can reach
    // it.
    video_vk_set_screen_image(nullptr);
}

// 480x640 is the bottom screen's 240x320 at twice the size. For the top screen a width of 480
// would need a height of 800, so that slot must refuse it, while the bottom slot takes the same
// image.
TEST_P(KitDraw, RotationRefusesAnImageOfTheOtherScreensSize) {
    video_vk_set_screen_image(fake_screen_image);
    fake_screen = gpu.target(480, 640);
    fake_address = 0x18046500;
    gpu.begin();
    gpu.upload(fake_screen, pattern(480, 640, 4));
    video_image_barrier(fake_screen.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT);
    EXPECT_EQ(video_rotate_screen(slot_top, fake_address, 1, true, 400), nullptr);
    const PresentImage* bottom = video_rotate_screen(slot_bottom, fake_address, 1, true, 320);
    ASSERT_NE(bottom, nullptr);
    EXPECT_EQ(bottom->width, 640u);
    EXPECT_EQ(bottom->height, 480u);
    EXPECT_TRUE(gpu.submit());
    gpu.destroy(&fake_screen);
    video_vk_set_screen_image(nullptr);
}

TEST_P(KitDraw, FsrDrawsTheRoundedRectangle) {
    std::vector<u8> src = flat(400, 240, 40, 160, 220);
    PresentImage t = gpu.target(1280, 720);
    // Position and size are rounded separately: 340.4 and 0.6 become 340 and 1, 599.5 and 359.5
    // become 600 and 360. Rounding the edges instead would give a height of 359, as 0.6 + 359.5 =
    // 360.1 ends at 360.
    ScreenRect r{340.4f, 0.6f, 599.5f, 359.5f, 1};
    gpu.begin();
    gpu.upload(video_vk.cpu_top, src);
    // EASU draws into an image of its own, so it comes before the target is begun. It also writes
    // the rounded rectangle back into r, which RCAS then has to use so that its pixels line up
    // with that image.
    video_fsr_easu(slot_top, &video_vk.cpu_top, &r);
    EXPECT_EQ(r.x, 340.0f);
    EXPECT_EQ(r.y, 1.0f);
    EXPECT_EQ(r.w, 600.0f);
    EXPECT_EQ(r.h, 360.0f);
    ASSERT_TRUE(r.shown);
    EXPECT_EQ(video_easu_image(slot_top)->width, 600u);
    EXPECT_EQ(video_easu_image(slot_top)->height, 360u);
    video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
    video_fsr_rcas(slot_top, r, 1280, 720, 0.25f);
    video_end_target();
    video_image_drawn(&t);
    gpu.read_back(t);
    ASSERT_TRUE(gpu.submit());
    std::vector<u8> out = gpu.pixels(t);
    int inside_wrong = 0, outside_wrong = 0;
    for (u32 y = 0; y < 720; y++) {
        for (u32 x = 0; x < 1280; x++) {
            const u8* p = at(out, 1280, x, y);
            // The rounded rectangle covers columns 340 to 939 and rows 1 to 360; row 0 and row 361
            // must already be untouched.
            bool inside = x >= 340 && x < 940 && y >= 1 && y < 361;
            if (inside) {
                // A flat colour has no edges to sharpen, so the two passes may move it by one step
                // of rounding at most, and alpha must stay full.
                if (std::abs(p[0] - 40) > 1 || std::abs(p[1] - 160) > 1 || std::abs(p[2] - 220) > 1 || p[3] != 255)
                    inside_wrong++;
            } else if (p[0] || p[1] || p[2] || p[3]) {
                // Outside, the clear has to survive in all four channels, alpha included.
                outside_wrong++;
            }
        }
    }
    EXPECT_EQ(inside_wrong, 0);
    EXPECT_EQ(outside_wrong, 0);
    gpu.destroy(&t);
}

// EASU of the source to w x h, read back.
std::vector<u8> easu(Offscreen& gpu, const PresentImage& src, const std::vector<u8>& pixels, u32 w, u32 h) {
    ScreenRect r{0, 0, f32(w), f32(h), 1};
    gpu.begin();
    gpu.upload(src, pixels);
    // Whatever the source, the result goes to the bottom slot and stays there after the frame.
    // RcasSteepensASoftEdgeWithoutRinging relies on that when it sharpens the image later.
    video_fsr_easu(slot_bottom, &src, &r);
    EXPECT_TRUE(r.shown);
    // The EASU image is only sampled: read through a nearest draw at its size.
    const PresentImage* im = video_easu_image(slot_bottom);
    PresentImage t = gpu.target(w, h);
    // The old content need not be kept or cleared, since the quad covers the whole target.
    video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_DONT_CARE, 0.0f);
    // Nearest sampling at the image's own size puts one texel on each pixel, so the values read
    // back are those EASU wrote.
    video_draw_quad(video_vk.pl_rotate, im->view, im->width, im->height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    false, r, w, h, quad_nearest, false, nullptr, false);
    video_end_target();
    video_image_drawn(&t);
    gpu.read_back(t);
    EXPECT_TRUE(gpu.submit());
    std::vector<u8> out = gpu.pixels(t);
    gpu.destroy(&t);
    return out;
}

// Without edges there is nothing for EASU to follow, so it should agree with plain linear
// filtering. Both results are 2.5 times the source in each direction.
TEST_P(KitDraw, EasuOfASmoothGradientStaysNearALinearUpscale) {
    PresentImage src = gpu.target(160, 96);
    std::vector<u8> pixels(160 * 96 * 4);
    for (u32 y = 0; y < 96; y++) {
        for (u32 x = 0; x < 160; x++) {
            u8* p = &pixels[(size_t(y) * 160 + x) * 4];
            // Red rises from 0 to 255 across, green from 0 to 255 down and blue along the
            // diagonal, where x + y ends at 159 + 95 = 254. Each channel thus tests another
            // direction.
            p[0] = u8(x * 255 / 159);
            p[1] = u8(y * 255 / 95);
            p[2] = u8((x + y) * 255 / 254);
            p[3] = 255;
        }
    }
    std::vector<u8> up = easu(gpu, src, pixels, 400, 240);
    std::vector<u8> linear = draw(src, pixels, 400, 240, video_vk.pl_rotate, quad_linear);
    int most = largest_difference(up, linear);
    // The measured difference is printed so that a drift within the limit can be seen too.
    std::printf("a smooth gradient at 2.5 times: EASU within %d of linear\n", most);
    EXPECT_LE(most, 2);
    gpu.destroy(&src);
}

// The number of pixels of a row strictly between 10% and 90% of the step.
int edge_width(const std::vector<u8>& p, u32 w, u32 row) {
    int n = 0;
    for (u32 x = 0; x < w; x++) {
        int v = at(p, w, x, row)[1];
        // 10% and 90% of 255 are 25.5 and 229.5, so the values 26 to 229 count as part of the
        // edge. Green is enough, as the test picture is grey.
        if (v > 25 && v < 230) n++;
    }
    return n;
}

// A step from black to white between columns 49 and 50, enlarged four times both ways: the fewer
// in-between pixels in a row, the sharper the edge.
TEST_P(KitDraw, EasuKeepsAHardEdgeSharperThanLinear) {
    PresentImage src = gpu.target(100, 60);
    std::vector<u8> pixels(100 * 60 * 4);
    for (u32 y = 0; y < 60; y++) {
        for (u32 x = 0; x < 100; x++) {
            u8* p = &pixels[(size_t(y) * 100 + x) * 4];
            p[0] = p[1] = p[2] = x < 50 ? 0 : 255;
            p[3] = 255;
        }
    }
    std::vector<u8> up = easu(gpu, src, pixels, 400, 240);
    std::vector<u8> linear = draw(src, pixels, 400, 240, video_vk.pl_rotate, quad_linear);
    // Row 120 is the middle of the picture, away from the borders, where clamping could affect the
    // filter.
    int e = edge_width(up, 400, 120), l = edge_width(linear, 400, 120);
    std::printf("edge width at four times: EASU %d pixels, linear %d pixels\n", e, l);
    // At least one in-between pixel: EASU must smooth the step a little, not repeat texels as
    // nearest sampling does.
    EXPECT_GE(e, 1);
    EXPECT_LT(e, l);
    gpu.destroy(&src);
}

TEST_P(KitDraw, RcasSteepensASoftEdgeWithoutRinging) {
    // A soft step four texels wide, doubled by EASU, then sharpened.
    PresentImage src = gpu.target(100, 60);
    std::vector<u8> pixels(100 * 60 * 4);
    for (u32 y = 0; y < 60; y++) {
        for (u32 x = 0; x < 100; x++) {
            // The ramp gives 0, 64, 128 and 192 in columns 48 to 51, then 256 held to 255 from
            // column 52 on.
            int v = std::clamp((int(x) - 48) * 64, 0, 255);
            u8* p = &pixels[(size_t(y) * 100 + x) * 4];
            p[0] = p[1] = p[2] = u8(v);
            p[3] = 255;
        }
    }
    std::vector<u8> soft = easu(gpu, src, pixels, 200, 120);
    // Sharpens the picture that easu left in the bottom slot and reads it back. Nothing is
    // uploaded again, so no other EASU of that slot may come between.
    auto rcas = [&](f32 stops) {
        PresentImage t = gpu.target(200, 120);
        ScreenRect r{0, 0, 200, 120, 1};
        gpu.begin();
        video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
        video_fsr_rcas(slot_bottom, r, 200, 120, stops);
        video_end_target();
        video_image_drawn(&t);
        gpu.read_back(t);
        EXPECT_TRUE(gpu.submit());
        std::vector<u8> out = gpu.pixels(t);
        gpu.destroy(&t);
        return out;
    };
    // The argument is in stops, and fewer stops sharpen more: 0 is the strongest setting and 2 a
    // gentler one.
    std::vector<u8> sharpest = rcas(0.0f), mild = rcas(2.0f);
    int moved_sharpest = 0, moved_mild = 0, steepest_soft = 0, steepest_sharp = 0;
    // Starts at 1 because each pixel is compared with its left neighbour.
    for (u32 x = 1; x < 200; x++) {
        const int s = at(soft, 200, x, 60)[1], a = at(sharpest, 200, x, 60)[1], b = at(mild, 200, x, 60)[1];
        // The sums tell how far sharpening moved the row from the soft one; the maxima keep the
        // steepest rise between two neighbours.
        moved_sharpest += std::abs(a - s);
        moved_mild += std::abs(b - s);
        steepest_soft = std::max(steepest_soft, s - at(soft, 200, x - 1, 60)[1]);
        steepest_sharp = std::max(steepest_sharp, a - at(sharpest, 200, x - 1, 60)[1]);
        // No overshoot: the row still only rises.
        EXPECT_GE(a, at(sharpest, 200, x - 1, 60)[1]) << "not monotonic at " << x;
    }
    // Even the mild setting must do something, or the comparison on the next line would also pass
    // with a filter that ignores low strengths.
    EXPECT_GT(moved_mild, 0);
    EXPECT_GT(moved_sharpest, moved_mild);
    EXPECT_GT(steepest_sharp, steepest_soft);
    // A flat region is left alone.
    EXPECT_EQ(at(sharpest, 200, 20, 60)[1], 0);
    // Column 180 comes from about column 90 of the source, far right of the ramp, so white stays
    // exactly white.
    EXPECT_EQ(at(sharpest, 200, 180, 60)[1], 255);
    gpu.destroy(&src);
}

// More draws in one frame than one descriptor pool has sets for, so the presenter has to go on to
// a second pool in the middle of the frame.
TEST_P(KitDraw, ManyDrawsInOneFrameShareThePoolList) {
    PresentImage t = gpu.target(64, 64);
    std::vector<u8> src = flat(320, 240, 10, 20, 30);
    gpu.begin();
    gpu.upload(video_vk.cpu_bottom, src);
    video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
    for (int i = 0; i < 300; i++) {
        // Each quad is one column wide and full height. The first 64 draws cover the target and
        // the other 236 repeat the columns, so a draw with a wrong set would leave a stripe of
        // another colour.
        ScreenRect r{f32(i % 64), 0, 1, 64, 1};
        video_draw_quad(video_vk.pl_present, video_vk.cpu_bottom.view, 320, 240,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false, r, 64, 64, quad_nearest, false, nullptr,
                        false);
    }
    video_end_target();
    video_image_drawn(&t);
    gpu.read_back(t);
    ASSERT_TRUE(gpu.submit());
    // Without push descriptors the 257th set comes from a second pool.
    EXPECT_EQ(video_present_pools.count, GetParam().push ? 0u : 2u);
    // A limit of 0 asks for identical pictures.
    EXPECT_LE(largest_difference(gpu.pixels(t), flat(64, 64, 10, 20, 30)), 0);
    // The next frame starts from the first pool again.
    gpu.begin();
    EXPECT_EQ(video_present_pools.current, 0u);
    // The frame that begin opened is submitted even though it draws nothing, so that it is not
    // left open when the test ends.
    EXPECT_TRUE(gpu.submit());
    gpu.destroy(&t);
}

// A rectangle less than a pixel wide or high, a hidden one and one whose width is not a number
// must be turned away before they cost anything.
TEST_P(KitDraw, TinyOrHiddenRectanglesDrawNothing) {
    PresentImage t = gpu.target(32, 32);
    gpu.begin();
    gpu.upload(video_vk.cpu_bottom, flat(320, 240, 255, 255, 255));
    video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
    // NAN needs its own case: a comparison with it is false, so a test such as w < 1 alone would
    // let it through.
    const ScreenRect rects[] = {{0, 0, 0.5f, 32, 1}, {0, 0, 32, 0.5f, 1}, {0, 0, 32, 32, 0}, {0, 0, NAN, 32, 1}};
    for (const ScreenRect& r : rects) {
        video_draw_quad(video_vk.pl_present, video_vk.cpu_bottom.view, 320, 240,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false, r, 32, 32, quad_nearest, false, nullptr,
                        false);
    }
    video_end_target();
    video_image_drawn(&t);
    gpu.read_back(t);
    ASSERT_TRUE(gpu.submit());
    EXPECT_EQ(largest_difference(gpu.pixels(t), std::vector<u8>(32 * 32 * 4, 0)), 0);
    // The draws stopped before they took a descriptor set. This tells something in the modes
    // without push descriptors, since with push no pool is used anyway.
    EXPECT_EQ(video_present_pools.count, 0u);
    gpu.destroy(&t);
}

TEST_P(KitDraw, UiBlendAccumulatesCoverage) {
    // Half-transparent white drawn twice with kind 1 on a transparent clear:
    // premultiplied colour and coverage 0.75; with kind 0 the alpha is the
    // source's.
    std::vector<u8> src = flat(320, 240, 255, 255, 255);
    // Every fourth byte is alpha, so the white becomes half covering at 128 / 255.
    for (size_t i = 3; i < src.size(); i += 4) src[i] = 128;
    for (int kind = 0; kind < 2; kind++) {
        VkPipeline pl = kind ? video_vk.pl_present_ui : video_vk.pl_present;
        PresentImage t = gpu.target(16, 16);
        gpu.begin();
        gpu.upload(video_vk.cpu_bottom, src);
        video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
        ScreenRect r{0, 0, 16, 16, 1};
        // Two layers are needed to tell the pipelines apart, as after one layer on a transparent
        // clear both would give an alpha of about 128.
        for (int i = 0; i < 2; i++) {
            video_draw_quad(pl, video_vk.cpu_bottom.view, 320, 240, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, false, r,
                            16, 16, quad_nearest, true, nullptr, false);
        }
        video_end_target();
        video_image_drawn(&t);
        gpu.read_back(t);
        ASSERT_TRUE(gpu.submit());
        std::vector<u8> out = gpu.pixels(t);
        const u8* p = at(out, 16, 8, 8);
        // Each layer covers a = 128 / 255 = 0.502 of what is left: 1 - (1 - a)^2 = 0.752, or about
        // 191.7 of 255. The colour is the same for both kinds.
        EXPECT_NEAR(p[0], 191, 2) << kind;
        // The UI pipeline adds the coverage up in the same way, while the other one leaves the
        // alpha of the last layer, 128.
        EXPECT_NEAR(p[3], kind ? 191 : 128, 2) << kind;
        gpu.destroy(&t);
    }
}

// The screen filters' cases shared with the OpenGL presenter, in each mode.
class KitFilter : public ::testing::TestWithParam<std::tuple<OffscreenMode, filter_cases::Case>>,
                  public filter_cases::Drawer {
protected:
    // The same start and stop as in KitDraw, with the mode taken from the first half of the
    // parameter and the filter case from the second.
    Offscreen gpu;

    void SetUp() override {
        if (!gpu.start(std::get<0>(GetParam()))) {
            if (!gpu.skip.empty()) GTEST_SKIP() << gpu.skip;
            FAIL() << "no presenter";
        }
    }
    void TearDown() override {
        gpu.stop();
        EXPECT_TRUE(gpu.messages.empty())
            << gpu.messages.size()
            << " validation messages, the first: " << (gpu.messages.empty() ? "" : gpu.messages[0]);
    }

public:
    // The source goes through the CPU picture of its size.
    std::vector<u8> draw(const std::vector<u8>& pixels, u32 sw, u32 sh, u32 tw, u32 th, int filter, const f32* extra,
                         bool colours) override {
        // The width alone picks the picture: 400 means the top one and everything else the bottom
        // one. The two checks after it catch a case that uses a size neither picture has.
        const PresentImage& src = sw == 400 ? video_vk.cpu_top : video_vk.cpu_bottom;
        EXPECT_EQ(src.width, sw);
        EXPECT_EQ(src.height, sh);
        PresentImage t = gpu.target(tw, th);
        gpu.begin();
        gpu.upload(src, pixels);
        video_begin_image_target(&t, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
        ScreenRect all{0, 0, f32(tw), f32(th), 1};
        video_draw_quad(video_vk.pl_present, src.view, src.width, src.height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        false, all, tw, th, filter, false, extra, colours);
        video_end_target();
        video_image_drawn(&t);
        gpu.read_back(t);
        EXPECT_TRUE(gpu.submit());
        std::vector<u8> out = gpu.pixels(t);
        gpu.destroy(&t);
        return out;
    }
};

// The case holds its own checks and calls back into draw for its pictures, so it knows nothing of
// Vulkan.
TEST_P(KitFilter, Holds) {
    std::get<1>(GetParam()).run(*this);
}

INSTANTIATE_TEST_SUITE_P(Cases, KitFilter,
                         ::testing::Combine(::testing::ValuesIn(offscreen_modes),
                                            ::testing::ValuesIn(filter_cases::cases)),
                         [](const ::testing::TestParamInfo<std::tuple<OffscreenMode, filter_cases::Case>>& i) {
                             // Mode and case are joined because each alone occurs many times, and
                             // googletest needs a different name for each test.
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Modes, KitDraw, ::testing::ValuesIn(offscreen_modes),
                         [](const ::testing::TestParamInfo<OffscreenMode>& i) { return std::string(i.param.name); });

// The pass caches of the Vulkan 1.1 mode.
class PassCache : public ::testing::Test {
protected:
    Offscreen gpu;
    void SetUp() override {
        // Picked by position, so this relies on the order of offscreen_modes: render passes and
        // framebuffers are cached in the Vulkan 1.1 mode, and another entry there would make these
        // tests meaningless.
        if (!gpu.start(offscreen_modes[3])) {
            if (!gpu.skip.empty()) GTEST_SKIP() << gpu.skip;
            FAIL() << "no presenter";
        }
    }
    void TearDown() override {
        gpu.stop();
        EXPECT_TRUE(gpu.messages.empty())
            << gpu.messages.size()
            << " validation messages, the first: " << (gpu.messages.empty() ? "" : gpu.messages[0]);
    }
};

// Without a depth format the depth arguments mean nothing, so they must not split the cache: a and
// b differ in all three of them and still have to be one pass.
TEST_F(PassCache, KeysWithoutDepthCompareEqual) {
    const VkFormat f = VK_FORMAT_R8G8B8A8_UNORM;
    const VkImageLayout l = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkRenderPass a = video_vk_render_pass(f, l, VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_UNDEFINED, true,
                                          VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
    VkRenderPass b = video_vk_render_pass(f, l, VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_UNDEFINED, false,
                                          VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE);
    ASSERT_NE(a, VK_NULL_HANDLE);
    EXPECT_EQ(a, b);
    // With a depth format its load op tells passes apart.
    VkRenderPass c = video_vk_render_pass(f, l, VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_D32_SFLOAT, false,
                                          VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
    VkRenderPass d = video_vk_render_pass(f, l, VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_D32_SFLOAT, false,
                                          VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE);
    ASSERT_NE(c, VK_NULL_HANDLE);
    EXPECT_NE(c, d);
    EXPECT_NE(a, c);
    // Asking again with the arguments of c returns the same handle, so the pass was kept and not
    // made anew.
    EXPECT_EQ(c, video_vk_render_pass(f, l, VK_ATTACHMENT_LOAD_OP_LOAD, VK_FORMAT_D32_SFLOAT, false,
                                      VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE));
}

// A full cache must still give a usable pass, with a line in the log, but the caller then owns it.
TEST_F(PassCache, TheThirtyThirdPassIsMadeButNotKept) {
    const VkFormat formats[] = {
        VK_FORMAT_R8G8B8A8_UNORM,      VK_FORMAT_B8G8R8A8_UNORM,           VK_FORMAT_R8G8B8A8_SRGB,
        VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_R32G32B32A32_SFLOAT};
    const VkImageLayout layouts[] = {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL};
    const VkAttachmentLoadOp loads[] = {VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                        VK_ATTACHMENT_LOAD_OP_DONT_CARE};
    // The presenter's own passes are already there: keys are tried until
    // the cache is full, each either found or added.
    for (u32 i = 0; video_vk_render_pass_count() < video_render_pass_limit; i++) {
        // 6 formats, 2 layouts and 3 load operations make 36 keys. This stops the loop before i /
        // 6 runs past the formats, should the cache not fill up.
        ASSERT_LT(i, 36u);
        // i counts through the keys like digits, the load operation fastest: i = 10 takes format
        // 1, layout 1 and load operation 1.
        VkRenderPass p = video_vk_render_pass(formats[i / 6], layouts[i / 3 % 2], loads[i % 3], VK_FORMAT_UNDEFINED,
                                              false, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE);
        ASSERT_NE(p, VK_NULL_HANDLE);
    }
    // A depth format sets this key apart from those tried in the loop, which have none, so it
    // cannot be found among them.
    auto extra = [] {
        return video_vk_render_pass(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_LOAD,
                                    VK_FORMAT_D32_SFLOAT, false, VK_ATTACHMENT_LOAD_OP_LOAD,
                                    VK_ATTACHMENT_STORE_OP_STORE);
    };
    testing::internal::CaptureStderr();
    // The same key twice: two different handles show that the first pass was not kept.
    VkRenderPass one = extra(), two = extra();
    std::fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(one, VK_NULL_HANDLE);
    EXPECT_NE(two, VK_NULL_HANDLE);
    EXPECT_NE(one, two);
    EXPECT_EQ(video_vk_render_pass_count(), video_render_pass_limit);
    EXPECT_NE(err.find("video: too many render passes"), std::string::npos) << err;
    // The cache does not hold these two, so nothing else would destroy them, and they would be
    // left over when the device goes.
    vkDestroyRenderPass(video_vk.dev, one, nullptr);
    vkDestroyRenderPass(video_vk.dev, two, nullptr);
}

// Framebuffers are cached by view. Destroying an image must drop the entries of its view, because
// a driver may give the same handle to a later view and the cache would then return a framebuffer
// of the dead one.
TEST_F(PassCache, AForgottenViewLeavesNoFramebuffer) {
    PresentImage a = gpu.target(32, 32);
    gpu.begin();
    // Two passes over one view must share one framebuffer, which the count of 1 below confirms.
    for (int i = 0; i < 2; i++) {
        video_begin_image_target(&a, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
        video_end_target();
    }
    video_image_drawn(&a);
    ASSERT_TRUE(gpu.submit());
    EXPECT_EQ(video_vk_framebuffer_count(), 1u);
    gpu.destroy(&a);  // drops the view from the cache first
    EXPECT_EQ(video_vk_framebuffer_count(), 0u);
    // Same size and format as the first image, the likeliest case for a leftover entry to match by
    // mistake.
    PresentImage b = gpu.target(32, 32);
    gpu.begin();
    video_begin_image_target(&b, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
    video_end_target();
    video_image_drawn(&b);
    gpu.read_back(b);
    ASSERT_TRUE(gpu.submit());
    EXPECT_EQ(video_vk_framebuffer_count(), 1u);
    std::vector<u8> out = gpu.pixels(b);
    // The clear's alpha of 1.0 arrived in the new image, so the pass really drew into b.
    EXPECT_EQ(at(out, 32, 5, 5)[3], 255);
    gpu.destroy(&b);
}

// Two refusals are checked, a known layout with 17 writes and an unknown layout with one. Both log
// the same line, and neither may take a descriptor set.
TEST_F(PassCache, APushOfTooManyWritesIsRefusedEvenForAKnownLayout) {
    VkDescriptorImageInfo ii{video_vk.smp_linear, video_vk.cpu_top.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet writes[17];
    // Every write is filled in with a real sampler and view, so their number is the only thing
    // wrong with the first push.
    for (auto& w : writes) {
        w = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w.pImageInfo = &ii;
    }
    gpu.begin();
    testing::internal::CaptureStderr();
    video_vk_push(&video_present_pools, video_vk.cmdbuf, VK_PIPELINE_BIND_POINT_GRAPHICS, video_vk.play, 0, 17, writes);
    // A made-up handle that was not registered as a layout; it must be refused by looking it up,
    // before it reaches the driver.
    video_vk_push(&video_present_pools, video_vk.cmdbuf, VK_PIPELINE_BIND_POINT_GRAPHICS, VkPipelineLayout(0x1234), 0,
                  1, writes);
    std::fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    // After both refusals the frame must still submit, as nothing half done was left in its
    // command buffer.
    EXPECT_TRUE(gpu.submit());
    size_t first = err.find("video: a push to an unknown layout\n");
    ASSERT_NE(first, std::string::npos) << err;
    // Searching from one past the first match finds the second line, so each push must have logged
    // its own.
    EXPECT_NE(err.find("video: a push to an unknown layout\n", first + 1), std::string::npos) << err;
    EXPECT_EQ(video_present_pools.count, 0u);  // nothing allocated
}

}  // namespace
