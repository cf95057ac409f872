// GPU copies: the GX texture copy out of a render target and the 2x2
// halving display transfer of such a copy, both left as aliases (images
// standing for guest bytes, written back on demand).
#include <algorithm>
#include <atomic>

#include "gpu/draw/pica_hw.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/hash.h"
#include "render_vk/pica_vk.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/screens.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "render_vk/textures/cache.h"

using namespace vkfn;

namespace {

int g_no_copy = -1;  // VXN_VK_NO_GPUCOPY, -1 until read
u32 g_ring = 0;      // the alias reused next when all have images

bool no_gpu_copy() {
    if (g_no_copy < 0) g_no_copy = plat::env_get("VXN_VK_NO_GPUCOPY") != nullptr;
    return g_no_copy != 0;
}

bool overlaps(const PicaVkAlias& a, u32 start, u64 end) {
    return a.addr < end && start < u64(a.addr) + a.size;
}

void drop_overlapping(u32 start, u64 end, const PicaVkAlias* keep) {
    for (PicaVkAlias& a : pica_vk_aliases)
        if (&a != keep && a.valid && overlaps(a, start, end)) a.valid = 0;
}

void barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkAccessFlags src_access, VkPipelineStageFlags dst,
             VkAccessFlags dst_access) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = src_access;
    mb.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(cb, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// The draws so far recorded, and everything before made visible to the
// copy that follows on the draw command buffer.
void before_copy() {
    if (!pica_vk_batch.open) pica_vk_begin_batch();
    pica_vk_record_passes();
    barrier(pica_vk_batch.draw, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}

void after_copy() {
    barrier(pica_vk_batch.draw, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
}

// The alias a copy writes: the one already standing for out, else one
// without an image, else the ring's next (never skip). A picture of
// another range that guest memory does not hold yet is written back before
// its alias is taken (the batch ended when it drew it).
PicaVkAlias* destination(u32 out, const PicaVkAlias* skip) {
    for (PicaVkAlias& a : pica_vk_aliases)
        if (&a != skip && a.image && a.addr == out) return &a;
    for (PicaVkAlias& a : pica_vk_aliases)
        if (&a != skip && !a.image) return &a;
    for (u32 k = 0; k < pica_vk_alias_limit; k++) {
        PicaVkAlias* a = &pica_vk_aliases[g_ring++ % pica_vk_alias_limit];
        if (a == skip) continue;
        if (a->valid && a->pending) pica_vk_write_back_target(a, true);
        return a;
    }
    return nullptr;
}

// Gives the alias an image of w x h at the internal resolution: kept when
// it has one of that size; else the old one retired and a new one made
// (cleared to zero when asked). False, with the alias cleared, when it
// cannot be made. Leaves the batch open with the draws recorded.
bool alias_image(PicaVkAlias* a, u32 w, u32 h, bool clear) {
    // Aliases are dropped when the scale changes: an image stands for its
    // alias's width and height at the scale in force.
    if (a->image && a->width == w && a->height == h) {
        before_copy();
        return true;
    }
    const PicaVkImage old{a->image, a->memory, a->view};
    if (old.image || old.memory || old.view) {
        if (!pica_vk_defer_destroy(old)) {
            pica_vk_wait_idle();
            pica_vk_defer_destroy(old);
        }
    }
    a->image = VK_NULL_HANDLE, a->memory = VK_NULL_HANDLE, a->view = VK_NULL_HANDLE;
    const u32 s = u32(pica_vk_scale);
    PicaVkImage im;
    if (pica_vk_create_image(
            &im, w * s, h * s, 1, VK_FORMAT_R8G8B8A8_UNORM,
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
            VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        *a = PicaVkAlias{};
        return false;
    }
    a->image = im.image, a->memory = im.memory, a->view = im.view;
    before_copy();
    const VkCommandBuffer cb = pica_vk_batch.draw;
    pica_vk_to_general(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT);
    if (clear) {
        const VkClearColorValue zero{};
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        pvk::vkCmdClearColorImage(cb, im.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
        barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_TRANSFER_WRITE_BIT);
    }
    return true;
}

// The alias's record once its image holds the copy: compared with guest
// memory when it stood for the same bytes before, else hashed afresh.
void fill_alias(PicaVkAlias* a, u32 out, u32 w, u32 h, i32 format, u32 size, u32 columns, u32 rows) {
    const bool same = a->addr == out && a->size == size && (a->generation != 0 || a->hash != 0);
    a->addr = out;
    a->width = w;
    a->height = h;
    a->format = format;
    a->size = size;
    a->valid = 1;
    a->pending = 1;
    a->columns = columns;
    a->rows = rows;
    a->made_batch = i32(pica_vk_batch.number);
    if (same) {
        pica_vk_range_changed(out, size, &a->hash, &a->generation, "copy");
    } else {
        a->generation = guest_mem_generation();
        const u8* guest = guest_mem_range(out, size);
        const u64 h0 = plat::monotonic_ns();
        a->hash = guest ? pica_vk_hash(guest, size) : 0;
        gx_times.hashing.fetch_add(plat::monotonic_ns() - h0, std::memory_order_relaxed);
        pica_vk_stats.hashed_bytes.fetch_add(size, std::memory_order_relaxed);
    }
    a->sync_count = pica_vk_batch.submissions;
}

}  // namespace

int pica_vk_texture_copy(u32 in, u32 out, u32 size, u32 in_line, u32 out_line) {
    pica_vk_texture_answers_drop();  // aliases and targets may change
    if (no_gpu_copy()) return 0;
    drop_overlapping(out, u64(out) + size, nullptr);
    // The source: a whole colour target.
    PicaVkTarget* src = nullptr;
    for (u32 i = 0; i < pica_vk_target_count && !src; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (!t.is_depth && !t.is_window && t.image && t.addr == in && t.synced && pica_vk_target_bytes(t) == size)
            src = &t;
    }
    if (!src) return 0;
    // Whole rows of tiles in, the same rows out at a stride of whole tiles.
    const u32 b = pica_vk_target_bpp(src->format, false), m = b * src->width * 8;
    const u32 in_width = (in_line & 0xFFFF) * 16, in_gap = (in_line >> 16) * 16;
    const u32 out_width = (out_line & 0xFFFF) * 16, out_gap = (out_line >> 16) * 16;
    if (in_width != m || in_gap != 0 || out_width != m) return 0;
    const u32 stride = m + out_gap;
    if (stride % (8 * b)) return 0;
    const u32 W = stride / (8 * b);
    u32 H = 8;
    while (H < src->height) H *= 2;

    PicaVkAlias* a = destination(out, nullptr);
    if (!pica_vk_batch.open) pica_vk_begin_batch();
    // The target's image in step with guest memory first (a fill since its
    // last drawing is still a pending clear).
    pica_vk_sync_target(src);
    if (!alias_image(a, W, H, true)) return 0;
    const u32 s = u32(pica_vk_scale);
    VkImageCopy c{};
    c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Images are stored upside down: the guest's first rows stay first.
    c.dstOffset = {0, i32((H - src->height) * s), 0};
    c.extent = {src->width * s, src->height * s, 1};
    pvk::vkCmdCopyImage(pica_vk_batch.draw, src->image, VK_IMAGE_LAYOUT_GENERAL, a->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                        &c);
    after_copy();
    fill_alias(a, out, W, H, src->format, stride * (src->height / 8), src->width, src->height);
    return 1;
}

int pica_vk_display_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags) {
    pica_vk_texture_answers_drop();  // aliases and targets may change
    if (no_gpu_copy()) return 0;
    const u32 in_w = in_size & 0xFFFF, in_h = in_size >> 16;
    const u32 out_w = out_size & 0xFFFF, out_h = out_size >> 16;
    // Only the halving of a tiled RGBA8 picture into tiled RGBA8.
    if ((flags & 0x3007723u) != 0x2000020u) return 0;
    if ((out_w & 0xFFFE) != in_w || 2 * (out_h >> 1) != in_h) return 0;
    const u32 X = out_w / 2, Y = out_h >> 1;
    PicaVkAlias* src = nullptr;
    for (PicaVkAlias& a : pica_vk_aliases)
        if (a.valid && a.image && a.addr == in && a.width == in_w && a.height == in_h && a.format == 0) src = &a;
    if (!src) return 0;
    if (src->sync_count != pica_vk_batch.submissions) {
        src->sync_count = pica_vk_batch.submissions;
        if (pica_vk_range_changed(src->addr, src->size, &src->hash, &src->generation, "copy")) {
            src->valid = 0;
            return 0;
        }
    }
    const u32 size = X * Y * 4;
    drop_overlapping(out, u64(out) + size, src);
    PicaVkAlias* a = destination(out, src);
    if (!a || !alias_image(a, X, Y, false)) return 0;
    const u32 s = u32(pica_vk_scale);
    VkImageBlit bl{};
    bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bl.srcOffsets[1] = {i32(in_w * s), i32(in_h * s), 1};
    bl.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bl.dstOffsets[1] = {i32(X * s), i32(Y * s), 1};
    pvk::vkCmdBlitImage(pica_vk_batch.draw, src->image, VK_IMAGE_LAYOUT_GENERAL, a->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                        &bl, VK_FILTER_LINEAR);
    after_copy();
    fill_alias(a, out, X, Y, 0, size, X, Y);
    pica_vk_note_scaled_output(out);
    return 1;
}

void pica_vk_copies_forget_for_test() {
    g_no_copy = -1;
    g_ring = 0;
}
