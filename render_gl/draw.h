// The OpenGL renderer's draw: one PICA draw as the draw front end hands it
// over becomes one indexed GL draw. In this order: the game view's
// adaptation (and the mirrored copy's override), the colour and depth
// targets, the textures (a texture overlapping its own target ends the batch
// and the draw tries once more), the triangle list, the program (specialised
// or generic; pass-through, translated or interpreted vertex stage), the
// draw data, the fixed-function state and the draw.
//
// Switches (environment, read once at the first draw):
//   VXN_VK_NO_VSGEN   GPU-shaded draws run the interpreter, never a
//                     translated program
//   VXN_GL_DUMPVS     each new translation's GLSL also written to
//                     "vs_<key>.vert" in the working folder
#pragma once
#include "platform/types.h"
#include "render_gl/targets.h"

struct PicaVertex;

// The draw itself (pica_gl_draw runs it on the GX thread).
void pica_gl_draw_body(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                       u32 count, u32 topology);

// The triangle list over the draw's positions 0 .. count - 1 into out (room
// for 3 * count entries): strip 1, fan 2, anything else a list. The number
// of entries (0: nothing to draw).
u32 pica_gl_triangles(u32 topology, u32 count, u32* out);

// Whether the registers ask for the program without a fragment depth: the
// depth map's scale -1 and offset 0 (either sign) with register 0x06D bit 0.
int pica_gl_no_depth_write(const u32* reg);

// What the fixed-function state is made from besides the registers.
struct PicaGlStateIn {
    u32 width = 0, height = 0;  // the colour buffer (guest pixels)
    u32 scale = 1;
    int has_depth = 0;  // a depth target is bound
    u32 depth_format = 0;
    // The HUD clip of an interface draw (placement 1) with the HUD area.
    int hud_clip = 0;
    f32 hud_x = 1, hud_y = 1;
};
// The draw's fixed-function state from the registers (framebuffer and
// program left 0); a logic operation drawn as a plain write is noted.
void pica_gl_fixed_state(const u32* reg, const PicaGlStateIn& in, PicaGlDrawState* out);

// The deferred reset's GL part (targets, copies, presented screens, the
// texture cache, the program words) on the renderer thread.
void pica_gl_reset_objects();
// A state load's clearing of every pending read-back (targets and copies).
void pica_gl_drop_read_backs();

// Tests: what the last draw that reached the GPU was drawn with, the draws
// counted, a texture lookup in place of the texture cache's (null: the
// cache's), and the switches and remembered values forgotten.
struct PicaGlLastDraw {
    u32 program = 0;
    u32 vertex_kind = 0;
    u32 no_depth_write = 0;
    u64 fragment_key = 0;
    u32 index_count = 0;
    u32 indices = 0;  // the u32 triangle indices' byte offset in the draw data
    int placement = 0;
    f32 view[4] = {1, 1, 0, 0};  // the view adjustment
    PicaGlDrawState state{};
};
const PicaGlLastDraw& pica_gl_last_draw();
void pica_gl_draw_set_texture_lookup(u32 (*lookup)(u32 unit, int* overlap));
void pica_gl_draw_forget_for_test();
