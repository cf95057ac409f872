// The Vulkan draw: one PICA draw becomes one collected draw (DrawRecord) of
// the open batch. It binds the render target, lays the vertices and indices
// out in the batch's stream buffers, fills the Draw block (and for a draw
// the GPU shades, the VsDraw block and the program and attribute data),
// resolves the texture units, applies the game view, chooses a pipeline and
// appends the record; pass recording turns the records into commands later.
//
// Two vertex paths: vertices shaded on the CPU (the pass-through vertex
// stage over 88-byte PicaVertex records), or shaded on the GPU by the
// program's translated module (once its pipeline is ready) or the built-in
// interpreter, both reading their inputs from a storage buffer: the guest's
// attribute bytes as they are (the raw fetch, translated modules only) or
// four floats an attribute fetched on the CPU.
//
// GX thread only, through the renderer's draw entry.
//
// Switches (read once):
//   VXN_VK_CPU_FETCH   GPU-shaded draws always fetch their attributes on the CPU
//   VXN_VK_SYNC_PIPES  the translated module is used as soon as it exists
//   VXN_VK_KICK        draws between mid-batch flushes (default 200, 0 off)
//   VXN_MSLOG          a line per game frame of the top screen's draws
#pragma once
#include <atomic>

#include "gpu/pica/pica_vtx.h"
#include "platform/types.h"
#include "render_vk/pipelines/table.h"

struct PicaVertex;

constexpr u32 pica_vk_slot_map_size = 65536;
constexpr u32 pica_vk_sequence_limit = 196608;
constexpr u32 pica_vk_draw_block_bytes = 2304, pica_vk_vs_block_bytes = 2048;
constexpr u32 pica_vk_lut_bytes = 0x6200, pica_vk_prog_bytes = 0x4200;

// The element positions of n elements of a topology (1 strip, 2 fan, else
// list) as a plain triangle list into out (room for 3 * n): their count, 0
// below 3 elements.
u32 pica_vk_list_sequence(u32 topology, u32 n, u32* out);

// The guest attribute bytes a translated module reads as they are: per
// attribute buffer one range, packed one after another.
struct PicaVkRawRange {
    u32 loader;
    u32 start;   // guest address, a multiple of 4
    u32 bytes;   // a multiple of 4
    u32 packed;  // its offset in the attribute data
};
struct PicaVkRawLayout {
    u32 min_index, max_index;
    u32 ranges;
    PicaVkRawRange range[pica_loader_count];
    u32 fa[12][4];    // VsDraw.fa
    f32 fdef[12][4];  // VsDraw.fdef
    u32 bytes;        // of the packed data
};
// Why the raw fetch does not serve a draw.
enum PicaVkRawRefusal : int {
    raw_ok = 0,
    raw_no_plan,        // immediate mode, or more than 12 attributes
    raw_span,           // the source indices span more than 4 x unique + 64
    raw_entry,          // an attribute twice, or a misaligned short or float
    raw_outside_guest,  // a range lies outside guest memory (one line, limited)
    raw_too_large       // the ranges hold more than pica_vk_raw_limit bytes
};
constexpr u64 pica_vk_raw_limit = 1u << 20;
// The raw layout of a draw from its fetch plan (entries < 0: none) and its
// unique vertices' source indices.
PicaVkRawRefusal pica_vk_raw_layout(const PicaFetchEntry* plan, int entries, const PicaVec4* defaults, int attributes,
                                    const u32* fetch, u32 unique, PicaVkRawLayout* out);

// The draw (the renderer front's pica_hw_draw): vertices by slot (null when
// the GPU shades them), the unique vertices' source indices and slots, the
// slot of every element, the element count and the topology.
void pica_vk_draw(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                  u32 count, u32 topology);
// Whether a draw the GPU is to shade can be drawn now (else its vertices
// are shaded on the CPU this time).
int pica_vk_draw_ready();

// The draw's counters, only ever added to.
struct PicaVkDrawStats {
    std::atomic<u64> collected{0};     // records appended
    std::atomic<u64> dropped_room{0};  // did not fit an empty batch
    std::atomic<u64> skipped{0};       // no target, elements, view or pipeline
    std::atomic<u64> draw_blocks{0}, vs_blocks{0}, lut_blocks{0}, prog_blocks{0};
    std::atomic<u64> retried{0};  // drawn in a new batch after running out of room
    std::atomic<u64> cpu_shaded{0}, translated{0}, interpreted{0};
    std::atomic<u64> raw_fetches{0}, cpu_fetches{0};
    std::atomic<u64> bytes{0};                         // vertex, attribute and index bytes placed
    std::atomic<u64> vsgen_slow{0}, vsgen_slow_us{0};  // module lookups above 0.5 ms
};
extern PicaVkDrawStats pica_vk_draw_stats;

// Tests: the switches read again, the remembered blocks and lines forgotten,
// the counters zero.
void pica_vk_draw_forget_for_test();
// Destroys the table and program blocks kept from batch to batch (the
// device idle).
void pica_vk_draw_release();
// Tests: the kept slot the last placed table block is in (-1: the batch's
// stream buffer).
int pica_vk_draw_lut_slot_for_test();

// ---- The draw's pipeline key (key.cpp)

// Fills the whole key from the register file for a draw with this vertex
// module; variant 1 for a GPU-shaded vertex stage, 0 for CPU-shaded
// vertices. Returns word 43.
u32 pica_vk_pipeline_key(PicaPipelineKey* key, VkShaderModule vertex_module, u32 variant);
// Tests: read VXN_VK_NOSPEC again.
void pica_vk_key_forget_for_test();
