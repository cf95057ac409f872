// Stand-ins for the parts of the video output not built yet: the OpenGL
// presenter.
#include <SDL.h>

#include <cstdio>

#include "video/video.h"

// No OpenGL presenter yet.
int video_gl_init(SDL_Window*, char* error, size_t size) {
    std::snprintf(error, size, "the OpenGL presenter is not built yet");
    return -1;
}

void video_gl_shutdown() {}

// No OpenGL presenter yet: draws nothing.
void video_gl_frame(const VideoGlFrame&) {}
