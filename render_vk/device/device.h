// The Vulkan renderer's device layer shared between its topic files: the
// presenter's device it draws on, its images and buffers, the resources each
// batch set owns and the long-lived objects beside the batch sets.
#pragma once
#include "platform/types.h"
#include "video/vk/vk.h"

// An image with its memory and view (the view is null for images that are
// only copied to and from).
struct PicaVkImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// A host-visible buffer mapped whole, written from its position on.
struct StreamBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    u8* mapped = nullptr;
    VkDeviceSize size = 0;
    VkDeviceSize pos = 0;
    bool noncoherent = false;  // invalidated by hand before the CPU reads it
    bool uncached = false;     // read by the CPU from uncached memory
};

constexpr u32 pica_vk_deferred_limit = 512;
constexpr u32 pica_vk_temp_limit = 8;
constexpr u32 pica_vk_transient_limit = 64;

struct PicaVkTempBuffer {
    VkBuffer buffer;
    VkDeviceMemory memory;
};

// What a batch set keeps alive until the GPU is done with its batch: retired
// images, temporary upload buffers and the draws' transient buffers.
struct PicaVkSetResources {
    PicaVkImage deferred[pica_vk_deferred_limit];
    u32 deferred_count = 0;
    PicaVkTempBuffer temps[pica_vk_temp_limit];
    u32 temp_count = 0;
    PicaVkTempBuffer transients[pica_vk_transient_limit];
    u32 transient_count = 0;
};

struct PicaVkDevice {
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice dev = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    u32 family = 0;
    VkPhysicalDeviceMemoryProperties memory{};
    VkDeviceSize nc_atom = 1;  // the non-coherent atom size, at least 1
    // The batch set current now (its resources die with its batch).
    PicaVkSetResources* set = nullptr;
};
extern PicaVkDevice pica_vk_dev;

// Takes the presenter's device (video_vk_device) with its memory facts:
// 0, or -1 when the presenter has none to share.
int pica_vk_take_device();

// The download-memory mode of VXN_VK_DL_MEM, read once: 0 (cached, coherent
// when possible), 1 ("uncached"), 2 ("noncoherent").
int pica_vk_dl_mem_mode();
// The memory type for a stream buffer among the allowed bits: -1 for none;
// *noncoherent says the buffer is invalidated by hand.
int pica_vk_stream_memory_type(const VkPhysicalDeviceMemoryProperties& props, u32 bits, bool is_download, int mode,
                               bool* noncoherent);

int pica_vk_create_image(PicaVkImage* out, u32 width, u32 height, u32 levels, VkFormat format, VkImageUsageFlags usage,
                         VkImageAspectFlags aspect);
void pica_vk_destroy_image(PicaVkImage* im);
// What made the last pica_vk_create_image fail (VK_SUCCESS after a success;
// out of device memory also when no memory type fits).
extern thread_local VkResult pica_vk_image_error;
int pica_vk_create_download_buffer(StreamBuffer* out, VkDeviceSize size, VkBufferUsageFlags usage, bool is_download);
void pica_vk_destroy_stream_buffer(StreamBuffer* b);
// A mapped transfer-source buffer owned by the current batch set, for an
// upload too large for the staging stream: null when the set holds 8 already
// or the buffer cannot be made.
u8* pica_vk_temp_buffer(VkDeviceSize size, VkBuffer* buffer, VkDeviceSize* offset);
// Hands an image to the current batch set: false (nothing taken) when its
// list is full, and the caller waits for the GPU first.
bool pica_vk_defer_destroy(const PicaVkImage& im);
// Destroys what the set kept (its batch is done on the GPU); in the render-
// pass mode the cached framebuffers of each retired view go first.
void pica_vk_free_set(PicaVkSetResources* set);

// Tests: read VXN_VK_DL_MEM again and print the download-memory line again.
void pica_vk_mem_forget_for_test();

// ---- The long-lived objects the start-up makes

// 1x1 opaque white, for texture units without a texture.
extern PicaVkImage pica_vk_dummy_image;

// The command pool and the objects beside the batch sets: one fence and
// command buffer for a target written back at once, four of each for the
// presented-screen copies.
struct PicaVkObjects {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence wb_fence = VK_NULL_HANDLE;
    VkFence screen_fences[4] = {};
    VkCommandBuffer wb_cmd = VK_NULL_HANDLE;
    VkCommandBuffer screen_cmds[4] = {};
    f32 timestamp_period = 0;  // nanoseconds per timestamp tick
    bool timestamps = false;   // graphics queues write timestamps
};
extern PicaVkObjects pica_vk_obj;

// Records the move of a new image from the undefined to the general layout
// (every image of the renderer lives there), before transfer writes.
void pica_vk_to_general(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect);
