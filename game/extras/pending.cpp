// Stand-ins for the game font's glyph cells, not built yet: no texture is
// the game's font sheet, its glyphs never change, and nothing is redrawn,
// filled or written.
#include "game/extras/font.h"

bool embr_font_is_game_sheet(const u8*, u32, u32, u32) {
    return false;
}

i32 embr_font_glyph_generation() {
    return 1;
}

void embr_font_redraw_sheet(u32*, u32, u32) {}

void embr_font_sheet_fill(const u8*, u32, u32, const u32*, u32*, u32, u32) {}

i32 embr_font_write_cells(u32, u32, FontCellWriteFn, void*) {
    return 0;
}
