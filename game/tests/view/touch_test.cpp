// The touch screen's picture in the view: its want in each state and under
// the test switch, its placement in its five cases (worked numbers), the
// split of a menu, the elements it leaves out or moves, the backdrops and
// the marker, and what the picture's frame collects (the title prompt's box
// and its one line, the file select's lines, the element flags).
#include "game/view/touch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "gpu/view/pica_view.h"
#include "platform/system.h"
#include "view_fixture.h"

namespace {

constexpr u32 key_other = 0x11111111;  // a key the classification does not know: a menu
// This key alone puts a menu on split side 1. The pair below, set together, gives side -1.
constexpr u32 key_side_2 = 0xa9d6226e;
constexpr u32 key_side_1a = 0xa98b17d5, key_side_1b = 0x2093a6f0;
constexpr u32 key_paintings = 0x41fec81d;
constexpr u32 key_minigame = 0x823d81bf;
// The prompt's value serves in two roles: as a frame key it makes the title's state, and as an
// element signature it marks the prompt's pieces in the picture's frame.
constexpr u32 sig_prompt = 0x7a9729cc, sig_map_tab = 0x967a08bb, sig_bar = 0xa4258a8b, sig_cover = 0x91896374;

// The fixture for the picture's tests. It starts each test with the three switches unset and the
// picture's state reset, and gives helpers that ask for the placement and play one touch frame.
// The view's aspect, the keys and the clock are shared state that a test sets before it asks.
class TouchTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        // The switches go before the reset. The tests that set one follow the same order, calling
        // the reset again before they ask anything.
        for (const char* name : {"VXN_EMBR_OVERLAY", "VXN_EMBR_NO_SPLIT", "VXN_EMBR_OVSKIP"}) plat::env_unset(name);
        embr_touch_reset_for_test();
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a switch left set here would reach
        // whatever test runs next.
        for (const char* name : {"VXN_EMBR_OVERLAY", "VXN_EMBR_NO_SPLIT", "VXN_EMBR_OVSKIP"}) plat::env_unset(name);
        ViewTest::TearDown();
    }
    // Asks for the placement and checks on the way that the returned number is the same as the
    // placement's offset_y, so every test that places the picture also holds that rule.
    static TouchPlacement place() {
        TouchPlacement p{};
        const f32 at400 = embr_touch_place(&p);
        EXPECT_EQ(at400, p.offset_y);
        return p;
    }
    // The picture's corners in view units (X from the left, Y from the top).
    static void corners(const TouchPlacement& p, f32* left, f32* right, f32* top, f32* bottom) {
        *left = 400 - p.offset_y - 320 * p.scale_y;
        *right = 400 - p.offset_y;
        *top = 240 - p.offset_x - 240 * p.scale_x;
        *bottom = 240 - p.offset_x;
    }
    // One touch frame of the picture with these elements {signature, x0, x1,
    // y0, y1}.
    struct Element {
        u32 signature;
        // Touch screen units: x runs 0 to 320 from the left, y runs 0 to 240 from the top. Boxes
        // may reach past those edges.
        f32 x0, x1, y0, y1;
    };
    // Plays a whole frame in the order the collector needs: begin, the notes, end. The tests read
    // the results after the end. An empty list is a frame in which nothing was drawn, which is how
    // a test makes the prompt vanish.
    static void touch_frame(std::initializer_list<Element> elements) {
        embr_overlay_frame_begin();
        for (const Element& e : elements) {
            embr_overlay_note_element(e.signature, e.x0, e.x1, e.y0, e.y1);
            // The paintings' backdrop is checked against this alpha: 0.85 * 0.75 = 0.6375.
            embr_overlay_note_alpha(e.signature, 0.75f);
        }
        embr_overlay_frame_end();
    }
};

TEST_F(TouchTest, AMenuInA16By9ViewIsCentredAtNineTenths) {
    apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
    embr_view_aspect.store(1.7777778f);
    set_keys({key_other});
    const TouchPlacement p = place();
    EXPECT_NEAR(p.scale_x, 0.9f, 1e-5f);
    // The scales differ because the view is stretched to its aspect: f = 1.66667 / 1.77778 =
    // 0.9375 and 0.9 * 0.9375 = 0.84375. The picture is then 320 * 0.84375 = 270 wide and 240 *
    // 0.9 = 216 high, which leaves margins of (400 - 270) / 2 = 65 and (240 - 216) / 2 = 12.
    EXPECT_NEAR(p.scale_y, 0.84375f, 1e-5f);
    EXPECT_NEAR(p.offset_x, 12, 1e-4f);
    EXPECT_NEAR(p.offset_y, 65, 1e-4f);
    f32 l, r, t, b;
    // The axes are crossed: offset_y and scale_y place the picture along X, offset_x and scale_x
    // along Y, and both offsets count from the far edge. So right = 400 - 65 = 335 and left = 335
    // - 270 = 65.
    corners(p, &l, &r, &t, &b);
    EXPECT_NEAR(l, 65, 1e-3f);
    EXPECT_NEAR(r, 335, 1e-3f);
    EXPECT_NEAR(t, 12, 1e-3f);
    EXPECT_NEAR(b, 228, 1e-3f);
    // The picture keeps its 4:3 shape in any view.
    EXPECT_NEAR(p.scale_y / p.scale_x, 1.6666666f / 1.7777778f, 1e-5f);

    embr_view_aspect.store(2.37f);
    const TouchPlacement w = place();
    EXPECT_NEAR(w.scale_x, 0.9f, 1e-5f);
    // A wider view narrows the picture and leaves its height alone: f = 1.66667 / 2.37 = 0.70323,
    // so 0.9 * f = 0.63291 and the side margin is (400 - 202.53) / 2 = 98.73.
    EXPECT_NEAR(w.scale_y, 0.63291f, 1e-5f);
    EXPECT_NEAR(w.offset_y, 98.73f, 0.01f);
    EXPECT_NEAR(w.scale_y / w.scale_x, 1.6666666f / 2.37f, 1e-5f);
}

// The split's scale changes with the aspect and the panel scale, so the offset has to be worked
// out from the scaled width. An offset that suited one scale would miss the 8 units in the other
// cases.
TEST_F(TouchTest, ASplitMenuStandsEightUnitsFromItsSideWhateverItsScale) {
    struct Case {
        f32 aspect, panel;
    } cases[] = {{1.7777778f, 1.0f}, {1.7777778f, 0.5f}, {2.37f, 1.0f}, {3.5555556f, 0.7f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "aspect " << c.aspect << " panel scale " << c.panel);
        apply_settings([&](EMBR::Settings& s) { s.panel_scale = c.panel; });
        embr_view_aspect.store(c.aspect);
        f32 l, r, t, b;
        set_keys({key_side_2});
        // Side 1 puts the picture at the view's left, side -1 at its right, where 400 - 8 = 392.
        EXPECT_EQ(embr_touch_split().side, 1);
        corners(place(), &l, &r, &t, &b);
        EXPECT_NEAR(l, 8, 1e-3f);
        set_keys({key_side_1a, key_side_1b});
        EXPECT_EQ(embr_touch_split().side, -1);
        corners(place(), &l, &r, &t, &b);
        EXPECT_NEAR(r, 392, 1e-3f);
        EXPECT_NEAR(t + b, 240, 1e-3f) << "centred along the short side";
    }
}

TEST_F(TouchTest, TheSplitsScaleFollowsTheViewAndThePanelScale) {
    set_keys({key_side_2});
    apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
    embr_view_aspect.store(2.37f);
    TouchSplit s = embr_touch_split();
    EXPECT_EQ(s.side, 1);
    // The first term of the divisor is the picture's width before the split, 320 * 0.9 * panel
    // scale * f. The second does not change with the panel scale: it is about 341.2 * f in both
    // sums here.
    EXPECT_NEAR(s.scale, 0.8498f, 1e-4f);  // 376 / (202.53 + 239.94)
    apply_settings([](EMBR::Settings& e) { e.panel_scale = 0.5f; });
    embr_view_aspect.store(1.7777778f);
    s = embr_touch_split();
    // Halving the panel scale halves the first term, 320 * 0.9 * 0.5 * 0.9375 = 135, but the
    // split's scale rises less than twofold, so the menu still ends up smaller.
    EXPECT_NEAR(s.scale, 0.8266f, 1e-4f);  // 376 / (135.0 + 319.88)
    // The menu's placement takes it.
    EXPECT_NEAR(place().scale_x, 0.9f * 0.5f * s.scale, 1e-5f);
    // No split: another state, no side, the switch, the 3DS's view.
    set_keys({key_other});
    EXPECT_EQ(embr_touch_split().side, 0);
    // With no split the scale is 1, so a placement multiplied by it stays as it was.
    EXPECT_EQ(embr_touch_split().scale, 1.0f);
    // The side's key is still in the frame, but the play key decides the state, and a split needs
    // a menu.
    set_keys({embr_key_play, key_side_2});
    EXPECT_EQ(embr_touch_split().side, 0) << "in play";
    set_keys({key_side_2});
    embr_3ds_mode = true;
    EXPECT_EQ(embr_touch_split().side, 0);
    embr_3ds_mode = false;
    plat::env_set("VXN_EMBR_NO_SPLIT", "1");
    embr_touch_reset_for_test();
    EXPECT_EQ(embr_touch_split().side, 0);
}

// The prompt's box outlives the frame that noted it: it has a starting value, is replaced when a
// frame draws the prompt, and otherwise stays, even into the paintings' state.
TEST_F(TouchTest, TheTitlesPromptBoxAtTheStartIsUsedUntilThePromptIsDrawn) {
    apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
    embr_view_aspect.store(1.7777778f);
    set_keys({sig_prompt});
    f32 box[4];
    embr_overlay_prompt_box(box);
    // The box is ordered x0, x1, y0, y1. Its middle is (159.5, 121), but the placement uses y
    // 119.5, because the text is taken to run from y0 - 1 to y1 - 2, here 111 to 128. The
    // paintings' bottom and the title's backdrop use the same trimmed edges.
    EXPECT_EQ(box[0], 123);
    EXPECT_EQ(box[1], 196);
    EXPECT_EQ(box[2], 112);
    EXPECT_EQ(box[3], 130);
    // k = 0.8, a = 1, f = 0.9375; the prompt's centre (159.5, 119.5).
    TouchPlacement p = place();
    EXPECT_NEAR(p.scale_x, 0.8f, 1e-5f);
    // Worked out: 47 - 120.5 * 0.8 = -49.4, and along the other axis 200 - 160.5 * 0.75 = 79.625.
    EXPECT_NEAR(p.offset_x, 120 - 73 - (240 - 119.5f) * 0.8f, 1e-3f);
    EXPECT_NEAR(p.offset_y, 200 - (320 - 159.5f) * 0.75f, 1e-3f);
    // A frame without the prompt leaves the box; a frame with it moves it.
    touch_frame({{0x22222222, 10, 50, 10, 50}});
    EXPECT_NEAR(place().offset_y, 200 - (320 - 159.5f) * 0.75f, 1e-3f);
    testing::internal::CaptureStderr();
    // Two pieces with the prompt's signature join into one box: x 100..180 and 120..220 give
    // 100..220, y 150..160 and 155..170 give 150..170. The next frame brings that same box in one
    // piece and must not log again.
    touch_frame({{sig_prompt, 100, 180, 150, 160}, {sig_prompt, 120, 220, 155, 170}});
    touch_frame({{sig_prompt, 100, 220, 150, 170}});
    const std::string log = testing::internal::GetCapturedStderr();
    embr_overlay_prompt_box(box);
    EXPECT_EQ(box[0], 100);
    EXPECT_EQ(box[1], 220);
    EXPECT_EQ(box[2], 150);
    EXPECT_EQ(box[3], 170);
    p = place();
    EXPECT_NEAR(p.offset_y, 200 - (320 - 160) * 0.75f, 1e-3f) << "the union's centre";
    EXPECT_NEAR(p.offset_x, 120 - 73 - (240 - 158.5f) * 0.8f, 1e-3f);
    // The centre of the prompt's text lands at the view's centre, 73 below
    // the middle: (160, 158.5) at X 200, Y 193.
    EXPECT_NEAR(400 - (p.offset_y + (320 - 160) * p.scale_y), 200, 1e-3f);
    EXPECT_NEAR(240 - (p.offset_x + (240 - 158.5f) * p.scale_x), 193, 1e-3f);
    EXPECT_EQ(lines_of(log, "[state] the title's prompt"),
              "[state] the title's prompt in the view (its text at touch x 100..220, y 150..170)\n")
        << "once a run, with the first box seen";
    // The paintings: k 0.65, the text's bottom 5 above the view's bottom.
    set_keys({key_paintings});
    // No new frame is played here, so the paintings are placed by the box the title's frames left
    // behind.
    p = place();
    EXPECT_NEAR(p.scale_x, 0.65f, 1e-5f);
    EXPECT_NEAR(240 - (p.offset_x + (240 - (170 - 2)) * p.scale_x), 235, 1e-3f);
}

TEST_F(TouchTest, TheMinigamesCounterSitsAtTheCornerAndSlidesAwayAsItFades) {
    apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
    embr_view_aspect.store(1.7777778f);
    set_keys({key_minigame});
    // The 8 s stay is counted from this first question in the minigame, which is why the clock
    // must not move before halfway is worked out below.
    ASSERT_EQ(embr_touch_fade(), 1.0);
    TouchPlacement p = place();
    const f32 m = 0.28f;
    EXPECT_NEAR(p.scale_x, m, 1e-5f);
    // The touch point (277, 46) 7 below the view's top and 7 f left of its
    // right edge.
    EXPECT_NEAR(240 - (p.offset_x + (240 - 46) * p.scale_x), 7, 1e-3f);
    // The distance from the right edge is scaled by f = 0.9375 to look the same as the one from
    // the top: 7 * 0.9375 = 6.5625 units.
    EXPECT_NEAR(400 - (p.offset_y + (320 - 277) * p.scale_y), 400 - 7 * 0.9375f, 1e-3f);
    EXPECT_EQ(embr_overlay_wanted(), 1);
    // Halfway out (8 s stay, 0.35 s to leave: 1 - t^2 = 0.5), asked as the
    // frames ask, more often than once a second.
    const f64 halfway = fake_now + 8 + 0.35 * std::sqrt(0.5);
    // The loop ends no more than 0.25 s before halfway, so the jump that follows is no longer than
    // the other steps.
    while (fake_now + 0.25 < halfway) {
        fake_now += 0.25;
        embr_touch_fade();
    }
    fake_now = halfway;
    const f64 fade = embr_touch_fade();
    EXPECT_NEAR(fade, 0.5, 1e-6);
    p = place();
    // A larger offset_x moves the picture up. At rest it is 240 - 7 - 194 * 0.28 = 178.68, the
    // whole slide is 148 * 0.28 + 9 = 50.44, and at fade 0.5 half of that is added, giving 203.9.
    EXPECT_NEAR(p.offset_x, (148 * m + 7 + 2) * 0.5f + (240 - 7 - 194 * m), 1e-3f);
    // That makes about 0.55 s since the stay ended, past the 0.35 s the leaving takes.
    fake_now += 0.3;
    EXPECT_EQ(embr_overlay_wanted(), 0) << "faded out";
}

TEST_F(TouchTest, TheFileSelectsListIsCentredAtTheViewsTopAtThreeQuarters) {
    apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
    embr_view_aspect.store(1.7777778f);
    set_keys({embr_key_file_select, 0xfe093e56, 0x66759ec7, 0xec450e20});
    ASSERT_EQ(embr_state_classify(), embr_state_menu);
    // The cover is on the screen at the start: the plain menu's placement.
    EXPECT_NEAR(place().scale_x, 0.9f, 1e-5f);
    testing::internal::CaptureStderr();
    // A frame without the cover clears its flag, and that is what changes the same keys from the
    // plain menu's placement to the list's.
    touch_frame({{0xfe093e56, 0, 320, 40, 200}});
    const TouchPlacement p = place();
    EXPECT_NEAR(p.scale_x, 0.75f, 1e-5f);
    // The offset is 64, which puts touch y 16 at 240 - (64 + 224 * 0.75) = 8 below the view's top.
    EXPECT_NEAR(p.offset_x, 232 - 224 * 0.75f, 1e-4f);
    f32 l, r, t, b;
    corners(p, &l, &r, &t, &b);
    EXPECT_NEAR(l + r, 400, 1e-3f);
    // Its pieces and those off the screen are left out.
    EXPECT_EQ(embr_overlay_skip(0xe23c07a2, 10, 50, 50, 60), 1);
    // The centre is (10 + 40) / 2 = 25. The same signature at y 50..60 is kept, so the position
    // decides here and not the piece.
    EXPECT_EQ(embr_overlay_skip(0x33333333, 10, 50, 10, 40), 1) << "centre above 28";
    EXPECT_EQ(embr_overlay_skip(0x33333333, 320, 350, 50, 60), 1);
    EXPECT_EQ(embr_overlay_skip(0x33333333, 10, 50, 50, 60), 0);
    // The second list frame must add no line to the log, since the state has not changed. The
    // cover's return then logs the leaving.
    touch_frame({{0xfe093e56, 0, 320, 40, 200}});
    touch_frame({{sig_cover, 0, 320, 0, 240}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(log, "[state] the file"),
              "[state] the file select's list of files (its plates alone over the picture)\n"
              "[state] the file select's list left\n");
}

TEST_F(TouchTest, TheTestSwitchForcesThePicturesWant) {
    const std::vector<std::vector<u32>> states = {{},          {embr_key_play}, {sig_prompt},
                                                  {key_other}, {key_paintings}, {key_minigame}};
    // The switch has to win over every state in the list, over an empty frame and over the 3DS
    // view, including those that would want the opposite.
    for (const char* value : {"0", "1"}) {
        plat::env_set("VXN_EMBR_OVERLAY", value);
        embr_touch_reset_for_test();
        for (bool three_ds : {false, true}) {
            embr_3ds_mode = three_ds;
            for (const auto& k : states) {
                embr_state_set_frame_keys(k.data(), int(k.size()), false);
                EXPECT_EQ(embr_overlay_wanted(), value[0] - '0') << value << (three_ds ? " in the 3DS view" : "");
            }
        }
    }
    embr_3ds_mode = false;
    plat::env_set("VXN_EMBR_OVERLAY", "-1");
    embr_touch_reset_for_test();
    set_keys({key_other});
    EXPECT_EQ(embr_overlay_wanted(), 1) << "a negative value sets nothing";
}

TEST_F(TouchTest, ThePicturesWantByState) {
    set_keys({});
    EXPECT_EQ(embr_overlay_wanted(), 0);
    set_keys({embr_key_play});
    EXPECT_EQ(embr_overlay_wanted(), 0);
    // This stays set for the rest of the test, so the zeros further down also show that being
    // pulled up does not bring the picture into those states.
    embr_touch_pulled_up.store(true);
    EXPECT_EQ(embr_overlay_wanted(), 1) << "pulled up in play";
    set_keys({sig_prompt});
    EXPECT_EQ(embr_overlay_wanted(), 1);
    set_keys({key_paintings});
    EXPECT_EQ(embr_overlay_wanted(), 1);
    set_keys({key_other});
    EXPECT_EQ(embr_overlay_wanted(), 1);
    set_keys({0x0d887fcb, 0xbb842864, key_other});
    EXPECT_EQ(embr_overlay_wanted(), 0) << "the menu the view leaves out";
    embr_3ds_mode = true;
    set_keys({key_other});
    EXPECT_EQ(embr_overlay_wanted(), 0);
    embr_3ds_mode = false;
    // What is shown is simply the value last set. It is kept apart from the want, which is 1 for
    // this menu even while shown is 0.
    embr_overlay_set_shown(1);
    EXPECT_EQ(embr_overlay_shown(), 1);
    embr_overlay_set_shown(0);
    EXPECT_EQ(embr_overlay_shown(), 0);
}

TEST_F(TouchTest, TheSkipSwitchStopsAtItsFirstEntryThatIsNotHexadecimal) {
    // The middle entry ends the reading: the one before it counts, the one after it does not,
    // though it is valid by itself. The second list, without that entry, shows that the last one
    // would be taken.
    plat::env_set("VXN_EMBR_OVSKIP", "abc12345,zz,dd000001");
    embr_touch_reset_for_test();
    // A plain menu leaves neither signature out by its own rules, so the answers come from the
    // switch.
    set_keys({key_other});
    EXPECT_EQ(embr_overlay_skip(0xabc12345, 10, 20, 10, 20), 1);
    EXPECT_EQ(embr_overlay_skip(0xdd000001, 10, 20, 10, 20), 0);
    plat::env_set("VXN_EMBR_OVSKIP", "abc12345,dd000001");
    embr_touch_reset_for_test();
    EXPECT_EQ(embr_overlay_skip(0xdd000001, 10, 20, 10, 20), 1);
}

TEST_F(TouchTest, TheMapsTabMovesToThePullUpControlAndASplitMenusBandIsCentred) {
    apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
    embr_view_aspect.store(1.7777778f);
    set_keys({embr_key_play});
    embr_touch_pulled_up.store(true);
    // A value other than 0, so that the check below shows dv is written even when nothing moves.
    f32 dv = 7;
    EXPECT_EQ(embr_overlay_element_offset(sig_map_tab, 0, 60, 210, 240, &dv), 0) << "no tab low yet";
    EXPECT_EQ(dv, 0);
    touch_frame({{sig_map_tab, 0, 60, 210, 240}});
    ASSERT_EQ(embr_map_pulled_up(), 1);
    const TouchPlacement p = place();
    // A negative offset here moves the piece right and a positive dv moves it up. In touch units
    // the tab goes 314 right and 193 up, so its middle (30, 225) lands at (344, 32), beyond the
    // picture's right edge at 320.
    EXPECT_NEAR(embr_overlay_element_offset(sig_map_tab, 0, 60, 210, 240, &dv), -314 * p.scale_y, 1e-3f);
    EXPECT_NEAR(dv, 193 * p.scale_x, 1e-3f);
    EXPECT_EQ(embr_overlay_element_offset(0x44444444, 0, 60, 210, 240, &dv), 0) << "no split in play";
    f32 circle[3];
    ASSERT_EQ(embr_overlay_pull_button(circle), 1);
    EXPECT_EQ(circle[0], 343);
    EXPECT_EQ(circle[1], 34);
    EXPECT_EQ(circle[2], 22);
    // The map's special pictures keep it as it is.
    set_keys({embr_key_play, 0xced19793});
    EXPECT_EQ(embr_map_pulled_up(), 0);
    EXPECT_EQ(embr_overlay_pull_button(circle), 0);

    set_keys({key_side_2});
    const TouchPlacement s = place();
    const f32 du = embr_overlay_element_offset(0x44444444, 20, 300, 200, 240, &dv);
    // At 16:9 the split's scale is 376 / (270 + 319.88) = 0.637, so scale_y is about 0.538 and
    // offset_y about 219.9. The band's middle then lies 305.95 from the right edge, and du is
    // about -106.
    EXPECT_NEAR(du, 200 - (160 * s.scale_y + s.offset_y), 1e-3f);
    EXPECT_EQ(dv, 0);
    // The band's centre (touch x 160) lands at the view's centre.
    EXPECT_NEAR(400 - (s.offset_y + du + 160 * s.scale_y), 200, 1e-3f);
    // The band begins at touch y 200: a piece that starts one unit higher stays with the menu.
    EXPECT_EQ(embr_overlay_element_offset(0x44444444, 20, 300, 199, 240, &dv), 0);
}

// Many rows come in pairs that differ in one thing, such as the state, the height or the pull-up,
// so a failing row points at the condition that broke. A new rule is best added as a row that is
// left out and a near neighbour that is kept.
TEST_F(TouchTest, TheSkipRules) {
    struct Case {
        const char* what;
        std::vector<u32> keys;
        // With bar_low the case plays a frame with the bottom bar at y 210. The band is in use
        // only when that, the pull-up and the play state come together.
        bool pulled, bar_low;
        u32 signature;
        f32 x0, x1, y0, y1;
        int want;
    } cases[] = {
        {"the title: everything but the prompt", {sig_prompt}, false, false, 0x55555555, 10, 20, 10, 20, 1},
        {"the title's prompt", {sig_prompt}, false, false, sig_prompt, 10, 20, 10, 20, 0},
        {"the paintings", {key_paintings}, false, false, 0x55555555, 10, 20, 10, 20, 1},
        {"the cutscene's skip prompt's dim",
         {key_other, embr_key_dim, embr_key_skip_prompt},
         false,
         false,
         embr_key_dim,
         0,
         320,
         0,
         240,
         1},
        {"a menu's dim", {key_other, embr_key_dim}, false, false, embr_key_dim, 0, 320, 0, 240, 0},
        {"a minigame's kept piece", {key_minigame}, false, false, 0x9c4ee7b0, 10, 20, 10, 20, 0},
        {"a minigame's other piece", {key_minigame}, false, false, 0x55555555, 10, 20, 10, 20, 1},
        {"a minigame's dim", {key_minigame}, false, false, embr_key_dim, 0, 320, 0, 240, 1},
        {"the band in use", {embr_key_play}, true, true, 0x55555555, 10, 20, 206, 230, 1},
        {"the band's dim", {embr_key_play}, true, true, embr_key_dim, 0, 320, 206, 240, 1},
        {"the band's map tab", {embr_key_play}, true, true, sig_map_tab, 0, 60, 210, 240, 0},
        {"above the band", {embr_key_play}, true, true, 0x55555555, 10, 20, 150, 204, 0},
        {"the band not pulled up", {embr_key_play}, false, true, 0x55555555, 10, 20, 206, 230, 0},
        {"a split menu's piece", {key_side_2}, false, false, 0x91b40f6b, 10, 20, 10, 20, 1},
        {"a plain menu's piece", {key_other}, false, false, 0x91b40f6b, 10, 20, 10, 20, 0},
        {"side 1's counter high", {key_side_1a, key_side_1b}, false, false, 0xf897ddec, 260, 300, 5, 30, 1},
        {"side 1's counter lower", {key_side_1a, key_side_1b}, false, false, 0xf897ddec, 260, 300, 5, 40, 0},
        {"side 2's counter high", {key_side_2}, false, false, 0xf897ddec, 260, 300, 5, 30, 0},
        {"play", {embr_key_play}, false, false, 0x55555555, 10, 20, 10, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case without the bar plays no frame of its own, so this reset is what parts it from
        // the element flags of the case before.
        embr_touch_reset_for_test();
        embr_state_set_frame_keys(c.keys.data(), int(c.keys.size()), false);
        embr_touch_pulled_up.store(c.pulled);
        if (c.bar_low) touch_frame({{sig_bar, 100, 180, 210, 240}});
        EXPECT_EQ(embr_overlay_skip(c.signature, c.x0, c.x1, c.y0, c.y1), c.want);
    }
}

TEST_F(TouchTest, TheFramesElementFlags) {
    EXPECT_TRUE(embr_overlay_elements.cover_on_screen.load()) << "at the start";
    touch_frame({{sig_cover, -50, 0, 0, 240}});
    EXPECT_FALSE(embr_overlay_elements.cover_on_screen.load()) << "off the screen's left";
    // Values just inside the limits: a cover with one unit on the screen, a tab starting at 205,
    // and a bar 199 wide starting at 234.
    touch_frame({{sig_cover, -50, 1, 0, 240}, {sig_map_tab, 0, 60, 205, 240}, {sig_bar, 100, 299, 234, 240}});
    EXPECT_TRUE(embr_overlay_elements.cover_on_screen.load());
    EXPECT_TRUE(embr_overlay_elements.map_tab_low.load());
    EXPECT_TRUE(embr_overlay_elements.bottom_bar_low.load());
    // Each bar fails for its own reason, the first by its width of 200 and the second by starting
    // at 204, so neither may set the flag. The flags follow the newest frame and do not pile up.
    touch_frame({{sig_map_tab, 0, 60, 235, 240}, {sig_bar, 100, 300, 210, 240}, {sig_bar, 100, 180, 204, 240}});
    EXPECT_FALSE(embr_overlay_elements.map_tab_low.load()) << "at 235";
    EXPECT_FALSE(embr_overlay_elements.bottom_bar_low.load()) << "200 wide, or above the band";
    // The band in use: the bar or the tab low, pulled up, in play.
    set_keys({embr_key_play});
    embr_touch_pulled_up.store(true);
    // Pulled up and in play, but the last frame had neither the bar nor the tab low.
    EXPECT_EQ(embr_touch_band_in_use(), 0);
    touch_frame({{sig_bar, 100, 180, 210, 240}});
    EXPECT_EQ(embr_touch_band_in_use(), 1);
    embr_3ds_mode = true;
    EXPECT_EQ(embr_touch_band_in_use(), 0);
    embr_3ds_mode = false;
    embr_touch_pulled_up.store(false);
    EXPECT_EQ(embr_touch_band_in_use(), 0);
}

// The first call passes, and each later one changes a single input from it: the width, the top,
// the bottom, the signature or the state. The line, 230, equals the middle of y 200..260.
TEST_F(TouchTest, TheDialogsLineIsMirroredOnlyInASplitMenu) {
    f32 line = 0;
    set_keys({key_side_2});
    EXPECT_EQ(embr_overlay_dialog_line(sig_bar, 10, 270, 200, 260, &line), 1);
    EXPECT_EQ(line, 230);
    EXPECT_EQ(embr_overlay_dialog_line(sig_bar, 10, 259, 200, 260, &line), 0) << "narrower than 250";
    EXPECT_EQ(embr_overlay_dialog_line(sig_bar, 10, 270, 190, 260, &line), 0);
    EXPECT_EQ(embr_overlay_dialog_line(sig_bar, 10, 270, 200, 240, &line), 0) << "not cut by the edge";
    EXPECT_EQ(embr_overlay_dialog_line(0x55555555, 10, 270, 200, 260, &line), 0);
    set_keys({key_other});
    EXPECT_EQ(embr_overlay_dialog_line(sig_bar, 10, 270, 200, 260, &line), 0);
}

TEST_F(TouchTest, TheDarkeningEasesTowardTheMenuBackdrop) {
    apply_settings([](EMBR::Settings& s) { s.menu_backdrop = 0.6f; });
    TouchPlacement p;
    f32 alpha = -1;
    // The file select (no world shown): the backdrop's darkness, at once.
    set_keys({embr_key_file_select, 0x55555555});
    EXPECT_EQ(embr_overlay_opacity(&p, &alpha), 1);
    EXPECT_NEAR(alpha, 0.6f, 1e-6f);
    // A menu over the world: toward 0 by 1 every 0.2 s.
    set_keys({key_other});
    fake_now += 0.05;
    embr_overlay_opacity(&p, &alpha);
    // A step of 0.05 s is worth 0.05 / 0.2 = 0.25, so 0.6 falls to 0.35 and then 0.1. The third
    // step would reach -0.15 and is held at 0.
    EXPECT_NEAR(alpha, 0.35f, 1e-5f);
    fake_now += 0.05;
    embr_overlay_opacity(&p, &alpha);
    EXPECT_NEAR(alpha, 0.1f, 1e-5f);
    fake_now += 0.05;
    embr_overlay_opacity(&p, &alpha);
    EXPECT_EQ(alpha, 0) << "not past it";
    // Back after more than half a second: at once.
    set_keys({embr_key_file_select, 0x55555555});
    fake_now += 0.6;
    embr_overlay_opacity(&p, &alpha);
    EXPECT_NEAR(alpha, 0.6f, 1e-6f);
    // The title has none.
    set_keys({sig_prompt});
    // The gap is again over half a second, so the title's 0 is reached at once and no easing blurs
    // the check.
    fake_now += 0.6;
    embr_overlay_opacity(&p, &alpha);
    EXPECT_EQ(alpha, 0);
    // The placement is the picture's.
    TouchPlacement q;
    embr_touch_place(&q);
    EXPECT_EQ(p.offset_x, q.offset_x);
    EXPECT_EQ(p.scale_y, q.scale_y);
}

TEST_F(TouchTest, TheTitlesBackdropFadesInWithThePromptAndThePaintingsFollowItsAlpha) {
    apply_settings([](EMBR::Settings& s) { s.menu_backdrop = 0.5f; });
    f32 box[4], colour[4];
    set_keys({sig_prompt});
    EXPECT_EQ(embr_overlay_title_backdrop(box, colour), 0) << "no prompt seen";
    touch_frame({{sig_prompt, 100, 220, 150, 170}});
    // 4 a second (steps of at most 0.1 s), smoothed: fade 0.4 gives 0.352.
    fake_now += 0.1;
    ASSERT_EQ(embr_overlay_title_backdrop(box, colour), 1);
    // Smoothing is (3 - 2 * fade) * fade * fade, times the menu backdrop's setting: 0.352 * 0.5 =
    // 0.176.
    EXPECT_NEAR(colour[3], 0.5f * (3 - 0.8f) * 0.16f, 1e-5f);
    EXPECT_EQ(box[0], 90);
    EXPECT_EQ(box[1], 230);
    // The backdrop reaches 10 units past the text on the left and right, while y 150..170 becomes
    // 149..168.
    EXPECT_EQ(box[2], 149);
    EXPECT_EQ(box[3], 168);
    EXPECT_NEAR(colour[0], 0.19f, 1e-6f);
    EXPECT_NEAR(colour[1], 0.055f, 1e-6f);
    EXPECT_NEAR(colour[2], 0.01f, 1e-6f);
    fake_now += 5;  // a long gap counts as 0.1 s
    // The fade goes from 0.4 to 0.8 here, and the next 0.1 s would make it 1.2, which is held at
    // 1. Without the cap on the gap it would be full already after this call.
    embr_overlay_title_backdrop(box, colour);
    fake_now += 0.1;
    embr_overlay_title_backdrop(box, colour);
    EXPECT_NEAR(colour[3], 0.5f, 1e-5f) << "faded in";
    // The prompt gone: out over 0.15 s.
    touch_frame({});
    fake_now += 0.1;
    embr_overlay_title_backdrop(box, colour);
    // One third remains, so the smoothed value is (3 - 2 / 3) / 9 = 0.259 and the alpha about
    // 0.13.
    const f32 fade = 1 - 0.1f / 0.15f;
    EXPECT_NEAR(colour[3], 0.5f * (3 - 2 * fade) * fade * fade, 1e-5f);
    // The paintings: the prompt's alpha, at least 0.85 of it.
    set_keys({key_paintings});
    touch_frame({{sig_prompt, 100, 220, 150, 170}});
    ASSERT_EQ(embr_overlay_title_backdrop(box, colour), 1);
    EXPECT_NEAR(colour[3], 0.85f * 0.75f, 1e-5f);
    set_keys({key_other});
    EXPECT_EQ(embr_overlay_title_backdrop(box, colour), 0);
}

TEST_F(TouchTest, TheMarkerShowsWhileUsedOnThePictureInTheView) {
    f32 point[3];
    set_keys({key_other});
    embr_overlay_set_shown(1);
    EXPECT_EQ(embr_overlay_touch_marker(point), 0) << "never moved";
    embr_touch_marker.last.store(fake_now - 3.9);
    // The last use was 3.9 s ago and still counts. The point starts at the picture's middle, (160,
    // 120), and the third number is 7 at rest and 5 while pressed.
    ASSERT_EQ(embr_overlay_touch_marker(point), 1);
    EXPECT_EQ(point[0], 160);
    EXPECT_EQ(point[1], 120);
    EXPECT_EQ(point[2], 7);
    embr_touch_marker.pressed.store(true);
    // Ten seconds is too old for a marker that is not held, so it is the press that keeps this one
    // shown.
    embr_touch_marker.last.store(fake_now - 10);
    ASSERT_EQ(embr_overlay_touch_marker(point), 1) << "pressed";
    EXPECT_EQ(point[2], 5);
    embr_touch_marker.x.store(330);
    EXPECT_EQ(embr_overlay_touch_marker(point), 0) << "off the picture";
    // Back on the picture, so that the title's state is the one reason left for the next 0.
    embr_touch_marker.x.store(200);
    set_keys({sig_prompt});
    EXPECT_EQ(embr_overlay_touch_marker(point), 0) << "the title";
    set_keys({key_other});
    embr_overlay_set_shown(0);
    EXPECT_EQ(embr_overlay_touch_marker(point), 0) << "the picture not in the view";
}

}  // namespace
