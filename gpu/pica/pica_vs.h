// The PICA vertex shader on the CPU: the interpreter of the shader unit's
// instructions, and the shading of one vertex (its attributes in, the
// processed vertex out) or of a whole draw's vertices, on the GPU worker pool
// for large draws.
//
// A program is decoded once and kept while its words and descriptors stay as
// they are: before each draw (and each single run) the words it came from are
// compared with the shader unit's, so a change by any path is seen. Vertices
// are shaded four at a time. Shading only reads the register file, the shader
// unit and guest memory, which do not change during a draw, and writes its
// own registers and the output vertices, so any number of threads shade the
// vertices of a draw at once.
//
// Debug switch (read once at first use):
//   VXN_SW_SAMPLE   a report of the first two vertices whose position x comes
//                   out NaN (also the NaN uniform words of the uploads)
#pragma once
#include "gpu/pica/pica_regs.h"
#include "platform/types.h"

constexpr int pica_vs_nesting_limit = 8;  // nested bodies below the top level
// Instructions one vertex runs at most: a program that never reaches its END
// stops there with its outputs as they are, as the GPU's interpreter does.
constexpr u32 pica_vs_step_limit = 65536;
constexpr u32 pica_vs_pool_threshold = 127;  // larger draws are shaded on the pool

// One vertex's shader registers.
struct PicaShaderRegs {
    PicaVec4 v[16];  // inputs
    PicaVec4 o[16];  // outputs
    PicaVec4 r[16];  // temporaries
    i32 a0x, a0y;    // address registers
    i32 aL;          // loop counter
    i32 cmp_x, cmp_y;
};
static_assert(sizeof(PicaShaderRegs) == 788, "48 vectors and five words, on the caller's stack");

// A processed vertex, as the rasteriser and the renderers take it.
struct PicaVertex {
    f32 pos[4];     // clip space
    f32 colour[4];  // each within 0..1
    f32 tc0[2];
    f32 tc1[2];
    f32 tc2[2];
    f32 tc0_w;
    f32 quat[4];  // the normal quaternion
    f32 view[3];
};
static_assert(sizeof(PicaVertex) == 22 * sizeof(f32), "22 floats");

// One source operand: v0-v15 (0x00-0x0F), r0-r15 (0x10-0x1F) or c0-c95
// (0x20-0x7F, plus a0.x, a0.y or aL for address index 1, 2, 3; an index
// that leaves 0-95 reads (1, 1, 1, 1)), swizzled, every sign flipped when
// negated.
PicaVec4 pica_vs_operand(const PicaShaderRegs* regs, u32 source, u32 swizzle, int negate, int address_index);

// Runs a nested body, the program words [start, end) (never past word
// 4095), one level below the top: 0 when it ran to its end, 1 when the
// program is to end (END, or nesting past the limit), 2 at a BREAK.
int pica_vs_exec(PicaShaderRegs* regs, u32 start, u32 end);

// Shades vertex index of the current draw into out (and returns out).
PicaVertex* pica_vs_run(PicaVertex* out, u32 index);

// A draw's unique vertices: vertex fetch[j] is shaded into out[slots[j]]
// for j below *count (read again after every vertex).
struct PicaShadeJob {
    const u32* fetch;
    const u32* slots;
    const u32* count;
    PicaVertex* out;
};
// Shades a draw's vertices: on the calling thread up to
// pica_vs_pool_threshold of them, else on the GPU worker pool.
void pica_vs_shade(const PicaShadeJob& job);
// The pool's part of the posted job: with one part the whole list, else runs
// of the list, taken in turn with the other parts until none is left.
void pica_vs_job(int worker, int workers);

// Tests: the debug switch is read again at its next use and the reports
// count from 0.
void pica_vs_test_reset();
