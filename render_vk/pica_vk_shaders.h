// The renderer's built-in shaders as the program carries them: the
// pass-through and interpreter vertex shaders and the fragment program with
// and without its depth output, each as SPIR-V 1.3 for the Vulkan 1.1 mode
// and SPIR-V 1.6 for the dynamic-rendering mode.
#pragma once
#include "platform/types.h"

enum PicaVkBuiltin : u32 {
    pica_vk_builtin_vs_passthrough = 0,
    pica_vk_builtin_vs_interp = 1,
    pica_vk_builtin_fs_depth = 2,
    pica_vk_builtin_fs_plain = 3,
    pica_vk_builtin_count = 4,
};

struct PicaVkSpirv {
    const char* name;
    const u32* words;
    u32 size;  // bytes
};

// The module's SPIR-V for one mode (vk11: the Vulkan 1.1 mode).
PicaVkSpirv pica_vk_builtin_spirv(PicaVkBuiltin which, bool vk11);
// Makes the four modules of the mode in force into pica_vk_vs_passthrough,
// pica_vk_vs_interp, pica_vk_fs_depth and pica_vk_fs_plain, in that order:
// 0, or -1 (those made are destroyed again).
int pica_vk_create_builtin_modules();
void pica_vk_destroy_builtin_modules();
