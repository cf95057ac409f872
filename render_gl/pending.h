// Stand-ins of the OpenGL renderer's parts not built yet (pending.cpp).
#pragma once
#include "platform/types.h"

struct PicaVertex;

// The front's start: refuses while the renderer cannot draw, so the
// software rasteriser keeps drawing.
int pica_gl_front_init();
// The end of a batch (submission and write-back of the targets drawn).
void pica_gl_batch_end();
// The draw itself.
void pica_gl_draw_body(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                       u32 count, u32 topology);
// The deferred reset's GL part (targets, copies, presented screens,
// texture cache) on the renderer thread.
void pica_gl_reset_objects();
// A state load's clearing of every pending read-back.
void pica_gl_drop_read_backs();
// A draw's texture that is a colour target drawn in the current batch:
// 1 with the target's GL texture when the texture is exactly that target
// (same address, size and format) and it is not the current colour target;
// -1 when the texture's bytes [address, address + bytes) overlap such a
// target without being it; 0 otherwise.
int pica_gl_texture_from_target(u32 address, u32 width, u32 height, u32 format, u32 bytes, u32* texture);
// A single-level texture that a GPU copy made: the copy's GL texture while
// its record is valid and its bytes unchanged; 0 when there is none.
u32 pica_gl_texture_from_copy(u32 address, u32 width, u32 height, u32 format);
