// A started renderer on lavapipe for the GPU tests: the presenter's
// headless test start answers video_vk_device, pica_vk_init runs on it in a
// working folder of the test's own (for vxn_pipelines.bin), and the
// validation layer's messages must stay empty. Reads images back through
// the renderer's own write-back command buffer and fence.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "offscreen.h"
#include "platform/system.h"
#include "render_vk/device/device.h"
#include "render_vk/pica_vk.h"
#include "render_vk/targets/batch.h"
#include "video/vk/queue.h"

class PicaVkDeviceTest : public ::testing::Test {
protected:
    int mode = 0;  // into offscreen_modes
    int init_result = -1;
    bool started = false;
    Offscreen off;

    void SetUp() override {
        Offscreen probe;
        if (!probe.start(offscreen_modes[0])) GTEST_SKIP() << probe.skip;
        probe.stop();
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_reset_for_test();
        home_ = std::filesystem::current_path();
        dir_ =
            std::filesystem::temp_directory_path() / ("pica_vk_test_" + std::to_string(plat::process_id()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        stop();
        if (!home_.empty()) std::filesystem::current_path(home_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Starts the device and the renderer: what the start-up printed.
    std::string start() {
        if (!off.start(offscreen_modes[mode])) {
            ADD_FAILURE() << off.skip;
            return "";
        }
        started = true;
        testing::internal::CaptureStderr();
        init_result = pica_vk_init();
        return testing::internal::GetCapturedStderr();
    }
    int start_quiet() {
        start();
        return init_result;
    }
    void stop() {
        if (!started) return;
        started = false;
        pica_vk_shutdown_for_test();
        off.stop();
        // Every image of the renderer lives in the general layout by design:
        // the layer's advice to copy into transfer layouts is not a fault.
        std::vector<std::string> faults;
        for (const std::string& m : off.messages)
            if (m.find("DrawState-InvalidImageLayout") == std::string::npos ||
                m.find("instead of GENERAL") == std::string::npos)
                faults.push_back(m);
        EXPECT_TRUE(faults.empty()) << faults.front();
        off.messages.clear();
    }

    // The image's texels (one level, level 0 unless said, one layer) copied
    // out of the general layout with the renderer idle.
    std::vector<u8> read_image(VkImage image, u32 w, u32 h, VkImageAspectFlags aspect, u32 texel_bytes, u32 level = 0) {
        using namespace vkfn;
        pica_vk_wait_idle();
        StreamBuffer buf;
        const VkDeviceSize size = VkDeviceSize(w) * h * texel_bytes;
        EXPECT_EQ(pica_vk_create_download_buffer(&buf, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false), 0);
        const VkCommandBuffer cb = pica_vk_obj.wb_cmd;
        vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        vkBeginCommandBuffer(cb, &bi);
        VkBufferImageCopy c{};
        c.imageSubresource = {aspect, level, 0, 1};
        c.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, buf.buffer, 1, &c);
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                             nullptr);
        vkEndCommandBuffer(cb);
        EXPECT_EQ(video_queue_submit(1, &cb, pica_vk_obj.wb_fence), VK_SUCCESS);
        pica_vk_wait_fence(pica_vk_obj.wb_fence);
        vkResetFences(pica_vk_dev.dev, 1, &pica_vk_obj.wb_fence);
        std::vector<u8> out(buf.mapped, buf.mapped + size);
        pica_vk_destroy_stream_buffer(&buf);
        return out;
    }

    static void write_file(const char* name, const std::vector<u8>& bytes) {
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

private:
    std::filesystem::path home_, dir_;
};
