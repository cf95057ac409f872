// The button style: which family of device the player is using, which of its
// buttons or keys stands behind each of the game's face and shoulder
// controls, and the names of its buttons and keys for the overlay's texts.
//
// Every value here is one atomic word, written on the main thread by
// exchange and read anywhere without a lock; the generation moves on only
// after every other store, so a reader that sees a new generation sees the
// values that go with it.
//
// Switches (each read once):
//   EMBR_BUTTON_ICONS    "xbox", "playstation" or "ps", "nintendo",
//                        "keyboard" (whole and case-sensitive): that style
//                        whatever the device; anything else: automatic
//   VXN_EMBR_TRACE       set: the menus' layout and icons flags are logged
//   VXN_EMBR_BADGE_TEST  not empty: every badge shows its first character
#pragma once
#include <atomic>

#include "platform/types.h"

// The families of device, as the style words hold them.
constexpr i32 button_style_none = 0, button_style_keyboard = 1, button_style_xbox = 2, button_style_playstation = 3,
              button_style_nintendo = 4;

// The identity face layout: field i (bits 2i, 2i + 1) holds i.
constexpr u32 button_layout_identity = 0xE4;

extern std::atomic<i32> embr_buttons_style;
// Field i: the letter index (A 0, B 1, X 2, Y 3) printed on the device
// button that drives the game's face control i (Xbox and Nintendo styles).
extern std::atomic<u32> embr_buttons_layout;
// Field i (bits 3i to 3i + 2): the PlayStation symbol of face control i, 0
// none, 1 Cross, 2 Circle, 3 Square, 4 Triangle.
extern std::atomic<u32> embr_buttons_ps_symbols;
// Key letters of keyboard play, 0 none: byte i face control i; L and R;
// D-pad up, down, left and right.
extern std::atomic<u32> embr_buttons_face_keys;
extern std::atomic<u32> embr_buttons_shoulder_keys;
extern std::atomic<u32> embr_buttons_dpad_keys;
extern std::atomic<u32> embr_buttons_layout_generation;

// A name provider: a text for a number, owned by the provider. The slots
// are empty until the first device change fills them.
using ButtonNameProvider = const char* (*)(unsigned id);
extern std::atomic<ButtonNameProvider> embr_buttons_key_provider;
extern std::atomic<ButtonNameProvider> embr_buttons_action_provider;
extern std::atomic<ButtonNameProvider> embr_buttons_control_provider;

// The device in use changed: (0, 0) keyboard and mouse, (1, SDL
// game-controller type) a controller.
void embr_buttons_device_changed(int pad_in_use, int controller_type);
// Sets the style and works out layout, symbols and key letters from the
// current bindings; a new style prints "embr: buttons: <name>".
void embr_buttons_apply_style(int style);
// After a binding change: everything worked out again, every redrawn
// texture drawn again.
void embr_buttons_refresh();
// Whether the game's layout and its icons are its menus' (every presented
// frame, from the game view).
void embr_buttons_set_menus(int layout, int icons);
// Makes sure EMBR_BUTTON_ICONS was read; always 0 (the input path's menu
// rule for A and B stays off).
int embr_buttons_read_env();
// 1 while the style is a controller's.
int embr_buttons_is_pad_style();
// The face buttons (0 to 3) acting as the game's A and B, and the face
// button (0 or 1) printed A and the one printed B on the device.
int embr_buttons_game_a_button();
int embr_buttons_game_b_button();
int embr_buttons_a_button();
int embr_buttons_b_button();

// The name providers: a control's pad button in the current style, a
// control kind (0 to 13), a placeholder's key text (0 to 104). The key
// name lives in one string of the calling thread, valid until its next
// call there.
const char* embr_buttons_action_name(unsigned control);
const char* embr_buttons_control_name(unsigned kind);
const char* embr_buttons_key_name(unsigned placeholder);

// What a badge of the game's face control (0 to 3) shows on this device:
// a PlayStation symbol or a letter (both 0: the game's own badge stays).
void embr_buttons_face_label(unsigned face, u32* symbol, u8* letter);
// The same for the game's L (0) or R (1): up to two characters or a
// symbol; 1 when it is to be drawn.
int embr_buttons_shoulder_label(unsigned side, char text[3], u32* symbol);

// Tests: every word, flag and switch back to the start of a run.
void embr_buttons_reset_for_test();
