// The event hook while a capture runs, with SDL events made in the test and
// the real input module behind a virtual game controller: what ends a
// binding capture and what it binds, Escape, the pad's readiness, the
// trigger's press point, keys taken from other controls, the combo capture
// swallowing the held buttons, and what reaches the menu and the game.
#include <SDL.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/ini.h"
#include "overlay/internal.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"
#include "video/input/controllers.h"
#include "video/input/controls.h"
#include "video/input/state.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;

// Only type, sym and repeat are set. Zero-initialising the event leaves the scancode, the
// modifiers and the ids at 0, so what the hook does here cannot come from them.
SDL_Event key(Uint32 type, SDL_Keycode sym, Uint8 repeat = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = sym;
    e.key.repeat = repeat;
    return e;
}

// cbutton.which stays 0 whatever instance id the virtual pad got, so the tests rely on the hook
// not matching an event to a device. cbutton.state stays 0 as well; the type alone tells a press
// from a release.
SDL_Event button(Uint32 type, Uint8 b) {
    SDL_Event e{};
    e.type = type;
    e.cbutton.button = b;
    return e;
}

// The value is in SDL's raw units: a trigger runs from 0 to 32767, a stick from -32768 to 32767.
SDL_Event axis(Uint8 a, Sint16 value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.axis = a;
    e.caxis.value = value;
    return e;
}

SDL_Event motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

// Swaps the queue out under the overlay's mutex, so each call returns only what arrived since the
// one before. The tests use it both to check for events and to throw old ones away.
std::vector<EMBR::OverlayInputEvent> queued() {
    EMBR::Overlay& o = EMBR::Overlay::Get();
    std::lock_guard<std::mutex> lock(o.mutex);
    std::vector<EMBR::OverlayInputEvent> out;
    out.swap(o.input_queue);
    return out;
}

// Returns a copy made under the mutex, so the caller can read the rows after the lock is gone.
EMBR::ControlsSnapshot page(OverlayHarness& h) {
    std::lock_guard<std::mutex> lock(h.overlay().mutex);
    return h.overlay().controls;
}

std::string row_text(OverlayHarness& h, i32 id) {
    // The loop's range is a member of the returned temporary, which keeps the whole snapshot alive
    // until the loop ends.
    for (const EMBR::ControlRow& r : page(h).rows)
        if (r.id == id) return r.binding;
    return "(no row)";
}

// A virtual game controller as the input module's active one, a settings
// file of the test's own, the menu shown.
class Capture : public ::testing::Test {
protected:
    // SDL counts its subsystem users, so this init is matched by one quit at the suite's end,
    // while each test attaches a pad of its own.
    static void SetUpTestSuite() { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0); }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS); }
    // Bindings and input state go back to their defaults before the pad is attached, so nothing
    // from an earlier test carries over into this one.
    void SetUp() override {
        fakes::install();
        input_bindings_reset();
        input_state_reset_for_test();
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = 6;
        d.nbuttons = 21;
        d.name = "test pad";
        const int index = SDL_JoystickAttachVirtualEx(&d);
        ASSERT_GE(index, 0) << SDL_GetError();
        // The attach call returns a device index, but SDL finds a joystick by instance id only
        // once it is open. The input module therefore has to open the device before the lookup on
        // the next line can succeed.
        input_device_added(index);
        pad = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
        ASSERT_NE(pad, nullptr);
        ASSERT_TRUE(input_controller_connected());
    }
    void TearDown() override {
        input_controllers_close_all();
        // Counts down because detaching a device renumbers those after it. The module has closed
        // its controllers by now, so pad must not be used from here on.
        for (int i = SDL_NumJoysticks() - 1; i >= 0; --i)
            if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
        input_state_reset_for_test();
        input_bindings_reset();
        fakes::uninstall();
    }
    // Sets all 21 buttons from the mask, so a clear bit releases its button and hold(0) lets go of
    // everything.
    void hold(u32 mask) {
        for (int b = 0; b < 21; b++) SDL_JoystickSetVirtualButton(pad, b, (mask >> b) & 1);
        // Values set on a virtual joystick show in its state only after an update. This changes
        // what polling reads; the tests hand button events to the hook separately.
        SDL_JoystickUpdate();
    }
    // The menu shown and a capture started for the row as the page's
    // button starts it, with one pump pass.
    static void start(OverlayHarness& h, i32 row) {
        // row is a HID_ index for a control's binding, or 200 and 201 for the quick save and quick
        // load combos. The closing queued() drops what opening the menu left behind, so a test
        // sees only its own events.
        h.overlay().SetVisible(true);
        h.overlay().PostAction(Kind::CaptureBinding, row, "");
        overlay_pump();
        queued();
    }
    // Loads the file again on each call, so it shows what was written to disk and not what the
    // module holds in memory.
    std::string saved(const char* k) const {
        return ini_get_string(ini_load(file.path().string()), "native_controls", k, "(missing)");
    }
    // Borrowed from the input module, which opened it; the tests never close it themselves.
    SDL_Joystick* pad = nullptr;
    // It starts without a native_controls section, so saved() gives "(missing)" until something is
    // written there.
    const fakes::SettingsFile file{"[General]\nlanguage = 5\n"};
};

}  // namespace

TEST_F(Capture, AKeyEndsABindingCaptureEvenF1AndIsSavedAndShown) {
    OverlayHarness h;
    start(h, HID_A);
    EXPECT_EQ(page(h).capture, HID_A);
    SDL_Event f1 = key(SDL_KEYDOWN, SDLK_F1);
    // A result of 1 means the overlay kept the event, 0 that the game gets it too. F1 is the
    // telling key here, since outside a capture it opens and closes the menu.
    EXPECT_EQ(overlay_handle_event(&f1, 1, 1), 1);
    EXPECT_EQ(input_key_bindings()[HID_A], SDLK_F1);
    EXPECT_EQ(capture_action, -1);
    EXPECT_EQ(overlay_capturing_binding(), 0);
    EXPECT_EQ(saved("a_key"), std::to_string(SDLK_F1));
    EXPECT_EQ(page(h).capture, -1);
    EXPECT_EQ(row_text(h, HID_A), "Key F1, Gamepad A");
    EXPECT_TRUE(queued().empty()) << "the key never reaches the menu";
    // Its release is routed as usual once the capture is over.
    SDL_Event up = key(SDL_KEYUP, SDLK_F1);
    EXPECT_EQ(overlay_handle_event(&up, 1, 1), 1);
    EXPECT_FALSE(queued().empty());
}

TEST_F(Capture, EscapeCancelsEitherCaptureAndTheMenuStaysOpen) {
    for (const i32 row : {i32(HID_B), 200, 201}) {
        OverlayHarness h;
        // Read before the capture starts, so the checks below compare with the values a cancel has
        // to leave alone.
        const u32 combos[2] = {input_combo(0), input_combo(1)};
        start(h, row);
        EXPECT_EQ(overlay_capturing_binding(), 1) << row;
        SDL_Event esc = key(SDL_KEYDOWN, SDLK_ESCAPE);
        EXPECT_EQ(overlay_handle_event(&esc, 1, 1), 1) << row;
        EXPECT_EQ(overlay_capturing_binding(), 0) << row;
        EXPECT_EQ(page(h).capture, -1) << row;
        EXPECT_EQ(input_key_bindings()[HID_B], SDLK_SPACE) << "nothing bound";
        EXPECT_EQ(input_combo(0), combos[0]);
        EXPECT_EQ(input_combo(1), combos[1]);
        EXPECT_EQ(saved("b_key"), "(missing)") << "nothing saved";
        EXPECT_TRUE(queued().empty()) << row;
        // Two frames give an Escape that had slipped into the queue the chance to close the menu
        // before visible is checked.
        h.frame();
        h.frame();
        EXPECT_TRUE(h.overlay().visible.load()) << "the Escape that cancels does not close the menu (" << row << ")";
    }
}

TEST_F(Capture, AKeyAnotherControlUsesIsTakenFromIt) {
    OverlayHarness h;
    start(h, HID_B);
    SDL_Event f = key(SDL_KEYDOWN, SDLK_f);  // A's key
    EXPECT_EQ(overlay_handle_event(&f, 1, 1), 1);
    EXPECT_EQ(input_key_bindings()[HID_B], SDLK_f);
    // -1 stands for no key. It is written to the file too, so A does not get F back at the next
    // load, and A's row keeps only its gamepad part.
    EXPECT_EQ(input_key_bindings()[HID_A], -1);
    EXPECT_EQ(saved("a_key"), "-1");
    EXPECT_EQ(row_text(h, HID_A), "Gamepad A");
    EXPECT_EQ(row_text(h, HID_B), "Key F, Gamepad B");
}

TEST_F(Capture, ThePadButtonThatStartedTheCaptureIsNotItsAnswer) {
    OverlayHarness h;
    // The button has to be down before start(), whose pump pass then finds it held and leaves the
    // pad not ready.
    hold(1u << 0);  // A, which activated the row, is still down
    start(h, HID_X);
    EXPECT_FALSE(capture_pad_ready);
    // Another press of it (a bounce) and its release bind nothing.
    for (Uint32 type : {Uint32(SDL_CONTROLLERBUTTONDOWN), Uint32(SDL_CONTROLLERBUTTONUP)}) {
        SDL_Event e = button(type, 0);
        EXPECT_EQ(overlay_handle_event(&e, 1, 1), 1);
    }
    EXPECT_EQ(capture_action, HID_X);
    EXPECT_EQ(input_pad_bindings()[HID_X], 3);
    EXPECT_TRUE(queued().empty()) << "the press reaches neither the menu";
    hold(0);
    // Readiness comes from a pump pass that finds the buttons released, not from the release
    // event, which was already sent above without effect.
    overlay_pump();
    EXPECT_TRUE(capture_pad_ready);
    SDL_Event again = button(SDL_CONTROLLERBUTTONDOWN, 0);
    EXPECT_EQ(overlay_handle_event(&again, 1, 1), 1);
    EXPECT_EQ(capture_action, -1);
    EXPECT_EQ(input_pad_bindings()[HID_X], 0);
    EXPECT_EQ(input_pad_bindings()[HID_A], -1) << "A's button was taken from it";
    EXPECT_EQ(saved("x_pad"), "0");
    EXPECT_EQ(row_text(h, HID_X), "Key R, Gamepad A");
    // The release that follows is the menu's again.
    SDL_Event up = button(SDL_CONTROLLERBUTTONUP, 0);
    EXPECT_EQ(overlay_handle_event(&up, 1, 1), 1);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(Capture, ATriggerBindsOnlyPastThePressPoint) {
    OverlayHarness h;
    ASSERT_EQ(input_trigger_press(), 50);
    start(h, HID_Y);
    overlay_pump();
    ASSERT_TRUE(capture_pad_ready);
    // Half of 32767 is 16383.5, so 16383 binds nothing and 16384 does. The binding case stands
    // last because it ends the capture the others need running.
    const struct {
        Uint8 axis;
        Sint16 value;
        bool binds;
    } cases[] = {
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16056, false},  // 49 %
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16383, false},  // the press point itself
        {SDL_CONTROLLER_AXIS_LEFTX, 32767, false},        // a stick is no binding
        {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16384, true},
    };
    for (const auto& c : cases) {
        SDL_Event e = axis(c.axis, c.value);
        EXPECT_EQ(overlay_handle_event(&e, 1, 1), 1) << c.value;
        EXPECT_EQ(capture_action, c.binds ? -1 : HID_Y) << c.value;
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(input_pad_bindings()[HID_Y], input_pad_lt);
    EXPECT_EQ(input_pad_bindings()[HID_GEAR], -1) << "the trigger was taken from the Gear";
    EXPECT_EQ(row_text(h, HID_Y), "Key V, Gamepad LT");
    // The left trigger is stored as 100, clear of the pad's button numbers 0 to 20.
    EXPECT_EQ(saved("y_pad"), "100");

    // The right trigger with the press point moved to 90 %.
    input_set_trigger_press(90);
    start(h, HID_L);
    overlay_pump();
    SDL_Event below = axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 29490);  // 90 % of 32767 is 29490.3
    EXPECT_EQ(overlay_handle_event(&below, 1, 1), 1);
    EXPECT_EQ(capture_action, HID_L);
    SDL_Event past = axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 29491);
    EXPECT_EQ(overlay_handle_event(&past, 1, 1), 1);
    EXPECT_EQ(input_pad_bindings()[HID_L], input_pad_rt);
}

TEST_F(Capture, RepeatsAndReleasesAreTakenAndOtherEventsRouteAsUsual) {
    OverlayHarness h;
    start(h, HID_R);
    SDL_Event repeat = key(SDL_KEYDOWN, SDLK_q, 1);
    SDL_Event release = key(SDL_KEYUP, SDLK_q);
    for (SDL_Event* e : {&repeat, &release}) EXPECT_EQ(overlay_handle_event(e, 1, 1), 1);
    EXPECT_EQ(capture_action, HID_R) << "a repeat or a release ends nothing";
    EXPECT_TRUE(queued().empty());
    // The mouse still moves the overlay's pointer, and the menu takes it.
    SDL_Event m = motion(10, 20);
    // The last two arguments scale the pointer's position: x = 10 at a scale of 2 is queued as 20.
    EXPECT_EQ(overlay_handle_event(&m, 2, 2), 1);
    const std::vector<EMBR::OverlayInputEvent> q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].kind, 2);
    EXPECT_FLOAT_EQ(q[0].x, 20.0f);
    EXPECT_EQ(capture_action, HID_R);
}

TEST_F(Capture, AComboCaptureSwallowsTheHeldButtonsAndTakesThemAtFiveSeconds) {
    OverlayHarness h;
    start(h, 200);
    // Bits 4 and 10 are Back and RB: 16 + 1024 = 1040, the mask expected in the combo and in the
    // file below.
    hold((1u << 4) | (1u << 10));
    const SDL_Event swallowed[] = {button(SDL_CONTROLLERBUTTONDOWN, 4), button(SDL_CONTROLLERBUTTONDOWN, 10),
                                   axis(SDL_CONTROLLER_AXIS_LEFTX, 20000), key(SDL_KEYDOWN, SDLK_DOWN),
                                   key(SDL_KEYUP, SDLK_DOWN)};
    for (const SDL_Event& e : swallowed) EXPECT_EQ(overlay_handle_event(&e, 1, 1), 1) << e.type;
    EXPECT_TRUE(queued().empty()) << "the held buttons reach neither the menu nor the game";
    EXPECT_EQ(capture_combo, 0) << "nothing ends a combo capture early";
    // The mouse goes on to the menu.
    SDL_Event m = motion(5, 5);
    EXPECT_EQ(overlay_handle_event(&m, 1, 1), 1);
    EXPECT_EQ(queued().size(), 1u);
    // Moves the harness's clock to the deadline instead of waiting. The pump pass then ends the
    // capture and takes the buttons held at that moment.
    h.now += 5;
    testing::internal::CaptureStderr();
    overlay_pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: quick save combo set to Back + RB\n");
    EXPECT_EQ(input_combo(0), 1040u);
    EXPECT_EQ(saved("quick_save_combo"), "1040");
    EXPECT_EQ(row_text(h, 200), "Key F5, Gamepad Back + RB");

    // Only Back held: unchanged, and the line says so.
    start(h, 200);
    // Back and RB were both still down when this capture started, and this releases RB. What is
    // held at the deadline decides, so one button is too few and the old combo stays.
    hold(1u << 4);
    h.now += 5;
    testing::internal::CaptureStderr();
    overlay_pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "embr: quick save combo unchanged (not two buttons or more): Back + RB\n");
}

TEST_F(Capture, WithoutACaptureTheMenuHiddenLeavesEventsToTheGame) {
    OverlayHarness h;
    // The mouse still moves the overlay's pointer; the game gets it too.
    SDL_Event m = motion(30, 40);
    // The menu was never shown in this test, so the hook returns 0 even for the motion it also
    // queues.
    EXPECT_EQ(overlay_handle_event(&m, 1, 1), 0);
    EXPECT_EQ(queued().size(), 1u);
    const SDL_Event others[] = {key(SDL_KEYDOWN, SDLK_f), key(SDL_KEYDOWN, SDLK_f, 1),
                                button(SDL_CONTROLLERBUTTONDOWN, 0), axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000)};
    for (const SDL_Event& e : others) EXPECT_EQ(overlay_handle_event(&e, 1, 1), 0) << e.type;
    EXPECT_TRUE(queued().empty());
    // F and a trigger well past its press point were both sent, yet without a capture they bind
    // nothing.
    EXPECT_EQ(input_key_bindings()[HID_A], SDLK_f);
}
