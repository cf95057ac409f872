// What the set-up and the swapchain use of the presenter's drawing kit, its
// HDR check, the push descriptors and pass caches, and the queue it shares
// with the renderer. Until those are built, pending.cpp holds stand-ins.
#pragma once
#include "platform/types.h"
#include "video/vk/vk.h"

// ---- The drawing kit
// A pipeline from vertex and fragment SPIR-V for a colour format and
// layout; blend kind 0..2. VK_NULL_HANDLE when it cannot be made.
VkPipeline video_vk_pipeline(const u32* vs, size_t vs_size, const u32* fs, size_t fs_size, VkFormat format,
                             VkPipelineLayout layout, int blend);
// The presenter's pipelines (present, EASU, RCAS, rotate, the UI's blend)
// into the set-up's record: false when any is missing.
bool video_vk_make_pipelines();
// The composition pipeline of HDR and stereo output for a swapchain format.
VkPipeline video_vk_compose_pipeline(VkFormat format);

// ---- HDR
// 0 not checked, 1 not possible, 2 possible.
int video_hdr_state();
void video_check_hdr();
f32 video_display_peak();
f32 video_display_sdr_white();

// ---- Push descriptors and pass caches
void video_vk_push_init(VkDevice dev, bool push);
bool video_vk_has_push();
void video_vk_push_layout(VkPipelineLayout layout, VkDescriptorSetLayout set_layout);
void video_vk_pass_cache_device(VkDevice dev);
void video_vk_forget_view(VkImageView view);
VkRenderPass video_vk_render_pass(VkFormat format, VkImageLayout layout, VkAttachmentLoadOp load, VkFormat depth);

// ---- The shared queue
// Sends the game's submissions parked while the queue was held (the state
// mutex is held).
void video_flush_parked();
