// GPU images of texture-pack replacements, made and freed on the packs'
// worker threads: each call touches only the objects it makes.
#pragma once
#include "platform/types.h"
#include "video/vk/vk.h"

// A replacement's pixels in a mapped-and-unmapped transfer buffer, and the
// image (no view) with every level of its size that the render thread
// copies them into.
struct PicaVkTexpackImage {
    VkBuffer buffer;
    VkDeviceMemory buffer_memory;
    VkImage image;
    VkDeviceMemory image_memory;
    u32 levels;
};

// 1 plus the k in 1..15 for which both sides are above 2^k - 1.
u32 pica_vk_texpack_levels(u32 width, u32 height);
// Null for a zero side or any failure (what was made is released).
PicaVkTexpackImage* pica_vk_texpack_prepare(const u8* rgba, u32 width, u32 height);
void pica_vk_texpack_release(PicaVkTexpackImage* record);
