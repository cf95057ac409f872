/*
 * Finds the system's Vulkan loader and fills the function pointers the presenter calls through.
 * The order is fixed: video_vk_bind_loader gets the entry point and the global functions,
 * video_vk_load_instance uses that entry point with an instance, and video_vk_load_device uses the
 * vkGetDeviceProcAddr found by then.
 */
#include <mutex>

#include "platform/dynlib.h"
#include "video/vk/vk.h"

namespace vkfn {
PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
// The function lists expand once here as definitions and again below as lookups, so a name added
// to a list gets both.
#define VIDEO_VK_DEFINE(name) PFN_##name name = nullptr;
VIDEO_VK_GLOBAL_FUNCTIONS(VIDEO_VK_DEFINE)
VIDEO_VK_INSTANCE_FUNCTIONS(VIDEO_VK_DEFINE)
VIDEO_VK_DEVICE_FUNCTIONS(VIDEO_VK_DEFINE)
#undef VIDEO_VK_DEFINE
}  // namespace vkfn

namespace {
PFN_vkGetInstanceProcAddr loader_entry = nullptr;
std::string loader_why;
}  // namespace

// The work runs once; later calls repeat the first result and reason.
bool video_vk_bind_loader(std::string* why) {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string error;
        plat::DynLib* lib = plat::dynlib_open("libvulkan.so.1", &error);
        if (!lib) {
            loader_why = "no Vulkan loader (libvulkan.so.1: " + error + ")";
            return;
        }
        // The library stays loaded for the life of the process: the device
        // and its instance outlive every failed start.
        loader_entry = reinterpret_cast<PFN_vkGetInstanceProcAddr>(plat::dynlib_symbol(lib, "vkGetInstanceProcAddr"));
        if (!loader_entry) {
            loader_why = "the Vulkan loader has no vkGetInstanceProcAddr";
            return;
        }
        // Fakes that tests put in first stay.
        if (!vkfn::vkGetInstanceProcAddr) vkfn::vkGetInstanceProcAddr = loader_entry;
#define VIDEO_VK_GLOBAL(name) \
    if (!vkfn::name) vkfn::name = reinterpret_cast<PFN_##name>(vkfn::vkGetInstanceProcAddr(nullptr, #name));
        VIDEO_VK_GLOBAL_FUNCTIONS(VIDEO_VK_GLOBAL)
#undef VIDEO_VK_GLOBAL
        if (!vkfn::vkCreateInstance) {
            // Clearing the entry is what turns this into a failure, since the result tests only
            // that pointer.
            loader_entry = nullptr;
            loader_why = "the Vulkan loader has no vkCreateInstance";
        }
    });
    if (!loader_entry && why) *why = loader_why;
    return loader_entry != nullptr;
}

PFN_vkGetInstanceProcAddr video_vk_loader_entry() {
    return loader_entry;
}

void video_vk_load_instance(VkInstance inst) {
#define VIDEO_VK_INSTANCE(name) vkfn::name = reinterpret_cast<PFN_##name>(vkfn::vkGetInstanceProcAddr(inst, #name));
    VIDEO_VK_INSTANCE_FUNCTIONS(VIDEO_VK_INSTANCE)
#undef VIDEO_VK_INSTANCE
}

// These pointers belong to this one device and must be loaded again for another.
void video_vk_load_device(VkDevice dev) {
#define VIDEO_VK_DEVICE(name) vkfn::name = reinterpret_cast<PFN_##name>(vkfn::vkGetDeviceProcAddr(dev, #name));
    VIDEO_VK_DEVICE_FUNCTIONS(VIDEO_VK_DEVICE)
#undef VIDEO_VK_DEVICE
}
