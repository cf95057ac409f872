// Input in the game view: the mouse through the touch screen's picture in
// the view (a window of 1920 x 1080), the pad's pull-up toggle with the
// cases that keep it from toggling, the marker steered by the sticks on the
// view's fake clock, the fixed touches of the Gear control, the cutscene's
// Skip and the touch screen's buttons, and the modes and flags the input
// path asks.
#include <gtest/gtest.h>

#include <cmath>

#include "game/view/touch.h"
#include "gpu/view/pica_view.h"
#include "view_fixture.h"

namespace {

constexpr u32 key_other = 0x11111111;
constexpr u32 sig_map_tab = 0x967a08bb, sig_bar = 0xa4258a8b;
constexpr u32 pad_a = 0x1, pad_b = 0x2, pad_select = 0x4, pad_start = 0x8, pad_right = 0x10, pad_r = 0x100,
              pad_l = 0x200, pad_x = 0x400;
constexpr u32 pad_gear = 0x2000, pad_zl = 0x4000, pad_touch = 0x8000, pad_circle_right = 0x10000000;

int g_overlay_open = 0;
i32 g_sticks[4] = {0, 0, 0, 0};

class InputTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        g_overlay_open = 0;
        for (i32& s : g_sticks) s = 0;
        embr_input_set_overlay_shown([] { return g_overlay_open; });
        embr_input_set_sticks([](i32* lx, i32* ly, i32* rx, i32* ry) {
            *lx = g_sticks[0];
            *ly = g_sticks[1];
            *rx = g_sticks[2];
            *ry = g_sticks[3];
        });
        // The view's rectangle of a 1920 x 1080 window.
        apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
        frame(1.0);
    }
    // One input pass of 1/60 s with the pad word; what the game gets.
    struct Pass {
        int touched;
        i32 x, y;
        u32 word;
        std::string log;
    };
    Pass pass(u32 word, f64 dt = 1.0 / 60) {
        fake_now += dt;
        Pass p{0, -1, -1, word, ""};
        testing::internal::CaptureStderr();
        p.touched = embr_input_touch_from_pad(&p.word, &p.x, &p.y);
        p.log = testing::internal::GetCapturedStderr();
        return p;
    }
    // ZL pressed for a few passes with the word, then let go.
    std::string zl_tap(u32 with = 0) {
        std::string log;
        for (int i = 0; i < 3; i++) log += pass(pad_zl | with).log;
        log += pass(0).log;
        return log;
    }
    // The window point of a touch point at the picture's placement now.
    static void window_of(f32 tx, f32 ty, f32* wx, f32* wy) {
        TouchPlacement p;
        embr_touch_place(&p);
        const f32 X = 400 - (p.offset_y + (320 - tx) * p.scale_y);
        const f32 Y = 240 - (p.offset_x + (240 - ty) * p.scale_x);
        *wx = X / 400 * 1920;
        *wy = Y / 240 * 1080;
    }
    static void tab_low() {
        embr_overlay_frame_begin();
        embr_overlay_note_element(sig_map_tab, 0, 60, 210, 240);
        embr_overlay_frame_end();
    }
};

TEST_F(InputTest, AClickOnTheCentreOfTheCentredPictureTouchesTheScreensCentre) {
    set_keys({key_other});
    embr_overlay_set_shown(1);
    const ViewRect r = embr_view_rect();
    ASSERT_EQ(r.width, 1920);
    ASSERT_EQ(r.height, 1080);
    i32 x = -1, y = -1;
    ASSERT_EQ(embr_touch_from_window(960, 540, 0, 0, &x, &y), 1);
    EXPECT_EQ(x, 160);
    EXPECT_EQ(y, 120);
    // The picture spans X 65 to 335 of 400: its left edge is touch x 0.
    ASSERT_EQ(embr_touch_from_window(65.5f / 400 * 1920, 540, 0, 0, &x, &y), 1);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(embr_touch_from_window(64.0f / 400 * 1920, 540, 0, 0, &x, &y), 0) << "left of it";
    EXPECT_EQ(embr_touch_from_window(960, 1079, 0, 0, &x, &y), 0) << "below it";
    // Not in the view, or the title's picture: none.
    embr_overlay_set_shown(0);
    EXPECT_EQ(embr_touch_from_window(960, 540, 0, 0, &x, &y), 0);
    embr_overlay_set_shown(1);
    set_keys({0x7a9729cc});
    EXPECT_EQ(embr_touch_from_window(960, 540, 0, 0, &x, &y), 0);
}

TEST_F(InputTest, WithTheMapPulledUpTheControlTouchesTheMapsTabAndTheBandNothing) {
    set_keys({embr_key_play});
    embr_touch_pulled_up.store(true);
    embr_overlay_set_shown(1);
    tab_low();
    ASSERT_EQ(embr_map_pulled_up(), 1);
    f32 wx, wy;
    i32 x = -1, y = -1;
    window_of(350, 30, &wx, &wy);
    ASSERT_EQ(embr_touch_from_window(wx, wy, 0, 0, &x, &y), 1);
    EXPECT_EQ(x, 29);
    EXPECT_EQ(y, 227);
    window_of(160, 210, &wx, &wy);
    EXPECT_EQ(embr_touch_from_window(wx, wy, 0, 0, &x, &y), 0);
    window_of(160, 204, &wx, &wy);
    ASSERT_EQ(embr_touch_from_window(wx, wy, 0, 0, &x, &y), 1);
    EXPECT_NEAR(x, 160, 1);
    EXPECT_NEAR(y, 204, 1);
    // The band's bar in use without the map: a point on it is nothing.
    embr_overlay_frame_begin();
    embr_overlay_note_element(sig_bar, 100, 180, 210, 240);
    embr_overlay_frame_end();
    ASSERT_EQ(embr_map_pulled_up(), 0);
    window_of(160, 215, &wx, &wy);
    EXPECT_EQ(embr_touch_from_window(wx, wy, 0, 0, &x, &y), 0);
}

TEST_F(InputTest, ASplitMenusBottomBandIsTouchedWhereItIsDrawnCentred) {
    set_keys({0xa9d6226e});
    embr_overlay_set_shown(1);
    TouchPlacement p;
    embr_touch_place(&p);
    f32 dv = 0;
    const f32 du = embr_overlay_element_offset(0, 0, 0, 220, 220, &dv);
    ASSERT_NE(du, 0);
    // Touch (100, 220) is drawn at u = at400 + du + 220 x scale400.
    const f32 X = 400 - (p.offset_y + du + (320 - 100) * p.scale_y), Y = 240 - (p.offset_x + 20 * p.scale_x);
    i32 x = -1, y = -1;
    ASSERT_EQ(embr_touch_from_window(X / 400 * 1920, Y / 240 * 1080, 0, 0, &x, &y), 1);
    EXPECT_NEAR(x, 100, 1);
    EXPECT_NEAR(y, 220, 1);
}

TEST_F(InputTest, ZlAloneInPlayPullsTheScreenUpAndPutsItAway) {
    set_keys({embr_key_play});
    pass(0);
    std::string log = zl_tap();
    EXPECT_TRUE(embr_touch_pulled_up.load());
    EXPECT_EQ(lines_of(log, "[input]"), "[input] the touch screen pulled up (ZL: the pad's Back)\n");
    log = zl_tap();
    EXPECT_FALSE(embr_touch_pulled_up.load());
    EXPECT_EQ(lines_of(log, "[input]"), "[input] the touch screen put away (ZL: the pad's Back)\n");
    // ZL with A held in between: a combination, no toggle.
    log = zl_tap(pad_a);
    EXPECT_FALSE(embr_touch_pulled_up.load());
    EXPECT_EQ(log, "");
    pass(pad_zl);
    pass(pad_zl | pad_x);
    pass(pad_zl);
    pass(0);
    EXPECT_FALSE(embr_touch_pulled_up.load()) << "X pressed while ZL was held";
    // Let go after a release request (the settings opened meanwhile).
    pass(pad_zl);
    embr_input_release_touch();
    pass(pad_zl);
    pass(0);
    EXPECT_FALSE(embr_touch_pulled_up.load());
    // The next tap toggles again.
    zl_tap();
    EXPECT_TRUE(embr_touch_pulled_up.load());
}

TEST_F(InputTest, AZlHeldAtTheStartDoesNotCountAsPressed) {
    set_keys({embr_key_play});
    pass(pad_zl);
    pass(0);
    EXPECT_FALSE(embr_touch_pulled_up.load());
}

TEST_F(InputTest, ATogglesUnderThePausesDimLeavesTheScreenDown) {
    set_keys({embr_key_play, embr_key_dim});
    pass(0);
    const std::string log = zl_tap();
    EXPECT_FALSE(embr_touch_pulled_up.load());
    EXPECT_EQ(lines_of(log, "[input]"),
              "[input] the touch screen left alone (ZL: the pad's Back): a dialog or the pause\n");
}

TEST_F(InputTest, TheScreenGoesAwayForAMenuAWeathervanesTravelAndBOnTheBar) {
    set_keys({embr_key_play});
    pass(0);
    zl_tap();
    ASSERT_TRUE(embr_touch_pulled_up.load());
    set_keys({key_other});
    EXPECT_EQ(lines_of(pass(0).log, "[input]"), "[input] the touch screen put away (a menu)\n");
    EXPECT_FALSE(embr_touch_pulled_up.load());
    // Nothing on the touch screen keeps it up, but down for the pass.
    set_keys({embr_key_play});
    zl_tap();
    set_keys({});
    pass(0);
    EXPECT_TRUE(embr_touch_pulled_up.load());
    EXPECT_EQ(embr_input_touch_mode(), 0);
    // A weathervane chosen.
    set_keys({embr_key_play, 0x6a178bc3});
    EXPECT_EQ(lines_of(pass(0).log, "[input]"),
              "[input] the touch screen put away (a weathervane chosen: Wenna flies there)\n");
    EXPECT_FALSE(embr_touch_pulled_up.load());
    // B on the bar: away, and B stays with the view until it is let go.
    set_keys({embr_key_play});
    zl_tap();
    embr_overlay_set_shown(1);
    embr_overlay_frame_begin();
    embr_overlay_note_element(sig_bar, 100, 180, 210, 240);
    embr_overlay_frame_end();
    Pass p = pass(pad_b);
    EXPECT_EQ(lines_of(p.log, "[input]"), "[input] the touch screen put away (B)\n");
    EXPECT_FALSE(embr_touch_pulled_up.load());
    EXPECT_EQ(p.word & pad_b, 0u);
    EXPECT_EQ(pass(pad_b).word & pad_b, 0u);
    pass(0);
    EXPECT_EQ(pass(pad_b).word & pad_b, pad_b) << "a new press is the game's";
}

TEST_F(InputTest, TheTouchControlOffTheScreenTouchesNothingButKeepsTheMarkerPressed) {
    set_keys({embr_key_play});
    pass(0);
    zl_tap();
    embr_overlay_set_shown(1);
    ASSERT_EQ(embr_map_pulled_up(), 0);
    embr_touch_marker.x.store(330);
    const Pass p = pass(pad_touch | pad_a);
    EXPECT_EQ(p.touched, 0);
    EXPECT_TRUE(embr_touch_marker.pressed.load());
    EXPECT_EQ(p.word & pad_a, 0u) << "pulled up: the buttons are the view's";
    // On the screen: the marker's point.
    embr_touch_marker.x.store(200.7f);
    embr_touch_marker.y.store(100.2f);
    const Pass q = pass(pad_touch);
    ASSERT_EQ(q.touched, 1);
    EXPECT_EQ(q.x, 200);
    EXPECT_EQ(q.y, 100);
    // A while pulled up touches at the marker too; nothing held lets it go.
    ASSERT_EQ(pass(pad_a).touched, 1);
    EXPECT_EQ(pass(0).touched, 0);
    EXPECT_FALSE(embr_touch_marker.pressed.load());
    // With the map pulled up, the marker on the control touches the tab.
    tab_low();
    embr_touch_marker.x.store(345);
    embr_touch_marker.y.store(40);
    const Pass t = pass(pad_a);
    ASSERT_EQ(t.touched, 1);
    EXPECT_EQ(t.x, 29);
    EXPECT_EQ(t.y, 227);
}

TEST_F(InputTest, TheRightStickAtHalfMovesTheMarkerAtItsShapedSpeed) {
    set_keys({key_other});
    embr_overlay_set_shown(1);
    pass(0);
    g_sticks[2] = 16384;  // 50 %
    const f32 x0 = embr_touch_marker.x.load();
    pass(0, 0.05);
    pass(0, 0.05);
    const f32 per_second = (embr_touch_marker.x.load() - x0) / 0.1f;
    EXPECT_NEAR(per_second, std::pow((0.5f - 0.18f) / 0.82f, 2.0f) * 260, 0.01f);
    EXPECT_NEAR(per_second, 39.6f, 0.05f);
    EXPECT_EQ(embr_touch_marker.last.load(), fake_now);
    // A pass's time counts at most 0.05 s.
    const f32 x1 = embr_touch_marker.x.load();
    pass(0, 1.0);
    EXPECT_NEAR(embr_touch_marker.x.load() - x1, 39.6f * 0.05f, 0.01f);
    // Up on the stick is up on the screen; the dead zone holds it.
    g_sticks[2] = 0;
    g_sticks[3] = 32767;
    const f32 y0 = embr_touch_marker.y.load();
    pass(0, 0.05);
    EXPECT_NEAR(embr_touch_marker.y.load(), y0 - 260 * 0.05f, 0.05f);
    g_sticks[3] = 5000;  // below 0.18
    const f32 y1 = embr_touch_marker.y.load();
    pass(0, 0.05);
    EXPECT_EQ(embr_touch_marker.y.load(), y1);
    // Pulled up, the left stick and the D-pad steer it too.
    g_sticks[3] = 0;
    set_keys({embr_key_play});
    zl_tap();
    embr_touch_marker.x.store(100);
    g_sticks[0] = 32767;
    pass(0, 0.05);
    EXPECT_NEAR(embr_touch_marker.x.load(), 100 + 260 * 0.05f, 0.05f);
    g_sticks[0] = 0;
    const Pass p = pass(pad_right | pad_circle_right, 0.05);
    EXPECT_NEAR(embr_touch_marker.x.load(), 100 + 260 * 0.05f + 0.5f * 260 * 0.05f, 0.05f);
    EXPECT_EQ(p.word & (pad_right | pad_circle_right), 0u) << "the Circle Pad and D-pad are the view's";
    // It stays on the screen.
    g_sticks[0] = 32767;
    for (int i = 0; i < 100; i++) pass(0, 0.05);
    EXPECT_EQ(embr_touch_marker.x.load(), 319);
}

TEST_F(InputTest, TheGearControlInPlayTouchesTheGearForAnEighthOfASecond) {
    set_keys({embr_key_play});
    pass(0);
    Pass p = pass(pad_gear | pad_a | pad_b);
    EXPECT_EQ(lines_of(p.log, "[input]"), "[input] the touch screen's Gear (the Gear control: LT)\n");
    ASSERT_EQ(p.touched, 1);
    EXPECT_EQ(p.x, 112);
    EXPECT_EQ(p.y, 225);
    EXPECT_EQ(p.word, 0u) << "the pad's other buttons are held back";
    p = pass(pad_gear | pad_a, 0.1);
    EXPECT_EQ(p.touched, 1);
    EXPECT_EQ(p.word, 0u);
    EXPECT_EQ(p.log, "") << "held, not pressed again";
    p = pass(pad_a, 0.03);
    EXPECT_EQ(p.touched, 0) << "0.13 s after";
    EXPECT_EQ(p.word, pad_a);
    // With the map pulled up the Gear control is left alone and Select is
    // the view's.
    zl_tap();
    embr_overlay_set_shown(1);
    p = pass(pad_gear | pad_select);
    EXPECT_EQ(lines_of(p.log, "[input]"), "[input] the Gear control (LT) left alone: the map is up\n");
    EXPECT_EQ(p.touched, 0);
    EXPECT_EQ(p.word & pad_select, 0u);
}

TEST_F(InputTest, AOrStartTouchesTheCutscenesSkip) {
    set_keys({key_other, embr_key_dim, embr_key_skip_prompt});
    pass(0);
    Pass p = pass(pad_start);
    EXPECT_EQ(lines_of(p.log, "[input]"), "[input] the cutscene's Skip touched (A or Start)\n");
    ASSERT_EQ(p.touched, 1);
    EXPECT_EQ(p.x, 160);
    EXPECT_EQ(p.y, 120);
    pass(0, 0.2);
    g_overlay_open = 1;
    EXPECT_EQ(pass(pad_a).touched, 0) << "the settings open";
}

TEST_F(InputTest, LAndRPressTheBarsGearAndItems) {
    set_keys({embr_key_play});
    pass(0);
    zl_tap();
    embr_overlay_set_shown(1);
    embr_overlay_frame_begin();
    embr_overlay_note_element(sig_bar, 100, 180, 210, 240);
    embr_overlay_frame_end();
    Pass p = pass(pad_l);
    EXPECT_EQ(lines_of(p.log, "[input]"), "[input] the touch screen's Gear (L)\n");
    ASSERT_EQ(p.touched, 1);
    EXPECT_EQ(p.x, 112);
    EXPECT_EQ(p.y, 225);
    pass(0, 0.2);
    p = pass(pad_r);
    EXPECT_EQ(lines_of(p.log, "[input]"), "[input] the touch screen's Items (R)\n");
    EXPECT_EQ(p.x, 240);
    EXPECT_EQ(p.y, 225);
    EXPECT_EQ(p.word & pad_r, 0u);
    pass(0, 0.2);
    // Without the bar R presses nothing; pulled up, the game keeps B alone
    // of the buttons.
    embr_overlay_frame_begin();
    embr_overlay_frame_end();
    p = pass(pad_r | pad_b);
    EXPECT_EQ(p.touched, 0);
    EXPECT_EQ(p.log, "");
    EXPECT_EQ(p.word, pad_b) << "B is the game's without the bar";
}

TEST_F(InputTest, TheModesAndFlagsTheInputPathAsks) {
    set_keys({embr_key_play});
    EXPECT_EQ(embr_input_touch_mode(), 0);
    EXPECT_EQ(embr_touch_mouse_allowed(), 1);
    embr_overlay_set_shown(1);
    EXPECT_EQ(embr_input_touch_mode(), 1);
    EXPECT_EQ(embr_touch_mouse_allowed(), 0) << "the picture is in the view";
    embr_touch_pulled_up.store(true);
    EXPECT_EQ(embr_input_touch_mode(), 2);
    g_overlay_open = 1;
    EXPECT_EQ(embr_input_touch_mode(), 0);
    embr_overlay_set_shown(0);
    EXPECT_EQ(embr_touch_mouse_allowed(), 0) << "the settings open";
    g_overlay_open = 0;
    set_keys({0x823d81bf});
    EXPECT_EQ(embr_touch_mouse_allowed(), 1) << "a minigame";
    embr_overlay_set_shown(1);
    EXPECT_EQ(embr_touch_mouse_allowed(), 1) << "its picture is the counter's";
    EXPECT_EQ(embr_input_touch_mode(), 0);
    set_keys({key_other});
    EXPECT_EQ(embr_touch_mouse_allowed(), 0);
    EXPECT_EQ(embr_input_touch_mode(), 1);
    embr_3ds_mode = true;
    EXPECT_EQ(embr_input_touch_mode(), 0);
    embr_3ds_mode = false;

    // The controls held back come back once the settings closed and
    // nothing is held.
    embr_input_hold.store(true);
    EXPECT_EQ(embr_input_held_back(), 1);
    g_overlay_open = 1;
    embr_input_give_back(0, 0, 0);
    EXPECT_EQ(embr_input_held_back(), 1);
    g_overlay_open = 0;
    embr_input_give_back(0, 0, 1);
    EXPECT_EQ(embr_input_held_back(), 1);
    testing::internal::CaptureStderr();
    embr_input_give_back(0, 0, 0);
    embr_input_give_back(0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[input] the game has the controls again (the settings closed, nothing held)\n");
    EXPECT_EQ(embr_input_held_back(), 0);
}

TEST_F(InputTest, ThePortsOwnBitsNeverReachTheGame) {
    for (const auto& keys : std::vector<std::vector<u32>>{{}, {embr_key_play}, {key_other}, {0x7a9729cc}}) {
        embr_state_set_frame_keys(keys.data(), int(keys.size()), false);
        for (u32 word : {pad_gear, pad_zl, pad_touch, pad_gear | pad_zl | pad_touch | pad_a}) {
            u32 w = word;
            i32 x = 0, y = 0;
            embr_input_touch_from_pad(&w, &x, &y);
            EXPECT_EQ(w & (pad_gear | pad_zl | pad_touch), 0u);
        }
    }
}

}  // namespace
