// The built-in shaders' SPIR-V and their modules.
#include "render_vk/pica_vk_shaders.h"

#include "render_vk/pica_vk_pipeline.h"
#include "render_vk/shaders/fs_depth_vulkan11.h"
#include "render_vk/shaders/fs_depth_vulkan13.h"
#include "render_vk/shaders/fs_plain_vulkan11.h"
#include "render_vk/shaders/fs_plain_vulkan13.h"
#include "render_vk/shaders/vs_interp_vulkan11.h"
#include "render_vk/shaders/vs_interp_vulkan13.h"
#include "render_vk/shaders/vs_passthrough_vulkan11.h"
#include "render_vk/shaders/vs_passthrough_vulkan13.h"
#include "video/vk/setup.h"

using namespace vkfn;

namespace {

// Carries two SPIR-V builds of each built-in shader and makes the Vulkan modules from the build
// that suits the mode in force. PicaVkBuiltin indexes both tables, so a new shader needs its row
// in each at the same position. The macro takes sizeof of the array, so it must be given a real
// array and not a pointer; the result is in bytes, as codeSize expects.
#define TDW_SPIRV(name, arr)        \
    PicaVkSpirv {                   \
        name, arr, u32(sizeof(arr)) \
    }
// Column 0 serves the dynamic-rendering mode and column 1 the Vulkan 1.1 mode.
const PicaVkSpirv builds[pica_vk_builtin_count][2] = {
    {TDW_SPIRV("vs_passthrough", spv_vs_passthrough_vulkan13),
     TDW_SPIRV("vs_passthrough", spv_vs_passthrough_vulkan11)},
    {TDW_SPIRV("vs_interp", spv_vs_interp_vulkan13), TDW_SPIRV("vs_interp", spv_vs_interp_vulkan11)},
    {TDW_SPIRV("fs_depth", spv_fs_depth_vulkan13), TDW_SPIRV("fs_depth", spv_fs_depth_vulkan11)},
    {TDW_SPIRV("fs_plain", spv_fs_plain_vulkan13), TDW_SPIRV("fs_plain", spv_fs_plain_vulkan11)},
};
#undef TDW_SPIRV

VkShaderModule* const modules[pica_vk_builtin_count] = {&pica_vk_vs_passthrough, &pica_vk_vs_interp, &pica_vk_fs_depth,
                                                        &pica_vk_fs_plain};

}  // namespace

PicaVkSpirv pica_vk_builtin_spirv(PicaVkBuiltin which, bool vk11) {
    return builds[which][vk11 ? 1 : 0];
}

// Needs video_vk.dev and video_vk11_mode set beforehand. It overwrites the handles, so modules
// from an earlier call must be destroyed first.
int pica_vk_create_builtin_modules() {
    for (u32 i = 0; i < pica_vk_builtin_count; i++) {
        const PicaVkSpirv s = pica_vk_builtin_spirv(PicaVkBuiltin(i), video_vk11_mode != 0);
        VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        ci.codeSize = s.size;
        ci.pCode = s.words;
        if (vkCreateShaderModule(video_vk.dev, &ci, nullptr, modules[i]) != VK_SUCCESS) {
            *modules[i] = VK_NULL_HANDLE;
            pica_vk_destroy_builtin_modules();
            return -1;
        }
    }
    return 0;
}

// Null handles are skipped and each handle is nulled afterwards, so this works on a half-made set
// and can be called twice. Without a device it only clears the handles.
void pica_vk_destroy_builtin_modules() {
    for (VkShaderModule* m : modules) {
        if (*m && video_vk.dev) vkDestroyShaderModule(video_vk.dev, *m, nullptr);
        *m = VK_NULL_HANDLE;
    }
}
