// Stand-ins for the video output until it is built: there is no window (the
// game runs headless) and no device to lose.
#include <cstdio>

#include "platform/clock.h"
#include "video/video.h"

// No window yet, so no drawable.
SDL_Window* video_window = nullptr;

void video_drawable_size(int* width, int* height) {
    *width = 0;
    *height = 0;
}

// No window yet: the game runs headless, and the loop presents nothing.
int video_init(int) {
    std::fprintf(stderr, "video: the video output is not built yet: the game runs without a window\n");
    return 0;
}

void video_no_driver_message(const char* details) {
    std::fprintf(stderr, "video: Tidewell cannot open its window yet (see %s)\n",
                 details && *details ? details : "the log");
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

// Presents nothing, so the game runs headless and paced.
bool video_frame() {
    return true;
}

int video_display_refresh() {
    return 0;
}

void video_shutdown() {}
