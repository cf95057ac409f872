// The controls' tables, the unique-binding setters, the face layouts, the
// clamps and the texts the settings overlay shows, with the settings file.
#include "video/input/controls.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ini.h"
#include "video/input/state.h"

namespace {

// The bindings are global to the program, so they are put back both before and after each test.
// Held input is not reset here; a test that presses something must release it itself.
class Controls : public ::testing::Test {
protected:
    void SetUp() override { input_bindings_reset(); }
    void TearDown() override { input_bindings_reset(); }
};

std::string binding_text(int control) {
    char buf[128];
    input_binding_text(control, buf, sizeof buf);
    return buf;
}

// A size below 128 lets a test try a shorter buffer. It must be neither above 128 nor 0: with 0
// there is no room even for the terminator, and buf would be read unset.
std::string combo_text(int index, size_t size = 128) {
    char buf[128];
    input_combo_text(index, buf, size);
    return buf;
}

// One expected row of the default tables. Keys are SDL key codes, so 9 is Tab and 8 is Backspace;
// pad is an SDL button number, or 100 and 101 for the triggers LT and RT. A bit of 0 marks the
// Circle Pad directions, which have no button bit of their own, and a pad of -1 means no button is
// bound.
struct ControlRow {
    int control;
    const char* name;
    const char* role;
    uint32_t bit;
    int key;
    int pad;
};

TEST_F(Controls, TableOfControls) {
    const ControlRow rows[] = {
        {HID_A, "a", "A (action)", 0x1, 'f', 0},
        {HID_B, "b", "B (sword)", 0x2, ' ', 1},
        {HID_X, "x", "X (item)", 0x400, 'r', 3},
        {HID_Y, "y", "Y (item)", 0x800, 'v', 2},
        {HID_L, "l", "L", 0x200, 'q', 9},
        {HID_R, "r", "R", 0x100, 'e', 10},
        {HID_ZL, "zl", "The touch screen: the map", 0x4000, 'm', 4},
        {HID_ZR, "zr", "Touch at the pointer", 0x8000, 'c', 7},
        {HID_START, "start", "Start (pause)", 0x8, 9, 6},
        {HID_SELECT, "select", "Select (Items)", 0x4, 8, 101},
        {HID_UP, "up", "D-pad up", 0x40, '1', 11},
        {HID_DOWN, "down", "D-pad down", 0x80, '4', 12},
        {HID_LEFT, "left", "D-pad left", 0x20, '2', 13},
        {HID_RIGHT, "right", "D-pad right", 0x10, '3', 14},
        {HID_CIRCLE_UP, "circle_up", "Circle Pad up", 0, 'w', -1},
        {HID_CIRCLE_DOWN, "circle_down", "Circle Pad down", 0, 's', -1},
        {HID_CIRCLE_LEFT, "circle_left", "Circle Pad left", 0, 'a', -1},
        {HID_CIRCLE_RIGHT, "circle_right", "Circle Pad right", 0, 'd', -1},
        {HID_GEAR, "gear", "The touch screen: Gear", 0x2000, 'n', 100},
    };
    // A control added without a row here fails at once instead of going unchecked.
    ASSERT_EQ(std::size(rows), size_t(hid_control_count));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(input_control_key(r.control), r.name);
        EXPECT_STREQ(input_role_name(r.control), r.role);
        EXPECT_EQ(input_control_pad_bit(r.control), r.bit);
        EXPECT_EQ(input_key_bindings()[r.control], r.key);
        EXPECT_EQ(input_pad_bindings()[r.control], r.pad);
        // The lookup from key back to control has a single answer because no two controls share a
        // default key.
        EXPECT_EQ(input_control_for_key(r.key), r.control);
        // The four Circle Pad directions share -1, so there is no button to look up for them.
        if (r.pad >= 0) {
            EXPECT_EQ(input_control_for_pad_button(r.pad), r.control);
        }
    }
    // With 19 controls the valid numbers are 0 to 18, so -1 and 19 are the nearest values outside.
    for (int out : {-1, 19, 1000}) {
        EXPECT_STREQ(input_control_key(out), "");
        EXPECT_STREQ(input_role_name(out), "");
        EXPECT_EQ(input_pad_button_for(out, false), -1);
        EXPECT_EQ(input_control_pad_bit(out), 0u);
    }
    EXPECT_EQ(input_control_for_key('z'), -1);
    EXPECT_EQ(input_control_for_pad_button(5), -1);
}

TEST_F(Controls, ButtonNamesAndBits) {
    // Button n from 0 to 20 has the bit 1 << n, so 14 gives 0x4000. The triggers 100 and 101 take
    // bits 24 and 25, and other numbers get the name "button" and no bit.
    const struct {
        int button;
        const char* name;
        uint32_t bit;
    } rows[] = {{0, "A", 0x1},          {4, "Back", 0x10},           {7, "L3", 0x80},       {9, "LB", 0x200},
                {10, "RB", 0x400},      {14, "D-pad right", 0x4000}, {15, "Share", 0x8000}, {20, "Touchpad", 0x100000},
                {100, "LT", 0x1000000}, {101, "RT", 0x2000000},      {21, "button", 0},     {-1, "button", 0},
                {99, "button", 0},      {102, "button", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.button);
        EXPECT_STREQ(input_button_name(r.button), r.name);
        EXPECT_EQ(input_button_bit(r.button), r.bit);
    }
}

TEST_F(Controls, PadButtonForMenus) {
    EXPECT_EQ(input_pad_button_for(HID_X, false), 3);
    EXPECT_EQ(input_pad_button_for(HID_GEAR, true), 100);
    input_face_layout_positional();  // a on B, b on A
    // With false the answer is the binding itself. With true, a and b answer buttons 0 and 1 even
    // though the positional layout has them bound to 1 and 0.
    EXPECT_EQ(input_pad_button_for(HID_A, false), 1);
    EXPECT_EQ(input_pad_button_for(HID_A, true), 0);
    EXPECT_EQ(input_pad_button_for(HID_B, true), 1);
    input_set_pad_binding(HID_START, 0);  // takes A from b
    EXPECT_EQ(input_pad_button_for(HID_START, false), 0);
    // Start is bound to button 0, the one that answered for a above, so with true it gets no
    // button.
    EXPECT_EQ(input_pad_button_for(HID_START, true), -1);
}

TEST_F(Controls, BindingTexts) {
    // After a reset the right stick acts as the D-pad and the D-pad stands for the Circle Pad. So
    // up, bound to button 11, reads as the right stick, and circle_left, bound to no button, reads
    // as the D-pad.
    const struct {
        int control;
        const char* text;
    } defaults[] = {
        {HID_A, "Key F, Gamepad A"},
        {HID_B, "Key Space, Gamepad B"},
        {HID_X, "Key R, Gamepad Y"},
        {HID_ZR, "Key C, Gamepad L3"},
        {HID_START, "Key Tab, Gamepad Start"},
        {HID_SELECT, "Key Backspace, Gamepad RT"},
        {HID_GEAR, "Key N, Gamepad LT"},
        {HID_UP, "Key 1, Gamepad right stick up"},
        {HID_RIGHT, "Key 3, Gamepad right stick right"},
        {HID_CIRCLE_LEFT, "Key A, Gamepad D-pad left"},
        {HID_CIRCLE_DOWN, "Key S, Gamepad D-pad down"},
        {19, "Not set"},
        {-1, "Not set"},
    };
    for (const auto& r : defaults) EXPECT_EQ(binding_text(r.control), r.text) << r.control;

    input_set_pad_binding(HID_DOWN, 9);  // a button that is no D-pad button
    EXPECT_EQ(binding_text(HID_DOWN), "Key 4, Gamepad LB / right stick down");
    input_set_pad_binding(HID_CIRCLE_UP, 3);
    EXPECT_EQ(binding_text(HID_CIRCLE_UP), "Key W, Gamepad Y / D-pad up");
    // Button 13 is D-pad left, yet the text says D-pad right: while the right stick option is on,
    // a bound D-pad button is not named and only the direction that drives the control is.
    input_set_pad_binding(HID_CIRCLE_RIGHT, 13);  // a D-pad button itself
    EXPECT_EQ(binding_text(HID_CIRCLE_RIGHT), "Key D, Gamepad D-pad right");
    input_set_key_binding(HID_A, -1);
    EXPECT_EQ(binding_text(HID_A), "Gamepad A");
    // L had already lost LB to down above; with no button left, the text leaves out the gamepad
    // part.
    input_set_pad_binding(HID_L, -1);
    EXPECT_EQ(binding_text(HID_L), "Key Q");

    // With the option off the texts fall back to the plain bindings: up shows its own button 11,
    // down only LB, and circle_down only its key.
    input_set_right_stick_dpad(false);
    EXPECT_EQ(binding_text(HID_UP), "Key 1, Gamepad D-pad up");
    EXPECT_EQ(binding_text(HID_DOWN), "Key 4, Gamepad LB");
    EXPECT_EQ(binding_text(HID_CIRCLE_DOWN), "Key S");
    input_set_key_binding(HID_CIRCLE_UP, -1);
    input_set_pad_binding(HID_CIRCLE_UP, -1);
    EXPECT_EQ(binding_text(HID_CIRCLE_UP), "Not set");
    // Turning the option on gives circle_up the D-pad again without any binding, so "Not set"
    // depends on the option as well as on the tables.
    input_set_right_stick_dpad(true);
    EXPECT_EQ(binding_text(HID_CIRCLE_UP), "Gamepad D-pad up");

    // 0x40000000 is SDL's mark for a key code made from a scancode, and 0x3FF lies past its last
    // scancode.
    input_set_key_binding(HID_Y, 0x40000000 | 0x3FF);  // a key code SDL has no name for
    EXPECT_EQ(binding_text(HID_Y), "Key ?, Gamepad X");

    // The key was taken away above, so the text starts with "Gamepad A"; seven characters and the
    // terminator fit. This text is cut anywhere, while a combo's text ends at a whole name.
    char small[8];
    input_binding_text(HID_A, small, sizeof small);
    EXPECT_STREQ(small, "Gamepad");  // cut at the buffer's end
}

TEST_F(Controls, ComboTexts) {
    // 0x410 is bit 4 (Back) with bit 10 (RB), and 0x210 is Back with bit 9 (LB). There are two
    // combos; other indices read as 0 and as an empty text.
    EXPECT_EQ(input_combo(0), 0x410u);
    EXPECT_EQ(input_combo(1), 0x210u);
    EXPECT_EQ(input_combo(2), 0u);
    EXPECT_EQ(combo_text(0), "Back + RB");
    EXPECT_EQ(combo_text(1), "Back + LB");
    EXPECT_EQ(combo_text(2), "");
    EXPECT_EQ(combo_text(-1), "");
    // Names come out in the order of their bits, lowest first, whatever order the mask is written
    // in. The full text has 22 characters, the count returned below.
    input_set_combo(0, 0x3000000 | 0x100000 | 0x1);
    EXPECT_EQ(combo_text(0), "A + Touchpad + LT + RT");
    char buf[32];
    EXPECT_EQ(input_combo_text(0, buf, sizeof buf), 22u);
    // Appending stops at the first name that does not fit.
    EXPECT_EQ(combo_text(0, 15), "A + Touchpad");
    EXPECT_EQ(combo_text(0, 1), "");
    EXPECT_EQ(input_combo_text(0, buf, 0), 0u);
}

TEST_F(Controls, KeysAndButtonsStayUnique) {
    input_set_key_binding(HID_X, ' ');  // b held Space
    EXPECT_EQ(input_key_bindings()[HID_B], -1);
    EXPECT_EQ(input_key_bindings()[HID_X], ' ');
    EXPECT_EQ(input_control_for_key(' '), HID_X);
    input_set_pad_binding(HID_GEAR, 10);  // r held RB
    EXPECT_EQ(input_pad_bindings()[HID_R], -1);
    EXPECT_EQ(input_pad_bindings()[HID_GEAR], 10);
    // A control number out of range is ignored, so neither 'z' nor button 5 ends up bound.
    input_set_key_binding(19, 'z');
    input_set_pad_binding(-1, 5);
    EXPECT_EQ(input_control_for_key('z'), -1);
    EXPECT_EQ(input_control_for_pad_button(5), -1);
    // Starts at 0 because -1, meaning unbound, may stand at several controls at once.
    for (int key = 0; key < 200; ++key) {
        int n = 0;
        for (int c = 0; c < hid_control_count; ++c) n += input_key_bindings()[c] == key;
        EXPECT_LE(n, 1) << key;
    }
    // The defaults rewrite the whole table, so the controls that lost a key or button above get it
    // back too.
    input_default_key_bindings();
    input_default_pad_bindings();
    EXPECT_EQ(input_key_bindings()[HID_B], ' ');
    EXPECT_EQ(input_pad_bindings()[HID_R], 10);
}

TEST_F(Controls, FaceLayouts) {
    // A swap rather than a plain set: b takes button 0, and a, which held it, gets b's old button
    // 1, so neither ends up unbound.
    input_swap_face_binding(0, HID_B);
    EXPECT_EQ(input_pad_bindings()[HID_B], 0);
    EXPECT_EQ(input_pad_bindings()[HID_A], 1);
    input_bindings_reset();

    input_face_layout_positional();
    // The pointer looks into the live table, so the checks further down see each later change
    // through it.
    const int32_t* p = input_pad_bindings();
    EXPECT_EQ(p[HID_A], 1);
    EXPECT_EQ(p[HID_B], 0);
    EXPECT_EQ(p[HID_X], 3);
    EXPECT_EQ(p[HID_Y], 2);
    input_face_layout_menus();
    EXPECT_EQ(p[HID_A], 0);
    EXPECT_EQ(p[HID_B], 1);
    EXPECT_EQ(p[HID_X], 3);
    EXPECT_EQ(p[HID_Y], 2);

    // A face button held elsewhere goes to that control's old button.
    input_set_pad_binding(HID_START, 2);  // y loses X
    input_swap_face_binding(2, HID_L);    // start had X: it gets LB
    EXPECT_EQ(p[HID_L], 2);
    EXPECT_EQ(p[HID_START], 9);
    // Button 4 is no face button and 19 is no control, so both calls do nothing and a keeps button
    // 0.
    input_swap_face_binding(4, HID_A);  // no face button
    input_swap_face_binding(0, 19);
    EXPECT_EQ(p[HID_A], 0);
}

// A binding that changes under a held key or button would leave that input
// held for ever (its release maps to another control): the key and pad
// setters, the face swap and the face layouts release everything held;
// the defaults, the combos and the options leave it as it is.
TEST_F(Controls, BindingChangesReleaseHeldInput) {
    // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
    struct Case {
        const char* what;
        void (*change)();
        bool releases;
    } cases[] = {
        {"a key binding", [] { input_set_key_binding(HID_X, ' '); }, true},
        {"a pad binding", [] { input_set_pad_binding(HID_GEAR, 10); }, true},
        {"a face swap", [] { input_swap_face_binding(0, HID_B); }, true},
        {"a face swap to the button it has", [] { input_swap_face_binding(0, HID_A); }, true},
        {"the positional layout", input_face_layout_positional, true},
        {"the menus layout", input_face_layout_menus, true},
        {"the default keys", input_default_key_bindings, false},
        {"the default pad buttons", input_default_pad_bindings, false},
        {"a combo", [] { input_set_combo(0, 0x3); }, false},
        {"the dead zone", [] { input_set_stick_deadzone(12); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have changed the bindings or left input held, so each case starts
        // again from the defaults with nothing pressed.
        input_bindings_reset();
        input_state_reset_for_test();
        input_key('f', true);       // a
        input_pad_button(0, true);  // A: a
        input_pad_button(3, true);  // Y: x
        input_set_left_stick(20000, -3000);
        const InputState before = input_state_snapshot();
        // Without these two checks, the zeros expected after the change would also pass if nothing
        // had been pressed.
        ASSERT_NE(before.key_buttons, 0u);
        ASSERT_NE(before.pad_buttons, 0u);
        c.change();
        const InputState after = input_state_snapshot();
        if (c.releases) {
            EXPECT_EQ(after.key_buttons, 0u);
            EXPECT_EQ(after.pad_buttons, 0u);
            EXPECT_EQ(after.left_x, 0);
            EXPECT_EQ(input_buttons_held(), 0u);
            for (uint8_t v : after.pad_sources) EXPECT_EQ(v, 0);
        } else {
            EXPECT_EQ(after.key_buttons, before.key_buttons);
            EXPECT_EQ(after.pad_buttons, before.pad_buttons);
            EXPECT_EQ(after.left_x, 20000);
        }
    }
    // The last cases leave input held on purpose, and the fixture resets only the bindings, so
    // this keeps it from the next test.
    input_state_reset_for_test();
}

TEST_F(Controls, CombosNeverEqual) {
    // 0x410 is combo 0's default. The combo set last keeps the mask and the other one is emptied,
    // so a single press cannot mean both.
    input_set_combo(1, 0x410);
    EXPECT_EQ(input_combo(0), 0u);
    EXPECT_EQ(input_combo(1), 0x410u);
    input_set_combo(0, 0);
    EXPECT_EQ(input_combo(1), 0x410u);
    input_set_combo(0, 0x210);
    EXPECT_EQ(input_combo(0), 0x210u);
    input_set_combo(2, 0x1);
    EXPECT_EQ(input_combo(0), 0x210u);
    EXPECT_EQ(input_combo(1), 0x410u);
}

TEST_F(Controls, OptionsClamped) {
    // Each number goes to both setters: the dead zone is clamped to 0..30 and the trigger press to
    // 10..90, so 5 stays 5 in one and becomes 10 in the other. The smallest int is written as a
    // subtraction because 2147483648 does not fit an int.
    const struct {
        int given, deadzone, trigger;
    } rows[] = {{5, 5, 10},          {-3, 0, 10},  {0, 0, 10},   {30, 30, 30},
                {31, 30, 31},        {90, 30, 90}, {91, 30, 90}, {-2147483647 - 1, 0, 10},
                {2147483647, 30, 90}};
    for (const auto& r : rows) {
        input_set_stick_deadzone(r.given);
        input_set_trigger_press(r.given);
        EXPECT_EQ(input_stick_deadzone(), r.deadzone) << r.given;
        EXPECT_EQ(input_trigger_press(), r.trigger) << r.given;
    }
    EXPECT_TRUE(input_right_stick_dpad());
    input_set_right_stick_dpad(false);
    EXPECT_FALSE(input_right_stick_dpad());
}

TEST_F(Controls, SettingsRoundTrip) {
    input_set_key_binding(HID_X, ' ');
    input_set_pad_binding(HID_GEAR, 5);
    input_set_combo(0, 0x1000000 | 0x10);
    input_set_stick_deadzone(12);
    input_set_trigger_press(70);
    input_set_right_stick_dpad(false);
    IniFile ini;
    ini.lines = {"[native_controls]", "rumble=true"};
    input_bindings_write(ini);
    EXPECT_EQ(ini_find(ini, "native_controls", "x_key"), "32");
    // x took Space, so b is unbound, and that is written as -1; reading it back must not bring the
    // default key back.
    EXPECT_EQ(ini_find(ini, "native_controls", "b_key"), "-1");
    EXPECT_EQ(ini_find(ini, "native_controls", "gear_pad"), "5");
    // 0x1000010 in decimal: 16777216 for LT plus 16 for Back.
    EXPECT_EQ(ini_find(ini, "native_controls", "quick_save_combo"), "16777232");
    EXPECT_EQ(ini_find(ini, "native_controls", "rumble"), "true");  // others' keys stay

    // Back to the defaults first, so that the values checked below can only come from the settings
    // read next.
    input_bindings_reset();
    input_bindings_read(ini);
    EXPECT_EQ(input_key_bindings()[HID_X], ' ');
    EXPECT_EQ(input_key_bindings()[HID_B], -1);
    EXPECT_EQ(input_pad_bindings()[HID_GEAR], 5);
    EXPECT_EQ(input_combo(0), 0x1000010u);
    EXPECT_EQ(input_combo(1), 0x210u);
    EXPECT_EQ(input_stick_deadzone(), 12);
    EXPECT_EQ(input_trigger_press(), 70);
    EXPECT_FALSE(input_right_stick_dpad());
}

TEST_F(Controls, SettingsBadValues) {
    IniFile ini;
    // Text, a fraction, a button that does not exist, a number too large and a negative combo each
    // leave the default in place. Numbers out of range for the dead zone and the trigger are
    // clamped instead, to 0 and 10. Valid bindings take their key or button from the control that
    // has it, as the setters do: l_pad=101 takes RT from select.
    ini.lines = {
        "[native_controls]",  "a_key=seven", "b_key=1.5",         "x_pad=55",        "y_pad=99999999999",
        "l_pad=101",          "r_key=102",   "stick_deadzone=-3", "trigger_press=5", "quick_save_combo=4294967295",
        "quick_load_combo=-1"};
    input_bindings_read(ini);
    const int32_t* k = input_key_bindings();
    const int32_t* p = input_pad_bindings();
    EXPECT_EQ(k[HID_A], -1);  // r took F (102), a's key
    EXPECT_EQ(k[HID_R], 102);
    EXPECT_EQ(k[HID_B], ' ');
    EXPECT_EQ(p[HID_X], 3);
    EXPECT_EQ(p[HID_Y], 2);
    EXPECT_EQ(p[HID_L], 101);
    EXPECT_EQ(p[HID_SELECT], -1);
    EXPECT_EQ(input_stick_deadzone(), 0);
    EXPECT_EQ(input_trigger_press(), 10);
    // The mask keeps bits 0 to 20 (0x1FFFFF) and the two triggers (0x3000000), together 0x31FFFFF.
    EXPECT_EQ(input_combo(0), 0x31FFFFFu);  // only the buttons' bits
    EXPECT_EQ(input_combo(1), 0x210u);
}

}  // namespace
