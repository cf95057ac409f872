// The button style on the input module's own bindings: the style each
// device and EMBR_BUTTON_ICONS give, the layout, symbols and key letters
// worked out from the bindings, the generation, the A and B rules, the three
// name providers and the badge labels.
#include "game/extras/buttons.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/system.h"
#include "video/input/controls.h"

namespace {

// Fixture that gives every test a blank start: the switches, the bindings and the button style are
// process-wide, so a test that skipped this would inherit whatever the one before it had set.
class Buttons : public ::testing::Test {
protected:
    // The environment is cleared first and the button state reset last, so whatever the module
    // reads after the reset comes from unset variables and default bindings.
    void SetUp() override {
        for (const char* v : {"EMBR_BUTTON_ICONS", "VXN_EMBR_TRACE", "VXN_EMBR_BADGE_TEST"}) plat::env_unset(v);
        input_bindings_reset();
        embr_buttons_reset_for_test();
    }
    // Repeating the set-up keeps a test's variables and bindings from leaking into other tests in
    // the same process.
    void TearDown() override { SetUp(); }

    // The device change with the log line it printed.
    static std::string change(int pad, int type) {
        // GoogleTest allows one stderr capture at a time, so a test must collect its own capture
        // before it calls this helper. An empty result means that the change printed nothing.
        testing::internal::CaptureStderr();
        embr_buttons_device_changed(pad, type);
        return testing::internal::GetCapturedStderr();
    }
    // Writes -1, the unbound value, straight into the table. No other control is touched, and
    // nothing here asks the button code to work out its packed values again.
    static void unbind_pad(int control) { input_pad_bindings()[control] = -1; }
    static void unbind_key(int control) { input_key_bindings()[control] = -1; }
    // The layout packs four 2-bit fields, one for each face button in the order A, B, X, Y. A
    // field holds the index of the letter to show there, so 3 in field 2 puts Y on the game's X
    // badge.
    static u32 field(u32 layout, int i) { return (layout >> (2 * i)) & 3; }
};

}  // namespace

TEST_F(Buttons, EachControllerTypeGivesItsFamily) {
    // Types 3, 4 and 7 give PlayStation; 5 and 11 to 13 give Nintendo. The rest, including the
    // negative -1 and the out-of-range 99, fall back to Xbox, so an unknown pad still gets a pad
    // style.
    const struct {
        int type;
        i32 style;
    } cases[] = {{-1, button_style_xbox},     {0, button_style_xbox},        {1, button_style_xbox},
                 {2, button_style_xbox},      {3, button_style_playstation}, {4, button_style_playstation},
                 {5, button_style_nintendo},  {6, button_style_xbox},        {7, button_style_playstation},
                 {8, button_style_xbox},      {9, button_style_xbox},        {10, button_style_xbox},
                 {11, button_style_nintendo}, {12, button_style_nintendo},   {13, button_style_nintendo},
                 {99, button_style_xbox}};
    for (const auto& c : cases) {
        // Without the reset, a case that expects the same style as the one before it would pass
        // even if its own type were ignored.
        embr_buttons_reset_for_test();
        change(1, c.type);
        EXPECT_EQ(embr_buttons_style.load(), c.style) << "type " << c.type;
        EXPECT_EQ(embr_buttons_is_pad_style(), 1) << "type " << c.type;
        // The device's A is on its right button exactly on Nintendo's.
        EXPECT_EQ(embr_buttons_a_button(), c.style == button_style_nintendo ? 1 : 0) << "type " << c.type;
        EXPECT_EQ(embr_buttons_b_button(), c.style == button_style_nintendo ? 0 : 1) << "type " << c.type;
    }
    change(0, 0);
    EXPECT_EQ(embr_buttons_style.load(), button_style_keyboard);
    EXPECT_EQ(embr_buttons_is_pad_style(), 0);
}

TEST_F(Buttons, TheSwitchIsReadWholeAndCaseSensitivelyOnce) {
    const struct {
        const char* value;  // null: unset
        int pad, type;
        i32 style;
    } cases[] = {
        {"ps", 0, 0, button_style_playstation},  // a key press keeps the forced style
        {"playstation", 1, 2, button_style_playstation},
        {"xbox", 1, 4, button_style_xbox},
        {"nintendo", 0, 0, button_style_nintendo},
        {"keyboard", 1, 4, button_style_keyboard},
        {"Xbox", 0, 0, button_style_keyboard},  // not the whole lower-case word: automatic
        {"Xbox", 1, 4, button_style_playstation},
        {"xbox ", 1, 4, button_style_playstation},
        {"", 1, 12, button_style_nintendo},
        {nullptr, 0, 0, button_style_keyboard},
    };
    // The variable has to be in place before the reset, because the value is read once and then
    // kept until the next reset.
    for (const auto& c : cases) {
        if (c.value)
            plat::env_set("EMBR_BUTTON_ICONS", c.value);
        else
            plat::env_unset("EMBR_BUTTON_ICONS");
        embr_buttons_reset_for_test();
        change(c.pad, c.type);
        EXPECT_EQ(embr_buttons_style.load(), c.style) << (c.value ? c.value : "(unset)");
    }
    // Read once: a later change of the environment is not seen.
    plat::env_set("EMBR_BUTTON_ICONS", "ps");
    embr_buttons_reset_for_test();
    EXPECT_EQ(embr_buttons_read_env(), 0);
    plat::env_set("EMBR_BUTTON_ICONS", "nintendo");
    change(0, 0);
    EXPECT_EQ(embr_buttons_style.load(), button_style_playstation);
    // The forced style decides the A button's side, whatever the pad.
    change(1, 5);
    // Type 5 alone would put A on button 1, as the table of controller types shows. The forced
    // PlayStation style wins, so A stays on button 0.
    EXPECT_EQ(embr_buttons_a_button(), 0);
}

TEST_F(Buttons, AKeyAfterTheControllerSaysKeyboardOnceAndASecondMovesNothing) {
    EXPECT_EQ(change(1, 1), "embr: buttons: Xbox\n");
    const u32 generation = embr_buttons_layout_generation.load();
    EXPECT_EQ(change(0, 0), "embr: buttons: keyboard\n");
    const u32 after_key = embr_buttons_layout_generation.load();
    // Only an increase is required here, not a step of exactly one, so a style change may move the
    // generation more than once.
    EXPECT_GT(after_key, generation);
    EXPECT_EQ(change(0, 0), "");
    EXPECT_EQ(embr_buttons_layout_generation.load(), after_key);
    // Going from one pad family to another is logged as well, with no key press needed in between.
    EXPECT_EQ(change(1, 4), "embr: buttons: PlayStation\n");
    EXPECT_EQ(change(1, 13), "embr: buttons: Nintendo\n");
}

TEST_F(Buttons, TheFaceLayoutFollowsTheBindingsOfEachFamily) {
    input_set_pad_binding(HID_A, 1);  // the game's A on the right button; B takes nothing
    change(1, 2);
    // Button 1 is the right one, where Xbox prints B, so field 0 holds 1 and the game's A badge
    // shows a B.
    EXPECT_EQ(field(embr_buttons_layout.load(), 0), 1u);
    // The 9s are marker values that no result uses, so the checks for zero below prove that the
    // call writes both outputs even when it has nothing to show.
    u32 symbol = 9;
    u8 letter = 9;
    embr_buttons_face_label(0, &symbol, &letter);
    EXPECT_EQ(letter, 'B');
    EXPECT_EQ(symbol, 0u);
    // Nintendo prints A on the right button: the badge stays the game's.
    change(1, 5);
    // Field 0 is back to its own index, and a letter of 0 tells the caller to keep the game's
    // badge rather than draw a replacement.
    EXPECT_EQ(field(embr_buttons_layout.load(), 0), 0u);
    embr_buttons_face_label(0, &symbol, &letter);
    EXPECT_EQ(letter, 0);
    EXPECT_EQ(symbol, 0u);
    // The default pad bindings: X on the top button, Y on the left one.
    input_bindings_reset();
    change(1, 2);
    // The game's X sits on button 3, where Xbox prints Y, and its Y on button 2, where Xbox prints
    // X. The fields are therefore 0, 1, 3, 2, which pack to 0xB4.
    EXPECT_EQ(embr_buttons_layout.load(), 0u | 1u << 2 | 3u << 4 | 2u << 6);
    change(1, 12);
    // Nintendo prints the letters the other way round in both pairs. A and B trade places, while X
    // on top and Y on the left already match the print, so the fields are 1, 0, 2, 3.
    EXPECT_EQ(embr_buttons_layout.load(), 1u | 0u << 2 | 2u << 4 | 3u << 6);
    embr_buttons_face_label(0, &symbol, &letter);
    EXPECT_EQ(letter, 'B');
    // PlayStation keeps the identity and names the symbols instead.
    change(1, 4);
    EXPECT_EQ(embr_buttons_layout.load(), button_layout_identity);
    // Symbols take 3 bits each, with 0 kept for none. Under the default bindings each code is the
    // button number plus one: buttons 0, 1, 3, 2 give 1, 2, 4, 3.
    EXPECT_EQ(embr_buttons_ps_symbols.load(), 1u | 2u << 3 | 4u << 6 | 3u << 9);
    embr_buttons_face_label(2, &symbol, &letter);
    EXPECT_EQ(symbol, 4u);  // Triangle
    EXPECT_EQ(letter, 0);
}

TEST_F(Buttons, TheDefaultKeysGiveTheirLetters) {
    change(0, 0);
    const u32 face = embr_buttons_face_keys.load(), shoulder = embr_buttons_shoulder_keys.load(),
              dpad = embr_buttons_dpad_keys.load();
    // One character code per byte, with A in the lowest byte, then B, X and Y. The shoulder keys
    // are packed the same way, L before R.
    EXPECT_EQ(face, u32('F') | u32(' ') << 8 | u32('R') << 16 | u32('V') << 24);
    EXPECT_EQ(shoulder, u32('Q') | u32('E') << 8);
    EXPECT_EQ(dpad, u32('1') | u32('4') << 8 | u32('2') << 16 | u32('3') << 24);
    EXPECT_EQ(embr_buttons_layout.load(), button_layout_identity);
    u32 symbol = 0;
    u8 letter = 0;
    embr_buttons_face_label(1, &symbol, &letter);
    // The space bar yields a real space character, which differs from the 0 that means no letter.
    EXPECT_EQ(letter, ' ');
    // Room for two characters and the terminator, which is why shoulder labels are limited to
    // short names.
    char text[3];
    EXPECT_EQ(embr_buttons_shoulder_label(1, text, &symbol), 1);
    EXPECT_STREQ(text, "E");
    // A key with a longer name gives no letter.
    input_set_key_binding(HID_X, SDLK_RETURN);
    input_set_key_binding(HID_L, SDLK_TAB);
    // Refresh packs the key letters again from the current bindings. X is the third byte, hence
    // the shift by 16 in the check below.
    embr_buttons_refresh();
    EXPECT_EQ((embr_buttons_face_keys.load() >> 16) & 0xFF, 0u);
    EXPECT_EQ(embr_buttons_shoulder_label(0, text, &symbol), 0);
}

TEST_F(Buttons, RefreshAlwaysMovesTheGenerationOnceAStyleIsSet) {
    u32 g = embr_buttons_layout_generation.load();
    embr_buttons_refresh();  // no style yet: nothing
    EXPECT_EQ(embr_buttons_layout_generation.load(), g);
    change(1, 2);
    g = embr_buttons_layout_generation.load();
    embr_buttons_refresh();
    // Exactly one step, although neither the style nor the bindings changed: a refresh counts as a
    // change without comparing. Applying a style, by contrast, moves the generation only when
    // something differs.
    EXPECT_EQ(embr_buttons_layout_generation.load(), g + 1);
    EXPECT_EQ(embr_buttons_layout.load(), 0u | 1u << 2 | 3u << 4 | 2u << 6);
    // The same style again with nothing changed moves nothing.
    embr_buttons_apply_style(button_style_xbox);
    EXPECT_EQ(embr_buttons_layout_generation.load(), g + 1);
}

TEST_F(Buttons, TheMenusFlagsApplyTheStyleWhenTheIconsChangeAndTraceWhenAsked) {
    plat::env_set("VXN_EMBR_TRACE", "1");
    testing::internal::CaptureStderr();
    // The first argument is the layout flag and the second the icons flag, with 1 for the menus
    // and 0 for play. Both start at 1, so this call changes nothing and prints nothing.
    embr_buttons_set_menus(1, 1);  // the start values: nothing
    embr_buttons_set_menus(0, 1);
    embr_buttons_set_menus(0, 0);
    embr_buttons_set_menus(1, 0);
    // The capture has to end here, because change() below opens one of its own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "embr: buttons: play layout, icons menus'\nembr: buttons: play layout, icons play\n"
              "embr: buttons: menus' layout, icons play\n");
    change(1, 2);
    embr_buttons_layout.store(0);  // stands for a texture drawn with an old layout
    embr_buttons_set_menus(1, 0);  // unchanged: nothing applied
    EXPECT_EQ(embr_buttons_layout.load(), 0u);
    // Only the icons flag moves, from 0 to 1, and that alone is enough to replace the stored 0
    // with the layout worked out from the bindings.
    embr_buttons_set_menus(1, 1);
    EXPECT_EQ(embr_buttons_layout.load(), 0u | 1u << 2 | 3u << 4 | 2u << 6);
}

TEST_F(Buttons, TheGamesAAndBFollowTheFaceBindings) {
    change(1, 2);
    EXPECT_EQ(embr_buttons_game_a_button(), 0);
    EXPECT_EQ(embr_buttons_game_b_button(), 1);
    input_set_pad_binding(HID_A, 3);  // A on the top button (Y gives it up)
    unbind_pad(HID_B);
    EXPECT_EQ(embr_buttons_game_a_button(), 3);
    // B has no binding of its own, and button 0 is free because A sits on button 3, so B falls
    // back to button 0.
    EXPECT_EQ(embr_buttons_game_b_button(), 0);  // the printed A
    unbind_pad(HID_A);
    EXPECT_EQ(embr_buttons_game_a_button(), 0);
    // With A unbound too, A takes the printed A on button 0, and B moves on to button 1. The two
    // never end up on the same button in these cases.
    EXPECT_EQ(embr_buttons_game_b_button(), 1);
    // Nintendo: A is printed on the right.
    change(1, 11);
    EXPECT_EQ(embr_buttons_game_a_button(), 1);
    EXPECT_EQ(embr_buttons_game_b_button(), 0);
    input_set_pad_binding(HID_B, 1);  // B on the printed A: the next choice
    // A is still unbound and falls back to button 1, the printed A. B's own binding is that same
    // button, so B gives way and takes button 0.
    EXPECT_EQ(embr_buttons_game_b_button(), 0);
}

TEST_F(Buttons, ShoulderLabelsNameShortButtonsOnly) {
    // A result of 1 means there is something to draw, either text of at most two characters or a
    // symbol. For example, button 3 on PlayStation gives empty text with symbol 4. A result of 0
    // leaves the game's own label.
    const struct {
        int type;
        int button;
        int result;
        const char* text;
        u32 symbol;
    } cases[] = {
        {2, 9, 1, "LB", 0},   {2, 4, 0, "", 0},  {4, 7, 1, "L3", 0}, {4, 100, 1, "L2", 0}, {5, 9, 0, "", 0},
        {5, 100, 1, "ZL", 0}, {5, 6, 0, "", 0},  {2, 0, 1, "A", 0},  {5, 0, 1, "B", 0},    {4, 3, 1, "", 4},
        {2, 11, 0, "", 0},    {2, 16, 0, "", 0}, {2, -1, 0, "", 0},
    };
    for (const auto& c : cases) {
        input_bindings_reset();
        // Written directly so that L can share button 0 with A, or hold -1, without the setter
        // taking the button away from another control.
        input_pad_bindings()[HID_L] = c.button;
        change(1, c.type);
        // Filled without a terminator, so the text comparison holds only if the call writes a
        // proper string, even when it refuses a label.
        char text[3] = {'x', 'x', 'x'};
        u32 symbol = 9;
        EXPECT_EQ(embr_buttons_shoulder_label(0, text, &symbol), c.result) << c.type << " " << c.button;
        EXPECT_STREQ(text, c.text) << c.type << " " << c.button;
        EXPECT_EQ(symbol, c.symbol) << c.type << " " << c.button;
    }
    // The game's own R on Nintendo stays; on Xbox it is RB.
    input_bindings_reset();
    change(1, 5);
    char text[3];
    u32 symbol;
    EXPECT_EQ(embr_buttons_shoulder_label(1, text, &symbol), 0);
    change(1, 1);
    EXPECT_EQ(embr_buttons_shoulder_label(1, text, &symbol), 1);
    EXPECT_STREQ(text, "RB");
}

TEST_F(Buttons, TheBadgeTestPutsItsFirstCharacterOnEveryBadge) {
    plat::env_set("VXN_EMBR_BADGE_TEST", "Zed");
    embr_buttons_reset_for_test();
    u32 symbol = 0;
    u8 letter = 0;
    embr_buttons_face_label(3, &symbol, &letter);  // even before any device
    EXPECT_EQ(letter, 'Z');
    change(1, 4);
    embr_buttons_face_label(0, &symbol, &letter);
    EXPECT_EQ(letter, 'Z');
    // PlayStation would normally give a symbol here. The test character replaces it, so the symbol
    // has to be 0.
    EXPECT_EQ(symbol, 0u);
    char text[3];
    EXPECT_EQ(embr_buttons_shoulder_label(0, text, &symbol), 1);
    EXPECT_STREQ(text, "Z");
    plat::env_set("VXN_EMBR_BADGE_TEST", "");
    embr_buttons_reset_for_test();
    change(1, 2);
    embr_buttons_face_label(0, &symbol, &letter);
    EXPECT_EQ(letter, 0);
}

TEST_F(Buttons, ActionAndControlNamesFollowTheStyle) {
    // No provider is installed until a device has been seen; the first change sets all three.
    EXPECT_EQ(embr_buttons_action_provider.load(), nullptr);
    change(1, 2);
    EXPECT_EQ(embr_buttons_action_provider.load(), &embr_buttons_action_name);
    EXPECT_EQ(embr_buttons_control_provider.load(), &embr_buttons_control_name);
    EXPECT_EQ(embr_buttons_key_provider.load(), &embr_buttons_key_name);
    // These names are not held to two characters, so "Options" and "D-pad up" appear in full. A
    // control without a named pad button, or a number such as 19, gives an empty string and not
    // null.
    const struct {
        int type;
        unsigned control;
        const char* name;
    } actions[] = {{2, HID_A, "A"},         {2, HID_X, "Y"},        {2, HID_SELECT, "RT"},
                   {4, HID_SELECT, "R2"},   {5, HID_GEAR, "ZL"},    {4, HID_START, "Options"},
                   {2, HID_UP, "D-pad up"}, {2, HID_CIRCLE_UP, ""}, {2, 19, ""},
                   {5, HID_A, "B"}};
    for (const auto& a : actions) {
        change(1, a.type);
        EXPECT_STREQ(embr_buttons_action_name(a.control), a.name) << a.type << " " << a.control;
    }
    // A control on a paddle has no name.
    input_pad_bindings()[HID_ZL] = 16;
    EXPECT_STREQ(embr_buttons_action_name(HID_ZL), "");
    // Kinds 10 and 12 agree on Xbox but part on Nintendo: 10 names button 0, where the game's A is
    // bound by default and B is printed, while 12 names the printed A.
    const struct {
        int type;
        unsigned kind;
        const char* name;
    } kinds[] = {{2, 0, "A"},       {4, 1, "Circle"}, {5, 3, "X"},          {2, 4, "LB"},    {4, 5, "R1"}, {2, 6, "LS"},
                 {2, 7, "View"},    {4, 7, "Create"}, {2, 8, "Left stick"}, {5, 9, "D-pad"}, {2, 10, "A"}, {5, 10, "B"},
                 {4, 11, "Circle"}, {2, 12, "A"},     {5, 12, "A"},         {5, 13, "B"},    {2, 13, "B"}, {2, 14, ""}};
    for (const auto& k : kinds) {
        change(1, k.type);
        EXPECT_STREQ(embr_buttons_control_name(k.kind), k.name) << k.type << " " << k.kind;
    }
}

TEST_F(Buttons, KeyNamesOfThePlaceholders) {
    // Key names need no style, so no device change comes first. Low numbers are controls, and 100
    // to 104 are combined texts; a number outside both gives an empty string.
    EXPECT_STREQ(embr_buttons_key_name(0), "F");
    EXPECT_STREQ(embr_buttons_key_name(1), "Space");
    EXPECT_STREQ(embr_buttons_key_name(8), "Tab");
    EXPECT_STREQ(embr_buttons_key_name(19), "");
    EXPECT_STREQ(embr_buttons_key_name(99), "");
    EXPECT_STREQ(embr_buttons_key_name(100), "WASD");
    EXPECT_STREQ(embr_buttons_key_name(101), "WASD / arrows");
    EXPECT_STREQ(embr_buttons_key_name(102), "T");
    EXPECT_STREQ(embr_buttons_key_name(103), "F / Enter");
    EXPECT_STREQ(embr_buttons_key_name(104), "Space / Esc");
    EXPECT_STREQ(embr_buttons_key_name(105), "");
    input_set_key_binding(HID_A, SDLK_RETURN);
    input_set_key_binding(HID_B, SDLK_ESCAPE);
    // SDL calls these keys "Return" and "Escape"; the shorter names are substituted for display.
    EXPECT_STREQ(embr_buttons_key_name(0), "Enter");
    EXPECT_STREQ(embr_buttons_key_name(1), "Esc");
    unbind_key(HID_A);
    EXPECT_STREQ(embr_buttons_key_name(0), "");
    // An unbound key drops out together with its separator, leaving only the fixed Enter and not "
    // / Enter". The table was changed directly with no refresh, so the name is read from the
    // bindings at each call.
    EXPECT_STREQ(embr_buttons_key_name(103), "Enter");
    // The movement keys on the arrows: their names with single spaces.
    input_set_key_binding(HID_CIRCLE_UP, SDLK_UP);
    input_set_key_binding(HID_CIRCLE_DOWN, SDLK_DOWN);
    input_set_key_binding(HID_CIRCLE_LEFT, SDLK_LEFT);
    input_set_key_binding(HID_CIRCLE_RIGHT, SDLK_RIGHT);
    // The order is up, left, down, right, the same as in WASD. Single letters are run together,
    // but longer names need spaces between them.
    const std::string arrows = std::string(SDL_GetKeyName(SDLK_UP)) + " " + SDL_GetKeyName(SDLK_LEFT) + " " +
                               SDL_GetKeyName(SDLK_DOWN) + " " + SDL_GetKeyName(SDLK_RIGHT);
    EXPECT_EQ(arrows, "Up Left Down Right");
    EXPECT_EQ(embr_buttons_key_name(100), arrows);
    EXPECT_EQ(embr_buttons_key_name(101), arrows + " / arrows");
    // One unbound still takes its place and its space; none bound: arrows.
    unbind_key(HID_CIRCLE_LEFT);
    EXPECT_STREQ(embr_buttons_key_name(100), "Up  Down Right");
    for (int c : {HID_CIRCLE_UP, HID_CIRCLE_DOWN, HID_CIRCLE_RIGHT}) unbind_key(c);
    EXPECT_STREQ(embr_buttons_key_name(100), "arrows");
    // The fixed arrows are not added a second time, so the text does not become "arrows / arrows".
    EXPECT_STREQ(embr_buttons_key_name(101), "arrows");
}
