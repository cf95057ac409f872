// The Vulkan API for the presenter and the renderer: Vulkan's own header
// without its prototypes, and one pointer per command in namespace vkfn,
// named as the command. The loader (libvulkan.so.1) is bound on first use,
// so the program starts and falls back to OpenGL without it.
//
// Code that calls Vulkan writes `using namespace vkfn;` and calls the
// commands by their names. Tests may point any of these at fakes.
#pragma once
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <string>

// Commands the loader exports without an instance (vkEnumerateInstanceVersion
// may be missing on a 1.0 loader).
#define VIDEO_VK_GLOBAL_FUNCTIONS(X)          \
    X(vkCreateInstance)                       \
    X(vkEnumerateInstanceExtensionProperties) \
    X(vkEnumerateInstanceVersion)

// Commands looked up through the instance.
#define VIDEO_VK_INSTANCE_FUNCTIONS(X)           \
    X(vkDestroyInstance)                         \
    X(vkEnumeratePhysicalDevices)                \
    X(vkGetPhysicalDeviceProperties)             \
    X(vkGetPhysicalDeviceProperties2)            \
    X(vkGetPhysicalDeviceFeatures)               \
    X(vkGetPhysicalDeviceFeatures2)              \
    X(vkGetPhysicalDeviceMemoryProperties)       \
    X(vkGetPhysicalDeviceQueueFamilyProperties)  \
    X(vkEnumerateDeviceExtensionProperties)      \
    X(vkCreateDevice)                            \
    X(vkGetDeviceProcAddr)                       \
    X(vkDestroySurfaceKHR)                       \
    X(vkGetPhysicalDeviceSurfaceSupportKHR)      \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR)      \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR)

// Commands looked up through the device (vkGetDeviceProcAddr).
#define VIDEO_VK_DEVICE_FUNCTIONS(X) \
    X(vkDestroyDevice)               \
    X(vkGetDeviceQueue)              \
    X(vkDeviceWaitIdle)              \
    X(vkCreateSwapchainKHR)          \
    X(vkDestroySwapchainKHR)         \
    X(vkGetSwapchainImagesKHR)       \
    X(vkCreateImage)                 \
    X(vkDestroyImage)                \
    X(vkGetImageMemoryRequirements)  \
    X(vkBindImageMemory)             \
    X(vkCreateImageView)             \
    X(vkDestroyImageView)            \
    X(vkCreateBuffer)                \
    X(vkDestroyBuffer)               \
    X(vkGetBufferMemoryRequirements) \
    X(vkBindBufferMemory)            \
    X(vkAllocateMemory)              \
    X(vkFreeMemory)                  \
    X(vkMapMemory)                   \
    X(vkUnmapMemory)                 \
    X(vkCreateSampler)               \
    X(vkDestroySampler)              \
    X(vkCreateDescriptorSetLayout)   \
    X(vkDestroyDescriptorSetLayout)  \
    X(vkCreatePipelineLayout)        \
    X(vkDestroyPipelineLayout)       \
    X(vkDestroyPipeline)             \
    X(vkCreateCommandPool)           \
    X(vkDestroyCommandPool)          \
    X(vkAllocateCommandBuffers)      \
    X(vkCreateSemaphore)             \
    X(vkDestroySemaphore)            \
    X(vkCreateFence)                 \
    X(vkDestroyFence)                \
    X(vkResetFences)                 \
    X(vkWaitForFences)               \
    X(vkBeginCommandBuffer)          \
    X(vkEndCommandBuffer)            \
    X(vkResetCommandBuffer)          \
    X(vkCmdPipelineBarrier)          \
    X(vkQueueSubmit)                 \
    X(vkQueueWaitIdle)               \
    X(vkCreateShaderModule)          \
    X(vkDestroyShaderModule)         \
    X(vkCreateGraphicsPipelines)     \
    X(vkCreateRenderPass)            \
    X(vkDestroyRenderPass)           \
    X(vkCreateFramebuffer)           \
    X(vkDestroyFramebuffer)          \
    X(vkCmdBeginRenderPass)          \
    X(vkCmdEndRenderPass)            \
    X(vkCreateDescriptorPool)        \
    X(vkDestroyDescriptorPool)       \
    X(vkResetDescriptorPool)         \
    X(vkAllocateDescriptorSets)      \
    X(vkUpdateDescriptorSets)        \
    X(vkCmdBindDescriptorSets)       \
    X(vkCmdBindPipeline)             \
    X(vkCmdPushConstants)            \
    X(vkCmdDraw)                     \
    X(vkCmdSetViewport)              \
    X(vkCmdSetScissor)               \
    X(vkCmdCopyBufferToImage)        \
    X(vkCmdCopyImageToBuffer)        \
    X(vkCmdCopyImage)                \
    X(vkAcquireNextImageKHR)         \
    X(vkQueuePresentKHR)             \
    X(vkCreateQueryPool)             \
    X(vkDestroyQueryPool)            \
    X(vkCmdResetQueryPool)           \
    X(vkCmdWriteTimestamp)           \
    X(vkGetQueryPoolResults)

namespace vkfn {
extern PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
#define VIDEO_VK_DECLARE(name) extern PFN_##name name;
VIDEO_VK_GLOBAL_FUNCTIONS(VIDEO_VK_DECLARE)
VIDEO_VK_INSTANCE_FUNCTIONS(VIDEO_VK_DECLARE)
VIDEO_VK_DEVICE_FUNCTIONS(VIDEO_VK_DECLARE)
#undef VIDEO_VK_DECLARE
}  // namespace vkfn

// Binds the loader once (later calls give the first answer): true when
// vkGetInstanceProcAddr was found and the global commands looked up; else
// *why (when given) says what was missing.
bool video_vk_bind_loader(std::string* why);
// Looks the instance's commands up (missing ones stay null).
void video_vk_load_instance(VkInstance inst);
// Looks the device's commands up through vkGetDeviceProcAddr.
void video_vk_load_device(VkDevice dev);
// The loader's vkGetInstanceProcAddr for SDL_Vulkan_LoadLibrary-free use
// (nullptr before the loader is bound).
PFN_vkGetInstanceProcAddr video_vk_loader_entry();
