// Texture-pack replacements' GPU images, for the packs' workers.
#include "render_vk/textures/packs.h"

#include <cstring>
#include <new>

#include "render_vk/device/device.h"

using namespace vkfn;

namespace {

// Gives the first memory type, in the device's order, whose bit is set in bits and whose flags
// include all of want; further flags on the type do not matter. With bits 0b110, type 0 is passed
// over even when its flags fit. The cap of 32 keeps the shift inside the 32-bit mask.
int memory_type(u32 bits, VkMemoryPropertyFlags want) {
    const VkPhysicalDeviceMemoryProperties& m = pica_vk_dev.memory;
    for (u32 i = 0; i < m.memoryTypeCount && i < 32; i++)
        if ((bits & (1u << i)) && (m.memoryTypes[i].propertyFlags & want) == want) return int(i);
    return -1;
}

// When no type fits, *out is left untouched, so the caller must pass a handle that is already
// null; a failed allocation nulls it here. Either way pica_vk_texpack_release finds nothing to
// free.
bool allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags want, VkDeviceMemory* out) {
    const int type = memory_type(req.memoryTypeBits, want);
    if (type < 0) return false;
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = u32(type);
    if (vkAllocateMemory(pica_vk_dev.dev, &mai, nullptr, out) == VK_SUCCESS) return true;
    *out = VK_NULL_HANDLE;
    return false;
}

}  // namespace

u32 pica_vk_texpack_levels(u32 width, u32 height) {
    u32 levels = 1;
    // The smaller side decides: 256 x 64 passes k = 1 to 6 (64 > 63) and stops counting at k = 7
    // (64 > 127 is false), which gives 7 levels.
    for (u32 k = 1; k <= 15; k++)
        if (width > (1u << k) - 1 && height > (1u << k) - 1) levels++;
    return levels;
}

PicaVkTexpackImage* pica_vk_texpack_prepare(const u8* rgba, u32 width, u32 height) {
    if (!width || !height || !pica_vk_dev.dev) return nullptr;
    const VkDevice dev = pica_vk_dev.dev;
    // The empty braces null every handle, so a half-made record can be released at any later step.
    auto* r = new (std::nothrow) PicaVkTexpackImage{};
    if (!r) return nullptr;
    r->levels = pica_vk_texpack_levels(width, height);
    const VkDeviceSize size = VkDeviceSize(width) * height * 4;
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    void* p = nullptr;
    VkMemoryRequirements req;
    bool ok = vkCreateBuffer(dev, &bi, nullptr, &r->buffer) == VK_SUCCESS;
    // The handle is not to be relied on after a failed create, and release destroys whatever is
    // not null.
    if (!ok) r->buffer = VK_NULL_HANDLE;
    if (ok) {
        vkGetBufferMemoryRequirements(dev, r->buffer, &req);
        // Host-coherent memory makes the copy below visible to the device without a flush before
        // the unmap.
        ok = allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                      &r->buffer_memory) &&
             vkBindBufferMemory(dev, r->buffer, r->buffer_memory, 0) == VK_SUCCESS &&
             vkMapMemory(dev, r->buffer_memory, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS;
    }
    if (ok) {
        // Rows are tightly packed, width * 4 bytes each, and only level 0 is filled in.
        std::memcpy(p, rgba, size);
        vkUnmapMemory(dev, r->buffer_memory);
        VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {width, height, 1};
        ii.mipLevels = r->levels;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
        ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        // No command is recorded here, so the image is still in the undefined layout when it is
        // handed over and needs a transition before its first copy.
        ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        ok = vkCreateImage(dev, &ii, nullptr, &r->image) == VK_SUCCESS;
        if (!ok) r->image = VK_NULL_HANDLE;
    }
    if (ok) {
        vkGetImageMemoryRequirements(dev, r->image, &req);
        ok = allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &r->image_memory) &&
             vkBindImageMemory(dev, r->image, r->image_memory, 0) == VK_SUCCESS;
    }
    if (!ok) {
        // Release tests each handle by itself, so it undoes exactly the steps that succeeded.
        pica_vk_texpack_release(r);
        return nullptr;
    }
    return r;
}

void pica_vk_texpack_release(PicaVkTexpackImage* r) {
    if (!r) return;
    const VkDevice dev = pica_vk_dev.dev;
    // The image and the buffer go before the memory they are bound to. The device must have
    // finished with both, since nothing here waits for it.
    if (r->image) vkDestroyImage(dev, r->image, nullptr);
    if (r->image_memory) vkFreeMemory(dev, r->image_memory, nullptr);
    if (r->buffer) vkDestroyBuffer(dev, r->buffer, nullptr);
    if (r->buffer_memory) vkFreeMemory(dev, r->buffer_memory, nullptr);
    delete r;
}
