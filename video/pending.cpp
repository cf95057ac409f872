// Stand-ins for the video output until it is built: there is no window (the
// game runs headless), no device to lose, and no option is known.
#include <cstdio>

#include "platform/clock.h"
#include "video/video.h"

// Nothing is presented, so nothing is counted, and there is no Vulkan device.
VideoStats video_stats;

bool video_vk_vram(u64*, u64*, u64*) {
    return false;
}

const char* video_vk_lost_by() {
    return nullptr;
}

int video_set_option(const char*, const char*) {
    return -1;
}

void video_set_fps(int) {}

// No window yet: the game runs headless, and the loop presents nothing.
int video_init(int) {
    std::fprintf(stderr, "video: the video output is not built yet: the game runs without a window\n");
    return 0;
}

void video_no_driver_message(const char* details) {
    std::fprintf(stderr, "video: Tidewell cannot open its window yet (see %s)\n",
                 details && *details ? details : "the log");
}

int video_resolution() {
    return 0;
}

int video_aniso() {
    return 1;
}

bool video_filter_is_fsr() {
    return false;
}

const char* video_filter_name() {
    return "linear";
}

bool video_is_fullscreen() {
    return false;
}

int video_vsync() {
    return 1;
}

void input_frame() {}

// No test drivers yet, so no test clock: the monotonic clock's seconds.
double input_seconds_since(double base) {
    return plat::monotonic_seconds() - base;
}

// No test drivers yet, so no test clock to start.
void input_test_clock_start() {}

// No input path yet: the HID memory stays as the game left it.
void input_set_hid_memory(KernelObject*, KernelObject*) {}

// No presenter yet, so none on OpenGL.
bool video_uses_opengl() {
    return false;
}

bool video_fast_forward() {
    return false;
}

int video_stereo_mode() {
    return 0;
}

// No layout yet: the bottom screen counts as shown, so that its picture is
// made as the game asks.
bool video_bottom_screen_wanted() {
    return true;
}

// Presents nothing, so the game runs headless and paced.
bool video_frame() {
    return true;
}

int video_display_refresh() {
    return 0;
}

const char* video_lost_reason() {
    return nullptr;
}

void video_shutdown() {}
