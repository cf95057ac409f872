// The interface placement in the wide view (embr_wide_place_ui and
// embr_wide_apply_panel, game/view.h): which flat draw is a layer over the
// whole view, a panel along its edges, a copy of the screen or the
// interface, the boxes the interface draws of one frame leave for the next,
// the lists made from them, and the fit of an edge panel into the wider view.
//
// Switches (environment, each read once):
//   VXN_EMBR_UIDBG=<n>[,<m>]  "uidbg:" lines for the interface candidates
//                             numbered n to n + m - 1 (m 400 when absent),
//                             counted from the first
//   VXN_EMBR_UIDBG_FROM=<s>   ... counted only from s seconds (the view's
//                             steady clock) after the first candidate
//   VXN_EMBR_UI_ANYCAM        a draw far from the camera (w above 1.5) counts
//                             as interface without the layout camera
//   VXN_EMBR_UI_OWN_UP        a draw's vertical class is its own centre, not
//                             its group's
//   VXN_PANEL_EDGE            a panel overhanging both edges is fitted to its
//                             nearer edge like any other
#pragma once
#include "platform/types.h"

// A box in clip units: x along the picture's 240-pixel side (+1 its top
// edge), y along its 400-pixel side (+1 its left edge).
struct PanelBox {
    f32 x0, x1, y0, y1;
    bool flag;  // drawn with one of the game's 32 x 16 bar textures
};

constexpr u32 embr_panel_box_limit = 256;  // recorded in a frame; also the panels and groups
constexpr u32 embr_tall_box_limit = 32;

// One axis of an edge panel from lo to hi at the HUD scale s: the scale and
// offset that carry it into the wider view, and the point it is stretched
// about.
void embr_wide_panel_fit(f32 lo, f32 hi, f32 s, f32* scale, f32* offset, f32* origin);
// The lists from the boxes recorded since the last merge (those of the
// frame before): panels, groups and tall boxes; the record starts empty.
void embr_wide_panels_merge();
// Whether the box (a point when x0 = x1 and y0 = y1) lies on a panel of the
// picture's top-right corner, with the move to the HUD area's corner.
int embr_wide_panel_edges(f32 x0, f32 x1, f32 y0, f32 y1, f32* dx, f32* dy);

// The lists of the last merge and the boxes recorded since (tests, the
// benchmark and the HUD stage read them).
struct PanelLists {
    const PanelBox* recorded;
    u32 recorded_count;
    const PanelBox* panels;
    u32 panel_count;
    const PanelBox* groups;
    u32 group_count;
    const PanelBox* tall;
    u32 tall_count;
};
PanelLists embr_wide_panel_lists();

// Tests and the benchmark: a frame's boxes as its interface draws would
// have recorded them (at most the limit).
void embr_wide_panels_set_recorded(const PanelBox* boxes, u32 count);
// Tests: no boxes, no lists, the switches read again.
void embr_wide_panels_reset_for_test();
