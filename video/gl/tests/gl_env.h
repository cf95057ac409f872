// The OpenGL presenter on Mesa's llvmpipe for a test program: an X server
// of its own when there is no display (a test run by hand; the suite shares
// one), SDL's X11 driver, Mesa's shader cache in a temporary folder, and a
// window with the presenter started on it, once for the whole program.
#pragma once
#include <SDL.h>

#include <string>
#include <vector>

#include "platform/types.h"
#include "video/gl/kit.h"

struct GlTestWindow {
    SDL_Window* window;
    std::string log;  // what the presenter's start printed
    bool up;          // video_gl_init gave 0
};
extern GlTestWindow gl_test;

// Reads a texture back (rows as stored: row 0 first).
std::vector<u8> gl_test_read(const GlTexture& t);
