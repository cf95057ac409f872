/*
 * Fills the function pointers in glfn through a lookup callback and then reads the context's
 * version, so that other code can call OpenGL by its usual names. The pointers and the version are
 * global state, and a load with a context current has to come before the shader functions, which
 * call through those pointers. The rest turns GLSL text into programs: both stages are compiled,
 * linked and their shader objects deleted again. A failure there comes back as 0, with the
 * driver's log printed as one line if compiling or linking failed.
 */
#include <SDL.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "video/gl/gl.h"

namespace glfn {
// The same list is expanded here, into function_names and into the lookups of the loader, so all
// three keep one order.
#define VIDEO_GL_DEFINE(type, name) type name = nullptr;
VIDEO_GL_FUNCTIONS(VIDEO_GL_DEFINE)
#undef VIDEO_GL_DEFINE
}  // namespace glfn

using namespace glfn;

namespace {

#define VIDEO_GL_NAME(type, name) #name,
const char* const function_names[] = {VIDEO_GL_FUNCTIONS(VIDEO_GL_NAME)};
#undef VIDEO_GL_NAME
constexpr size_t function_count = sizeof function_names / sizeof function_names[0];
// A longer or shorter list stops the build here until this number is changed with it.
static_assert(function_count == 105, "the loader's list of entry points");

int g_version = 0;

// A driver's log as one line: its lines joined by "; ", the last newline gone.
std::string one_line(const char* text) {
    // For example "a\r\nb\n" becomes "a; b; ", and the trim at the end leaves "a; b".
    std::string joined;
    for (const char* p = text; *p; p++) {
        if (*p == '\n') {
            joined += "; ";
        } else if (*p != '\r') {
            joined += *p;
        }
    }
    while (!joined.empty() && (joined.back() == ' ' || joined.back() == ';')) joined.pop_back();
    return joined;
}

void* sdl_lookup(const char* name) {
    return SDL_GL_GetProcAddress(name);
}

// The lines between a header and the source's second line.
constexpr const char* shader_bridge = "\n#define VARYING(n)\n#define gl_VertexIndex gl_VertexID\n#line 2\n";
constexpr int info_log_limit = 2048;

}  // namespace

const char* const* video_gl_function_names(size_t* count) {
    *count = function_count;
    return function_names;
}

int video_gl_load(const char** missing) {
    return video_gl_load_with(sdl_lookup, missing);
}

int video_gl_load_with(void* (*lookup)(const char* name), const char** missing) {
    size_t i = 0;
// i moves on only after a hit, so at a miss it is the index of the name that failed. The pointers
// found before the miss stay set, and g_version keeps its old value.
#define VIDEO_GL_LOAD(type, name)                  \
    if (void* p = lookup(#name)) {                 \
        name = reinterpret_cast<type>(p);          \
        i++;                                       \
    } else {                                       \
        if (missing) *missing = function_names[i]; \
        return 0;                                  \
    }
    VIDEO_GL_FUNCTIONS(VIDEO_GL_LOAD)
#undef VIDEO_GL_LOAD
    GLint major = 0, minor = 0;
    // These two calls already use the pointers just loaded. A context older than 3.0 does not know
    // the queries, leaves the zeros and so gives version 0.
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    g_version = major * 10 + minor;
    if (missing) *missing = nullptr;
    return 1;
}

int video_gl_version() {
    return g_version;
}

bool video_gl_has_extension(const char* name) {
    if (!name || !glGetIntegerv || !glGetStringi) return false;
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; i++) {
        const GLubyte* s = glGetStringi(GL_EXTENSIONS, GLuint(i));
        if (s && std::strcmp(reinterpret_cast<const char*>(s), name) == 0) return true;
    }
    return false;
}

u32 video_gl_compile_shader(const char* label, u32 kind, const char* header, const char* source) {
    GLuint shader = glCreateShader(kind);
    if (!shader) return 0;
    if (header) {
        const char* newline = std::strchr(source, '\n');
        const char* parts[3] = {header, shader_bridge, newline ? newline + 1 : source};
        glShaderSource(shader, 3, parts, nullptr);
    } else {
        glShaderSource(shader, 1, &source, nullptr);
    }
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    char text[info_log_limit] = {};
    glGetShaderInfoLog(shader, sizeof text, nullptr, text);
    log_printf("video: OpenGL %s %s shader: %s\n", label, kind == GL_VERTEX_SHADER ? "vertex" : "fragment",
               one_line(text).c_str());
    glDeleteShader(shader);
    return 0;
}

u32 video_gl_program_from_shaders(const char* label, u32 vertex, u32 fragment) {
    GLuint program = glCreateProgram();
    if (!program) return 0;
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == GL_TRUE) return program;
    char text[info_log_limit] = {};
    glGetProgramInfoLog(program, sizeof text, nullptr, text);
    log_printf("video: OpenGL %s program: %s\n", label, one_line(text).c_str());
    glDeleteProgram(program);
    return 0;
}

u32 video_gl_program(const char* label, const char* header, const char* vertex, const char* fragment) {
    u32 vs = video_gl_compile_shader(label, GL_VERTEX_SHADER, header, vertex);
    if (!vs) return 0;
    u32 fs = video_gl_compile_shader(label, GL_FRAGMENT_SHADER, header, fragment);
    if (!fs) {
        glDeleteShader(vs);
        return 0;
    }
    u32 program = video_gl_program_from_shaders(label, vs, fs);
    // A shader still attached to a program is only marked for deletion and goes when the program
    // does, so this is right after a good link too.
    glDeleteShader(vs);
    glDeleteShader(fs);
    return program;
}
