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
// A state load's clearing of every pending read-back (the targets' real,
// the copies' a stand-in).
void pica_gl_drop_read_backs();
// The copy records' parts of the write-back: finishing those overlapping a
// range, dropping the read-backs of those wholly inside one, and dropping
// them all (a reset or a change of scale); the presented screens dropped
// likewise.
void pica_gl_copies_writeback_range(u32 start, u32 end);
void pica_gl_copies_drop_inside(u32 start, u32 end);
void pica_gl_copies_reset();
void pica_gl_screens_reset();
// A single-level texture that a GPU copy made: the copy's GL texture while
// its record is valid and its bytes unchanged; 0 when there is none.
u32 pica_gl_texture_from_copy(u32 address, u32 width, u32 height, u32 format);
