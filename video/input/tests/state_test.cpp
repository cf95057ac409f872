// The held input: keys, controller and joystick sources through the
// bindings, the right stick's D-pad, the triggers' hysteresis, the touch.
#include "video/input/state.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <thread>

#include "video/input/controls.h"

namespace {

// Bindings and held state live outside the tests and outlast each one, so both are reset before
// and after every test. A test may then rebind a key or leave a button down without changing what
// the next one sees.
class Held : public ::testing::Test {
protected:
    void SetUp() override {
        input_bindings_reset();
        input_state_reset_for_test();
    }
    void TearDown() override {
        input_bindings_reset();
        input_state_reset_for_test();
    }
};

TEST_F(Held, KeysDriveButtonsAndDirections) {
    input_key('f', true);
    EXPECT_EQ(input_buttons_held(), 0x1u);
    input_key(SDLK_RETURN, true);  // unbound Enter also holds A
    input_key('f', false);         // the bit is shared: A is released
    EXPECT_EQ(input_buttons_held(), 0u);
    input_key(SDLK_KP_ENTER, true);
    EXPECT_EQ(input_buttons_held(), 0x1u);
    input_key(SDLK_KP_ENTER, false);
    input_key('z', true);  // bound to nothing: ignored
    EXPECT_EQ(input_buttons_held(), 0u);
    EXPECT_FALSE(input_moving());

    // A key bound to circle_left and the Left arrow held together.
    input_key('a', true);
    input_key(SDLK_LEFT, true);
    // Unlike a button's single shared bit, a direction keeps one bit per source: the bound key
    // sets 1 and the arrow sets 2. Both together give 3, and releasing the bound key leaves 2, so
    // the direction stays held until the arrow is up too.
    EXPECT_EQ(input_state_snapshot().key_dirs[2], 3u);
    input_key('a', false);
    EXPECT_EQ(input_state_snapshot().key_dirs[2], 2u);
    EXPECT_TRUE(input_moving());
    input_key(SDLK_LEFT, false);
    EXPECT_FALSE(input_moving());

    // An arrow key bound to a control drives that control instead.
    input_set_key_binding(HID_START, SDLK_UP);
    input_key(SDLK_UP, true);
    EXPECT_EQ(input_buttons_held(), 0x8u);
    EXPECT_EQ(input_state_snapshot().key_dirs[0], 0u);
}

// Each row presses one controller button under a given right stick setting and releases it before
// the next row. The setting changes what a button drives: 11 is direction 0 with it on, but button
// bit 0x40 with it off. Buttons 5 and 8 drive nothing.
TEST_F(Held, PadButtonsThroughBindings) {
    const struct {
        int button;
        bool rs_dpad;
        uint32_t buttons;
        int dir;  // pad direction set, -1 none
    } rows[] = {
        {0, true, 0x1, -1},      {3, true, 0x400, -1}, {2, true, 0x800, -1},  {4, true, 0x4000, -1},
        {11, true, 0, 0},        {14, true, 0, 3},     {11, false, 0x40, -1}, {13, false, 0x20, -1},
        {100, true, 0x2000, -1}, {101, true, 0x4, -1}, {5, true, 0, -1},      {8, true, 0, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.button);
        input_set_right_stick_dpad(r.rs_dpad);
        input_pad_button(r.button, true);
        InputState s = input_state_snapshot();
        EXPECT_EQ(s.pad_buttons, r.buttons);
        // A row with dir -1 matches no d, so all four directions must then be clear.
        for (int d = 0; d < 4; ++d) EXPECT_EQ(s.pad_dirs[d], d == r.dir) << d;
        input_pad_button(r.button, false);
        s = input_state_snapshot();
        EXPECT_EQ(s.pad_buttons, 0u);
        EXPECT_FALSE(s.pad_dirs[0] || s.pad_dirs[1] || s.pad_dirs[2] || s.pad_dirs[3]);
    }
    // Numbers outside the known buttons must be ignored, although 100 and 101 in the table are
    // valid.
    input_pad_button(21, true);
    input_pad_button(-1, true);
    input_pad_button(99, true);
    EXPECT_EQ(input_buttons_held(), 0u);
    input_set_right_stick_dpad(true);
    EXPECT_EQ(input_pad_control(11), HID_CIRCLE_UP);
    EXPECT_EQ(input_pad_control(100), HID_GEAR);
    EXPECT_EQ(input_pad_control(5), -1);
    input_set_right_stick_dpad(false);
    EXPECT_EQ(input_pad_control(12), HID_DOWN);
}

TEST_F(Held, JoystickSources) {
    input_joystick_button(0, true);  // as controller button A
    input_joystick_button(4, true);  // l
    input_joystick_button(7, true);  // start
    EXPECT_EQ(input_buttons_held(), 0x1u | 0x200u | 0x8u);
    input_joystick_button(8, true);  // hat up, as the Circle Pad
    EXPECT_TRUE(input_state_snapshot().pad_dirs[0]);
    input_joystick_button(12, true);
    // Removal must let go of everything the joystick still holds, here buttons 0, 4 and 7 and hats
    // 8 and 12, without a release call for each.
    input_joystick_removed();
    EXPECT_EQ(input_buttons_held(), 0u);
    EXPECT_FALSE(input_state_snapshot().pad_dirs[0]);
    input_set_right_stick_dpad(false);
    input_joystick_button(11, true);  // hat right, as the D-pad
    EXPECT_EQ(input_buttons_held(), 0x10u);
}

// The steps form one sequence, because a held direction lowers the threshold for the next step.
// From rest 15999 gives nothing and -16000 gives 0x20. Once a direction is held, 11000 is enough:
// 11500 keeps 0x10, 10999 drops it, and (0, -11000) turns 0x20 straight into 0x80. On an exact
// diagonal the vertical axis wins.
TEST_F(Held, RightStickDpad) {
    const struct {
        int32_t x, y;
        uint32_t bits;
    } steps[] = {
        {15999, 0, 0},         {16001, 0, 0x10},      {11500, 0, 0x10},  {10999, 0, 0},
        {-16000, 0, 0x20},     {-11000, 0, 0x20},     {0, -11000, 0x80}, {0, 10000, 0},
        {-20000, 20000, 0x40}, {20000, -20000, 0x80}, {0, 0, 0},         {-32768, 0, 0x20},
    };
    for (const auto& s : steps) {
        input_set_right_stick(s.x, s.y);
        EXPECT_EQ(input_state_snapshot().rs_dpad_bits, s.bits) << s.x << "," << s.y;
        EXPECT_EQ(input_buttons_held(), s.bits);
    }
    input_set_right_stick(30000, 0);
    // Turning the setting off drops the held direction at once, and later stick moves make no
    // bits. The raw position is still stored and can be read.
    input_set_right_stick_dpad(false);
    EXPECT_EQ(input_buttons_held(), 0u);
    input_set_right_stick(30000, 0);
    EXPECT_EQ(input_buttons_held(), 0u);
    int32_t lx, ly, rx, ry;
    input_sticks(&lx, &ly, &rx, &ry);
    EXPECT_EQ(rx, 30000);
    EXPECT_EQ(ry, 0);
}

// The press point is the given percentage of 32767, and the release point lies at about three
// fifths of it. At 50 percent, 16384 presses, 9830 still holds and 9829 releases; at 10 percent
// the same happens at 3277, 1966 and 1965.
TEST_F(Held, TriggerHysteresis) {
    const struct {
        int percent, value;
        bool pressed;
    } steps[] = {
        {50, 16383, false}, {50, 16384, true},  {50, 10000, true}, {50, 9830, true},
        {50, 9829, false},  {50, 16383, false}, {10, 3277, true},  {10, 1966, true},
        {10, 1965, false},  {90, 29490, false}, {90, 29491, true},
    };
    // Carried from row to row, since the result depends on it: 10000 counts as pressed only
    // because 16384 came before.
    bool state = false;
    for (const auto& s : steps) {
        input_set_trigger_press(s.percent);
        EXPECT_EQ(input_trigger_pressed(1, s.value, state), s.pressed) << s.percent << " " << s.value;
        EXPECT_EQ(state, s.pressed);
        EXPECT_EQ(input_trigger_state(1), s.pressed);
    }
    EXPECT_FALSE(input_trigger_state(0));
}

// A touch is held only inside 320 by 240, so 319, 239 is the last point in. The coordinates are
// unsigned, so a wrapped negative such as 0xFFFFFFFF falls outside as well.
TEST_F(Held, TouchAndMoving) {
    const struct {
        bool down;
        uint32_t x, y;
        bool held;
    } rows[] = {{true, 10, 10, true},         {true, 319, 239, true}, {true, 320, 10, false}, {true, 10, 240, false},
                {true, 0xFFFFFFFF, 0, false}, {true, 0, 0, true},     {false, 5, 5, false}};
    for (const auto& r : rows) {
        input_set_touch(r.down, r.x, r.y);
        EXPECT_EQ(input_state_snapshot().touch_down, r.held) << r.x << "," << r.y;
    }
    input_set_touch(true, 100, 50);
    input_set_touch(true, 400, 60);
    EXPECT_EQ(input_state_snapshot().touch_x, 100u);  // the point stays where it was

    // The dead zone is tested per axis and includes 6000: this diagonal is longer than 6000 but
    // neither axis passes it, while -6001 on one axis does.
    input_set_left_stick(6000, -6000);
    EXPECT_FALSE(input_moving());
    input_set_left_stick(0, -6001);
    EXPECT_TRUE(input_moving());
}

// After a binding change a key's release may no longer reach the control its press set, so
// whatever is held through the bindings is let go, along with the left stick and the touch.
TEST_F(Held, BindingChangeReleasesAll) {
    input_key('f', true);
    input_key('w', true);
    input_pad_button(10, true);
    input_set_left_stick(20000, 0);
    input_set_right_stick(20000, 0);
    input_set_touch(true, 30, 40);
    bool lt = false;
    input_trigger_pressed(0, 30000, lt);
    input_set_key_binding(HID_X, ' ');  // any binding change
    const InputState s = input_state_snapshot();
    EXPECT_EQ(input_buttons_held(), 0u);
    EXPECT_EQ(s.key_dirs[0], 0u);
    EXPECT_EQ(s.pad_sources[10], 0);
    EXPECT_EQ(s.left_x, 0);
    EXPECT_FALSE(s.touch_down);
    EXPECT_EQ(s.right_x, 20000);          // the right stick stays
    EXPECT_TRUE(input_trigger_state(0));  // and so do the trigger states
}

// The lock keeps the state whole when setters run on several threads.
TEST_F(Held, SettersFromThreads) {
    std::thread a([] {
        for (int i = 0; i < 2000; ++i) input_pad_button(i % 21, i % 2 == 0);
    });
    std::thread b([] {
        for (int i = 0; i < 2000; ++i) {
            input_key('f', i % 2 == 0);
            input_set_right_stick(i * 16, 0);
        }
    });
    // The order in which the threads interleave is not fixed, so these reads only compete for the
    // state and their values are dropped.
    for (int i = 0; i < 2000; ++i) (void)input_buttons_held();
    a.join();
    b.join();
    // The loops end with input still held: i = 1998 presses button 3 last, and the stick stops at
    // 1999 * 16 = 31984, past the press point. Only this call brings the mask back to 0.
    input_release_all();
    EXPECT_EQ(input_buttons_held(), 0u);
}

}  // namespace
