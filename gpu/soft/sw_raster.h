// The software rasteriser: draws the triangles of a PICA draw on the CPU
// straight into the guest's colour and depth buffers, when no hardware
// renderer takes the draw.
//
// A draw goes: sw_draw_begin (decodes the target and the fixed-function
// state from the register file, empties the triangle list), sw_clip_triangle
// for each triangle (sw_clip.h), sw_draw_end (rasterises the list on the GPU
// worker pool, or on the calling thread when its triangles' boxes hold
// fewer than 1024 pixels). sw_draw does all three for a draw's shaded
// vertices.
//
// Rows are owned in bands of eight: row y belongs to part (y / 8) mod n of
// the pool's n parts, so no two parts touch the same pixel, and every part
// runs the triangles in list order, so blending sees them in draw order.
//
// A pixel is covered when its centre lies inside the triangle or on an edge
// that owns it: the left and bottom edges (window coordinates, y up) own
// the centres on them, so two triangles that share an edge draw each pixel
// along it once. Coordinates are full floats, not snapped.
//
// Debug switch (read once, shared with the vertex shader): VXN_SW_SAMPLE
// prints the first six triangles given to the clipper and its first eight
// rejections.
#pragma once
#include <atomic>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/soft/sw_clip.h"
#include "platform/types.h"

// Only ever added to (atomically: once a job by each part of the pool, once
// a call of sw_raster_rows); read by the statistics without a lock.
struct SwRasterStats {
    std::atomic<u64> covered;  // pixels inside a triangle
    std::atomic<u64> zfail;    // failed a depth test
    std::atomic<u64> afail;    // failed the alpha test
    std::atomic<u64> written;  // reached the colour write
};
extern SwRasterStats sw_raster_stats;

// Primitive orders of register 0x25E bits 8-9.
enum SwTopology : u32 {
    sw_topology_list = 0,
    sw_topology_strip = 1,
    sw_topology_fan = 2,
    sw_topology_shader = 3,  // geometry-shader primitives: drawn as a list
};

// The whole software draw. The vertex at slot index[i] of shaded is vertex
// i of the draw (count of them), put together into triangles by the
// topology: a list takes each whole three; a strip (v[i-2], v[i-1], v[i])
// for even i and (v[i-1], v[i-2], v[i]) for odd i; a fan (v[0], v[i-1],
// v[i]). Registers come from regs, which must not change until it returns;
// the per-fragment stages (sw_stage.h) read the PICA's own register file,
// so the program passes pica_regs. Returns the triangles rasterised after
// clipping, or -1 when the register file names no target that can be drawn
// into (nothing is touched then).
int sw_draw(const PicaRegs& regs, const PicaVertex* shaded, const u32* index, u32 count, u32 topology);

// The steps of sw_draw. sw_draw_begin answers whether the target can be
// drawn into; the clipper works either way, and sw_draw_end draws nothing
// into a target that cannot be.
bool sw_draw_begin(const PicaRegs& regs);
void sw_draw_end();

// One set-up triangle over the rows that part `part` of `parts` owns, with
// the state sw_draw_begin decoded.
void sw_raster_rows(const SwTriangle& triangle, int part, int parts);
// The pool's job: sw_raster_rows of every listed triangle, in list order.
void sw_raster_job(int part, int parts);

// Tests: 1 draws every later draw on the calling thread alone, in one part,
// and -1 every one on the worker pool; 0 (the start) leaves small draws on
// the calling thread and hands the others to the pool.
void sw_raster_set_parts(int parts);

// The rasteriser's lines on standard error ("sw:" and the text's own end).
void sw_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
