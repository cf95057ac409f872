/*
 * Draws textured rectangles for the OpenGL presenter with one small uniform block per draw. The
 * copy of a renderer's screen and the EASU scaling each size a texture, make it the draw target
 * and go through video_gl_draw, which places its block in a uniform buffer used as a ring. The
 * shared objects live in video_gl_kit, and its buffer, vertex array, framebuffer and programs must
 * exist before a draw. A current context and loaded entry points are needed throughout, and
 * bindings are left as the last call set them.
 */
#include "video/gl/kit.h"

#include <cmath>
#include <cstring>

#include "base/settings.h"
#include "video/gl/gl.h"
#include "video/gl/present.h"
#include "video/gl/shaders/fsr_easu.frag.h"
#include "video/gl/shaders/fsr_rcas.frag.h"
#include "video/gl/shaders/present.frag.h"
#include "video/gl/shaders/present.vert.h"

using namespace glfn;

VideoGlKit video_gl_kit{};

namespace {

// The block every presenter program reads (std140, 64 bytes).
struct GlBlock {
    // Two opposite corners of the rectangle in clip space, -1 to 1.
    f32 dst[4];
    // The source's width and height, then how many target pixels each source texel covers in x and
    // y.
    f32 src[4];
    i32 mode[4];
    f32 extra[4];
};
// Four 16-byte vectors are laid out alike in C++ and std140, so the struct can be uploaded byte
// for byte.
static_assert(sizeof(GlBlock) == 64, "the present block is 64 bytes");

}  // namespace

const char* video_gl_source(const char* name) {
    if (std::strcmp(name, "present.vert") == 0) return glsl_present_vert;
    if (std::strcmp(name, "present.frag") == 0) return glsl_present_frag;
    if (std::strcmp(name, "fsr_easu.frag") == 0) return glsl_fsr_easu_frag;
    if (std::strcmp(name, "fsr_rcas.frag") == 0) return glsl_fsr_rcas_frag;
    return nullptr;
}

const char* video_gl_fsr_header(int version, bool packing_extension) {
    static const char with_packing[] = "#version 400 core\n#extension GL_ARB_shading_language_packing : enable";
    static const char without_packing[] =
        "#version 400 core\n#define packHalf2x16(v) 0u\n#define unpackHalf2x16(v) vec2(0.0)";
    // The version is major x 10 + minor, so 42 is OpenGL 4.2, where the half-float packing
    // functions are part of the language. Without them or the extension, macros put constants in
    // their place so that the source still compiles.
    return version >= 42 || packing_extension ? with_packing : without_packing;
}

// Returns true when storage was newly allocated, which leaves the contents undefined; with an
// unchanged size nothing is touched, so this can be called for every picture. The texture stays
// bound after an allocation.
bool video_gl_texture_size(GlTexture* t, int width, int height) {
    if (t->texture && t->width == width && t->height == height) return false;
    if (!t->texture) {
        GLuint id = 0;
        glGenTextures(1, &id);
        t->texture = id;
        glBindTexture(GL_TEXTURE_2D, id);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    } else {
        glBindTexture(GL_TEXTURE_2D, t->texture);
    }
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    t->width = width;
    t->height = height;
    return true;
}

void video_gl_texture_upload(const GlTexture& t, const void* pixels) {
    if (!t.texture || !pixels) return;
    glBindTexture(GL_TEXTURE_2D, t.texture);
    // Unpack settings belong to the context and may have been changed elsewhere. The pixels must
    // be tightly packed RGBA, width x height x 4 bytes.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t.width, t.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

void video_gl_ring_restart() {
    VideoGlKit& k = video_gl_kit;
    glBindBuffer(GL_UNIFORM_BUFFER, k.ring);
    // New storage of the same size lets draws already queued keep the old contents, so restarting
    // at offset 0 does not overwrite blocks they still read.
    glBufferData(GL_UNIFORM_BUFFER, video_gl_ring_size, nullptr, GL_STREAM_DRAW);
    k.ring_offset = 0;
}

void video_gl_uniforms(const void* bytes, size_t length) {
    VideoGlKit& k = video_gl_kit;
    // A block is never split: one that does not fit in the rest starts a new ring. The length must
    // not exceed the ring's size.
    if (k.ring_offset + length > video_gl_ring_size) video_gl_ring_restart();
    glBindBuffer(GL_UNIFORM_BUFFER, k.ring);
    glBufferSubData(GL_UNIFORM_BUFFER, GLintptr(k.ring_offset), GLsizeiptr(length), bytes);
    glBindBufferRange(GL_UNIFORM_BUFFER, 0, k.ring, GLintptr(k.ring_offset), GLsizeiptr(length));
    const size_t align = k.ring_align < 16 ? 16 : k.ring_align;
    // Rounds up to the alignment glBindBufferRange demands of offsets: 64 bytes at an alignment of
    // 256 advance by (64 + 255) / 256 * 256 = 256. The minimum of 16 also rules out a division by
    // zero.
    k.ring_offset += (length + align - 1) / align * align;
}

void video_gl_draw(u32 program, const GlTexture& source, const ScreenRect& r, int tw, int th, int filter, bool alpha,
                   const f32* extra, bool rotate, bool colours) {
    // A size that is no number fails these tests too.
    if (!r.shown || !(r.w >= 1.0f) || !(r.h >= 1.0f) || !program || !source.texture) return;
    if (tw < 1 || th < 1 || source.width < 1 || source.height < 1) return;
    const f32 W = f32(tw), H = f32(th);
    GlBlock b{};
    // Maps pixels to clip space: in a target 800 wide, x = 200 and w = 400 give -0.5 and 0.5.
    b.dst[0] = r.x / W * 2.0f - 1.0f;
    b.dst[1] = r.y / H * 2.0f - 1.0f;
    b.dst[2] = (r.x + r.w) / W * 2.0f - 1.0f;
    b.dst[3] = (r.y + r.h) / H * 2.0f - 1.0f;
    b.src[0] = f32(source.width);
    b.src[1] = f32(source.height);
    b.src[2] = r.w / f32(source.width);
    b.src[3] = r.h / f32(source.height);
    b.mode[0] = filter;
    b.mode[1] = alpha ? 1 : 0;
    b.mode[2] = rotate ? 1 : 0;
    b.mode[3] = colours ? 1 : 0;
    // Copies four floats, so a caller's array must hold that many; without one they stay zero.
    if (extra) std::memcpy(b.extra, extra, sizeof b.extra);
    glUseProgram(program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, source.texture);
    video_gl_uniforms(&b, sizeof b);
    // The core profile refuses to draw without a bound vertex array, even though no vertex data is
    // set up here.
    glBindVertexArray(video_gl_kit.vao);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

u32 video_gl_make_program(const char* label, const char* header, const char* vertex, const char* fragment) {
    u32 program = video_gl_program(label, header, vertex, fragment);
    if (!program) return 0;
    GLuint block = glGetUniformBlockIndex(program, "P");
    // Binding point 0 is where video_gl_uniforms puts its range, and the sampler gets unit 0,
    // where video_gl_draw binds the source. A program lacking either name is still returned.
    if (block != GL_INVALID_INDEX) glUniformBlockBinding(program, block, 0);
    GLint sampler = glGetUniformLocation(program, "tex");
    if (sampler >= 0) {
        glUseProgram(program);
        glUniform1i(sampler, 0);
    }
    return program;
}

void video_gl_target(const GlTexture& t) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, video_gl_kit.draw_fbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.texture, 0);
    glViewport(0, 0, t.width, t.height);
}

const GlTexture* video_gl_screen_copy(int screen, u32 address, int expected_width) {
    const VideoGlHooks& hooks = video_gl_hooks();
    if (address == 0 || !hooks.screen_find || screen < 0 || screen > 1) return nullptr;
    u32 texture = 0;
    int w = 0, h = 0;
    void* fence = nullptr;
    if (!hooks.screen_find(address, &texture, &w, &h, &fence) || !texture) return nullptr;
    // The renderer keeps the handheld's layout: each stored line one column.
    if (w < 1 || h < 1 || i64(w) * expected_width != i64(h) * 240) return nullptr;
    // Makes the GPU, not this thread, wait for the renderer's work before the texture is sampled.
    if (fence) glWaitSync(static_cast<GLsync>(fence), 0, GL_TIMEOUT_IGNORED);
    GlTexture& copy = video_gl_kit.copy[screen];
    // The copy is upright, so its sides are swapped: 480 x 800 becomes 800 x 480, and the draw
    // below rotates to match.
    video_gl_texture_size(&copy, h, w);
    video_gl_target(copy);
    f32 adjust[4] = {1, 1, 1, 0};
    const bool colours = settings_colour_adjust(adjust);
    const ScreenRect all{0, 0, f32(h), f32(w), 1};
    video_gl_draw(video_gl_kit.present, GlTexture{texture, w, h}, all, h, w,
                  settings_fxaa() ? gl_quad_fxaa : gl_quad_nearest, false, colours ? adjust : nullptr, true, colours);
    return &copy;
}

void video_gl_easu_pass(int screen, const GlTexture& source, ScreenRect* r) {
    if (!r->shown || screen < 0 || screen > 1) return;
    // Rounds the caller's rectangle in place so that the scaled texture, made in exactly that
    // size, can later be drawn pixel for pixel: x = 10.4 and w = 799.6 become 10 and 800.
    r->x = std::floor(r->x + 0.5f);
    r->y = std::floor(r->y + 0.5f);
    r->w = std::floor(r->w + 0.5f);
    r->h = std::floor(r->h + 0.5f);
    // A side below half a pixel has been rounded to 0; the screen is then marked as not shown
    // instead of making an empty texture.
    if (!(r->w >= 1.0f) || !(r->h >= 1.0f)) {
        r->shown = 0;
        return;
    }
    GlTexture& out = video_gl_kit.easu[screen];
    const int w = int(r->w), h = int(r->h);
    video_gl_texture_size(&out, w, h);
    video_gl_target(out);
    const f32 extra[4] = {r->w, r->h, 0, 0};
    const ScreenRect all{0, 0, r->w, r->h, 1};
    video_gl_draw(video_gl_kit.fsr_easu, source, all, w, h, gl_quad_nearest, false, extra, false, false);
}
