/*
 * Holds the live bindings of controls to keyboard keys and controller buttons, with the combos and
 * options, and turns them into lookups, display texts and ini values. The constant table supplies
 * names, pad bits and defaults, while keys and pads hold what is bound now; all are indexed by
 * control number. Setters keep a key or button on one control and clamp the options, and the
 * settings reader goes through them, so loaded values meet the same rules. Button masks use bit n
 * for button n, with the triggers at bits 24 and 25.
 */
#include "video/input/controls.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ini.h"
#include "video/input/state.h"

namespace {

struct ControlInfo {
    const char* name;
    const char* role;
    uint32_t pad_bit;
    int32_t key;
    int32_t pad;
};

// The row order must follow HidControl, as the enum value is the index. Keys are SDL keycodes,
// which for printable keys are character codes: 102 is f.
constexpr ControlInfo controls[hid_control_count] = {
    {"a", "A (action)", 0x1, 102, 0},
    {"b", "B (sword)", 0x2, 32, 1},
    {"x", "X (item)", 0x400, 114, 3},
    {"y", "Y (item)", 0x800, 118, 2},
    {"l", "L", 0x200, 113, 9},
    {"r", "R", 0x100, 101, 10},
    {"zl", "The touch screen: the map", 0x4000, 109, 4},
    {"zr", "Touch at the pointer", 0x8000, 99, 7},
    {"start", "Start (pause)", 0x8, 9, 6},
    {"select", "Select (Items)", 0x4, 8, input_pad_rt},
    {"up", "D-pad up", 0x40, 49, 11},
    {"down", "D-pad down", 0x80, 52, 12},
    {"left", "D-pad left", 0x20, 50, 13},
    {"right", "D-pad right", 0x10, 51, 14},
    {"circle_up", "Circle Pad up", 0, 119, -1},
    {"circle_down", "Circle Pad down", 0, 115, -1},
    {"circle_left", "Circle Pad left", 0, 97, -1},
    {"circle_right", "Circle Pad right", 0, 100, -1},
    {"gear", "The touch screen: Gear", 0x2000, 110, input_pad_lt},
};

constexpr uint32_t default_quick_save = 0x410;  // Back + RB
constexpr uint32_t default_quick_load = 0x210;  // Back + LB
constexpr int default_deadzone = 5;
constexpr int default_trigger = 50;

constexpr const char* button_names[21] = {"A",          "B",          "X",           "Y",     "Back",     "Guide",
                                          "Start",      "L3",         "R3",          "LB",    "RB",       "D-pad up",
                                          "D-pad down", "D-pad left", "D-pad right", "Share", "Paddle 1", "Paddle 2",
                                          "Paddle 3",   "Paddle 4",   "Touchpad"};

constexpr const char* directions[4] = {"up", "down", "left", "right"};

// These starting values repeat the default columns of the table above; a new default has to be
// entered in both places.
int32_t keys[hid_control_count] = {102, 32, 114, 118, 113, 101, 109, 99, 9, 8, 49, 52, 50, 51, 119, 115, 97, 100, 110};
int32_t pads[hid_control_count] = {0,  1,  3,  2,  9,  10, 4,  7,  6,           input_pad_rt,
                                   11, 12, 13, 14, -1, -1, -1, -1, input_pad_lt};
std::atomic<uint32_t> combos[2] = {default_quick_save, default_quick_load};
std::atomic<int> deadzone{default_deadzone};
std::atomic<int> trigger{default_trigger};
std::atomic<bool> rs_dpad{true};

bool valid_control(int control) {
    return control >= 0 && control < hid_control_count;
}

bool valid_pad_button(long long b) {
    return (b >= 0 && b <= 20) || b == input_pad_lt || b == input_pad_rt;
}

// The control's pad button, -1 when it has none: a settings file may hold
// a number that no button has, which then drives nothing.
int bound_pad(int control) {
    return valid_pad_button(pads[control]) ? pads[control] : -1;
}

bool is_dpad_button(int b) {
    return b >= 11 && b <= 14;
}

// Binds the value to the control in the table, taking it from every other.
void bind_unique(int32_t* table, int control, int value) {
    if (!valid_control(control)) return;
    // Clearing first leaves the value on this control alone: giving key 102 to B sets A to -1 if A
    // had it.
    for (int i = 0; i < hid_control_count; ++i)
        if (table[i] == value) table[i] = -1;
    table[control] = value;
    // A key still held could now look up a different control, so held input is let go.
    input_release_all();
}

}  // namespace

uint32_t input_control_pad_bit(int control) {
    return valid_control(control) ? controls[control].pad_bit : 0;
}

int32_t* input_key_bindings() {
    return keys;
}

int32_t* input_pad_bindings() {
    return pads;
}

int input_control_for_key(int key) {
    for (int i = 0; i < hid_control_count; ++i)
        if (keys[i] == key) return i;
    return -1;
}

int input_control_for_pad_button(int button) {
    // Also turns away -1, which would otherwise match the first unbound control.
    if (!valid_pad_button(button)) return -1;
    for (int i = 0; i < hid_control_count; ++i)
        if (pads[i] == button) return i;
    return -1;
}

int input_pad_button_for(int control, bool menu) {
    if (!valid_control(control)) return -1;
    // In menus buttons 0 and 1 belong to A and B whatever the bindings say. Another control bound
    // to either reports none there: X on button 0 gives -1 in a menu and 0 otherwise.
    if (menu) {
        if (control == HID_A) return 0;
        if (control == HID_B) return 1;
        if (pads[control] == 0 || pads[control] == 1) return -1;
    }
    return bound_pad(control);
}

const char* input_control_key(int control) {
    return valid_control(control) ? controls[control].name : "";
}

const char* input_role_name(int control) {
    return valid_control(control) ? controls[control].role : "";
}

const char* input_button_name(int button) {
    if (button >= 0 && button <= 20) return button_names[button];
    if (button == input_pad_lt) return "LT";
    if (button == input_pad_rt) return "RT";
    return "button";
}

uint32_t input_button_bit(int button) {
    if (button >= 0 && button < 21) return 1u << button;
    if (button == input_pad_lt) return 0x1000000;
    if (button == input_pad_rt) return 0x2000000;
    return 0;
}

uint32_t input_combo(int index) {
    return index == 0 || index == 1 ? combos[index].load() : 0;
}

int input_stick_deadzone() {
    return deadzone.load();
}

int input_trigger_press() {
    return trigger.load();
}

bool input_right_stick_dpad() {
    return rs_dpad.load();
}

void input_binding_text(int control, char* out, size_t size) {
    if (size == 0) return;
    if (!valid_control(control)) {
        std::snprintf(out, size, "Not set");
        return;
    }
    char key_part[64] = "";
    if (keys[control] != -1) {
        const char* name = SDL_GetKeyName(static_cast<SDL_Keycode>(keys[control]));
        std::snprintf(key_part, sizeof key_part, "Key %s", name && *name ? name : "?");
    }
    char pad_part[48] = "";
    const int b = bound_pad(control);
    const bool dpad_control = control >= HID_UP && control <= HID_RIGHT;
    const bool circle_control = control >= HID_CIRCLE_UP && control <= HID_CIRCLE_RIGHT;
    const bool rs = rs_dpad.load();
    // With the option on, D-pad controls are shown on the right stick and Circle Pad controls on
    // the D-pad. A bound D-pad button is therefore not named: by default HID_UP reads "Key 1,
    // Gamepad right stick up". Bound to LB, its pad part is "Gamepad LB / right stick up".
    if (b != -1 && rs && (dpad_control || circle_control)) {
        const bool plain = is_dpad_button(b);
        const char* dir = directions[dpad_control ? control - HID_UP : control - HID_CIRCLE_UP];
        std::snprintf(pad_part, sizeof pad_part, "Gamepad %s%s%s %s", plain ? "" : input_button_name(b),
                      plain ? "" : " / ", dpad_control ? "right stick" : "D-pad", dir);
    } else if (b != -1) {
        std::snprintf(pad_part, sizeof pad_part, "Gamepad %s", input_button_name(b));
    } else if (rs && dpad_control) {
        std::snprintf(pad_part, sizeof pad_part, "Gamepad right stick %s", directions[control - HID_UP]);
    } else if (rs && circle_control) {
        std::snprintf(pad_part, sizeof pad_part, "Gamepad D-pad %s", directions[control - HID_CIRCLE_UP]);
    }
    if (!*key_part && !*pad_part)
        std::snprintf(out, size, "Not set");
    else
        std::snprintf(out, size, "%s%s%s", key_part, *key_part && *pad_part ? ", " : "", pad_part);
}

size_t input_combo_text(int index, char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    const uint32_t mask = input_combo(index);
    size_t len = 0;
    auto append = [&](const char* name) {
        const char* sep = len ? " + " : "";
        const size_t need = std::strlen(sep) + std::strlen(name);
        // A name is added whole or not at all, and >= keeps a byte for the terminator: 0x410 gives
        // "Back + RB" in 10 bytes, but only "Back" in 9.
        if (len + need >= size) return false;
        std::snprintf(out + len, size - len, "%s%s", sep, name);
        len += need;
        return true;
    };
    for (int b = 0; b < 21; ++b)
        if ((mask & (1u << b)) && !append(button_names[b])) return len;
    if ((mask & 0x1000000) && !append("LT")) return len;
    if ((mask & 0x2000000) && !append("RT")) return len;
    return len;
}

void input_set_key_binding(int control, int key) {
    bind_unique(keys, control, key);
}

void input_set_pad_binding(int control, int button) {
    bind_unique(pads, control, button);
}

void input_swap_face_binding(int face_button, int control) {
    if (face_button < 0 || face_button > 3 || !valid_control(control)) return;
    // The control that had the face button receives this one's old button, where bind_unique would
    // leave it at -1. From the defaults, giving button 1 to HID_A puts B on 0.
    const int32_t old = pads[control];
    for (int i = 0; i < hid_control_count; ++i)
        if (i != control && pads[i] == face_button) pads[i] = old;
    pads[control] = face_button;
    input_release_all();
}

void input_face_layout_positional() {
    // The four buttons differ, so a later swap never moves one that an earlier swap placed: any
    // starting bindings end with A 1, B 0, X 3, Y 2.
    input_swap_face_binding(1, HID_A);
    input_swap_face_binding(0, HID_B);
    input_swap_face_binding(3, HID_X);
    input_swap_face_binding(2, HID_Y);
}

void input_face_layout_menus() {
    // Puts A and B on buttons 0 and 1, the ones input_pad_button_for fixes in menus, so both uses
    // agree.
    input_swap_face_binding(0, HID_A);
    input_swap_face_binding(1, HID_B);
    input_swap_face_binding(3, HID_X);
    input_swap_face_binding(2, HID_Y);
}

void input_default_key_bindings() {
    for (int i = 0; i < hid_control_count; ++i) keys[i] = controls[i].key;
}

void input_default_pad_bindings() {
    for (int i = 0; i < hid_control_count; ++i) pads[i] = controls[i].pad;
}

void input_set_combo(int index, uint32_t mask) {
    if (index != 0 && index != 1) return;
    // Equal masks would make one press mean both save and load, so the other combo is emptied.
    // Zero means no combo and may stand in both.
    if (mask != 0 && combos[1 - index].load() == mask) combos[1 - index] = 0;
    combos[index] = mask;
}

void input_set_stick_deadzone(int percent) {
    deadzone = percent < 0 ? 0 : percent > 30 ? 30 : percent;
}

void input_set_trigger_press(int percent) {
    // The clamp keeps the threshold off the rest position and within reach: 90 gives 29490 of
    // 32767 raw units in input_pad_held.
    trigger = percent < 10 ? 10 : percent > 90 ? 90 : percent;
}

void input_set_right_stick_dpad(bool on) {
    // Runs before the flag changes, so input held through the right stick is let go under the old
    // setting.
    input_clear_right_stick_dpad();
    rs_dpad = on;
}

void input_bindings_reset() {
    input_default_key_bindings();
    input_default_pad_bindings();
    combos[0] = default_quick_save;
    combos[1] = default_quick_load;
    deadzone = default_deadzone;
    trigger = default_trigger;
    rs_dpad = true;
}

namespace {

// A whole number within [lo, hi] stored under the key, else nothing.
bool read_int(const IniFile& ini, const std::string& key, long long lo, long long hi, long long& out) {
    // The NAN fallback makes a missing key fail the finite test. The range is compared before the
    // cast, because converting an out-of-range double is undefined; 2.5 is refused as not whole.
    const double v = ini_get_number(ini, input_ini_section, key, NAN);
    if (!std::isfinite(v) || v != std::floor(v) || v < static_cast<double>(lo) || v > static_cast<double>(hi))
        return false;
    out = static_cast<long long>(v);
    return true;
}

}  // namespace

void input_bindings_read(const IniFile& ini) {
    // Controls are read in table order and the later one wins a shared value: if a_key and b_key
    // are both 102, B keeps it and A ends at -1.
    for (int i = 0; i < hid_control_count; ++i) {
        const std::string name = controls[i].name;
        long long v = 0;
        if (read_int(ini, name + "_key", -1, INT32_MAX, v)) {
            // Stored directly, because any number of controls may be unbound at once and there is
            // nothing to take from the others.
            if (v == -1)
                keys[i] = -1;
            else
                input_set_key_binding(i, static_cast<int>(v));
        }
        // The range alone would let through 21 to 99, which no button has.
        if (read_int(ini, name + "_pad", -1, input_pad_rt, v) && (v == -1 || valid_pad_button(v))) {
            if (v == -1)
                pads[i] = -1;
            else
                input_set_pad_binding(i, static_cast<int>(v));
        }
    }
    // Bits 0 to 20 are the buttons, 24 and 25 the triggers. Other bits are dropped, so a combo
    // cannot ask for a button without a number.
    constexpr uint32_t combo_bits = 0x1FFFFF | 0x1000000 | 0x2000000;
    long long v = 0;
    if (read_int(ini, "quick_save_combo", 0, UINT32_MAX, v)) input_set_combo(0, static_cast<uint32_t>(v) & combo_bits);
    if (read_int(ini, "quick_load_combo", 0, UINT32_MAX, v)) input_set_combo(1, static_cast<uint32_t>(v) & combo_bits);
    // The whole int range is accepted so that the setter clamps the value instead of it being
    // skipped: 45 becomes a dead zone of 30.
    if (read_int(ini, "stick_deadzone", INT32_MIN, INT32_MAX, v)) input_set_stick_deadzone(static_cast<int>(v));
    if (read_int(ini, "trigger_press", INT32_MIN, INT32_MAX, v)) input_set_trigger_press(static_cast<int>(v));
    // The setter also clears held input, so it is left uncalled when the key is absent.
    if (ini_find(ini, input_ini_section, "right_stick_dpad"))
        input_set_right_stick_dpad(ini_get_bool(ini, input_ini_section, "right_stick_dpad", rs_dpad.load()));
}

void input_bindings_write(IniFile& ini) {
    auto put = [&](const std::string& key, long long v) {
        ini_set_raw(ini, input_ini_section, key, std::to_string(v));
    };
    for (int i = 0; i < hid_control_count; ++i) {
        // Unbound controls are written too, as -1, so that reading the file unbinds them again
        // instead of keeping the current binding.
        const std::string name = controls[i].name;
        put(name + "_key", keys[i]);
        put(name + "_pad", pads[i]);
    }
    put("quick_save_combo", combos[0].load());
    put("quick_load_combo", combos[1].load());
    put("stick_deadzone", deadzone.load());
    put("trigger_press", trigger.load());
    ini_set_bool(ini, input_ini_section, "right_stick_dpad", rs_dpad.load());
}
