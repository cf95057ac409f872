// The Vulkan renderer's graphics pipelines: the key that names one (built
// from the PICA registers at a draw), the table that keeps every pipeline of
// the run, the background compile threads, and the creation of a pipeline
// from its key alone.
//
// A draw never waits for a compile, except into a small or newly used
// target, where a missing effect would show at once: there the pipeline is
// made on the spot. Elsewhere a new key is queued and the draw uses the
// generic pipeline of its key (the same key with the fragment
// specialisation off, which reads the registers from the Draw block) until
// the specialised one is ready.
//
// Switches (read once):
//   VXN_VK_PIPE_THREADS  compile threads, 1 to 16 (default 3)
//   VXN_VK_SYNC_PIPES    every new pipeline is made at once
//   VXN_VK_PIPE_TRACE    a line per pipeline made and per compile on the spot
//   VXN_VK_NOSPEC        no specialised pipelines: every key is generic
#pragma once
#include <atomic>
#include <type_traits>

#include "platform/types.h"
#include "render_vk/pipelines/builtin.h"
#include "video/vk/vk.h"

// 44 words: 0-1 the vertex module, 2 the blend function, 3 blend-on, colour
// mask, depth target and variant bytes, 4 the plain-depth byte, 5-42 the
// fragment shader's specialisation constants (id = word - 5), 43 the static
// depth/stencil/cull word. Compared and hashed over all 176 bytes.
struct PicaPipelineKey {
    u32 w[44];
};
static_assert(sizeof(PicaPipelineKey) == 176, "the key is 176 bytes");
static_assert(std::has_unique_object_representations_v<PicaPipelineKey>, "no padding: compared bytewise");

constexpr u32 pica_vk_spec_first = 5;  // word of specialisation constant 0
constexpr u32 pica_vk_spec_count = 38;
constexpr u32 pica_vk_key_static_word = 43;

bool pica_vk_key_equal(const PicaPipelineKey& a, const PicaPipelineKey& b);
// A 32-bit hash over the 44 words (multiply and fold, two words a step).
u32 pica_vk_key_hash(const PicaPipelineKey& key);
// The generic form: words 0-4 and 43 kept, 5-42 zero.
PicaPipelineKey pica_vk_generic_key(const PicaPipelineKey& key);

// ---- The table

constexpr u32 pica_vk_pipeline_limit = 16384;
constexpr u32 pica_vk_pipeline_slots = 32768;  // the index, linear probing
static_assert((pica_vk_pipeline_slots & (pica_vk_pipeline_slots - 1)) == 0, "slot = hash & (slots - 1)");
static_assert(pica_vk_pipeline_slots >= 2 * pica_vk_pipeline_limit, "the index never fills");
constexpr u32 pica_vk_ring_slots = pica_vk_pipeline_limit + 1;  // each entry is queued at most once

struct PicaPipelineEntry {
    PicaPipelineKey key;  // never changes once inserted
    // Written by whoever compiles the entry (release), then ready = 1; the
    // GX thread reads ready before the pipeline. Null after a failure.
    std::atomic<VkPipeline> pipeline{VK_NULL_HANDLE};
    std::atomic<i32> ready{0};
    // Made on the GX thread for a small or new target while the entry waits.
    VkPipeline at_once = VK_NULL_HANDLE;
    bool at_once_failed = false;  // not tried again on every draw
    u64 last_use = 0;
};

// The entry of a key, inserted when new (none when new and the table is
// full). A new entry is made before returning when now is set, else queued
// for the compile threads, first in line when urgent. GX thread only.
PicaPipelineEntry* pica_vk_pipeline(const PicaPipelineKey& key, bool now, bool urgent);
// A new pipeline for the key, or null (after one line, 50 in the run).
VkPipeline pica_vk_create_pipeline(const PicaPipelineKey& key);

// The pipeline a draw uses, null to skip the draw: the key's own when
// ready; with at_once its at-once pipeline (made now when missing); else
// the generic pipeline (queued urgent). A key whose pipeline could not be
// made draws with its generic pipeline as well. target is the colour
// target's guest address (for the trace line).
VkPipeline pica_vk_choose_pipeline(const PicaPipelineKey& key, bool at_once, u32 target);
// The at-once rule of a colour target, which keeps the game frame of its
// last draw and how many consecutive frames it was drawn on: true while
// that count is at most 7 and the target holds fewer than 76,800 pixels.
bool pica_vk_at_once_allowed(u32* last_frame, u32* frames, u32 frame, u32 width, u32 height);

// The threads' bodies (arg unused).
void pica_vk_compile_thread(void* arg);
void pica_vk_preload_thread(void* arg);
// Start-up: inserts a key read from the cache file (stamp 0, the table not
// marked changed) and lists it for the preload threads: 1 when appended, 0
// when the key is there already or the table is full.
int pica_vk_preload_add(const PicaPipelineKey& key);
// Runs the preload: 4 threads for more than 64 pipelines, 1 for 1 to 64,
// none for 0, joined before it returns; how many it started.
u32 pica_vk_preload_run();
// The same in the shape of the cache preload's hooks (PicaVkPreloadHooks):
// a key as its 44 words, and the compile of the appended entries.
int pica_vk_preload_insert(const u32* key);
void pica_vk_preload_compile(int appended);

// Set at an insertion / at a pipeline creation; the end of a batch starts
// the cache saver when either is set (and clears them).
extern std::atomic<int> pica_vk_table_changed, pica_vk_pipeline_created;

// The table's entries in insertion order (the cache saver walks them).
u32 pica_vk_pipeline_count();
PicaPipelineEntry* pica_vk_pipeline_at(u32 i);

// Creation statistics: pipelines made and the milliseconds they took (on
// the spot: on the GX thread).
struct PicaVkPipeStats {
    std::atomic<u64> made{0}, made_us{0}, on_spot{0}, on_spot_us{0}, failed{0};
};
extern PicaVkPipeStats pica_vk_pipe_stats;

// The objects pipeline creation reads (start-up makes them): the four
// built-in modules (pipelines/builtin.h), the one pipeline layout and the
// pipeline cache.
extern VkShaderModule pica_vk_vs_passthrough, pica_vk_vs_interp, pica_vk_fs_depth, pica_vk_fs_plain;
extern VkPipelineLayout pica_vk_pipeline_layout;
extern VkPipelineCache pica_vk_pipeline_cache;

// Tests. Another maker in place of pica_vk_create_pipeline's Vulkan calls
// (null puts them back); threads off keeps queued entries in the ring,
// where take_for_test hands them out (-1 when empty); reset waits for the
// compile threads to be idle and empties the table.
void pica_vk_pipeline_maker_for_test(VkPipeline (*maker)(const PicaPipelineKey&));
void pica_vk_pipeline_threads_for_test(bool on);
int pica_vk_ring_take_for_test();
void pica_vk_pipeline_reset_for_test();
// Waits (yielding) until the ring is empty and no compile is running.
void pica_vk_pipeline_wait_idle_for_test();
