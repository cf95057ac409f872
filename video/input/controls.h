// The handheld's nineteen bindable controls, their keyboard keys and
// controller buttons, the quick-save and quick-load combos and the input
// options, with the texts the settings overlay shows for them.
//
// The tables and options are plain 32-bit words: lookups and setters take no
// lock (but input_set_right_stick_dpad, which clears held input).
#pragma once
#include <cstddef>
#include <cstdint>

struct IniFile;

// A bindable control (0 to 18).
enum HidControl : int {
    HID_A = 0,
    HID_B,
    HID_X,
    HID_Y,
    HID_L,
    HID_R,
    HID_ZL,
    HID_ZR,
    HID_START,
    HID_SELECT,
    HID_UP,
    HID_DOWN,
    HID_LEFT,
    HID_RIGHT,
    HID_CIRCLE_UP,
    HID_CIRCLE_DOWN,
    HID_CIRCLE_LEFT,
    HID_CIRCLE_RIGHT,
    HID_GEAR,
};
constexpr int hid_control_count = 19;

// Controller buttons use SDL's game-controller numbering, with these two for
// the triggers.
constexpr int input_pad_lt = 100;
constexpr int input_pad_rt = 101;

// The handheld's pad-word bit of a control, 0 for the Circle Pad's
// directions (they move the Circle Pad instead).
uint32_t input_control_pad_bit(int control);

// Lookups.
int32_t* input_key_bindings();  // the 19 key codes, -1 = none (the table itself)
int32_t* input_pad_bindings();  // the 19 pad buttons, -1 = none (the table itself)
int input_control_for_key(int key);
int input_control_for_pad_button(int button);
int input_pad_button_for(int control, bool menu);
const char* input_control_key(int control);  // configuration name, "" out of range
const char* input_role_name(int control);    // role text, "" out of range
const char* input_button_name(int button);
uint32_t input_button_bit(int button);
uint32_t input_combo(int index);  // 0 quick save, 1 quick load
int input_stick_deadzone();
int input_trigger_press();
bool input_right_stick_dpad();
// The control's keyboard and controller bindings as one text ("Key F,
// Gamepad A"), "Not set" when it has none.
void input_binding_text(int control, char* out, size_t size);
// The combo's buttons joined by " + "; returns the length written.
size_t input_combo_text(int index, char* out, size_t size);

// Setters.
void input_set_key_binding(int control, int key);
void input_set_pad_binding(int control, int button);
void input_swap_face_binding(int face_button, int control);
void input_face_layout_positional();
void input_face_layout_menus();
void input_default_key_bindings();
void input_default_pad_bindings();
void input_set_combo(int index, uint32_t mask);
void input_set_stick_deadzone(int percent);
void input_set_trigger_press(int percent);
void input_set_right_stick_dpad(bool on);

// Every binding and option back to its default (for tests and a reset).
void input_bindings_reset();

// The settings.ini section the bindings live in.
constexpr const char* input_ini_section = "native_controls";
// Reads the section's binding and option keys through the setters' clamps;
// missing or unreadable values keep the current ones.
void input_bindings_read(const IniFile& ini);
// Writes the binding and option keys into the section.
void input_bindings_write(IniFile& ini);
