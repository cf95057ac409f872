// Stand-ins for the Vulkan PICA renderer until it is built: it never starts,
// so the renderer front leaves every draw to the software rasteriser.
#include "gpu/draw/pica_hw.h"
#include "render_vk/pica_vk.h"
#include "render_vk/pica_vk_pipeline.h"

// It never starts, so it counts nothing.
PicaVkStats pica_vk_stats;

int pica_vk_init() {
    return -1;
}

const PicaRendererOps* pica_vk_renderer() {
    static const PicaRendererOps ops = [] {
        PicaRendererOps o{};
        o.prefix = "pica_vk";
        o.caps.gpu_vertex_shading = true;
        o.init = pica_vk_init;
        return o;
    }();
    return &ops;
}

// Start-up makes none of these yet (the tests make their own).
VkShaderModule pica_vk_vs_passthrough = VK_NULL_HANDLE, pica_vk_vs_interp = VK_NULL_HANDLE,
               pica_vk_fs_depth = VK_NULL_HANDLE, pica_vk_fs_plain = VK_NULL_HANDLE;
VkPipelineLayout pica_vk_pipeline_layout = VK_NULL_HANDLE;
VkPipelineCache pica_vk_pipeline_cache = VK_NULL_HANDLE;

// No targets yet: no depth target is ever bound, and the static word holds
// only its marker bit.
int pica_vk_depth_target_bound() {
    return 0;
}

u32 pica_vk_static_state_word() {
    return 0x80000000u;
}
