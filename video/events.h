// The first stages of each presenter pass: the window's and the controllers'
// events, then the automatic layout and the mouse pointer. Main thread only.
//
// Switches (read once):
//   VXN_INPUT_TRACE  any value: the pointer's changes are logged (the input
//                    path logs its own with it)
#pragma once
#include "platform/types.h"
#include "video/vk/screen_rect.h"

union SDL_Event;

// What the event stage needs of the window this pass.
struct VideoEventGeometry {
    int window_width, window_height;           // the window's size (halved for side-by-side stereo)
    ScreenRect top, bottom;                    // the layout's rectangles for that size
    float drawable_scale_x, drawable_scale_y;  // drawable / window size (1 below 1)
};

// Drains SDL's event queue and hands each event on: false when the window
// was closed (the pass ends with 0 at once).
bool video_handle_events(const VideoEventGeometry& geometry);
// The delayed Select release, after the event loop.
void video_events_after();
// The automatic layout and the mouse pointer, after the events.
void video_auto_layout_step();

// What the event stage asks of the settings overlay, the game view, the
// presentation extras and the quick save, registered at start-up. A call left
// empty answers as an overlay that is never shown and takes no event, a game
// view that never takes mouse buttons, prompts in the keyboard's style, and
// does nothing.
struct VideoEventCalls {
    int (*overlay_handle_event)(const SDL_Event* event, f32 scale_x, f32 scale_y);  // 1: it took the event
    int (*overlay_visible)();
    int (*overlay_capturing_binding)();
    int (*overlay_launcher_mode)();
    int (*overlay_wants_text_input)();
    void (*overlay_toggle)();
    void (*overlay_set_fullscreen)(int on);
    void (*release_touch)();       // the touch-from-pad step lets go of its touch
    int (*touch_mouse_allowed)();  // mouse buttons in the view act on the game now
    // In the game view's layout: the touch-screen point under a window point
    // (drawable pixels; 1 with the point, 0 none).
    int (*touch_from_window)(f32 x, f32 y, f32, f32, i32* touch_x, i32* touch_y);
    int (*buttons_is_pad_style)();  // the button prompts are drawn in a controller's style
    void (*state_save)();
    void (*state_load)();
};
void video_set_event_calls(const VideoEventCalls& calls);

// What the stage keeps for the automatic layout and for tests.
// Whether a left press landed on the touch screen in this pass.
bool video_touched_this_pass();
// The time of the last mouse activity (video_now seconds; 0 before any).
f64 video_mouse_last_activity();
// The pointer's state as last set: -1 not set yet, 0 hidden, 1 shown.
int video_pointer_state();

// Everything the event stage and the automatic layout keep back to the
// start (tests).
void video_events_reset_for_test();
