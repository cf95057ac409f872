// The wide view's adaptation of each top-screen draw (game/view.h declares
// what the renderers, the draw front end and the command processor ask):
// the view's interface scales, the game's projection among the vertex
// shader's float uniforms and its widening, the per-draw sequence, the
// CPU probes of small draws, and the per-picture state the interface
// placement (panels.h) and the HUD stage (hud.h) share.
//
// Everything here runs on the thread that runs PICA command lists, one draw
// at a time; the settings and the view's aspect are read as single atomics.
#pragma once
#include "platform/types.h"

// The aspect the interface is laid out for: 16:9 with `widescreen` on, else
// the handheld's 5:3.
f32 embr_view_ui_base();
// What every world draw's scales are multiplied by (1 in this game).
f32 embr_projection_scale();
// An off-centre projection's shift for a widening f above 1 (f is always 0
// in this game, so the offsets never move).
void embr_wide_shift_offcentre(f32 f, f32 scale_x, f32 scale_y, f32* offset_x, f32* offset_y);
// Whether recorded panels move with the view's edges (never in this game).
int embr_wide_panels_tracked();

// The CPU look at a small draw of 3 to 6 vertices (register 0x228) in the
// viewport of half width 120 and the given half height: its distinct
// vertices shaded on the CPU, the lowest colour alpha and the highest red,
// green or blue through the outs (1 and 0 when nothing was shaded), and 1
// when it covers the viewport (x/w and y/w reach -0.99 and 0.99). 0 for an
// immediate-mode draw, another viewport, another count or a vertex whose w
// is not above 1e-6.
int embr_wide_probe_draw(int indexed, f32 half_height, f32* lowest_alpha, f32* highest_colour);

// The picture being drawn: 0 a game frame, 1 an in-between picture.
int embr_wide_picture_kind();
// The top-screen frame number: advanced at the end of each game frame's
// top-screen picture (embr_wide_frame_reset(0)), so that the draws of one
// frame share it.
u32 embr_wide_frame_number();
// The full-view dim of a picture kind: set by the interface placement when
// the picture draws it, cleared by embr_wide_frame_reset.
void embr_wide_note_full_view_dim(int kind);
int embr_wide_full_view_dim(int kind);

// Texture unit 0 as the interface rules read it: enabled (register 0x080 bit
// 0), its size (0x082) and format (0x08E), and its signature (0 when off),
// worked out at the first ask since it reads the texture.
struct WideTexture {
    bool on;
    u32 width, height, format;
    u32 signature();

    bool known = false;
    u32 value = 0;
};
WideTexture embr_wide_texture0();
// Whether the viewport is the top screen's (half sizes 120 and 200).
bool embr_wide_top_viewport();

// Tests: the remembered projection row, the frame number, the dim flags,
// the probes' stamps, the interface lists, the HUD stage and the switches as
// at the start (the switches are read again).
void embr_wide_reset_for_test();
void embr_wide_probes_reset_for_test();
