// The video output: window, presenters and the Vulkan device.
#pragma once
#include <atomic>

#include "platform/types.h"
#include "video/gl/present.h"
#include "video/input/hid.h"
#include "video/input/test_drivers.h"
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

// The frame loop's calls: input_frame and input_set_hid_memory are the
// input path's (video/input/hid.h), and so is the test clock
// (input_seconds_since, input_test_clock_start: video/input/test_drivers.h).
// Whether this pass runs fast-forwarded (G or the right stick's click held,
// each while bound to nothing, and the settings not shown); its changes are
// logged.
bool video_fast_forward();
// The presenter runs on OpenGL (whose renderer's context belongs to the GX thread).
bool video_uses_opengl();
// The presenter's pass (video/frame.h): false ends the frame loop (the
// window was closed, or the picture is lost: video_lost_reason says why).
bool video_frame();

int video_display_refresh();
// Why the picture cannot be shown any more (video_picture_lost), nullptr
// while it can.
const char* video_lost_reason();
void video_shutdown();
