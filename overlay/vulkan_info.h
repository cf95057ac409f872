// How the overlay starts Dear ImGui's Vulkan backend from the presenter's
// record: the backend's start record and what its function loader is given.
#pragma once
#include "imgui_impl_vulkan.h"
#include "overlay/overlay.h"

// The loader's user data: the functions come from the loader through the
// instance; at API 1.3 dynamic rendering's are taken under their core names.
struct OverlayVulkanLoader {
    VkInstance instance;
    PFN_vkGetInstanceProcAddr get_instance_proc_addr;
    u32 api_version;
};

// The backend's start record (everything not named zero) with the overlay's
// own descriptor pool.
ImGui_ImplVulkan_InitInfo overlay_vulkan_info(const EMBR::OverlayVulkanInit& init, VkDescriptorPool pool);
