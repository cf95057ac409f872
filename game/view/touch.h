// The touch screen's picture in the game view: whether it goes into the view
// this frame, where and at what scale (the placement), which of its elements
// are left out or moved, the dark backdrops behind it, the marker of the
// pad's touch point, and the facts about a few elements that the picture's
// frame collects for the other decisions. The command processor asks these
// while it draws the picture (game/view.h declares its questions); the input
// path maps the mouse through the same placement.
//
// Coordinates: touch-screen points (tx 0..320 to the right, ty 0..240 down);
// placements in the top screen's rotated frame (gpu/view/pica_view.h's
// TouchPlacement: offset_x and scale_x along the 240 side, offset_y and
// scale_y along the 400 side).
//
// Locks: the touch lock guards the title prompt's values; the frame's end
// takes the frame-key lock inside it, never the other way round. The element
// flags, the shown flag and the marker are single atomics.
//
// Switches (environment, each read once):
//   VXN_EMBR_OVERLAY=<n>    n 0 or more: the picture's want forced to n
//   VXN_EMBR_NO_SPLIT       a touch-screen menu is never split to a side
//   VXN_EMBR_OVSKIP=<hex,...>  elements of these signatures are left out
#pragma once
#include <atomic>

#include "platform/types.h"

struct TouchPlacement;

// The placement of the picture now; returns its offset along the 400 side.
f32 embr_touch_place(TouchPlacement* placement);
// The split of a touch-screen menu: the side (+1 the picture at the view's
// left, -1 at its right, 0 none) and the scale the split picture gets.
struct TouchSplit {
    i32 side;
    f32 scale;
};
TouchSplit embr_touch_split();
// The map is pulled up in play with its tab low, and the bottom band of
// the pulled-up screen (its bar or the map's tab) is in use.
int embr_map_pulled_up();
int embr_touch_band_in_use();

// The picture's frame's element facts, published at the frame's end.
struct OverlayElements {
    std::atomic<bool> cover_on_screen{true};  // the cover element overlaps the screen
    std::atomic<bool> map_tab_low{false};     // the map's tab along the bottom
    std::atomic<bool> bottom_bar_low{false};  // the bar under Gear and Items
};
extern OverlayElements embr_overlay_elements;

// The pad's touch point (the input path moves and presses it).
struct TouchMarker {
    std::atomic<f32> x{160}, y{120};
    std::atomic<f64> last{-100};  // moved or touched (the view's steady clock)
    std::atomic<bool> pressed{false};
};
extern TouchMarker embr_touch_marker;

// The title prompt's box as last published {x0, x1, y0, y1}.
void embr_overlay_prompt_box(f32 box[4]);

// Tests: every value as at the start, the switches read again.
void embr_touch_reset_for_test();
