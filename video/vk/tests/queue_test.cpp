// The shared queue against a fake vkQueueSubmit: the GX thread's
// submissions parked while the presenter holds the queue, sent in order by
// the next holder, and what a failed parked submission leaves its waiter.
// Meant to run under ThreadSanitizer as well.
#include "video/vk/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video/vk/diag.h"
#include "video/vk/setup.h"
#include "video/vk/stats.h"

using namespace vkfn;

namespace {

// Makes a recognisable handle out of a number. The fakes compare and store such handles but never
// follow them.
template <typename T>
T handle(u64 v) {
    return reinterpret_cast<T>(uintptr_t(v));
}

// One record for each vkQueueSubmit call, with the buffers of all its VkSubmitInfo entries in one
// list.
struct Sent {
    std::vector<VkCommandBuffer> buffers;
    VkFence fence;
};

// Guards `sent`, which the GX thread and the main thread both add to. The tests read it directly
// only when no other thread is running.
std::mutex sent_lock;
std::vector<Sent> sent;
VkCommandBuffer failing = VK_NULL_HANDLE;  // its submission fails
VkResult failing_result = VK_SUCCESS;

// The call is recorded before it is made to fail, so failed attempts count in `sent` too. Only the
// first buffer is compared with `failing`, so a submission without buffers succeeds even while a
// failure is set up.
VkResult VKAPI_CALL fake_submit(VkQueue, u32 n, const VkSubmitInfo* si, VkFence fence) {
    std::lock_guard<std::mutex> l(sent_lock);
    Sent s{{}, fence};
    for (u32 i = 0; i < n; i++) {
        for (u32 b = 0; b < si[i].commandBufferCount; b++) s.buffers.push_back(si[i].pCommandBuffers[b]);
    }
    sent.push_back(s);
    if (failing && !s.buffers.empty() && s.buffers[0] == failing) return failing_result;
    return VK_SUCCESS;
}

VkResult VKAPI_CALL fake_idle(VkDevice) {
    return VK_SUCCESS;
}

size_t sent_count() {
    std::lock_guard<std::mutex> l(sent_lock);
    return sent.size();
}

// Returns a copy, so a test can go through the records without holding the lock.
std::vector<Sent> sent_copy() {
    std::lock_guard<std::mutex> l(sent_lock);
    return sent;
}

class Queue : public ::testing::Test {
protected:
    // The Vulkan entry points are plain function pointers, so the fakes are put in their place and
    // no driver is needed. Queue state, records and the lost-device note are cleared because they
    // outlive a single test.
    void SetUp() override {
        vkQueueSubmit = fake_submit;
        vkDeviceWaitIdle = fake_idle;
        video_vk.queue = handle<VkQueue>(0x51);
        video_vk.dev = handle<VkDevice>(0x52);
        video_queue_test_reset();
        video_queue_parking = true;
        sent.clear();
        // failing_result needs no reset: it is read only while `failing` is set.
        failing = VK_NULL_HANDLE;
        video_vk_diag_reset();
    }
    void TearDown() override {
        video_queue_parking = false;
        video_vk = VideoVk{};
        vkQueueSubmit = nullptr;
        vkDeviceWaitIdle = nullptr;
    }
};

VkCommandBuffer cb(u64 v) {
    return handle<VkCommandBuffer>(v);
}
VkFence fence(u64 v) {
    return handle<VkFence>(v);
}

// Two buffers passed together must arrive as one vkQueueSubmit call with one fence, not as two
// calls.
TEST_F(Queue, AFreeQueueTakesTheSubmissionAtOnce) {
    VkCommandBuffer b[2] = {cb(1), cb(2)};
    EXPECT_EQ(video_queue_submit(2, b, fence(9)), VK_SUCCESS);
    ASSERT_EQ(sent_count(), 1u);
    EXPECT_EQ(sent[0].buffers, (std::vector<VkCommandBuffer>{cb(1), cb(2)}));
    EXPECT_EQ(sent[0].fence, fence(9));
    EXPECT_EQ(video_queue_parked_count(), 0);
}

TEST_F(Queue, SubmissionsWhileThePresenterHoldsTheQueueAreParkedAndSentInOrder) {
    // The main thread plays the presenter in these tests, and the other thread is the GX thread.
    video_queue_lock();
    // The counter is shared by the whole program, so the test compares the difference and not the
    // value.
    const u32 kept_before = video_stats.kept_submissions.load();
    std::thread gx([] {
        for (u64 i = 1; i <= 3; i++) {
            VkCommandBuffer b = cb(i);
            EXPECT_EQ(video_queue_submit(1, &b, fence(100 + i)), VK_SUCCESS);
        }
    });
    // The join happens with the queue still held: if a submission waited instead of being parked,
    // the test would hang here.
    gx.join();
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(video_queue_parked_count(), 3);
    EXPECT_EQ(video_stats.kept_submissions.load() - kept_before, 3u);
    // 102 belongs to the second parked submission and 7 was never submitted. A null fence must not
    // count as parked.
    EXPECT_TRUE(video_queue_parked(fence(102)));
    EXPECT_FALSE(video_queue_parked(fence(7)));
    EXPECT_FALSE(video_queue_parked(VK_NULL_HANDLE));
    // The unlock sends the parked work on this thread, so the records can be checked straight
    // after it.
    video_queue_unlock();
    // After the presenter's release nothing stays parked.
    EXPECT_EQ(video_queue_parked_count(), 0);
    std::vector<Sent> s = sent_copy();
    ASSERT_EQ(s.size(), 3u);
    for (u64 i = 0; i < 3; i++) {
        EXPECT_EQ(s[i].buffers[0], cb(i + 1));
        EXPECT_EQ(s[i].fence, fence(101 + i));
    }
}

// Submits from the GX thread while the main thread holds the queue for a
// few milliseconds (as a slow present would): the submission must wait.
void expect_waits(u32 count, int parked_first) {
    video_queue_lock();
    // Atomic because the main thread reads it while the other thread may be writing it.
    std::atomic<bool> done{false};
    std::thread gx([&] {
        // These fill the parking room first and return at once, although the queue is held; the
        // submission after them is the one that has to wait.
        for (int i = 0; i < parked_first; i++) {
            VkCommandBuffer p = cb(1000 + u64(i));
            EXPECT_EQ(video_queue_submit(1, &p, VK_NULL_HANDLE), VK_SUCCESS);
        }
        VkCommandBuffer b[3] = {cb(50), cb(51), cb(52)};
        EXPECT_EQ(video_queue_submit(count, b, fence(500)), VK_SUCCESS);
        done = true;
    });
    // The pause gives the thread time to reach its wait. On a slow machine it may not get there,
    // but then `done` is still false, so the pause cannot make a correct queue fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(sent_count(), 0u);
    video_queue_unlock();
    gx.join();
    std::vector<Sent> s = sent_copy();
    // Parked submissions are not merged: with 64 parked first there are 65 calls.
    ASSERT_EQ(s.size(), size_t(parked_first) + 1);
    // The parked ones went first: the GPU sees the GX thread's order.
    for (int i = 0; i < parked_first; i++) EXPECT_EQ(s[size_t(i)].buffers[0], cb(1000 + u64(i)));
    EXPECT_EQ(s.back().buffers.size(), count);
    EXPECT_EQ(s.back().fence, fence(500));
    EXPECT_EQ(video_queue_parked_count(), 0);
}

// Nothing is parked yet and parking is on, so it is the number of buffers alone that makes this
// one wait.
TEST_F(Queue, ThreeBuffersWaitForTheQueue) {
    expect_waits(3, 0);
}

TEST_F(Queue, WithoutTheParkingFlagASubmissionWaits) {
    video_queue_parking = false;
    expect_waits(1, 0);
}

TEST_F(Queue, TheSixtyFifthWaitsBehindTheSixtyFourParked) {
    // The parked buffers are numbered from 1000 up, well apart from the waiting one's 50, so the
    // order check cannot mix them up.
    expect_waits(1, video_parked_limit);
}

TEST_F(Queue, AFailedParkedSubmissionReleasesItsFenceAndTellsItsWaiter) {
    // The middle one of three fails, which shows both that the one before is untouched and that
    // the one after is still sent.
    failing = cb(2);
    failing_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    video_queue_lock();
    std::thread gx([] {
        for (u64 i = 1; i <= 3; i++) {
            VkCommandBuffer b = cb(i);
            // Success here means only that the submission was accepted; it fails later, when the
            // unlock sends it.
            EXPECT_EQ(video_queue_submit(1, &b, fence(100 + i)), VK_SUCCESS);
        }
    });
    gx.join();
    testing::internal::CaptureStderr();
    video_queue_unlock();
    std::fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    // -2 is the value of VK_ERROR_OUT_OF_DEVICE_MEMORY.
    EXPECT_NE(err.find("pica_vk: submit failed (-2)\n"), std::string::npos) << err;
    std::vector<Sent> s = sent_copy();
    // Three submissions make four calls: buffer 1, buffer 2 which fails, an empty one carrying
    // fence 102, and buffer 3. Without the empty one nothing would signal fence 102, and a wait on
    // it would not end.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[1].buffers[0], cb(2));
    // An empty submission with the failed one's fence, before the next.
    EXPECT_TRUE(s[2].buffers.empty());
    EXPECT_EQ(s[2].fence, fence(102));
    EXPECT_EQ(s[3].buffers[0], cb(3));
    // The waiter on that fence learns of the failure once; the others see success.
    EXPECT_EQ(video_queue_fence_result(fence(101)), VK_SUCCESS);
    EXPECT_EQ(video_queue_fence_result(fence(102)), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(video_queue_fence_result(fence(102)), VK_SUCCESS);
    EXPECT_EQ(video_queue_fence_result(fence(103)), VK_SUCCESS);
    // Running out of memory is not a lost device, so nobody is noted as having seen one.
    EXPECT_EQ(video_vk_lost_by(), nullptr);
}

TEST_F(Queue, ALostDeviceWhileSendingParkedWorkStillSignalsTheFence) {
    failing = cb(1);
    failing_result = VK_ERROR_DEVICE_LOST;
    video_queue_lock();
    std::thread gx([] {
        VkCommandBuffer b = cb(1);
        EXPECT_EQ(video_queue_submit(1, &b, fence(77)), VK_SUCCESS);
    });
    gx.join();
    testing::internal::CaptureStderr();
    video_queue_unlock();
    std::fflush(stderr);
    // The text is captured just to keep the report out of the test's output.
    testing::internal::GetCapturedStderr();
    std::vector<Sent> s = sent_copy();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[1].buffers.empty());
    EXPECT_EQ(s[1].fence, fence(77));
    // An ASSERT, so that the string comparison below does not run on a null pointer.
    ASSERT_NE(video_vk_lost_by(), nullptr);
    EXPECT_STREQ(video_vk_lost_by(), "a held submission of the game's");
    EXPECT_EQ(video_queue_fence_result(fence(77)), VK_ERROR_DEVICE_LOST);
}

TEST_F(Queue, ResubmittingAFenceForgetsItsOldFailure) {
    failing = cb(1);
    failing_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    video_queue_lock();
    std::thread gx([] {
        VkCommandBuffer b = cb(1);
        video_queue_submit(1, &b, fence(5));
    });
    gx.join();
    testing::internal::CaptureStderr();
    video_queue_unlock();
    testing::internal::GetCapturedStderr();
    // The queue is free now, so this goes out at once. The failure kept for fence 5 has not been
    // asked for yet; if submitting did not drop it, the query below would return the old error.
    VkCommandBuffer b = cb(2);
    EXPECT_EQ(video_queue_submit(1, &b, fence(5)), VK_SUCCESS);
    EXPECT_EQ(video_queue_fence_result(fence(5)), VK_SUCCESS);
}

TEST_F(Queue, SendParkedOnlyTakesTheQueueForAParkedFence) {
    video_queue_lock();
    std::atomic<bool> returned{false};
    std::thread gx([&] {
        video_queue_send_parked(fence(4242));  // not parked: must not wait
        video_queue_send_parked(VK_NULL_HANDLE);
        returned = true;
    });
    // The queue is still held, so this join would hang if either call waited for it.
    gx.join();
    EXPECT_TRUE(returned.load());
    // A parked fence: sending it waits for the holder, then goes out.
    std::thread park([] {
        VkCommandBuffer b = cb(8);
        video_queue_submit(1, &b, fence(88));
    });
    park.join();
    // Either the unlock or this thread may end up sending the parked work. The count of 1 below
    // holds in both cases and shows it is not sent twice.
    std::thread sender([] { video_queue_send_parked(fence(88)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    video_queue_unlock();
    sender.join();
    EXPECT_EQ(video_queue_parked_count(), 0);
    EXPECT_EQ(sent_count(), 1u);
}

TEST_F(Queue, TheIdleWaitSendsWhatWasParked) {
    // Work parked behind a bare hold of the queue mutex (as a present
    // holds it) is sent by the next idle wait before it waits.
    video_queue_mutex.lock();
    std::thread gx([] {
        VkCommandBuffer b = cb(4);
        EXPECT_EQ(video_queue_submit(1, &b, VK_NULL_HANDLE), VK_SUCCESS);
    });
    gx.join();
    video_queue_mutex.unlock();
    EXPECT_EQ(video_queue_parked_count(), 1);
    EXPECT_EQ(sent_count(), 0u);
    video_queue_idle();
    EXPECT_EQ(video_queue_parked_count(), 0);
    EXPECT_EQ(sent_count(), 1u);
}

TEST_F(Queue, TheDeviceIsSharedOnlyWhenTheRendererMayUseIt) {
    VkPhysicalDevice p = VK_NULL_HANDLE;
    VkDevice d = VK_NULL_HANDLE;
    VkQueue q = VK_NULL_HANDLE;
    // 99 is a value the call would not leave on success, where the family must read 2.
    u32 f = 99;
    video_vk_gpu_ok = 0;
    EXPECT_EQ(video_vk_device(&p, &d, &q, &f), -1);
    EXPECT_EQ(d, VK_NULL_HANDLE);
    video_vk_gpu_ok = 1;
    video_vk.phys = handle<VkPhysicalDevice>(0x53);
    video_vk.family = 2;
    EXPECT_EQ(video_vk_device(&p, &d, &q, &f), 0);
    EXPECT_EQ(d, video_vk.dev);
    EXPECT_EQ(q, video_vk.queue);
    EXPECT_EQ(f, 2u);
    // TearDown does not touch this flag, so it is put back here for the tests that follow.
    video_vk_gpu_ok = 0;
}

TEST_F(Queue, NoMemoryBudgetGivesNoFigures) {
    video_has_memory_budget = 0;
    // Three different non-zero values show that a refused call leaves its outputs as they were,
    // rather than zeroing them.
    u64 use = 1, budget = 2, size = 3;
    EXPECT_FALSE(video_vk_vram(&use, &budget, &size));
    EXPECT_EQ(use, 1u);
    EXPECT_EQ(budget, 2u);
    EXPECT_EQ(size, 3u);
}

}  // namespace
