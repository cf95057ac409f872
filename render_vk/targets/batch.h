// The Vulkan renderer's batches: everything the PICA lists cause is recorded
// into one batch (pairs of an upload and a draw command buffer), submitted as
// a whole when a list ends. Twelve batch sets rotate so that the CPU records
// while the GPU still runs up to eleven earlier batches; a set is taken again
// only once its fence has signalled and the write-backs waiting on it are
// done.
//
// Everything here runs on the thread that runs the PICA lists (the GX
// thread, or a game thread running a small list inline), one call at a
// time; the shared queue is the only lock taken.
//
// Switches (read once): VXN_VK_SYNC  every write-back finished right after
// its batch is submitted.
#pragma once
#include "render_vk/device/device.h"
#include "video/vk/push.h"

constexpr u32 pica_vk_set_count = 12;
constexpr u32 pica_vk_set_buffers = 64;  // 32 pairs {upload, draw}
constexpr u32 pica_vk_pair_count = pica_vk_set_buffers / 2;
constexpr u32 pica_vk_timestamp_queries = 98;
constexpr u32 pica_vk_timed_pass_limit = 48;

// The stream buffers of a set, in the order the start-up makes them.
enum PicaVkStream : u32 {
    stream_vertex,
    stream_index,
    stream_uniform,
    stream_storage_a,
    stream_staging,
    stream_download,
    stream_storage_b,
    stream_storage_c,
    stream_kinds
};
constexpr VkDeviceSize pica_vk_mib = 1u << 20;
constexpr VkDeviceSize pica_vk_depth_ring_extra = 960000;  // per scale squared, without depth blits
// The download ring's size: 8 MiB, plus scale x scale x 960,000 bytes when
// depth images cannot be blitted.
VkDeviceSize pica_vk_download_ring_size(int scale, bool depth_blit);

struct BatchSet {
    VkCommandBuffer cmd[pica_vk_set_buffers] = {};
    VkFence fence = VK_NULL_HANDLE;
    int in_flight = 0;
    VkQueryPool timestamps = VK_NULL_HANDLE;  // null: this set has none
    u8 pass_count = 0;                        // passes timed, below 48
    u8 pass_depth[pica_vk_timed_pass_limit] = {};
    StreamBuffer streams[stream_kinds];
    PicaVkSetResources res;
    VideoDescriptorPools pools;  // the stand-in sets of pushed descriptors
    u32 batch = 0;               // the number of the batch it last submitted
    bool result_known = true;    // whether that submission's outcome was taken
    VkResult result = VK_SUCCESS;
};
extern BatchSet pica_vk_sets[pica_vk_set_count];

// The batch being recorded and the counters around it.
struct PicaVkBatch {
    int open = 0;
    u32 set = 0;   // the current set's index
    u32 pair = 0;  // the current pair, 0 to 31
    // The pair's command buffers. The upload one is begun only when the pair
    // records into it (pica_vk_upload_cmd): a pair without uploads submits
    // its draw command buffer alone, and lavapipe frees nothing for it.
    VkCommandBuffer upload_cb = VK_NULL_HANDLE, draw = VK_NULL_HANDLE;
    bool upload_open = false;
    VkFence fence = VK_NULL_HANDLE;
    u32 number = 0;       // advanced when a batch begins
    u32 submissions = 0;  // advanced when a batch ends, submitted or not
    u32 recording = 0;    // the recording generation (pass recording)
    u32 done = 0;         // the newest batch known finished (its fence waited for)
    bool dynamic_valid = false;
    // The draw's flush counters: draws since the last flush, a flush asked.
    u32 draws_since_flush = 0;
    bool flush_wanted = false;
    // The storage buffers' copies of the PICA program and the tables are
    // made again in each batch (-1: not in this batch).
    i64 program_version = -1, tables_version = -1;
    StreamBuffer streams[stream_kinds];  // the current set's, in use
};
extern PicaVkBatch pica_vk_batch;

// This batch's figures for the slow-list line.
struct PicaVkBatchStats {
    f64 start_ms = 0;
    u32 pipelines = 0, vertex_shaders = 0, texture_uploads = 0, target_uploads = 0;
    f64 pipeline_ms = 0, vertex_shader_ms = 0, texture_upload_ms = 0, target_upload_ms = 0;
    u64 draws_at_start = 0, passes_at_start = 0;
};
extern PicaVkBatchStats pica_vk_batch_stats;

// Start-up: the twelve sets' command buffers and fences from the pool
// (set 0 current), then their stream buffers and timestamp pools. -1 when
// a required object cannot be made.
int pica_vk_make_sets(VkCommandPool pool);
int pica_vk_make_streams(int scale);
void pica_vk_make_timestamps(bool supported);
// Tests: destroys the sets' objects.
void pica_vk_destroy_sets();

void pica_vk_begin_batch();
// The current pair's upload command buffer, begun at its first use in the
// pair (batch open).
VkCommandBuffer pica_vk_upload_cmd();
void pica_vk_end_batch();
// Mid-batch: submits what was recorded (without a fence) and goes on in the
// next pair; only while the pair index is at most 30.
void pica_vk_flush_pair();
// Waits for a fence, sending it first when its submission is parked;
// retries the results some drivers give while busy.
void pica_vk_wait_fence(VkFence fence);
// Waits for the queue to go idle, finishes every pending write-back and
// frees every set's deferred resources.
void pica_vk_wait_idle();
// Once the set's fence signalled: whether its batch ran. A parked
// submission that failed when it was sent did not: its targets are out of
// step and its write-backs must not be collected (one line says so).
bool pica_vk_set_ran(u32 index);
// Destroys a set's deferred images, temporary and transient buffers.
void pica_vk_free_set_resources(BatchSet* set);
// A 16-byte-aligned (or align-aligned) piece of a current stream buffer:
// its mapped address and offset, or null when it has no room.
u8* pica_vk_stream_alloc(PicaVkStream kind, VkDeviceSize size, VkDeviceSize align, VkDeviceSize* offset);

// Tests: the clock (monotonic nanoseconds; null puts the host's back), the
// submission (null puts the shared queue's back), and the counters and
// once-only lines back to their start.
void pica_vk_batch_set_clock(u64 (*now_ns)());
void pica_vk_batch_set_submit(VkResult (*submit)(u32 count, const VkCommandBuffer* buffers, VkFence fence));
void pica_vk_batch_reset_for_test();
