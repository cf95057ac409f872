// The game's three icon sheets redrawn for the device in use: their face
// button cells swapped to the device's letters (Xbox, Nintendo), given the
// PlayStation symbols, or, in keyboard play, the letters of the keys on the
// face, shoulder and D-pad cells. In place on RGBA8 pixels (the first row in
// memory the sheet's bottom row) of the game's sheet or of a texture pack's
// replacement at any whole multiple of its size.
#pragma once
#include "platform/types.h"

// Cells in order: 0 A, 1 B, 2 X, 3 Y (13 x 13 texels), 4 L, 5 R (18 x 13),
// 6 up, 7 down, 8 left, 9 right (13 x 13); a corner of (-1, -1) is a cell
// the sheet lacks. A cell covers the texels right of and below its corner
// (texels of the game's sheet, y downward).
struct IconSheetSpec {
    u64 signature;
    u32 width, height, format;
    i32 cells[10][2];
};

constexpr u32 icon_sheet_count = 3;
// The game's sheets 1 to 3, in that order.
extern const IconSheetSpec embr_icon_sheets[icon_sheet_count];

// Redraws the sheet in place with the record given (the game's sheet
// number's own in the game; tests hand their own).
void embr_buttons_draw_sheet_with(const IconSheetSpec& spec, u8* rgba, u32 width, u32 height);
// Sheet 1 to 3 with the game's record; any other number does nothing.
void embr_buttons_draw_sheet(u32 sheet, u8* rgba, u32 width, u32 height);

// The four face cells (13 s x 13 s RGBA8 each, rows from the top) as they
// were cut out before any change; an absent cell's may be empty.
struct SheetFaceCells {
    const u8* cells[4];
};
// Each D-pad cell with a key letter (bytes 0 to 3: up, down, left, right)
// becomes a copy of the A cell and its one-texel margin carrying the
// letter; nothing without letters, without the A cell, or for an image of
// other than 4 channels.
void embr_buttons_draw_dpad_keys(const IconSheetSpec& spec, u8* rgba, u32 width, u32 height, u32 channels,
                                 const SheetFaceCells& faces, u32 letters);
