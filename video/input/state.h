// The held input: what the keyboard, the controllers, a plain joystick and
// the mouse hold now, guarded by the input lock. The input lock is never
// held together with the kernel lock.
#pragma once
#include <cstdint>
#include <mutex>

struct InputState {
    uint32_t key_buttons = 0;         // pad-word bits held by keys
    uint32_t key_dirs[4] = {};        // up, down, left, right: bit 0 bound key, bit 1 arrow key
    uint8_t pad_sources[21] = {};     // by controller button: 0 nothing, else control + 1
    uint8_t trigger_sources[2] = {};  // LT, RT
    uint8_t joy_sources[12] = {};     // joystick buttons 0..7, hat up, down, left, right
    uint32_t pad_buttons = 0;         // pad-word bits from the sources
    bool pad_dirs[4] = {};            // Circle Pad directions from the sources
    int32_t left_x = 0, left_y = 0;   // y positive up
    int32_t right_x = 0, right_y = 0;
    uint32_t rs_dpad_bits = 0;  // 0 or one of D-pad right, left, up, down
    uint32_t touch_x = 0, touch_y = 0;
    bool touch_down = false;
};

// The process-wide input lock.
std::mutex& input_lock();

// Setters: each takes the input lock.
void input_pad_button(int button, bool down);       // controller button 0..20, LT 100, RT 101
void input_joystick_button(int source, bool down);  // joystick source 0..11
void input_joystick_removed();
void input_key(int key, bool down);  // SDL key code
void input_set_left_stick(int32_t x, int32_t y);
void input_set_right_stick(int32_t x, int32_t y);
void input_set_touch(bool down, uint32_t x, uint32_t y);
// Clears everything held (the right stick and the trigger states stay).
void input_release_all();
// Clears the right stick's D-pad bits.
void input_clear_right_stick_dpad();
// Recomputes the pad buttons and directions from the sources; the caller
// holds the input lock.
void input_map_pad();

// The trigger's (0 LT, 1 RT) new pressed state for an axis value, with
// hysteresis: stored in state and in the module's own trigger state.
bool input_trigger_pressed(int trigger, int value, bool& state);
// The trigger's last pressed state.
bool input_trigger_state(int trigger);

// Queries.
int input_pad_control(int button);  // the control a controller button drives, -1 none
bool input_moving();
uint32_t input_buttons_held();
// The stored sticks; takes no lock (called under it by the frame's pass).
void input_sticks(int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry);

// The state itself, for a caller that holds the input lock.
const InputState& input_state_locked();
// VXN_INPUT_TRACE (read once): pad A/B presses with their control, every
// touch change and the pointer's changes are logged.
bool input_trace_on();
// A copy of the whole state, taken under the lock.
InputState input_state_snapshot();
// Everything back to zero, with the trigger states (for tests).
void input_state_reset_for_test();
