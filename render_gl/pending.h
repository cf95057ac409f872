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

// What the textures and the draw data take from the render targets' side:
struct PicaGlTarget;
struct PicaVertex;
struct PanelClamp;
// The generation: advanced at each batch end and by the deferred reset.
u32 pica_gl_generation();
// Finishes the pending read-backs overlapping [start, end) but the excepted
// target's.
void pica_gl_writeback_range(u32 start, u32 end, PicaGlTarget* except);
// An RGBA8 texture (depth 0) of that many levels, level j (width >> j,
// height >> j), nearest filtering, bound on unit 7.
u32 pica_gl_texture_new_mips(u32 width, u32 height, int depth, u32 levels);
// Deletes the texture and zeroes the name; cached framebuffers and unit
// bindings that hold it are forgotten.
void pica_gl_texture_delete(u32* texture);
// Makes the texture unit active (the choice is cached).
void pica_gl_active_unit(u32 unit);
// The game view's panel clamp on a draw's copied CPU-shaded vertices.
void pica_gl_apply_panel(PicaVertex* vertices, u32 unique, const PanelClamp& clamp);
