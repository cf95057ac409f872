// The game's button badges and icons redrawn for the device in use: the old
// letter painted over and the device's label (a letter, a key, one or two
// characters of a button name, a PlayStation symbol) drawn in its place, on
// RGBA8 pixels of the game's texture or of a texture pack's replacement at
// any whole multiple of the game's size.
//
// Pixels: R in the lowest byte, rows packed, the first row in memory the
// texture's bottom row. Coordinates in the records are texels of the game's
// texture from its top-left corner, y downward.
#pragma once
#include "platform/types.h"

struct ButtonBadgeEntry {
    i32 face;  // the game's face control whose label is drawn (0 A, 1 B, 2 X, 3 Y)
    f32 centre_x, centre_y, size;
    i32 flags;           // transform: flags & 3 quarter turns, then flags & 4 mirrored
    f32 radius;          // 0: 1.3 x size
    u8 mid_tone;         // the disc's colour from the middle of its range, not its bright half
    f32 x0, y0, x1, y1;  // repainted as a vertical blend first (none when x1 <= x0)
    u8 whole;            // drawn afresh, light on a dark outline over transparency
};

struct ButtonBadgeSpec {
    u64 signature;
    u32 width, height, format;
    i32 count;  // entries, 1 or 2
    ButtonBadgeEntry entries[2];
};

struct ButtonIconSpec {
    u64 signature;
    u32 width, height, format;
    i32 label;  // 0 to 3 a face control, 4 the game's L, 5 its R
    f32 centre_x, centre_y;
    f32 radius;          // the area a circle of this radius; 0: the rectangle
    f32 x0, y0, x1, y1;  // the rectangle
    f32 size;
    i32 flags;
    f32 outline;  // 0 none
};

constexpr u32 button_badge_count = 10, button_icon_count = 6;
// The game's records, by badge and icon number.
extern const ButtonBadgeSpec embr_button_badges[button_badge_count];
extern const ButtonIconSpec embr_button_icons[button_icon_count];

// Redraws in place; an image whose size is not one whole multiple of the
// record's in both directions stays as it is.
void embr_buttons_draw_badge(const ButtonBadgeSpec& spec, u8* rgba, u32 width, u32 height);
void embr_buttons_draw_icon(const ButtonIconSpec& spec, u8* rgba, u32 width, u32 height);

// The whole scale of an image against a record's size; 0 when there is none.
u32 embr_buttons_scale(u32 width, u32 height, u32 spec_width, u32 spec_height);
