// The software rasteriser: draws the triangles of a PICA draw on the CPU
// straight into the guest's colour and depth buffers, when no hardware
// renderer takes the draw.
//
// A draw's state (target, fixed-function state, texture units, lighting) is
// read from the register file once, when the draw is handed over, and kept
// with it; its triangles are clipped and set up then too (sw_clip.h). Draws
// may wait in a queue (sw_draw_queue) and be rasterised together in one job
// of the GPU worker pool (sw_draw_flush): the draw front end then pays for
// one wake-up of the pool for many small draws, and the pool's parts share
// the whole frame's work rather than each draw's. sw_draw hands over one
// draw and rasterises it (with any that wait) before it returns.
//
// In a job the parts take bands of eight memory rows in turn from a counter
// until none is left, the bands that hold the most work first (bands that
// hold no triangle are not handed out), and each runs every waiting
// triangle that meets its band, in draw and list order: no two parts touch
// the same pixel, a part held up by the system leaves its bands to the
// others, and blending sees the triangles in order. Which part or thread
// draws a band changes nothing in the bytes, so a worker slow to wake has
// its part taken by the caller (gpu_pool_post's any-thread jobs). A batch
// whose triangles' boxes hold fewer than 1024 pixels is drawn on the calling
// thread, sparing the pool's wake-up.
//
// Queued draws are handed to the workers once 256 triangles wait (on a
// target whose buffers take 2 MiB or more, 256 for each whole MiB) and the
// workers are free, and the draws that follow are clipped into a second
// triangle list and queue meanwhile; sw_draw_flush hands over the rest and
// waits for both. A queue rasterised before sw_draw (or sw_draw_end)
// returns leaves its list as the clipper's, readable through sw_triangles.
//
// A pixel is covered when its centre lies inside the triangle or on an edge
// that owns it: the left and bottom edges (window coordinates, y up) own
// the centres on them, so two triangles that share an edge draw each pixel
// along it once. Coordinates are full floats, not snapped.
//
// Debug switches (read once): VXN_SW_SAMPLE (shared with the vertex
// shader) prints the first six triangles given to the clipper and its first
// eight rejections; VXN_SW_LANES (below).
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
// v[i]). Registers come from regs (the program passes pica_regs) and the
// lighting and fog tables from pica_tables. The draw and any queued before
// it are rasterised when it returns. Returns the draw's triangles after
// clipping, or -1 when the register file names no target that can be drawn
// into (nothing is touched then).
int sw_draw(const PicaRegs& regs, const PicaVertex* shaded, const u32* index, u32 count, u32 topology);

// The same draw handed over to wait: its state and the tables it uses are
// copied, its triangles clipped and set up, and it is rasterised at the next
// sw_draw_flush (or sw_draw, or sw_draw_begin) together with the others
// that wait, in the order they came. Returns as sw_draw does.
//
// A queued draw reads guest memory when it is rasterised: its textures and
// its target as they are then. So the draw front end flushes wherever
// anything but the PICA's draws could change those bytes or look at them:
// at the end of every command list (before its interrupt), before every
// other GX command (fills, transfers, copies, DMA), before a hardware
// renderer takes over, before a save state, and wherever it reads a target
// back. Between the draws of one list only the registers and tables change,
// and those are copied. The queue flushes itself when a draw has another
// target than the waiting ones, samples a texture that lies in their colour
// or depth buffer (or follows one that does), or when it is full.
int sw_draw_queue(const PicaRegs& regs, const PicaVertex* shaded, const u32* index, u32 count, u32 topology);
// Rasterises every waiting draw, in order, and returns when they are done.
void sw_draw_flush();
// Draws waiting.
u32 sw_draw_queued();
// Whether a waiting draw's colour or depth buffer meets the guest bytes
// [address, address + length): what reads them first needs sw_draw_flush.
bool sw_draw_queued_over(u32 address, u64 length);

constexpr u32 sw_queue_draw_limit = 128;        // waiting draws
constexpr u32 sw_queue_triangle_limit = 16384;  // triangles before a flush
constexpr u32 sw_queue_table_limit = 128;       // copied tables of waiting draws

// The steps of sw_draw, for a front end that clips itself. sw_draw_begin
// flushes the queue and answers whether the target can be drawn into; the
// clipper works either way, and sw_draw_end rasterises what the clipper
// appended (nothing into a target that cannot be drawn into).
bool sw_draw_begin(const PicaRegs& regs);
void sw_draw_end();

// One set-up triangle over the rows that part `part` of `parts` owns, with
// the state sw_draw_begin decoded: row y belongs to part (y / 8) mod parts.
void sw_raster_rows(const SwTriangle& triangle, int part, int parts);
// A pool job of that division: sw_raster_rows of every listed triangle, in
// list order.
void sw_raster_job(int part, int parts);

// Tests: 1 draws every later draw on the calling thread alone, in one part,
// and -1 every one on the worker pool; 0 (the start) leaves small draws on
// the calling thread and hands the others to the pool.
void sw_raster_set_parts(int parts);

// A draw's batches run on the host's 8-lane vectors where it has AVX2 (the
// start's choice), else on 4-lane ones; the bytes drawn are the same either
// way. Debug switch (read once): VXN_SW_LANES=4 keeps the 4-lane path.
bool sw_lanes_wide_host();
// Tests and benchmarks: 4 or 8 lanes for the draws decoded from now on (8
// only where the host has it), 0 the start's choice. Returns the lanes now
// chosen.
int sw_raster_set_lanes(int lanes);

// The rasteriser's lines on standard error ("sw:" and the text's own end).
void sw_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
