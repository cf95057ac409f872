// The controller set: four game-controller slots and one plain joystick,
// the active controller, and the sticks and triggers read from them. Only
// the main thread (the presenter frame's event handling) changes the set.
#pragma once
#include <SDL.h>

#include <cstddef>
#include <cstdint>

constexpr int input_controller_slots = 4;

// What the input path tells the presentation extras: the active controller
// for rumble (null for none) and the device the button prompts follow
// ((0, 0) keyboard and mouse, (1, SDL controller type) a controller).
struct InputHooks {
    void (*rumble_controller)(SDL_GameController* controller) = nullptr;
    void (*device_changed)(int pad, int type) = nullptr;
};
void input_set_hooks(const InputHooks& hooks);
// Tells the button prompts which device is in use (the keyboard and mouse
// are (0, 0)).
void input_tell_device(int pad, int type);

// Events of the controller set.
void input_device_added(int device_index);  // controller or joystick added
void input_device_removed(SDL_JoystickID id);
void input_controller_axis(SDL_JoystickID id, int axis, int16_t value);
// A button press: the controller becomes the active one, and rumble and the
// button prompts are told again (the keyboard may have taken them meanwhile).
void input_controller_button_down(SDL_JoystickID id);
void input_joystick_axis(SDL_JoystickID id, int axis, int16_t value);

void input_set_active_controller(SDL_GameController* controller);
void input_read_active_sticks();

// Queries (no lock: only the main thread changes the set).
bool input_controller_connected();
bool input_pad_any_held();
uint32_t input_pad_held();
// The slot's instance id, -1 when empty.
SDL_JoystickID input_controller_slot_id(int slot);
// The active controller's slot, -1 for none.
int input_active_slot();
// The plain joystick's instance id, -1 when closed.
SDL_JoystickID input_plain_joystick_id();
const char* input_controller_type_name(int type);
// How a device is connected, from its vendor and product ids and its device
// path: "%04x:%04x, <connection>, a gyro|no gyro reported" (at most size - 1
// characters).
void input_connection_text(uint16_t vendor, uint16_t product, const char* path, bool gyro, char* out, size_t size);
// The same for an open SDL joystick (out of 200 bytes or more).
void video_controller_connection(SDL_Joystick* joystick, bool gyro, char* out, size_t size);

// Closes every controller and the joystick (at the end and for tests).
void input_controllers_close_all();
