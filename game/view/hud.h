// The HUD in the wide view as far as the interface placement needs it: the
// screen-state questions that hide pieces, and the in-play stage that places
// an interface draw once it is known to be one.
//
// The questions read the screen state and the frame keys (under their lock)
// and may be asked from any thread, except embr_hud_hide, which remembers
// pieces for the frames after them; it and the in-play stage run on the
// thread that runs PICA command lists.
#pragma once
#include "platform/types.h"

// Whether the HUD's hiding rules apply in the current screen state.
int embr_hud_rules_apply();
// Whether a piece (its texture signature, 0 untextured, and its clip box)
// is one the game view leaves out of the picture.
int embr_hud_hide(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1);
// The player hid the HUD and the game is in play without its dim.
int embr_hud_hidden();

// An interface draw as the placement measured it: its box and centre, the
// class values h (horizontal) and v (vertical), its texture and the HUD's
// scale and area in the view.
struct HudPiece {
    f32 x0, x1, y0, y1, cx, cy;
    f32 wmin, wmax;
    f32 h, v;
    u32 signature, tex_width, tex_height, tex_format;
    u32 count;
    int picture_kind;  // 0 a game frame, 1 an in-between picture
    f32 hs_x, hs_y;    // embr_view_hud_scale
    f32 ha_x, ha_y;    // embr_view_hud_area
};
// The in-play stage: the piece's scales and offsets; 1 placed (limited to
// the HUD area), 3 dropped. Each piece keeps its place in its third of the
// picture, the outer thirds moved to the HUD area's edges.
int embr_hud_place_piece(const HudPiece& piece, f32* scale_x, f32* scale_y, f32* offset_x, f32* offset_y);

// Tests: no remembered pieces.
void embr_hud_reset_for_test();
