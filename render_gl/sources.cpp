// The generic programs' GLSL as the renderer compiles and hashes it: the
// PICA fragment program, the pass-through of CPU-shaded vertices and the
// GPU interpreter of vertex programs, embedded from shaders/ at build time.
#include "render_gl/shaders/pica_frag.h"
#include "render_gl/shaders/pica_passthrough_vert.h"
#include "render_gl/shaders/pica_vs_vert.h"
#include "render_gl/state.h"

const char* pica_gl_fragment_source() {
    return pica_gl_src_fragment;
}

const char* pica_gl_passthrough_source() {
    return pica_gl_src_passthrough;
}

const char* pica_gl_interpreter_source() {
    return pica_gl_src_interpreter;
}
