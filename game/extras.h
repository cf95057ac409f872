// The game presentation extras: button prompts, fonts, tunics, rumble.
#pragma once

void embr_font_glyphs_frame();
void embr_rumble_frame();

// The game controller that rumbles (the input path's active one; null for
// none).
struct _SDL_GameController;
void embr_rumble_controller(struct _SDL_GameController* controller);
// The input device changed: (0, 0) the keyboard and mouse, (1, SDL
// controller type) a game controller; the button prompts follow it.
void embr_buttons_device_changed(int pad, int type);
// 1 when the button prompts are drawn in a controller's style.
int embr_buttons_is_pad_style();
