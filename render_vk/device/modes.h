// The start-up's decisions from the device's facts, apart from the device so
// that every driver's branch can be reached with faked facts.
#pragma once
#include <functional>

#include "platform/types.h"
#include "video/vk/vk.h"

struct PicaVkDeviceFacts {
    bool vk11 = false;  // the presenter runs its Vulkan 1.1 mode
    u32 driver_id = 0;  // VkDriverId
    u32 driver_version = 0;
    // A format's optimal-tiling features.
    std::function<VkFormatFeatureFlags(VkFormat)> features;
};

// The names of VXN_VK_DBG's modes, 1 to 7.
const char* pica_vk_dbg_name(int mode);
// Steps of the start-up that decide modes, in their order: the static
// depth-stencil rule, the GPU interpreter, the depth format, VXN_VK_DBG,
// lighting specialisation, VXN_VK_CPU_VS. Reads the switches and prints the
// lines. -1 when no depth format is usable (its line printed), else 0.
int pica_vk_choose_modes(const PicaVkDeviceFacts& facts);
// Tests: every mode back to its value before start-up.
void pica_vk_modes_reset_for_test();

// The facts of the presenter's device (pica_vk_take_device first): its mode,
// driver and format features.
PicaVkDeviceFacts pica_vk_device_facts();

// ---- Decided once at start-up and read after

// Depth, stencil and cull state built into the pipelines, not dynamic.
extern int pica_vk_static_ds;
// Untranslated vertex programs run on the CPU, not the GPU interpreter.
extern int pica_vk_no_gpu_interp;
// Lighting built into each material's pipeline (else read from registers).
extern int pica_vk_light_spec;
// Vertex shaders may run on the GPU at all.
extern int pica_vk_gpu_vs_allowed;
// The depth targets' format (a VkFormat), whether it has stencil, whether it
// is D24_UNORM_S8_UINT (depth and stencil packed in one word), its aspect
// mask (6 or 2) and whether its images can be blitted.
extern int pica_vk_depth_format, pica_vk_depth_stencil, pica_vk_depth_packed, pica_vk_depth_aspect, pica_vk_depth_blit;
// The GPU cost test of VXN_VK_DBG (0 none, 1 scissor ... 7 nofragdepth).
extern int pica_vk_dbg_mode;
