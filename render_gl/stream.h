// The OpenGL renderer's draw data: every draw's uniform blocks, vertex input
// and triangle indices go through the one draw-data buffer as a stream,
// written in place in four fenced regions of a persistently mapped buffer,
// or with one unsynchronised range write into a buffer orphaned when full.
// The lighting and fog tables and the shader program words follow the PICA
// state by version. Vertex input: CPU-shaded vertices (vertex array A), or
// for GPU shading (vertex array B) the attributes fetched on the CPU or the
// game's own vertex bytes, which translated programs fetch themselves.
//
// Switch (environment, read once): VXN_VK_CPU_FETCH  attributes always
// fetched on the CPU.
#pragma once
#include "gpu/pica/pica_vtx.h"
#include "platform/types.h"
#include "render_gl/blocks.h"

struct PicaVertex;
struct PanelClamp;

// The view adjustment of a draw: x' = x * scale_x + w * offset_x and y' = y *
// scale_y + w * offset_y.
struct PicaGlView {
    f32 scale_x = 1, scale_y = 1, offset_x = 0, offset_y = 0;
};

// One draw as the draw hands it over.
struct PicaGlDrawIn {
    const PicaVertex* vertices = nullptr;  // CPU-shaded, by slot (null: GPU shading)
    const u32* fetch = nullptr;            // per unique vertex: the vertex to fetch
    const u32* slots = nullptr;            // per unique vertex: its slot
    u32 unique = 0;
    const u32* index = nullptr;      // the draw's vertex slots in draw order
    const u32* triangles = nullptr;  // draw positions, three a triangle
    u32 triangle_entries = 0;
    u32 vertex_kind = 0;  // 0 CPU-shaded, 1 the interpreter, k >= 2 a translated program
    PicaGlView view;
    const PanelClamp* panel = nullptr;
};

// Where the draw's data went.
struct PicaGlDrawOut {
    u32 draw_block = 0;  // the Draw block's byte offset (binding 0)
    u32 vs_block = 0;    // the VsDraw block's (binding 1; GPU shading)
    u32 input = 0;       // the vertex input's
    u32 indices = 0;     // the u32 triangle indices'
    u32 index_count = 0;
    i32 base_vertex = 0;  // CPU-shaded: the vertices' offset / 88
    int reused_draw_block = 0;
    int raw = 0;  // the game's vertex bytes (else fetched on the CPU)
};

// Writes the draw's data and binds its uniform blocks: 0, or -1 when the
// draw is dropped (its data does not fit, the scratch cannot grow, or the
// GPU still reads the region it would go in).
int pica_gl_stream_draw(const PicaGlDrawIn& in, PicaGlDrawOut* out);
// The lighting and fog tables and, for GPU shading, the program words sent
// when their versions changed.
void pica_gl_stream_tables(int gpu_shading);
// The deferred reset: the program words are sent again.
void pica_gl_stream_forget_program();
// The game view's panel clamp on a draw's copied CPU-shaded vertices,
// registered at start-up (null: no clamp).
void pica_gl_stream_set_panel(void (*apply)(PicaVertex* copied, u32 count, const PanelClamp* clamp));

// The Draw block of the current registers.
void pica_gl_draw_block_fill(PicaGlDrawBlock* b);
// The VsDraw block but its fetch descriptors and first attribute.
void pica_gl_vs_block_fill(PicaGlVsDrawBlock* b, const PicaGlView& view);

// The raw fetch of a draw: the buffers' guest ranges in order and the
// descriptors of the inputs.
struct PicaGlRawBuffer {
    u32 start;   // guest address, a multiple of 4
    u32 length;  // a multiple of 4
};
struct PicaGlRawFetch {
    u32 min = 0;  // the smallest fetch id
    u32 buffers = 0;
    PicaGlRawBuffer buffer[pica_loader_count];
    u32 bytes = 0;  // all buffers
    u32 fa[12][4] = {};
    f32 fdef[12][4] = {};
};
// Whether the draw's vertices can be sent as the game's bytes: 1 with the
// plan, 0 for a CPU fetch.
int pica_gl_raw_fetch_plan(const u32* fetch, u32 unique, PicaGlRawFetch* out);

// The stream's state.
struct PicaGlStream {
    u32 offset = 0;  // the write offset
    u32 epoch = 0;
    u32 region = 0;
    void* fence[4] = {};
    i64 draw_block = -1;  // the last Draw block's offset (-1 none)
    u32 draw_block_epoch = 0;
    PicaGlDrawBlock last{};
    i64 program_version = -1;
    i64 table_version = -1;
    // GPU-shaded draws sent: with the game's vertex bytes, with the
    // attributes fetched on the CPU.
    u64 raw_draws = 0, fetched_draws = 0;
};
PicaGlStream& pica_gl_stream();
// Tests: the fence wait (1 signalled, 0 timed out; null: glClientWaitSync
// with a flush), and the stream and its switch read again.
void pica_gl_stream_set_wait(int (*wait)(void* fence, u64 timeout_ns));
void pica_gl_stream_forget_for_test();
