// The OpenGL PICA renderer: draws on the OpenGL presenter's shared context
// from the GX thread. The program registers its operations into the
// renderer front at start-up.
#pragma once

struct PicaRendererOps;

// Its record of operations for the renderer front.
const PicaRendererOps* pica_gl_renderer();
// Starts it on the context the presenter made for the GX thread: 0 when it
// runs.
int pica_gl_init();
// 1 while it runs.
int pica_gl_active();
