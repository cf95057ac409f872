// The game presentation extras: button prompts, fonts, tunics, rumble.
#pragma once
#include "platform/types.h"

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
// The game view's word each frame: whether the game shows menus (their
// layout of prompts) and whether the touch picture in the view shows its
// buttons; and the word in force (tests).
void embr_buttons_set_menus(int layout, int icons);
void embr_buttons_menus_told(int* layout, int* icons);

// The texture-upload hooks, on the guest's own texture bytes (width x
// height of a PICA format): the id of a recognised button, badge, icon or
// font texture (0 none) and the generation of its drawing (it changes with
// the button style or the font's glyphs); its RGBA8 texels redrawn in place
// for the current style; for the font sheet, a texture pack's replacement
// (rw x rh) filled with the game's own glyphs into out; and the font's
// redrawn glyph cells, each handed to write (scaled to w x h) with user,
// giving how many (0 for other ids).
using ButtonIconId = i32;
ButtonIconId embr_buttons_recognise(const u8* bytes, u32 width, u32 height, u32 format);
i32 embr_buttons_generation(ButtonIconId id);
void embr_buttons_draw(ButtonIconId id, u8* rgba, u32 width, u32 height);
void embr_buttons_fill_replacement(ButtonIconId id, const u8* bytes, u32 width, u32 height, const u8* replacement,
                                   u8* out, u32 rw, u32 rh);
using FontCellWriteFn = void (*)(void* user, i32 x, i32 y, i32 width, i32 height, const u8* rgba);
i32 embr_buttons_font_cells(ButtonIconId id, u32 width, u32 height, FontCellWriteFn write, void* user);
// The signature of a guest texture's whole first level: CityHash64 of its
// width x height x bits-per-texel / 8 bytes (texture keys, dump names).
u64 embr_texture_data_hash(const u8* bytes, u32 width, u32 height, u32 format);
// Tunic recolouring: the code of a recognised tunic texture (0 none), the
// colour key chosen for it (0 leaves it as the game has it), an RGBA8
// picture of it (out_w x out_h: a level's or a replacement's size)
// recoloured from in into out (which may be in), and the worn tunic noted
// from a body sheet of height 256 (giving the code's kind bits).
using TunicCode = i32;
TunicCode embr_tunic_identify(const u8* bytes, u32 width, u32 height, u32 format);
u32 embr_tunic_color_key(TunicCode code);
void embr_tunic_tint(TunicCode code, u32 address, u32 width, u32 height, u32 format, const u32* in, u32* out, u32 out_w,
                     u32 out_h);
TunicCode embr_tunic_note_worn(TunicCode code, u32 height);
