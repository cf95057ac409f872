// Write-back: at a batch's end the targets drawn in it (and the depth the
// game reads) are downloaded into the set's ring; later, when guest memory
// is needed, the ring's bytes are converted into the guest's formats and
// tiled layout.
#include "render_vk/targets/writeback.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/activity.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/hash.h"
#include "render_vk/device/modes.h"
#include "render_vk/pica_vk.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/screens.h"
#include "render_vk/targets/table.h"
#include "render_vk/textures/cache.h"
#include "video/vk/diag.h"
#include "video/vk/queue.h"

using namespace vkfn;

// Brings pictures drawn on the GPU back into guest memory, in two separate ways. Targets go
// through the download ring: a batch's end records the copies, a successful submission makes them
// pending, and collecting waits for the batch if it is still in flight, converts the bytes and
// then refreshes the target's generation and hash. Aliases are written back on demand through one
// scratch image, buffer, command buffer and fence of their own, and the call waits for that copy.
// Where a range needs both, aliases go first, because writing one back may end the open batch.
PicaVkAlias pica_vk_aliases[pica_vk_alias_limit];

namespace {

constexpr u32 scratch_side = 1024;
// Holds the largest picture the scratch image admits as RGBA8: 1024 x 1024 x 4 = 4194304 bytes,
// which is 4 MiB. The two constants have to grow together, since the copy into the buffer is not
// checked against its size.
constexpr VkDeviceSize alias_buffer_size = 4 * pica_vk_mib;

// The alias write-back's own resources, made on first use.
struct AliasKit {
    // tried stays set after a failure, so creation is attempted once and later calls fail at once.
    // scratch_general records that the scratch image has had its layout transition, which is
    // recorded only in the first write-back.
    bool tried = false, ok = false, scratch_general = false;
    PicaVkImage scratch;
    StreamBuffer buffer;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    u32 copies = 0;  // the checkpoints' counter
} g_alias;

// Makes the scratch image, the host-readable buffer, the command buffer and the fence in turn, and
// sets ok only when all four exist. Callers must not touch g_alias's handles unless this returned
// true.
bool alias_kit() {
    AliasKit& k = g_alias;
    if (k.ok) return true;
    if (k.tried) return false;
    k.tried = true;
    const VkDevice dev = pica_vk_dev.dev;
    if (pica_vk_create_image(&k.scratch, scratch_side, scratch_side, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0)
        return false;
    if (pica_vk_create_download_buffer(&k.buffer, alias_buffer_size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true) != 0)
        return false;
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = pica_vk_obj.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(dev, &ai, &k.cb) != VK_SUCCESS) return false;
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (vkCreateFence(dev, &fi, nullptr, &k.fence) != VK_SUCCESS) {
        k.fence = VK_NULL_HANDLE;
        return false;
    }
    k.ok = true;
    return true;
}

// Both ranges are half-open, so an alias at 0x14300000 of 0x400 bytes does not overlap a range
// starting at 0x14300400. The sum is made in 64 bits so that an alias reaching the top of the
// address space does not wrap to a small end.
bool overlaps(const PicaVkAlias& a, u32 start, u32 end) {
    return a.addr < end && start < u64(a.addr) + a.size;
}

constexpr int full_line_limit = 20;
int g_full_lines = 0;
// Grows to the largest download met and keeps that size, so its length may exceed the current
// download's. Its contents last only until the next uncached write-back.
std::vector<u8> g_host;  // downloads copied out of uncached memory
// Set by pica_vk_collect_writebacks for the length of its loop and read by
// pica_vk_collect_writeback, which then adds its wait to the set-reuse time as well as to the
// general GPU wait.
int g_wait_cause = 0;    // 0 a plain write-back, 1 a set's reuse

void ring_full(const PicaVkTarget& t) {
    if (g_full_lines >= full_line_limit) return;
    g_full_lines++;
    pica_printf("pica_vk: download ring full, %s %08x not written back%s\n", t.is_depth ? "depth" : "target", t.addr,
                g_full_lines == full_line_limit ? " (no more of these)" : "");
}

// Room in the current ring, or -1.
i64 ring_take(u64 size) {
    VkDeviceSize at = 0;
    // The alignment of 16 meets Vulkan's rule that a buffer offset in an image copy is a multiple
    // of 4 for depth and stencil and of the texel size for colour.
    if (!pica_vk_stream_alloc(stream_download, size, 16, &at)) return -1;
    return i64(at);
}

void barrier(VkCommandBuffer cb, VkAccessFlags src, VkAccessFlags dst) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = src;
    mb.dstAccessMask = dst;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0, nullptr, 0,
                         nullptr);
}

// Scales the whole of one image into the whole of another, both already in the GENERAL layout. The
// barrier at its end lets a following transfer read the result, so callers can record the copy to
// a buffer directly after it.
void blit(VkCommandBuffer cb, VkImage from, u32 fw, u32 fh, VkImage to, u32 tw, u32 th, VkImageAspectFlags aspect,
          VkFilter filter) {
    VkImageBlit b{};
    b.srcSubresource = {aspect, 0, 0, 1};
    b.srcOffsets[1] = {i32(fw), i32(fh), 1};
    b.dstSubresource = {aspect, 0, 0, 1};
    b.dstOffsets[1] = {i32(tw), i32(th), 1};
    pvk::vkCmdBlitImage(cb, from, VK_IMAGE_LAYOUT_GENERAL, to, VK_IMAGE_LAYOUT_GENERAL, 1, &b, filter);
    barrier(cb, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
}

// Row length and image height stay zero, which means tightly packed rows: the store functions rely
// on that when they step by width times 4 bytes.
void copy_out(VkCommandBuffer cb, VkImage from, u32 w, u32 h, VkImageAspectFlags aspect, u64 offset) {
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.imageSubresource = {aspect, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, from, VK_IMAGE_LAYOUT_GENERAL, pica_vk_batch.streams[stream_download].buffer, 1, &c);
}

void schedule_colour(PicaVkTarget& t, VkCommandBuffer cb) {
    const u64 size = u64(t.width) * t.height * 4;
    const i64 at = ring_take(size);
    // With no room, wb_offset stays at the -1 set by the scheduling loop, so nothing becomes
    // pending, and wb_missed makes the next batch end try again even if the target is not drawn in
    // it.
    if (at < 0) {
        ring_full(t);
        t.wb_missed = 1;
        return;
    }
    t.wb_offset = at;
    t.wb_size = size;
    const u32 s = u32(pica_vk_scale);
    VkImage from = t.image;
    if (s >= 2 && t.low_image) {
        // The linear filter samples at the centre of each guest pixel's block. At scale 2 that
        // point is the corner shared by four texels, so they are averaged; at scale 3 it is the
        // middle texel itself; at scale 4 it averages the middle four of the sixteen.
        blit(cb, t.image, t.width * s, t.height * s, t.low_image, t.width, t.height, VK_IMAGE_ASPECT_COLOR_BIT,
             VK_FILTER_LINEAR);
        from = t.low_image;
    }
    copy_out(cb, from, t.width, t.height, VK_IMAGE_ASPECT_COLOR_BIT, u64(at));
}

// Prefers to shrink the depth on the GPU, and otherwise downloads it at the internal resolution
// and leaves the picking of texels to store_depth. k is the scale of what is really downloaded: 1
// after a blit, else the full scale.
void schedule_depth(PicaVkTarget& t, VkCommandBuffer cb) {
    const u32 s = u32(pica_vk_scale);
    const auto aspect = VkImageAspectFlags(pica_vk_depth_aspect);
    u32 k = s;
    VkImage from = t.image;
    if (s >= 2 && pica_vk_depth_blit) {
        // Made at the first download that needs it and then owned by the target. If creation fails
        // the download still goes ahead, from the full-size image with k left at the scale.
        if (!t.low_image) {
            PicaVkImage low;
            if (pica_vk_create_image(&low, t.width, t.height, 1, VkFormat(pica_vk_depth_format),
                                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, aspect) == 0) {
                pica_vk_to_general(cb, low.image, aspect);
                t.low_image = low.image, t.low_memory = low.memory, t.low_view = low.view;
            }
        }
        if (t.low_image) {
            // Vulkan allows only the nearest filter when blitting depth or stencil. It also keeps
            // each value one that was really drawn, where an average across an edge would be a
            // depth belonging to neither surface.
            blit(cb, t.image, t.width * s, t.height * s, t.low_image, t.width, t.height, aspect, VK_FILTER_NEAREST);
            from = t.low_image;
            k = 1;
        }
    }
    // Five bytes a pixel: a plane of 4-byte depth words, then a plane of stencil bytes. A 16 x 16
    // target at k = 1 takes 1280 bytes with its stencil starting at 1024; at k = 3 it takes nine
    // times that.
    const u64 pixels = u64(k) * t.width * k * t.height;
    const i64 at = ring_take(5 * pixels);
    if (at < 0) {
        ring_full(t);
        t.wb_missed = 1;
        return;
    }
    t.wb_offset = at;
    t.wb_size = 5 * pixels;
    // Kept with the download because store_depth must step through the bytes at the scale they
    // were copied at, which differs from pica_vk_scale after a blit.
    t.wb_scale = k;
    copy_out(cb, from, k * t.width, k * t.height, VK_IMAGE_ASPECT_DEPTH_BIT, u64(at));
    if (pica_vk_depth_stencil)
        copy_out(cb, from, k * t.width, k * t.height, VK_IMAGE_ASPECT_STENCIL_BIT, u64(at) + 4 * pixels);
}

// VXN_VK_DUMPSURF and its two companions, read once.
struct DumpSwitches {
    bool read = false;
    std::string which;  // "all", or text holding target addresses
    u32 from = 0;       // no dumps before that game frame
    u32 seq_limit = 0;  // numbered dumps, at most this many (0: not numbered)
    u32 seq = 0;        // numbered dumps made
} g_dump;

void write_picture(const std::string& name, const char* magic, u32 w, u32 h, const std::vector<u8>& bytes) {
    // Written under a temporary name and renamed only once every byte and the close have
    // succeeded, so a reader does not find a half-written picture under the final name.
    const std::string tmp = name + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    const bool ok = std::fprintf(f, "%s %u %u 255\n", magic, w, h) > 0 &&
                    std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) == 0 && ok)
        plat::rename_replace(tmp, name);
    else
        plat::remove_file(tmp);
}

// The surface dump of a colour download: rows from the download's last (the
// guest buffer's first) to its first, as "surf_<name>.ppm" and its alpha as
// "surf_<name>_a.pgm".
void dump_surface(const PicaVkTarget& t, const u8* in) {
    DumpSwitches& d = g_dump;
    if (!d.read) {
        d.read = true;
        const char* w = plat::env_get("VXN_VK_DUMPSURF");
        d.which = w ? w : "";
        const char* from = plat::env_get("VXN_VK_DUMPSURF_FROM");
        d.from = from ? u32(std::strtoul(from, nullptr, 10)) : 0;
        if (const char* seq = plat::env_get("VXN_VK_DUMPSURF_SEQ")) {
            const long n = std::strtol(seq, nullptr, 10);
            d.seq_limit = n > 1 ? u32(n) : 300;
        }
    }
    if (d.which.empty()) return;
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08x", t.addr);
    const bool wanted = d.which == "all" ? t.addr <= 0x1EFFFFFFu : d.which.find(addr) != std::string::npos;
    if (!wanted) return;
    const u32 frame = pica_draw_gpu().game_frame ? pica_draw_gpu().game_frame() : 0;
    if (frame < d.from) return;
    std::string name = addr;
    if (d.seq_limit) {
        if (d.seq >= d.seq_limit) return;
        char numbered[64];
        // The running number keeps successive dumps of one address apart. Without it each dump of
        // a target replaces the one before.
        std::snprintf(numbered, sizeof numbered, "%s_%03u_%ux%u", addr, d.seq++, t.width, t.height);
        name = numbered;
    }
    const u32 w = t.width, h = t.height;
    std::vector<u8> rgb(size_t(w) * h * 3), alpha(size_t(w) * h);
    for (u32 y = 0; y < h; y++) {
        const u8* row = in + u64(h - 1 - y) * w * 4;
        for (u32 x = 0; x < w; x++) {
            std::memcpy(&rgb[(size_t(y) * w + x) * 3], row + x * 4, 3);
            alpha[size_t(y) * w + x] = row[x * 4 + 3];
        }
    }
    write_picture("surf_" + name + ".ppm", "P6", w, h, rgb);
    write_picture("surf_" + name + "_a.pgm", "P5", w, h, alpha);
}

// One RGBA8 texel (bytes R, G, B, A) in a colour format's guest bytes.
void store_pixel(i32 format, const u8* p, u8* o) {
    const u32 r = p[0], g = p[1], b = p[2], a = p[3];
    u32 v = 0;
    // The packed formats keep each channel's high bits and are stored low byte first. For R, G, B,
    // A = 0x12, 0x34, 0x56, 0x78, format 2 gives 2 << 11 | 6 << 6 | 10 << 1 | 0 = 0x1194, stored
    // as 0x94, 0x11.
    switch (format) {
    case 1: o[0] = u8(b), o[1] = u8(g), o[2] = u8(r); return;
    case 2: v = (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | (a >> 7); break;
    case 3: v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3); break;
    case 4: v = (r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | (a >> 4); break;
    default: o[0] = u8(a), o[1] = u8(b), o[2] = u8(g), o[3] = u8(r); return;
    }
    o[0] = u8(v), o[1] = u8(v >> 8);
}

void store_colour(const PicaVkTarget& t, const u8* in, u8* guest) {
    const u32 w = t.width, h = t.height, bpp = pica_vk_target_bpp(t.format, false);
    const u64 bytes = pica_vk_target_bytes(t);
    // The two byte-per-channel formats take the whole-tile routine when both sides are multiples
    // of 8. Other formats and sizes go pixel by pixel below, and both paths must give the same
    // bytes for the same pixel.
    if ((t.format == 0 || t.format == 1) && w % 8 == 0 && h % 8 == 0) {
        pica_store_rgba_tiles(in, w, h, t.format == 1 ? 3 : 4, guest);
        return;
    }
    for (u32 y = 0; y < h; y++) {
        // The download's first row is the guest buffer's last, so y is mirrored: with h = 16,
        // guest row 0 is read from row 15.
        const u8* row = in + u64(h - 1 - y) * w * 4;
        for (u32 x = 0; x < w; x++) {
            const u32 at = pica_vk_tiled_offset(x, y, w, bpp);
            if (u64(at) + bpp > bytes) continue;  // a part tile's pixels past the buffer's end
            store_pixel(t.format, row + x * 4, guest + at);
        }
    }
}

void store_depth(const PicaVkTarget& t, const u8* in, u8* guest) {
    const u32 w = t.width, h = t.height, bpp = pica_vk_target_bpp(t.format, true);
    const u64 bytes = pica_vk_target_bytes(t);
    const u32 u = t.wb_scale ? t.wb_scale : u32(pica_vk_scale);
    // The download holds w * u by h * u texels, so the stencil plane starts after 4 bytes for each
    // of these, matching the layout schedule_depth reserved.
    const u64 row_texels = u64(w) * u, pixels = row_texels * h * u;
    const u8* stencil = in + 4 * pixels;
    for (u32 y = 0; y < h; y++) {
        for (u32 x = 0; x < w; x++) {
            // Takes the first texel of each u x u block, in the mirrored row. With w = h = 16 and
            // u = 3, guest pixel (2, 0) reads texel 15 * 3 * 48 + 6 = 2166. The same index serves
            // the stencil plane.
            const u64 i = u64(h - 1 - y) * u * row_texels + u64(x) * u;
            u32 word;
            std::memcpy(&word, in + 4 * i, 4);
            u32 v;
            if (pica_vk_depth_packed) {
                v = word & 0xFFFFFF;
                // Scales 24 bits to 16 with rounding, by adding half the divisor before dividing:
                // 0x800080 gives 0x8000 and 0xFFFFFF gives 0xFFFF. The product needs up to 40
                // bits, hence the 64-bit arithmetic.
                if (t.format == 0) v = u32((u64(v) * 0xFFFF + 0x7FFFFF) / 0xFFFFFF);
            } else {
                f32 f;
                std::memcpy(&f, &word, 4);
                f = std::clamp(f, 0.0f, 1.0f);  // a NaN stays NaN and gives 0 below
                const f32 scaled = f * (t.format == 0 ? 65535.0f : 16777215.0f) + 0.5f;
                v = scaled >= 0 ? u32(scaled) : 0;
            }
            const u32 at = pica_vk_tiled_offset(x, y, w, bpp);
            if (u64(at) + bpp > bytes) continue;
            u8* o = guest + at;
            o[0] = u8(v), o[1] = u8(v >> 8);
            if (bpp >= 3) o[2] = u8(v >> 16);
            if (bpp == 4) o[3] = pica_vk_depth_stencil ? stencil[i] : 0;
        }
    }
}

}  // namespace

void pica_vk_schedule_writebacks() {
    const u32 batch = pica_vk_batch.number;
    const VkCommandBuffer cb = pica_vk_batch.draw;
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        // Cleared for every target, including those skipped below, because
        // pica_vk_writebacks_submitted takes any offset that is not negative as a download made in
        // this batch.
        t.wb_offset = -1;
        // A target qualifies if drawn in this batch or if an earlier download of it was missed.
        // Depth must also have been read by the game and must not be a window.
        if (!t.image || (t.drawn_batch != batch && !t.wb_missed)) continue;
        if (!t.is_depth) {
            schedule_colour(t, cb);
        } else if (t.depth_read && !t.is_window) {
            schedule_depth(t, cb);
        }
    }
}

void pica_vk_writebacks_submitted(bool ok) {
    if (!ok) return;  // nothing ran: the targets are out of step (batches)
    const StreamBuffer& ring = pica_vk_batch.streams[stream_download];
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (t.wb_offset < 0) continue;
        // From here the target describes its own download. If an older one was still pending it is
        // simply replaced, as the newer picture supersedes it.
        t.wb_set = i32(pica_vk_batch.set);
        t.wb_batch = pica_vk_batch.number;
        t.wb_pending = 1;
        t.wb_missed = 0;
        // The ring's address, memory and flags are copied into the target because collecting may
        // happen when pica_vk_batch.streams already serves a later batch.
        t.wb_data = ring.mapped + t.wb_offset;
        t.wb_memory = ring.memory;
        t.wb_ring_size = ring.size;
        t.wb_noncoherent = ring.noncoherent;
        t.wb_uncached = ring.uncached;
        t.wb_range_offset = u64(t.wb_offset);
        t.wb_range_size = t.wb_size;
    }
}

// Order matters here: the batch must have finished before its bytes are read, the mapped memory
// must be invalidated and perhaps copied before conversion, and the bookkeeping must follow the
// store so that the hash covers the new bytes.
void pica_vk_collect_writeback(PicaVkTarget* t) {
    if (!t->wb_pending) return;
    const u64 start = plat::monotonic_ns();
    const u32 set = u32(t->wb_set);
    if (pica_vk_sets[set].in_flight) {
        const char* before = native_activity_at(1, "waiting for the GPU to finish an earlier batch (its set reused)");
        pica_vk_wait_fence(pica_vk_sets[set].fence);
        native_activity_at(1, before);
        const u64 waited = plat::monotonic_ns() - start;
        gx_times.gpu_waits.fetch_add(waited, std::memory_order_relaxed);
        if (g_wait_cause) gx_times.wait_set_reuse[0].fetch_add(waited, std::memory_order_relaxed);
    }
    t->wb_pending = 0;
    if (!pica_vk_set_ran(set)) return;  // never run: its targets are out of step already
    const u64 bytes = pica_vk_target_bytes(*t);
    u8* guest = guest_mem_range(t->addr, bytes);
    if (!guest) return;
    if (t->wb_noncoherent && pvk::vkInvalidateMappedMemoryRanges) {
        const VkDeviceSize atom = pica_vk_dev.nc_atom;
        VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        r.memory = t->wb_memory;
        // Vulkan wants the range of an invalidation aligned to the non-coherent atom, so the start
        // is rounded down and the end up. With an atom of 64, offset 400 and size 100 become 384
        // to 512.
        r.offset = t->wb_range_offset / atom * atom;
        const VkDeviceSize end = (t->wb_range_offset + t->wb_range_size + atom - 1) / atom * atom;
        // Rounding up may pass the end of the ring; the whole-size value then covers the rest of
        // the memory without naming a size beyond it.
        r.size = end >= t->wb_ring_size ? VK_WHOLE_SIZE : end - r.offset;
        pvk::vkInvalidateMappedMemoryRanges(pica_vk_dev.dev, 1, &r);
    }
    const u8* in = t->wb_data;
    if (t->wb_uncached) {
        // Converting reads the download in small pieces, which is slow from uncached memory, so it
        // is first copied in one go. If the host copy cannot grow, the conversion reads the mapped
        // memory directly and gives the same result.
        try {
            if (g_host.size() < t->wb_size) g_host.resize(t->wb_size);
        } catch (...) {
        }
        if (g_host.size() >= t->wb_size) {
            std::memcpy(g_host.data(), t->wb_data, t->wb_size);
            in = g_host.data();
        }
    }
    if (t->is_depth) {
        store_depth(*t, in, guest);
    } else {
        dump_surface(*t, in);
        store_colour(*t, in, guest);
    }
    pica_vk_after_write_back(t);
    gx_times.write_backs.fetch_add(plat::monotonic_ns() - start, std::memory_order_relaxed);
}

void pica_vk_after_write_back(PicaVkTarget* t) {
    const u64 bytes = pica_vk_target_bytes(*t);
    const u32 end = u32(std::min<u64>(u64(t->addr) + bytes, 0xFFFFFFFFull));
    // Marking comes before the generation is taken, and the hash is made from the stored bytes, so
    // the renderer's own write does not look like a change by the guest and cause a new upload at
    // the next bind.
    guest_mem_mark_written(t->addr, end);
    t->generation = guest_mem_generation();
    const u8* guest = guest_mem_range(t->addr, bytes);
    const u64 h0 = plat::monotonic_ns();
    t->hash = guest ? pica_vk_hash(guest, u32(bytes)) : 0;
    gx_times.hashing.fetch_add(plat::monotonic_ns() - h0, std::memory_order_relaxed);
    pica_vk_stats.hashed_bytes.fetch_add(bytes, std::memory_order_relaxed);
    t->fill_pending = 0;
    t->synced = 1;
    if (!t->is_depth) pica_vk_screens_target_written(t->addr);
    // Drawn again after this download, and that drawing not downloaded: it
    // is written back at the next batch end, whether drawn then or not.
    if (t->drawn_batch > t->wb_batch && t->drawn_batch != pica_vk_batch.number) t->wb_missed = 1;
}

void pica_vk_collect_writebacks(int set) {
    g_wait_cause = set >= 0;
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (t.wb_pending && (set < 0 || t.wb_set == set)) pica_vk_collect_writeback(&t);
    }
    g_wait_cause = 0;
}

// Cannot end the batch: an alias made in the open batch stays pending here, and only the flush
// entries write it back. With a target excluded, aliases are not looked at.
void pica_vk_write_back_range(u32 start, u32 end, const PicaVkTarget* exclude) {
    if (!exclude) {
        for (PicaVkAlias& a : pica_vk_aliases)
            if (a.valid && a.pending && overlaps(a, start, end)) pica_vk_write_back_target(&a, false);
    }
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (!t.wb_pending || &t == exclude) continue;
        const u64 t_end = u64(t.addr) + pica_vk_target_bytes(t);
        if (t.addr < end && start < t_end) pica_vk_collect_writeback(&t);
    }
}

// Does not wait for a batch. A set still in flight is collected only once its fence has signalled,
// and a fence whose submission is parked is not queried, since that submission has not yet been
// sent.
void pica_vk_poll() {
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (!t.wb_pending) continue;
        const BatchSet& s = pica_vk_sets[t.wb_set];
        if (!s.in_flight ||
            (!video_queue_parked(s.fence) && pvk::vkGetFenceStatus(pica_vk_dev.dev, s.fence) == VK_SUCCESS))
            pica_vk_collect_writeback(&t);
    }
}

// The mark stays on the target and starts no download itself. Depth drawn before the first read is
// therefore not fetched by this call; the next qualifying batch end schedules it.
void pica_vk_depth_read(u32 start, u32 end) {
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (!t.is_depth || t.depth_read) continue;
        if (t.addr < end && start < u64(t.addr) + pica_vk_target_bytes(t)) {
            t.depth_read = 1;
            if (pica_hw_vk_trace())
                pica_printf("vk: depth %08x %ux%u is read by the game: written back from now on\n", t.addr, t.width,
                            t.height);
        }
    }
}

// Drops before it finishes, since the range write-back would otherwise store old pictures over the
// write. A 64 x 64 RGBA8 target at 0x1F000000 spans 0x4000 bytes: a write from there to 0x1F008000
// drops its download, while a 4-byte write inside it has the download finished.
void pica_vk_cpu_wrote(u32 start, u32 end) {
    pica_vk_invalidate(start, end);
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (t.wb_pending && t.addr >= start && u64(t.addr) + pica_vk_target_bytes(t) <= end) t.wb_pending = 0;
    }
    pica_vk_write_back_range(start, end, nullptr);
}

// Aliases come first because writing one back may end the open batch, which can make further
// targets pending. The loop after them only looks for one pending target, as a single range call
// then handles them all.
void pica_vk_flush_all() {
    for (PicaVkAlias& a : pica_vk_aliases)
        if (a.valid && a.pending && u64(a.addr) + a.size != 0 && a.addr != 0xFFFFFFFFu)
            pica_vk_write_back_target(&a, true);
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        if (pica_vk_targets[i].wb_pending) {
            pica_vk_write_back_range(0, 0xFFFFFFFFu, nullptr);
            return;
        }
    }
}

void pica_vk_write_back_target(PicaVkAlias* a, bool may_end_batch) {
    if (!a->pending) return;
    PicaVkBatch& b = pica_vk_batch;
    // The commands that fill an alias made in the open batch have not all been submitted, so a
    // copy sent now would run ahead of them. The batch is ended first, or the alias is left
    // pending if that is not allowed.
    if (b.open && a->made_batch == i32(b.number)) {
        if (!may_end_batch) return;
        const u64 t0 = plat::monotonic_ns();
        pica_vk_end_batch();
        gx_times.gpu_waits.fetch_add(plat::monotonic_ns() - t0, std::memory_order_relaxed);
    }
    a->pending = 0;
    if (!alias_kit()) {
        pica_printf("pica_vk: alias write-back unavailable\n");
        return;
    }
    if (a->width > scratch_side || a->height > scratch_side || !a->image) return;
    AliasKit& k = g_alias;
    const u32 s = u32(pica_vk_scale), w = a->width, h = a->height;
    const VkCommandBuffer cb = k.cb;
    // The one command buffer can be reused because each submission below is waited for before this
    // function returns, so it is no longer executing here.
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    if (video_vk_set_checkpoint)
        video_vk_set_checkpoint(
            cb, reinterpret_cast<void*>(uintptr_t(video_checkpoint(checkpoint_target_copy, ++k.copies))));
    if (!k.scratch_general) {
        pica_vk_to_general(cb, k.scratch.image, VK_IMAGE_ASPECT_COLOR_BIT);
        k.scratch_general = true;
    }
    // The alias may have been written by any stage of earlier work, so the barrier covers all
    // commands and all memory writes before the blit reads it.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0, nullptr,
                         0, nullptr);
    blit(cb, a->image, w * s, h * s, k.scratch.image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, VK_FILTER_LINEAR);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, k.scratch.image, VK_IMAGE_LAYOUT_GENERAL, k.buffer.buffer, 1, &c);
    // A signalled fence alone does not make transfer writes visible to the CPU; this barrier to
    // the host stage does, and the invalidation further down completes it for non-coherent memory.
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                         nullptr);
    vkEndCommandBuffer(cb);
    if (video_queue_submit(1, &cb, k.fence) != VK_SUCCESS) return;
    const char* before = native_activity_at(1, "waiting for the GPU to finish a copy");
    pica_vk_wait_fence(k.fence);
    native_activity_at(1, before);
    // Reset after the wait so that the fence is unsignalled for the next alias's submission.
    vkResetFences(pica_vk_dev.dev, 1, &k.fence);
    if (video_queue_fence_result(k.fence) != VK_SUCCESS) return;  // parked and never run
    const u64 bytes = u64(w) * h * 4;
    if (k.buffer.noncoherent && pvk::vkInvalidateMappedMemoryRanges) {
        const VkDeviceSize atom = pica_vk_dev.nc_atom;
        VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        r.memory = k.buffer.memory;
        // The copy starts at offset 0, so only the end needs rounding: 10 x 10 pixels are 400
        // bytes, which become 448 with an atom of 64.
        const VkDeviceSize end = (bytes + atom - 1) / atom * atom;
        r.size = end >= k.buffer.size ? VK_WHOLE_SIZE : end;
        pvk::vkInvalidateMappedMemoryRanges(pica_vk_dev.dev, 1, &r);
    }
    u8* guest = guest_mem_range(a->addr, a->size);
    if (!guest) return;
    // In the format of the target the copy came from (a halving transfer's
    // is RGBA8).
    const u32 rows = std::min(a->rows, h), columns = std::min(a->columns, w);
    const u32 bpp = pica_vk_target_bpp(a->format, false);
    for (u32 y = 0; y < rows; y++) {
        const u8* row = k.buffer.mapped + u64(h - 1 - y) * w * 4;
        for (u32 x = 0; x < columns; x++) {
            const u32 at = pica_vk_tiled_offset(x, y, w, bpp);
            // Skips a pixel whose tiled position would end past the bytes the alias covers, so
            // nothing beyond a->size is written.
            if (u64(at) + bpp > a->size) continue;
            store_pixel(a->format, row + x * 4, guest + at);
        }
    }
    guest_mem_mark_written(a->addr, u32(std::min<u64>(u64(a->addr) + a->size, 0xFFFFFFFFull)));
    a->generation = guest_mem_generation();
    const u64 h0 = plat::monotonic_ns();
    a->hash = pica_vk_hash(guest, a->size);
    gx_times.hashing.fetch_add(plat::monotonic_ns() - h0, std::memory_order_relaxed);
    pica_vk_stats.hashed_bytes.fetch_add(a->size, std::memory_order_relaxed);
    a->sync_count = b.submissions;
}

// Unlike a range write-back this may end the open batch. Aliases go before targets so that
// downloads scheduled by that batch's end are already pending when the targets are looked at.
void pica_vk_flush(u32 start, u32 end) {
    for (PicaVkAlias& a : pica_vk_aliases)
        if (a.valid && a.pending && overlaps(a, start, end)) pica_vk_write_back_target(&a, true);
    pica_vk_write_back_range(start, end, nullptr);
}

// Only an alias wholly inside the range is dropped. One that reaches outside it still holds bytes
// the copy will not replace, so it stays pending.
void pica_vk_invalidate(u32 start, u32 end) {
    for (PicaVkAlias& a : pica_vk_aliases)
        if (a.pending && a.addr >= start && u64(a.addr) + a.size <= end) a.pending = 0;
}

void pica_vk_aliases_drop() {
    pica_vk_texture_answers_drop();
    for (PicaVkAlias& a : pica_vk_aliases) {
        const PicaVkImage im{a.image, a.memory, a.view};
        if (im.image || im.memory || im.view) {
            // Retiring an image can be refused. The GPU is then brought to idle and the image
            // handed over again before the alias's handles are cleared.
            if (!pica_vk_defer_destroy(im)) {
                pica_vk_wait_idle();
                pica_vk_defer_destroy(im);
            }
        }
        a = PicaVkAlias{};
    }
}

void pica_vk_writeback_reset_for_test() {
    g_full_lines = 0;
    g_dump = DumpSwitches{};
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<u8>().swap(g_host);
    AliasKit& k = g_alias;
    // Images, buffer and fence are destroyed at once, not retired, so the GPU must have finished
    // with them. Without a device the handles are only forgotten.
    if (pica_vk_dev.dev) {
        pica_vk_destroy_image(&k.scratch);
        pica_vk_destroy_stream_buffer(&k.buffer);
        if (k.fence) vkDestroyFence(pica_vk_dev.dev, k.fence, nullptr);
        for (PicaVkAlias& a : pica_vk_aliases) {
            PicaVkImage im{a.image, a.memory, a.view};
            pica_vk_destroy_image(&im);
        }
    }
    // Also clears tried and scratch_general, so the next alias write-back makes the resources anew
    // and transitions the new scratch image.
    k = AliasKit{};
    for (PicaVkAlias& a : pica_vk_aliases) a = PicaVkAlias{};
}
