// Services the presenter and the PICA renderer share to hide differences
// between devices: descriptors pushed with VK_KHR_push_descriptor, or
// written into sets from pools of the caller's command context where the
// device lacks it; and, for the Vulkan 1.1 mode (no dynamic rendering),
// render passes and framebuffers made on demand and cached.
//
// The registered layouts are guarded by the push lock, both caches by the
// pass lock; a pool list belongs to one command context, used by one thread
// at a time.
#pragma once
#include "platform/types.h"
#include "video/vk/vk.h"

// The descriptor pools of one command context (the presenter's frame, or a
// batch set of the renderer): pools of at most 256 sets each, made as they
// are needed and emptied together.
struct VideoDescriptorPools {
    VkDescriptorPool* pools = nullptr;
    u32 count = 0;
    u32 capacity = 0;
    u32 current = 0;
    u32 used = 0;  // sets taken from the current pool
};
constexpr u32 video_pool_sets = 256;
constexpr u32 video_push_layout_limit = 16;
constexpr u32 video_push_write_limit = 16;
constexpr u32 video_render_pass_limit = 32;

// Remembers the device; when allowed, pushes descriptors where the device
// has vkCmdPushDescriptorSetKHR. Otherwise says that sets stand in.
void video_vk_push_init(VkDevice dev, bool allowed);
// Whether descriptors are pushed (the set layouts' push flag follows it).
bool video_vk_has_push();
// Registers a layout pair for the descriptor sets that stand in for pushes
// (at most 16).
void video_vk_push_layout(VkPipelineLayout layout, VkDescriptorSetLayout set_layout);
// Pushes the writes (their target set is ignored), or allocates, fills and
// binds a set of the layout's registered set layout from the list's pools.
void video_vk_push(VideoDescriptorPools* list, VkCommandBuffer cb, VkPipelineBindPoint bind, VkPipelineLayout layout,
                   u32 set, u32 count, const VkWriteDescriptorSet* writes);
// Empties every pool of the list (once per frame or batch-set reuse).
void video_vk_push_reset(VideoDescriptorPools* list);
// Destroys the list's pools (the device's end).
void video_vk_push_destroy(VideoDescriptorPools* list);
// Forgets the registered layouts and the device (the device's end).
void video_vk_push_forget();

// The device of both caches.
void video_vk_pass_cache_device(VkDevice dev);
// The render pass for one colour attachment kept in one layout before,
// during and after the pass, and an optional depth attachment in GENERAL
// layout (depth VK_FORMAT_UNDEFINED: none; then the depth values do not
// matter). Null when it cannot be made.
VkRenderPass video_vk_render_pass(VkFormat color, VkImageLayout layout, VkAttachmentLoadOp load, VkFormat depth,
                                  bool depth_stencil, VkAttachmentLoadOp depth_load, VkAttachmentStoreOp depth_store);
// Finds or makes the framebuffer and records vkCmdBeginRenderPass (size:
// width in the low 32 bits, height in the high 32 bits; clear: one value or
// null). Nothing is recorded when the framebuffer cannot be made.
void video_vk_begin_pass(VkCommandBuffer cb, VkRenderPass pass, VkImageView color, VkImageView depth, u64 size,
                         const VkClearValue* clear);
// Drops every framebuffer that uses the view (before the view is destroyed).
void video_vk_forget_view(VkImageView view);
// Destroys every cached render pass and framebuffer (the device's end).
void video_vk_pass_cache_forget();

// For tests: the counts of cached render passes and framebuffers.
u32 video_vk_render_pass_count();
u32 video_vk_framebuffer_count();
