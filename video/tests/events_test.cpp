// The presenter's event stage with real SDL events pushed into SDL's queue
// (keys, the mouse, controller buttons and axes of virtual controllers on
// the dummy video driver), the automatic layout and the pointer on the fake
// clock.
#include "video/events.h"

#include <SDL.h>

#include <string>

#include "platform/system.h"
#include "video/input/controllers.h"
#include "video/input/controls.h"
#include "video/input/hid.h"
#include "video/input/state.h"
#include "video/tests/video_test_support.h"
#include "video/video.h"
#include "video/window.h"

namespace {

// What the overlay, the game view and the quick save were asked.
struct Fake {
    int toggles = 0, saves = 0, loads = 0, touch_releases = 0, fullscreen = -1;
    int visible = 0, capturing = 0, launcher = 0, text_input = 0, takes_events = 0;
    int mouse_allowed = 0, pad_style = 0;
    int events_seen = 0;  // keys and controller buttons the overlay saw
};
Fake fake;

void register_fake_calls() {
    VideoEventCalls c{};
    c.overlay_handle_event = [](const SDL_Event* e, f32, f32) {
        // Keys and controller buttons (SDL sends joystick events of its own).
        if (e->type == SDL_KEYDOWN || e->type == SDL_KEYUP || e->type == SDL_CONTROLLERBUTTONDOWN ||
            e->type == SDL_CONTROLLERBUTTONUP)
            ++fake.events_seen;
        return fake.takes_events;
    };
    c.overlay_visible = [] { return fake.visible; };
    c.overlay_capturing_binding = [] { return fake.capturing; };
    c.overlay_launcher_mode = [] { return fake.launcher; };
    c.overlay_wants_text_input = [] { return fake.text_input; };
    c.overlay_toggle = [] {
        ++fake.toggles;
        fake.visible = !fake.visible;
    };
    c.overlay_set_fullscreen = [](int on) { fake.fullscreen = on; };
    c.release_touch = [] { ++fake.touch_releases; };
    c.touch_mouse_allowed = [] { return fake.mouse_allowed; };
    c.buttons_is_pad_style = [] { return fake.pad_style; };
    c.state_save = [] { ++fake.saves; };
    c.state_load = [] { ++fake.loads; };
    video_set_event_calls(c);
}

constexpr u32 bit_a = 0x1, bit_b = 0x2, bit_select = 0x4, bit_start = 0x8, bit_r = 0x100, bit_l = 0x200;

class Events : public video_test::VideoTest {
protected:
    static void SetUpTestSuite() {
        plat::env_set("SDL_VIDEODRIVER", "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void SetUp() override {
        VideoTest::SetUp();
        video_events_reset_for_test();
        fake = Fake{};
        register_fake_calls();
        input_bindings_reset();
        input_state_reset_for_test();
        input_set_hooks({nullptr, [](int pad, int) { last_device = pad; }});
        last_device = -1;
        video_input_off = false;
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        geometry = VideoEventGeometry{1280, 720, {0, 0, 400, 240, 1}, {400, 240, 640, 480, 1}, 1, 1};
    }
    void TearDown() override {
        input_controllers_close_all();
        for (int i = SDL_NumJoysticks() - 1; i >= 0; --i)
            if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        input_set_hooks({});
        video_events_reset_for_test();
        input_state_reset_for_test();
        input_bindings_reset();
        video_input_off = false;
        VideoTest::TearDown();
    }

    // A virtual game controller, added through the events SDL sends for it.
    SDL_JoystickID add_pad() {
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = 6;
        d.nbuttons = 21;
        d.name = "test pad";
        const int index = SDL_JoystickAttachVirtualEx(&d);
        EXPECT_GE(index, 0) << SDL_GetError();
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
        EXPECT_TRUE(pump());
        return id;
    }

    bool pump() { return video_handle_events(geometry); }
    void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }
    void key(SDL_Keycode sym, bool down, int repeat = 0, Uint16 mod = 0) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = Uint8(repeat);
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        push(e);
    }
    void pad(SDL_JoystickID id, int button, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
        e.cbutton.which = id;
        e.cbutton.button = Uint8(button);
        e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
        push(e);
    }
    void axis(SDL_JoystickID id, int a, int value) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERAXISMOTION;
        e.caxis.which = id;
        e.caxis.axis = Uint8(a);
        e.caxis.value = Sint16(value);
        push(e);
    }
    void mouse_button(int button, bool down, int x, int y) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.button = Uint8(button);
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.x = x;
        e.button.y = y;
        push(e);
    }
    void motion(int x, int y, bool left_held) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = x;
        e.motion.y = y;
        e.motion.state = left_held ? SDL_BUTTON_LMASK : 0;
        push(e);
    }
    static InputState held() { return input_state_snapshot(); }

    VideoEventGeometry geometry{};
    static inline int last_device = -1;
};

TEST_F(Events, QuitEndsThePass) {
    key(SDLK_f, true);
    SDL_Event e{};
    e.type = SDL_QUIT;
    push(e);
    key(SDLK_SPACE, true);  // after the quit: left in the queue
    EXPECT_FALSE(pump());
    EXPECT_EQ(input_buttons_held(), bit_a);
    EXPECT_TRUE(pump());
    EXPECT_EQ(input_buttons_held(), bit_a | bit_b);
}

// Holding Back and pressing Start opens the overlay once (Start never
// reaching the game); pressing Start again while Back is still held is the
// shown overlay's; once the overlay closed and both were let go the
// combination works again.
TEST_F(Events, BackStartTogglesOnce) {
    const SDL_JoystickID id = add_pad();
    pad(id, 6, true);  // Start first: the game's
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_buttons_held(), bit_start);
    pad(id, 6, false);
    pad(id, 4, true);  // Back
    pad(id, 6, true);  // Start
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.toggles, 1);
    EXPECT_EQ(fake.visible, 1);
    EXPECT_EQ(fake.touch_releases, 1);
    EXPECT_EQ(input_buttons_held() & bit_start, 0u);
    const int seen = fake.events_seen;
    pad(id, 6, false);
    pad(id, 6, true);
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.toggles, 1);
    EXPECT_EQ(fake.events_seen, seen + 2);  // the overlay has them
    fake.visible = 0;                       // the overlay closed itself
    pad(id, 6, true);                       // Start's mark is still set: dropped
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.toggles, 1);
    EXPECT_EQ(fake.events_seen, seen + 2);
    pad(id, 6, false);
    pad(id, 4, false);
    pad(id, 6, true);
    pad(id, 4, true);
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.toggles, 2);
}

// While a binding is captured or the process is the launcher, Back + Start
// is left to the overlay.
TEST_F(Events, BackStartLeftToTheOverlay) {
    const SDL_JoystickID id = add_pad();
    const int seen = fake.events_seen;
    for (int* flag : {&fake.capturing, &fake.launcher}) {
        *flag = 1;
        pad(id, 4, true);
        pad(id, 6, true);
        pad(id, 6, false);
        pad(id, 4, false);
        ASSERT_TRUE(pump());
        EXPECT_EQ(fake.toggles, 0);
        *flag = 0;
    }
    EXPECT_EQ(fake.events_seen, seen + 8);
}

// The quick-save combination (Back + RB) fires once per holding, its other
// buttons are released in the game, the completing one never reaches it.
TEST_F(Events, QuickSaveComboFiresOnce) {
    const SDL_JoystickID id = add_pad();
    pad(id, 10, true);  // RB: R in the game
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_buttons_held(), bit_r);
    testing::internal::CaptureStderr();
    pad(id, 4, true);  // Back completes it
    ASSERT_TRUE(pump());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("native: quick save (gamepad combo)"), std::string::npos) << err;
    EXPECT_EQ(fake.saves, 1);
    EXPECT_EQ(fake.touch_releases, 1);
    EXPECT_EQ(input_buttons_held(), 0u);  // R let go, Back (ZL) never pressed
    pad(id, 4, true);                     // Back again without a release: no second save
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.saves, 1);
    pad(id, 10, false);
    pad(id, 10, true);  // RB let go and pressed again: a new holding
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.saves, 2);
    pad(id, 9, true);  // LB with Back held: quick load
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.loads, 1);
    pad(id, 9, true);  // held already: its fired bit stays
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.loads, 1);
}

// A press that completes nothing goes on to the game; a combination needs
// all its buttons on one controller.
TEST_F(Events, CombosBelongToOneController) {
    const SDL_JoystickID a = add_pad();
    const SDL_JoystickID b = add_pad();
    pad(a, 4, true);
    pad(b, 10, true);  // another controller: the held mask starts again
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.saves, 0);
    EXPECT_EQ(input_buttons_held() & bit_r, bit_r);
    EXPECT_EQ(input_active_slot(), 1);  // the last controller used
}

// A trigger takes part in a combination when it crosses its press point.
TEST_F(Events, TriggerInACombination) {
    input_set_combo(0, input_button_bit(4) | input_button_bit(input_pad_rt));
    const SDL_JoystickID id = add_pad();
    pad(id, 4, true);
    axis(id, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16000);  // not past 16383
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.saves, 0);
    axis(id, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.saves, 1);
    EXPECT_EQ(input_buttons_held() & bit_select, 0u);   // RT drives Select: the crossing was dropped
    axis(id, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 25000);  // no new crossing
    axis(id, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
    axis(id, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);  // released and crossed again
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.saves, 2);
}

// With Select on Back and select_layout off, a tap gives the game a 0.12 s
// Select on its release; Back + Start, + RB, + LB give none.
TEST_F(Events, BackTapGivesAShortSelect) {
    input_set_pad_binding(HID_SELECT, 4);
    const SDL_JoystickID id = add_pad();
    pad(id, 4, true);
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_buttons_held(), 0u);  // held back
    pad(id, 4, false);
    ASSERT_TRUE(pump());
    video_events_after();
    EXPECT_EQ(input_buttons_held(), bit_select);
    video_test::test_now += 0.11;
    video_events_after();
    EXPECT_EQ(input_buttons_held(), bit_select);
    video_test::test_now += 0.011;
    video_events_after();
    EXPECT_EQ(input_buttons_held(), 0u);

    for (int other : {6, 10, 9}) {
        fake.visible = 0;  // the settings Back + Start opened are closed
        pad(id, 4, true);
        pad(id, other, true);
        pad(id, other, false);
        pad(id, 4, false);
        ASSERT_TRUE(pump());
        video_events_after();
        EXPECT_EQ(input_buttons_held() & bit_select, 0u) << other;
    }
}

// select_layout settings: the Select button or key opens the settings and
// never reaches the game; select_layout layout: the next layout.
TEST_F(Events, SelectOpensTheSettingsOrTheNextLayout) {
    const SDL_JoystickID id = add_pad();
    input_set_pad_binding(HID_SELECT, 3);  // Y: not a tap
    video_options.select_layout = 2;
    pad(id, 3, true);
    pad(id, 3, false);
    key(SDLK_BACKSPACE, true);  // the Select key
    key(SDLK_BACKSPACE, true, 1);
    key(SDLK_BACKSPACE, false);
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.toggles, 2);
    EXPECT_EQ(input_buttons_held(), 0u);
    fake.text_input = 1;  // a text field has the keyboard: the key goes on
    const int seen = fake.events_seen;
    key(SDLK_BACKSPACE, true);
    key(SDLK_BACKSPACE, false);
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.toggles, 2);
    EXPECT_EQ(fake.events_seen, seen + 2);
    fake.text_input = 0;

    video_options.select_layout = 1;
    video_options.layout = layout_stacked;
    pad(id, 3, true);
    pad(id, 3, false);
    ASSERT_TRUE(pump());
    EXPECT_EQ(video_options.layout.load(), layout_side);
    EXPECT_EQ(input_buttons_held(), 0u);
}

// F1 works while the overlay is shown but not while a binding is captured.
TEST_F(Events, F1TogglesTheOverlay) {
    fake.visible = 1;
    key(SDLK_F1, true);
    key(SDLK_F1, true, 1);
    key(SDLK_F1, false);
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.toggles, 1);
    EXPECT_EQ(fake.events_seen, 0);  // dropped before the overlay
    fake.capturing = 1;
    key(SDLK_F1, true);
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.toggles, 1);
    EXPECT_EQ(fake.events_seen, 1);
}

// Key repeats never reach the game, F5 held down saves once, F8 loads; the
// overlay's taken events go no further.
TEST_F(Events, KeysHotkeysAndRepeats) {
    key(SDLK_F5, true);
    key(SDLK_F5, true, 1);
    key(SDLK_F5, true, 1);
    key(SDLK_F5, false);
    key(SDLK_F8, true);
    key(SDLK_F8, false);
    key(SDLK_f, true);
    key(SDLK_f, true, 1);
    ASSERT_TRUE(pump());
    EXPECT_EQ(fake.saves, 1);
    EXPECT_EQ(fake.loads, 1);
    EXPECT_EQ(input_buttons_held(), bit_a);
    EXPECT_EQ(last_device, 0);  // the keyboard is in use
    fake.takes_events = 1;
    key(SDLK_f, false);
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_buttons_held(), bit_a);
    fake.takes_events = 0;
    key(SDLK_f, false);
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_buttons_held(), 0u);
}

// Alt+Return and F11 toggle fullscreen and tell the overlay; F9 moves to the
// next layout only where the presenter's own layouts apply.
TEST_F(Events, FullscreenAndLayoutKeys) {
    key(SDLK_RETURN, true, 0, KMOD_LALT);
    key(SDLK_RETURN, false, 0, KMOD_LALT);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(video_is_fullscreen());
    EXPECT_EQ(fake.fullscreen, 1);
    EXPECT_EQ(input_buttons_held(), 0u);  // Return with Alt is not the game's A
    key(SDLK_F11, true);
    ASSERT_TRUE(pump());
    EXPECT_FALSE(video_is_fullscreen());
    EXPECT_EQ(fake.fullscreen, 0);
    key(SDLK_RETURN, true);  // without Alt: the game's A
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_buttons_held(), bit_a);

    video_options.layout = layout_stacked;
    key(SDLK_F9, true);
    ASSERT_TRUE(pump());
    EXPECT_EQ(video_options.layout.load(), layout_stacked);  // the game view places the screens
    video_test::fake_view.original = 1;
    key(SDLK_F9, true);
    ASSERT_TRUE(pump());
    EXPECT_EQ(video_options.layout.load(), layout_side);
}

// G and the right stick's click fast-forward while bound to nothing; the
// changes are logged; the overlay shown stops it.
TEST_F(Events, FastForward) {
    testing::internal::CaptureStderr();
    key(SDLK_g, true);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(video_fast_forward());
    EXPECT_TRUE(video_fast_forward());
    fake.visible = 1;
    EXPECT_FALSE(video_fast_forward());
    fake.visible = 0;
    key(SDLK_g, false);
    ASSERT_TRUE(pump());
    EXPECT_FALSE(video_fast_forward());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[input] fast-forward on (3x)"), std::string::npos) << err;
    EXPECT_NE(err.find("[input] fast-forward off"), std::string::npos) << err;

    const SDL_JoystickID id = add_pad();
    pad(id, 8, true);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(video_fast_forward());
    pad(id, 8, false);
    ASSERT_TRUE(pump());
    EXPECT_FALSE(video_fast_forward());

    input_set_key_binding(HID_A, SDLK_g);  // bound: the game's A
    key(SDLK_g, true);
    ASSERT_TRUE(pump());
    EXPECT_FALSE(video_fast_forward());
    EXPECT_EQ(input_buttons_held(), bit_a);
}

// A click on the touch screen touches at the scaled point; releasing lets
// go; a drag follows; the right button does nothing.
TEST_F(Events, MouseClickTouches) {
    mouse_button(SDL_BUTTON_LEFT, true, 720, 480);  // the bottom rectangle's middle
    ASSERT_TRUE(pump());
    EXPECT_TRUE(video_touched_this_pass());
    InputState s = held();
    EXPECT_TRUE(s.touch_down);
    EXPECT_EQ(s.touch_x, 160u);
    EXPECT_EQ(s.touch_y, 120u);
    EXPECT_EQ(last_device, 0);
    motion(1039, 719, true);  // the last pixel
    ASSERT_TRUE(pump());
    EXPECT_FALSE(video_touched_this_pass());
    s = held();
    EXPECT_EQ(s.touch_x, 319u);
    EXPECT_EQ(s.touch_y, 239u);
    motion(1040, 700, true);  // off its right edge: x 320 is no touch
    ASSERT_TRUE(pump());
    EXPECT_FALSE(held().touch_down);
    motion(800, 600, true);
    mouse_button(SDL_BUTTON_RIGHT, false, 800, 600);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(held().touch_down);
    mouse_button(SDL_BUTTON_LEFT, false, 800, 600);
    ASSERT_TRUE(pump());
    EXPECT_FALSE(held().touch_down);
    motion(800, 600, false);  // no button: nothing
    ASSERT_TRUE(pump());
    EXPECT_FALSE(held().touch_down);
}

// A press outside the touch screen dragged onto it touches only when the
// game does not take mouse buttons; without a bottom rectangle there is no
// touch at all.
TEST_F(Events, PressOutsideAndNoBottomScreen) {
    fake.mouse_allowed = 1;
    mouse_button(SDL_BUTTON_LEFT, true, 100, 100);
    motion(720, 480, true);
    ASSERT_TRUE(pump());
    EXPECT_FALSE(held().touch_down);
    mouse_button(SDL_BUTTON_LEFT, false, 720, 480);
    mouse_button(SDL_BUTTON_LEFT, true, 720, 480);  // a new press on it touches
    ASSERT_TRUE(pump());
    EXPECT_TRUE(held().touch_down);
    mouse_button(SDL_BUTTON_LEFT, false, 720, 480);

    fake.mouse_allowed = 0;
    mouse_button(SDL_BUTTON_LEFT, true, 100, 100);
    motion(720, 480, true);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(held().touch_down);
    mouse_button(SDL_BUTTON_LEFT, false, 720, 480);
    ASSERT_TRUE(pump());

    geometry.bottom.shown = 0;  // the single layout
    mouse_button(SDL_BUTTON_LEFT, true, 720, 480);
    ASSERT_TRUE(pump());
    EXPECT_FALSE(held().touch_down);
    EXPECT_FALSE(video_touched_this_pass());
}

// In stereo mode 1 a click in the right half maps to the same point as the
// corresponding click in the left half.
TEST_F(Events, StereoHalfWidthMapsBothEyes) {
    video_window = SDL_CreateWindow("events", 0, 0, 1280, 720, SDL_WINDOW_HIDDEN);
    ASSERT_NE(video_window, nullptr) << SDL_GetError();
    video_stereo = 1;
    mouse_button(SDL_BUTTON_LEFT, true, 360, 240);  // x 720 in the eye
    ASSERT_TRUE(pump());
    InputState left = held();
    mouse_button(SDL_BUTTON_LEFT, false, 360, 240);
    mouse_button(SDL_BUTTON_LEFT, true, 1000, 240);
    ASSERT_TRUE(pump());
    InputState right = held();
    video_stereo = 0;
    SDL_DestroyWindow(video_window);
    video_window = nullptr;
    EXPECT_TRUE(left.touch_down);
    EXPECT_TRUE(right.touch_down);
    EXPECT_EQ(left.touch_x, 160u);
    EXPECT_EQ(right.touch_x, 160u);
    EXPECT_EQ(left.touch_y, 0u);
    EXPECT_EQ(right.touch_y, 0u);
}

// With --input=none controller events do nothing, but keys and the mouse
// still work.
TEST_F(Events, InputOffIgnoresControllers) {
    const SDL_JoystickID id = add_pad();
    video_input_off = true;
    pad(id, 0, true);
    axis(id, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    key(SDLK_SPACE, true);
    mouse_button(SDL_BUTTON_LEFT, true, 720, 480);
    ASSERT_TRUE(pump());
    InputState s = held();
    EXPECT_EQ(s.pad_buttons, 0u);
    EXPECT_EQ(s.left_x, 0);
    EXPECT_EQ(s.key_buttons, bit_b);
    EXPECT_TRUE(s.touch_down);
}

// Controller buttons and sticks reach the game and make their controller
// the active one (telling the prompts again after the keyboard).
TEST_F(Events, ControllerToTheGame) {
    const SDL_JoystickID a = add_pad();
    const SDL_JoystickID b = add_pad();
    EXPECT_EQ(input_active_slot(), 0);
    key(SDLK_f, true);
    ASSERT_TRUE(pump());
    EXPECT_EQ(last_device, 0);
    pad(b, 1, true);
    axis(b, SDL_CONTROLLER_AXIS_LEFTX, -20000);
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_active_slot(), 1);
    EXPECT_EQ(last_device, 1);
    InputState s = held();
    EXPECT_EQ(s.pad_buttons, bit_b);
    EXPECT_EQ(s.left_x, -20000);
    pad(a, 9, true);
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_active_slot(), 0);
    EXPECT_EQ(held().pad_buttons, bit_b | bit_l);
}

// The automatic layout: 1.2 s of continuous movement switches to the
// gameplay layout; Select or Start newly pressed, a touch, or 8 s still
// switch back.
TEST_F(Events, AutomaticLayoutTimings) {
    video_options.layout = layout_auto;
    auto pass = [&](f64 dt) {
        video_test::test_now += dt;
        ASSERT_TRUE(pump());
        video_auto_layout_step();
    };
    key(SDLK_w, true);
    for (int i = 0; i < 12; ++i) pass(0.1);  // moving for 1.1 s
    EXPECT_EQ(video_auto_gameplay.load(), 0);
    key(SDLK_w, false);
    pass(0.1);
    key(SDLK_w, true);
    for (int i = 0; i < 12; ++i) pass(0.1);  // 1.1 s again: not continuous
    EXPECT_EQ(video_auto_gameplay.load(), 0);
    pass(0.15);
    EXPECT_EQ(video_auto_gameplay.load(), 1);

    key(SDLK_TAB, true);  // Start newly pressed
    pass(0.1);
    EXPECT_EQ(video_auto_gameplay.load(), 0);
    for (int i = 0; i < 14; ++i) pass(0.1);  // Start still held, moving
    EXPECT_EQ(video_auto_gameplay.load(), 1);
    pass(0.1);
    EXPECT_EQ(video_auto_gameplay.load(), 1);  // held from before: no new press

    key(SDLK_w, false);
    pass(7.9);
    EXPECT_EQ(video_auto_gameplay.load(), 1);
    pass(0.2);  // still for more than 8 s, buttons held
    EXPECT_EQ(video_auto_gameplay.load(), 0);

    key(SDLK_TAB, false);
    key(SDLK_w, true);
    for (int i = 0; i < 14; ++i) pass(0.1);
    EXPECT_EQ(video_auto_gameplay.load(), 1);
    mouse_button(SDL_BUTTON_LEFT, true, 720, 480);
    pass(0.1);
    EXPECT_EQ(video_auto_gameplay.load(), 0);
}

// The pointer hides 10 s after the mouse last moved with the keyboard's
// prompts, 2 s with a controller's while the game takes the mouse; a motion
// shows it again in the same pass.
TEST_F(Events, PointerHidesWhenIdle) {
    auto pass = [&](f64 dt) {
        video_test::test_now += dt;
        ASSERT_TRUE(pump());
        video_auto_layout_step();
    };
    pass(0);
    EXPECT_EQ(video_pointer_state(), 1);
    EXPECT_EQ(video_mouse_last_activity(), video_test::test_now);
    pass(10.0);
    EXPECT_EQ(video_pointer_state(), 1);
    pass(0.05);
    EXPECT_EQ(video_pointer_state(), 0);
    motion(10, 10, false);
    pass(0);
    EXPECT_EQ(video_pointer_state(), 1);

    fake.mouse_allowed = 1;
    fake.pad_style = 1;
    pass(2.05);
    EXPECT_EQ(video_pointer_state(), 0);
    fake.visible = 1;  // the overlay shown: the game does not take the mouse
    pass(0);
    EXPECT_EQ(video_pointer_state(), 1);
}

// The pointer's changes are logged under VXN_INPUT_TRACE only (read once:
// this program runs without it).
TEST_F(Events, PointerQuietWithoutTrace) {
    testing::internal::CaptureStderr();
    video_auto_layout_step();
    video_test::test_now += 11;
    video_auto_layout_step();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("pointer"), std::string::npos) << err;
    EXPECT_EQ(video_pointer_state(), 0);
}

}  // namespace

namespace {

// A plain joystick (no game-controller mapping): SDL's own joystick events
// from the virtual device drive the game through the joystick sources;
// another controller's joystick events do not.
TEST_F(Events, PlainJoystickThroughSdlsEvents) {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_ARCADE_STICK;
    d.naxes = 2;
    d.nbuttons = 8;
    d.nhats = 1;
    d.name = "test stick";
    const int index = SDL_JoystickAttachVirtualEx(&d);
    ASSERT_GE(index, 0) << SDL_GetError();
    if (SDL_IsGameController(index)) GTEST_SKIP() << "this SDL maps every virtual joystick as a game controller";
    ASSERT_TRUE(pump());
    const SDL_JoystickID id = input_plain_joystick_id();
    ASSERT_GE(id, 0);
    SDL_Joystick* j = SDL_JoystickFromInstanceID(id);
    ASSERT_NE(j, nullptr);
    EXPECT_TRUE(input_controller_connected());

    SDL_JoystickSetVirtualButton(j, 0, SDL_PRESSED);  // as controller button A: control a
    SDL_JoystickSetVirtualButton(j, 4, SDL_PRESSED);  // l
    SDL_JoystickSetVirtualHat(j, 0, SDL_HAT_LEFT);    // the D-pad as the Circle Pad: circle_left
    SDL_JoystickSetVirtualAxis(j, 0, 20000);
    SDL_JoystickSetVirtualAxis(j, 1, -30000);  // y positive down on the joystick
    ASSERT_TRUE(pump());
    InputState s = held();
    EXPECT_EQ(s.pad_buttons, bit_a | bit_l);
    EXPECT_TRUE(s.pad_dirs[2]);
    EXPECT_EQ(s.left_x, 20000);
    EXPECT_EQ(s.left_y, 30000);
    EXPECT_TRUE(input_moving());

    // Button 6 with select_layout layout: the next layout, not the game's Select.
    video_options.select_layout = 1;
    video_options.layout = layout_stacked;
    SDL_JoystickSetVirtualButton(j, 6, SDL_PRESSED);
    ASSERT_TRUE(pump());
    EXPECT_EQ(video_options.layout.load(), layout_side);
    EXPECT_EQ(held().pad_buttons & bit_select, 0u);

    SDL_JoystickSetVirtualButton(j, 0, SDL_RELEASED);
    SDL_JoystickSetVirtualHat(j, 0, SDL_HAT_CENTERED);
    ASSERT_TRUE(pump());
    s = held();
    EXPECT_EQ(s.pad_buttons, bit_l);
    EXPECT_FALSE(s.pad_dirs[2]);

    SDL_JoystickDetachVirtual(index);
    ASSERT_TRUE(pump());
    EXPECT_EQ(input_plain_joystick_id(), -1);
    s = held();
    EXPECT_EQ(s.pad_buttons, 0u);
    EXPECT_EQ(s.left_x, 0);
}

// The active controller's buttons as SDL holds them, and its triggers past
// the press point.
TEST_F(Events, PadHeldFromTheActiveController) {
    const SDL_JoystickID id = add_pad();
    SDL_GameController* c = SDL_GameControllerFromInstanceID(id);
    ASSERT_NE(c, nullptr);
    SDL_Joystick* j = SDL_GameControllerGetJoystick(c);
    EXPECT_FALSE(input_pad_any_held());
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_PRESSED);
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(input_pad_any_held());
    EXPECT_EQ(input_pad_held(), (1u << 0) | (1u << 13) | 0x2000000u);
    // SDL's own events reached the game too: A, the D-pad as the Circle Pad, RT as Select.
    InputState s = held();
    EXPECT_EQ(s.pad_buttons, bit_a | bit_select);
    EXPECT_TRUE(s.pad_dirs[2]);
}

}  // namespace
