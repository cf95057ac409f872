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
// Its read-back of the bottom screen at a guest address, upright 320 x 240
// RGBA8 into out: 1 written, 0 none (not active, or no such picture).
int pica_gl_screen_copy(unsigned address, unsigned char* out);
