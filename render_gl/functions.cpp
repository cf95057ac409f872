// The renderer's OpenGL entry points, looked up through the presenter.
#include "render_gl/functions.h"

namespace pglfn {
// Defines the entry-point pointers, null until pica_gl_load_calls fills them from the caller's
// lookup.
#define PICA_GL_DEFINE(type, name) type name = nullptr;
PICA_GL_REQUIRED(PICA_GL_DEFINE)
PICA_GL_OPTIONAL(PICA_GL_DEFINE)
#undef PICA_GL_DEFINE
}  // namespace pglfn

int pica_gl_load_calls(void* (*lookup)(const char* name), const char** missing) {
    if (!lookup) {
        *missing = "a lookup";
        return 0;
    }
    *missing = nullptr;
// Keeps the first missing name but goes on loading, so the pointers found are set even when the
// result is 0. The name is a string literal and needs no freeing.
#define PICA_GL_LOAD(type, name)                         \
    pglfn::name = reinterpret_cast<type>(lookup(#name)); \
    if (!pglfn::name && !*missing) *missing = #name;
    PICA_GL_REQUIRED(PICA_GL_LOAD)
#undef PICA_GL_LOAD
#define PICA_GL_LOAD_OPTIONAL(type, name) pglfn::name = reinterpret_cast<type>(lookup(#name));
    PICA_GL_OPTIONAL(PICA_GL_LOAD_OPTIONAL)
#undef PICA_GL_LOAD_OPTIONAL
    return *missing ? 0 : 1;
}
