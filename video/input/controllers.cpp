/*
 * Keeps the set of open SDL devices and turns their events into stick, trigger and pad-button
 * input. Devices are opened by device index, but later events find them by SDL instance id. Axis
 * events store raw values per device; the active controller, picked on connection, by a button
 * press or by a large axis movement, supplies sticks and triggers. A plain joystick drives the
 * sticks only while no controller is active. Hooks tell rumble and the button prompts about a new
 * active controller.
 */
#include "video/input/controllers.h"

#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "video/input/controls.h"
#include "video/input/state.h"
#include "video/input/test_drivers.h"

namespace {

// A null controller marks the slot free. The axes are raw values by SDL axis number: 0 to 3 are
// the sticks' x and y, 4 and 5 the left and right trigger.
struct Slot {
    SDL_GameController* controller = nullptr;
    SDL_JoystickID id = -1;
    int type = 0;
    int16_t axes[6] = {};
};

// A device without an SDL controller mapping, so its axes have no fixed meaning;
// input_read_active_sticks picks the sticks by axis_count.
struct PlainJoystick {
    SDL_Joystick* joystick = nullptr;
    SDL_JoystickID id = -1;
    int axis_count = 0;
    int16_t axes[8] = {};
};

Slot slots[input_controller_slots];
SDL_GameController* active = nullptr;
PlainJoystick plain;
InputHooks hooks;
bool trigger_down[2] = {};

constexpr int active_axis_threshold = 16000;

// Empty slots hold id -1, so the null test also keeps a lookup of -1 from matching one.
int slot_of(SDL_JoystickID id) {
    for (int i = 0; i < input_controller_slots; ++i)
        if (slots[i].controller && slots[i].id == id) return i;
    return -1;
}

int slot_of_controller(SDL_GameController* c) {
    // Free slots hold null, so without this test a null pointer would match the first free one.
    if (!c) return -1;
    for (int i = 0; i < input_controller_slots; ++i)
        if (slots[i].controller == c) return i;
    return -1;
}

}  // namespace

void input_set_hooks(const InputHooks& h) {
    hooks = h;
}

void input_tell_device(int pad, int type) {
    if (hooks.device_changed) hooks.device_changed(pad, type);
}

const char* input_controller_type_name(int type) {
    static const char* const names[] = {
        "unknown",     "Xbox 360",    "Xbox One",    "PS3",           "PS4",           "Nintendo Switch Pro",
        "virtual",     "PS5",         "Amazon Luna", "Google Stadia", "NVIDIA Shield", "Joy-Con (L)",
        "Joy-Con (R)", "Joy-Con pair"};
    return type >= 0 && type < 14 ? names[type] : "?";
}

void input_connection_text(uint16_t vendor, uint16_t product, const char* path, bool gyro, char* out, size_t size) {
    char upper[512] = "";
    size_t n = 0;
    // Folds ASCII letters to upper case so the markers below match either case. At most 511
    // characters are kept; a null path matches no marker.
    for (; path && path[n] && n < sizeof upper - 1; ++n) {
        const char c = path[n];
        upper[n] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    upper[n] = '\0';
    auto has = [&](const char* s) { return std::strstr(upper, s) != nullptr; };
    const char* connection = "connection unknown";
    // The first match wins, so order matters: a path with HID#VID_28DE&PID_11FF also contains
    // HID#VID_ and would count as USB if that were tested first.
    if ((vendor == 0x28DE && product == 0x11FF) || has("VID_28DE&PID_11FF"))
        connection = "Steam Input's virtual pad (the real one is behind Steam; its buttons are the Steam layout's)";
    else if (has("{00001124-") || has("BTHENUM") || has("_VID&0002"))
        connection = "Bluetooth";
    else if (has("{00001812-") || has("BTHLE"))
        connection = "Bluetooth LE";
    else if (has("XINPUT"))
        connection = "XInput (USB, Bluetooth or a receiver: Windows does not say)";
    else if (has("USB") || has("HID#VID_"))
        connection = "USB or a 2.4 GHz receiver";
    if (size)
        std::snprintf(out, size, "%04x:%04x, %s, %s", vendor, product, connection,
                      gyro ? "a gyro" : "no gyro reported");
}

void video_controller_connection(SDL_Joystick* joystick, bool gyro, char* out, size_t size) {
    const char* path = joystick ? SDL_JoystickPath(joystick) : nullptr;
    input_connection_text(joystick ? SDL_JoystickGetVendor(joystick) : 0,
                          joystick ? SDL_JoystickGetProduct(joystick) : 0, path, gyro, out, size);
}

// Ignores null and controllers without a slot, so active is either null or a controller in the
// table.
void input_set_active_controller(SDL_GameController* controller) {
    const int s = slot_of_controller(controller);
    if (s < 0) return;
    active = controller;
    if (hooks.rumble_controller) hooks.rumble_controller(controller);
    if (hooks.device_changed) hooks.device_changed(1, slots[s].type);
}

void input_device_added(int device_index) {
    if (input_test_pad_only()) {
        const char* name = SDL_JoystickNameForIndex(device_index);
        if (!name || std::strcmp(name, input_test_pad_name) != 0) return;
    }
    if (SDL_IsGameController(device_index)) {
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device_index);
        // A repeated added event for an open controller must not take a second slot.
        if (slot_of(id) >= 0) return;
        int free_slot = -1;
        for (int i = 0; i < input_controller_slots && free_slot < 0; ++i)
            if (!slots[i].controller) free_slot = i;
        if (free_slot < 0) return;
        SDL_GameController* c = SDL_GameControllerOpen(device_index);
        if (!c) return;
        Slot& s = slots[free_slot];
        s.controller = c;
        s.id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
        s.type = SDL_GameControllerGetType(c);
        // Axis events report changes only, so a stick already held while connecting would
        // otherwise read as 0 until it moved.
        for (int a = 0; a < 6; ++a) s.axes[a] = SDL_GameControllerGetAxis(c, static_cast<SDL_GameControllerAxis>(a));
        const char* name = SDL_GameControllerName(c);
        char connection[200];
        video_controller_connection(SDL_GameControllerGetJoystick(c), SDL_GameControllerHasSensor(c, SDL_SENSOR_GYRO),
                                    connection, sizeof connection);
        log_printf("vxn: controller opened: %s (%s; %s)\n", name ? name : "?", input_controller_type_name(s.type),
                   connection);
        if (!active) input_set_active_controller(c);
        return;
    }
    // The joystick is a fallback, opened only while no controller is active. It stays open if a
    // controller arrives later, but then no longer drives the sticks.
    if (active || plain.joystick) return;
    SDL_Joystick* j = SDL_JoystickOpen(device_index);
    if (!j) return;
    plain.joystick = j;
    plain.id = SDL_JoystickInstanceID(j);
    const int axes = SDL_JoystickNumAxes(j);
    // A negative count, SDL's sign of failure, becomes 0, and 10 axes are cut to the 8 stored.
    plain.axis_count = axes < 0 ? 0 : axes > 8 ? 8 : axes;
    for (int a = 0; a < plain.axis_count; ++a) plain.axes[a] = SDL_JoystickGetAxis(j, a);
    const char* name = SDL_JoystickName(j);
    char connection[200];
    video_controller_connection(j, false, connection, sizeof connection);
    log_printf("vxn: controller opened: %s (joystick, %d buttons, %d axes, %d hats; %s)\n", name ? name : "?",
               SDL_JoystickNumButtons(j), axes, SDL_JoystickNumHats(j), connection);
}

void input_device_removed(SDL_JoystickID id) {
    const int s = slot_of(id);
    if (s >= 0) {
        SDL_GameController* c = slots[s].controller;
        const char* name = SDL_GameControllerName(c);
        log_printf("vxn: controller removed: %s\n", name ? name : "?");
        const bool was_active = c == active;
        if (was_active) {
            // The rumble hook is told before the close below, so it need not keep a handle that is
            // about to become invalid.
            active = nullptr;
            if (hooks.rumble_controller) hooks.rumble_controller(nullptr);
        }
        // Emptied before the handover loop, which would otherwise pick the removed controller
        // again.
        slots[s] = Slot{};
        SDL_GameControllerClose(c);
        if (!was_active) return;
        // No more axis events will come from this device, so a stick held at removal would stay
        // deflected.
        input_set_left_stick(0, 0);
        input_joystick_removed();
        for (auto& other : slots)
            if (other.controller) {
                input_set_active_controller(other.controller);
                return;
            }
        if (hooks.device_changed) hooks.device_changed(0, 0);
        return;
    }
    if (plain.joystick && plain.id == id) {
        const char* name = SDL_JoystickName(plain.joystick);
        log_printf("vxn: controller removed: %s\n", name ? name : "?");
        SDL_JoystickClose(plain.joystick);
        plain = PlainJoystick{};
        input_set_left_stick(0, 0);
        input_joystick_removed();
    }
}

void input_controller_axis(SDL_JoystickID id, int axis, int16_t value) {
    const int s = slot_of(id);
    if (s < 0 || axis < 0 || axis > 5) return;
    // Stored before the activity test, so a controller that takes over later already has its
    // current positions.
    slots[s].axes[axis] = value;
    if (slots[s].controller != active) {
        // From an inactive controller 16000 is only recorded, so small stick drift cannot take
        // over; 16001 or -16001 makes it active.
        if (value >= -active_axis_threshold && value <= active_axis_threshold) return;
        input_set_active_controller(slots[s].controller);
    }
    if (axis >= 4) {
        const int t = axis - 4;
        const bool before = trigger_down[t];
        input_trigger_pressed(t, value, trigger_down[t]);
        // A pull sends many axis values, so a button event goes out only when the pressed state
        // changes.
        if (trigger_down[t] != before) input_pad_button(t == 0 ? input_pad_lt : input_pad_rt, trigger_down[t]);
    } else {
        input_read_active_sticks();
    }
}

void input_controller_button_down(SDL_JoystickID id) {
    const int s = slot_of(id);
    if (s >= 0) input_set_active_controller(slots[s].controller);
}

void input_joystick_axis(SDL_JoystickID id, int axis, int16_t value) {
    if (!plain.joystick || plain.id != id) return;
    if (axis >= 0 && axis < plain.axis_count) plain.axes[axis] = value;
    input_read_active_sticks();
}

void input_read_active_sticks() {
    // SDL's y axes grow downwards, so they are negated to make up positive. They are widened first
    // because -32768 becomes 32768, which does not fit in 16 bits.
    int32_t lx = 0, ly = 0, rx = 0, ry = 0;
    const int s = slot_of_controller(active);
    if (s >= 0) {
        const int16_t* a = slots[s].axes;
        lx = a[0];
        ly = -int32_t(a[1]);
        rx = a[2];
        ry = -int32_t(a[3]);
    } else if (plain.joystick) {
        const int16_t* a = plain.axes;
        const int n = plain.axis_count;
        if (n >= 1) lx = a[0];
        if (n >= 2) ly = -int32_t(a[1]);
        // The axis count chooses the right stick: 3 axes give only its x, 4 or 5 use axes 2 and 3,
        // and 6 or more use axes 3 and 4, passing over axis 2.
        if (n == 3) rx = a[2];
        if (n == 4 || n == 5) {
            rx = a[2];
            ry = -int32_t(a[3]);
        }
        if (n >= 6) {
            rx = a[3];
            ry = -int32_t(a[4]);
        }
    } else {
        return;
    }
    input_set_left_stick(lx, ly);
    input_set_right_stick(rx, ry);
}

bool input_controller_connected() {
    return active != nullptr || plain.joystick != nullptr;
}

bool input_pad_any_held() {
    if (!active) return false;
    for (int b = 0; b <= 20; ++b)
        if (SDL_GameControllerGetButton(active, static_cast<SDL_GameControllerButton>(b))) return true;
    return false;
}

uint32_t input_pad_held() {
    const int s = slot_of_controller(active);
    if (s < 0) return 0;
    uint32_t mask = 0;
    for (int b = 0; b <= 20; ++b)
        if (SDL_GameControllerGetButton(active, static_cast<SDL_GameControllerButton>(b))) mask |= 1u << b;
    // Turns the press percentage into raw units: 50 gives 50 * 32767 / 100 = 16383, so a trigger
    // counts as held from 16384. The trigger bits match input_button_bit.
    const int p = input_trigger_press() * 32767 / 100;
    if (slots[s].axes[4] > p) mask |= 0x1000000;
    if (slots[s].axes[5] > p) mask |= 0x2000000;
    return mask;
}

SDL_JoystickID input_controller_slot_id(int slot) {
    return slot >= 0 && slot < input_controller_slots && slots[slot].controller ? slots[slot].id : -1;
}

int input_active_slot() {
    return slot_of_controller(active);
}

SDL_JoystickID input_plain_joystick_id() {
    return plain.joystick ? plain.id : -1;
}

void input_controllers_close_all() {
    for (auto& s : slots) {
        if (s.controller) SDL_GameControllerClose(s.controller);
        s = Slot{};
    }
    if (plain.joystick) SDL_JoystickClose(plain.joystick);
    plain = PlainJoystick{};
    active = nullptr;
    trigger_down[0] = trigger_down[1] = false;
}
