// Stand-ins for a texture pack's font repair, not built yet: nothing is
// filled and the outline stays.
#include "game/extras/font.h"

void embr_font_sheet_fill(const u8*, u32, u32, const u32*, u32*, u32, u32) {}

void embr_font_pack_outline(u64, u8*, u64) {}
