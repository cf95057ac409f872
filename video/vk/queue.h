// The one Vulkan queue the presenter (main thread) and the PICA renderer
// (GX thread) share: the queue mutex serialises submissions, presents and
// idle waits; the GX thread's submissions made while the presenter holds
// the queue may be parked (at most 64 of at most two command buffers) and
// are sent, in their order, by the next holder of the queue.
//
// Lock order: the queue mutex, then the state mutex (video_queue_mutex and
// video_queue_state_mutex of setup.h). Neither is recursive: a thread
// holding the queue submits nothing through video_queue_submit.
//
// Switch (read on the first submission): VXN_GX_SUBMIT_WAIT  any value:
// never park, wait for the queue.
#pragma once
#include <atomic>

#include "platform/types.h"
#include "video/vk/vk.h"

constexpr int video_parked_limit = 64;

// Written by the presenter after each present: parking allowed while its
// hold of the queue is long.
extern std::atomic<bool> video_queue_parking;

// The presenter's device for the renderer: 0 with the four values when the
// renderer may share it, else -1.
int video_vk_device(VkPhysicalDevice* phys, VkDevice* dev, VkQueue* queue, u32* family);

// Takes the queue for GPU work that is not one submission (activity slot 1
// says so; the time waited counts as queue wait); sends what was parked.
void video_queue_lock();
// Sends what was parked and gives the queue back; slot 1's text returns.
void video_queue_unlock();
// Whether a parked submission carries the fence (false for none).
bool video_queue_parked(VkFence fence);
// When a parked submission carries the fence: takes the queue, sends the
// parked submissions and gives the queue back; else nothing.
void video_queue_send_parked(VkFence fence);
// The GX thread's submission (no semaphores): sent now, parked while the
// presenter holds the queue (VK_SUCCESS), or sent after waiting for it. A
// lost device is reported and returned.
VkResult video_queue_submit(u32 count, const VkCommandBuffer* buffers, VkFence fence);
// What became of a parked submission that carried the fence once it was
// sent: its failure (then its fence was signalled by an empty submission,
// its work never ran), taken and forgotten by this call; VK_SUCCESS when
// none failed. Whoever waited on the fence asks before trusting the work.
VkResult video_queue_fence_result(VkFence fence);
// Sends every parked submission in order and empties the table (the caller
// holds both mutexes).
void video_flush_parked();
// The device idle wait with the queue held, parked submissions sent before
// and after (the shut-down and the swapchain remakes).
void video_queue_idle();

// The device's memory through VK_EXT_memory_budget: this process's use,
// the budget and the size of the device-local heaps; false (nothing
// written) when unknown.
bool video_vk_vram(u64* use, u64* budget, u64* size);

// Tests: the number parked now, and back to an empty table with the switch
// read again.
int video_queue_parked_count();
void video_queue_test_reset();
