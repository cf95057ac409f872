// The game presentation extras: button prompts, fonts, tunics, rumble.
#pragma once
#include "platform/types.h"

using ButtonIconId = int;
using TunicCode = int;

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

// The renderers' texture-upload hooks. A button id (0 none, 128 the font
// sheet) names one of the game's button textures, a tunic code (0 none)
// one of its tunic, cap or body textures; a change of the button layout's
// generation or of the tunic's colour key makes the renderer upload the
// texture again.
ButtonIconId embr_buttons_recognise(const u8* guest, u32 width, u32 height, u32 format);
u32 embr_buttons_generation(ButtonIconId id);
// Redraws the recognised button cells of RGBA8 pixels in place.
void embr_buttons_draw(ButtonIconId id, u8* rgba, u32 width, u32 height);
// Prepares a texture pack's replacement of a recognised sheet (pack
// pixels rw x rh) in out for redrawing.
void embr_buttons_fill_replacement(ButtonIconId id, const u8* guest, u32 width, u32 height, const u8* pack, u8* out,
                                   u32 rw, u32 rh);
TunicCode embr_tunic_identify(const u8* guest, u32 width, u32 height, u32 format);
// The colour key chosen for the code (0: as the game has it).
u32 embr_tunic_color_key(TunicCode code);
// Recolours RGBA8 pixels (from may be to).
void embr_tunic_tint(TunicCode code, u32 address, u32 width, u32 height, u32 format, const u8* from, u8* to,
                     u32 pixel_width, u32 pixel_height);
// Which tunic is worn, after every upload decision.
void embr_tunic_note_worn(TunicCode code, u32 height);
