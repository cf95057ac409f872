/*
 * Gives the renderer push descriptors, render passes and framebuffers where the device lacks the
 * newer ways. video_vk_push either pushes directly or takes a set from a caller's pool list,
 * writes it and binds it, for which the layout must first have been registered. Render passes are
 * cached by their properties and framebuffers by pass, views and size, so repeated frames reuse
 * them. Two states, each with its own lock, hold the device and the caches; set the device before
 * use and drop views before they are destroyed.
 */
#include "video/vk/push.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"

using namespace vkfn;

namespace {

// ---- Push descriptors

struct LayoutPair {
    // Pairs a pipeline layout with its set layout, because allocating a set needs the latter while
    // callers of video_vk_push name only the former.
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
};

struct PushState {
    VkDevice dev = VK_NULL_HANDLE;
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    // True exactly when init found the push function; it decides between the two paths in
    // video_vk_push.
    bool in_use = false;
    LayoutPair pairs[video_push_layout_limit] = {};
    u32 pair_count = 0;
};
PushState push_state;
std::mutex push_lock;

// Appends a pool at index count. video_vk_push calls it when current equals count, so current then
// points at the new pool.
bool make_pool(VideoDescriptorPools* list) {
    VkDescriptorPoolSize sizes[3] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 512},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 768},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 768},
    };
    VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pi.maxSets = video_pool_sets;
    pi.poolSizeCount = 3;
    pi.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(push_state.dev, &pi, nullptr, &pool) != VK_SUCCESS) return false;
    // Capacity goes 4, 8, 16 and so on. If growing fails, the old array is still valid and only
    // the new pool is given back.
    if (list->count == list->capacity) {
        u32 capacity = list->capacity ? list->capacity * 2 : 4;
        auto* grown = static_cast<VkDescriptorPool*>(std::realloc(list->pools, capacity * sizeof(VkDescriptorPool)));
        if (!grown) {
            vkDestroyDescriptorPool(push_state.dev, pool, nullptr);
            return false;
        }
        list->pools = grown;
        list->capacity = capacity;
    }
    list->pools[list->count++] = pool;
    return true;
}

// ---- Render passes and framebuffers

// Seven words and nothing between them: keys compare as bytes.
struct PassKey {
    u32 color_format;
    u32 color_layout;
    u32 color_load;
    u32 depth_format;
    u32 depth_stencil;
    u32 depth_load;
    u32 depth_store;
};
// Padding bytes could differ between equal keys, and memcmp would then miss the cached pass.
static_assert(sizeof(PassKey) == 7 * sizeof(u32), "a render pass key has no padding");

struct PassEntry {
    PassKey key;
    VkRenderPass pass;
};

// A framebuffer is tied to exactly these handles and this size, so all of them form its key.
struct FramebufferEntry {
    VkRenderPass pass;
    VkImageView color, depth;
    u32 width, height;
    VkFramebuffer fb;
};

struct PassCache {
    VkDevice dev = VK_NULL_HANDLE;
    PassEntry passes[video_render_pass_limit] = {};
    u32 pass_count = 0;
    FramebufferEntry* fbs = nullptr;
    u32 fb_count = 0, fb_capacity = 0;
    // Index of the framebuffer used last, or -1. Tried first, as successive passes often draw into
    // the same target.
    int last_hit = -1;
};
PassCache pass_cache;
std::mutex pass_lock;

bool fb_matches(const FramebufferEntry& e, VkRenderPass pass, VkImageView color, VkImageView depth, u32 w, u32 h) {
    return e.pass == pass && e.color == color && e.depth == depth && e.width == w && e.height == h;
}

}  // namespace

// Layouts registered earlier are kept; only video_vk_push_forget drops them.
void video_vk_push_init(VkDevice dev, bool allowed) {
    std::lock_guard<std::mutex> lock(push_lock);
    push_state.dev = dev;
    push_state.push = nullptr;
    if (allowed) {
        push_state.push =
            reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(vkGetDeviceProcAddr(dev, "vkCmdPushDescriptorSetKHR"));
    }
    push_state.in_use = push_state.push != nullptr;
    if (!push_state.in_use) log_printf("video: no push descriptors: descriptor sets stand in for them\n");
}

bool video_vk_has_push() {
    return push_state.in_use;
}

void video_vk_push_layout(VkPipelineLayout layout, VkDescriptorSetLayout set_layout) {
    std::lock_guard<std::mutex> lock(push_lock);
    if (push_state.pair_count >= video_push_layout_limit) {
        log_printf("video: too many push descriptor layouts\n");
        return;
    }
    push_state.pairs[push_state.pair_count++] = {layout, set_layout};
}

// The writes need no destination set: pushing ignores it, and the other path fills it in. On an
// error nothing is bound.
void video_vk_push(VideoDescriptorPools* list, VkCommandBuffer cb, VkPipelineBindPoint bind, VkPipelineLayout layout,
                   u32 set, u32 count, const VkWriteDescriptorSet* writes) {
    if (push_state.in_use) {
        push_state.push(cb, bind, layout, set, count, writes);
        return;
    }
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> lock(push_lock);
        for (u32 i = 0; i < push_state.pair_count; i++) {
            if (push_state.pairs[i].layout == layout) {
                set_layout = push_state.pairs[i].set_layout;
                break;
            }
        }
    }
    // The limit guards the fixed-size copy below.
    if (!set_layout || count > video_push_write_limit) {
        log_printf("video: a push to an unknown layout\n");
        return;
    }
    VkDescriptorSet ds = VK_NULL_HANDLE;
    for (;;) {
        // A pool holds 256 sets: counted here, as not every driver refuses
        // the 257th.
        if (list->used >= video_pool_sets) {
            list->current++;
            list->used = 0;
        }
        if (list->current == list->count && !make_pool(list)) {
            log_printf("video: no descriptor pool\n");
            return;
        }
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = list->pools[list->current];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout;
        if (vkAllocateDescriptorSets(push_state.dev, &ai, &ds) == VK_SUCCESS) {
            list->used++;
            break;
        }
        // Allocation can fail before the set count is reached, when the pool runs out of one kind
        // of descriptor.
        list->current++;  // this pool is full
        list->used = 0;
    }
    // The caller's writes are const, so the fresh set is entered in a copy.
    VkWriteDescriptorSet copy[video_push_write_limit];
    for (u32 i = 0; i < count; i++) {
        copy[i] = writes[i];
        copy[i].dstSet = ds;
    }
    vkUpdateDescriptorSets(push_state.dev, count, copy, 0, nullptr);
    vkCmdBindDescriptorSets(cb, bind, layout, set, 1, &ds, 0, nullptr);
}

// Every set handed out from the list becomes invalid, so the GPU must have finished with the
// commands that bound them. The pools themselves are kept and filled again from the first.
void video_vk_push_reset(VideoDescriptorPools* list) {
    if (push_state.in_use) return;
    for (u32 i = 0; i < list->count; i++) vkResetDescriptorPool(push_state.dev, list->pools[i], 0);
    list->current = 0;
    list->used = 0;
}

// Leaves an empty list that can be used again.
void video_vk_push_destroy(VideoDescriptorPools* list) {
    for (u32 i = 0; i < list->count; i++) vkDestroyDescriptorPool(push_state.dev, list->pools[i], nullptr);
    std::free(list->pools);
    *list = VideoDescriptorPools{};
}

// Forgets the device as well, so video_vk_push_destroy has to run first for each list that still
// holds pools.
void video_vk_push_forget() {
    std::lock_guard<std::mutex> lock(push_lock);
    push_state = PushState{};
}

void video_vk_pass_cache_device(VkDevice dev) {
    std::lock_guard<std::mutex> lock(pass_lock);
    pass_cache.dev = dev;
}

// The returned pass belongs to the cache; callers must not destroy it. The lock is held through
// creation, so two threads asking for the same pass do not both make it.
VkRenderPass video_vk_render_pass(VkFormat color, VkImageLayout layout, VkAttachmentLoadOp load, VkFormat depth,
                                  bool depth_stencil, VkAttachmentLoadOp depth_load, VkAttachmentStoreOp depth_store) {
    PassKey key{u32(color),      u32(layout),     u32(load), u32(depth), depth_stencil ? 1u : 0u,
                u32(depth_load), u32(depth_store)};
    // Without a depth attachment the depth arguments mean nothing. Setting them to fixed values
    // lets calls that differ only there share one pass.
    if (depth == VK_FORMAT_UNDEFINED) {
        key.depth_stencil = 0;
        key.depth_load = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        key.depth_store = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    }
    std::lock_guard<std::mutex> lock(pass_lock);
    for (u32 i = 0; i < pass_cache.pass_count; i++) {
        if (std::memcmp(&pass_cache.passes[i].key, &key, sizeof key) == 0) return pass_cache.passes[i].pass;
    }
    VkAttachmentDescription att[2] = {};
    att[0].format = color;
    att[0].samples = VK_SAMPLE_COUNT_1_BIT;
    att[0].loadOp = load;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Starting and ending in the same layout means the pass changes none; callers must have moved
    // the image there with a barrier.
    att[0].initialLayout = layout;
    att[0].finalLayout = layout;
    VkAttachmentReference color_ref{0, layout};
    // The depth image is expected in GENERAL, both before and after the pass.
    VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_GENERAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &color_ref;
    u32 count = 1;
    if (depth != VK_FORMAT_UNDEFINED) {
        att[1].format = depth;
        att[1].samples = VK_SAMPLE_COUNT_1_BIT;
        att[1].loadOp = VkAttachmentLoadOp(key.depth_load);
        att[1].storeOp = VkAttachmentStoreOp(key.depth_store);
        // Stencil follows the depth operations only when the format has a stencil part in use.
        att[1].stencilLoadOp = depth_stencil ? att[1].loadOp : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        att[1].stencilStoreOp = depth_stencil ? att[1].storeOp : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        att[1].initialLayout = VK_IMAGE_LAYOUT_GENERAL;
        att[1].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
        sub.pDepthStencilAttachment = &depth_ref;
        count = 2;
    }
    VkRenderPassCreateInfo ci{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    ci.attachmentCount = count;
    ci.pAttachments = att;
    ci.subpassCount = 1;
    ci.pSubpasses = &sub;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(pass_cache.dev, &ci, nullptr, &pass) != VK_SUCCESS) {
        log_printf("video: render pass creation failed\n");
        return VK_NULL_HANDLE;
    }
    if (pass_cache.pass_count >= video_render_pass_limit) {
        log_printf("video: too many render passes\n");
        return pass;
    }
    pass_cache.passes[pass_cache.pass_count++] = {key, pass};
    return pass;
}

// Finds or makes the framebuffer for these views and then begins the pass. If none can be made, it
// returns with no pass begun.
void video_vk_begin_pass(VkCommandBuffer cb, VkRenderPass pass, VkImageView color, VkImageView depth, u64 size,
                         const VkClearValue* clear) {
    // Width sits in the low half and height in the high half: 240 << 32 | 400 is 400 x 240.
    const u32 w = u32(size), h = u32(size >> 32);
    VkFramebuffer fb = VK_NULL_HANDLE;
    {
        std::lock_guard<std::mutex> lock(pass_lock);
        PassCache& c = pass_cache;
        if (c.last_hit >= 0 && fb_matches(c.fbs[c.last_hit], pass, color, depth, w, h)) {
            fb = c.fbs[c.last_hit].fb;
        } else {
            for (u32 i = 0; i < c.fb_count; i++) {
                if (fb_matches(c.fbs[i], pass, color, depth, w, h)) {
                    c.last_hit = int(i);
                    fb = c.fbs[i].fb;
                    break;
                }
            }
        }
        if (!fb) {
            VkImageView views[2] = {color, depth};
            VkFramebufferCreateInfo fi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
            fi.renderPass = pass;
            fi.attachmentCount = depth ? 2 : 1;
            fi.pAttachments = views;
            fi.width = w;
            fi.height = h;
            fi.layers = 1;
            if (vkCreateFramebuffer(c.dev, &fi, nullptr, &fb) != VK_SUCCESS) {
                log_printf("video: framebuffer creation failed (%ux%u)\n", w, h);
                return;
            }
            if (c.fb_count == c.fb_capacity) {
                u32 capacity = c.fb_capacity ? c.fb_capacity * 2 : 64;
                auto* grown = static_cast<FramebufferEntry*>(std::realloc(c.fbs, capacity * sizeof(FramebufferEntry)));
                if (!grown) {
                    vkDestroyFramebuffer(c.dev, fb, nullptr);
                    return;
                }
                c.fbs = grown;
                c.fb_capacity = capacity;
            }
            c.fbs[c.fb_count] = {pass, color, depth, w, h, fb};
            // The new entry becomes the last hit, at the index count had before it grew.
            c.last_hit = int(c.fb_count++);
        }
    }
    VkRenderPassBeginInfo bi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    bi.renderPass = pass;
    bi.framebuffer = fb;
    bi.renderArea = {{0, 0}, {w, h}};
    // Without clear values the pass must not have a load operation that clears.
    bi.clearValueCount = clear ? 1 : 0;
    bi.pClearValues = clear;
    vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
}

// Call it before a view is destroyed. Vulkan may give a later view the same handle value, and the
// cache would then return a framebuffer built on the old one.
void video_vk_forget_view(VkImageView view) {
    if (!view) return;
    std::lock_guard<std::mutex> lock(pass_lock);
    PassCache& c = pass_cache;
    for (u32 i = 0; i < c.fb_count;) {
        if (c.fbs[i].color == view || c.fbs[i].depth == view) {
            vkDestroyFramebuffer(c.dev, c.fbs[i].fb, nullptr);
            // The last entry fills the gap and i stays put, so the moved entry is tested too:
            // removing entry 0 of 3 puts entry 2 at 0 and leaves 2.
            c.fbs[i] = c.fbs[--c.fb_count];
        } else {
            i++;
        }
    }
    // Entries may have moved or gone, so the remembered index can no longer be relied on.
    c.last_hit = -1;
}

// The GPU must be done with all of these. The device is forgotten too, so
// video_vk_pass_cache_device has to be called again before the next pass is made.
void video_vk_pass_cache_forget() {
    std::lock_guard<std::mutex> lock(pass_lock);
    PassCache& c = pass_cache;
    if (c.dev) {
        for (u32 i = 0; i < c.fb_count; i++) vkDestroyFramebuffer(c.dev, c.fbs[i].fb, nullptr);
        for (u32 i = 0; i < c.pass_count; i++) vkDestroyRenderPass(c.dev, c.passes[i].pass, nullptr);
    }
    std::free(c.fbs);
    c = PassCache{};
}

u32 video_vk_render_pass_count() {
    std::lock_guard<std::mutex> lock(pass_lock);
    return pass_cache.pass_count;
}

u32 video_vk_framebuffer_count() {
    std::lock_guard<std::mutex> lock(pass_lock);
    return pass_cache.fb_count;
}
