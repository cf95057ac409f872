// The dynamic-rendering and dynamic-state commands, taken from the device
// (core names first, then their extension names) and offered under their
// Vulkan names for the dynamic-rendering mode's recording.
#pragma once
#include "video/vk/vk.h"

// Loads all nine through vkfn::vkGetDeviceProcAddr; each one that neither
// name gives is logged ("video: the device has no %s") and stays null.
void video_vk_load_dynamic_functions(VkDevice dev);
// The core name of the first command the device lacked, nullptr when all
// nine were found: the dynamic-rendering mode is not run without them.
const char* video_vk_dynamic_missing();

// The commands themselves (a command whose function is missing records
// nothing; the set-up never chooses the mode then).
void vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info);
void vkCmdEndRendering(VkCommandBuffer cb);
void vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags mode);
void vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace face);
void vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 enable);
void vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 enable);
void vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp op);
void vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 enable);
void vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail, VkStencilOp pass,
                       VkStencilOp depth_fail, VkCompareOp compare);
