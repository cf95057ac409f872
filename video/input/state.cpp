/*
 * Holds the current state of every input source behind one lock. Event setters store what changed;
 * controller and joystick buttons are kept as the control each one drives, and input_map_pad
 * rebuilds the combined pad buttons and directions from those after a change. Keys, sticks and
 * touch go straight into their own fields. Readers either take the lock for a copy or an answer,
 * or already hold it and use input_state_locked or input_sticks.
 */
#include "video/input/state.h"

#include <SDL.h>

#include <cstdlib>

#include "base/log.h"
#include "platform/system.h"
#include "video/input/controls.h"

namespace {

std::mutex lock;
InputState state;
// Kept outside InputState, so that input_release_all does not clear them.
bool trigger_states[2] = {};

// A direction starts at 16000 and holds down to 11000, so a stick resting near one limit does not
// flicker.
constexpr int32_t rs_set_threshold = 16000;
constexpr int32_t rs_keep_threshold = 11000;
constexpr int32_t moving_threshold = 6000;
// What a plain joystick's buttons 4 to 7 drive.
constexpr int joystick_controls[4] = {HID_L, HID_R, HID_SELECT, HID_START};

// The source value of a control: control + 1, 0 for none.
uint8_t source_of(int control) {
    return control >= 0 && control < hid_control_count ? static_cast<uint8_t>(control + 1) : 0;
}

// Sources are only ever added here, so two buttons on the same control keep it held until both are
// up.
void map_source(uint8_t v) {
    if (v == 0) return;
    const int control = v - 1;
    if (control >= HID_CIRCLE_UP && control <= HID_CIRCLE_RIGHT)
        state.pad_dirs[control - HID_CIRCLE_UP] = true;
    else
        state.pad_buttons |= input_control_pad_bit(control);
}

// Widened first, because the magnitude of INT32_MIN does not fit in 32 bits.
int64_t abs64(int32_t v) {
    return std::llabs(static_cast<long long>(v));
}

}  // namespace

std::mutex& input_lock() {
    return lock;
}

const InputState& input_state_locked() {
    return state;
}

bool input_trace_on() {
    static const bool on = plat::env_get("VXN_INPUT_TRACE") != nullptr;
    return on;
}

// Starts from nothing each time, so a released source needs no undo step.
void input_map_pad() {
    state.pad_buttons = 0;
    for (bool& d : state.pad_dirs) d = false;
    for (uint8_t v : state.pad_sources) map_source(v);
    for (uint8_t v : state.joy_sources) map_source(v);
    for (uint8_t v : state.trigger_sources) map_source(v);
}

int input_pad_control(int button) {
    if (input_right_stick_dpad() && button >= 11 && button <= 14) return HID_CIRCLE_UP + (button - 11);
    return input_control_for_pad_button(button);
}

// The control is looked up at the press and stored, and a release just stores 0. A binding changed
// while the button is down therefore cannot leave the old control held.
void input_pad_button(int button, bool down) {
    const bool trigger = button == input_pad_lt || button == input_pad_rt;
    if (!trigger && (button < 0 || button > 20)) return;
    std::lock_guard<std::mutex> g(lock);
    uint8_t v = 0;
    if (down) {
        // Button 11 becomes 15, which map_source reads as control 14. This agrees with
        // input_pad_control only while HID_CIRCLE_UP is 14.
        if (input_right_stick_dpad() && button >= 11 && button <= 14)
            v = static_cast<uint8_t>(button + 4);
        else
            v = source_of(input_control_for_pad_button(button));
    }
    if (down && (button == 0 || button == 1) && input_trace_on()) {
        const int control = v ? v - 1 : -1;
        log_printf("input: pad %s -> 3DS %s\n", button == 0 ? "A" : "B",
                   control == HID_A   ? "A"
                   : control == HID_B ? "B"
                   : control < 0      ? "nothing"
                                      : "another button");
    }
    if (trigger)
        state.trigger_sources[button - input_pad_lt] = v;
    else
        state.pad_sources[button] = v;
    input_map_pad();
}

// Sources 0 to 3 follow the controller bindings, 4 to 7 are fixed, and the hat (8 to 11) drives
// the D-pad, or the Circle Pad when the right stick takes over the D-pad.
void input_joystick_button(int source, bool down) {
    if (source < 0 || source > 11) return;
    std::lock_guard<std::mutex> g(lock);
    int control = -1;
    if (source <= 3)
        control = input_control_for_pad_button(source);
    else if (source <= 7)
        control = joystick_controls[source - 4];
    else if (input_right_stick_dpad())
        control = HID_CIRCLE_UP + (source - 8);
    else
        control = HID_UP + (source - 8);
    state.joy_sources[source] = down ? source_of(control) : 0;
    input_map_pad();
}

// Sources are not kept per device, so this lets go of the buttons of all of them. The sticks keep
// their last values.
void input_joystick_removed() {
    std::lock_guard<std::mutex> g(lock);
    for (uint8_t& v : state.pad_sources) v = 0;
    for (uint8_t& v : state.joy_sources) v = 0;
    for (uint8_t& v : state.trigger_sources) v = 0;
    input_map_pad();
}

// Bindings come first; Enter (as pad_a) and the arrows work only while they are unbound. A bound
// key and an arrow use separate bits of a direction, so releasing one does not drop the other.
void input_key(int key, bool down) {
    std::lock_guard<std::mutex> g(lock);
    auto apply = [down](uint32_t& word, uint32_t bits) { word = down ? word | bits : word & ~bits; };
    const int control = input_control_for_key(key);
    if (control >= HID_CIRCLE_UP && control <= HID_CIRCLE_RIGHT) {
        apply(state.key_dirs[control - HID_CIRCLE_UP], 1);
    } else if (control >= 0) {
        apply(state.key_buttons, input_control_pad_bit(control));
    } else if (key == SDLK_RETURN || key == SDLK_KP_ENTER) {
        apply(state.key_buttons, 0x1);
    } else if (key == SDLK_UP || key == SDLK_DOWN || key == SDLK_LEFT || key == SDLK_RIGHT) {
        const int dir = key == SDLK_UP ? 0 : key == SDLK_DOWN ? 1 : key == SDLK_LEFT ? 2 : 3;
        apply(state.key_dirs[dir], 2);
    }
}

void input_set_left_stick(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> g(lock);
    state.left_x = x;
    state.left_y = y;
}

void input_set_right_stick(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> g(lock);
    state.right_x = x;
    state.right_y = y;
    if (!input_right_stick_dpad()) {
        state.rs_dpad_bits = 0;
        return;
    }
    // From rest x = 12000 does nothing, but once a direction is held it is enough to keep one, or
    // to switch to another. The larger axis decides, and a tie goes to the vertical.
    const int64_t threshold = state.rs_dpad_bits ? rs_keep_threshold : rs_set_threshold;
    const int64_t ax = abs64(x), ay = abs64(y);
    if ((ax > ay ? ax : ay) < threshold)
        state.rs_dpad_bits = 0;
    else if (ay < ax)
        state.rs_dpad_bits = x < 1 ? 0x20 : 0x10;
    else
        state.rs_dpad_bits = y < 1 ? 0x80 : 0x40;
}

void input_set_touch(bool down, uint32_t x, uint32_t y) {
    if (input_trace_on()) log_printf("input: touch %s %d,%d\n", down ? "down" : "up", int(x), int(y));
    std::lock_guard<std::mutex> g(lock);
    // The picture is 320 by 240. A touch outside it counts as a lift, and the last good position
    // is kept.
    if (down && x <= 319 && y <= 239) {
        state.touch_x = x;
        state.touch_y = y;
        state.touch_down = true;
    } else {
        state.touch_down = false;
    }
}

// The right stick's position stays but its D-pad bits go, so a stick still pushed has to pass the
// higher threshold at its next event to count again.
void input_release_all() {
    std::lock_guard<std::mutex> g(lock);
    const int32_t rx = state.right_x, ry = state.right_y;
    const uint32_t tx = state.touch_x, ty = state.touch_y;
    state = InputState{};
    state.right_x = rx;
    state.right_y = ry;
    state.touch_x = tx;
    state.touch_y = ty;
}

void input_clear_right_stick_dpad() {
    std::lock_guard<std::mutex> g(lock);
    state.rs_dpad_bits = 0;
}

// The caller passes its own previous state in. At a press setting of 50%, p is 16383: the trigger
// goes down above that and comes up at 9829 or lower. Other trigger numbers change only the
// caller's state.
bool input_trigger_pressed(int trigger, int value, bool& pressed) {
    const int p = input_trigger_press() * 32767 / 100;
    pressed = pressed ? value > p * 6 / 10 : value > p;
    if (trigger == 0 || trigger == 1) {
        std::lock_guard<std::mutex> g(lock);
        trigger_states[trigger] = pressed;
    }
    return pressed;
}

bool input_trigger_state(int trigger) {
    std::lock_guard<std::mutex> g(lock);
    return (trigger == 0 || trigger == 1) && trigger_states[trigger];
}

// The left stick has to pass 6000 on one axis; the right stick does not count.
bool input_moving() {
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < 4; ++i)
        if (state.key_dirs[i] || state.pad_dirs[i]) return true;
    return abs64(state.left_x) > moving_threshold || abs64(state.left_y) > moving_threshold;
}

// These are the bits before input_frame applies the view's touch mode and hold.
uint32_t input_buttons_held() {
    std::lock_guard<std::mutex> g(lock);
    return state.key_buttons | state.pad_buttons | state.rs_dpad_bits;
}

void input_sticks(int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry) {
    if (lx) *lx = state.left_x;
    if (ly) *ly = state.left_y;
    if (rx) *rx = state.right_x;
    if (ry) *ry = state.right_y;
}

InputState input_state_snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return state;
}

void input_state_reset_for_test() {
    std::lock_guard<std::mutex> g(lock);
    state = InputState{};
    trigger_states[0] = trigger_states[1] = false;
}
