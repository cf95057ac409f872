/*
 * Checks which memory type stream buffers get, how images and buffers are made and retired, and
 * which depth format start-up settles on. The two memory tests need no device: one feeds hand-made
 * property tables to the type choice, the other sets the environment variable behind its mode
 * argument. The remaining tests share a fixture that starts an offscreen presenter, lets the
 * renderer take over its device and points the global device record at the fixture's own resource
 * set. Calls that name no set, such as deferring an image or asking for a temp buffer, therefore
 * act on that set, and the tests inspect it directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "offscreen.h"
#include "platform/system.h"
#include "render_vk/device/device.h"
#include "render_vk/device/modes.h"

using namespace vkfn;

namespace {

// One letter per property bit, so that each memory type in the tables below reads as a short
// combination.
constexpr VkMemoryPropertyFlags L = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags V = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags C = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags H = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// A type's index is its position in the list, which is what the expected results refer to. Heaps
// stay zeroed, and the list must fit Vulkan's fixed array of 32 types.
VkPhysicalDeviceMemoryProperties types(std::initializer_list<VkMemoryPropertyFlags> flags) {
    VkPhysicalDeviceMemoryProperties p{};
    for (VkMemoryPropertyFlags f : flags) p.memoryTypes[p.memoryTypeCount++].propertyFlags = f;
    return p;
}

struct MemCase {
    const char* name;
    VkPhysicalDeviceMemoryProperties props;
    // Bit n allows memory type n, so 0b1011 on the desktop table rules out type 2, the cached one,
    // and the download falls back to type 1.
    u32 bits;
    bool download;
    // Same numbering as pica_vk_dl_mem_mode: 0 is the default, 1 uncached, 2 noncoherent.
    int mode;
    // Expected index into props, or -1 when no type is host-visible.
    int type;
    bool noncoherent;
};

// The choices by the memory the device has.
TEST(PicaVkMemory, StreamBufferTypeChoice) {
    const auto desktop = types({L, V | C, V | C | H, L | V | C});
    // The cached type here is not coherent: a download still prefers it over the coherent type 1,
    // and the flag must then come back true.
    const auto no_coherent_cache = types({L, V | C, V | H});
    const auto no_cache = types({L, L | V | C});
    // Asking for uncached memory is a preference: with type 1 the sole visible type, it is taken
    // although it is cached.
    const auto only_cached = types({L, V | C | H});
    const MemCase cases[] = {
        {"upload: first visible coherent", desktop, ~0u, false, 0, 1, false},
        {"upload ignores the mode", desktop, ~0u, false, 2, 1, false},
        {"download: cached coherent", desktop, ~0u, true, 0, 2, false},
        {"download: allowed bits only", desktop, 0b1011, true, 0, 1, false},
        {"download: cached, not coherent", no_coherent_cache, ~0u, true, 0, 2, true},
        {"download: no cached memory", no_cache, ~0u, true, 0, 1, false},
        {"noncoherent test on coherent memory", desktop, ~0u, true, 2, 2, true},
        {"noncoherent test without cached", no_cache, ~0u, true, 2, 1, false},
        {"uncached", desktop, ~0u, true, 1, 1, false},
        {"uncached without it", only_cached, ~0u, true, 1, 1, false},
        {"nothing host-visible", types({L}), ~0u, true, 0, -1, false},
    };
    for (const MemCase& c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails, also when it returns -1.
        bool nc = !c.noncoherent;
        EXPECT_EQ(pica_vk_stream_memory_type(c.props, c.bits, c.download, c.mode, &nc), c.type) << c.name;
        EXPECT_EQ(nc, c.noncoherent) << c.name;
    }
}

TEST(PicaVkMemory, ModeSwitch) {
    // The text is matched by case, so "UNCACHED" gives the default 0, just like "cached" or no
    // variable at all.
    const std::pair<const char*, int> cases[] = {
        {nullptr, 0}, {"uncached", 1}, {"noncoherent", 2}, {"cached", 0}, {"UNCACHED", 0}};
    for (const auto& [text, mode] : cases) {
        if (text)
            plat::env_set("VXN_VK_DL_MEM", text);
        else
            plat::env_unset("VXN_VK_DL_MEM");
        // Has to follow each change of the variable, or a mode remembered from an earlier read
        // could answer for the new text.
        pica_vk_mem_forget_for_test();
        EXPECT_EQ(pica_vk_dl_mem_mode(), mode) << (text ? text : "unset");
    }
    plat::env_unset("VXN_VK_DL_MEM");
    pica_vk_mem_forget_for_test();
}

// On lavapipe, through the presenter's device as the renderer takes it.
class PicaVkGpu : public ::testing::Test {
protected:
    void SetUp() override {
        if (!off.start(offscreen_modes[0])) GTEST_SKIP() << off.skip;
        ASSERT_EQ(pica_vk_take_device(), 0);
        pica_vk_dev.set = &set;
        pica_vk_mem_forget_for_test();
    }
    // Runs after a skipped or failed SetUp too, hence the check for a device. The wait comes first
    // because the set's objects may still be in use by the GPU, and the global record is cleared
    // because it points at a member of this fixture.
    void TearDown() override {
        if (pica_vk_dev.dev) {
            vkDeviceWaitIdle(pica_vk_dev.dev);
            pica_vk_free_set(&set);
        }
        pica_vk_dev = PicaVkDevice{};
        off.stop();
        EXPECT_TRUE(off.messages.empty()) << off.messages.front();
    }
    Offscreen off;
    PicaVkSetResources set;
};

TEST_F(PicaVkGpu, TakesThePresentersDevice) {
    EXPECT_EQ(pica_vk_dev.dev, video_vk.dev);
    EXPECT_EQ(pica_vk_dev.queue, video_vk.queue);
    EXPECT_GE(pica_vk_dev.nc_atom, 1u);
    EXPECT_GT(pica_vk_dev.memory.memoryTypeCount, 0u);
}

// Vulkan does not allow a view of an image with transfer usage alone, so the copied image must
// come back without one, while the sampled and the depth image get theirs.
TEST_F(PicaVkGpu, ImagesHaveViewsOnlyWhenViewed) {
    PicaVkImage sampled, copied, depth;
    ASSERT_EQ(
        pica_vk_create_image(&sampled, 64, 32, 3, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT),
        0);
    EXPECT_NE(sampled.image, VK_NULL_HANDLE);
    EXPECT_NE(sampled.memory, VK_NULL_HANDLE);
    EXPECT_NE(sampled.view, VK_NULL_HANDLE);
    ASSERT_EQ(pica_vk_create_image(&copied, 16, 16, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT),
              0);
    EXPECT_EQ(copied.view, VK_NULL_HANDLE);
    ASSERT_EQ(pica_vk_create_image(&depth, 16, 16, 1, VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                   VK_IMAGE_ASPECT_DEPTH_BIT),
              0);
    EXPECT_NE(depth.view, VK_NULL_HANDLE);
    pica_vk_destroy_image(&sampled);
    EXPECT_EQ(sampled.image, VK_NULL_HANDLE);
    // Retired images live on in the set until its batch is done.
    EXPECT_TRUE(pica_vk_defer_destroy(copied));
    EXPECT_TRUE(pica_vk_defer_destroy(depth));
    EXPECT_EQ(set.deferred_count, 2u);
    // Emptying the set by hand stands for its batch being done; TearDown frees the same set again,
    // so a second call on an emptied set has to work.
    pica_vk_free_set(&set);
    EXPECT_EQ(set.deferred_count, 0u);
}

TEST_F(PicaVkGpu, DownloadBufferIsMappedAndSaysItsMemoryOnce) {
    StreamBuffer a, b, up;
    testing::internal::CaptureStderr();
    ASSERT_EQ(pica_vk_create_download_buffer(&a, 307200, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true), 0);
    ASSERT_EQ(pica_vk_create_download_buffer(&b, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true), 0);
    ASSERT_EQ(pica_vk_create_download_buffer(&up, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 is a starts-with test; the next check wants the first newline to be
    // the last character.
    EXPECT_EQ(err.rfind("pica_vk: downloads (write-backs) in ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line only
    ASSERT_NE(a.mapped, nullptr);
    EXPECT_EQ(a.size, 307200u);
    EXPECT_EQ(a.pos, 0u);
    a.mapped[0] = 1;
    a.mapped[307199] = 2;  // the whole size is mapped (ASan sees no overrun)
    EXPECT_FALSE(up.noncoherent);
    for (StreamBuffer* s : {&a, &b, &up}) pica_vk_destroy_stream_buffer(s);
}

TEST_F(PicaVkGpu, NoncoherentTestMode) {
    plat::env_set("VXN_VK_DL_MEM", "noncoherent");
    pica_vk_mem_forget_for_test();
    StreamBuffer a;
    testing::internal::CaptureStderr();
    const int r = pica_vk_create_download_buffer(&a, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    const std::string err = testing::internal::GetCapturedStderr();
    // Restored before the assertion on r, which would leave the test at once and let the mode leak
    // into later ones.
    plat::env_unset("VXN_VK_DL_MEM");
    pica_vk_mem_forget_for_test();
    ASSERT_EQ(r, 0);
    // Without cached memory the mode has nothing to act on, as in the "noncoherent test without
    // cached" row above.
    if (!a.uncached) {
        EXPECT_TRUE(a.noncoherent);
        EXPECT_NE(err.find("invalidated by hand"), std::string::npos) << err;
    }
    pica_vk_destroy_stream_buffer(&a);
}

TEST_F(PicaVkGpu, AtMostEightTempBuffersPerSet) {
    for (u32 i = 0; i < pica_vk_temp_limit; i++) {
        VkBuffer b = VK_NULL_HANDLE;
        // A nonzero start value shows that the call really wrote 0, meaning the request sits at
        // the beginning of its buffer.
        VkDeviceSize off_ = 99;
        u8* p = pica_vk_temp_buffer(8 << 20, &b, &off_);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_NE(b, VK_NULL_HANDLE);
        EXPECT_EQ(off_, 0u);
        p[(8 << 20) - 1] = 1;
    }
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceSize o = 0;
    // With the limit reached even 16 bytes are refused, so callers must be ready for null until
    // the set is freed.
    EXPECT_EQ(pica_vk_temp_buffer(16, &b, &o), nullptr);
    pica_vk_free_set(&set);
    EXPECT_NE(pica_vk_temp_buffer(16, &b, &o), nullptr);  // the set reused
}

}  // namespace

namespace {

// The start-up's modes on lavapipe's own facts: some depth format is usable
// there, and the choice is one of the three with its aspect.
TEST_F(PicaVkGpu, ModesFromTheRealDevice) {
    // The chosen modes are global, so they are reset on both sides of the test.
    pica_vk_modes_reset_for_test();
    const PicaVkDeviceFacts facts = pica_vk_device_facts();
    EXPECT_FALSE(facts.vk11);  // the test start's first mode is the dynamic one
    EXPECT_NE(facts.features(VK_FORMAT_D32_SFLOAT) & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT, 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_choose_modes(facts), 0);
    testing::internal::GetCapturedStderr();
    const int f = pica_vk_depth_format;
    EXPECT_TRUE(f == VK_FORMAT_D32_SFLOAT_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_D32_SFLOAT)
        << f;
    // 2 is the depth aspect bit and 6 is depth with stencil (2 | 4); D32_SFLOAT has no stencil
    // part.
    EXPECT_EQ(pica_vk_depth_aspect, f == VK_FORMAT_D32_SFLOAT ? 2 : 6);
    // A depth image of the chosen format can be made with that aspect.
    PicaVkImage im;
    ASSERT_EQ(pica_vk_create_image(&im, 32, 32, 1, static_cast<VkFormat>(f),
                                   VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                   static_cast<VkImageAspectFlags>(pica_vk_depth_aspect)),
              0);
    pica_vk_destroy_image(&im);
    pica_vk_modes_reset_for_test();
}

}  // namespace
