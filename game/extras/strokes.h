// The labels that the redrawn button textures carry: a stroke font of
// capitals, digits and the space key's open box, and the PlayStation
// symbols as outlines; each measured as the distance from a point to its
// lines, which the badge, icon and sheet redrawing turn into coverage.
#pragma once
#include "platform/types.h"

// A glyph's strokes: points (x, y) in turn on a grid 4 wide and 6 high, y
// downward; a value of -1 where an x would stand ends a polyline.
struct GlyphStrokes {
    const float* values;
    u32 count;  // floats; 0 for a character without a glyph
};
// 'A' to 'Z', '0' to '9' and ' '; every other character (lower case too)
// has an empty list. Built once, thread-safe, kept for the process.
GlyphStrokes embr_buttons_glyph_strokes(char c);

// The distance from (x, y) to a glyph placed with its grid point (0, 0) at
// (ox, oy) and unit u pixels; 1e9 for a glyph without a segment.
float embr_buttons_glyph_distance(char c, float ox, float oy, float u, float x, float y);

// The symbol shapes' proportions: the badges' and icons' column, and the
// icon-sheet cells' (smaller within the same size).
enum class SymbolColumn { badge, sheet };
// The distance from (x, y) to the outline of PlayStation symbol code (1
// Cross, 2 Circle, 3 Square, any other Triangle) centred at (cx, cy) with
// size s.
float embr_buttons_symbol_distance(u32 code, SymbolColumn column, float cx, float cy, float s, float x, float y);

// A sample point turned about the label's centre (cx, cy) by flags & 3
// quarter turns ((dx, dy) to (-dy, dx) each) and then, with flags & 4,
// mirrored (dx to -dx).
void embr_buttons_transform(i32 flags, float cx, float cy, float* x, float* y);

// A channel value to the nearest byte.
inline u8 embr_buttons_round(float v) {
    return v <= 0 ? 0 : v >= 255 ? 255 : u8(v + 0.5f);
}
