// The OpenGL presenter: the fallback of the video output when the window
// is not presented through Vulkan. It shows the same picture as the Vulkan
// presenter (the two screens placed and filtered, FSR 1 where the version
// allows it, the status text, the settings overlay) from the same shader
// sources, and it owns the game run's three OpenGL contexts, which share
// one object namespace: its own (main thread), the renderer's (the GX
// thread) and the renderer's compile worker's.
//
// Everything here runs on the main thread, except the two binds, which run
// on the thread that takes the context.
//
// Switch: VXN_GL_DEBUG (any value; the window's context is then a debug
// context): the driver's debug messages are printed.
#pragma once
#include <SDL.h>

#include <cstddef>

#include "platform/types.h"
#include "video/vk/screen_rect.h"

// One frame, as the presenter's pass hands it over.
struct VideoGlFrame {
    i32 drawable_width;
    u32 drawable_height;
    const u8* top;     // 400 x 240 RGBA8, upright
    const u8* bottom;  // 320 x 240 RGBA8, upright
    ScreenRect top_rect, bottom_rect;
    i32 filter;  // the screen filter option's value (video_gl_filter_*)
    f32 fsr_sharpness;
    const u8* status_image;  // nullptr when no new status image
    u32 status_width, status_height;
    u32 status_shown;    // 0 or 1
    u32 top_address;     // 0 unless the top screen is set as RGB8 or RGB565
    u32 bottom_address;  // the same rule
};

// The screen filter option's values as the frame carries them.
enum VideoGlFilter : i32 {
    video_gl_filter_nearest = 0,
    video_gl_filter_linear = 1,
    video_gl_filter_sharp = 2,
    video_gl_filter_fsr = 3,
    video_gl_filter_fxaa = 4,
};

// Calls up into the OpenGL renderer and the settings overlay, registered at
// start-up (each may stay null: nothing happens, no screen is found).
struct VideoGlHooks {
    // The renderer's presented screens: its lock (1 take, 0 give back); the
    // texture of the screen at a guest address with its size and the fence
    // after the transfer into it (or null): 1 found; the fence after the
    // presenter's reads, which the renderer keeps in place of its last one.
    void (*screens_lock)(int lock);
    int (*screen_find)(u32 address, u32* texture, int* width, int* height, void** fence);
    void (*screen_fence)(void* fence);
    // The overlay's OpenGL drawing: started with the presenter's context
    // current, drawn into the default framebuffer, taken down.
    void (*overlay_init)();
    void (*overlay_render)(int width, int height);
    void (*overlay_shutdown)();
};
void video_gl_set_hooks(const VideoGlHooks& hooks);
const VideoGlHooks& video_gl_hooks();

// Starts the presenter on the window (made for an OpenGL core profile,
// double buffered, without depth or stencil): 0 when it is up, -1 with a
// sentence in error. After a failure the caller calls video_gl_shutdown.
int video_gl_init(SDL_Window* window, char* error, size_t size);
// Draws and swaps one frame (nothing for a drawable without size).
void video_gl_frame(const VideoGlFrame& frame);
// The swap interval (0 or 1); nothing without a presenter context.
void video_gl_swap_interval(int interval);
// Takes down the overlay's backend and the contexts no thread took.
void video_gl_shutdown();
// Makes the renderer's (compile worker's) context current on the calling
// thread, which owns it from then on: 0, or -1 when there is none or it
// cannot be made current.
int video_gl_bind_renderer_context();
int video_gl_bind_compile_context();

// How the presenter makes its contexts: SDL's calls, or fakes in tests
// (null restores SDL's).
struct VideoGlContextCalls {
    int (*set_attribute)(SDL_GLattr attribute, int value);
    SDL_GLContext (*create)(SDL_Window* window);
    int (*make_current)(SDL_Window* window, SDL_GLContext context);
    void (*destroy)(SDL_GLContext context);
};
void video_gl_set_context_calls(const VideoGlContextCalls* calls);

// The presenter's first context: versions 4.6, 4.5, 4.3, 4.2, 4.1, 4.0 and
// 3.3 are asked for in turn (4.4 is not); *version the one made (major x 10
// + minor). Null when none could be made.
SDL_GLContext video_gl_first_context(SDL_Window* window, int* version);
// The renderer's and the compile worker's contexts, sharing the current
// one's objects; the presenter's is current again afterwards. Without the
// renderer's there is no compile context either.
void video_gl_make_shared_contexts(SDL_Window* window, SDL_GLContext presenter, SDL_GLContext* renderer,
                                   SDL_GLContext* compile);
