/*
 * Runs the window's OpenGL output from making the contexts to swapping each frame. The start makes
 * the presenter's context and up to two that share its objects, loads the entry points and fills
 * the drawing kit; the shared contexts wait in g until a thread binds them, which sets a flag the
 * shut-down reads. A frame uploads the CPU pictures, prefers upright copies of the renderer's
 * screens where they are found, composes everything into a texture with the top row first, and
 * turns that over onto the window. Until a start has succeeded, frames draw nothing.
 */
#include "video/gl/present.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/settings.h"
#include "video/gl/gl.h"
#include "video/gl/kit.h"

using namespace glfn;

namespace {

const VideoGlContextCalls sdl_calls{SDL_GL_SetAttribute, SDL_GL_CreateContext, SDL_GL_MakeCurrent,
                                    SDL_GL_DeleteContext};
VideoGlContextCalls g_calls = sdl_calls;
VideoGlHooks g_hooks{};

struct GlPresenter {
    SDL_Window* window;
    SDL_GLContext presenter, renderer, compile;
    // Atomic because the binding thread sets them while the main thread reads them at shut-down.
    std::atomic<bool> renderer_taken{false}, compile_taken{false};
    // Set as the last step of the start. It lets frames draw and tells the shut-down that the
    // overlay was started.
    bool ready;
};
GlPresenter g;

// The versions the presenter asks for, best first: 4.4 is left out.
constexpr int context_versions[] = {46, 45, 43, 42, 41, 40, 33};

void APIENTRY debug_message(GLenum, GLenum type, GLuint, GLenum severity, GLsizei, const GLchar* message, const void*) {
    if (severity == GL_DEBUG_SEVERITY_NOTIFICATION) return;
    log_printf("video: OpenGL says (type %#x): %s\n", unsigned(type), message);
}

int fail(char* error, size_t size, const char* text) {
    std::snprintf(error, size, "%s", text);
    return -1;
}

int bind(SDL_GLContext context, std::atomic<bool>* taken) {
    if (!context || !g.window) return -1;
    if (g_calls.make_current(g.window, context) != 0) return -1;
    // Marked only once the context is current: after a failed bind it still belongs to the
    // presenter, and the shut-down deletes it.
    taken->store(true);
    return 0;
}

}  // namespace

void video_gl_set_hooks(const VideoGlHooks& hooks) {
    g_hooks = hooks;
}

const VideoGlHooks& video_gl_hooks() {
    return g_hooks;
}

void video_gl_set_context_calls(const VideoGlContextCalls* calls) {
    g_calls = calls ? *calls : sdl_calls;
}

SDL_GLContext video_gl_first_context(SDL_Window* window, int* version) {
    for (int v : context_versions) {
        g_calls.set_attribute(SDL_GL_CONTEXT_MAJOR_VERSION, v / 10);
        g_calls.set_attribute(SDL_GL_CONTEXT_MINOR_VERSION, v % 10);
        // The attributes stay at the version that worked, so the shared contexts made afterwards
        // ask for the same one. If every version is refused, *version is left untouched.
        if (SDL_GLContext c = g_calls.create(window)) {
            if (version) *version = v;
            return c;
        }
    }
    return nullptr;
}

void video_gl_make_shared_contexts(SDL_Window* window, SDL_GLContext presenter, SDL_GLContext* renderer,
                                   SDL_GLContext* compile) {
    *renderer = *compile = nullptr;
    // Sharing is with whichever context is current, and SDL makes a new context current. The third
    // therefore shares with the second, which puts all three in one group.
    g_calls.set_attribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    *renderer = g_calls.create(window);
    if (!*renderer) {
        log_printf("video: no second OpenGL context for the 3D (%s): it is drawn on the CPU\n", SDL_GetError());
    } else {
        *compile = g_calls.create(window);
        if (!*compile)
            log_printf("video: no third OpenGL context for the renderer's program compiles (%s)\n", SDL_GetError());
    }
    // Reset on failure too, or a later first context would ask to share. The presenter's context
    // must be made current again because each creation switched away from it.
    g_calls.set_attribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    g_calls.make_current(window, presenter);
}

int video_gl_init(SDL_Window* window, char* error, size_t size) {
    g.window = window;
    // A context left from an earlier call is kept, and only the steps after it are repeated.
    if (!g.presenter) {
        int made = 0;
        g.presenter = video_gl_first_context(window, &made);
        if (!g.presenter) {
            std::snprintf(error, size, "OpenGL 3.3: %s", SDL_GetError());
            return -1;
        }
        g.renderer_taken = g.compile_taken = false;
        video_gl_make_shared_contexts(window, g.presenter, &g.renderer, &g.compile);
    }
    const char* missing = nullptr;
    if (!video_gl_load(&missing)) {
        std::snprintf(error, size, "OpenGL lacks %s", missing ? missing : "an entry point");
        return -1;
    }
    auto text = [](GLenum name) {
        const GLubyte* s = glGetString(name);
        return s ? reinterpret_cast<const char*>(s) : "?";
    };
    log_printf("video: OpenGL %s (%s, %s), GLSL %s\n", text(GL_VERSION), text(GL_RENDERER), text(GL_VENDOR),
               text(GL_SHADING_LANGUAGE_VERSION));
    const int version = video_gl_version();
    // The check uses what the context reports, not the version it was asked for.
    if (version < 33) {
        std::snprintf(error, size, "OpenGL %d.%d (3.3 is needed)", version / 10, version % 10);
        return -1;
    }
    if (std::getenv("VXN_GL_DEBUG")) {
        // Looked up apart from the required entry points, since a 3.3 context may lack it; the
        // start then goes on without messages.
        auto callback =
            reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(SDL_GL_GetProcAddress("glDebugMessageCallback"));
        if (callback) {
            glEnable(GL_DEBUG_OUTPUT);
            // Synchronous output calls back inside the OpenGL call that caused the message, so a
            // breakpoint in the callback shows the culprit on the stack.
            glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            callback(debug_message, nullptr);
        }
    }
    VideoGlKit& k = video_gl_kit;
    // Object names from an earlier context mean nothing in this one, so the kit starts again from
    // zeros.
    k = VideoGlKit{};
    GLuint ids[2] = {};
    glGenVertexArrays(1, ids);
    k.vao = ids[0];
    glBindVertexArray(k.vao);
    glGenFramebuffers(2, ids);
    k.draw_fbo = ids[0];
    k.read_fbo = ids[1];
    glGenBuffers(1, ids);
    k.ring = ids[0];
    glBindBuffer(GL_UNIFORM_BUFFER, k.ring);
    glBufferData(GL_UNIFORM_BUFFER, video_gl_ring_size, nullptr, GL_STREAM_DRAW);
    GLint align = 0;
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
    // Ring offsets are kept to at least 16 bytes: a driver's 256 stays 256, while 4, or the 0 of a
    // failed query, becomes 16.
    k.ring_align = align < 16 ? 16 : size_t(align);

    const char* vs = video_gl_source("present.vert");
    k.present = video_gl_make_program("present", "#version 330 core", vs, video_gl_source("present.frag"));
    if (!k.present) return fail(error, size, "OpenGL shaders failed (see the log)");
    // Below 4.0 both programs stay 0. That, or a failed build of either, does not fail the start:
    // the frame draws the FSR filter as sharp instead.
    if (version >= 40) {
        const char* header =
            video_gl_fsr_header(version, version < 42 && video_gl_has_extension("GL_ARB_shading_language_packing"));
        k.fsr_easu = video_gl_make_program("fsr_easu", header, vs, video_gl_source("fsr_easu.frag"));
        k.fsr_rcas = video_gl_make_program("fsr_rcas", header, vs, video_gl_source("fsr_rcas.frag"));
    }
    if (!k.fsr_easu || !k.fsr_rcas) log_printf("video: no FSR on this OpenGL: sharp bilinear instead\n");
    video_gl_texture_size(&k.cpu_top, 400, 240);
    video_gl_texture_size(&k.cpu_bottom, 320, 240);
    // OpenGL keeps an error until it is read, so one check covers the set-up calls above.
    if (GLenum e = glGetError(); e != GL_NO_ERROR) {
        std::snprintf(error, size, "OpenGL error %#x setting up", unsigned(e));
        return -1;
    }
    if (g_hooks.overlay_init) g_hooks.overlay_init();
    g.ready = true;
    return 0;
}

void video_gl_swap_interval(int interval) {
    if (!g.presenter) return;
    if (SDL_GL_SetSwapInterval(interval) != 0 && interval != 0)
        log_printf("video: OpenGL swap interval %d: %s\n", interval, SDL_GetError());
}

void video_gl_shutdown() {
    if (!g.presenter) return;
    // The overlay goes first, while the context its objects live in still exists. After a failed
    // start it was never set up, and ready is false.
    if (g.ready && g_hooks.overlay_shutdown) g_hooks.overlay_shutdown();
    g.ready = false;
    // Textures, programs and buffers go with the contexts.
    if (g.renderer && !g.renderer_taken.load()) g_calls.destroy(g.renderer);
    // A context that is current on another thread must not be deleted from this one, so a taken
    // context is only forgotten here.
    if (g.compile && !g.compile_taken.load()) g_calls.destroy(g.compile);
    g_calls.make_current(g.window, nullptr);
    g_calls.destroy(g.presenter);
    // With these null a second shut-down returns at once and later binds give -1.
    g.presenter = g.renderer = g.compile = nullptr;
    g.window = nullptr;
    video_gl_kit = VideoGlKit{};
}

int video_gl_bind_renderer_context() {
    return bind(g.renderer, &g.renderer_taken);
}

int video_gl_bind_compile_context() {
    return bind(g.compile, &g.compile_taken);
}

void video_gl_frame(const VideoGlFrame& f) {
    // The height is unsigned and is tested as signed, so 0xFFFFFFFF counts as -1 and is turned
    // away.
    if (f.drawable_width < 1 || i32(f.drawable_height) < 1 || !g.ready) return;
    const int W = f.drawable_width, H = int(f.drawable_height);
    VideoGlKit& k = video_gl_kit;
    // The overlay hook draws in this context as well and may leave other state behind, so nothing
    // is assumed from the last frame.
    glBindVertexArray(k.vao);
    video_gl_ring_restart();
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

    video_gl_texture_upload(k.cpu_top, f.top);
    video_gl_texture_upload(k.cpu_bottom, f.bottom);
    // The texture outlives the frame: later frames without a new image go on showing this one
    // while status_shown is set.
    if (f.status_image && f.status_width > 0 && f.status_height > 0) {
        video_gl_texture_size(&k.status, int(f.status_width), int(f.status_height));
        video_gl_texture_upload(k.status, f.status_image);
    }
    glDisable(GL_BLEND);

    // The renderer's presented screens, turned upright, under its lock.
    if (g_hooks.screens_lock) g_hooks.screens_lock(1);
    const GlTexture* top_copy = video_gl_screen_copy(0, f.top_address, 400);
    const GlTexture* bottom_copy = video_gl_screen_copy(1, f.bottom_address, 320);
    if (top_copy || bottom_copy) {
        // The fence marks the end of the reads made for the copies. The hook takes it over and
        // with it the duty to delete it; without a hook it is deleted here.
        GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        if (g_hooks.screen_fence) {
            g_hooks.screen_fence(fence);
        } else {
            glDeleteSync(fence);
        }
        // Without a flush the fence could sit unsent in this context's queue, and another context
        // waiting for it might never see it signalled.
        glFlush();
    }
    // Each screen falls back to its CPU picture on its own. From here on only the presenter's own
    // textures are read, so the renderer's lock can be given back.
    const GlTexture top = top_copy ? *top_copy : k.cpu_top;
    const GlTexture bottom = bottom_copy ? *bottom_copy : k.cpu_bottom;
    if (g_hooks.screens_lock) g_hooks.screens_lock(0);

    ScreenRect top_rect = f.top_rect, bottom_rect = f.bottom_rect;
    const bool fsr = f.filter == video_gl_filter_fsr && k.fsr_easu && k.fsr_rcas;
    if (fsr) {
        // These passes draw into textures of their own, so they come before the frame is made the
        // target. They also round the rectangles, which the sharpening draws below rely on to
        // match texels to pixels.
        video_gl_easu_pass(0, top, &top_rect);
        video_gl_easu_pass(1, bottom, &bottom_rect);
    }

    video_gl_texture_size(&k.frame, W, H);
    video_gl_target(k.frame);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // Colour is mixed by the source's alpha: white at alpha 0.5 over 0.2 gives 0.5 + 0.1 = 0.6.
    // The stored alpha is simply the source's.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);

    if (fsr) {
        // Built after the EASU passes so that the last two floats hold the rounded corner of the
        // rectangle.
        const f32 top_extra[4] = {f.fsr_sharpness, 0, top_rect.x, top_rect.y};
        const f32 bottom_extra[4] = {f.fsr_sharpness, 0, bottom_rect.x, bottom_rect.y};
        video_gl_draw(k.fsr_rcas, k.easu[0], top_rect, W, H, gl_quad_nearest, false, top_extra, false, false);
        video_gl_draw(k.fsr_rcas, k.easu[1], bottom_rect, W, H, gl_quad_nearest, false, bottom_extra, false, false);
    } else {
        int mode = gl_quad_linear;
        switch (f.filter) {
        case video_gl_filter_nearest: mode = gl_quad_nearest; break;
        case video_gl_filter_linear: mode = gl_quad_linear; break;
        case video_gl_filter_sharp:
        // The FSR value gets here only when one of its programs is missing.
        case video_gl_filter_fsr: mode = gl_quad_sharp; break;
        case video_gl_filter_fxaa: mode = gl_quad_fxaa; break;
        default: mode = gl_quad_linear; break;
        }
        // A picture from guest memory gets the fxaa setting and the colour
        // adjustment here; a presented screen's copy already has them.
        f32 adjust[4] = {1, 1, 1, 0};
        const bool colours = settings_colour_adjust(adjust);
        // The fxaa setting overrides the chosen filter for CPU pictures only: with nearest chosen
        // and fxaa on, a CPU picture is drawn with 4 and a renderer's copy with 0.
        const int cpu_mode = settings_fxaa() ? gl_quad_fxaa : mode;
        video_gl_draw(k.present, top, top_rect, W, H, top_copy ? mode : cpu_mode, false,
                      !top_copy && colours ? adjust : nullptr, false, !top_copy && colours);
        video_gl_draw(k.present, bottom, bottom_rect, W, H, bottom_copy ? mode : cpu_mode, false,
                      !bottom_copy && colours ? adjust : nullptr, false, !bottom_copy && colours);
    }

    if (f.status_shown && k.status.texture) {
        // Rounded down to a whole pixel so that nearest sampling keeps the text crisp: 301 wide in
        // a 1280 window gives 489.5, so x is 489.
        const ScreenRect at{std::floor((f32(W) - f32(k.status.width)) * 0.5f), 12.0f, f32(k.status.width),
                            f32(k.status.height), 1};
        video_gl_draw(k.present, k.status, at, W, H, gl_quad_nearest, true, nullptr, false, false);
    }

    // The frame holds the window's top row first: turned over onto the window.
    glDisable(GL_BLEND);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, k.read_fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, k.frame.texture, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // The target's y runs from H down to 0, which does the turning: at H = 720 the frame's row 0
    // lands in window row 719, the top one, as OpenGL counts window rows from the bottom.
    glBlitFramebuffer(0, 0, W, H, 0, H, W, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, W, H);
    // Drawn after the turn, straight into the window's framebuffer, so the overlay is not flipped
    // with the frame.
    if (g_hooks.overlay_render) g_hooks.overlay_render(W, H);
    SDL_GL_SwapWindow(g.window);
}
