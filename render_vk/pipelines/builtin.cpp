// The built-in modules' SPIR-V by mode.
#include "render_vk/pipelines/builtin.h"

#include <cstdint>

#include "render_vk/pipelines/shaders/fs_depth_11.h"
#include "render_vk/pipelines/shaders/fs_depth_13.h"
#include "render_vk/pipelines/shaders/fs_plain_11.h"
#include "render_vk/pipelines/shaders/fs_plain_13.h"
#include "render_vk/pipelines/shaders/fs_simple_11.h"
#include "render_vk/pipelines/shaders/fs_simple_13.h"
#include "render_vk/pipelines/shaders/vs_interp_11.h"
#include "render_vk/pipelines/shaders/vs_interp_13.h"
#include "render_vk/pipelines/shaders/vs_passthrough_11.h"
#include "render_vk/pipelines/shaders/vs_passthrough_13.h"

// Holds the Vulkan objects that pipeline creation shares, null until they are assigned from
// outside, and a constant table of the SPIR-V arrays built into the program. pica_vk_builtin_spirv
// picks the row by module and the column by mode, and returns a view of that storage, so the
// caller has nothing to free.
VkShaderModule pica_vk_vs_passthrough = VK_NULL_HANDLE, pica_vk_vs_interp = VK_NULL_HANDLE,
               pica_vk_fs_depth = VK_NULL_HANDLE, pica_vk_fs_plain = VK_NULL_HANDLE;
VkDescriptorSetLayout pica_vk_set_layout = VK_NULL_HANDLE;
VkPipelineLayout pica_vk_pipeline_layout = VK_NULL_HANDLE;
VkPipelineCache pica_vk_pipeline_cache = VK_NULL_HANDLE;

namespace {

template <size_t N>
constexpr PicaVkSpirv of(const uint32_t (&words)[N]) {
    return {words, N * sizeof(uint32_t)};
}

// The enum value is the row index, so the rows must keep the order of PicaVkBuiltin: a new module
// needs its enumerator and its row at the same position.
const PicaVkSpirv modules[builtin_count][2] = {
    {of(spv_vs_passthrough_13), of(spv_vs_passthrough_11)},
    {of(spv_vs_interp_13), of(spv_vs_interp_11)},
    {of(spv_fs_depth_13), of(spv_fs_depth_11)},
    {of(spv_fs_plain_13), of(spv_fs_plain_11)},
    {of(spv_fs_simple_13), of(spv_fs_simple_11)},
};

}  // namespace

PicaVkSpirv pica_vk_builtin_spirv(PicaVkBuiltin module, bool vk11) {
    return modules[module][vk11 ? 1 : 0];
}
