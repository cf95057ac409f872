// The OpenGL renderer's start: the renderer context, what the driver
// offers, the generic programs, the long-lived objects and the identity
// that ties saved program binaries to this build and driver.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/pica/pica_regs.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_vk/vsgen/vsgen.h"

using namespace pglfn;

// The renderer's one shared state. Its state field goes from -1 to 0 when pica_gl_init begins and
// to 1 when it has succeeded; a failed start leaves it at 0.
PicaGlState pgl;

// Has to come before pica_gl_init, which takes its context and the address lookup from these
// hooks.
void pica_gl_set_host(const PicaGlHost& host) {
    pgl.host = host;
}

void pica_gl_set_translator(const PicaGlTranslator& translator) {
    pgl.translator = translator;
}

// The acquire pairs with the release at the end of pica_gl_init, so a caller that sees 1 also sees
// everything the start has set up.
int pica_gl_active() {
    return pgl.state.load(std::memory_order_acquire) == 1;
}

// pica_gl_init asks this once, at its end, before reading the saved programs, so it must be set
// earlier to have a say in that.
void pica_gl_set_cache_files(int on) {
    pgl.cache_files.store(on ? 1 : 0);
}

void pica_gl_save_cache() {
    // The compile thread's idle save may be writing: the change is asked
    // under the cache's lock, so the save at shut-down returns only once
    // the file is whole.
    if (pica_gl_active()) pica_gl_cache_write(true);
}

// Asks for the names one at a time, since a core profile no longer gives the single extension
// string. Whole names are compared, so a longer name with the same beginning does not match.
static bool has_extension(const char* name) {
    GLint n = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; i++) {
        const char* e = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
        if (e && std::strcmp(e, name) == 0) return true;
    }
    return false;
}

// Drops the driver's chatter at notification level and prints the rest. Installed only when
// debugging is on.
static void APIENTRY pica_gl_debug_message(GLenum, GLenum type, GLuint, GLenum severity, GLsizei, const GLchar* message,
                                           const void*) {
    if (severity == GL_DEBUG_SEVERITY_NOTIFICATION) return;
    pica_printf("pica_gl: OpenGL says (type %#x): %s\n", type, message);
}

static u32 compile(const char* label, u32 kind, const char* header, const char* source) {
    return pgl.host.compile_shader ? pgl.host.compile_shader(label, kind, header, source) : 0;
}

static u32 link(const char* label, u32 vertex, u32 fragment) {
    return pgl.host.program_from_shaders ? pgl.host.program_from_shaders(label, vertex, fragment) : 0;
}

// Measures which window depth the driver gives a clip-space z, passed as GLSL text, with w = 1. A
// shader writes gl_FragCoord.z into a small float texture and one pixel is read back. Returns -1
// if any step fails, which no real depth can be mistaken for.
float pica_gl_depth_test_point(const char* z) {
    // The three vertices come from gl_VertexID alone: 0, 1 and 2 give (-1, -1), (3, -1) and (-1,
    // 3), one triangle that covers the whole viewport.
    char vs[512];
    std::snprintf(vs, sizeof vs,
                  "#version 330 core\nvoid main() { vec2 p = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1)) * "
                  "4.0 - 1.0; gl_Position = vec4(p, %s, 1.0); }\n",
                  z);
    const char* fs = "#version 330 core\nout vec4 o;\nvoid main() { o = vec4(gl_FragCoord.z); }\n";
    const u32 v = compile("depth test", GL_VERTEX_SHADER, nullptr, vs);
    const u32 f = v ? compile("depth test", GL_FRAGMENT_SHADER, nullptr, fs) : 0;
    const u32 program = (v && f) ? link("depth test", v, f) : 0;
    // Once linked, the program no longer needs the shader objects, and if one step failed the
    // other's shader is still released here.
    if (v) glDeleteShader(v);
    if (f) glDeleteShader(f);
    if (!program) return -1.0f;
    GLint viewport[4] = {};
    // The viewport is the one setting put back to its old value; the bindings used are left at 0.
    glGetIntegerv(GL_VIEWPORT, viewport);
    GLuint tex = 0, fbo = 0, vao = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 4, 4, 0, GL_RED, GL_FLOAT, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    float value = -1.0f;
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        // A core profile refuses to draw without a vertex array object, even though the shader
        // reads no attributes.
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glViewport(0, 0, 4, 4);
        glUseProgram(program);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glReadPixels(1, 1, 1, 1, GL_RED, GL_FLOAT, &value);
        glUseProgram(0);
        glBindVertexArray(0);
        glDeleteVertexArrays(1, &vao);
    }
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &tex);
    glDeleteProgram(program);
    // An error anywhere above makes the value read back worthless.
    if (glGetError() != GL_NO_ERROR) return -1.0f;
    return value;
}

// FNV-1a 64 with an extra xor-shift after each multiply.
static u64 source_hash(u64 h, const char* s) {
    // The hash so far comes in as h, so several sources can be chained. A null string leaves it
    // unchanged.
    for (; s && *s; s++) {
        h = (h ^ static_cast<u8>(*s)) * 0x100000001B3ull;
        h ^= h >> 31;
    }
    return h;
}

// Decides whether clip-space z can run from 0 to 1 or must keep OpenGL's -1 to 1, and leaves the
// context set to match pgl.clip_control. It measures the effect instead of relying on the offer
// alone.
static void clip_control_probe() {
    const bool offered = (pgl.version > 44 || has_extension("GL_ARB_clip_control")) && glClipControl;
    pgl.clip_control = false;
    if (!offered) return;
    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    pgl.clip_control = true;
    // A value in the environment settles it without the test: 0 goes back to OpenGL's range, any
    // other number keeps the new one.
    if (const char* s = plat::env_get("VXN_GL_CLIP_CONTROL")) {
        if (std::atoi(s) == 0) {
            glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
            pgl.clip_control = false;
        }
        return;
    }
    const float quarter = pica_gl_depth_test_point("0.25");
    // A test that could not run proves nothing against the driver, so glClipControl stays on.
    if (quarter < 0.0f) {
        pica_printf("pica_gl: glClipControl: its depth could not be tested\n");
        return;
    }
    // With the range 0 to 1 in effect, z = 0.25 comes out as 0.25. If the call had no effect it
    // would be 0.25 * 0.5 + 0.5 = 0.625.
    if (quarter < 0.24f || quarter > 0.26f) {
        glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        // In OpenGL's own range -0.5 should give 0.25 again. The value is only printed and does
        // not change the decision.
        const float half = pica_gl_depth_test_point("-0.5");
        pica_printf(
            "pica_gl: glClipControl: a test point's depth was %.3f, not 0.250: OpenGL's depth range "
            "instead (%.3f)\n",
            quarter, half);
        pgl.clip_control = false;
    }
}

// Creates a texture view of a buffer and leaves it bound on its unit, then makes unit 0 active
// again for the code that follows. The unit has to match the sampler's place in
// pica_gl_bind_program_slots.
static u32 make_buffer_texture(u32 unit, GLenum format, u32 buffer) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_BUFFER, t);
    glTexBuffer(GL_TEXTURE_BUFFER, format, buffer);
    glActiveTexture(GL_TEXTURE0);
    return t;
}

// Creates the buffer for draw data, mapped for good where the driver allows it. In that case
// pgl.draw_map is set; if it stays null, the buffer is an ordinary one to be mapped for each draw.
static void make_draw_buffer() {
    const bool storage = (pgl.version >= 44 || has_extension("GL_ARB_buffer_storage")) &&
                         !plat::env_get("VXN_GL_NO_PERSISTENT") && glBufferStorage;
    // Persistent lets the mapping stay while the GPU reads the buffer; coherent makes writes
    // visible without an explicit flush.
    const GLbitfield flags = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;  // 0xC2
    const auto size = static_cast<GLsizeiptr>(pgl.draw_size);
    glGenBuffers(1, &pgl.draw_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, pgl.draw_buffer);
    if (storage) {
        // Old errors are cleared first, so that the check below speaks of glBufferStorage alone.
        while (glGetError() != GL_NO_ERROR) {
        }
        glBufferStorage(GL_ARRAY_BUFFER, size, nullptr, flags);
        if (glGetError() == GL_NO_ERROR) pgl.draw_map = glMapBufferRange(GL_ARRAY_BUFFER, 0, size, flags);
        if (!pgl.draw_map) {
            while (glGetError() != GL_NO_ERROR) {
            }
            // Storage from glBufferStorage is immutable and glBufferData would fail on it, so the
            // fallback needs a new buffer object.
            glBindBuffer(GL_ARRAY_BUFFER, 0);
            glDeleteBuffers(1, &pgl.draw_buffer);
            glGenBuffers(1, &pgl.draw_buffer);
            glBindBuffer(GL_ARRAY_BUFFER, pgl.draw_buffer);
        }
    }
    if (!pgl.draw_map) glBufferData(GL_ARRAY_BUFFER, size, nullptr, GL_STREAM_DRAW);
}

static void make_objects() {
    make_draw_buffer();
    // A: CPU-shaded vertices in the PicaVertex layout.
    static const struct { int size, offset; } attrs[6] = {{4, 0}, {4, 16}, {4, 32}, {3, 48}, {4, 60}, {3, 76}};
    glGenVertexArrays(1, &pgl.vao_cpu);
    glBindVertexArray(pgl.vao_cpu);
    glBindBuffer(GL_ARRAY_BUFFER, pgl.draw_buffer);
    // The element buffer binding is part of the vertex array object, so it is set while that
    // object is bound. The later one needs its own.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, pgl.draw_buffer);
    for (u32 i = 0; i < 6; i++) {
        glEnableVertexAttribArray(i);
        // A vertex is 88 bytes: the sizes are in floats and the offsets in bytes, so the last
        // attribute ends at 76 + 3 * 4 = 88.
        glVertexAttribPointer(i, attrs[i].size, GL_FLOAT, GL_FALSE, 88,
                              reinterpret_cast<const void*>(static_cast<uintptr_t>(attrs[i].offset)));
    }
    // B: GPU vertex shading reads the draw data through buffer textures.
    glGenVertexArrays(1, &pgl.vao_gpu);
    glBindVertexArray(pgl.vao_gpu);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, pgl.draw_buffer);
    glBindVertexArray(0);
    glGenBuffers(1, &pgl.lut_buffer);
    glBindBuffer(GL_TEXTURE_BUFFER, pgl.lut_buffer);
    // 0x6200 bytes are 6272 texels of the 32-bit view made below; the program buffer's 0x4200
    // bytes are 4224.
    glBufferData(GL_TEXTURE_BUFFER, 0x6200, nullptr, GL_DYNAMIC_DRAW);
    glGenBuffers(1, &pgl.prog_buffer);
    glBindBuffer(GL_TEXTURE_BUFFER, pgl.prog_buffer);
    glBufferData(GL_TEXTURE_BUFFER, 0x4200, nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
    pgl.lut_tex = make_buffer_texture(3, GL_R32UI, pgl.lut_buffer);
    pgl.prog_tex = make_buffer_texture(4, GL_R32UI, pgl.prog_buffer);
    // Two views of the same draw buffer, one in steps of four floats and one in 32-bit words: byte
    // offset 64 is texel 4 in the first and texel 16 in the second.
    pgl.attr_tex = make_buffer_texture(5, GL_RGBA32F, pgl.draw_buffer);
    pgl.raw_tex = make_buffer_texture(6, GL_R32UI, pgl.draw_buffer);
    const u32 white_pixel = 0xFFFFFFFFu;
    glGenTextures(1, &pgl.white);
    glBindTexture(GL_TEXTURE_2D, pgl.white);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, &white_pixel);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &pgl.read_fbo);
    glGenFramebuffers(1, &pgl.draw_fbo);
    glGenQueries(64, pgl.queries);
    // The reverse of OpenGL's default, where counter-clockwise triangles face the front.
    glFrontFace(GL_CW);
}

// Compiles and links the generic programs that draws fall back on. The pass-through pair is
// required and its failure ends the start; the interpreter pair is optional. Index 1 is the
// variant without depth writes.
static int build_programs() {
    char header[2048];
    pica_gl_spec_header(header, 0, nullptr);
    pgl.frag[0] = compile("pica", GL_FRAGMENT_SHADER, header, pica_gl_fragment_source());
    pica_gl_spec_header(header, 1, nullptr);
    pgl.frag[1] = compile("pica (no depth write)", GL_FRAGMENT_SHADER, header, pica_gl_fragment_source());
    char vheader[128];
    // pgl.clip_z becomes the body of the CLIP_Z macro, so it must be chosen before this. With
    // "(2.0 * (z) - (w))", z = 0.25 and w = 1 give -0.5, which OpenGL's range turns back into
    // depth 0.25.
    std::snprintf(vheader, sizeof vheader, "#version 330 core\n#define UNROLL\n#define CLIP_Z(z, w) %s", pgl.clip_z);
    pgl.vert_pass = compile("pica", GL_VERTEX_SHADER, vheader, pica_gl_passthrough_source());
    pgl.vert_interp = compile("pica_vs", GL_VERTEX_SHADER, vheader, pica_gl_interpreter_source());
    if (!pgl.frag[0] || !pgl.frag[1] || !pgl.vert_pass) return -1;
    for (int d = 0; d < 2; d++) {
        pgl.prog_pass[d] = link("pica", pgl.vert_pass, pgl.frag[d]);
        if (!pgl.prog_pass[d]) return -1;
        pica_gl_bind_program_slots(pgl.prog_pass[d]);
        if (pgl.vert_interp) {
            pgl.prog_interp[d] = link("pica_vs", pgl.vert_interp, pgl.frag[d]);
            if (pgl.prog_interp[d]) pica_gl_bind_program_slots(pgl.prog_interp[d]);
        }
    }
    // Vertex shading on the GPU needs both depth variants, as a draw may ask for either.
    pgl.gpu_vs = pgl.prog_interp[0] && pgl.prog_interp[1] && !plat::env_get("VXN_GL_CPU_VS");
    return 0;
}

// Joins everything a saved binary depends on: the translator's version, the hash of the three
// sources, the depth formula and the driver's own strings. The formula is listed apart because it
// enters through the header and not through the hashed sources.
static void form_identity() {
    u64 h = 0xCBF29CE484222325ull;
    h = source_hash(h, pica_gl_passthrough_source());
    h = source_hash(h, pica_gl_fragment_source());
    h = source_hash(h, pica_gl_interpreter_source());
    const char* version = vsgen_cache_version();
    auto text = [](GLenum name) {
        const char* s = reinterpret_cast<const char*>(glGetString(name));
        return s ? s : "";
    };
    // Zeroes the whole array, so the bytes after the text do not vary from run to run.
    std::memset(pgl.identity, 0, sizeof pgl.identity);
    std::snprintf(pgl.identity, sizeof pgl.identity, "%s|%016llx|%s|%s|%s|%s", version,
                  static_cast<unsigned long long>(h), pgl.clip_z, text(GL_VENDOR), text(GL_RENDERER), text(GL_VERSION));
}

// Starts the renderer on the calling thread. Returns 0 once it is running and -1 on failure.
int pica_gl_init() {
    int expected = -1;
    // Only the caller that moves the state from -1 to 0 does the work. Another gets 0 if the
    // renderer already runs, else -1, also while a start is under way. After a failure the state
    // stays 0, so the start is not tried again.
    if (!pgl.state.compare_exchange_strong(expected, 0)) return pgl.state.load() == 1 ? 0 : -1;
    if (!pgl.host.bind_renderer_context || pgl.host.bind_renderer_context() != 0) {
        pica_printf("pica_gl: no context for the renderer\n");
        return -1;
    }
    const char* missing = nullptr;
    // Needs the context bound above, since the OpenGL entry points are looked up for it, and must
    // precede every GL call below.
    if (!pica_gl_load_calls(pgl.host.proc_address, &missing)) {
        pica_printf("pica_gl: OpenGL lacks %s\n", missing);
        return -1;
    }
    pgl.thread = plat::thread_id();
    pgl.profiling = plat::env_get("VXN_GL_PROF") != nullptr;
    pgl.debug = plat::env_get("VXN_GL_DEBUG") != nullptr;
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Version 4.6 becomes 46, which the comparisons here rely on.
    pgl.version = major * 10 + minor;
    if (pgl.debug && glDebugMessageCallback) {
        glEnable(GL_DEBUG_OUTPUT);
        // Makes the driver report inside the call that caused the message, so a breakpoint in the
        // callback shows the culprit.
        glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
        glDebugMessageCallback(pica_gl_debug_message, nullptr);
    }
    // Must run before clip_z is chosen and the shaders are compiled, as both follow from its
    // result.
    clip_control_probe();
    if (pgl.version >= 46 || has_extension("GL_EXT_texture_filter_anisotropic") ||
        has_extension("GL_ARB_texture_filter_anisotropic")) {
        float a = 1.0f;
        glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &a);
        pgl.max_aniso = a < 2.0f ? 1.0f : a;
    }
    GLint formats = 0;
    if (pgl.version >= 41 || has_extension("GL_ARB_get_program_binary"))
        glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    // A driver may offer the calls and still support no format, in which case there is nothing to
    // save or load.
    pgl.binaries = formats > 0 && glGetProgramBinary && glProgramBinary && glProgramParameteri;
    pgl.clip_z = pgl.clip_control ? "(z)" : "(2.0 * (z) - (w))";
    pgl.specialise = plat::env_get("VXN_VK_NOSPEC") == nullptr;
    if (build_programs() != 0) return -1;
    GLint align = 0, texels = 0;
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
    pgl.ubo_align = align < 16 ? 16 : align;
    glGetIntegerv(GL_MAX_TEXTURE_BUFFER_SIZE, &texels);
    // raw_tex sees the draw buffer as 4-byte texels, so bytes beyond the texel limit could not be
    // read through it. A limit of 65536 texels cuts the buffer to 262144 bytes; the result is
    // rounded down to a multiple of 256.
    if (texels > 0 && static_cast<u64>(texels) * 4 < pgl.draw_size)
        pgl.draw_size = (static_cast<size_t>(texels) * 4) & ~static_cast<size_t>(255);
    make_objects();
    // Catches an error left by any of the calls above that did not check for itself.
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        pica_printf("pica_gl: OpenGL error %#x starting\n", error);
        return -1;
    }
    // Waits until the driver has carried out the whole start, so the shaders and objects are
    // complete before state 1 announces them.
    glFinish();
    form_identity();
    pgl.state.store(1, std::memory_order_release);
    pica_printf(
        "pica_gl: hardware renderer on (OpenGL %d.%d, %s depth range, vertex shaders on the %s, %s fragment "
        "shaders, program binaries %s, draw data %s)\n",
        pgl.version / 10, pgl.version % 10, pgl.clip_control ? "Vulkan's" : "OpenGL's", pgl.gpu_vs ? "GPU" : "CPU",
        pgl.specialise ? "specialized" : "generic", pgl.binaries ? "kept" : "unavailable",
        pgl.draw_map ? "mapped for good" : "mapped per draw");
    // Comes after form_identity, because the identity decides whether saved binaries belong to
    // this build and driver.
    if (pgl.cache_files.load() && !plat::env_get("VXN_NO_PRELOAD")) pica_gl_cache_read();
    return 0;
}
