// The OpenGL PICA renderer: draws on the OpenGL presenter's shared context
// from the GX thread. The program registers its operations into the
// renderer front at start-up.
#pragma once
#include "platform/types.h"

struct PicaRendererOps;

// Its record of operations for the renderer front.
const PicaRendererOps* pica_gl_renderer();
// Starts it on the context the presenter made for the GX thread: 0 when it
// runs.
int pica_gl_init();
// 1 while it runs.
int pica_gl_active();

// Its presented screens, for the OpenGL presenter: the lock over the eight
// slots (1 take, 0 give back); the texture of the first valid slot holding
// the guest address, with its size (the handheld's layout at the internal
// scale) and the fence after the transfer into it (or null): 1 found, else
// 0; and the presenter's fence after reading them, kept in place of the
// one before (which is deleted).
void pica_gl_screens_lock(int lock);
int pica_gl_screen_find(u32 address, u32* texture, int* width, int* height, void** fence);
void pica_gl_screen_fence(void* fence);
// Its read-back of the bottom screen at a guest address, upright 320 x 240
// RGBA8 into out: 1 written, 0 none (not active, or no such picture).
int pica_gl_screen_copy(unsigned address, unsigned char* out);
