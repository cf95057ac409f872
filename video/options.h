// The presenter's options: one block for the process, set by key and value
// text (the game run's command line, the settings overlay, the launcher), a
// few setters that apply a change at once, and the getters the rest of the
// program asks.
//
// Switches (read once):
//   VXN_DEBUG_LAYOUT  any value: the presenter's own layouts apply as if the
//                     handheld's original view were chosen
//   VXN_SEQ           any value: the bottom screen's picture is always wanted
#pragma once
#include <atomic>

#include "platform/types.h"

// The screens' placement (the layout and auto_gameplay options).
enum ScreenLayout : i32 {
    layout_stacked = 0,
    layout_side = 1,
    layout_large = 2,
    layout_top = 3,
    layout_bottom = 4,
    layout_single = 5,
    layout_auto = 6,
};
constexpr i32 layout_count = 7;

enum ScreenFilter : i32 {
    filter_nearest = 0,
    filter_linear = 1,
    filter_sharp = 2,
    filter_fsr = 3,
    filter_fxaa = 4,
};

// How a fixed layout's box is scaled into the window.
enum ScreenAspect : i32 {
    aspect_keep = 0,
    aspect_integer = 1,
    aspect_stretch = 2,
};

constexpr i32 video_scale_limit = 10;
constexpr size_t video_display_name_limit = 160;  // with the terminating zero
constexpr size_t video_gpu_driver_limit = 128;    // with the terminating zero

// Written on the main thread. The words the GX thread reads (layout,
// auto_gameplay, bottom_display, through video_bottom_screen_wanted) are
// atomic like the rest; the two texts are the main thread's alone.
struct VideoOptions {
    std::atomic<i32> layout{layout_single};
    std::atomic<i32> filter{filter_nearest};
    std::atomic<i32> aspect{aspect_keep};
    std::atomic<i32> fullscreen{0};       // 0 off, 1 borderless, 2 exclusive
    std::atomic<i32> fullscreen_kind{1};  // what turning fullscreen on uses: 1 or 2
    std::atomic<i32> auto_gameplay{layout_large};
    std::atomic<i32> renderer{0};  // 0 auto, 1 vulkan, 2 opengl (read at video_init)
    std::atomic<f32> window_aspect{16.0f / 9.0f};
    std::atomic<f32> fsr_sharpness{0.25f};
    std::atomic<bool> resolution_auto{false};
    std::atomic<i32> resolution_scale{1};
    std::atomic<i32> aniso{1};
    std::atomic<bool> vsync{true};
    std::atomic<i32> select_layout{0};  // 0 off, 1 layout, 2 settings
    std::atomic<bool> bottom_display{false};
    char display[video_display_name_limit] = {};  // empty: the main display
    char gpu_driver[video_gpu_driver_limit] = {};
    std::atomic<i32> frame_rate{60};
};
extern VideoOptions video_options;

// Every option back to its default (the process starts with them).
void video_options_reset();

// Sets one option by key and value text (both compared exactly): 0 taken,
// -1 for an unknown key or a value the key refuses.
int video_set_option(const char* key, const char* value);

// The output rate: 60, 90, 120 or 144.
void video_set_fps(int rate);
void video_set_vsync(bool on);
// n >= 1: that scale (at most 10), automatic off; n <= 0: automatic, the
// scale worked out now from the drawable's size. The renderer is told of a
// new scale; 1 when the automatic scale stayed as it was, else 0.
int video_set_resolution(int n);
// Rounded down to 1, 2, 4, 8 or 16; the renderer is told.
void video_set_aniso(int n);

int video_resolution();  // internal resolution scale, 0 automatic
int video_aniso();
bool video_vsync();
bool video_is_fullscreen();
bool video_filter_is_fsr();
// "nearest", "linear", "sharp pixel", "FSR 1" or "FXAA".
const char* video_filter_name();
// The stereo mode of the swapchain now: 0 off, 1 side by side at half
// width, 2 at full width (also read on the GX thread).
int video_stereo_mode();
extern std::atomic<i32> video_stereo;

// The gpu_driver option when it names one safe file-name component (no path
// separator, drive colon, "." or "..", control character), else nullptr:
// whatever later opens a file by it asks here.
const char* video_gpu_driver_file();

// The presenter's own layouts apply (VXN_DEBUG_LAYOUT, or the handheld's
// original view chosen in the game view).
bool video_own_layouts();
// Whether the bottom screen's picture is needed in this frame (also asked
// on the GX thread): else its display transfers are not converted.
bool video_bottom_screen_wanted();
