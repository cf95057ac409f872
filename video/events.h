// The first stages of each presenter pass: the window's and the controllers'
// events, then the automatic layout and the mouse pointer. Main thread only.
#pragma once
#include "video/vk/screen_rect.h"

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
