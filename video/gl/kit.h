// The OpenGL presenter's drawing kit: its textures, the uniform ring, the
// one textured-quad draw through which every screen, filter pass and the
// status text reach a target, the upright copy of a renderer's presented
// screen, and FSR 1's upscaling pass. Main thread, presenter context.
#pragma once
#include <cstddef>

#include "platform/types.h"
#include "video/vk/screen_rect.h"

// A texture of the presenter: RGBA8, linear, clamped, one level.
struct GlTexture {
    u32 texture;  // 0 until made
    i32 width, height;
};

// The present shader's filter values (FSR 1 aside).
enum VideoGlQuadFilter : int {
    gl_quad_nearest = 0,
    gl_quad_linear = 1,
    gl_quad_sharp = 2,
    gl_quad_fxaa = 4,
};

// The presenter's programs and objects (0 while not made).
struct VideoGlKit {
    u32 present, fsr_easu, fsr_rcas;
    u32 vao, draw_fbo, read_fbo;
    u32 ring;  // the uniform buffer
    size_t ring_offset;
    size_t ring_align;
    GlTexture cpu_top, cpu_bottom, status, copy[2], easu[2], frame;
};
extern VideoGlKit video_gl_kit;
constexpr size_t video_gl_ring_size = 64 * 1024;

// Makes the texture on first use, or gives it new storage when the size
// differs: whether it was (re)made.
bool video_gl_texture_size(GlTexture* t, int width, int height);
// Replaces the whole picture (tight RGBA8 rows).
void video_gl_texture_upload(const GlTexture& t, const void* pixels);
// The uniform ring: the bytes go to binding point 0 at the next offset;
// a ring that would overflow gets new storage first.
void video_gl_uniforms(const void* bytes, size_t length);
// New storage for the ring, from its start (once a frame).
void video_gl_ring_restart();
// One textured quad: the source into the rectangle of a target of tw x th
// (bound, viewport set). extra: four floats or null. Nothing for a
// rectangle not shown or below a pixel, program 0 or no source.
void video_gl_draw(u32 program, const GlTexture& source, const ScreenRect& rect, int tw, int th, int filter, bool alpha,
                   const f32* extra, bool rotate, bool colours);
// A program from the presenter's sources with its block "P" on binding 0
// and its sampler "tex" on unit 0.
u32 video_gl_make_program(const char* label, const char* header, const char* vertex, const char* fragment);
// Attaches the texture to the draw framebuffer and sets the viewport.
void video_gl_target(const GlTexture& t);

// The renderer's presented screen at the address, turned upright into the
// screen's copy (screen 0 top, 1 bottom; expected width 400 or 320): null
// when there is none or its size is not the screen's turned.
const GlTexture* video_gl_screen_copy(int screen, u32 address, int expected_width);
// FSR 1's upscaling of the source into the screen's EASU texture at the
// rectangle's size; the rectangle is rounded in place (not shown when
// below a pixel).
void video_gl_easu_pass(int screen, const GlTexture& source, ScreenRect* rect);

// The header of the FSR programs (GLSL 4.00): the half-float packing is
// core from 4.2, an extension before it, or else absent (the functions
// then stand in as constants).
const char* video_gl_fsr_header(int version, bool packing_extension);

// The GLSL sources (shared with the Vulkan presenter).
const char* video_gl_source(const char* name);
