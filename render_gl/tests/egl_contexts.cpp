// Surfaceless EGL contexts on Mesa standing in for the presenter's.
#include "egl_contexts.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// This code creates three OpenGL core contexts that share objects, and wraps them in the table of
// callbacks the renderer works through. egl_contexts_make() has to succeed first: it fills the
// display and context variables that the bind callbacks read. The first context settles the OpenGL
// version and the other two must match it. Shader and program building looks up its GL functions
// at each call and works on whichever context is current on the calling thread.
EGLDisplay display = EGL_NO_DISPLAY;
// Index 0 is the presenter's context, 1 the renderer's and 2 the compile worker's.
EGLContext contexts[3] = {EGL_NO_CONTEXT, EGL_NO_CONTEXT, EGL_NO_CONTEXT};

template <typename F>
F proc(const char* name) {
    return reinterpret_cast<F>(eglGetProcAddress(name));
}

// The version is both input and output. At 0 the list is tried from the top and the version that
// worked is stored; otherwise only that version is tried. 46 is split into major 4 and minor 6.
EGLContext make(EGLConfig config, EGLContext share, int* version) {
    static const int versions[] = {46, 45, 43, 42, 41, 40, 33};
    for (int v : versions) {
        if (version && *version && v != *version) continue;
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     v / 10,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     v % 10,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};
        EGLContext c = eglCreateContext(display, config, share, attributes);
        if (c != EGL_NO_CONTEXT) {
            if (version) *version = v;
            return c;
        }
    }
    return EGL_NO_CONTEXT;
}

int bind(int which) {
    // egl_contexts_make() does not check the second and third contexts, so a failure to create one
    // is reported here, at the first bind.
    if (contexts[which] == EGL_NO_CONTEXT) return -1;
    return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, contexts[which]) ? 0 : -1;
}

int bind_renderer() {
    return bind(1);
}
int bind_compile() {
    return bind(2);
}
void* lookup(const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

u32 compile_shader(const char* label, u32 kind, const char* header, const char* source) {
    std::string text;
    if (header) {
        const char* rest = std::strchr(source, '\n');
        text = std::string(header) + "\n#define VARYING(n)\n#define gl_VertexIndex gl_VertexID\n#line 2\n" +
               (rest ? rest + 1 : "");
    } else {
        text = source;
    }
    auto create = proc<PFNGLCREATESHADERPROC>("glCreateShader");
    auto src = proc<PFNGLSHADERSOURCEPROC>("glShaderSource");
    auto comp = proc<PFNGLCOMPILESHADERPROC>("glCompileShader");
    auto iv = proc<PFNGLGETSHADERIVPROC>("glGetShaderiv");
    auto info = proc<PFNGLGETSHADERINFOLOGPROC>("glGetShaderInfoLog");
    auto del = proc<PFNGLDELETESHADERPROC>("glDeleteShader");
    const u32 s = create(kind);
    const char* p = text.c_str();
    src(s, 1, &p, nullptr);
    comp(s);
    GLint ok = 0;
    iv(s, GL_COMPILE_STATUS, &ok);
    if (ok) return s;
    char log[2048] = {};
    info(s, sizeof log, nullptr, log);
    std::fprintf(stderr, "video: OpenGL %s %s shader: %s\n", label, kind == GL_VERTEX_SHADER ? "vertex" : "fragment",
                 log);
    del(s);
    return 0;
}

// The shaders stay attached and are not deleted here, so they remain the caller's. A result of 0
// means the link failed and its log was printed.
u32 program_from_shaders(const char* label, u32 vertex, u32 fragment) {
    auto create = proc<PFNGLCREATEPROGRAMPROC>("glCreateProgram");
    auto attach = proc<PFNGLATTACHSHADERPROC>("glAttachShader");
    auto linkp = proc<PFNGLLINKPROGRAMPROC>("glLinkProgram");
    auto iv = proc<PFNGLGETPROGRAMIVPROC>("glGetProgramiv");
    auto info = proc<PFNGLGETPROGRAMINFOLOGPROC>("glGetProgramInfoLog");
    auto del = proc<PFNGLDELETEPROGRAMPROC>("glDeleteProgram");
    const u32 p = create();
    attach(p, vertex);
    attach(p, fragment);
    linkp(p);
    GLint ok = 0;
    iv(p, GL_LINK_STATUS, &ok);
    if (ok) return p;
    char log[2048] = {};
    info(p, sizeof log, nullptr, log);
    std::fprintf(stderr, "video: OpenGL %s program: %s\n", label, log);
    del(p);
    return 0;
}

}  // namespace

int egl_contexts_make() {
    auto get_display = proc<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
    if (!get_display) {
        std::fprintf(stderr, "egl: no eglGetPlatformDisplayEXT\n");
        return -1;
    }
    display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    // The order matters, since the display must be initialised before use. EGL's default API is
    // OpenGL ES, so desktop OpenGL is bound before any context is created.
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API)) {
        std::fprintf(stderr, "egl: no surfaceless display\n");
        return -1;
    }
    // The surface type is given because EGL otherwise looks for configs that support windows.
    const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint n = 0;
    if (!eglChooseConfig(display, want, &config, 1, &n) || n < 1) {
        std::fprintf(stderr, "egl: no OpenGL config\n");
        return -1;
    }
    int version = 0;
    contexts[0] = make(config, EGL_NO_CONTEXT, &version);
    if (contexts[0] == EGL_NO_CONTEXT) {
        std::fprintf(stderr, "egl: no OpenGL core context\n");
        return -1;
    }
    // Both share with the first context, so textures, shaders and programs made in one can be used
    // in the others.
    contexts[1] = make(config, contexts[0], &version);
    contexts[2] = make(config, contexts[0], &version);
    return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, contexts[0]) ? 0 : -1;
}

PicaGlHost egl_contexts_host() {
    PicaGlHost h{};
    h.bind_renderer_context = bind_renderer;
    h.bind_compile_context = bind_compile;
    h.proc_address = lookup;
    h.compile_shader = compile_shader;
    h.program_from_shaders = program_from_shaders;
    h.has_context = [] { return eglGetCurrentContext() != EGL_NO_CONTEXT ? 1 : 0; };
    return h;
}
