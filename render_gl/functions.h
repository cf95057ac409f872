// The OpenGL entry points the renderer calls: the core profile's header
// without prototypes, one pointer per entry point in namespace pglfn, looked
// up through the presenter's lookup (PicaGlHost::proc_address) on the
// renderer's context. The optional ones (clip control, debug output, program
// binaries, buffer storage, sampler float vectors) may stay null.
#pragma once
#include <GL/glcorearb.h>

#include "platform/types.h"

// Lists the entry points once as X(type, name) and lets each user choose what X makes of an entry:
// the extern declarations below, and the definitions and the loading in functions.cpp. A new call
// therefore needs only one line here. The type must be the PFN typedef belonging to the name,
// because the loader casts the looked-up address to it and the compiler cannot notice a wrong
// pairing. The order decides which name is reported when several are missing. The pointers start
// null, so pica_gl_load_calls must succeed before the renderer calls through them.
#define PICA_GL_REQUIRED(X)                                        \
    X(PFNGLGETSTRINGPROC, glGetString)                             \
    X(PFNGLGETSTRINGIPROC, glGetStringi)                           \
    X(PFNGLGETINTEGERVPROC, glGetIntegerv)                         \
    X(PFNGLGETFLOATVPROC, glGetFloatv)                             \
    X(PFNGLGETERRORPROC, glGetError)                               \
    X(PFNGLVIEWPORTPROC, glViewport)                               \
    X(PFNGLENABLEPROC, glEnable)                                   \
    X(PFNGLDISABLEPROC, glDisable)                                 \
    X(PFNGLFRONTFACEPROC, glFrontFace)                             \
    X(PFNGLFINISHPROC, glFinish)                                   \
    X(PFNGLFLUSHPROC, glFlush)                                     \
    X(PFNGLREADPIXELSPROC, glReadPixels)                           \
    X(PFNGLDRAWARRAYSPROC, glDrawArrays)                           \
    X(PFNGLDRAWELEMENTSPROC, glDrawElements)                       \
    X(PFNGLDRAWELEMENTSBASEVERTEXPROC, glDrawElementsBaseVertex)   \
    X(PFNGLGENTEXTURESPROC, glGenTextures)                         \
    X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                   \
    X(PFNGLBINDTEXTUREPROC, glBindTexture)                         \
    X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                     \
    X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                           \
    X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                     \
    X(PFNGLGENERATEMIPMAPPROC, glGenerateMipmap)                   \
    X(PFNGLPIXELSTOREIPROC, glPixelStorei)                         \
    X(PFNGLGENSAMPLERSPROC, glGenSamplers)                         \
    X(PFNGLDELETESAMPLERSPROC, glDeleteSamplers)                   \
    X(PFNGLBINDSAMPLERPROC, glBindSampler)                         \
    X(PFNGLSAMPLERPARAMETERIPROC, glSamplerParameteri)             \
    X(PFNGLSAMPLERPARAMETERFPROC, glSamplerParameterf)             \
    X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                     \
    X(PFNGLTEXBUFFERPROC, glTexBuffer)                             \
    X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                 \
    X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)           \
    X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                 \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)       \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)   \
    X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer)                 \
    X(PFNGLDRAWBUFFERPROC, glDrawBuffer)                           \
    X(PFNGLREADBUFFERPROC, glReadBuffer)                           \
    X(PFNGLCLEARPROC, glClear)                                     \
    X(PFNGLCLEARCOLORPROC, glClearColor)                           \
    X(PFNGLCLEARDEPTHPROC, glClearDepth)                           \
    X(PFNGLCLEARSTENCILPROC, glClearStencil)                       \
    X(PFNGLSCISSORPROC, glScissor)                                 \
    X(PFNGLCOLORMASKPROC, glColorMask)                             \
    X(PFNGLDEPTHMASKPROC, glDepthMask)                             \
    X(PFNGLDEPTHFUNCPROC, glDepthFunc)                             \
    X(PFNGLDEPTHRANGEPROC, glDepthRange)                           \
    X(PFNGLSTENCILMASKPROC, glStencilMask)                         \
    X(PFNGLSTENCILFUNCPROC, glStencilFunc)                         \
    X(PFNGLSTENCILOPPROC, glStencilOp)                             \
    X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)             \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, glBlendEquationSeparate)     \
    X(PFNGLBLENDCOLORPROC, glBlendColor)                           \
    X(PFNGLCULLFACEPROC, glCullFace)                               \
    X(PFNGLGENBUFFERSPROC, glGenBuffers)                           \
    X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                     \
    X(PFNGLBINDBUFFERPROC, glBindBuffer)                           \
    X(PFNGLBUFFERDATAPROC, glBufferData)                           \
    X(PFNGLMAPBUFFERRANGEPROC, glMapBufferRange)                   \
    X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer)                         \
    X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                     \
    X(PFNGLBINDBUFFERRANGEPROC, glBindBufferRange)                 \
    X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays)                 \
    X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays)           \
    X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray)                 \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray) \
    X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)         \
    X(PFNGLCREATESHADERPROC, glCreateShader)                       \
    X(PFNGLSHADERSOURCEPROC, glShaderSource)                       \
    X(PFNGLCOMPILESHADERPROC, glCompileShader)                     \
    X(PFNGLGETSHADERIVPROC, glGetShaderiv)                         \
    X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)               \
    X(PFNGLDELETESHADERPROC, glDeleteShader)                       \
    X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                     \
    X(PFNGLATTACHSHADERPROC, glAttachShader)                       \
    X(PFNGLLINKPROGRAMPROC, glLinkProgram)                         \
    X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                       \
    X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)             \
    X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                     \
    X(PFNGLUSEPROGRAMPROC, glUseProgram)                           \
    X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)           \
    X(PFNGLGETUNIFORMBLOCKINDEXPROC, glGetUniformBlockIndex)       \
    X(PFNGLUNIFORMBLOCKBINDINGPROC, glUniformBlockBinding)         \
    X(PFNGLUNIFORM1IPROC, glUniform1i)                             \
    X(PFNGLFENCESYNCPROC, glFenceSync)                             \
    X(PFNGLCLIENTWAITSYNCPROC, glClientWaitSync)                   \
    X(PFNGLWAITSYNCPROC, glWaitSync)                               \
    X(PFNGLDELETESYNCPROC, glDeleteSync)                           \
    X(PFNGLGENQUERIESPROC, glGenQueries)                           \
    X(PFNGLBEGINQUERYPROC, glBeginQuery)                           \
    X(PFNGLENDQUERYPROC, glEndQuery)                               \
    X(PFNGLGETQUERYOBJECTIVPROC, glGetQueryObjectiv)               \
    X(PFNGLGETQUERYOBJECTUI64VPROC, glGetQueryObjectui64v)         \
    X(PFNGLGETSYNCIVPROC, glGetSynciv)

// Kept apart from the required list because a null result here does not make pica_gl_load_calls
// fail. Code that calls one of these must test its pointer first, each on its own, since one being
// present says nothing about the next. A non-null pointer is not full proof of support either:
// glXGetProcAddress, for one, may return an address for a call the context lacks. An entry belongs
// in just one of the two lists, as a name in both would be defined twice in functions.cpp. Moving
// one to the required list makes loading fail wherever it is absent.
#define PICA_GL_OPTIONAL(X)                                  \
    X(PFNGLCLIPCONTROLPROC, glClipControl)                   \
    X(PFNGLDEBUGMESSAGECALLBACKPROC, glDebugMessageCallback) \
    X(PFNGLSAMPLERPARAMETERFVPROC, glSamplerParameterfv)     \
    X(PFNGLGETPROGRAMBINARYPROC, glGetProgramBinary)         \
    X(PFNGLPROGRAMBINARYPROC, glProgramBinary)               \
    X(PFNGLPROGRAMPARAMETERIPROC, glProgramParameteri)       \
    X(PFNGLBUFFERSTORAGEPROC, glBufferStorage)

namespace pglfn {
// Turns an entry into a declaration: (PFNGLCLEARPROC, glClear) becomes extern PFNGLCLEARPROC
// glClear. Without extern each source file including this header would define its own pointer and
// the link would fail on duplicates. The helper is undefined again after use, while the two lists
// stay defined because functions.cpp expands them again.
#define PICA_GL_DECLARE(type, name) extern type name;
// Expanded inside pglfn so that the pointers can carry OpenGL's own names: a file with using
// namespace pglfn, such as framebuffers.cpp, writes glClear as usual and calls through the
// pointer. This relies on glcorearb.h being included without GL_GLEXT_PROTOTYPES, since global
// prototypes of the same names would make such calls ambiguous. A third list would have to be
// expanded here as well as in the definitions and the loader of functions.cpp.
PICA_GL_REQUIRED(PICA_GL_DECLARE)
PICA_GL_OPTIONAL(PICA_GL_DECLARE)
#undef PICA_GL_DECLARE
}  // namespace pglfn

// Looks every entry point up: 1 when every required one was found, else 0
// with the first missing name in *missing. The optional ones are looked up
// too (null when absent).
int pica_gl_load_calls(void* (*lookup)(const char* name), const char** missing);
