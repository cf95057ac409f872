// The HUD in the wide view: the screen-state questions about the HUD, the
// player's places and sizes, the heights the pieces that share a place
// stack by, the touch-screen pieces the command processor draws into the
// view (game/view.h declares those), and the in-play stage of the interface
// placement, which moves each top-screen HUD piece to the edge of the HUD
// area or to its chosen place.
//
// The questions read the screen state and the frame keys (under their lock)
// and may be asked from any thread; the heights are single atomics written
// by the thread that runs PICA command lists and read by any. embr_hud_hide
// and the in-play stage remember pieces for the frames after them; they run
// on the list thread alone.
//
// Switches (environment, each read once):
//   VXN_EMBR_HUD_ON_TOP=0   the touch screen's HUD pieces never go into the view
//   VXN_EMBR_HUD_BY_GROUP   pieces in the left third are placed by their
//                           group alone (no slide table)
//   VXN_EMBR_HUDSTACK       a "hudstack:" line every 60th frame with the
//                           hearts row's measures
//   VXN_EMBR_UIDBG_UNI      (read at each "uidbg: box" line) the uniforms of
//                           each new vertex program, up to 16 programs
#pragma once
#include "platform/types.h"

// HUD elements: the hearts (with the energy gauge), the gleams, the items,
// the counters.
constexpr int embr_hud_hearts = 0, embr_hud_gleams = 1, embr_hud_items = 2, embr_hud_counters = 3;
constexpr int embr_hud_element_count = 4;

// 0 no HUD rules (the 3DS's view, the exempt scene, no play), 1 in play, 2
// a menu on the touch screen split to a side.
int embr_hud_mode();
// Whether the HUD's hiding rules apply in the current screen state.
int embr_hud_rules_apply();
// Nothing is on the touch screen (and the view is the game view's).
int embr_hud_state_none();
// The player hid the HUD and the game is in play without its dim.
int embr_hud_hidden();
// The hearts' size in this state (1 where the player's does not apply).
f32 embr_hud_hearts_size();
// An element's place: -1 hidden (or no such element), 0 upper left, 1 upper
// middle, 2 upper right, 3 lower left, 4 lower middle.
int embr_hud_place(int element);
// An element's height (clip units along x), kept with the time it was set.
void embr_hud_set_height(int element, f32 height);
// How far the pieces of the lower-numbered elements in the same place push
// this one from the edge.
f32 embr_hud_stack_before(int element);
// Whether a piece (its texture signature, 0 untextured, and its clip box)
// is one the game view leaves out of the picture.
int embr_hud_hide(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1);
// Whether a left-third piece is known as part of the HUD's settled pieces.
int embr_hud_known(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1);
// Where a middle-third top-screen piece goes beside a split touch-screen
// menu: its scale and offsets; 0 when the menu is not split.
int embr_hud_touch_follow(f32* scale, f32* offset_y, f32* offset_x);

// An interface draw as the placement measured it: its box and centre, the
// class values h (horizontal) and v (vertical), its texture, the HUD's scale
// and area in the view, and whether its "uidbg:" line is due.
struct HudPiece {
    f32 x0, x1, y0, y1, cx, cy;
    f32 wmin, wmax;
    f32 h, v;
    u32 signature, tex_width, tex_height, tex_format;
    u32 count;
    int picture_kind;  // 0 a game frame, 1 an in-between picture
    f32 hs_x, hs_y;    // embr_view_hud_scale
    f32 ha_x, ha_y;    // embr_view_hud_area
    bool log;
};
// The in-play stage: the piece's scales and offsets; 1 placed (limited to
// the HUD area), 3 dropped.
int embr_hud_place_piece(const HudPiece& piece, f32* scale_x, f32* scale_y, f32* offset_x, f32* offset_y);
// A picture of the kind ends (0 a game frame's, 1 an in-between one's): its
// pieces' occurrences start over.
void embr_hud_picture_reset(int kind);

// The tables the in-play stage keeps, for tests and the benchmark.
struct HudSlideEntry {
    u32 signature, occurrence;
    i32 stable;
    bool settled;
    u32 last_frame;
    f32 cy, cx, settled_cx, half_x, half_y;
};
constexpr u32 embr_hud_slide_limit = 48;
constexpr u32 embr_hud_occurrence_limit = 48;
constexpr u32 embr_hud_row_piece_limit = 32;
const HudSlideEntry* embr_hud_slides();
// Fills the slide table (tests and the benchmark); at most the limit.
void embr_hud_set_slides(const HudSlideEntry* entries, u32 count);

// Tests: no remembered pieces, no heights, the switches read again.
void embr_hud_reset_for_test();
