// Where the two screens go in the window: the layout in effect, each
// screen's rectangle for a window size, the layout cycle and the automatic
// internal resolution. Both presenters, the mouse's touch mapping and the
// overlay's touch rectangle place the screens only through these.
#pragma once
#include <atomic>

#include "platform/types.h"
#include "video/options.h"
#include "video/vk/screen_rect.h"

// The handheld's screens in its own pixels.
constexpr i32 video_top_width = 400;
constexpr i32 video_bottom_width = 320;
constexpr i32 video_screen_height = 240;

// What the video output asks of the game view, which places the screens
// unless the presenter's own layouts apply; registered at start-up. A call
// left empty answers as a game view that is never the original view, fills
// the window with the top screen and keeps no bottom screen apart.
struct VideoViewCalls {
    int (*original)();  // 1: the player chose the handheld's original view
    // The game view in a window of w x h: the top rectangle as {x, y, w, h};
    // the bottom's, all zero in this game.
    void (*layout)(f32 w, f32 h, f32 top[4], f32 bottom[4]);
    int (*bottom_apart)();  // the bottom screen gets a rectangle of its own
};
void video_set_view_calls(const VideoViewCalls& calls);

// 1 while the automatic layout is in its gameplay state (the presenter
// frame sets it), else 0.
extern std::atomic<i32> video_auto_gameplay;

// The option's name ("stacked" ... "auto") and banner text ("Layout:
// stacked" ...); nullptr outside 0..6.
const char* video_layout_name(int layout);
const char* video_layout_banner(int layout);

// The layout in effect: single when the own layouts do not apply; auto is
// its current choice.
ScreenLayout video_effective_layout();
// Both rectangles for a window of width x height; whether the bottom screen
// is shown.
int video_layout_rects(int width, int height, ScreenRect* top, ScreenRect* bottom);
// The layout option's next value (auto is part of the cycle), shown for
// 1.5 s in the status banner and logged.
void video_next_layout();
// The automatic internal resolution for a window of width x height: the
// scale recomputed and, when it changed, stored and handed to the renderer
// (0); 1 when it stayed.
int video_auto_resolution(int width, int height);
// The automatic scale for a window of width x height: the top screen's
// height on it (else the window's) in whole 240-line steps, 1 to 10.
int video_auto_scale(int width, int height);
