// Stand-ins of the OpenGL renderer's parts not built yet (pending.cpp).
#pragma once
#include "platform/types.h"

struct PicaVertex;

// The front's start: refuses while the renderer cannot draw, so the
// software rasteriser keeps drawing.
int pica_gl_front_init();
// The draw itself.
void pica_gl_draw_body(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                       u32 count, u32 topology);
// The deferred reset's GL part (targets, copies, presented screens,
// texture cache) on the renderer thread; the targets' part is real.
void pica_gl_reset_objects();
// A state load's clearing of every pending read-back (targets and copies).
void pica_gl_drop_read_backs();
