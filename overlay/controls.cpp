// The controls: section native_controls of settings.ini read into the input
// module and the rumble engine and written back from them, and the controls
// page built from them for the overlay.
#include "video/input/controls.h"

#include <cmath>
#include <string>

#include "base/ini.h"
#include "base/log.h"
#include "base/settings.h"
#include "overlay/host.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "video/input/controllers.h"

namespace {

constexpr const char* section = input_ini_section;

// The key's number truncated to 32 bits; false (out untouched) when the key
// is missing or holds no number, or one with no 32-bit integer value, whose
// conversion would be undefined.
bool read_i32(const IniFile& ini, const std::string& key, i32& out) {
    const f64 v = ini_get_number(ini, section, key, NAN);
    if (!std::isfinite(v) || v <= -2147483649.0 || v >= 2147483648.0) return false;
    out = i32(v);
    return true;
}

// Whether the key holds a boolean other than out's, which it then puts
// into out.
bool read_changed_bool(const IniFile& ini, const char* key, bool& out) {
    if (!ini_find(ini, section, key)) return false;
    const bool was = out;
    out = ini_get_bool(ini, section, key, was);
    return out != was;
}

bool read_true(const IniFile& ini, const char* key) {
    return ini_get_bool(ini, section, key, false);
}

}  // namespace

void overlay_load_controls() {
    const IniFile ini = ini_load(settings_path());
    const OverlayHostCalls& host = overlay_host();
    // Only what changes is set: the stick option lets go of held input.
    bool on = input_right_stick_dpad();
    if (read_changed_bool(ini, "right_stick_dpad", on)) input_set_right_stick_dpad(on);
    i32 v = 0;
    if (read_i32(ini, "trigger_press", v)) input_set_trigger_press(v);
    if (read_i32(ini, "stick_deadzone", v)) input_set_stick_deadzone(v);
    if (read_i32(ini, "rumble", v)) host.embr_rumble_set_level(v);
    on = host.embr_rumble_heartbeat();
    if (read_changed_bool(ini, "rumble_heartbeat", on)) host.embr_rumble_set_heartbeat(on);
    // A combination is set only when its key is there: setting one clears
    // the other when they are equal.
    if (read_i32(ini, "quick_save_combo", v)) input_set_combo(0, u32(v));
    if (read_i32(ini, "quick_load_combo", v)) input_set_combo(1, u32(v));
    // Stored as they are: a file may bind one key or button to two controls.
    i32* keys = input_key_bindings();
    i32* pads = input_pad_bindings();
    for (int i = 0; i < hid_control_count; ++i) {
        const std::string name = input_control_key(i);
        read_i32(ini, name + "_key", keys[i]);
        read_i32(ini, name + "_pad", pads[i]);
    }
    // Older files put the game's A on the right face button and B on the
    // bottom one; menus confirm with the bottom one.
    if (!read_true(ini, "face_layout") && !read_true(ini, "menu_confirm_right") && pads[HID_A] == 1 &&
        pads[HID_B] == 0) {
        input_face_layout_menus();
        log_printf("[settings] the face buttons: the game's A now on the bottom one, as in menus (0.1.0za)\n");
    }
    // Older files left ZL and ZR unbound; the triggers drive them now.
    if (!read_true(ini, "triggers_bound")) {
        if (pads[HID_ZL] < 0) pads[HID_ZL] = input_pad_lt;
        if (pads[HID_ZR] < 0) pads[HID_ZR] = input_pad_rt;
    }
}

void overlay_save_controls() {
    const OverlayHostCalls& host = overlay_host();
    const i32* keys = input_key_bindings();
    const i32* pads = input_pad_bindings();
    const bool saved = ini_update(settings_path(), [&](IniFile& ini) {
        for (int i = 0; i < hid_control_count; ++i) {
            const std::string name = input_control_key(i);
            ini_set_number(ini, section, name + "_key", keys[i]);
            ini_set_number(ini, section, name + "_pad", pads[i]);
        }
        ini_set_bool(ini, section, "right_stick_dpad", input_right_stick_dpad());
        ini_set_bool(ini, section, "face_layout", true);
        ini_set_number(ini, section, "trigger_press", input_trigger_press());
        ini_set_number(ini, section, "stick_deadzone", input_stick_deadzone());
        ini_set_number(ini, section, "rumble", host.embr_rumble_level());
        ini_set_bool(ini, section, "rumble_heartbeat", host.embr_rumble_heartbeat());
        ini_set_number(ini, section, "quick_save_combo", input_combo(0));
        ini_set_number(ini, section, "quick_load_combo", input_combo(1));
        ini_set_bool(ini, section, "triggers_bound", true);
    });
    if (!saved) log_printf("embr: could not save the controls\n");
}

void overlay_post_controls() {
    EMBR::ControlsSnapshot page;
    char text[128];
    for (int i = 0; i < hid_control_count; ++i) {
        input_binding_text(i, text, sizeof text);
        page.rows.push_back({i, input_role_name(i), text});
    }
    page.rows.push_back({99, "Home", "Not set"});
    page.rows.push_back({100, "Circle Pad", "Gamepad left stick (and the arrow keys)"});
    page.rows.push_back({101, "C-Stick", "Not set"});
    for (int index = 0; index < 2; ++index) {
        input_combo_text(index, text, sizeof text);
        (index == 0 ? page.quick_save_combo_text : page.quick_load_combo_text) = text;
        std::string binding = index == 0 ? "Key F5" : "Key F8";
        if (text[0]) binding += std::string(", Gamepad ") + text;
        page.rows.push_back({200 + index, index == 0 ? "Quick save" : "Quick load", binding});
    }
    page.capture = capture_action >= 0 ? capture_action : capture_combo >= 0 ? 200 + capture_combo : -1;
    page.combo_deadline = capture_combo_deadline;
    page.controller_connected = input_controller_connected();
    page.right_stick_dpad = input_right_stick_dpad();
    for (int i = 0; i < 4; ++i) page.face_actions[i] = input_control_for_pad_button(i);
    page.trigger_press = input_trigger_press();
    page.stick_deadzone = input_stick_deadzone();
    page.rumble_level = overlay_host().embr_rumble_level();
    page.heartbeat = overlay_host().embr_rumble_heartbeat();
    EMBR::Overlay::Get().SetControls(page);
}
