// The screen layouts: the rectangles of each layout and aspect mode, the
// game view's placement, the layout in effect, the cycle and its lines, and
// the automatic internal resolution.
#include <string>

#include "gpu/draw/pica_hw.h"
#include "video/tests/video_test_support.h"

using video_test::fake_view;

namespace {

// Checks where the two screens go in a window, which layout is in effect, and which internal
// resolution follows from the top screen's height. The tests write the inputs into shared globals,
// video_options, video_auto_gameplay and fake_view, and then call the layout functions, which take
// little more than the window's size; a case must therefore set its inputs before its call. The
// fixture switches the fake game view to its original mode, so the presenter's own rectangles are
// used unless a test sets original back to 0. Expected rectangles sit in tables as window pixels
// and are compared through expect_rect.
class Layouts : public video_test::VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        fake_view.original = 1;  // the presenter's own layouts
    }
};

// A hidden screen still has a rectangle: layout_top in 1280 x 720 expects the bottom at y 720,
// just below the window, with shown 0.
struct Rect {
    f32 x, y, w, h;
    int shown;
};

// The tolerance covers table values rounded to three decimals, such as 711.111 for 1280 * 400 /
// 720; shown must match exactly.
void expect_rect(const ScreenRect& got, const Rect& want, const std::string& what) {
    EXPECT_NEAR(got.x, want.x, 0.01) << what;
    EXPECT_NEAR(got.y, want.y, 0.01) << what;
    EXPECT_NEAR(got.w, want.w, 0.01) << what;
    EXPECT_NEAR(got.h, want.h, 0.01) << what;
    EXPECT_EQ(got.shown, want.shown) << what;
}

// Each layout is a box scaled to fit and centred. Stacked is 400 x 480, so 1280 x 720 allows
// min(3.2, 1.5) = 1.5: the top is 600 x 360 at x (1280 - 600) / 2 = 340. Integer drops 1.5 to 1,
// leaving 120 above and below; stretch scales each axis by itself, 3.2 and 1.5. Side by side is
// 720 x 240. Large is 1120 x 480, with the top at 2 x and the bottom at 1 x against the lower
// edge.
TEST_F(Layouts, Rectangles) {
    struct Case {
        int w, h, layout, aspect;
        Rect top, bottom;
    } cases[] = {
        // 1280 x 720
        {1280, 720, layout_stacked, aspect_keep, {340, 0, 600, 360, 1}, {400, 360, 480, 360, 1}},
        {1280, 720, layout_stacked, aspect_integer, {440, 120, 400, 240, 1}, {480, 360, 320, 240, 1}},
        {1280, 720, layout_stacked, aspect_stretch, {0, 0, 1280, 360, 1}, {128, 360, 1024, 360, 1}},
        {1280,
         720,
         layout_side,
         aspect_keep,
         {0, 146.667f, 711.111f, 426.667f, 1},
         {711.111f, 146.667f, 568.889f, 426.667f, 1}},
        {1280, 720, layout_side, aspect_integer, {280, 240, 400, 240, 1}, {680, 240, 320, 240, 1}},
        {1280, 720, layout_side, aspect_stretch, {0, 0, 711.111f, 720, 1}, {711.111f, 0, 568.889f, 720, 1}},
        {1280,
         720,
         layout_large,
         aspect_keep,
         {0, 85.714f, 914.286f, 548.571f, 1},
         {914.286f, 360, 365.714f, 274.286f, 1}},
        {1280, 720, layout_large, aspect_integer, {80, 120, 800, 480, 1}, {880, 360, 320, 240, 1}},
        {1280, 720, layout_large, aspect_stretch, {0, 0, 914.286f, 720, 1}, {914.286f, 360, 365.714f, 360, 1}},
        {1280, 720, layout_top, aspect_keep, {40, 0, 1200, 720, 1}, {160, 720, 960, 720, 0}},
        {1280, 720, layout_top, aspect_stretch, {0, 0, 1280, 720, 1}, {128, 720, 1024, 720, 0}},
        {1280, 720, layout_bottom, aspect_keep, {160, 0, 1200, 720, 0}, {160, 0, 960, 720, 1}},
        {1280, 720, layout_bottom, aspect_integer, {160, 0, 1200, 720, 0}, {160, 0, 960, 720, 1}},
        // 1120 x 480
        {1120, 480, layout_large, aspect_keep, {0, 0, 800, 480, 1}, {800, 240, 320, 240, 1}},
        {1120, 480, layout_large, aspect_integer, {0, 0, 800, 480, 1}, {800, 240, 320, 240, 1}},
        {1120, 480, layout_large, aspect_stretch, {0, 0, 800, 480, 1}, {800, 240, 320, 240, 1}},
        {1120, 480, layout_stacked, aspect_keep, {360, 0, 400, 240, 1}, {400, 240, 320, 240, 1}},
        {1120, 480, layout_stacked, aspect_stretch, {0, 0, 1120, 240, 1}, {112, 240, 896, 240, 1}},
        {1120,
         480,
         layout_side,
         aspect_keep,
         {0, 53.333f, 622.222f, 373.333f, 1},
         {622.222f, 53.333f, 497.778f, 373.333f, 1}},
        {1120, 480, layout_side, aspect_integer, {200, 120, 400, 240, 1}, {600, 120, 320, 240, 1}},
        {1120, 480, layout_top, aspect_integer, {160, 0, 800, 480, 1}, {240, 480, 640, 480, 0}},
        // Below 1: a whole multiple would hide the box, so the scale stays.
        {300, 200, layout_stacked, aspect_integer, {66.667f, 0, 166.667f, 100, 1}, {83.333f, 100, 133.333f, 100, 1}},
    };
    for (const Case& c : cases) {
        video_options.layout = c.layout;
        video_options.aspect = c.aspect;
        ScreenRect top, bottom;
        int shown = video_layout_rects(c.w, c.h, &top, &bottom);
        std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " " + video_layout_name(c.layout) +
                           " aspect " + std::to_string(c.aspect);
        // The return value tells whether the bottom screen is shown, also when the top one is not.
        EXPECT_EQ(shown, c.bottom.shown) << what;
        expect_rect(top, c.top, what + " top");
        expect_rect(bottom, c.bottom, what + " bottom");
    }
    // None of the cases may have asked the game view for a placement.
    EXPECT_EQ(fake_view.layout_calls, 0);
}

// The game view places the screens without the original view, for the
// single layout, and for the automatic layout showing single in play.
TEST_F(Layouts, TheGameViewPlaces) {
    fake_view.top[0] = 40;
    fake_view.top[1] = 0;
    fake_view.top[2] = 1200;
    fake_view.top[3] = 720;
    struct Case {
        int original, layout, gameplay, auto_gameplay;
        bool view;
    } cases[] = {
        {0, layout_stacked, 0, layout_large, true}, {1, layout_single, 0, layout_large, true},
        {1, layout_auto, 1, layout_single, true},   {1, layout_auto, 0, layout_single, false},
        {1, layout_auto, 1, layout_large, false},   {1, layout_side, 1, layout_single, false},
    };
    // Original 0 overrides even the stacked layout. Automatic reaches the view only when in play
    // and with single as its choice for play; a fixed side layout ignores both of those settings.
    for (const Case& c : cases) {
        fake_view.original = c.original;
        video_options.layout = c.layout;
        video_auto_gameplay = c.gameplay;
        video_options.auto_gameplay = c.auto_gameplay;
        // Whether the bottom screen is shown must follow the view's own answer, so both answers
        // are tried, with the call count cleared before each.
        for (int apart : {0, 1}) {
            fake_view.bottom_apart = apart;
            fake_view.layout_calls = 0;
            ScreenRect top, bottom;
            int shown = video_layout_rects(1280, 720, &top, &bottom);
            EXPECT_EQ(fake_view.layout_calls, c.view ? 1 : 0) << c.layout;
            if (!c.view) continue;
            EXPECT_EQ(shown, apart);
            expect_rect(top, {40, 0, 1200, 720, 1}, "view top");
            expect_rect(bottom, {0, 0, 0, 0, apart}, "view bottom");
        }
    }
}

// No game view registered: the top screen fills the window.
TEST_F(Layouts, WithoutAGameView) {
    // 800 x 600 is 4:3, not the top screen's 5:3, so the expected full rectangle shows that no
    // aspect is kept here.
    video_set_view_calls({});
    ScreenRect top, bottom;
    EXPECT_EQ(video_layout_rects(800, 600, &top, &bottom), 0);
    expect_rect(top, {0, 0, 800, 600, 1}, "top");
    expect_rect(bottom, {0, 0, 0, 0, 0}, "bottom");
    EXPECT_EQ(video_effective_layout(), layout_single);
}

// Original 0 wins over the chosen layout. Automatic means stacked outside play and auto_gameplay's
// layout in play.
TEST_F(Layouts, EffectiveLayout) {
    video_options.layout = layout_side;
    EXPECT_EQ(video_effective_layout(), layout_side);
    fake_view.original = 0;
    EXPECT_EQ(video_effective_layout(), layout_single);
    fake_view.original = 1;
    video_options.layout = layout_auto;
    video_options.auto_gameplay = layout_large;
    EXPECT_EQ(video_effective_layout(), layout_stacked);
    video_auto_gameplay = 1;
    EXPECT_EQ(video_effective_layout(), layout_large);
    ScreenRect top, bottom;
    // The rectangles must use the resolved layout, not the automatic value itself. 1120 x 480 is
    // exactly the large layout's box, so the aspect mode makes no difference.
    video_layout_rects(1120, 480, &top, &bottom);
    expect_rect(bottom, {800, 240, 320, 240, 1}, "auto in play, large");
}

// Both lists start with the layout after stacked, since entry i is what the call in round i
// switches to. The (i + 1) % 7 check also ties the cycle's order to the numeric values of the
// layouts, with stacked at 0.
TEST_F(Layouts, CycleAndItsLines) {
    const char* banners[] = {"Layout: side by side",  "Layout: large top", "Layout: top only", "Layout: bottom only",
                             "Layout: single screen", "Layout: auto",      "Layout: stacked"};
    const char* names[] = {"side", "large", "top", "bottom", "single", "auto", "stacked"};
    video_options.layout = layout_stacked;
    for (int i = 0; i < 7; i++) {
        // Rounds lie 10 s apart, so the 1.5 s status of one round has run out before the next.
        video_test::test_now = 10.0 * i;
        video_status_new = false;
        testing::internal::CaptureStderr();
        video_next_layout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(video_options.layout.load(), (i + 1) % 7);
        EXPECT_EQ(err, std::string("vxn: layout ") + names[i] + "\n");
        EXPECT_EQ(video_status_text, banners[i]);
        EXPECT_TRUE(video_status_new);
        EXPECT_DOUBLE_EQ(video_status_until, 10.0 * i + 1.5);
        EXPECT_TRUE(video_status_shown(10.0 * i + 1.49));
        // The end time is exclusive: in round 2 the status shows at 21.49 and is gone at 21.5.
        EXPECT_FALSE(video_status_shown(10.0 * i + 1.5));
    }
    EXPECT_EQ(video_options.layout.load(), layout_stacked);  // from auto to stacked
}

// The scale is the top's height over 240, rounded and kept within 1 to 10: 1080 gives 4.5, so 5,
// and 2640 gives 11, so 10. The height is rounded first: 359.5 counts as 360, giving 1.5 and so 2,
// while 359 stays at 1. A height of 0.5 gives the same 5 as the window's own 1080.
TEST_F(Layouts, AutomaticResolution) {
    fake_view.original = 0;
    struct Case {
        f32 top_h;
        int want;
    } cases[] = {{1080, 5}, {250, 1}, {2640, 10}, {240, 1}, {359, 1}, {359.5f, 2}, {360, 2}, {0.5f, 5}};
    int current = 1;
    int aniso = 2;
    for (const Case& c : cases) {
        fake_view.top[3] = c.top_h;
        EXPECT_EQ(video_auto_scale(1920, 1080), c.want) << c.top_h;
        // The renderers get the anisotropy in force with a new scale.
        aniso = aniso == 16 ? 2 : aniso * 2;
        video_options.aniso = aniso;
        // Anisotropy is put back to 1, a value the option never has in this loop. If it is still 1
        // afterwards, the renderers were not set again, as expected for 359 and 360, whose scale
        // equals the one before; the result is then 1, otherwise 0.
        pica_hw_set_scale(current, 1);
        int result = video_auto_resolution(1920, 1080);
        EXPECT_EQ(result, c.want == current ? 1 : 0) << c.top_h;
        EXPECT_EQ(video_options.resolution_scale.load(), c.want) << c.top_h;
        EXPECT_EQ(pica_hw_scale(), c.want) << c.top_h;
        EXPECT_EQ(pica_hw_aniso(), c.want == current ? 1 : aniso) << c.top_h;
        current = c.want;
    }
    // The option moves from 2 to 1 while the scale stays 5: a new anisotropy alone does not count
    // as a change of resolution.
    video_options.aniso = 1;
    EXPECT_EQ(video_auto_resolution(1920, 1080), 1);  // unchanged
    // Layout bottom: the top is not shown, so the window's height decides.
    fake_view.original = 1;
    video_options.layout = layout_bottom;
    EXPECT_EQ(video_auto_scale(1280, 720), 3);
    // An empty window still gives the lowest scale, 1, not 0.
    EXPECT_EQ(video_auto_scale(0, 0), 1);
    // Stacked in 1280 x 720: the top is 360 high.
    video_options.layout = layout_stacked;
    // 360 / 240 = 1.5 rounds up to 2. This needs an aspect mode other than integer, which would
    // make the top 240 high and the scale 1.
    EXPECT_EQ(video_auto_scale(1280, 720), 2);
}

}  // namespace
