/*
 * Passes command buffers to the shared Vulkan queue, or keeps them in a table while another thread
 * holds it. video_queue_submit tries the queue mutex without blocking and then sends, parks or
 * waits; whoever holds the queue empties the table through video_flush_parked before letting it
 * go. A parked submission that fails later leaves a record under its fence, which
 * video_queue_fence_result hands out once. The table and the records are guarded by the state
 * mutex, which is taken after the queue mutex except where a try_lock makes the other order
 * harmless. Device memory use is also read here.
 */
#include "video/vk/queue.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/activity.h"
#include "base/log.h"
#include "video/vk/diag.h"
#include "video/vk/setup.h"
#include "video/vk/stats.h"

using namespace vkfn;

VideoStats video_stats;
std::atomic<bool> video_queue_parking{false};

namespace {

// Holds copies of the handles rather than the caller's array, so the array may go as soon as
// video_queue_submit returns. The command buffers and the fence themselves must live on until the
// entry is sent.
struct ParkedSubmission {
    VkCommandBuffer buffers[2];
    u32 count;
    VkFence fence;
};

// Guarded by the state mutex.
ParkedSubmission parked[video_parked_limit];
int parked_count = 0;
// Fences of parked submissions that failed when sent, with the result.
struct FailedFence {
    VkFence fence;
    VkResult result;
};
FailedFence failed[video_parked_limit];
int failed_count = 0;

std::atomic<int> submit_failures{0};
constexpr int submit_failure_lines = 5;
std::once_flag switch_once;
bool never_park = false;

// Slot 1's text before the GX thread waited for the queue.
const char* saved_activity = nullptr;

const char* const waiting_text = "waiting for the Vulkan queue (presenting uses it too)";
const char* const using_text = "using the Vulkan queue";

f64 seconds_now() {
    return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// With the state mutex held.
void forget_failure(VkFence fence) {
    for (int i = 0; i < failed_count; i++) {
        if (failed[i].fence == fence) {
            failed[i] = failed[--failed_count];
            return;
        }
    }
}

// Drops an older record of the same fence first, so a fence has at most one record and a lookup
// can stop at its first match.
void remember_failure(VkFence fence, VkResult r) {
    forget_failure(fence);
    if (failed_count == video_parked_limit) {
        // The oldest record goes: its waiter never asked.
        std::memmove(failed, failed + 1, sizeof failed[0] * (video_parked_limit - 1));
        failed_count--;
    }
    failed[failed_count++] = {fence, r};
}

// Takes the queue mutex as video_queue_lock does, without sending.
void take_queue() {
    // The old text stays in a local until the mutex is held, because saved_activity belongs to the
    // queue's holder.
    const char* before = native_activity_at(1, waiting_text);
    const f64 start = seconds_now();
    video_queue_mutex.lock();
    video_stats.queue_wait_s.store(video_stats.queue_wait_s.load() + (seconds_now() - start));
    native_activity_at(1, using_text);
    saved_activity = before;
}

// Gives it back, the parked submissions sent first.
void give_queue() {
    const char* before = saved_activity;
    // The state mutex stays held from the flush until the queue is released. Otherwise a
    // submission could be parked after the flush, while the queue still looked taken, and would
    // lie there until someone took the queue again.
    video_queue_state_mutex.lock();
    video_flush_parked();
    video_queue_mutex.unlock();
    video_queue_state_mutex.unlock();
    native_activity_at(1, before);
}

}  // namespace

// The outputs are untouched on -1, which also covers a device that was made but runs in no GPU
// mode.
int video_vk_device(VkPhysicalDevice* phys, VkDevice* dev, VkQueue* queue, u32* family) {
    if (!video_vk.dev || !video_vk_gpu_ok) return -1;
    *phys = video_vk.phys;
    *dev = video_vk.dev;
    *queue = video_vk.queue;
    *family = video_vk.family;
    return 0;
}

void video_queue_lock() {
    take_queue();
    std::lock_guard<std::mutex> state(video_queue_state_mutex);
    video_flush_parked();
}

void video_queue_unlock() {
    give_queue();
}

bool video_queue_parked(VkFence fence) {
    if (!fence) return false;
    std::lock_guard<std::mutex> state(video_queue_state_mutex);
    for (int i = 0; i < parked_count; i++) {
        if (parked[i].fence == fence) return true;
    }
    return false;
}

// The check gives the state mutex back before the queue is taken, since blocking on the queue with
// it held would reverse the lock order. If another holder sends the entry in between, the lock and
// unlock just find less to send.
void video_queue_send_parked(VkFence fence) {
    if (!video_queue_parked(fence)) return;
    video_queue_lock();
    video_queue_unlock();
}

void video_flush_parked() {
    for (int i = 0; i < parked_count; i++) {
        const ParkedSubmission& p = parked[i];
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = p.count;
        si.pCommandBuffers = p.buffers;
        VkResult r = vkQueueSubmit(video_vk.queue, 1, &si, p.fence);
        if (r == VK_SUCCESS) continue;
        // fetch_add returns the count before this failure, so counts 0 to 4 are logged and the
        // sixth failure is silent.
        if (submit_failures.fetch_add(1) < submit_failure_lines) log_printf("pica_vk: submit failed (%d)\n", int(r));
        if (r == VK_ERROR_DEVICE_LOST) video_vk_device_lost("a held submission of the game's");
        if (p.fence) {
            // Released all the same, so that nobody waits for it for good;
            // the failure is kept for its waiter.
            vkQueueSubmit(video_vk.queue, 0, nullptr, p.fence);
            remember_failure(p.fence, r);
        }
    }
    // Failed entries leave the table too; they are not tried again.
    parked_count = 0;
}

VkResult video_queue_submit(u32 count, const VkCommandBuffer* buffers, VkFence fence) {
    std::call_once(switch_once, [] { never_park = std::getenv("VXN_GX_SUBMIT_WAIT") != nullptr; });
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = count;
    si.pCommandBuffers = buffers;
    VkResult r;
    // try_lock cannot block, so asking for the queue with the state mutex held cannot deadlock.
    // Keeping the state mutex across the attempt also means that, when it fails, the entry is
    // parked before the queue's holder can do its last flush.
    video_queue_state_mutex.lock();
    // A reused fence must not inherit the failure of its earlier submission.
    if (fence) forget_failure(fence);
    if (video_queue_mutex.try_lock()) {
        video_flush_parked();
        r = vkQueueSubmit(video_vk.queue, 1, &si, fence);
        video_queue_mutex.unlock();
        video_queue_state_mutex.unlock();
    } else if (!never_park && video_queue_parking.load() && count >= 1 && count <= 2 &&
               parked_count < video_parked_limit) {
        ParkedSubmission& p = parked[parked_count++];
        p.buffers[0] = buffers[0];
        // With a count of 1 the caller's array has no second element to read.
        p.buffers[1] = count == 2 ? buffers[1] : VK_NULL_HANDLE;
        p.count = count;
        p.fence = fence;
        video_stats.kept_submissions.fetch_add(1);
        video_queue_state_mutex.unlock();
        return VK_SUCCESS;
    } else {
        // The holder needs the state mutex to release the queue, so waiting with it held would
        // deadlock.
        video_queue_state_mutex.unlock();
        take_queue();
        r = vkQueueSubmit(video_vk.queue, 1, &si, fence);
        give_queue();
    }
    if (r == VK_ERROR_DEVICE_LOST) video_vk_device_lost("a submission of the game's");
    return r;
}

VkResult video_queue_fence_result(VkFence fence) {
    if (!fence) return VK_SUCCESS;
    std::lock_guard<std::mutex> state(video_queue_state_mutex);
    for (int i = 0; i < failed_count; i++) {
        if (failed[i].fence == fence) {
            VkResult r = failed[i].result;
            failed[i] = failed[--failed_count];
            return r;
        }
    }
    return VK_SUCCESS;
}

void video_queue_idle() {
    std::unique_lock<std::mutex> queue(video_queue_mutex);
    {
        std::lock_guard<std::mutex> state(video_queue_state_mutex);
        video_flush_parked();
    }
    video_device_idle();
    // The GX thread may have parked more during the wait, which ran without the state mutex. Those
    // go out now and may still be running when this returns; unlocking the queue before the state
    // mutex leaves no gap in which one could be parked unsent.
    video_queue_state_mutex.lock();
    video_flush_parked();
    queue.unlock();
    video_queue_state_mutex.unlock();
}

bool video_vk_vram(u64* use, u64* budget, u64* size) {
    if (!video_has_memory_budget || !video_vk.phys || !video_vk.inst) return false;
    static PFN_vkGetPhysicalDeviceMemoryProperties2 props2 = nullptr;
    static VkInstance looked_up_for = VK_NULL_HANDLE;
    // The pointer belongs to the instance it was looked up for, so a new instance needs a new
    // lookup. A null result is remembered as well.
    if (looked_up_for != video_vk.inst) {
        looked_up_for = video_vk.inst;
        props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
            vkGetInstanceProcAddr(video_vk.inst, "vkGetPhysicalDeviceMemoryProperties2"));
    }
    if (!props2) return false;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT mb{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    VkPhysicalDeviceMemoryProperties2 mp{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    mp.pNext = &mb;
    props2(video_vk.phys, &mp);
    u64 u = 0, b = 0, s = 0;
    // The budget structure's arrays hold 16 entries, Vulkan's limit on memory heaps.
    const u32 heaps = mp.memoryProperties.memoryHeapCount < 16 ? mp.memoryProperties.memoryHeapCount : 16;
    for (u32 h = 0; h < heaps; h++) {
        if (!(mp.memoryProperties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
        u += mb.heapUsage[h];
        b += mb.heapBudget[h];
        s += mp.memoryProperties.memoryHeaps[h].size;
    }
    *use = u;
    *budget = b;
    *size = s;
    return s != 0;
}

int video_queue_parked_count() {
    std::lock_guard<std::mutex> state(video_queue_state_mutex);
    return parked_count;
}

void video_queue_test_reset() {
    std::lock_guard<std::mutex> state(video_queue_state_mutex);
    // Entries still parked are dropped unsent, so their fences are not signalled.
    parked_count = 0;
    failed_count = 0;
    submit_failures = 0;
    never_park = std::getenv("VXN_GX_SUBMIT_WAIT") != nullptr;
}
