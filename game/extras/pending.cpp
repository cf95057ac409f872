// Stand-ins for the game font's glyph cells, not built yet: nothing is
// redrawn, filled or written.
#include "game/extras/font.h"

void embr_font_redraw_sheet(u32*, u32, u32) {}

void embr_font_sheet_fill(const u8*, u32, u32, const u32*, u32*, u32, u32) {}

void embr_font_pack_outline(u64, u8*, u64) {}

i32 embr_font_write_cells(u32, u32, FontCellWriteFn, void*) {
    return 0;
}
