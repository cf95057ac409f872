// OpenGL for the presenter and the renderer: the core profile's own header
// without its prototypes, one pointer per entry point in namespace glfn,
// named as the entry point, and the loader and shader building that both
// use. The pointers are process-wide: the three contexts of the presenter
// (its own, the renderer's and the renderer's compile worker's) share them.
//
// Code that calls OpenGL writes `using namespace glfn;` and calls the entry
// points by their names. Tests may point any of these at fakes.
#pragma once
#include <GL/glcorearb.h>

#include <cstddef>

#include "platform/types.h"

// Every entry point the system loads, in the order of the load (all are
// required; the features that want more look those up themselves).
#define VIDEO_GL_FUNCTIONS(X)                                        \
    X(PFNGLGETSTRINGPROC, glGetString)                               \
    X(PFNGLGETSTRINGIPROC, glGetStringi)                             \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                           \
    X(PFNGLGETERRORPROC, glGetError)                                 \
    X(PFNGLVIEWPORTPROC, glViewport)                                 \
    X(PFNGLDEPTHRANGEPROC, glDepthRange)                             \
    X(PFNGLSCISSORPROC, glScissor)                                   \
    X(PFNGLENABLEPROC, glEnable)                                     \
    X(PFNGLDISABLEPROC, glDisable)                                   \
    X(PFNGLBLENDFUNCPROC, glBlendFunc)                               \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)               \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)       \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                             \
    X(PFNGLCOLORMASKPROC, glColorMask)                               \
    X(PFNGLDEPTHMASKPROC, glDepthMask)                               \
    X(PFNGLDEPTHFUNCPROC, glDepthFunc)                               \
    X(PFNGLSTENCILFUNCPROC, glStencilFunc)                           \
    X(PFNGLSTENCILOPPROC, glStencilOp)                               \
    X(PFNGLSTENCILMASKPROC, glStencilMask)                           \
    X(PFNGLCULLFACEPROC, glCullFace)                                 \
    X(PFNGLFRONTFACEPROC, glFrontFace)                               \
    X(PFNGLCLEARCOLORPROC, glClearColor)                             \
    X(PFNGLCLEARDEPTHPROC, glClearDepth)                             \
    X(PFNGLCLEARSTENCILPROC, glClearStencil)                         \
    X(PFNGLCLEARPROC, glClear)                                       \
    X(PFNGLCLEARBUFFERFVPROC, glClearBufferfv)                       \
    X(PFNGLCLEARBUFFERFIPROC, glClearBufferfi)                       \
    X(PFNGLFINISHPROC, glFinish)                                     \
    X(PFNGLFLUSHPROC, glFlush)                                       \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                           \
    X(PFNGLREADPIXELSPROC, glReadPixels)                             \
    X(PFNGLREADBUFFERPROC, glReadBuffer)                             \
    X(PFNGLDRAWBUFFERPROC, glDrawBuffer)                             \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                             \
    X(PFNGLDRAWELEMENTSPROC, glDrawElements)                         \
    X(PFNGLDRAWELEMENTSBASEVERTEXPROC, glDrawElementsBaseVertex)     \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                           \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                     \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                           \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                       \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                             \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                       \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                       \
    X(PFNGLTEXPARAMETERFPROC, glTexParameterf)                       \
    X(PFNGLTEXPARAMETERFVPROC, glTexParameterfv)                     \
    X(PFNGLTEXBUFFERPROC, glTexBuffer)                               \
    X(PFNGLGENERATEMIPMAPPROC, glGenerateMipmap)                     \
    X(PFNGLCOPYTEXSUBIMAGE2DPROC, glCopyTexSubImage2D)               \
    X(PFNGLGENSAMPLERSPROC, glGenSamplers)                           \
    X(PFNGLDELETESAMPLERSPROC, glDeleteSamplers)                     \
    X(PFNGLBINDSAMPLERPROC, glBindSampler)                           \
    X(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri)               \
    X(PFNGLSAMPLERPARAMETERFPROC, glSamplerParameterf)               \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                   \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)             \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                   \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)         \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)     \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                   \
    X(PFNGLDRAWBUFFERSPROC, glDrawBuffers)                           \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                             \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                       \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                             \
    X(PFNGLBINDBUFFERBASEPROC, glBindBufferBase)                     \
    X(PFNGLBINDBUFFERRANGEPROC, glBindBufferRange)                   \
    X(PFNGLBUFFERDATAPROC, glBufferData)                             \
    X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                       \
    X(PFNGLMAPBUFFERRANGEPROC, glMapBufferRange)                     \
    X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer)                           \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                   \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)             \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                   \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)   \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray) \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)           \
    X(PFNGLVERTEXATTRIBIPOINTERPROC, glVertexAttribIPointer)         \
    X(PFNGLCREATESHADERPROC, glCreateShader)                         \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                         \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                       \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                           \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                 \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                         \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                       \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                         \
    X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)             \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                           \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                         \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)               \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                       \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                             \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)             \
    X(PFNGLGETUNIFORMBLOCKINDEXPROC, glGetUniformBlockIndex)         \
    X(PFNGLUNIFORMBLOCKBINDINGPROC, glUniformBlockBinding)           \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                               \
    X(PFNGLUNIFORM4FVPROC, glUniform4fv)                             \
    X(PFNGLFENCESYNCPROC, glFenceSync)                               \
    X(PFNGLCLIENTWAITSYNCPROC, glClientWaitSync)                     \
    X(PFNGLWAITSYNCPROC, glWaitSync)                                 \
    X(PFNGLDELETESYNCPROC, glDeleteSync)                             \
    X(PFNGLGENQUERIESPROC, glGenQueries)                             \
    X(PFNGLDELETEQUERIESPROC, glDeleteQueries)                       \
    X(PFNGLBEGINQUERYPROC, glBeginQuery)                             \
    X(PFNGLENDQUERYPROC, glEndQuery)                                 \
    X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)                 \
    X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)

namespace glfn {
#define VIDEO_GL_DECLARE(type, name) extern type name;
VIDEO_GL_FUNCTIONS(VIDEO_GL_DECLARE)
#undef VIDEO_GL_DECLARE
}  // namespace glfn

// The names of the entry points in load order, and their number.
const char* const* video_gl_function_names(size_t* count);

// Looks every entry point up with SDL's OpenGL lookup (a current context
// needed): 1 when all were found and the version was read; 0 with the
// first missing name in *missing (the pointers found before it kept).
int video_gl_load(const char** missing);
// The same through another lookup (tests).
int video_gl_load_with(void* (*lookup)(const char* name), const char** missing);
// The current context's version, major x 10 + minor (0 before a load).
int video_gl_version();
// Whether the current context lists the extension (exactly that name).
bool video_gl_has_extension(const char* name);

// Shaders: kind GL_VERTEX_SHADER or GL_FRAGMENT_SHADER. With a header, it
// replaces the source's first line (its version line), followed by the
// lines that let sources written for Vulkan too compile here (VARYING(n)
// empty, gl_VertexIndex as gl_VertexID) and numbered as in the source
// file; without one the source is given as it is. 0 on failure, with the
// driver's log printed.
u32 video_gl_compile_shader(const char* label, u32 kind, const char* header, const char* source);
u32 video_gl_program_from_shaders(const char* label, u32 vertex, u32 fragment);
// Both shaders and the program; the shaders are deleted whatever happens.
u32 video_gl_program(const char* label, const char* header, const char* vertex, const char* fragment);
