// Tests: the three shared OpenGL contexts the OpenGL presenter makes (its
// own, the renderer's, the compile worker's), as surfaceless EGL contexts on
// Mesa, and a PicaGlHost over them with the presenter's shader building.
#pragma once
#include "render_gl/pica_gl.h"

// Makes the contexts (the presenter's current on the calling thread, the
// versions 4.6 down to 3.3 asked for in turn as the presenter does): 0, or -1
// with the reason printed.
int egl_contexts_make();
// The host record over them (the renderer's and compile contexts each bind
// once, on the thread that asks).
PicaGlHost egl_contexts_host();
