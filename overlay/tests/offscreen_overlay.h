// The overlay's Vulkan backend on the off-screen presenter of the Vulkan
// tests (video/vk/tests/offscreen.h): the start record for its device, in
// the dynamic-rendering mode or the render-pass mode, for the picture tests
// and the benchmark.
#pragma once
#include <mutex>
#include <string>

#include "overlay/overlay.h"
#include "video/vk/push.h"
#include "video/vk/setup.h"

// The device has no window system: the backend's window helpers (which the
// overlay never calls) are answered with fail, which a caller makes report
// the call.
template <void (*fail)()>
PFN_vkVoidFunction VKAPI_CALL offscreen_overlay_gipa(VkInstance instance, const char* name) {
    if (PFN_vkVoidFunction f = vkfn::vkGetInstanceProcAddr(instance, name)) return f;
    const std::string n = name;
    if (n.find("Surface") != std::string::npos || n.find("Swapchain") != std::string::npos)
        return reinterpret_cast<PFN_vkVoidFunction>(fail);
    return nullptr;
}

// The render pass the kit begins on a UNORM target (the 1.1 mode), or null.
inline VkRenderPass offscreen_overlay_pass(bool dynamic, VkAttachmentLoadOp load) {
    if (dynamic) return VK_NULL_HANDLE;
    return video_vk_render_pass(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, load,
                                VK_FORMAT_UNDEFINED, false, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                VK_ATTACHMENT_STORE_OP_DONT_CARE);
}

inline EMBR::OverlayVulkanInit offscreen_overlay_init(VkRenderPass pass, u32 images, std::mutex* queue_mutex,
                                                      PFN_vkGetInstanceProcAddr gipa) {
    EMBR::OverlayVulkanInit r{};
    r.api_version = pass ? VK_API_VERSION_1_1 : VK_API_VERSION_1_3;
    r.instance = video_vk.inst;
    r.physical_device = video_vk.phys;
    r.device = video_vk.dev;
    r.queue_family = video_vk.family;
    r.queue = video_vk.queue;
    r.render_pass = pass;
    r.image_count = images;
    r.get_instance_proc_addr = gipa;
    r.queue_mutex = queue_mutex;
    r.color_format = VK_FORMAT_R8G8B8A8_UNORM;
    return r;
}
