// The built-in shader modules' SPIR-V, stored in the program in two builds:
// SPIR-V 1.3 for the Vulkan 1.1 mode, 1.6 for the dynamic-rendering mode.
#pragma once
#include <cstddef>

#include "platform/types.h"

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
