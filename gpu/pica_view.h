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

// Whether the runtime's own draws are running, and whether they replay the
// touch screen's recorded register writes now (those may be shaded on the
// GPU).
int pica_own_draws_active();
int pica_own_draws_replaying();
// During the runtime's own relocated draws with CPU-shaded vertices:
// non-zero when the draw is left out (0 outside them, or without vertices).
int pica_ov_skip_draw(const PicaVertex* vertices, const u32* slots, u32 unique);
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

// Where the game view places the touch screen's 240 x 320 frame buffer in
// the top screen's 240 x 400 one: touch buffer point (x, y) lands at
// (x * scale x + offset x, y * scale y + offset y).
struct TouchPlacement {
    f32 offset_x, offset_y, scale_x, scale_y;
};

// What the command processor asks of the game view above it, registered at
// start-up. An entry left null answers as a view that is not active (0, no
// shift) and takes notes nowhere.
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
};
void pica_view_set_calls(const PicaViewCalls& calls);
