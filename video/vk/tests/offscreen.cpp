/*
 * Builds a Vulkan device without a window on a CPU implementation, runs one command buffer on it
 * at a time and copies images back to host memory. start() fills the global video_vk, which the
 * presenter's code and the other methods here share, so one Offscreen can be live at a time and
 * stop() has to clear it. Between them the order is begin(), uploads and drawing, read_back(),
 * submit(), pixels(). submit() waits on the fence, so once it returns true the copied bytes can be
 * read.
 */
#include "video/vk/tests/offscreen.h"

#include <filesystem>

#include "video/vk/tests/validation_layer.h"

using namespace vkfn;

const OffscreenMode offscreen_modes[4] = {
    {true, true, "DynamicPush"},
    {true, false, "DynamicSets"},
    {false, true, "Vk11Push"},
    {false, false, "Vk11Sets"},
};

namespace {

// 8u << 20 is 8388608 bytes, the size of each of the two host buffers. A 1024 by 1024 image at 8
// bytes a pixel fills one exactly; at 4 bytes a pixel it takes half.
constexpr VkDeviceSize read_size = 8u << 20;

// user is the address of `messages`, so the Offscreen must stay where it is while the instance
// lives. A message without text is kept as "?" so that it still counts, and VK_FALSE lets the
// Vulkan call that raised it carry on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(data->pMessage ? data->pMessage : "?");
    return VK_FALSE;
}

}  // namespace

// A false return with `skip` set means the machine lacks something; a false return with a recorded
// test failure means the set-up itself went wrong. Either way an instance or a device may already
// exist, and stop() is what takes it down.
bool Offscreen::start(const OffscreenMode& mode) {
    std::string why;
    if (!video_vk_bind_loader(&why)) {
        skip = why;
        return false;
    }
    const bool layer = validation && have_validation_layer();
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* exts[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "tidewell-tests";
    app.apiVersion = mode.dynamic ? VK_API_VERSION_1_3 : VK_API_VERSION_1_1;
    VkDebugUtilsMessengerCreateInfoEXT mi{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mi.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mi.pfnUserCallback = on_message;
    mi.pUserData = &messages;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = layer ? 1 : 0;
    ici.ppEnabledLayerNames = layers;
    ici.enabledExtensionCount = layer ? 1 : 0;
    ici.ppEnabledExtensionNames = exts;
    // Chained here, the same settings also catch messages from vkCreateInstance and
    // vkDestroyInstance, which the messenger made below cannot see because it exists only between
    // the two.
    if (layer) ici.pNext = &mi;
    if (vkCreateInstance(&ici, nullptr, &inst_) != VK_SUCCESS) {
        inst_ = VK_NULL_HANDLE;
        skip = "no Vulkan instance";
        return false;
    }
    video_vk_load_instance(inst_);
    if (layer) {
        // An extension's function has to be looked up through the instance. If the lookup gives
        // null, messenger_ stays null and stop() passes over it.
        auto make = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(inst_, "vkCreateDebugUtilsMessengerEXT"));
        if (make) make(inst_, &mi, nullptr, &messenger_);
    }
    VkPhysicalDevice pds[8];
    // np goes in as the room in pds and comes back as the number written, so with more than eight
    // devices the rest are not looked at.
    u32 np = 8;
    vkEnumeratePhysicalDevices(inst_, &np, pds);
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    for (u32 i = 0; i < np; i++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(pds[i], &p);
        // There is no break, so the last match wins. The version test depends on the mode: a CPU
        // device that offers 1.1 serves the two Vk11 modes and is passed over for the dynamic
        // ones.
        if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && p.apiVersion >= app.apiVersion) phys = pds[i];
    }
    if (!phys) {
        skip = "no CPU Vulkan device (lavapipe)";
        return false;
    }
    VideoVk& v = video_vk;
    v.inst = inst_;
    v.phys = phys;
    v.family = 0;
    v.present_format = VK_FORMAT_R8G8B8A8_UNORM;
    vkGetPhysicalDeviceMemoryProperties(phys, &v.memory_props);
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qi{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = 0;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    const char* dev_exts[] = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qi;
    // Support for the extension is not asked about first: a device without it makes vkCreateDevice
    // fail, which ends as a skip.
    dci.enabledExtensionCount = mode.push ? 1 : 0;
    dci.ppEnabledExtensionNames = dev_exts;
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f13.dynamicRendering = VK_TRUE;
    f13.shaderDemoteToHelperInvocation = VK_TRUE;
    // The 1.3 feature structure may be chained only when 1.3 was asked for; the other modes run as
    // 1.1.
    if (mode.dynamic) dci.pNext = &f13;
    if (vkCreateDevice(phys, &dci, nullptr, &v.dev) != VK_SUCCESS) {
        // The handle is not to be relied on after a failed creation, and stop() decides by it
        // whether there is a device to take down.
        v.dev = VK_NULL_HANDLE;
        skip = "the CPU device refused the device";
        return false;
    }
    video_vk13_mode = mode.dynamic;
    video_vk11_mode = !mode.dynamic;
    video_vk_gpu_ok = 1;
    video_vk_load_device(v.dev);
    if (mode.dynamic) video_vk_load_dynamic_functions(v.dev);
    video_vk_push_init(v.dev, mode.push);
    if (!mode.dynamic) video_vk_pass_cache_device(v.dev);
    vkGetDeviceQueue(v.dev, 0, 0, &v.queue);
    if (!video_vk_make_presenter()) {
        ADD_FAILURE() << "the presenter's objects were not made: " << video_vk_fail_text;
        return false;
    }
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Without this flag the single command buffer could not be reset on its own, as begin() does
    // before each recording.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = 0;
    vkCreateCommandPool(v.dev, &pci, nullptr, &v.pool);
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = v.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    vkAllocateCommandBuffers(v.dev, &cai, &v.cmdbuf);
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    vkCreateFence(v.dev, &fi, nullptr, &v.fence);

    host_buffer(VK_BUFFER_USAGE_TRANSFER_DST_BIT, &read_buf_, &read_mem_, &read_ptr_);
    host_buffer(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &stage_buf_, &stage_mem_, &stage_ptr_);
    // host_buffer() returns nothing, so a pointer that is still null is how a failed step shows
    // here.
    return read_ptr_ && stage_ptr_;
}

// A failed ASSERT leaves this function but not start(). Whatever was made by then is already in
// the caller's members, where stop() finds it.
void Offscreen::host_buffer(VkBufferUsageFlags usage, VkBuffer* buf, VkDeviceMemory* mem, u8** ptr) {
    VideoVk& v = video_vk;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = read_size;
    bi.usage = usage;
    ASSERT_EQ(vkCreateBuffer(v.dev, &bi, nullptr, buf), VK_SUCCESS);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(v.dev, *buf, &req);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    // Coherent memory needs no flush after a memcpy into it and no invalidate before the GPU's
    // writes are read.
    mai.memoryTypeIndex = u32(video_memory_type(
        req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT));
    ASSERT_EQ(vkAllocateMemory(v.dev, &mai, nullptr, mem), VK_SUCCESS);
    vkBindBufferMemory(v.dev, *buf, *mem, 0);
    ASSERT_EQ(vkMapMemory(v.dev, *mem, 0, read_size, 0, reinterpret_cast<void**>(ptr)), VK_SUCCESS);
}

// Objects go before the device they were made from, and the messenger before its instance. Without
// a device the first block is skipped, so a start() that got no further than the instance can be
// undone too.
void Offscreen::stop() {
    VideoVk& v = video_vk;
    if (v.dev) {
        vkDeviceWaitIdle(v.dev);
        for (VkBuffer b : {read_buf_, stage_buf_}) {
            if (b) vkDestroyBuffer(v.dev, b, nullptr);
        }
        for (VkDeviceMemory m : {read_mem_, stage_mem_}) {
            // The memory is still mapped here; freeing it also ends the mapping, which is why the
            // pointers are nulled below.
            if (m) vkFreeMemory(v.dev, m, nullptr);
        }
        video_vk_destroy_presenter();
        video_vk_pass_cache_forget();
        video_vk_push_forget();
        vkDestroyDevice(v.dev, nullptr);
    }
    read_buf_ = VK_NULL_HANDLE;
    read_mem_ = VK_NULL_HANDLE;
    read_ptr_ = nullptr;
    stage_buf_ = VK_NULL_HANDLE;
    stage_mem_ = VK_NULL_HANDLE;
    stage_ptr_ = nullptr;
    if (messenger_) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(inst_, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(inst_, messenger_, nullptr);
        messenger_ = VK_NULL_HANDLE;
    }
    if (inst_) vkDestroyInstance(inst_, nullptr);
    inst_ = VK_NULL_HANDLE;
    // This comes last because v is the global itself and v.dev is needed above. The next start()
    // then begins from default values.
    v = VideoVk{};
    video_vk13_mode = video_vk11_mode = video_vk_gpu_ok = video_presenter_ok = 0;
}

// The earlier recording must have finished on the GPU, since a pending command buffer may not be
// reset; the wait in submit() sees to that.
void Offscreen::begin() {
    vkResetCommandBuffer(video_vk.cmdbuf, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(video_vk.cmdbuf, &bi);
    video_vk_push_reset(&video_present_pools);
}

bool Offscreen::submit() {
    VideoVk& v = video_vk;
    if (vkEndCommandBuffer(v.cmdbuf) != VK_SUCCESS) return false;
    // The fence is still signalled from the previous round, and a fence must be unsignalled when
    // it is submitted.
    vkResetFences(v.dev, 1, &v.fence);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &v.cmdbuf;
    if (vkQueueSubmit(v.queue, 1, &si, v.fence) != VK_SUCCESS) return false;
    // The limit is in nanoseconds: 60000000000 is 60 seconds. Running out of time gives
    // VK_TIMEOUT, which also returns false.
    return vkWaitForFences(v.dev, 1, &v.fence, VK_TRUE, 60000000000ull) == VK_SUCCESS;
}

// Any format but the half-float one counts as 4 bytes, so another format of a different size needs
// its own case here before it is read back.
u32 offscreen_pixel_bytes(VkFormat format) {
    return format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
}

// The usage flags cover uploading, sampling, drawing and copying out, so one image can go through
// the whole round. The caller hands it back to destroy().
PresentImage Offscreen::target(u32 w, u32 h, VkFormat format) {
    PresentImage im{};
    EXPECT_EQ(video_create_image(&im, w, h, format,
                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
              0);
    return im;
}

void Offscreen::upload(const PresentImage& im, const std::vector<u8>& rgba, VkDeviceSize offset) {
    ASSERT_EQ(rgba.size(), size_t(im.width) * im.height * 4);
    // The offset counts only on this path. Several uploads in one recording need ranges that do
    // not overlap, because the GPU reads the bytes at submit(), not here.
    if (offset + rgba.size() <= video_upload_size) {
        std::memcpy(video_vk.up_ptr + offset, rgba.data(), rgba.size());
        video_upload_image(&im, offset);
        return;
    }
    // Larger than the presenter's upload buffer (a renderer's screen image):
    // the same copy from a buffer of the test's own.
    ASSERT_LE(rgba.size(), read_size);
    // This path always writes from the start of the staging buffer, so one such upload fits in a
    // recording; a second would replace the first one's bytes before the GPU reads them.
    std::memcpy(stage_ptr_, rgba.data(), rgba.size());
    // Coming from UNDEFINED drops the old contents, which is fine as the copy covers the whole
    // image.
    video_image_barrier(im.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                        VK_ACCESS_TRANSFER_WRITE_BIT);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {im.width, im.height, 1};
    vkCmdCopyBufferToImage(video_vk.cmdbuf, stage_buf_, im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    video_image_barrier(im.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
}

// The image must be in the shader-read layout and is put back into it, so it can be sampled
// afterwards. The copy starts at the beginning of the one read-back buffer, so a second call
// before submit() overwrites the first.
void Offscreen::read_back(const PresentImage& im) {
    EXPECT_LE(VkDeviceSize(im.width) * im.height * offscreen_pixel_bytes(im.format), read_size);
    video_image_barrier(im.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {im.width, im.height, 1};
    vkCmdCopyImageToBuffer(video_vk.cmdbuf, im.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, read_buf_, 1, &c);
    // Waiting on the fence does not by itself make the copy visible to the CPU; this barrier to
    // the host stage does.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(video_vk.cmdbuf, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                         nullptr, 0, nullptr);
    video_image_barrier(im.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT);
}

// `im` gives only the size and format; the bytes are those of the last copy that ran. A 64 by 32
// RGBA8 image gives 64 * 32 * 4 = 8192 bytes.
std::vector<u8> Offscreen::pixels(const PresentImage& im) const {
    return std::vector<u8>(read_ptr_, read_ptr_ + size_t(im.width) * im.height * offscreen_pixel_bytes(im.format));
}

void Offscreen::destroy(PresentImage* im) {
    video_destroy_image(im);
}
