// The renderer's start-up on lavapipe without a window, through the
// presenter's headless test start: its lines, its objects, the white dummy
// read back, the pipeline-cache file, and the switches that change what it
// makes. The validation layer's messages must stay empty.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "offscreen.h"
#include "platform/system.h"
#include "render_vk/device/device.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/modes.h"
#include "render_vk/pipelines/builtin.h"
#include "render_vk/pipelines/cache_file.h"
#include "render_vk/pipelines/table.h"
#include "render_vk/targets/batch.h"
#include "render_vk/textures/packs.h"
#include "test_support.h"
#include "video/vk/setup.h"

using namespace vkfn;

namespace {

// Each test starts the renderer through the fixture's start(), which returns what pica_vk_init
// printed to stderr, and then checks that text, init_result and the renderer's global objects
// together. Switches (mode, environment variables, scale, cache files) are set before start(),
// because it is the start that they are meant to change. A test that starts more than once calls
// stop() in between, which shuts the renderer and device down and checks the validation messages
// of that run. The cache tests also pass vxn_pipelines.bin from one step to the next through the
// fixture's private working folder.
class PicaVkInit : public PicaVkDeviceTest {};

TEST_F(PicaVkInit, StartsWithItsLinesAndObjects) {
    const std::string err = start();
    ASSERT_EQ(init_result, 0) << err;
    // Searching backwards from position 0 can match only at the very start, so the downloads line
    // has to be the first thing printed, not merely present.
    EXPECT_EQ(err.rfind("pica_vk: downloads (write-backs) in ", 0), 0u) << err;
    EXPECT_NE(err.find("pica_vk: hardware renderer on\n"), std::string::npos) << err;
    EXPECT_NE(pica_vk_obj.pool, VK_NULL_HANDLE);
    EXPECT_NE(pica_vk_obj.wb_fence, VK_NULL_HANDLE);
    EXPECT_NE(pica_vk_obj.wb_cmd, VK_NULL_HANDLE);
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(pica_vk_obj.screen_fences[i], VK_NULL_HANDLE) << i;
        EXPECT_NE(pica_vk_obj.screen_cmds[i], VK_NULL_HANDLE) << i;
    }
    for (const BatchSet& s : pica_vk_sets) {
        EXPECT_NE(s.fence, VK_NULL_HANDLE);
        for (VkCommandBuffer cb : s.cmd) EXPECT_NE(cb, VK_NULL_HANDLE);
        // These sizes are in the order of the stream kinds, so a reordered kind needs its size
        // moved too. The download ring is left out of the comparison, because its size follows the
        // scale and the depth blit and is checked separately after the loop.
        const VkDeviceSize sizes[stream_kinds] = {4 << 20, 1 << 20, 2 << 20, 1 << 20, 8 << 20, 0, 4 << 20, 1 << 20};
        for (u32 k = 0; k < stream_kinds; k++) {
            EXPECT_NE(s.streams[k].mapped, nullptr) << k;
            if (k != stream_download) {
                EXPECT_EQ(s.streams[k].size, sizes[k]) << k;
            }
        }
        EXPECT_EQ(s.streams[stream_download].size, pica_vk_download_ring_size(1, pica_vk_depth_blit != 0));
        // The query pool must exist exactly when the renderer says it has timestamps, so this
        // holds both on devices with them and on devices without.
        EXPECT_EQ(s.timestamps != VK_NULL_HANDLE, pica_vk_obj.timestamps);
    }
    for (VkShaderModule m : {pica_vk_vs_passthrough, pica_vk_vs_interp, pica_vk_fs_depth, pica_vk_fs_plain})
        EXPECT_NE(m, VK_NULL_HANDLE);
    EXPECT_NE(pica_vk_fs_depth, pica_vk_fs_plain);
    EXPECT_NE(pica_vk_set_layout, VK_NULL_HANDLE);
    EXPECT_NE(pica_vk_pipeline_layout, VK_NULL_HANDLE);
    EXPECT_NE(pica_vk_pipeline_cache, VK_NULL_HANDLE);
    // The dummy's batch was submitted from set 0; set 1 is current.
    EXPECT_EQ(pica_vk_batch.submissions, 1u);
    EXPECT_EQ(pica_vk_batch.set, 1u);
    EXPECT_FALSE(pica_vk_batch.open);
    // Nothing has waited for the first batch since it was submitted, so set 0 still counts as in
    // flight even if the GPU has already finished it.
    EXPECT_EQ(pica_vk_sets[0].in_flight, 1);
}

// The dummy can only be sampled and written: its pixel is seen where the
// first batch staged it.
TEST_F(PicaVkInit, TheDummyIsOneOpaqueWhitePixel) {
    ASSERT_EQ(start_quiet(), 0);
    ASSERT_NE(pica_vk_dummy_image.view, VK_NULL_HANDLE);
    // The first batch staged from set 0, and no later batch has reused that set, so its mapped
    // memory still holds the upload. A position of 4 means one RGBA8 texel was staged and nothing
    // else.
    const StreamBuffer& staging = pica_vk_sets[0].streams[stream_staging];
    EXPECT_EQ(staging.pos, 4u);
    EXPECT_EQ(std::vector<u8>(staging.mapped, staging.mapped + 4), (std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(PicaVkInit, TheVulkan11ModeSaysSo) {
    mode = 2;  // Vk11Push
    const std::string err = start();
    ASSERT_EQ(init_result, 0) << err;
    EXPECT_NE(err.find("pica_vk: hardware renderer on (Vulkan 1.1: render passes, depth and stencil state in the "
                       "pipelines)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(pica_vk_static_ds, 1);
}

TEST_F(PicaVkInit, DepthFormatSwitches) {
    struct Case {
        const char* value;
        VkFormat format;
        const char* line;
    } cases[] = {
        {"d24s8", VK_FORMAT_D24_UNORM_S8_UINT, "pica_vk: depth targets in D24_UNORM_S8_UINT (VXN_VK_DEPTH)\n"},
        {"d32", VK_FORMAT_D32_SFLOAT, "pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n"},
    };
    for (const Case& c : cases) {
        // The variable is removed again straight after the start, before any check can leave the
        // test, so a failure here cannot change the format that later tests start with.
        plat::env_set("VXN_VK_DEPTH", c.value);
        const std::string err = start();
        plat::env_unset("VXN_VK_DEPTH");
        // Only this one failure is accepted; any other failed start falls through to the assertion
        // below. The stop is needed even so, since start() had already brought the device up
        // before the renderer refused.
        if (init_result != 0 && err.find("no depth format") != std::string::npos) {
            stop();
            continue;  // lavapipe without this format
        }
        ASSERT_EQ(init_result, 0) << err;
        EXPECT_EQ(pica_vk_depth_format, c.format) << c.value;
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_NE(err.find("pica_vk: hardware renderer on"), std::string::npos) << err;
        stop();
    }
}

TEST_F(PicaVkInit, CostTestLineOnceAndSimpleFragmentModule) {
    plat::env_set("VXN_VK_DBG", "half");
    std::string err = start();
    plat::env_unset("VXN_VK_DBG");
    ASSERT_EQ(init_result, 0) << err;
    const std::string line = "pica_vk: VXN_VK_DBG=half: a GPU cost test, the picture is wrong\n";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    // A second search from one character past the first match must find nothing, which is what
    // proves that the line is printed once per start.
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
    EXPECT_EQ(pica_vk_dbg_mode, 3);
    EXPECT_NE(pica_vk_fs_depth, pica_vk_fs_plain);
    stop();
    plat::env_set("VXN_VK_DBG", "simplefs");
    err = start();
    plat::env_unset("VXN_VK_DBG");
    ASSERT_EQ(init_result, 0) << err;
    EXPECT_EQ(pica_vk_dbg_mode, 4);
    EXPECT_NE(pica_vk_fs_depth, VK_NULL_HANDLE);
    EXPECT_EQ(pica_vk_fs_depth, pica_vk_fs_plain);  // both replaced
}

TEST_F(PicaVkInit, WithoutDepthBlitsTheRingsHoldDepthAtScale) {
    plat::env_set("VXN_VK_NO_DEPTH_BLIT", "1");
    pica_hw_set_scale(3, 1);
    const std::string err = start();
    plat::env_unset("VXN_VK_NO_DEPTH_BLIT");
    // The scale is a global setting, so it goes back to 1 before the assertions, which may end the
    // test early.
    pica_hw_set_scale(1, 1);
    ASSERT_EQ(init_result, 0) << err;
    EXPECT_EQ(pica_vk_depth_blit, 0);
    // At scale 3 each set's ring is 8388608 + 8640000 = 17028608 bytes. Both sets are checked
    // because either may be the current one when a write-back is recorded.
    for (const BatchSet& s : pica_vk_sets) EXPECT_EQ(s.streams[stream_download].size, VkDeviceSize(8 << 20) + 8640000u);
}

TEST_F(PicaVkInit, PipelineCacheFileOfThisDeviceOnlyIsUsed) {
    ASSERT_EQ(start_quiet(), 0);
    size_t size = 0;
    // With a null pointer the call reports only the size; the second call fills the buffer. This
    // has to happen before stop(), as the cache handle belongs to the running renderer.
    ASSERT_EQ(pvk::vkGetPipelineCacheData(pica_vk_dev.dev, pica_vk_pipeline_cache, &size, nullptr), VK_SUCCESS);
    std::vector<u8> own(size);
    ASSERT_EQ(pvk::vkGetPipelineCacheData(pica_vk_dev.dev, pica_vk_pipeline_cache, &size, own.data()), VK_SUCCESS);
    stop();
    // Vulkan's pipeline cache header is 32 bytes: four 32-bit words (length, version, vendor,
    // device) and a 16-byte UUID. Anything shorter could not be matched to a device.
    ASSERT_GE(own.size(), 32u);
    // This device's own data: taken without a word.
    write_file("vxn_pipelines.bin", own);
    std::string err = start();
    ASSERT_EQ(init_result, 0) << err;
    EXPECT_EQ(err.find("vxn_pipelines.bin"), std::string::npos) << err;
    EXPECT_NE(pica_vk_pipeline_cache, VK_NULL_HANDLE);
    stop();
    // Another device's: said once, and the cache starts empty.
    std::vector<u8> other = own;
    // Byte 12 is the lowest byte of the header's device id. Flipping all its bits is sure to
    // change the id, while the rest of the data stays as the driver wrote it.
    other[12] ^= 0xFF;  // the device id
    write_file("vxn_pipelines.bin", other);
    err = start();
    ASSERT_EQ(init_result, 0) << err;
    EXPECT_NE(err.find("pica_vk: vxn_pipelines.bin is another GPU's or driver's: its pipelines are compiled again\n"),
              std::string::npos)
        << err;
    EXPECT_NE(pica_vk_pipeline_cache, VK_NULL_HANDLE);
}

// --preload-shaders=off switches the shader seed off, not the driver's own
// cache: a batch end after a new pipeline still writes vxn_pipelines.bin
// (and no vxn_shaders.bin), which the next start takes.
TEST_F(PicaVkInit, WithTheCacheFilesOffTheSaverStillWritesThePipelineCache) {
    pica_hw_set_cache_files(false);
    std::string err = start();
    ASSERT_EQ(init_result, 0) << err;
    EXPECT_EQ(err.find("preloaded"), std::string::npos) << err;
    pica_vk_saver_trigger_reset_for_test();
    // Setting the flag by hand stands in for a newly created pipeline, so that the trigger has a
    // reason to save without a draw.
    pica_vk_pipeline_created.store(1);
    EXPECT_TRUE(pica_vk_saver_trigger(0));
    // The files and the flag are looked at only after the save has ended. The cache-files switch
    // is also turned back on only after this wait, so it is off for the whole save.
    pica_vk_saver_wait();
    pica_hw_set_cache_files(true);
    EXPECT_EQ(pica_vk_pipeline_created.load(), 0);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(pica_vk_dev.phys, &props);
    // Loading through the renderer's own reader checks the saved header against this device;
    // silence means the file was accepted, as in the test above.
    testing::internal::CaptureStderr();
    const std::vector<u8> data = pica_vk_pipeline_cache_file(props);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(data.size(), 32u) << "vxn_pipelines.bin of this device";
    EXPECT_FALSE(std::filesystem::exists("vxn_shaders.bin"));
    EXPECT_FALSE(std::filesystem::exists("vxn_pipelines.bin.tmp"));
    pica_vk_saver_trigger_reset_for_test();
}

TEST_F(PicaVkInit, TexturePackImagesWithTheirLevels) {
    ASSERT_EQ(start_quiet(), 0);
    EXPECT_EQ(pica_vk_texpack_prepare(nullptr, 0, 4), nullptr);
    std::vector<u8> px(300 * 200 * 4, 0x7F);
    PicaVkTexpackImage* r = pica_vk_texpack_prepare(px.data(), 300, 200);
    ASSERT_NE(r, nullptr);
    // The level count follows the shorter side: 200, 100, 50, 25, 12, 6, 3, 1 is 8 levels,
    // although 300 alone would give 9.
    EXPECT_EQ(r->levels, 8u);
    EXPECT_NE(r->image, VK_NULL_HANDLE);
    EXPECT_NE(r->buffer, VK_NULL_HANDLE);
    pica_vk_texpack_release(r);
    pica_vk_texpack_release(nullptr);
    std::vector<u8> one(4, 0xFF);
    r = pica_vk_texpack_prepare(one.data(), 1, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->levels, 1u);
    pica_vk_texpack_release(r);
}

}  // namespace
