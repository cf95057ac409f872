// The twelve batch sets, the beginning, mid-batch flush and end of a batch,
// and the waits for the GPU.
#include "render_vk/targets/batch.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/activity.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "guest/kernel/kernel_time.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/modes.h"
#include "render_vk/pica_vk.h"
#include "render_vk/pipelines/cache_file.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "video/vk/diag.h"
#include "video/vk/queue.h"
#include "video/vk/setup.h"

using namespace vkfn;

// A ring: each batch takes the next set and hands it over to the GPU at its end. A set owns its
// command buffers, fence, stream buffers and query pool, and these may be touched again only when
// its batch has finished. The command buffers come in pairs: cmd[2p] takes the uploads and cmd[2p
// + 1] the draws of pair p.
BatchSet pica_vk_sets[pica_vk_set_count];
// The batch being recorded. Its streams are a working copy of the current set's: take_set copies
// them in and pica_vk_end_batch copies them back.
PicaVkBatch pica_vk_batch;
// Counts for the slow-batch line only, started afresh by each pica_vk_begin_batch.
PicaVkBatchStats pica_vk_batch_stats;

namespace {

// In milliseconds, from the beginning of a batch to just after its submission. The next two limits
// keep a lasting problem from flooding the log.
constexpr int slow_ms = 50;
constexpr int slow_line_limit = 100;
constexpr int wait_error_line_limit = 5;
// A number of tries, not a time: after this many fruitless waits, each further one is followed by
// a 1 ms sleep.
constexpr u32 retry_sleep_after = 1000;

u64 host_now() {
    return plat::monotonic_ns();
}
// Both calls go through pointers so that another clock or submit function can be put in; passing
// null to the setters brings these defaults back.
u64 (*g_now)() = host_now;
VkResult (*g_submit)(u32, const VkCommandBuffer*, VkFence) = video_queue_submit;

int g_slow_lines = 0;
int g_wait_errors = 0;
bool g_retry_line = false;
int g_sync = -1;  // VXN_VK_SYNC, -1 until read
int g_parked_failures = 0;
constexpr int parked_failure_limit = 5;

// Nanoseconds to milliseconds, keeping the fraction: 2,500,000 gives 2.5.
f64 now_ms() {
    return f64(g_now()) / 1e6;
}

// Asks the environment once and keeps the answer, so a later change of the variable has no effect
// until pica_vk_batch_reset_for_test. Only its presence counts, not its text.
bool sync_writebacks() {
    if (g_sync < 0) g_sync = plat::env_get("VXN_VK_SYNC") != nullptr;
    return g_sync != 0;
}

// Does nothing when the function pointer is null. The marker is a number passed in place of a
// pointer: nothing is stored at that address.
void checkpoint(VkCommandBuffer cb, u32 kind, u32 number) {
    if (video_vk_set_checkpoint)
        video_vk_set_checkpoint(cb, reinterpret_cast<void*>(uintptr_t(video_checkpoint(kind, number))));
}

// The buffer must not be pending on the GPU. take_set sees to that by waiting for the set's fence
// before the set is used again.
void begin_buffer(VkCommandBuffer cb) {
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
}

// One global memory barrier: it covers all buffers and images and changes no image layout.
void barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkAccessFlags src_access, VkPipelineStageFlags dst,
             VkAccessFlags dst_access) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = src_access;
    mb.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(cb, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// Transfer writes of the upload command buffer before everything after it.
void uploads_before_everything(VkCommandBuffer cb) {
    barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
            VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                VK_ACCESS_SHADER_READ_BIT);
}

// Ends the current pair's command buffers and submits them: the upload one
// (with its transfer writes made visible to everything after it) only when
// the pair recorded into it.
VkResult submit_pair(VkFence fence) {
    PicaVkBatch& b = pica_vk_batch;
    VkCommandBuffer pair[2];
    u32 n = 0;
    // The barrier is the last command of the upload buffer, and that buffer comes first in the
    // array, so the draws submitted with it see the finished uploads.
    if (b.upload_open) {
        uploads_before_everything(b.upload_cb);
        vkEndCommandBuffer(b.upload_cb);
        pair[n++] = b.upload_cb;
        b.upload_open = false;
    }
    vkEndCommandBuffer(b.draw);
    pair[n++] = b.draw;
    return g_submit(n, pair, fence);
}

// A wait's result other than success: true to wait again.
bool wait_again(const char* call, VkResult r, u32 tries) {
    if (r == VK_TIMEOUT || r == VK_ERROR_INITIALIZATION_FAILED) {
        if (!g_retry_line) {
            g_retry_line = true;
            pica_printf("video: %s returned %d: waiting again (Mali drivers do this)\n", call, int(r));
        }
        // tries starts at 0, so the first sleep of 1,000,000 ns (1 ms) follows the 1001st
        // unsuccessful wait. It keeps a driver that returns at once from using up a whole core.
        if (tries >= retry_sleep_after) kernel_sleep_ns(1000000);
        return true;
    }
    if (g_wait_errors < wait_error_line_limit) {
        g_wait_errors++;
        pica_printf("video: %s failed (%d)\n", call, int(r));
    }
    if (r == VK_ERROR_DEVICE_LOST) {
        video_vk_device_lost(call);
        return false;
    }
    return r == VK_INCOMPLETE;
}

// Adds the GPU time of the set's last batch from its timestamps, when they
// are there (never waited for).
void read_timestamps(BatchSet& s) {
    if (!s.timestamps) return;
    u64 q[pica_vk_timestamp_queries] = {};
    // With 3 passes this is 8 queries. pass_count must stay low enough for n to fit in
    // pica_vk_timestamp_queries, the size of both q and the pool.
    const u32 n = 2u * s.pass_count + 2u;
    // Asked without the wait flag, so if one value is not ready the call returns something other
    // than success and the whole batch goes uncounted.
    if (pvk::vkGetQueryPoolResults(pica_vk_dev.dev, s.timestamps, 0, n, sizeof q, q, sizeof(u64),
                                   VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    const f64 period = pica_vk_obj.timestamp_period;
    if (q[1] > q[0]) {
        // Ticks times nanoseconds per tick, then to microseconds: 50,000 ticks at a period of 20
        // are 1,000,000 ns, or 1000 us.
        const u64 us = u64(f64(q[1] - q[0]) * period / 1000.0);
        pica_vk_stats.gpu_us.fetch_add(us, std::memory_order_relaxed);
        gx_times.gpu_busy_us.fetch_add(us, std::memory_order_relaxed);
    }
    for (u32 k = 0; k < s.pass_count; k++) {
        const u64 a = q[2 * k + 2], b = q[2 * k + 3];
        // The values are unsigned, so an end before its start would wrap to a huge time; such a
        // pass is left out.
        if (b <= a) continue;
        const u64 us = u64(f64(b - a) * period / 1000.0);
        (s.pass_depth[k] ? pica_vk_stats.gpu_us_with_depth : pica_vk_stats.gpu_us_without_depth)
            .fetch_add(us, std::memory_order_relaxed);
    }
}

// cause selects the counter: 0 for collecting a set's write-backs, 1 for waiting on its fence. The
// totals are kept in nanoseconds, except fence_wait_us.
void add_wait(u64 start_ns, int cause) {
    const u64 ns = g_now() - start_ns;
    gx_times.gpu_waits.fetch_add(ns, std::memory_order_relaxed);
    gx_times.wait_set_reuse[cause].fetch_add(ns, std::memory_order_relaxed);
    pica_vk_stats.fence_wait_us.fetch_add(ns / 1000, std::memory_order_relaxed);
}

// The set that becomes current after a batch end: its batch done on the
// GPU, its resources freed, its buffers taken.
void take_set(u32 index) {
    BatchSet& s = pica_vk_sets[index];
    if (s.in_flight) {
        u64 t = g_now();
        pica_vk_collect_writebacks(int(index));
        add_wait(t, 0);
        t = g_now();
        const char* before = native_activity_at(1, "waiting for the GPU to finish a batch (its write-backs)");
        pica_vk_wait_fence(s.fence);
        native_activity_at(1, before);
        add_wait(t, 1);
        // The result is looked up by the fence, so it must be asked before the fence is reset.
        const bool ran = pica_vk_set_ran(index);
        vkResetFences(pica_vk_dev.dev, 1, &s.fence);
        s.in_flight = 0;
        pica_vk_batch.done = std::max(pica_vk_batch.done, s.batch);
        // A batch that never ran wrote no timestamps, so its queries must not be counted.
        if (ran) read_timestamps(s);
    }
    // Reached with the set idle in each case: its batch was waited for above, or it had none in
    // flight. Only then may its descriptor pools be reset and its resources freed.
    video_vk_push_reset(&s.pools);
    pica_vk_free_set_resources(&s);
    PicaVkBatch& b = pica_vk_batch;
    b.set = index;
    std::memcpy(static_cast<void*>(b.streams), s.streams, sizeof b.streams);
    b.fence = s.fence;
    b.upload_cb = s.cmd[0];
    b.draw = s.cmd[1];
    pica_vk_dev.set = &s.res;
    pica_vk_targets_batch_ended();
}

}  // namespace

// Without the depth blit the ring grows with the square of the scale: at scale 3 it is 8
// pica_vk_mib plus 9 times pica_vk_depth_ring_extra.
VkDeviceSize pica_vk_download_ring_size(int scale, bool depth_blit) {
    const VkDeviceSize base = 8 * pica_vk_mib;
    return depth_blit ? base : base + VkDeviceSize(scale) * VkDeviceSize(scale) * pica_vk_depth_ring_extra;
}

// Gives each set its command buffers and fence and makes set 0 current. Returns -1 at the first
// failure and leaves the earlier sets as they are. The batch has no streams yet:
// pica_vk_make_streams must follow before anything is recorded.
int pica_vk_make_sets(VkCommandPool pool) {
    const VkDevice dev = pica_vk_dev.dev;
    for (BatchSet& s : pica_vk_sets) {
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = pica_vk_set_buffers;
        if (vkAllocateCommandBuffers(dev, &ai, s.cmd) != VK_SUCCESS) {
            std::memset(s.cmd, 0, sizeof s.cmd);
            return -1;
        }
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        if (vkCreateFence(dev, &fi, nullptr, &s.fence) != VK_SUCCESS) {
            s.fence = VK_NULL_HANDLE;
            return -1;
        }
    }
    PicaVkBatch& b = pica_vk_batch;
    b = PicaVkBatch{};
    b.set = 0;
    b.fence = pica_vk_sets[0].fence;
    b.upload_cb = pica_vk_sets[0].cmd[0];
    b.draw = pica_vk_sets[0].cmd[1];
    pica_vk_dev.set = &pica_vk_sets[0].res;
    return 0;
}

// The size of the download ring depends on pica_vk_depth_blit, so that mode must be settled first.
// Each set gets buffers of its own, so the CPU can fill one set while the GPU reads another.
int pica_vk_make_streams(int scale) {
    struct Kind {
        VkDeviceSize size;
        VkBufferUsageFlags usage;
    };
    // Indexed by the stream kind, so the rows must stay in the order of PicaVkStream.
    const Kind kinds[stream_kinds] = {
        {4 * pica_vk_mib, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT},
        {1 * pica_vk_mib, VK_BUFFER_USAGE_INDEX_BUFFER_BIT},
        {2 * pica_vk_mib, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT},
        {1 * pica_vk_mib, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
        {8 * pica_vk_mib, VK_BUFFER_USAGE_TRANSFER_SRC_BIT},
        {pica_vk_download_ring_size(scale, pica_vk_depth_blit != 0), VK_BUFFER_USAGE_TRANSFER_DST_BIT},
        {4 * pica_vk_mib, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
        {1 * pica_vk_mib, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
    };
    for (BatchSet& s : pica_vk_sets) {
        for (u32 k = 0; k < stream_kinds; k++) {
            if (pica_vk_create_download_buffer(&s.streams[k], kinds[k].size, kinds[k].usage, k == stream_download) != 0)
                return -1;
        }
    }
    // The current set was chosen before its buffers existed. Without this copy the first batch
    // would find unmapped streams and each allocation would return null.
    std::memcpy(static_cast<void*>(pica_vk_batch.streams), pica_vk_sets[pica_vk_batch.set].streams,
                sizeof pica_vk_batch.streams);
    return 0;
}

// A null query pool means "no timing" for that set: the beginning, the end and the reading of a
// batch check for it, so a failure here is not an error.
void pica_vk_make_timestamps(bool supported) {
    for (BatchSet& s : pica_vk_sets) {
        s.timestamps = VK_NULL_HANDLE;
        if (!supported) continue;
        VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = pica_vk_timestamp_queries;
        if (pvk::vkCreateQueryPool(pica_vk_dev.dev, &qi, nullptr, &s.timestamps) != VK_SUCCESS)
            s.timestamps = VK_NULL_HANDLE;
    }
}

// The GPU must be idle and the command pool still alive. The device's pointer to the current set
// is cleared as well, since the set's contents are gone.
void pica_vk_destroy_sets() {
    const VkDevice dev = pica_vk_dev.dev;
    for (BatchSet& s : pica_vk_sets) {
        pica_vk_free_set_resources(&s);
        video_vk_push_destroy(&s.pools);
        for (StreamBuffer& b : s.streams) pica_vk_destroy_stream_buffer(&b);
        if (s.fence) vkDestroyFence(dev, s.fence, nullptr);
        if (s.timestamps) pvk::vkDestroyQueryPool(dev, s.timestamps, nullptr);
        s = BatchSet{};  // the command buffers die with the pool
    }
    pica_vk_batch = PicaVkBatch{};
    pica_vk_dev.set = nullptr;
}

// Never waits: the current set was made free by take_set, or by pica_vk_make_sets for the first
// batch.
void pica_vk_begin_batch() {
    PicaVkBatch& b = pica_vk_batch;
    BatchSet& s = pica_vk_sets[b.set];
    // Writing starts again at the front of each stream, over the data of the set's previous batch,
    // which the GPU no longer reads.
    for (StreamBuffer& sb : b.streams) sb.pos = 0;
    // What earlier batches wrote to their streams does not count for this one, so the remembered
    // versions are set to a value that stands for none.
    b.program_version = b.tables_version = -1;
    b.pair = 0;
    b.upload_cb = s.cmd[0];
    b.upload_open = false;
    b.draw = s.cmd[1];
    // The batch's GPU time runs from the draw command buffer's start (the
    // upload command buffer, when the batch has one, runs before it).
    begin_buffer(b.draw);
    if (s.timestamps) {
        // Vulkan wants queries reset before they are written again. The whole pool is reset here,
        // including the queries that the passes use later.
        pvk::vkCmdResetQueryPool(b.draw, s.timestamps, 0, pica_vk_timestamp_queries);
        pvk::vkCmdWriteTimestamp(b.draw, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, s.timestamps, 0);
    }
    s.pass_count = 0;
    b.number++;
    // Dynamic state does not carry over from one command buffer to another, so it has to be set
    // again before the first draw.
    b.dynamic_valid = false;
    b.open = 1;
    checkpoint(b.draw, checkpoint_game_batch, b.number);
    pica_vk_batch_stats = PicaVkBatchStats{};
    pica_vk_batch_stats.start_ms = now_ms();
    pica_vk_batch_stats.draws_at_start = pica_vk_stats.draws.load(std::memory_order_relaxed);
    pica_vk_batch_stats.passes_at_start = pica_vk_stats.passes.load(std::memory_order_relaxed);
}

// Opens the upload buffer at its first use, and a batch too when none is open. Whatever is
// recorded here runs before all draw commands of the same pair, even those recorded earlier, so it
// must not depend on their results.
VkCommandBuffer pica_vk_upload_cmd() {
    PicaVkBatch& b = pica_vk_batch;
    if (!b.open) pica_vk_begin_batch();
    if (!b.upload_open) {
        b.upload_open = true;
        begin_buffer(b.upload_cb);
        checkpoint(b.upload_cb, checkpoint_game_uploads, b.number);
        // After a mid-batch flush: the pairs before it ran first.
        if (b.pair)
            barrier(b.upload_cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                    VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    }
    return b.upload_cb;
}

// Records the passes, then the write-back copies with barriers on both sides, submits the last
// pair with the set's fence and moves on to the next set, which may wait for the GPU. Does nothing
// when no batch is open.
void pica_vk_end_batch() {
    PicaVkBatch& b = pica_vk_batch;
    if (!b.open) return;
    BatchSet& s = pica_vk_sets[b.set];
    b.draws_since_flush = 0;
    b.flush_wanted = false;
    // Comes first because the barriers below only cover commands already in the buffer.
    pica_vk_record_passes();
    barrier(b.draw, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    if (pica_vk_targets_depth_read_drawn())
        barrier(b.draw, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_TRANSFER_READ_BIT);
    pica_vk_schedule_writebacks();
    // Waiting for the fence does not by itself make the copied bytes visible to the CPU; this
    // barrier to the host stage does.
    barrier(b.draw, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_HOST_READ_BIT);
    if (s.timestamps) pvk::vkCmdWriteTimestamp(b.draw, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, s.timestamps, 1);
    checkpoint(b.draw, checkpoint_game_batch_end, b.number);
    const VkResult r = submit_pair(s.fence);
    pica_vk_stats.batches.fetch_add(1, std::memory_order_relaxed);
    b.open = 0;
    b.submissions++;
    if (r != VK_SUCCESS) {
        // Nothing of it ran: what it drew is not in the images either.
        pica_printf("pica_vk: submit failed (%d)\n", int(r));
        // in_flight stays 0 on this path, so take_set will not wait for a fence that nothing is
        // going to signal.
        pica_vk_writebacks_submitted(false);
        pica_vk_targets_unsync_drawn(b.number);
    } else {
        s.in_flight = 1;
        s.batch = b.number;
        // Success here is not final: the submission may have been parked and fail later, so
        // pica_vk_set_ran asks again once the fence is done.
        s.result_known = false;
        pica_vk_writebacks_submitted(true);
        if (sync_writebacks()) pica_vk_collect_writebacks(-1);
    }
    // Covers recording and submission. The possible wait for the next set comes later and is not
    // part of it.
    const f64 ms = now_ms() - pica_vk_batch_stats.start_ms;
    if (ms >= slow_ms && g_slow_lines < slow_line_limit) {
        g_slow_lines++;
        const PicaVkBatchStats& st = pica_vk_batch_stats;
        pica_printf(
            "pica_vk: slow list %.0f ms: new pipelines %u (%.0f ms), vertex shaders %u (%.0f ms), texture uploads %u "
            "(%.0f ms), target uploads %u (%.0f ms), draws %llu, passes %llu\n",
            ms, st.pipelines, st.pipeline_ms, st.vertex_shaders, st.vertex_shader_ms, st.texture_uploads,
            st.texture_upload_ms, st.target_uploads, st.target_upload_ms,
            static_cast<unsigned long long>(pica_vk_stats.draws.load() - st.draws_at_start),
            static_cast<unsigned long long>(pica_vk_stats.passes.load() - st.passes_at_start));
    }
    pica_vk_saver_trigger(now_ms());
    // The stream state changed during the batch lives in the working copy and must go back to its
    // set before take_set overwrites that copy.
    std::memcpy(static_cast<void*>(s.streams), b.streams, sizeof s.streams);
    // Wraps round: with twelve sets, 11 is followed by 0, so batch 13 uses the set of batch 1.
    take_set((b.set + 1) % pica_vk_set_count);
}

// Submits what is recorded so far, so the GPU can start early, and goes on in the next pair of the
// same set. With the last pair in use it returns at once and leaves the counters as they are, so
// the batch simply grows until its end.
void pica_vk_flush_pair() {
    PicaVkBatch& b = pica_vk_batch;
    if (!b.open || b.pair + 1 >= pica_vk_pair_count) return;
    BatchSet& s = pica_vk_sets[b.set];
    b.draws_since_flush = 0;
    b.flush_wanted = false;
    pica_vk_record_passes();
    checkpoint(b.draw, checkpoint_game_batch_end, b.number);
    // No fence is needed: the one given with the batch's last pair also covers everything
    // submitted to the queue before it.
    const VkResult r = submit_pair(VK_NULL_HANDLE);
    if (r != VK_SUCCESS) pica_printf("pica_vk: submit failed (%d)\n", int(r));
    b.pair++;
    // Pair 1 uses cmd[2] and cmd[3]. Its upload buffer is only begun when pica_vk_upload_cmd asks
    // for it.
    b.upload_cb = s.cmd[2 * b.pair];
    b.upload_open = false;
    b.draw = s.cmd[2 * b.pair + 1];
    begin_buffer(b.draw);
    checkpoint(b.draw, checkpoint_game_batch, b.number);
    // Barriers act across submissions to one queue, so this makes the writes of the earlier pairs
    // visible to the new draws. The upload buffer gets a barrier of its own because it runs ahead
    // of this one.
    barrier(b.draw, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
            VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    b.dynamic_valid = false;
}

// A parked submission is sent first, since its fence could not signal during a wait without time
// limit. The function also returns when waiting has failed, without telling the caller.
void pica_vk_wait_fence(VkFence fence) {
    video_queue_send_parked(fence);
    for (u32 tries = 0;; tries++) {
        const VkResult r = vkWaitForFences(pica_vk_dev.dev, 1, &fence, VK_TRUE, UINT64_MAX);
        if (r == VK_SUCCESS || !wait_again("vkWaitForFences", r, tries)) return;
    }
}

// Waits for the whole queue, then settles each set as take_set would, but without moving to
// another one. The queue is locked during the wait because Vulkan does not allow other threads to
// use it meanwhile.
void pica_vk_wait_idle() {
    video_queue_lock();
    const char* before = native_activity_at(1, "waiting for the GPU to go idle");
    for (u32 tries = 0;; tries++) {
        const VkResult r = vkQueueWaitIdle(pica_vk_dev.queue);
        if (r == VK_SUCCESS || !wait_again("vkQueueWaitIdle", r, tries)) break;
    }
    native_activity_at(1, before);
    video_queue_unlock();
    pica_vk_collect_writebacks(-1);
    for (u32 i = 0; i < pica_vk_set_count; i++) {
        BatchSet& s = pica_vk_sets[i];
        if (s.in_flight) {
            // Called for its effect, not its answer: a parked batch that failed gets its targets
            // marked for upload again. It needs the fence before the reset.
            pica_vk_set_ran(i);
            vkResetFences(pica_vk_dev.dev, 1, &s.fence);
            // take_set will now skip this set's wait, and with it read_timestamps: batches
            // finished here add nothing to the GPU times.
            s.in_flight = 0;
            // The loop goes by set, not by age: set 0 may hold batch 13 and set 11 batch 12, and
            // the later visit must not lower the number.
            pica_vk_batch.done = std::max(pica_vk_batch.done, s.batch);
        }
        pica_vk_free_set_resources(&s);
    }
}

// Asks the queue once per batch and keeps the answer, so the message and the marking of the
// targets happen once even if it is called again. Call it after the batch's fence wait and before
// the fence is reset.
bool pica_vk_set_ran(u32 index) {
    BatchSet& s = pica_vk_sets[index];
    if (!s.result_known) {
        s.result_known = true;
        s.result = video_queue_fence_result(s.fence);
        if (s.result != VK_SUCCESS) {
            if (g_parked_failures < parked_failure_limit) {
                g_parked_failures++;
                pica_printf(
                    "pica_vk: batch %u was not run (its parked submission failed, %d): its targets are "
                    "uploaded again%s\n",
                    s.batch, int(s.result), g_parked_failures == parked_failure_limit ? " (no more of these)" : "");
            }
            // Outside the limit on messages: the targets must be marked after every failure,
            // printed or not.
            pica_vk_targets_unsync_drawn(s.batch);
        }
    }
    return s.result == VK_SUCCESS;
}

// In Vulkan 1.1 mode the deferred views are forgotten before they are freed, because a driver may
// give the same handle to a new view later.
void pica_vk_free_set_resources(BatchSet* set) {
    PicaVkSetResources& r = set->res;
    if (video_vk11_mode) {
        for (u32 i = 0; i < r.deferred_count; i++)
            if (r.deferred[i].view) video_vk_forget_view(r.deferred[i].view);
    }
    pica_vk_free_set(&r);
}

// Rounds the position up to a multiple of align, which must not be 0 but need not be a power of
// two. At position 10, 4 bytes with alignment 4 go to (10 + 3) / 4 * 4 = 12 and the position
// becomes 16. Without room it returns null and changes neither the position nor *offset.
u8* pica_vk_stream_alloc(PicaVkStream kind, VkDeviceSize size, VkDeviceSize align, VkDeviceSize* offset) {
    StreamBuffer& sb = pica_vk_batch.streams[kind];
    const VkDeviceSize at = (sb.pos + align - 1) / align * align;
    // Comparing size with what is left, after checking at, avoids the sum at + size, which could
    // wrap for a huge size.
    if (!sb.mapped || at > sb.size || size > sb.size - at) return nullptr;
    sb.pos = at + size;
    *offset = at;
    return sb.mapped + at;
}

void pica_vk_batch_set_clock(u64 (*now_ns)()) {
    g_now = now_ns ? now_ns : host_now;
}

void pica_vk_batch_set_submit(VkResult (*submit)(u32, const VkCommandBuffer*, VkFence)) {
    g_submit = submit ? submit : video_queue_submit;
}

// Clears the line counters and the remembered switch; a clock or submit function that was put in
// stays.
void pica_vk_batch_reset_for_test() {
    g_slow_lines = 0;
    g_wait_errors = 0;
    g_retry_line = false;
    g_sync = -1;
    g_parked_failures = 0;
}
