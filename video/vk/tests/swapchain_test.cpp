// The swapchain against a fake surface and device: what is asked of the
// driver, and what is kept when it refuses.
#include "video/vk/swapchain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "video/vk/hdr.h"
#include "video/vk/setup.h"

namespace {

// Runs the swapchain code without a GPU. The fixture points the Vulkan function table at small
// fakes, which record what is asked and answer from global state. A test sets that state, calls
// make(), then reads the records, the log and the failure text. The state is cleared before a test
// and live objects are counted after it, so a leak fails the test that caused it. The later part
// adds images, views and pipelines for HDR output on top of the same fixture.
struct Fake {
    VkSurfaceCapabilitiesKHR caps;
    VkResult caps_result;
    std::vector<VkSurfaceFormatKHR> formats;
    std::vector<VkPresentModeKHR> modes;
    VkResult create_result;
    std::vector<VkSwapchainCreateInfoKHR> created;  // every creation asked
    std::vector<VkSwapchainKHR> destroyed;
    u32 images;
    u64 next_handle;
    // Raised on creation and lowered on release, and TearDown expects 0. They are signed so that
    // releasing something twice shows as a negative count.
    int buffers_alive, memories_alive, mapped;
};
Fake fake;
// What the fake vkMapMemory hands out. It is far smaller than the 3,686,400 bytes a 1280x720
// picture takes, so it serves as an address to compare, not as room for pixels.
u8 stage_bytes[64];

// The cast needs Vulkan handles to be pointers, as they are in 64-bit builds.
VkSwapchainKHR handle(u64 v) {
    return reinterpret_cast<VkSwapchainKHR>(uintptr_t(v));
}

// The capabilities are written even when the result is an error, so a test can change either one
// without the other.
VkResult VKAPI_CALL caps(VkPhysicalDevice, VkSurfaceKHR, VkSurfaceCapabilitiesKHR* out) {
    *out = fake.caps;
    return fake.caps_result;
}
VkResult VKAPI_CALL formats(VkPhysicalDevice, VkSurfaceKHR, u32* n, VkSurfaceFormatKHR* out) {
    // *n is read as the room in out, so the caller must set it and pass a real array. With room
    // for 1 and 2 formats on offer, one is copied and *n becomes 1, still with VK_SUCCESS rather
    // than VK_INCOMPLETE.
    u32 k = *n < fake.formats.size() ? *n : u32(fake.formats.size());
    for (u32 i = 0; i < k; i++) out[i] = fake.formats[i];
    *n = k;
    return VK_SUCCESS;
}
VkResult VKAPI_CALL modes(VkPhysicalDevice, VkSurfaceKHR, u32* n, VkPresentModeKHR* out) {
    u32 k = *n < fake.modes.size() ? *n : u32(fake.modes.size());
    for (u32 i = 0; i < k; i++) out[i] = fake.modes[i];
    *n = k;
    return VK_SUCCESS;
}
VkResult VKAPI_CALL create(VkDevice, const VkSwapchainCreateInfoKHR* ci, const VkAllocationCallbacks*,
                           VkSwapchainKHR* out) {
    // Recorded before the result is decided, so refused creations count too. The copy is shallow:
    // pointers inside it may be stale by the time a test looks, and the tests read plain values
    // and handles. New handles start at 1 and are therefore never null.
    fake.created.push_back(*ci);
    if (fake.create_result != VK_SUCCESS) return fake.create_result;
    *out = handle(++fake.next_handle);
    return VK_SUCCESS;
}
void VKAPI_CALL destroy(VkDevice, VkSwapchainKHR s, const VkAllocationCallbacks*) {
    fake.destroyed.push_back(s);
}
VkResult VKAPI_CALL images(VkDevice, VkSwapchainKHR, u32* n, VkImage* out) {
    // A null out asks for the count alone. The full count is reported even when fewer handles were
    // copied, which lets a test claim more images than the caller has room for.
    if (out) {
        for (u32 i = 0; i < *n && i < fake.images; i++) out[i] = reinterpret_cast<VkImage>(uintptr_t(0x100 + i));
    }
    *n = fake.images;
    return VK_SUCCESS;
}
VkResult VKAPI_CALL create_buffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*, VkBuffer* b) {
    fake.buffers_alive++;
    *b = reinterpret_cast<VkBuffer>(uintptr_t(0x5000));
    return VK_SUCCESS;
}
void VKAPI_CALL destroy_buffer(VkDevice, VkBuffer, const VkAllocationCallbacks*) {
    fake.buffers_alive--;
}
// The type bits 0x3 allow both memory types of the fixture, so the choice between them has to come
// from their property flags.
void VKAPI_CALL buffer_req(VkDevice, VkBuffer, VkMemoryRequirements* r) {
    *r = VkMemoryRequirements{4096, 256, 0x3};
}
VkResult VKAPI_CALL alloc(VkDevice, const VkMemoryAllocateInfo* ai, const VkAllocationCallbacks*, VkDeviceMemory* m) {
    EXPECT_EQ(ai->memoryTypeIndex, 1u);  // the first host-visible, coherent type allowed
    fake.memories_alive++;
    *m = reinterpret_cast<VkDeviceMemory>(uintptr_t(0x6000));
    return VK_SUCCESS;
}
void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory, const VkAllocationCallbacks*) {
    fake.memories_alive--;
}
VkResult VKAPI_CALL bind(VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) {
    return VK_SUCCESS;
}
VkResult VKAPI_CALL map(VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags, void** p) {
    fake.mapped++;
    *p = stage_bytes;
    return VK_SUCCESS;
}
void VKAPI_CALL unmap(VkDevice, VkDeviceMemory) {
    fake.mapped--;
}
// Kept outside Fake, so resetting fake does not clear it and SetUp does that separately.
int surfaces_destroyed = 0;
void VKAPI_CALL destroy_surface(VkInstance, VkSurfaceKHR, const VkAllocationCallbacks*) {
    surfaces_destroyed++;
}
VkResult VKAPI_CALL wait_idle(VkDevice) {
    return VK_SUCCESS;
}

// Gives a test a working surface of 1280x720 and a fake device, with vsync and the GPU presenter
// off. Tests change fake or the settings before calling make(). The objects behind the handles do
// not exist, so nothing may look inside them.
class Swapchain : public ::testing::Test {
protected:
    void SetUp() override {
        // Zeroes the results as well, and zero is VK_SUCCESS: the fakes succeed until a test says
        // otherwise.
        fake = Fake{};
        fake.caps.minImageCount = 2;
        // In Vulkan a maximum of 0 means that the surface sets no upper limit.
        fake.caps.maxImageCount = 0;
        fake.caps.currentExtent = {1280, 720};
        fake.caps.supportedUsageFlags = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        // Opaque is deliberately not on offer, so the composite alpha has to be picked from what
        // the surface supports.
        fake.caps.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
        fake.caps.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        // RGBA comes first, so a test that finds BGRA chosen has seen a preference and not just
        // the first entry taken.
        fake.formats = {{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                        {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
        fake.modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR};
        fake.images = 3;
        using namespace vkfn;
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR = caps;
        vkGetPhysicalDeviceSurfaceFormatsKHR = formats;
        vkGetPhysicalDeviceSurfacePresentModesKHR = modes;
        vkCreateSwapchainKHR = create;
        vkDestroySwapchainKHR = destroy;
        vkGetSwapchainImagesKHR = images;
        vkCreateBuffer = create_buffer;
        vkDestroyBuffer = destroy_buffer;
        vkGetBufferMemoryRequirements = buffer_req;
        vkAllocateMemory = alloc;
        vkFreeMemory = free_memory;
        vkBindBufferMemory = bind;
        vkMapMemory = map;
        vkUnmapMemory = unmap;
        vkDeviceWaitIdle = wait_idle;
        vkDestroySurfaceKHR = destroy_surface;
        surfaces_destroyed = 0;
        // These globals outlive a test. They are cleared before the handles are filled in, since
        // clearing afterwards would wipe the handles too.
        video_vk = VideoVk{};
        video_sc = VideoSwapchain{};
        video_vk.dev = reinterpret_cast<VkDevice>(uintptr_t(0x10));
        video_vk.phys = reinterpret_cast<VkPhysicalDevice>(uintptr_t(0x20));
        video_vk.surface = reinterpret_cast<VkSurfaceKHR>(uintptr_t(0x30));
        // Type 0 is device-local only, type 1 host-visible and coherent.
        video_vk.memory_props.memoryTypeCount = 2;
        video_vk.memory_props.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        video_vk.memory_props.memoryTypes[1].propertyFlags =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        video_presenter_ok = 0;
        video_surface_lost = 0;
        video_vk_settings.vsync = false;
        video_vk_fail_text[0] = 0;
    }
    void TearDown() override {
        // Must run while the device handle is still set and the fakes still hold this test's
        // counts; only then do the zero checks mean anything. GoogleTest calls TearDown after a
        // failed assertion too.
        video_destroy_swapchain();
        EXPECT_EQ(fake.buffers_alive, 0);
        EXPECT_EQ(fake.memories_alive, 0);
        EXPECT_EQ(fake.mapped, 0);
        video_vk = VideoVk{};
        video_sc = VideoSwapchain{};
        video_vk_settings.vsync = true;
    }
    // Makes the swapchain and returns its result, with stderr captured so the log can be compared
    // word for word. A caller that passes no string drops the text.
    int make(std::string* log = nullptr) {
        testing::internal::CaptureStderr();
        int r = video_make_swapchain();
        std::string out = testing::internal::GetCapturedStderr();
        if (log) *log = out;
        return r;
    }
};

TEST_F(Swapchain, WhatIsAskedOfTheDriver) {
    std::string log;
    ASSERT_EQ(make(&log), 0);
    ASSERT_EQ(fake.created.size(), 1u);
    // This refers into fake.created, so it is valid only until another creation makes the vector
    // grow.
    const VkSwapchainCreateInfoKHR& ci = fake.created[0];
    EXPECT_EQ(ci.minImageCount, 3u);  // at least 2, no most: one more
    EXPECT_EQ(ci.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(ci.imageExtent.width, 1280u);
    EXPECT_EQ(ci.imageUsage, VkImageUsageFlags(VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
    EXPECT_EQ(ci.compositeAlpha, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR);
    EXPECT_EQ(ci.presentMode, VK_PRESENT_MODE_IMMEDIATE_KHR);  // vsync off
    EXPECT_EQ(ci.oldSwapchain, VK_NULL_HANDLE);
    EXPECT_EQ(log, "video: swapchain 1280x720, 3 images (3 asked, at least 2), immediate, SDR\n");
    EXPECT_EQ(video_swap_bgra, 1u);
    // Without the GPU presenter, the staging buffer of the CPU-scaled picture.
    EXPECT_EQ(video_sc.stage_size, 1280u * 720 * 4);
    EXPECT_EQ(video_sc.stage_ptr, stage_bytes);
}

// The usual count is one above the minimum, here 3 + 1 = 4, which the surface's maximum of 3 cuts
// back to 3.
TEST_F(Swapchain, ImageCountLoweredToTheMost) {
    fake.caps.minImageCount = 3;
    fake.caps.maxImageCount = 3;
    ASSERT_EQ(make(), 0);
    EXPECT_EQ(fake.created[0].minImageCount, 3u);
}

TEST_F(Swapchain, RemakePassesAndThenDestroysTheOldOne) {
    ASSERT_EQ(make(), 0);
    VkSwapchainKHR first = video_sc.swap;
    // video_remake_swapchain is called directly, not through make(), so its log has to be captured
    // here.
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_remake_swapchain(), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(fake.created.size(), 2u);
    EXPECT_EQ(fake.created[1].oldSwapchain, first);
    ASSERT_EQ(fake.destroyed.size(), 1u);
    EXPECT_EQ(fake.destroyed[0], first);
    // The fake never gives out a handle twice, so a different value proves that the new swapchain
    // was stored.
    EXPECT_NE(video_sc.swap, first);
    EXPECT_EQ(fake.buffers_alive, 1);  // the old staging buffer went with it
}

// Vulkan retires the swapchain passed as oldSwapchain even when the creation fails, so keeping it
// for another try would be invalid use. The -2 in the texts is VK_ERROR_OUT_OF_DEVICE_MEMORY.
TEST_F(Swapchain, RefusedCreationRetiresTheOldSwapchain) {
    ASSERT_EQ(make(), 0);
    VkSwapchainKHR first = video_sc.swap;
    fake.create_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    std::string log;
    EXPECT_EQ(make(&log), -1);
    EXPECT_EQ(log, "video: vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-2)\n");
    EXPECT_STREQ(video_vk_fail_text, "vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-2)");
    // The retired one is destroyed and never handed on as the old swapchain again.
    ASSERT_EQ(fake.destroyed.size(), 1u);
    EXPECT_EQ(fake.destroyed[0], first);
    EXPECT_EQ(video_sc.swap, VK_NULL_HANDLE);
    fake.create_result = VK_SUCCESS;
    EXPECT_EQ(make(), 0);
    EXPECT_EQ(fake.created.back().oldSwapchain, VK_NULL_HANDLE);
}

// A lost surface returns 0 and raises video_surface_lost, which tells the caller to make a new
// surface. Creation is not attempted.
TEST_F(Swapchain, LostSurfaceIsNoFailure) {
    fake.caps_result = VK_ERROR_SURFACE_LOST_KHR;
    std::string log;
    EXPECT_EQ(make(&log), 0);
    EXPECT_EQ(video_surface_lost, 1u);
    EXPECT_EQ(log,
              "video: vkGetPhysicalDeviceSurfaceCapabilitiesKHR: the window's surface is lost (1 so far): a new one\n");
    EXPECT_TRUE(fake.created.empty());
    // Only the first five and every hundredth are logged.
    std::string all;
    // The call above was loss 1, so i equals the running count that each call reaches. The
    // collected text covers losses 2 to 100.
    for (int i = 2; i <= 100; i++) {
        make(&log);
        all += log;
    }
    EXPECT_EQ(all.find("(6 so far)"), std::string::npos);
    EXPECT_NE(all.find("(5 so far)"), std::string::npos);
    EXPECT_NE(all.find("(100 so far)"), std::string::npos);
}

// Kind 2 makes the next creation fail with -3, which is VK_ERROR_INITIALIZATION_FAILED, and kind 1
// makes it report a lost surface. Each is used up by one creation. Of the four calls to make()
// here, the first and the last reach the fake driver, hence the final count of 2.
TEST_F(Swapchain, TestKindsReplaceTheCreationOnce) {
    ASSERT_EQ(make(), 0);
    video_test_refuse_swapchain(2);
    std::string log;
    EXPECT_EQ(make(&log), -1);
    EXPECT_EQ(log,
              "test: VXN_TEST_SURFACE_LOST: the swapchain refused (-3)\n"
              "video: vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-3)\n");
    EXPECT_EQ(fake.created.size(), 1u);  // the driver was not asked
    video_test_refuse_swapchain(1);
    EXPECT_EQ(make(&log), 0);
    EXPECT_EQ(video_surface_lost, 1u);
    EXPECT_EQ(make(), 0);  // cleared: the next creation reaches the driver
    EXPECT_EQ(fake.created.size(), 2u);
}

// When the window is reported in use and there is no swapchain yet, the surface is destroyed and
// asked for again. Once a swapchain exists the same error is simply reported and the surface
// stays.
TEST_F(Swapchain, WindowInUseGetsItsSurfaceAgainOnlyForTheFirstSwapchain) {
    fake.create_result = VK_ERROR_NATIVE_WINDOW_IN_USE_KHR;
    std::string log;
    // The new surface comes from SDL, which has no window here: that failure ends it.
    EXPECT_EQ(make(&log), -1);
    // The numbers follow from the fixture: 3 images asked, at least 2, no maximum; format 44 is
    // B8G8R8A8_UNORM; usage 0x12 is transfer destination (0x2) plus colour attachment (0x10);
    // alpha 0x8 is inherit; present mode 0 is immediate. The transform reads "0x1 of 0" because
    // the fixture leaves supportedTransforms at zero.
    EXPECT_NE(
        log.find("video: vkCreateSwapchainKHR: the window is in use (images 3 of 2-0, 1280x720, format 44, color "
                 "space 0, usage 0x12 of 0x12, transform 0x1 of 0, alpha 0x8, present mode 0): its surface again\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("video: surface: "), std::string::npos) << log;
    EXPECT_EQ(std::string(video_vk_fail_text).rfind("surface: ", 0), 0u) << video_vk_fail_text;
    EXPECT_EQ(surfaces_destroyed, 1);
    // Still one creation: with no new surface there was no second attempt.
    EXPECT_EQ(fake.created.size(), 1u);
    // With a swapchain already made it is an ordinary failure.
    video_vk.surface = reinterpret_cast<VkSurfaceKHR>(uintptr_t(0x31));
    // A different surface handle was set just above because the first one has been destroyed. This
    // creation succeeds, so the next refusal meets an existing swapchain.
    fake.create_result = VK_SUCCESS;
    ASSERT_EQ(make(), 0);
    fake.create_result = VK_ERROR_NATIVE_WINDOW_IN_USE_KHR;
    EXPECT_EQ(make(&log), -1);
    EXPECT_EQ(log, "video: vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-1000000001)\n");
    // Unchanged from the first half, so the second refusal left the surface alone.
    EXPECT_EQ(surfaces_destroyed, 1);
}

// A surface of 0x0 cannot have a swapchain. The call still returns 0 and the existing swapchain
// stays in place, so being minimised is not treated as an error.
TEST_F(Swapchain, MinimisedWindowMakesNothing) {
    ASSERT_EQ(make(), 0);
    VkSwapchainKHR kept = video_sc.swap;
    fake.caps.currentExtent = {0, 0};
    EXPECT_EQ(make(), 0);
    EXPECT_EQ(fake.created.size(), 1u);
    EXPECT_EQ(video_sc.swap, kept);
}

// The surface offers colour attachment use but not transfer destination, and that alone has to
// stop the start with a clear message.
TEST_F(Swapchain, SurfaceThatCannotBeACopyTarget) {
    fake.caps.supportedUsageFlags = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    std::string log;
    EXPECT_EQ(make(&log), -1);
    EXPECT_EQ(log, "video: swapchain cannot be a copy target\n");
    EXPECT_STREQ(video_vk_fail_text, "the swapchain cannot be a copy target");
}

TEST_F(Swapchain, TooManyImages) {
    // One more than the 32 there is room for. The "at most 0" in the log is the surface's own
    // maximum, which means no limit. TearDown then checks that the refusal left no buffer or
    // memory behind.
    fake.images = 33;
    std::string log;
    EXPECT_EQ(make(&log), -1);
    EXPECT_NE(log.find("video: the swapchain has 33 images (3 asked, at least 2, at most 0): room for 32\n"),
              std::string::npos)
        << log;
    EXPECT_STREQ(video_vk_fail_text, "the swapchain has 33 images, room for 32");
}

TEST_F(Swapchain, VsyncKeepsFifo) {
    video_vk_settings.vsync = true;
    video_vk_settings.frame_rate = 60;
    // Mailbox is listed first, so finding FIFO at 60 frames a second shows a choice and not the
    // order of the list.
    fake.modes = {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
    ASSERT_EQ(make(), 0);
    EXPECT_EQ(fake.created[0].presentMode, VK_PRESENT_MODE_FIFO_KHR);
    // Faster than 60 with no display known: mailbox when offered.
    video_vk_settings.frame_rate = 120;
    ASSERT_EQ(make(), 0);
    EXPECT_EQ(fake.created[1].presentMode, VK_PRESENT_MODE_MAILBOX_KHR);
    // The fixture resets vsync but not the frame rate, so the test puts it back itself.
    video_vk_settings.frame_rate = 60;
}

// ---- The HDR branch: the GPU presenter's images, views and composition
// pipeline against fakes too.
struct FakeGpu {
    // Counted like the buffers in Fake. Shader modules are included, so those made for a pipeline
    // must also be gone by the end of the test.
    int images_alive, views_alive, pipelines_alive, modules_alive;
    std::vector<VkFormat> pipeline_formats;
    // Zero, set by SetUp, is VK_SUCCESS.
    VkResult pipeline_result;
    std::vector<VkHdrMetadataEXT> metadata;
};
FakeGpu gpu;
// Not reset between tests: handles need to be distinct and non-null, and no test relies on their
// values.
u64 next_object = 0x9000;
template <typename T>
T object() {
    return reinterpret_cast<T>(uintptr_t(next_object++));
}
VkResult VKAPI_CALL create_image(VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*, VkImage* out) {
    gpu.images_alive++;
    *out = object<VkImage>();
    return VK_SUCCESS;
}
void VKAPI_CALL destroy_image(VkDevice, VkImage, const VkAllocationCallbacks*) {
    gpu.images_alive--;
}
void VKAPI_CALL image_req(VkDevice, VkImage, VkMemoryRequirements* r) {
    *r = VkMemoryRequirements{65536, 256, 0x3};
}
// Takes the place of alloc in the HDR tests. Images need memory here as well as buffers, so there
// is no fixed memory type to expect. It shares the counter in fake, which lets the base TearDown
// find leaked image memory.
VkResult VKAPI_CALL alloc_any(VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*, VkDeviceMemory* m) {
    fake.memories_alive++;
    *m = object<VkDeviceMemory>();
    return VK_SUCCESS;
}
VkResult VKAPI_CALL bind_image(VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) {
    return VK_SUCCESS;
}
VkResult VKAPI_CALL create_view(VkDevice, const VkImageViewCreateInfo*, const VkAllocationCallbacks*,
                                VkImageView* out) {
    gpu.views_alive++;
    *out = object<VkImageView>();
    return VK_SUCCESS;
}
void VKAPI_CALL destroy_view(VkDevice, VkImageView, const VkAllocationCallbacks*) {
    gpu.views_alive--;
}
VkResult VKAPI_CALL create_module(VkDevice, const VkShaderModuleCreateInfo*, const VkAllocationCallbacks*,
                                  VkShaderModule* out) {
    gpu.modules_alive++;
    *out = object<VkShaderModule>();
    return VK_SUCCESS;
}
void VKAPI_CALL destroy_module(VkDevice, VkShaderModule, const VkAllocationCallbacks*) {
    gpu.modules_alive--;
}
VkResult VKAPI_CALL create_pipelines(VkDevice, VkPipelineCache, u32, const VkGraphicsPipelineCreateInfo* ci,
                                     const VkAllocationCallbacks*, VkPipeline* out) {
    // With dynamic rendering the colour format arrives in the pNext chain and not in a render
    // pass. This reads the first link without checking its type, so VkPipelineRenderingCreateInfo
    // has to come first. The format is noted before a refusal, and one pipeline is returned per
    // call.
    auto* ri = static_cast<const VkPipelineRenderingCreateInfo*>(ci->pNext);
    gpu.pipeline_formats.push_back(ri ? ri->pColorAttachmentFormats[0] : VK_FORMAT_UNDEFINED);
    if (gpu.pipeline_result != VK_SUCCESS) return gpu.pipeline_result;
    gpu.pipelines_alive++;
    *out = object<VkPipeline>();
    return VK_SUCCESS;
}
void VKAPI_CALL destroy_pipeline(VkDevice, VkPipeline, const VkAllocationCallbacks*) {
    gpu.pipelines_alive--;
}
void VKAPI_CALL set_metadata(VkDevice, u32 n, const VkSwapchainKHR*, const VkHdrMetadataEXT* md) {
    for (u32 i = 0; i < n; i++) gpu.metadata.push_back(md[i]);
}
// vkSetHdrMetadataEXT belongs to an extension and is looked up by name. Other names give null, as
// for commands a device does not have.
PFN_vkVoidFunction VKAPI_CALL device_proc(VkDevice, const char* name) {
    if (std::string(name) == "vkSetHdrMetadataEXT") return reinterpret_cast<PFN_vkVoidFunction>(set_metadata);
    return nullptr;
}
// Says that the display can show HDR but leaves both levels unwritten. With both settings at 0 the
// log then shows 1000 and 200 nits.
bool hdr_display(SDL_Window*, f32*, f32*) {
    return true;
}

const VkSurfaceFormatKHR sdr_format = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
const VkSurfaceFormatKHR hdr10_format = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};
// HDR10 with red and blue in the other order.
const VkSurfaceFormatKHR hdr10_argb = {VK_FORMAT_A2R10G10B10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT};
const VkSurfaceFormatKHR scrgb_format = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};

// Adds what HDR output needs: the GPU presenter on, Vulkan 1.3 mode, the colour space and metadata
// flags, and a surface offering SDR, HDR10 and scRGB. Tests call check() before make(), as at the
// program's start.
class SwapchainHdr : public Swapchain {
protected:
    void SetUp() override {
        // Has to come first: it clears video_vk and installs the stricter alloc, and the lines
        // below replace or fill in both.
        Swapchain::SetUp();
        gpu = FakeGpu{};
        using namespace vkfn;
        vkCreateImage = create_image;
        vkDestroyImage = destroy_image;
        vkGetImageMemoryRequirements = image_req;
        vkAllocateMemory = alloc_any;
        vkBindImageMemory = bind_image;
        vkCreateImageView = create_view;
        vkDestroyImageView = destroy_view;
        vkCreateShaderModule = create_module;
        vkDestroyShaderModule = destroy_module;
        vkCreateGraphicsPipelines = create_pipelines;
        vkDestroyPipeline = destroy_pipeline;
        vkGetDeviceProcAddr = device_proc;
        fake.formats = {sdr_format, hdr10_format, scrgb_format};
        video_vk.window = reinterpret_cast<SDL_Window*>(uintptr_t(0x40));
        video_vk.play_hdr = reinterpret_cast<VkPipelineLayout>(uintptr_t(0x50));
        video_vk.present_format = VK_FORMAT_B8G8R8A8_UNORM;
        video_presenter_ok = 1;
        video_vk13_mode = 1;
        video_vk11_mode = 0;
        video_has_colorspace = 1;
        video_has_hdr_metadata = 1;
        embr_setting_hdr.store(true);
        // At 0 the level is left to the display; a value above 0 takes its place, as a later test
        // shows.
        embr_setting_hdr_peak.store(0);
        embr_setting_hdr_paper.store(0);
        video_hdr_reset_for_test();
        video_hdr_set_display_fn(hdr_display);
    }
    void TearDown() override {
        // The base class destroys the swapchain, and the counts below are meaningful only after
        // that.
        Swapchain::TearDown();
        EXPECT_EQ(gpu.images_alive, 0);
        EXPECT_EQ(gpu.views_alive, 0);
        EXPECT_EQ(gpu.pipelines_alive, 0);
        EXPECT_EQ(gpu.modules_alive, 0);
        video_hdr_set_display_fn(nullptr);
        video_hdr_reset_for_test();
        video_presenter_ok = video_vk13_mode = video_vk11_mode = 0;
        video_has_colorspace = video_has_hdr_metadata = 0;
        video_hdr_mode = 0;
        embr_setting_hdr.store(false);
    }
    // The check at the start: the display can show HDR when the surface can.
    void check() {
        // The check's messages are thrown away so that a log taken from make() holds only what
        // making the swapchain wrote.
        testing::internal::CaptureStderr();
        video_check_hdr();
        testing::internal::GetCapturedStderr();
    }
};

// HDR10 is preferred to scRGB when both are offered, although SDR is first in the list. The
// metadata has to match the levels in the log.
TEST_F(SwapchainHdr, Hdr10IsChosenFirstWithItsMetadataAndPipeline) {
    check();
    ASSERT_EQ(video_hdr_state(), 2);
    std::string log;
    ASSERT_EQ(make(&log), 0) << video_vk_fail_text;
    ASSERT_EQ(fake.created.size(), 1u);
    EXPECT_EQ(fake.created[0].imageFormat, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    EXPECT_EQ(fake.created[0].imageColorSpace, VK_COLOR_SPACE_HDR10_ST2084_EXT);
    EXPECT_EQ(video_hdr_mode, 1);
    EXPECT_EQ(log,
              "video: swapchain 1280x720, 3 images (3 asked, at least 2), immediate, HDR on (HDR10, highlights 1000 "
              "nits, paper white 200 nits: the display's)\n"
              "video: HDR output (HDR10)\n");
    // The swapchain images' views, the UI layer and the composition pipeline
    // in the swapchain's format.
    EXPECT_EQ(gpu.views_alive, 3 + 2);  // 3 swapchain views, game_img and ui_img
    EXPECT_NE(video_sc.ui_img.image, VK_NULL_HANDLE);
    ASSERT_EQ(gpu.pipeline_formats.size(), 1u);
    EXPECT_EQ(gpu.pipeline_formats[0], VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    ASSERT_EQ(gpu.metadata.size(), 1u);
    // 0.708 is the red x of the BT.2020 primaries, and 0.3290 the y of the D65 white point.
    EXPECT_FLOAT_EQ(gpu.metadata[0].displayPrimaryRed.x, 0.708f);
    EXPECT_FLOAT_EQ(gpu.metadata[0].whitePoint.y, 0.3290f);
    // The highlights level gives both the maximum luminance and the maximum content level, while
    // paper white gives the frame average.
    EXPECT_EQ(gpu.metadata[0].maxLuminance, 1000.0f);
    EXPECT_EQ(gpu.metadata[0].maxContentLightLevel, 1000.0f);
    EXPECT_EQ(gpu.metadata[0].maxFrameAverageLightLevel, 200.0f);
    // The same format again: the pipeline is kept.
    ASSERT_EQ(make(), 0);
    EXPECT_EQ(gpu.pipeline_formats.size(), 1u);
}

// Covers which format wins and what rules HDR out: the setting, the Vulkan 1.1 mode, or a surface
// that offers SDR alone.
TEST_F(SwapchainHdr, TheSurfacesFormatsDecide) {
    struct Case {
        std::vector<VkSurfaceFormatKHR> formats;
        bool setting;
        u32 vk11;
        int mode;
        VkFormat format;
        VkColorSpaceKHR space;
        const char* text;
    };
    // Without HDR10 the first case falls back to scRGB, mode 2. In the second, HDR10 wins in its
    // other channel order, mode 1. The last three stay SDR, mode 0.
    const Case cases[] = {
        {{sdr_format, scrgb_format},
         true,
         0,
         2,
         VK_FORMAT_R16G16B16A16_SFLOAT,
         VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT,
         ", HDR on (scRGB,"},
        {{sdr_format, hdr10_argb, scrgb_format},
         true,
         0,
         1,
         VK_FORMAT_A2R10G10B10_UNORM_PACK32,
         VK_COLOR_SPACE_HDR10_ST2084_EXT,
         ", HDR on (HDR10,"},
        {{sdr_format, hdr10_format},
         false,
         0,
         0,
         VK_FORMAT_B8G8R8A8_UNORM,
         VK_COLOR_SPACE_SRGB_NONLINEAR_KHR,
         ", SDR\n"},  // the setting off
        {{sdr_format, hdr10_format},
         true,
         1,
         0,
         VK_FORMAT_B8G8R8A8_UNORM,
         VK_COLOR_SPACE_SRGB_NONLINEAR_KHR,
         ", SDR\n"},  // the Vulkan 1.1 mode
        {{sdr_format}, true, 0, 0, VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, ", SDR\n"},
    };
    // The cases share one fixture run, so each make() replaces the swapchain of the case before
    // it. That is why the newest entry is read with created.back().
    for (const Case& c : cases) {
        fake.formats = c.formats;
        embr_setting_hdr.store(c.setting);
        video_vk11_mode = c.vk11;
        video_vk13_mode = !c.vk11;
        // Forgets the answer of the previous case, so that check() judges the new formats and
        // settings afresh.
        video_hdr_reset_for_test();
        check();
        std::string log;
        ASSERT_EQ(make(&log), 0) << video_vk_fail_text;
        EXPECT_EQ(video_hdr_mode, c.mode) << log;
        EXPECT_EQ(fake.created.back().imageFormat, c.format) << log;
        EXPECT_EQ(fake.created.back().imageColorSpace, c.space) << log;
        EXPECT_NE(log.find(c.text), std::string::npos) << log;
        // Without HDR (and stereo) no composition: no UI layer.
        EXPECT_EQ(video_sc.ui_img.image != VK_NULL_HANDLE, c.mode != 0) << log;
    }
}

// Levels set by the user replace the display's: 800 becomes the maximum luminance and 250 the
// frame average, and the log drops its note that the levels are the display's.
TEST_F(SwapchainHdr, TheSettingsLevelsOverTheDisplays) {
    embr_setting_hdr_peak.store(800);
    embr_setting_hdr_paper.store(250);
    check();
    std::string log;
    ASSERT_EQ(make(&log), 0);
    EXPECT_NE(log.find(", HDR on (HDR10, highlights 800 nits, paper white 250 nits)\n"), std::string::npos) << log;
    ASSERT_EQ(gpu.metadata.size(), 1u);
    EXPECT_EQ(gpu.metadata[0].maxLuminance, 800.0f);
    EXPECT_EQ(gpu.metadata[0].maxFrameAverageLightLevel, 250.0f);
}

// The pipeline is part of making an HDR swapchain, so its failure is returned as -1 and not passed
// over. The counts in TearDown also check that whatever had been made by then is released.
TEST_F(SwapchainHdr, APipelineThatCannotBeMadeFailsTheSwapchain) {
    gpu.pipeline_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    check();
    std::string log;
    EXPECT_EQ(make(&log), -1);
    EXPECT_NE(log.find("video: HDR pipeline failed\n"), std::string::npos) << log;
    EXPECT_STREQ(video_vk_fail_text, "the HDR pipeline failed");
}

}  // namespace
