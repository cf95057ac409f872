// The overlay's font upload on the queue the presenter shares with the
// renderer: started with the presenter's queue mutex, its font texture is
// made again and again while a second thread submits on the same queue as
// the GX thread does (video_queue_submit), on lavapipe with the validation
// layer, whose thread checks report two submissions at once; run under
// ThreadSanitizer in a TDW_TSAN build.
#include "video/vk/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "overlay/overlay.h"
#include "overlay/test_hooks.h"
#include "overlay/tests/offscreen_overlay.h"
#include "video/vk/tests/offscreen.h"

namespace {

void no_window_system() {
    ADD_FAILURE() << "the overlay called a window-system function";
}

// Empty command buffers with a fence each, submitted in turn.
struct Submitter {
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> buffers;
    std::vector<VkFence> fences;

    bool make(u32 count) {
        using namespace vkfn;
        VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pi.queueFamilyIndex = video_vk.family;
        if (vkCreateCommandPool(video_vk.dev, &pi, nullptr, &pool) != VK_SUCCESS) return false;
        buffers.resize(count);
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = count;
        if (vkAllocateCommandBuffers(video_vk.dev, &ai, buffers.data()) != VK_SUCCESS) return false;
        for (VkCommandBuffer b : buffers) {
            VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
            vkBeginCommandBuffer(b, &bi);
            vkEndCommandBuffer(b);
            VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
            VkFence f = VK_NULL_HANDLE;
            if (vkCreateFence(video_vk.dev, &fi, nullptr, &f) != VK_SUCCESS) return false;
            fences.push_back(f);
        }
        return true;
    }

    // One submission of buffer i, waited for and its fence reset.
    bool run(size_t i) {
        using namespace vkfn;
        if (video_queue_submit(1, &buffers[i], fences[i]) != VK_SUCCESS) return false;
        if (vkWaitForFences(video_vk.dev, 1, &fences[i], VK_TRUE, UINT64_MAX) != VK_SUCCESS) return false;
        return vkResetFences(video_vk.dev, 1, &fences[i]) == VK_SUCCESS;
    }

    void destroy() {
        using namespace vkfn;
        for (VkFence f : fences) vkDestroyFence(video_vk.dev, f, nullptr);
        if (pool) vkDestroyCommandPool(video_vk.dev, pool, nullptr);
    }
};

class OverlayQueue : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(OverlayQueue, TheFontUploadWaitsForTheQueueWhileAnotherThreadSubmits) {
    const bool dynamic = GetParam();
    Offscreen gpu;
    if (!gpu.start(offscreen_modes[dynamic ? 0 : 2])) GTEST_SKIP() << "no Vulkan device: " << gpu.skip;
    video_queue_test_reset();
    overlay_reset_for_test();
    EMBR::Overlay& o = EMBR::Overlay::Get();
    o.InitVulkan(offscreen_overlay_init(offscreen_overlay_pass(dynamic, VK_ATTACHMENT_LOAD_OP_LOAD), 2,
                                        &video_queue_mutex, offscreen_overlay_gipa<no_window_system>));
    ASSERT_TRUE(o.backend_ready);
    EXPECT_EQ(o.vulkan_queue_mutex, &video_queue_mutex);

    Submitter gx;
    ASSERT_TRUE(gx.make(4));
    std::atomic<bool> stop{false};
    std::atomic<u32> submitted{0};
    std::atomic<bool> failed{false};
    std::thread second([&] {
        for (size_t i = 0; !stop.load(); i = (i + 1) % gx.buffers.size()) {
            if (!gx.run(i)) {
                failed.store(true);
                return;
            }
            submitted.fetch_add(1);
        }
    });
    // The uploads interleave with the other thread's submissions: at least
    // a few of them before, between and after.
    constexpr int uploads = 12;
    for (int i = 0; i < uploads; i++) {
        while (submitted.load() < u32(i) * 2 && !failed.load()) std::this_thread::yield();
        o.RemakeFontTexture();
    }
    while (submitted.load() < uploads * 2 + 2 && !failed.load()) std::this_thread::yield();
    stop.store(true);
    second.join();
    EXPECT_FALSE(failed.load());
    EXPECT_GE(submitted.load(), u32(uploads * 2));
    // The queue is free again.
    EXPECT_TRUE(video_queue_mutex.try_lock());
    video_queue_mutex.unlock();

    o.Shutdown();
    video_queue_idle();
    gx.destroy();
    overlay_reset_for_test();
    gpu.stop();
    EXPECT_TRUE(gpu.messages.empty()) << gpu.messages.front();
}

INSTANTIATE_TEST_SUITE_P(Modes, OverlayQueue, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "DynamicRendering" : "RenderPass");
                         });
