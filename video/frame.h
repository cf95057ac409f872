// The presenter's pass (video_frame, declared in video.h): the window's and
// the controllers' events, the automatic layout, a snapshot of both screens
// turned into pictures, the decision whether anything changed enough to be
// shown, and one picture through the OpenGL presenter or the Vulkan frame;
// also when the picture can no longer be shown. Main thread only.
//
// Switches (read once):
//   VXN_SEQ=first[,count[,step]]  PPM dumps of both pictures for the passes
//                       first .. first + count - 1 (every step-th), named
//                       "seq_%04ld_b_%08x.ppm" and "seq_%04ld_t_%08x.ppm"
//   VXN_TESTPATTERN     the first 50 pixels of every row of both pictures
//                       painted in bands
//   VXN_TEST_SURFACE_LOST=s[,fail]  s seconds after the first pass the
//                       surface is taken as lost (",fail": its remake fails)
//   VXN_TEST_GPU_LOST=s[,hang]  s seconds after the first check, a test loss
//                       of the device (",hang": the main thread then sleeps)
//   VXN_TEST_STALL=start,period,hold  the main thread sleeps hold ms at
//                       start s after the first pass, then every period s
//   VXN_PRESENT_EVERY_TICK  any value: no pass is skipped
#pragma once
#include "platform/types.h"
#include "video/vk/screen_rect.h"

struct VkCommandBuffer_T;

// What the pass asks of the game view and the settings overlay, registered
// at start-up (each call may stay null: then nothing is told, no overlay is
// shown, no OpenGL read-back exists).
struct VideoFrameCalls {
    void (*view_set_active)(int on);
    // Fills view (x, y, w, h in whole pixels) and the touch screen's
    // rectangle (all zero: none) for a target of w x h.
    void (*view_frame)(const u8* bottom, f64 seconds, u32 ignored, f32 w, f32 h, f32 view[4], f32 touch[4]);
    void (*input_give_back)(f32, f32, int anything_held);
    void (*overlay_pump)();
    int (*overlay_visible)();
    int (*overlay_launcher_mode)();
    void (*overlay_set_touch_rect)(const f32* rect);
    void (*overlay_render_vulkan)(VkCommandBuffer_T* cb, int w, int h);
    // The OpenGL renderer's read-back of the bottom screen at an address: 1 written.
    int (*gl_screen_copy)(u32 address, u8* out);
};
void video_set_frame_calls(const VideoFrameCalls& calls);

// The interval statistics of the presented pictures: the shortest and the
// longest gap after one more of gap seconds (the shortest replaced when it is
// 0 or larger).
void video_account_gap(f64 gap);

// The pass's state back to a run's start (tests).
void video_frame_test_reset();
