// Presented screens: the screen transfer kept on the GPU, the slots'
// invalidation and lookup, the touch screen's read-back ring with its two
// finished pictures, and the scaled-output list.
#include "render_vk/targets/screens.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/activity.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gx_exec.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_vk/device/functions.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "video/vk/diag.h"
#include "video/vk/queue.h"

using namespace vkfn;

PresentedScreen pica_vk_screens[pica_vk_screen_limit];

namespace {

constexpr u32 touch_w = 240, touch_h = 320;
constexpr u32 touch_bytes = touch_w * touch_h * 4;  // 307,200
constexpr u32 readback_count = 4;
constexpr u32 scaled_limit = 16;
constexpr int fi_line_limit = 200;

// The presented-screens lock: the slots, the read-backs and the pictures.
std::mutex g_lock;

struct ReadBack {
    bool in_flight = false, pending = false;
    u32 addr = 0;
    StreamBuffer buffer;  // touch_bytes, made on first use
};
ReadBack g_readbacks[readback_count];
u32 g_readback_next = 0;
PicaVkImage g_touch_image;  // 240 x 320, made on first use
bool g_touch_general = false;
u32 g_checkpoints = 0;

struct Picture {
    u8 rgba[touch_bytes];
    u32 addr = 0;
    u32 stamp = 0;  // 0: empty
};
Picture g_pictures[2];
u32 g_stamps = 0;

u32 g_scaled[scaled_limit] = {};
u32 g_scaled_next = 0, g_scaled_count = 0;

int g_no_565 = -1;  // VXN_VK_NO_565_SCAN, -1 until read
int g_fi_lines = 0;

bool no_565_scan() {
    if (g_no_565 < 0) g_no_565 = plat::env_get("VXN_VK_NO_565_SCAN") != nullptr;
    return g_no_565 != 0;
}

// Bytes a pixel of a transfer format.
u32 format_bpp(u32 format) {
    static constexpr u32 bpp[5] = {4, 3, 2, 2, 2};
    return format < 5 ? bpp[format] : 4;
}

// The colour format of a transfer format (RGB565 and RGB5A1 swap places).
i32 colour_format(u32 transfer_format) {
    static constexpr i32 colour[5] = {0, 1, 3, 2, 4};
    return transfer_format < 5 ? colour[transfer_format] : -1;
}

bool accepted(u32 flags, u32 in_w, u32 in_h, u32 out_w, u32 out_h) {
    const u32 f_in = (flags >> 8) & 7, f_out = (flags >> 12) & 7;
    const bool pair = (f_in == 0 && f_out == 1) || (f_in == 0 && f_out == 2 && in_h == out_h) ||
                      (f_in == 2 && f_out == 2 && in_h == out_h && !no_565_scan());
    if (!pair) return false;
    if (flags & (1u | 2u | 8u | 3u << 24)) return false;  // flip, linear input, raw copy, scaling
    return in_w == out_w && in_h >= out_h && out_h != 0;
}

void invalidate_locked(u32 start, u32 end) {
    for (PresentedScreen& s : pica_vk_screens) {
        if (!(start < s.end && s.addr < end)) continue;
        s.valid = 0;
        s.owed = false;  // newer bytes are on their way
    }
}

// The frame buffer's bytes from the source target's in guest memory, as the
// GX executor's CPU transfer makes them (tiled input, neither flipped nor
// scaled), unless guest memory over the frame buffer was written since the
// transfer.
void pay(PresentedScreen& s) {
    s.owed = false;
    gx_transfer_owed(s.from, s.from_height, s.addr, s.width, s.height, s.flags, s.generation);
}

void destroy_slot(PresentedScreen* s) {
    pica_vk_destroy_image(&s->image);
    *s = PresentedScreen{};
}

// A finished read-back's bytes into one of the two pictures, under the lock.
void finish(ReadBack& rb) {
    rb.pending = false;
    if (!rb.buffer.mapped) return;
    Picture* p;
    if (g_pictures[0].addr == rb.addr)
        p = &g_pictures[0];
    else if (g_pictures[1].addr == rb.addr)
        p = &g_pictures[1];
    else
        p = g_pictures[0].stamp < g_pictures[1].stamp ? &g_pictures[0] : &g_pictures[1];
    if (rb.buffer.noncoherent && pvk::vkInvalidateMappedMemoryRanges) {
        VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        r.memory = rb.buffer.memory;
        r.size = VK_WHOLE_SIZE;
        pvk::vkInvalidateMappedMemoryRanges(pica_vk_dev.dev, 1, &r);
    }
    std::memcpy(p->rgba, rb.buffer.mapped, touch_bytes);
    p->addr = rb.addr;
    p->stamp = ++g_stamps;
}

void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkAccessFlags src_access, VkPipelineStageFlags dst,
                    VkAccessFlags dst_access) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = src_access;
    mb.dstAccessMask = dst_access;
    vkCmdPipelineBarrier(cb, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// The source: the newest-bound synced colour target at the input address
// holding the input's format and at least the output's rows.
PicaVkTarget* find_source(u32 in, u32 in_w, u32 in_h, u32 out_h, i32 format, int* at_addr, int* synced) {
    PicaVkTarget* best = nullptr;
    *at_addr = *synced = 0;
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (t.is_depth || t.addr != in) continue;
        ++*at_addr;
        if (t.synced) ++*synced;
        if (t.is_window || !t.image || !t.synced || t.width != in_w || t.format != format) continue;
        if (t.height > in_h || t.height < out_h) continue;
        if (!best || t.bind_seq > best->bind_seq) best = &t;
    }
    return best;
}

// The slot of the output: the one that shows it already, else a free one
// with a new image; null when all eight hold other screens or the image
// cannot be made.
PresentedScreen* take_slot(u32 out, u32 out_w, u32 out_h, u32 bpp) {
    for (PresentedScreen& s : pica_vk_screens)
        if (s.image.image && s.addr == out && s.width == out_w && s.height == out_h) return &s;
    for (PresentedScreen& s : pica_vk_screens) {
        if (s.image.image) continue;
        const u32 scale = u32(pica_vk_scale);
        s = PresentedScreen{};
        if (pica_vk_create_image(
                &s.image, out_w * scale, out_h * scale, 1, VK_FORMAT_R8G8B8A8_UNORM,
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
            s = PresentedScreen{};
            return nullptr;
        }
        s.addr = out;
        s.width = out_w;
        s.height = out_h;
        s.end = u32(std::min<u64>(u64(out) + u64(out_w) * out_h * bpp, 0xFFFFFFFFull));
        s.scale = scale;
        return &s;
    }
    return nullptr;
}

// The touch screen's read-back recorded after the copy into the slot: the
// slot's picture scaled to 240 x 320 and copied into the read-back's
// buffer. False (nothing recorded) when its image or buffer cannot be made.
bool record_touch(VkCommandBuffer cb, const PresentedScreen& s, ReadBack& rb) {
    if (!g_touch_image.image && pica_vk_create_image(&g_touch_image, touch_w, touch_h, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                     VK_IMAGE_ASPECT_COLOR_BIT) != 0)
        return false;
    if (!rb.buffer.buffer &&
        pica_vk_create_download_buffer(&rb.buffer, touch_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true) != 0)
        return false;
    if (!g_touch_general) {
        pica_vk_to_general(cb, g_touch_image.image, VK_IMAGE_ASPECT_COLOR_BIT);
        g_touch_general = true;
    }
    memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageBlit b{};
    b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[1] = {i32(s.width * s.scale), i32(s.height * s.scale), 1};
    b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.dstOffsets[1] = {i32(touch_w), i32(touch_h), 1};
    pvk::vkCmdBlitImage(cb, s.image.image, VK_IMAGE_LAYOUT_GENERAL, g_touch_image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                        VK_FILTER_LINEAR);
    memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {touch_w, touch_h, 1};
    vkCmdCopyImageToBuffer(cb, g_touch_image.image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer.buffer, 1, &c);
    memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                   VK_ACCESS_HOST_READ_BIT);
    return true;
}

}  // namespace

void pica_vk_note_scaled_output(u32 addr) {
    if (pica_vk_scaled_output(addr)) return;
    g_scaled[g_scaled_next] = addr;
    g_scaled_next = (g_scaled_next + 1) % scaled_limit;
    if (g_scaled_count < scaled_limit) g_scaled_count++;
}

bool pica_vk_scaled_output(u32 addr) {
    for (u32 i = 0; i < g_scaled_count; i++)
        if (g_scaled[i] == addr) return true;
    return false;
}

int pica_vk_screen_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags) {
    const u32 in_w = in_size & 0xFFFF, in_h = in_size >> 16;
    const u32 out_w = out_size & 0xFFFF, out_h = out_size >> 16;
    const u32 f_in = (flags >> 8) & 7, f_out = (flags >> 12) & 7;
    const u32 bpp = format_bpp(f_out);
    // The list holds outputs of scaled transfers, whoever makes them.
    if (flags & 3u << 24) pica_vk_note_scaled_output(out);
    pica_vk_screens_invalidate(out, u32(std::min<u64>(u64(out) + u64(out_w) * out_h * bpp, 0xFFFFFFFFull)));
    if (!accepted(flags, in_w, in_h, out_w, out_h)) return 0;
    int at_addr = 0, synced = 0;
    PicaVkTarget* src = find_source(in, in_w, in_h, out_h, colour_format(f_in), &at_addr, &synced);
    if (fi_picture_active() && fi_log_due(&g_fi_lines, fi_line_limit))
        pica_printf("fi: transfer %08x -> %08x: %s (targets at that address %d, synced %d)\n", in, out,
                    src ? "on the GPU" : "not on the GPU", at_addr, synced);
    if (!src) return 0;
    // A fill since the target's last drawing is still a pending clear: its
    // sync makes it.
    if (src->clear_pending) {
        if (!pica_vk_batch.open) pica_vk_begin_batch();
        pica_vk_sync_target(src);
    }
    // The target's picture is complete only once its batch went out.
    if (pica_vk_batch.open) pica_vk_end_batch();

    std::lock_guard<std::mutex> g(g_lock);
    PresentedScreen* s = take_slot(out, out_w, out_h, bpp);
    if (!s) return 0;
    ReadBack& rb = g_readbacks[g_readback_next];
    const VkFence fence = pica_vk_obj.screen_fences[g_readback_next];
    const VkCommandBuffer cb = pica_vk_obj.screen_cmds[g_readback_next];
    g_readback_next = (g_readback_next + 1) % readback_count;
    if (rb.in_flight) {
        const char* before = native_activity_at(1, "waiting for the GPU to finish a screen read-back");
        pica_vk_wait_fence(fence);
        native_activity_at(1, before);
        const bool ran = video_queue_fence_result(fence) == VK_SUCCESS;
        if (rb.pending && ran) finish(rb);
        rb.pending = false;
        vkResetFences(pica_vk_dev.dev, 1, &fence);
        rb.in_flight = false;
    }

    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    if (video_vk_set_checkpoint)
        video_vk_set_checkpoint(
            cb, reinterpret_cast<void*>(uintptr_t(video_checkpoint(checkpoint_screen_read, ++g_checkpoints))));
    if (!s->general) {
        pica_vk_to_general(cb, s->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
        s->general = true;
    }
    // The target's drawing, and the presenter's reads of the slot's last
    // picture, before the copy over it.
    memory_barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
    const u32 scale = s->scale;
    // Row 0 of a target's image is the guest's last row: the guest's first
    // out_h rows are the image's last.
    VkImageCopy c{};
    c.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.srcOffset = {0, i32((src->height - out_h) * scale), 0};
    c.extent = {out_w * scale, out_h * scale, 1};
    pvk::vkCmdCopyImage(cb, src->image, VK_IMAGE_LAYOUT_GENERAL, s->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    rb.pending = false;
    if (out_w == touch_w && out_h == touch_h && in_h > out_h && record_touch(cb, *s, rb)) {
        rb.pending = true;
        rb.addr = out;
    }
    memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT);
    vkEndCommandBuffer(cb);
    if (video_queue_submit(1, &cb, fence) != VK_SUCCESS) {
        rb.pending = false;
        s->valid = 0;
        return 0;
    }
    rb.in_flight = true;
    s->valid = 1;
    // The frame buffer's guest bytes: now when guest memory holds the
    // target's picture, else once its write-back lands.
    s->from = in;
    s->from_height = in_h;
    s->flags = flags;
    s->generation = guest_mem_generation();
    s->owed = true;
    if (!src->wb_pending) pay(*s);
    return 1;
}

void pica_vk_screens_target_written(u32 target_addr) {
    std::lock_guard<std::mutex> g(g_lock);
    for (PresentedScreen& s : pica_vk_screens)
        if (s.owed && s.from == target_addr) pay(s);
}

void pica_vk_screens_invalidate(u32 start, u32 end) {
    std::lock_guard<std::mutex> g(g_lock);
    invalidate_locked(start, end);
}

void pica_vk_screens_lock(int lock) {
    // The renderer may start between a presenter's lock and its unlock:
    // only a lock this thread took is given back.
    thread_local bool held = false;
    if (lock && !held) {
        g_lock.lock();
        held = true;
    } else if (!lock && held) {
        held = false;
        g_lock.unlock();
    }
}

int pica_vk_screen_image(u32 addr, u64* view, int* width, int* height) {
    for (const PresentedScreen& s : pica_vk_screens) {
        if (!s.valid || !s.image.view || s.addr != addr) continue;
        *view = u64(reinterpret_cast<uintptr_t>(s.image.view));
        *width = int(s.width * s.scale);
        *height = int(s.height * s.scale);
        return 1;
    }
    return 0;
}

int pica_vk_screen_copy(u32 addr, u8* out) {
    std::lock_guard<std::mutex> g(g_lock);
    for (u32 i = 0; i < readback_count; i++) {
        ReadBack& rb = g_readbacks[i];
        const VkFence fence = pica_vk_obj.screen_fences[i];
        if (!rb.in_flight || !rb.pending || video_queue_parked(fence)) continue;
        if (pvk::vkGetFenceStatus(pica_vk_dev.dev, fence) != VK_SUCCESS) continue;
        if (video_queue_fence_result(fence) == VK_SUCCESS)
            finish(rb);
        else
            rb.pending = false;
    }
    const Picture &a = g_pictures[0], &b = g_pictures[1];
    const Picture* p = nullptr;
    if (addr == a.addr && a.stamp)
        p = &a;
    else if (addr == a.addr && b.stamp)
        p = &b;
    else if (addr == b.addr && b.stamp)
        p = &b;
    else if (addr == b.addr && a.stamp)
        p = &a;
    else if (addr != a.addr && addr != b.addr && (a.stamp || b.stamp))
        p = a.stamp > b.stamp ? &a : &b;
    if (!p) return 0;
    // Stored turned: picture row r is the screen's column from the right,
    // its pixel c the row from the bottom.
    for (u32 y = 0; y < touch_w; y++) {
        for (u32 x = 0; x < touch_h; x++) {
            const u8* from = p->rgba + (u64(touch_h - 1 - x) * touch_w + (touch_w - 1 - y)) * 4;
            u8* to = out + (u64(y) * touch_h + x) * 4;
            to[0] = from[0], to[1] = from[1], to[2] = from[2], to[3] = 255;
        }
    }
    return 1;
}

void pica_vk_drop_screens() {
    // The renderer's idle wait finishes write-backs, which pay what the
    // screens owe: before the lock. The presenter may have submitted a frame
    // since: the device idle once more under it.
    pica_vk_wait_idle();
    std::lock_guard<std::mutex> g(g_lock);
    video_queue_idle();
    for (PresentedScreen& s : pica_vk_screens) destroy_slot(&s);
}

void pica_vk_screens_forget_for_test() {
    std::lock_guard<std::mutex> g(g_lock);
    for (PresentedScreen& s : pica_vk_screens) destroy_slot(&s);
    for (u32 i = 0; i < readback_count; i++) {
        ReadBack& rb = g_readbacks[i];
        if (rb.in_flight) {
            pica_vk_wait_fence(pica_vk_obj.screen_fences[i]);
            vkResetFences(pica_vk_dev.dev, 1, &pica_vk_obj.screen_fences[i]);
        }
        pica_vk_destroy_stream_buffer(&rb.buffer);
        rb = ReadBack{};
    }
    pica_vk_destroy_image(&g_touch_image);
    g_touch_general = false;
    g_readback_next = 0;
    g_checkpoints = 0;
    for (Picture& p : g_pictures) p.addr = p.stamp = 0;
    g_stamps = 0;
    g_scaled_next = g_scaled_count = 0;
    g_no_565 = -1;
    g_fi_lines = 0;
}
