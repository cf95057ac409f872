// The built-in shader modules' SPIR-V, stored in the program in two builds:
// SPIR-V 1.3 for the Vulkan 1.1 mode, 1.6 for the dynamic-rendering mode.
#pragma once
#include <cstddef>

#include "platform/types.h"
#include "video/vk/vk.h"

enum PicaVkBuiltin : int {
    builtin_vs_passthrough,  // vertices shaded on the CPU
    builtin_vs_interp,       // the PICA vertex program interpreted on the GPU
    builtin_fs_depth,        // the PICA fragment stage writing the depth
    builtin_fs_plain,        // the same without the depth output
    builtin_fs_simple,       // VXN_VK_DBG=simplefs's replacement
    builtin_count
};

struct PicaVkSpirv {
    const u32* words;
    size_t bytes;
};
PicaVkSpirv pica_vk_builtin_spirv(PicaVkBuiltin module, bool vk11);

// ---- The objects the start-up makes from them

// The four built-in shader modules: the vertex stage fed with vertices
// shaded on the CPU, the vertex stage that interprets the PICA program, and
// the PICA fragment stage with and without its depth output.
extern VkShaderModule pica_vk_vs_passthrough, pica_vk_vs_interp, pica_vk_fs_depth, pica_vk_fs_plain;
// The one descriptor set layout (eight bindings) and pipeline layout of
// every PICA pipeline.
extern VkDescriptorSetLayout pica_vk_set_layout;
extern VkPipelineLayout pica_vk_pipeline_layout;
// Every pipeline creation uses it (null: none could be made).
extern VkPipelineCache pica_vk_pipeline_cache;
