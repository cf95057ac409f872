// The video output: window, presenters and the Vulkan device.
#pragma once
#include <atomic>

#include "platform/types.h"
#include "video/layout.h"
#include "video/options.h"
#include "video/status.h"
#include "video/vk/screen_rect.h"
#include "video/vk/stats.h"
#include "video/window.h"

struct KernelObject;
struct SDL_Window;

// The game run's window (nullptr while there is none).
extern SDL_Window* video_window;
// The drawable's size in pixels (0 x 0 without a window).
void video_drawable_size(int* width, int* height);

// The Vulkan device's memory: this program's use, the driver's budget for it
// and the device-local heaps' size (bytes); false when unknown.
bool video_vk_vram(u64* use, u64* budget, u64* size);

// The "seen by" text of a lost Vulkan device, nullptr while the device is fine.
const char* video_vk_lost_by();

// Opens the window and the presenter: 0, or -1 on failure (video/window.h
// holds the window and display calls).
int video_init(int scale);
// The message that the window cannot be opened, naming where details are.
void video_no_driver_message(const char* details);

// The frame loop's calls.
void input_frame();
// The HID shared memory and the event that the input path fills and signals
// each frame from then on (the hid service, and again after a state load).
void input_set_hid_memory(KernelObject* shared_memory, KernelObject* event);
// The test drivers' clock in seconds less base (the memory tools' clock).
double input_seconds_since(double base);
// Starts the test drivers' clock (after a test's quick load).
void input_test_clock_start();
// Steps the test pad's script (the presenter's pass, first thing).
void video_test_pad();
bool video_fast_forward();
// The presenter runs on OpenGL (whose renderer's context belongs to the GX thread).
bool video_uses_opengl();
// The presenter's pass (video/frame.h): false ends the frame loop (the
// window was closed, or the picture is lost: video_lost_reason says why).
bool video_frame();

// One OpenGL frame, handed to the OpenGL presenter by the presenter's pass.
struct VideoGlFrame {
    i32 drawable_width;
    u32 drawable_height;
    const u8* top;     // 400 x 240 RGBA8, upright
    const u8* bottom;  // 320 x 240 RGBA8, upright
    ScreenRect top_rect, bottom_rect;
    i32 filter;  // ScreenFilter
    f32 fsr_sharpness;
    const u8* status_image;  // nullptr when no new status image
    u32 status_width, status_height;
    u32 status_shown;    // 0 or 1
    u32 top_address;     // 0 unless the top screen is set as RGB8 or RGB565
    u32 bottom_address;  // the same rule
};
// Draws and swaps one OpenGL frame.
void video_gl_frame(const VideoGlFrame& frame);
int video_display_refresh();
// Why the picture cannot be shown any more (video_picture_lost), nullptr
// while it can.
const char* video_lost_reason();
void video_shutdown();
