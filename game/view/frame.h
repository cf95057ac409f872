// The game view's frame: once per presented frame (embr_view_frame,
// game/view.h) it logs the screen state, runs the cheats, eases the view's
// aspect and the camera zoom toward their targets and places the view in
// the window; and the values it publishes for the draws, hooks and input.
//
// Switches (environment, read once):
//   VXN_EMBR_PLAYERDBG  a line from the game's player data once a second
#pragma once
#include <atomic>

#include "platform/types.h"

// The game view's rectangle in the window, in whole pixels.
struct ViewRect {
    f32 x, y, width, height;
};

// Written once a presented frame by the presenter's thread, read by any
// thread without a lock (a value one frame old is fine).
extern std::atomic<f32> embr_view_aspect;  // width over height, 16:9 at the start
extern std::atomic<f32> embr_view_zoom;    // the camera zoom in effect, 1.0 at the start
extern std::atomic<bool> embr_scene_exempt;

// The rectangle the last frame placed (all zero before the first).
ViewRect embr_view_rect();
// A view of the aspect fitted into a window of width x height: letterboxed
// or pillarboxed and centred, in whole pixels, computed in single precision.
ViewRect embr_view_fit(f32 aspect, f32 width, f32 height);

// The steady clock of the view's own timing (seconds): the player trace's
// once a second and the minigame fade. nullptr puts the monotonic clock back.
void embr_view_set_clock(f64 (*now)());
f64 embr_view_now();

// Tests: every value and state of the view as at the start (the mirror is
// the settings'), the wide view's per-draw state too.
void embr_view_reset_for_test();
