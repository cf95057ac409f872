// What the button textures use of the game font's glyph cells: whether a
// texture is the game's font sheet, the generation of its button glyphs,
// the sheet redrawn with them, a texture pack's font filled from the game's
// own glyphs, and the cells written into a sheet already on the GPU.
#pragma once
#include "game/extras.h"

bool embr_font_is_game_sheet(const u8* bytes, u32 width, u32 height, u32 format);
i32 embr_font_glyph_generation();
// The sheet's image (RGBA8, its first row the sheet's last texel row in
// guest memory), redrawn in place.
void embr_font_redraw_sheet(u32* rgba, u32 width, u32 height);
// The game sheet's glyphs that the replacement (rw x rh, decoded) lacks,
// written into out (which holds a copy of it).
void embr_font_sheet_fill(const u8* bytes, u32 width, u32 height, const u32* replacement, u32* out, u32 rw, u32 rh);
// The current button glyph cells handed to write one by one; 1 when it did.
i32 embr_font_write_cells(u32 width, u32 height, FontCellWriteFn write, void* user);
