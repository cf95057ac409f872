// The Vulkan half of a presenter pass: once the pass has its two screen
// pictures and has decided to show one, the swapchain is kept fit for the
// settings and the display, the last frame is waited for, an image is
// acquired, the screens are placed and drawn, and the frame is submitted and
// presented on the shared queue, measuring how long presenting holds it
// (which decides whether the GX thread's submissions are parked meanwhile).
// Main thread only.
//
// Switches (read once):
//   VXN_TEST_LIMITER     a rate: before each present the main thread sleeps
//                        until 1/rate s after the previous present's start
//   VXN_PRESENT_HOLD_MS  milliseconds slept after each present, the queue
//                        still held
#pragma once
#include "platform/types.h"
#include "video/vk/screen_rect.h"
#include "video/vk/vk.h"

// One screen's frame buffer as the pass saw it (format: its low 3 bits).
struct VideoVkScreen {
    u32 address, format, set, right;
};

// What the pass hands the frame.
struct VideoVkFrameIn {
    VideoVkScreen top, bottom;
    bool bottom_wanted;
    bool top_from_gpu;         // the pass counted on the renderer's image of the top screen
    u8* top_picture;           // 400 x 240 RGBA8, upright (filled again when that image is gone)
    const u8* bottom_picture;  // 320 x 240 RGBA8, upright
    int filter;                // the screen filter option (0 nearest, 1 linear, 2 sharp, 3 FSR 1, 4 FXAA)
    f32 fsr_sharpness;
    const char* status_text;  // null or empty: none
    bool* status_changed;     // the text changed: its image is drawn again (cleared then)
    bool status_running;      // the status line's time is not over
    bool overlay_shown;       // the settings menu is shown
    bool launcher;            // the launcher's own window: no stereo
};

// Calls into the video output for a frame (registered by it; each may stay null).
struct VideoVkFrameHooks {
    // The screens' rectangles in a target of w x h, the game view and the
    // overlay told of the placement.
    void (*place)(u32 w, u32 h, const u8* bottom_picture, ScreenRect* top, ScreenRect* bottom);
    // The top picture from guest memory now (into the picture handed in).
    void (*read_top)();
    // The overlay's drawing at a target size.
    void (*overlay_render)(VkCommandBuffer cb, int w, int h);
    // The status text in white into an RGBA8 bitmap at (x, y), glyph size 1 to 4.
    void (*draw_text)(u8* bitmap, int w, int h, int x, int y, const char* text, int size);
};
void video_vk_set_frame_hooks(const VideoVkFrameHooks& hooks);
// The clock (seconds) and the sleep the frame measures and holds with
// (tests; null: the monotonic clock and the precise sleep).
void video_vk_set_frame_clock(f64 (*now)(), void (*sleep)(f64 seconds));

// 1 go on (shown, or nothing to show this pass), 0 the picture is lost:
// *lost then names what could not be made (video_vk_fail_text the detail).
int video_vk_frame(const VideoVkFrameIn& in, const char** lost);

// The present-hold average in seconds (starts at 0).
f64 video_vk_hold_average();
// The frame's own objects (the status image, the timestamp pool) go with
// the device, and its state starts over.
void video_vk_frame_destroy();

// A present's result as the frame counts it: whether a picture was shown
// (VK_SUCCESS, and VK_SUBOPTIMAL_KHR, which still shows it), whether it
// counts as a present failure, and whether the swapchain is remade.
struct VideoPresentOutcome {
    bool presented, failure, remake, surface_lost;
};
VideoPresentOutcome video_present_outcome(VkResult r);
// The present-hold average after one more hold (seconds).
f64 video_hold_step(f64 average, f64 hold);
