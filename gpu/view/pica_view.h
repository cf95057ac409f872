// The command processor's bookkeeping for the game view: the touch screen's
// recorded frame, the eyes at display transfers, the runtime's own draws,
// and the sequence and draw-order logs.
//
// Switches (environment, each read once at first use):
//   VXN_EMBR_NO_TOUCH_COPY  the touch frame's draws keep reading the game's
//                           vertex buffers (no copies)
//   VXN_EMBR_OVSIG          two "ovsig:" lines for each touch frame whose
//                           texture signatures changed
//   VXN_EMBR_UNDERLOG       an "under:" line for each top-screen transfer
//                           (the first 5000)
//   VXN_EYES_BY_TOUCH       a top transfer with no touch frame since the last
//                           one is the right eye's, whatever the game's
//                           frame buffers say
//   VXN_BOTH_EYES           the right eye's draws are drawn even when the
//                           output shows one eye
//   VXN_EYE_LOG             "eyes:" lines for frames whose right eye was
//                           left out
//   VXN_EMBR_NO_UNDER_DIM   the touch screen's picture is never drawn under
//                           the top screen's dim
//   VXN_EMBR_OVTRACE        an "ovtrace:" line for each of the first 12
//                           replayed draws (viewport and scissor placed)
//   VXN_EMBR_OVKEYS=<s>     "ovkeys:" lines: the first 40 whole-screen draws
//                           of the replays, and the first 400 others (those
//                           only s seconds after the switch is read, s > 1)
//   VXN_EMBR_OVAT=<u>,<v>   an "ovat:" line for each new draw of the
//                           replays over that touch point (the first 60)
//   VXN_EMBR_OVKEY=<hex|all>  with VXN_EMBR_OVAT: the draws of that texture
//                           signature (or every draw) match at their box's
//                           top-left corner instead
//   VXN_EMBR_HUDLOG=<n>     "hud:" lines: any n the first 8 HUD draws (4:
//                           also after each new capture); 2 the capture's
//                           draws when they change; 3 its VRAM textures
//   VXN_EMBR_HUD_NO_DEPTH   the HUD items are drawn without depth test or
//                           write, and no depth reset before them
//   VXN_EMBR_NEIGHBOUR_PUSH=<f>  how far the depth range of the neighbouring
//                           areas' terrain is pushed (default 0.25)
//   VXN_EMBR_NEIGHBOUR_DRAWLOG  an "nbdraw:" line each second: those draws by
//                           depth function
//   VXN_EMBR_SEQLOG=<s>     "seq:" lines (colour and depth buffers set,
//                           draws between, transfers) from s seconds after
//                           the switch is read, 300 lines
//   VXN_EMBR_ORDER=<s>[,<n>]  "order:" lines (runs of draws into one target,
//                           transfers) from s seconds on, n transfers
//                           (default 9)
#pragma once
#include <atomic>

#include "platform/types.h"

// Set while the touch screen's frame is being recorded: every register write
// before it is stored goes to pica_touch_record then (which leaves out the
// runtime's own draws and in-between pictures itself).
extern i32 pica_touch_recording;
void pica_touch_record(u32 reg, u32 value, u32 mask);
// A write to a draw register before it is stored: a touch frame that the
// next frame's top-screen draws interrupt is abandoned.
void pica_touch_abandon();
// Every draw, after its first-use notes.
void pica_touch_draw(int indexed);
// Touch frames so far (each bottom-screen transfer and each abandoned one;
// the abandoned ones are counted in pica_touch_left_out, gpu/pica_cp.h).
// Read without a lock.
extern std::atomic<u32> pica_touch_frames;
// The sequence log's view of writes to 0x11C, 0x11D, 0x22E and 0x22F.
void pica_seq_write(u32 reg, u32 value);
// The draw-order log's step for a draw.
void pica_order_draw();
struct PicaVertex;

// Whether the runtime's own draws are running, and whether the HUD items
// are being placed now (those draws, and only those of the own draws, may
// be shaded on the GPU: their test needs no vertices).
int pica_own_draws_active();
int pica_hud_pass_active();
// Asked by every renderer before a draw of the runtime's replays, with the
// draw's shaded vertices (vertices[slots[i]] for i below unique; null when
// the GPU shades them): non-zero leaves the draw out. It may move the
// draw's viewport and scissor registers first. 0 outside the replays and
// for the runtime's own shapes.
int pica_ov_skip_draw(const PicaVertex* vertices, const u32* slots, u32 unique);
// While a bar's mirrored copy is drawn: 1, and the renderer draws the draw
// with clip x' = -x + w * offset (y unchanged); else 0.
int pica_ov_mirror(f32* offset);
// The texture signature of unit 0 (0 when the unit is off or its texture
// has no size), as the game view's screen-state rules know textures.
u32 pica_tex0_hash();
// Non-zero when the draw is a right eye's top-screen draw that is left out;
// counts the top-screen draws drawn and left out for the eye log.
int pica_eye_skip_draw();
// Before a draw that is drawn: the touch screen's menu under the top
// screen's dim.
void pica_under_dim(int indexed);
// Whether the last left-eye top-screen transfer drew the HUD items onto the
// top screen.
int pica_hud_drawn();
// Whether the current viewport is the touch screen's.
int pica_touch_viewport();
// The strongest fade of the previous top-screen frame (0 none).
f32 pica_prev_quad_extent();
// For a draw that reads the terrain of a neighbouring area with the depth
// test on: its depth range {near, far} (given as 0, 1) narrowed towards the
// far end, by the depth function. Other draws keep it.
void pica_neighbour_depth_push(f32 range[2]);
// Whether the sequence log prints now.
int pica_seq_active();

// The view adjustment of one draw in clip space: (x, y, z, w) becomes
// (x * scale_x + w * offset_x, y * scale_y + w * offset_y, z, w). Neutral:
// (1, 1, 0, 0).
struct ViewAdjust {
    f32 scale_x = 1, scale_y = 1, offset_x = 0, offset_y = 0;
};

// The clamp of an interface draw to a panel's edges, with its
// texture-coordinate stretch, that the game view's interface placement may
// ask for one draw; both renderers apply it to the draw's CPU-shaded
// vertices before the draw's view adjustment. Off: nothing to do.
struct PanelClamp {
    i32 on = 0;  // the placement asked for a stretch or a clamp
    // Texture coordinates stretched with the panel about the origin (clip
    // units), by the panel's stretch relative to the plain HUD scale; the
    // change of each coordinate (u and v of units 0, 1 and 2, in that order)
    // per clip unit of x and of y.
    bool stretch = false;
    f32 origin_x = 0, origin_y = 0;
    f32 stretch_x = 1, stretch_y = 1;
    f32 tc_per_x[6] = {}, tc_per_y[6] = {};
    // Edge vertices pushed outward to these edges (clip units).
    bool clamp = false;
    f32 x_min = 0, x_max = 0, y_min = 0, y_max = 0;
};

// Where the game view places the touch screen's 240 x 320 frame buffer in
// the top screen's 240 x 400 one: touch buffer point (x, y) lands at
// (x * scale x + offset x, y * scale y + offset y).
struct TouchPlacement {
    f32 offset_x, offset_y, scale_x, scale_y;
};

// What the command processor's bookkeeping asks of the game view above it,
// registered at start-up. An entry left null answers as a view that is not
// active: 0, no shift, no placement, no band, nothing left out, moved or
// drawn of its own; notes go nowhere.
struct PicaViewCalls {
    // Whether the current touch-screen draw is the full-screen dim at full
    // opacity.
    int (*touch_dim)(int indexed);
    // Whether the touch screen's picture goes into the view this frame, and
    // whether the HUD items go over it instead.
    int (*overlay_wanted)();
    int (*hud_on_top)();
    // Whether the picture went into the view this frame.
    void (*overlay_set_shown)(int shown);
    // The draw probes' per-frame reset: 0 at a top transfer, 1 after an
    // in-between picture's.
    void (*frame_reset)(int which);
    // The touch frame's texture signatures (first seen first) and whether
    // its last textured draw was the full-screen dim.
    void (*set_frame_keys)(const u32* keys, int count, bool dimmed);
    // The shift of an element of the touch screen (its box in touch
    // coordinates) in the top buffer: dy along the long side (the result),
    // dx along the short side.
    f32 (*element_offset)(u32 signature, f32 u_from, f32 u_to, f32 v_from, f32 v_to, f32* dx);
    // What the touch screen's picture and the HUD items ask while they are
    // drawn into the top view:
    // The placement of the touch screen's picture and the backdrop's alpha;
    // 0 when it is not to be drawn.
    int (*opacity)(TouchPlacement* placement, f32* alpha);
    // Around a replay that reports its elements, and the reports: an
    // element's texture signature with its box in touch coordinates, and
    // the constant alpha it is drawn with.
    void (*frame_begin)();
    void (*note_element)(u32 signature, f32 u_from, f32 u_to, f32 v_from, f32 v_to);
    void (*note_alpha)(u32 signature, f32 alpha);
    void (*frame_end)();
    // A bar the touch screen's bottom edge cuts: 1 and the line to mirror
    // it below.
    int (*dialog_line)(u32 signature, f32 u_from, f32 u_to, f32 v_from, f32 v_to, f32* line);
    // Whether the element is left out of the picture.
    int (*skip)(u32 signature, f32 u_from, f32 u_to, f32 v_from, f32 v_to);
    // The runtime's own shapes: the pull-up control {u, v, radius}, the
    // title backdrop {u0, u1, v0, v1} with its RGBA colour, the touch marker
    // {u, v, radius}; 0 when there is none.
    int (*pull_button)(f32 circle[3]);
    int (*title_backdrop)(f32 box[4], f32 colour[4]);
    int (*touch_marker)(f32 point[3]);
    // Whether the touch frame holds the full-screen dim, and whether the
    // current top-screen draw is the top view's full-view dim.
    int (*dimmed)();
    int (*top_dim)(int indexed);
    // The HUD: the band of the view that holds it (0 none); a draw's group
    // 0-3 from its signature and clip box {x from, x to, y from, y to} (else
    // -1); a group's fixed scale (0 none); a group's placed corner in the
    // top view's clip units (moved in place); the HUD's scale in the view
    // (left as 1, 1 when it has none).
    int (*hud_band)(f32 band[4]);
    int (*hud_item_slot)(u32 signature, const f32 box[4]);
    f32 (*hud_item_factor)(int group);
    void (*hud_place_item)(int group, const f32 band[4], f32 width, f32 height, f32* x, f32* y);
    void (*view_hud_scale)(f32* sx, f32* sy);
    // A texture's identity for the debug lines, and whether a guest address
    // lies in the neighbouring areas' terrain.
    u64 (*texture_data_hash)(const u8* bytes, u32 width, u32 height, u32 format);
    int (*neighbours_in_slots)(u32 address);
};
void pica_view_set_calls(const PicaViewCalls& calls);

// What the bookkeeping asks of the draw front end, the renderer front and
// the GSP above it, registered at start-up (gsp_register_calls): rasterise
// the waiting software draws (all of them, or only when one of them meets
// the guest range), whether a hardware renderer is active and the end of a
// list for it, the video output's stereoscopic mode (0 off), and which eye
// the game's frame buffer at an address shows (-1 none, 0 left, 1 right).
// An entry left null does nothing and answers 0 (fb_eye: -1).
struct PicaViewGpuCalls {
    void (*draw_flush)();
    void (*draw_flush_over)(u32 address, u64 length);
    bool (*renderer_active)();
    void (*renderer_end_list)();
    int (*stereo_mode)();
    int (*fb_eye)(u32 address);
};
void pica_view_set_gpu_calls(const PicaViewGpuCalls& calls);
