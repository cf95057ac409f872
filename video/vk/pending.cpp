// Stand-ins for the parts of the Vulkan presenter still to come: the
// drawing kit's shaders and pipelines, the HDR check, push descriptors and
// pass caches, and the parked submissions of the shared queue. Without the
// pipelines the GPU presenter is never complete, so the picture is scaled
// on the CPU into the swapchain.
#include "video/vk/kit.h"

// No shaders yet, so no pipeline.
VkPipeline video_vk_pipeline(const u32*, size_t, const u32*, size_t, VkFormat, VkPipelineLayout, int) {
    return VK_NULL_HANDLE;
}

bool video_vk_make_pipelines() {
    return false;
}

VkPipeline video_vk_compose_pipeline(VkFormat) {
    return VK_NULL_HANDLE;
}

// Never checked, so HDR output is never chosen.
int video_hdr_state() {
    return 0;
}

void video_check_hdr() {}

f32 video_display_peak() {
    return 0;
}

f32 video_display_sdr_white() {
    return 0;
}

// No push descriptors yet: descriptor sets are the only way.
void video_vk_push_init(VkDevice, bool) {}

bool video_vk_has_push() {
    return false;
}

void video_vk_push_layout(VkPipelineLayout, VkDescriptorSetLayout) {}

// No pass cache yet: nothing is cached, so nothing is forgotten.
void video_vk_pass_cache_device(VkDevice) {}

void video_vk_forget_view(VkImageView) {}

VkRenderPass video_vk_render_pass(VkFormat, VkImageLayout, VkAttachmentLoadOp, VkFormat) {
    return VK_NULL_HANDLE;
}

// The renderer does not submit yet, so nothing is ever parked.
void video_flush_parked() {}
