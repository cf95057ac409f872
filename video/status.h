// The video output's small shared services: the status banner ("Layout:
// side by side" over the picture for a moment) with its built-in bitmap
// font, the report that the picture is lost, the window and display line,
// and the presenter's clock.
#pragma once
#include <string>

#include "platform/types.h"

// ---- The status banner (main thread)

extern std::string video_status_text;  // empty until a banner was set
extern bool video_status_new;          // the text changed: its bitmap is drawn again
extern f64 video_status_until;         // video_now seconds: shown while the clock is below
// Shows text from now for seconds.
void video_status_show(const char* text, f64 seconds);
bool video_status_shown(f64 now);

// ---- The bitmap font: one anti-aliased face in four sizes, each drawn on
// its own; size s has cells of 8 s x 16 s coverage bytes (0 to 255, rows
// from the top) for the characters 32 to 126.

constexpr int video_font_sizes = 4;
constexpr int video_font_first = 32, video_font_last = 126;
constexpr int video_font_cells = video_font_last - video_font_first + 1;
// The cell of a character at a size (1 to 4); any other character has the
// cell of '?'.
const u8* video_font_cell(int size, unsigned char c);

// Draws text into an RGBA8 bitmap (bytes R, G, B, A, rows from the top) of
// width x height pixels with its top left corner at (x, y): each character
// 8 x size pixels right of the one before, white laid over the bitmap with
// the glyph's coverage; what falls outside the bitmap is cut.
void video_text_bitmap(u8* bitmap, int width, int height, int x, int y, const char* text, int size);

// ---- The picture lost

// The last failure text of the presenter's set-up ("" none).
extern std::string video_fail_text;
// Records and logs why the picture cannot be shown any more; the frame loop
// then ends the game (video_lost_reason gives the text).
void video_picture_lost(const char* what);
void video_lost_reset();

// ---- The window and display line

struct VideoDisplayFacts {
    int fullscreen;  // 0 windowed, 1 borderless, 2 exclusive
    int window_w, window_h;
    bool display_known;
    int display_w, display_h, refresh_hz;
    int display_index, display_count;  // index from 0
    std::string display_name;          // "" none
    f32 diagonal_dpi;                  // 0 unknown
    const char* layout;                // the layout option's name
    f32 window_aspect;
};
// "video: display: the window ..." for those facts.
std::string video_display_line(const VideoDisplayFacts& facts);
// Logs the line for the window and its display; nothing without a window.
void video_log_display();
extern bool video_display_logged;

// ---- The clock: the performance counter in seconds, or the clock set for
// tests (nullptr: the counter again).
f64 video_now();
void video_set_clock(f64 (*now)());
