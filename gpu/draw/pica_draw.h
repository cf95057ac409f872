// The draw front end: turns one PICA draw into work for the renderer in
// force. A draw passes, in order: the debug skips; the render-target check;
// the vertex list with its vertex cache (each distinct vertex of a draw is
// shaded once); the full-view layer test while the game view is active; the
// choice between shading on the GPU and on the CPU; CPU shading (on the GPU
// worker pool for large draws); then the hand-off to the hardware renderer
// through the renderer front, or the software rasteriser's queue, where
// the draw waits with the others of its list (pica_draw_flush).
//
// It runs on the thread that runs command lists, one draw at a time.
//
// Switches (environment, each read once at the first draw that needs it):
//   VXN_SKIP_TEX=<hex>   draws whose texture unit 0 address (register
//                        0x085) equals it are not drawn
//   VXN_SKIP=N[-M]       draws N to M of each game frame (counted from 0)
//                        are not drawn
//   VXN_SKIP_DUMP=<frame>  with VXN_SKIP: those draws are drawn, and in that
//                        game frame marked for the draw dump, with a
//                        "skipdump:" line each
//   VXN_VK_TRACE         the geometry-shader draw's line (once)
//   VXN_SQPROBE          while the game view is active: one "sqprobe:" line
//                        for each new top-screen draw shape (at most 256)
//   VXN_SQSTAT           while the game view is active: how many curved
//                        layer candidates were shaded, at most once a second
//   VXN_GPU_THREADS      the GPU worker pool's parts (pool.h)
#pragma once
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_vs.h"
#include "platform/types.h"

constexpr u32 pica_draw_vertex_limit = 65536;  // vertices of one draw
constexpr u32 pica_layer_memo_size = 512;
static_assert(pica_draw_vertex_limit == 0x10000, "an index buffer's u16 entry is always a slot of its own");
static_assert((pica_layer_memo_size & (pica_layer_memo_size - 1)) == 0, "the memo's slot is a mask of its key");

// Primitive orders of register 0x25E bits 8-9.
enum PicaTopology : u32 {
    pica_topology_list = 0,
    pica_topology_strip = 1,
    pica_topology_fan = 2,
    pica_topology_shader = 3,  // geometry-shader primitives: drawn as a list
};

// The lists of the current draw, valid until the next draw starts.
struct PicaDrawList {
    // The draw generation at which each vertex index was last queued.
    u32 tags[pica_draw_vertex_limit];
    u32 generation;
    // For each unique vertex: the vertex the loader reads, and its slot in
    // the shaded-vertex array.
    u32 fetch[pica_draw_vertex_limit];
    u32 slots[pica_draw_vertex_limit];
    u32 unique;
    // The slot of every vertex of the draw, in draw order.
    u32 index[pica_draw_vertex_limit];
    u32 count;
    u32 topology;
    PicaVertex shaded[pica_draw_vertex_limit];
};
const PicaDrawList& pica_draw_list();

// The draw that the register file describes: indexed 1 reads the index
// buffer (register 0x22F), 0 draws consecutive vertices (0x22E, and the
// immediate-mode vertices).
void pica_draw(int indexed);

// The layer test's result for the most recent draw: whether it was taken as
// a full-screen layer to lay across the wide view, and its scale.
int pica_draw_full_view();
f32 pica_draw_full_view_scale();
// Draws with geometry-shader mode bits set (drawn as plain ones).
u64 pica_gs_draw_count();
// Whether VXN_SKIP_DUMP marked the current draw for the draw dump.
int pica_draw_dump_marked();

// What the draw front end asks of the game view above it, registered at
// start-up; an entry left null answers "not active" (0, and a zoom of 1).
struct PicaDrawViewCalls {
    int (*view_active)();
    int (*wide_is_ui_draw)();
    f32 (*camera_zoom_scale)();
};
void pica_draw_set_view_calls(const PicaDrawViewCalls& calls);

// What the draw front end, draw debugging and the renderer front ask of the
// GSP above them, registered at start-up (gsp_register_calls): the game
// frame counter, and whether the video output presents through OpenGL (the
// renderer goes with the presenter). An entry left null answers 0 (false).
struct PicaDrawGpuCalls {
    u32 (*game_frame)();
    bool (*video_uses_opengl)();
};
void pica_draw_set_gpu_calls(const PicaDrawGpuCalls& calls);
const PicaDrawGpuCalls& pica_draw_gpu();

// A test's rasteriser in place of the software one's queue, as the draw
// front end drives it (assembling the triangles itself): begin decodes
// the target and state of the draw from the register file and empties the
// triangle list (false: nothing can be drawn into it), triangle clips and
// sets up one assembled triangle (the list's count after it), end
// rasterises the list.
struct PicaSoftRaster {
    bool (*begin)(const PicaRegs& regs);
    u32 (*triangle)(const PicaVertex& v0, const PicaVertex& v1, const PicaVertex& v2);
    void (*end)();
};
// The software rasteriser's draws wait until the end of their list (or
// until a draw needs them done): pica_draw_flush rasterises every waiting
// draw. It runs at the end of every list (the command processor's
// draw_flush call), before every GX command, after the display-transfer
// step's replays, before a save state and before a hardware renderer draws;
// pica_draw_flush_over does so only when a waiting draw's target meets the
// guest bytes [address, address + length), before those are read as a
// texture.
void pica_draw_flush();
void pica_draw_flush_over(u32 address, u64 length);

// Tests: another rasteriser in place of the software one (nullptr puts it
// back).
void pica_draw_set_raster(const PicaSoftRaster* raster);

// Tests: a fresh start of the lists, the memo, the counters and the
// once-only lines; the switches are read again at their next use.
void pica_draw_test_reset();
// Tests: the draw generation as if that many draws had run.
void pica_draw_set_generation(u32 generation);
