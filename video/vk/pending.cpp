// Stand-ins for the parts of the Vulkan presenter still to come: the HDR
// check and the composition pipeline of HDR and stereo output (its shader
// comes with HDR).
#include "video/vk/kit.h"
#include "video/vk/swapchain.h"

// No composition shader yet: HDR and stereo output cannot be composed.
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

// No composition shader yet, so no swapchain for HDR or stereo is ever
// made and nothing calls this: the image is only made a colour target.
void video_compose(u32 index, const PresentImage*, const PresentImage*, const PresentImage*,
                   const VideoComposeValues&) {
    video_image_barrier(video_sc.sc_images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
}
