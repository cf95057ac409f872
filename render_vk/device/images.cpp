// The allocation routines of the Vulkan renderer: device-local images, the
// mapped stream buffers with the download-memory choice, temporary upload
// buffers and deferred destruction.
#include <atomic>
#include <cstring>

#include "gpu/pica/pica_regs.h"
#include "platform/system.h"
#include "render_vk/device/device.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/stats.h"
#include "video/vk/queue.h"

using namespace vkfn;

PicaVkDevice pica_vk_dev;
PicaVkStats pica_vk_stats;
PicaVkImage pica_vk_dummy_image;
PicaVkObjects pica_vk_obj;
// One for each thread, so a thread reads the reason for its own last failure and not another's.
thread_local VkResult pica_vk_image_error = VK_SUCCESS;

namespace pvk {
// The one function list is expanded twice: here into pointers that start null, and in load into
// their lookups. A name added to the list gets both.
#define PICA_VK_DEFINE(name) PFN_##name name = nullptr;
PICA_VK_DEVICE_FUNCTIONS(PICA_VK_DEFINE)
#undef PICA_VK_DEFINE

void load(VkDevice dev) {
// The lookup function is qualified with vkfn, while the bare name assigned to is the pvk pointer
// of the enclosing namespace.
#define PICA_VK_LOAD(name) name = reinterpret_cast<PFN_##name>(vkfn::vkGetDeviceProcAddr(dev, #name));
    PICA_VK_DEVICE_FUNCTIONS(PICA_VK_LOAD)
#undef PICA_VK_LOAD
}
}  // namespace pvk

namespace {

constexpr VkMemoryPropertyFlags host_visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags host_coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags host_cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// -1 until the variable is read, then the mode 0, 1 or 2.
std::atomic<int> g_dl_mode{-1};
std::atomic<bool> g_dl_line{false};

// The first type among the bits having every flag of want and none of avoid.
int first_type(const VkPhysicalDeviceMemoryProperties& props, u32 bits, VkMemoryPropertyFlags want,
               VkMemoryPropertyFlags avoid = 0) {
    // The lowest matching index wins. Bit i of bits allows type i, so bits = 6 considers types 1
    // and 2 only. The bound of 32 keeps the shift within the width of u32.
    for (u32 i = 0; i < props.memoryTypeCount && i < 32; i++) {
        const VkMemoryPropertyFlags f = props.memoryTypes[i].propertyFlags;
        if ((bits & (1u << i)) && (f & want) == want && !(f & avoid)) return static_cast<int>(i);
    }
    return -1;
}

int memory_type(u32 bits, VkMemoryPropertyFlags want) {
    return first_type(pica_vk_dev.memory, bits, want);
}

}  // namespace

// The order matters: the memory facts need the physical device, and the pvk lookups need the
// device. Image and buffer creation below reads pica_vk_dev, so this has to succeed first.
int pica_vk_take_device() {
    PicaVkDevice& d = pica_vk_dev;
    if (video_vk_device(&d.phys, &d.dev, &d.queue, &d.family) != 0) return -1;
    vkGetPhysicalDeviceMemoryProperties(d.phys, &d.memory);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d.phys, &props);
    // A reported 0 becomes 1, so that the value can be used as a rounding unit.
    d.nc_atom = props.limits.nonCoherentAtomSize ? props.limits.nonCoherentAtomSize : 1;
    pvk::load(d.dev);
    return 0;
}

int pica_vk_dl_mem_mode() {
    int m = g_dl_mode.load(std::memory_order_relaxed);
    if (m < 0) {
        const char* s = plat::env_get("VXN_VK_DL_MEM");
        // Any value other than the two words below, or none, leaves mode 0.
        m = 0;
        if (s && std::strcmp(s, "uncached") == 0) m = 1;
        if (s && std::strcmp(s, "noncoherent") == 0) m = 2;
        g_dl_mode.store(m, std::memory_order_relaxed);
    }
    return m;
}

// Say type 0 is device-local, 1 visible and coherent, 2 visible, coherent and cached. For a
// download, mode 0 picks 2, mode 1 picks 1, and mode 2 picks 2 but sets *noncoherent. Without type
// 2, all three modes give 1 with *noncoherent false. Uploads get 1 in any mode.
int pica_vk_stream_memory_type(const VkPhysicalDeviceMemoryProperties& props, u32 bits, bool is_download, int mode,
                               bool* noncoherent) {
    *noncoherent = false;
    const int fallback = first_type(props, bits, host_visible | host_coherent);
    if (!is_download) return fallback;
    int t = -1;
    if (mode == 1) {
        t = first_type(props, bits, host_visible | host_coherent, host_cached);
    } else if (mode == 2) {
        // Coherence is not asked for and not ruled out, so a coherent type may be chosen too; it
        // is still marked for invalidating by hand, which exercises that path on such devices.
        t = first_type(props, bits, host_visible | host_cached);
        *noncoherent = t >= 0;
    } else {
        t = first_type(props, bits, host_visible | host_coherent | host_cached);
        // Cached memory without coherence is preferred to uncached coherent memory: the price is
        // an invalidate before the CPU reads.
        if (t < 0) {
            t = first_type(props, bits, host_visible | host_cached);
            *noncoherent = t >= 0;
        }
    }
    return t >= 0 ? t : fallback;
}

// Returns 0 with *out filled, or -1 with *out all null, since each failure destroys what was made
// so far. *out is overwritten at the start without being destroyed, so it must not hold a live
// image.
int pica_vk_create_image(PicaVkImage* out, u32 width, u32 height, u32 levels, VkFormat format, VkImageUsageFlags usage,
                         VkImageAspectFlags aspect) {
    const VkDevice dev = pica_vk_dev.dev;
    *out = PicaVkImage{};
    pica_vk_image_error = VK_SUCCESS;
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {width, height, 1};
    ii.mipLevels = levels;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (const VkResult r = vkCreateImage(dev, &ii, nullptr, &out->image); r != VK_SUCCESS) {
        pica_vk_image_error = r;
        // A failed create leaves the handle's value unspecified, so it is set to null again; the
        // destroy routine goes by null to know what exists.
        out->image = VK_NULL_HANDLE;
        return -1;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(dev, out->image, &req);
    const int type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<u32>(type);
    // The missing type is tested first, so the -1 cast to an index above never reaches the driver.
    const VkResult r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(dev, &mai, nullptr, &out->memory);
    if (r != VK_SUCCESS) {
        pica_vk_image_error = r;
        out->memory = VK_NULL_HANDLE;
        pica_vk_destroy_image(out);
        return -1;
    }
    if (vkBindImageMemory(dev, out->image, out->memory, 0) != VK_SUCCESS) {
        pica_vk_destroy_image(out);
        return -1;
    }
    // Vulkan allows a view only on an image with a usage that can be viewed, so a transfer-only
    // image keeps a null view.
    const VkImageUsageFlags viewed = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (usage & viewed) {
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = out->image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format;
        vi.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                         VK_COMPONENT_SWIZZLE_IDENTITY};
        // The view covers all levels of the single layer.
        vi.subresourceRange = {aspect, 0, levels, 0, 1};
        if (vkCreateImageView(dev, &vi, nullptr, &out->view) != VK_SUCCESS) {
            out->view = VK_NULL_HANDLE;
            pica_vk_destroy_image(out);
            return -1;
        }
    }
    return 0;
}

// Null handles are skipped, so a half-made image can be passed. The view goes before its image and
// the image before its memory. Nothing here waits for the GPU: an image that a batch may still use
// goes through pica_vk_defer_destroy instead.
void pica_vk_destroy_image(PicaVkImage* im) {
    const VkDevice dev = pica_vk_dev.dev;
    if (im->view) vkDestroyImageView(dev, im->view, nullptr);
    if (im->image) vkDestroyImage(dev, im->image, nullptr);
    if (im->memory) vkFreeMemory(dev, im->memory, nullptr);
    *im = PicaVkImage{};
}

// Like pica_vk_create_image, it overwrites *out without destroying it and leaves it empty on
// failure. The mapping made here lasts until the buffer is destroyed.
int pica_vk_create_download_buffer(StreamBuffer* out, VkDeviceSize size, VkBufferUsageFlags usage, bool is_download) {
    const VkDevice dev = pica_vk_dev.dev;
    *out = StreamBuffer{};
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(dev, &bi, nullptr, &out->buffer) != VK_SUCCESS) {
        out->buffer = VK_NULL_HANDLE;
        return -1;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev, out->buffer, &req);
    bool noncoherent = false;
    const int type = pica_vk_stream_memory_type(pica_vk_dev.memory, req.memoryTypeBits, is_download,
                                                pica_vk_dl_mem_mode(), &noncoherent);
    if (type < 0) {
        pica_vk_destroy_stream_buffer(out);
        return -1;
    }
    const VkMemoryPropertyFlags flags = pica_vk_dev.memory.memoryTypes[type].propertyFlags;
    out->noncoherent = noncoherent;
    // Taken from the type really chosen, so it is also right when the wanted kind was missing and
    // the fallback was used.
    out->uncached = !(flags & host_cached);
    // is_download is tested first, so an upload buffer doesn't use up the line; the exchange lets
    // a single caller print it.
    if (is_download && !g_dl_line.exchange(true)) {
        const char* tail = "";
        if (out->uncached)
            tail = ": the GPU has no cached host memory for them (each is copied out whole before it is read)";
        else if (noncoherent)
            tail = (flags & host_coherent) ? ", invalidated by hand (VXN_VK_DL_MEM test)"
                                           : ", not coherent: invalidated by hand before each is read";
        pica_printf("pica_vk: downloads (write-backs) in %s memory (type %u)%s\n",
                    out->uncached ? "uncached" : "cached", static_cast<u32>(type), tail);
    }
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<u32>(type);
    void* p = nullptr;
    if (vkAllocateMemory(dev, &mai, nullptr, &out->memory) != VK_SUCCESS) {
        out->memory = VK_NULL_HANDLE;
        pica_vk_destroy_stream_buffer(out);
        return -1;
    }
    if (vkBindBufferMemory(dev, out->buffer, out->memory, 0) != VK_SUCCESS ||
        vkMapMemory(dev, out->memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) {
        pica_vk_destroy_stream_buffer(out);
        return -1;
    }
    out->mapped = static_cast<u8*>(p);
    out->size = size;
    out->pos = 0;
    return 0;
}

void pica_vk_destroy_stream_buffer(StreamBuffer* b) {
    const VkDevice dev = pica_vk_dev.dev;
    if (b->buffer) vkDestroyBuffer(dev, b->buffer, nullptr);
    if (b->memory) vkFreeMemory(dev, b->memory, nullptr);  // unmaps it
    *b = StreamBuffer{};
}

// On success the set owns buffer and memory and pica_vk_free_set destroys them, so the caller must
// not. The mapping is coherent and needs no flush. *buffer and *offset are written only on
// success.
u8* pica_vk_temp_buffer(VkDeviceSize size, VkBuffer* buffer, VkDeviceSize* offset) {
    PicaVkSetResources* set = pica_vk_dev.set;
    const VkDevice dev = pica_vk_dev.dev;
    if (!set || set->temp_count >= pica_vk_temp_limit) return nullptr;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceMemory m = VK_NULL_HANDLE;
    void* p = nullptr;
    if (vkCreateBuffer(dev, &bi, nullptr, &b) != VK_SUCCESS) return nullptr;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(dev, b, &req);
    const int type = memory_type(req.memoryTypeBits, host_visible | host_coherent);
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<u32>(type);
    if (type < 0 || vkAllocateMemory(dev, &mai, nullptr, &m) != VK_SUCCESS) {
        vkDestroyBuffer(dev, b, nullptr);
        return nullptr;
    }
    if (vkBindBufferMemory(dev, b, m, 0) != VK_SUCCESS || vkMapMemory(dev, m, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) {
        vkDestroyBuffer(dev, b, nullptr);
        vkFreeMemory(dev, m, nullptr);
        return nullptr;
    }
    // Entered only once everything has succeeded: a failed attempt uses no slot, and
    // pica_vk_free_set finds whole pairs only.
    set->temps[set->temp_count++] = {b, m};
    *buffer = b;
    *offset = 0;
    return static_cast<u8*>(p);
}

// The handles are copied. After true the caller must drop its own copy without destroying it, or
// the image is destroyed twice; after false it still owns the image.
bool pica_vk_defer_destroy(const PicaVkImage& im) {
    PicaVkSetResources* set = pica_vk_dev.set;
    if (!set || set->deferred_count >= pica_vk_deferred_limit) return false;
    set->deferred[set->deferred_count++] = im;
    return true;
}

// Works on the set passed in, which need not be the current one. Each count returns to 0, so the
// slots can be filled again and a second call does nothing.
void pica_vk_free_set(PicaVkSetResources* set) {
    for (u32 i = 0; i < set->deferred_count; i++) pica_vk_destroy_image(&set->deferred[i]);
    set->deferred_count = 0;
    const VkDevice dev = pica_vk_dev.dev;
    for (u32 i = 0; i < set->temp_count; i++) {
        vkDestroyBuffer(dev, set->temps[i].buffer, nullptr);
        vkFreeMemory(dev, set->temps[i].memory, nullptr);
    }
    set->temp_count = 0;
    for (u32 i = 0; i < set->transient_count; i++) {
        vkDestroyBuffer(dev, set->transients[i].buffer, nullptr);
        vkFreeMemory(dev, set->transients[i].memory, nullptr);
    }
    set->transient_count = 0;
}

void pica_vk_mem_forget_for_test() {
    g_dl_mode.store(-1, std::memory_order_relaxed);
    g_dl_line.store(false, std::memory_order_relaxed);
}

// Coming from the undefined layout discards the contents, so this is only for an image with
// nothing in it worth keeping.
void pica_vk_to_general(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    // No source access is named, as a new image has no earlier writes to wait for. Only transfer
    // writes are covered on the other side: a first use in another stage needs a barrier of its
    // own.
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}
