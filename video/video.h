// The video output: window, presenters and the Vulkan device.
#pragma once
#include <atomic>

#include "platform/types.h"

struct KernelObject;

// The presenter's counters. The counts only grow; the frame statistics set
// the sums, the gaps and the own-work figures to 0 after each block.
struct VideoStats {
    std::atomic<u32> presented{0}, acquire_failures{0}, present_failures{0};
    std::atomic<i32> last_error{0};
    std::atomic<u32> kept_submissions{0};  // the GX thread's, kept while presenting held the queue
    // Sums in seconds: the wait for the last frame's fence, for the next
    // image, the present call, the GX thread's wait for the queue.
    std::atomic<f64> fence_wait_s{0}, image_wait_s{0}, present_s{0}, queue_wait_s{0};
    std::atomic<f64> gap_min_s{0}, gap_max_s{0};  // between pictures
    std::atomic<f64> own_work_ms{0};              // the GPU's own work per picture: sum ...
    std::atomic<u32> own_work_count{0};           // ... count ...
    std::atomic<f64> own_work_max_ms{0};          // ... longest
};
extern VideoStats video_stats;
// The Vulkan device's memory: this program's use, the driver's budget for it
// and the device-local heaps' size (bytes); false when unknown.
bool video_vk_vram(u64* use, u64* budget, u64* size);

// The "seen by" text of a lost Vulkan device, nullptr while the device is fine.
const char* video_vk_lost_by();

// Sets one presenter option by key and value: 0 taken, non-zero when the
// key is unknown or the value invalid.
int video_set_option(const char* key, const char* value);
// The output rate: 60, 90, 120 or 144.
void video_set_fps(int rate);
// Opens the window and the presenter: 0, or -1 on failure.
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
bool video_fast_forward();
// The presenter runs on OpenGL (whose renderer's context belongs to the GX thread).
bool video_uses_opengl();
int video_stereo_mode();
// The bottom screen is shown in this frame's layout (or wanted by the
// bottom_display option): else its display transfers are not converted.
bool video_bottom_screen_wanted();
bool video_frame();
int video_display_refresh();
const char* video_lost_reason();
void video_shutdown();

int video_resolution();  // internal resolution scale, 0 automatic
int video_aniso();
bool video_filter_is_fsr();
const char* video_filter_name();
bool video_is_fullscreen();
int video_vsync();
