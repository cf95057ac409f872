// Stand-ins for the parts of the video output not built yet: the OpenGL
// presenter, the frame and the input path.
#include <SDL.h>

#include <cstdio>

#include "platform/clock.h"
#include "video/video.h"

// No OpenGL presenter yet.
int video_gl_init(SDL_Window*, char* error, size_t size) {
    std::snprintf(error, size, "the OpenGL presenter is not built yet");
    return -1;
}

void video_gl_shutdown() {}

// No OpenGL presenter yet: draws nothing.
void video_gl_frame(const VideoGlFrame&) {}

// No test drivers yet, so no test clock: the monotonic clock's seconds.
double input_seconds_since(double base) {
    return plat::monotonic_seconds() - base;
}

// No test drivers yet, so no test clock to start.
void input_test_clock_start() {}

// Presents nothing, so the game runs headless and paced.
bool video_frame() {
    return true;
}
