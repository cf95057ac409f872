// Stand-ins for the parts of the video output not built yet: the OpenGL
// presenter and the input path.
#include <SDL.h>

#include <cstdio>

#include "platform/clock.h"
#include "video/events.h"
#include "video/video.h"

// No OpenGL presenter yet.
int video_gl_init(SDL_Window*, char* error, size_t size) {
    std::snprintf(error, size, "the OpenGL presenter is not built yet");
    return -1;
}

void video_gl_shutdown() {}

// No OpenGL presenter yet: draws nothing.
void video_gl_frame(const VideoGlFrame&) {}

// No event pipeline yet: the events are drained and only closing the
// window is followed.
bool video_handle_events(const VideoEventGeometry&) {
    SDL_Event event;
    while (SDL_PollEvent(&event))
        if (event.type == SDL_QUIT) return false;
    return true;
}

void video_events_after() {}

void video_auto_layout_step() {}

void input_frame() {}

// No test drivers yet, so no test clock: the monotonic clock's seconds.
double input_seconds_since(double base) {
    return plat::monotonic_seconds() - base;
}

// No test drivers yet, so no test clock to start.
void input_test_clock_start() {}

// No input path yet: the HID memory stays as the game left it.
void input_set_hid_memory(KernelObject*, KernelObject*) {}

bool video_fast_forward() {
    return false;
}

// No test drivers yet: no test pad to step.
void video_test_pad() {}
