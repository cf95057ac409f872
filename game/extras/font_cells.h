// The button glyph cells' pictures: cell images cut from the font sheet's
// image, the originals kept for each image size, and the drawing of the
// six cells as the glyph plan says.
#pragma once
#include <vector>

#include "game/extras/font.h"

// RGBA8, row 0 the cell's first texel row as stored in guest memory (so
// upside down against the uploaded sheet image), s x the cell's size.
struct CellImage {
    int width = 0, height = 0;
    std::vector<u32> pixels;
};

// One image size's cells as the last redraw at that size found them (an
// empty image for an invalid cell).
struct FontCellOriginals {
    GlyphCell targets[font_targets];
    GlyphCell chars[2 * font_targets];
    CellImage target_images[font_targets];
    CellImage char_images[2 * font_targets];
};

CellImage embr_font_cell_pixels(const u32* sheet, u32 width, u32 height, const GlyphCell& cell, u32 s);
// The six target images drawn from the originals; false when they were
// kept for other cells than the plan's.
bool embr_font_draw_cells(const FontGlyphPlan& plan, const FontCellOriginals& originals, u32 s,
                          CellImage out[font_targets]);
// Coverage (0 to 1) of a PlayStation symbol (0 cross, 1 circle, 2
// triangle, 3 square) at (x, y) in units of the glyph's size.
f32 embr_font_shape_coverage(int symbol, f32 x, f32 y);
// Tests: the cache emptied.
void embr_font_cells_reset_for_test();
