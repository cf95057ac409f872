// The render-target table: binding from the frame-buffer registers, finding
// and evicting, the sync with guest memory (clears, uploads with their
// format conversions), depth windows and the change of the internal
// resolution.
#include "render_vk/targets/table.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/hash.h"
#include "render_vk/device/modes.h"
#include "render_vk/pica_vk.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/writeback.h"
#include "render_vk/textures/cache.h"

using namespace vkfn;

// Each slot pairs a range of guest memory with GPU images. A bind decodes the registers, finds or
// makes the slots, then syncs them: guest bytes found unchanged leave the image alone or cost one
// recorded clear, others are converted and uploaded. A fill only leaves notes in the slot for that
// sync, and a failed batch marks its targets so that a later sync uploads them again. The sync
// count, batch numbers and bind sequence kept in the slots decide when work is skipped and which
// slot may be reused, so they must stay in step with the images.
PicaVkTarget pica_vk_targets[pica_vk_target_limit];
// Slots below this count are in use, though one whose images could not be made stays among them
// zeroed; loops that touch images therefore test the handle.
u32 pica_vk_target_count = 0;
PicaVkTarget* pica_vk_colour_target = nullptr;
PicaVkTarget* pica_vk_depth_target = nullptr;
int pica_vk_scale = 1;

namespace {

// Size of the copy-region array in pica_vk_depth_window; both of its loops test against it, so the
// array cannot be overrun.
constexpr u32 window_region_limit = 64;

// Goes up by one at each stamp, which gives an order finer than the batch number: two targets
// bound in the same batch still compare as older and newer.
u32 g_bind_seq = 0;
int g_no_window = -1;  // VXN_VK_NO_DEPTH_WINDOW, -1 until read
int g_hash_check = -1;
int g_fi_lines = 0;

// Only the presence of the variable counts, so setting it to 0 turns the switch on as well.
bool no_depth_window() {
    if (g_no_window < 0) g_no_window = plat::env_get("VXN_VK_NO_DEPTH_WINDOW") != nullptr;
    return g_no_window != 0;
}

bool hash_check() {
    if (g_hash_check < 0) g_hash_check = plat::env_get("VXN_VK_HASH_CHECK") != nullptr;
    return g_hash_check != 0;
}

// There is one size for both buffers, so a depth target is always looked up with the colour
// buffer's width and height.
struct FrameBuffer {
    u32 colour, depth;  // guest addresses, 0 for none
    u32 width, height;
    i32 colour_format, depth_format;
};

FrameBuffer read_registers() {
    const u32* r = pica_regs.reg;
    FrameBuffer fb{};
    fb.width = r[pica_reg_fb_size] & 0x7FF;
    // The field holds the height less one: 239 means 240 rows, and the height can never be 0.
    fb.height = ((r[pica_reg_fb_size] >> 12) & 0x3FF) + 1;
    // A width of 0 is turned into "no colour buffer", which makes the bind fail early, before any
    // target of zero size is asked for.
    fb.colour = fb.width ? pica_vk_guest_address(r[pica_reg_colour_buffer]) : 0;
    fb.depth = pica_vk_guest_address(r[pica_reg_depth_buffer]);
    fb.colour_format = i32((r[pica_reg_colour_format] >> 16) & 7);
    // The three-bit field can hold 5 to 7, which have no entry in the format tables; they are read
    // as format 0.
    if (fb.colour_format > 4) fb.colour_format = 0;
    fb.depth_format = i32(r[pica_reg_depth_format] & 3);
    if (fi_picture_active() && fi_log_due(&g_fi_lines, 100))
        pica_printf("fi: pass into %08x (%ux%u, format %d), depth %08x\n", fb.colour, fb.width, fb.height,
                    fb.colour_format, fb.depth);
    return fb;
}

f64 now_ms() {
    return f64(plat::monotonic_ns()) / 1e6;
}

// bound_batch decides which slot is evicted first, bind_seq which of several larger depth buffers
// a window is copied from.
void stamp(PicaVkTarget* t) {
    t->bound_batch = pica_vk_batch.number;
    t->bind_seq = ++g_bind_seq;
}

// With both pointers null the next bind cannot take its early return and has to look its targets
// up again.
void clear_current() {
    pica_vk_colour_target = pica_vk_depth_target = nullptr;
}

// Hands an image to the current set's deferred destruction, waiting for
// the GPU when the list is full.
void retire(const PicaVkImage& im) {
    // Depth targets, and colour targets at scale 1, have no low image, so empty handles are normal
    // here.
    if (!im.image && !im.memory && !im.view) return;
    if (!pica_vk_defer_destroy(im)) {
        pica_vk_wait_idle();
        pica_vk_defer_destroy(im);
    }
}

// Nulls the handles after handing them over, so a second call on the same slot does nothing to the
// images. A pending write-back is not looked at; pica_vk_get_target collects it before coming
// here.
void retire_target(PicaVkTarget* t) {
    pica_vk_texture_answers_drop();
    retire({t->image, t->memory, t->view});
    retire({t->low_image, t->low_memory, t->low_view});
    t->image = t->low_image = VK_NULL_HANDLE;
    t->memory = t->low_memory = VK_NULL_HANDLE;
    t->view = t->low_view = VK_NULL_HANDLE;
}

void ensure_batch() {
    if (!pica_vk_batch.open) pica_vk_begin_batch();
}

// The images of a target's slot as the table says; false (nothing kept)
// when one cannot be made.
bool make_images(PicaVkTarget* t) {
    pica_vk_texture_answers_drop();
    const u32 s = u32(pica_vk_scale);
    // The layout changes below are recorded into the upload command buffer, which needs an open
    // batch.
    ensure_batch();
    const VkCommandBuffer cb = pica_vk_upload_cmd();
    if (t->is_depth) {
        PicaVkImage im;
        const auto aspect = VkImageAspectFlags(pica_vk_depth_aspect);
        if (pica_vk_create_image(&im, t->width * s, t->height * s, 1, VkFormat(pica_vk_depth_format),
                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                     VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                 aspect) != 0)
            return false;
        pica_vk_to_general(cb, im.image, aspect);
        t->image = im.image, t->memory = im.memory, t->view = im.view;
        return true;
    }
    PicaVkImage low{}, im;
    // At scale 2 and above a colour target also gets an image of the guest's own size. At scale 1
    // the main image already has that size and the low handles stay null.
    if (s >= 2) {
        if (pica_vk_create_image(&low, t->width, t->height, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                 VK_IMAGE_ASPECT_COLOR_BIT) != 0)
            return false;
    }
    if (pica_vk_create_image(&im, t->width * s, t->height * s, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
        pica_vk_destroy_image(&low);  // never used by the GPU
        return false;
    }
    // Everything in this file that clears or copies an image names the general layout, so a new
    // image must be moved there first.
    if (low.image) pica_vk_to_general(cb, low.image, VK_IMAGE_ASPECT_COLOR_BIT);
    pica_vk_to_general(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT);
    // The slot is written only once every image exists, so a failure above leaves no half-made set
    // in it.
    t->low_image = low.image, t->low_memory = low.memory, t->low_view = low.view;
    t->image = im.image, t->memory = im.memory, t->view = im.view;
    return true;
}

// One guest pixel as the 32-bit texel its image holds.
u32 convert(const u8* p, i32 format, bool is_depth) {
    if (is_depth) {
        const u32 v = format == 0 ? u32(p[0] | p[1] << 8) : u32(p[0] | p[1] << 8 | p[2] << 16);
        // With a packed depth format the texel is a 24-bit integer. 16-bit values are stretched
        // with rounding, so 0xFFFF becomes 0xFFFFFF and 0x8000 becomes 0x800080. Otherwise the
        // texel is the bit pattern of a float from 0 to 1.
        if (pica_vk_depth_packed) return format == 0 ? u32((u64(v) * 0xFFFFFF + 0x7FFF) / 0xFFFF) : v;
        const f32 f = format == 0 ? f32(v) / 65535.0f : f32(v) / 16777215.0f;
        u32 w;
        std::memcpy(&w, &f, 4);
        return w;
    }
    // Red goes into the lowest byte, which on a little-endian host gives the R, G, B, A byte order
    // of the image format.
    auto rgba = [](u32 r, u32 g, u32 b, u32 a) { return r | g << 8 | b << 16 | a << 24; };
    switch (format) {
    case 1: return rgba(p[2], p[1], p[0], 255);
    case 2: {
        const u32 v = p[0] | p[1] << 8;
        // Five-bit channels are scaled by 255 / 31 and cut off, so 31 gives 255 and 16 gives 131.
        // The single alpha bit gives 0 or 255.
        return rgba(((v >> 11) & 31) * 255 / 31, ((v >> 6) & 31) * 255 / 31, ((v >> 1) & 31) * 255 / 31,
                    (v & 1) ? 255 : 0);
    }
    case 3: {
        const u32 v = p[0] | p[1] << 8;
        return rgba(((v >> 11) & 31) * 255 / 31, ((v >> 5) & 63) * 255 / 63, (v & 31) * 255 / 31, 255);
    }
    case 4: {
        const u32 v = p[0] | p[1] << 8;
        // Multiplying by 17 repeats the four bits: 15 becomes 255 and 8 becomes 136.
        return rgba(((v >> 12) & 15) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17);
    }
    // The guest stores the channels in reverse order, alpha in the first byte and red in the last.
    default: return rgba(p[3], p[2], p[1], p[0]);
    }
}

// Staging room for an upload: the stream when it fits in half of it, else
// a temporary buffer; null when neither has room.
u8* staging(VkDeviceSize size, VkBuffer* buffer, VkDeviceSize* offset) {
    const StreamBuffer& st = pica_vk_batch.streams[stream_staging];
    if (size > st.size / 2) return pica_vk_temp_buffer(size, buffer, offset);
    *buffer = st.buffer;
    return pica_vk_stream_alloc(stream_staging, size, 16, offset);
}

// Records the clear kept in t->clear over the whole image, which spares converting and copying the
// guest's pixels. The image must already be in the general layout.
void record_clear(PicaVkTarget* t) {
    const VkCommandBuffer cb = pica_vk_upload_cmd();
    if (t->is_depth) {
        VkClearDepthStencilValue v{};
        // The first four bytes are the float itself, not a number to convert; the fifth is the
        // stencil.
        std::memcpy(&v.depth, t->clear, 4);
        v.stencil = t->clear[4];
        const VkImageSubresourceRange range{VkImageAspectFlags(pica_vk_depth_aspect), 0, 1, 0, 1};
        pvk::vkCmdClearDepthStencilImage(cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    } else {
        VkClearColorValue v{};
        for (int i = 0; i < 4; i++) v.float32[i] = f32(t->clear[i]) / 255.0f;
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        pvk::vkCmdClearColorImage(cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
}

// Converts the whole guest buffer into staging memory, enlarged to the internal scale, and records
// the copy into the image. On success hash and generation describe the uploaded bytes; on failure
// synced is 0, so the next sync that gets past its submission check tries again.
void upload(PicaVkTarget* t, u64 bytes) {
    const f64 t0 = now_ms();
    const u32 s = u32(pica_vk_scale), w = t->width, h = t->height;
    if (pica_hw_vk_trace())
        pica_printf("vk: upload %s %08x %ux%u fmt%d size %x (synced %d)\n", t->is_depth ? "depth" : "color", t->addr, w,
                    h, t->format, u32(bytes), t->synced);
    // The upload replaces the whole picture, and a fill's bytes are already in guest memory, so a
    // clear still waiting is dropped rather than recorded later over newer pixels.
    t->clear_pending = 0;
    pica_vk_batch_stats.target_uploads++;
    pica_vk_stats.target_uploads.fetch_add(1, std::memory_order_relaxed);
    const u32 bpp = pica_vk_target_bpp(t->format, t->is_depth != 0);
    const u8* guest = guest_mem_range(t->addr, bytes);
    const VkDeviceSize texels = VkDeviceSize(s) * s * w * h;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceSize at = 0;
    u8* out = guest ? staging(texels * 4, &buf, &at) : nullptr;
    // Either the guest range could not be had or there was no staging room; the image keeps its
    // old contents.
    if (!out) {
        t->synced = 0;
        pica_vk_batch_stats.target_upload_ms += now_ms() - t0;
        return;
    }
    const u32 row_texels = w * s;
    auto* words = reinterpret_cast<u32*>(out);
    for (u32 y = 0; y < h; y++) {
        // Rows are turned upside down: with 240 rows at scale 2, guest row 0 lands on image rows
        // 478 and 479.
        const u32 row = (h - 1 - y) * s;
        for (u32 x = 0; x < w; x++) {
            // A part tile's pixels past the buffer's end read as zero.
            const u32 at = pica_vk_tiled_offset(x, y, w, bpp);
            static constexpr u8 none[4] = {};
            const u32 v = convert(u64(at) + bpp <= bytes ? guest + at : none, t->format, t->is_depth != 0);
            for (u32 j = 0; j < s; j++)
                for (u32 i = 0; i < s; i++) words[(row + j) * row_texels + x * s + i] = v;
        }
    }
    const VkCommandBuffer cb = pica_vk_upload_cmd();
    VkBufferImageCopy c{};
    c.bufferOffset = at;
    // Vulkan copies one aspect at a time between a buffer and a depth-stencil image, so the depth
    // goes first and the stencil gets a copy of its own below.
    c.imageSubresource = {VkImageAspectFlags(t->is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 0,
                          1};
    c.imageExtent = {w * s, h * s, 1};
    vkCmdCopyBufferToImage(cb, buf, t->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    bool complete = true;
    if (t->is_depth && pica_vk_depth_stencil) {
        VkBuffer sbuf = VK_NULL_HANDLE;
        VkDeviceSize sat = 0;
        u8* st = staging(texels, &sbuf, &sat);
        // The depth copy is already recorded here, but without the stencil the image does not
        // match guest memory, so the target stays unsynced.
        if (!st) {
            complete = false;
            t->synced = 0;
        } else {
            for (u32 y = 0; y < h; y++) {
                const u32 row = (h - 1 - y) * s;
                for (u32 x = 0; x < w; x++) {
                    const u32 at = pica_vk_tiled_offset(x, y, w, bpp);
                    // Only depth format 3 carries a stencil, in the fourth byte of the pixel; the
                    // other formats, and pixels past the end, get 0.
                    const u8 v = t->format == 3 && u64(at) + bpp <= bytes ? guest[at + 3] : 0;
                    for (u32 j = 0; j < s; j++) std::memset(st + (row + j) * row_texels + x * s, v, s);
                }
            }
            c.bufferOffset = sat;
            c.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
            vkCmdCopyBufferToImage(cb, sbuf, t->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        }
    }
    if (complete) {
        // synced vouches for hash and generation together, so all three are set only when every
        // aspect was uploaded.
        t->generation = guest_mem_generation();
        const u64 h0 = plat::monotonic_ns();
        t->hash = pica_vk_hash(guest, u32(bytes));
        gx_times.hashing.fetch_add(plat::monotonic_ns() - h0, std::memory_order_relaxed);
        pica_vk_stats.hashed_bytes.fetch_add(bytes, std::memory_order_relaxed);
        t->synced = 1;
        t->fill_pending = 0;
    }
    pica_vk_batch_stats.target_upload_ms += now_ms() - t0;
}

// The hash of the bytes a pending fill left in the target's range.
void hash_fill(PicaVkTarget* t, u64 bytes) {
    std::vector<u8> pattern;
    try {
        pattern.resize(bytes);
    } catch (...) {
        t->hash = 0;
        t->generation = 0;
        t->fill_pending = 0;
        return;
    }
    const u32 width = std::max<u32>(t->fill_width, 1);
    // Twelve is a multiple of 1, 2, 3 and 4, so twelve bytes hold whole repeats of a value of any
    // of these widths. With value 0xAABBCC, width 3 and phase 1 they run BB, AA, CC, BB and so on.
    for (u64 i = 0; i < 12 && i < bytes; i++) pattern[i] = u8(t->fill_value >> (8 * ((t->fill_phase + i) % width)));
    // Each pass doubles the filled part, and the last copies just what is missing. The lengths
    // copied from stay multiples of twelve, so the pattern never breaks at a seam.
    for (u64 have = 12; have < bytes; have *= 2)
        std::memcpy(pattern.data() + have, pattern.data(), std::min(have, bytes - have));
    t->hash = pica_vk_hash(pattern.data(), u32(bytes));
    t->fill_pending = 0;
}

// Size and format are part of the key: one address seen with another width or format gets a target
// of its own.
bool same_key(const PicaVkTarget& t, u32 addr, u32 w, u32 h, i32 f, bool d) {
    return t.addr == addr && t.width == w && t.height == h && t.format == f && t.is_depth == u32(d);
}

// Changes the internal resolution to the requested scale, then opens a
// batch.
void change_resolution(int scale) {
    pica_vk_wait_idle();
    // The targets are emptied before the scale changes, because their images have the old scale's
    // size and uploads and window copies work out positions from pica_vk_scale.
    pica_vk_targets_empty();
    pica_vk_aliases_drop();
    pica_vk_scale = scale;
    const VkDeviceSize ring = pica_vk_download_ring_size(scale, pica_vk_depth_blit != 0);
    bool replaced = false;
    for (BatchSet& s : pica_vk_sets) {
        if (s.streams[stream_download].size == ring) continue;
        StreamBuffer fresh;
        // The new ring is made before the old one is destroyed, so when this fails the set goes on
        // with the ring it has.
        if (pica_vk_create_download_buffer(&fresh, ring, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true) != 0) continue;
        pica_vk_destroy_stream_buffer(&s.streams[stream_download]);
        s.streams[stream_download] = fresh;
        replaced = true;
    }
    // The batch holds its own copy of the stream's record, which would otherwise still name a
    // destroyed buffer.
    pica_vk_batch.streams[stream_download] = pica_vk_sets[pica_vk_batch.set].streams[stream_download];
    if (replaced)
        pica_printf("pica_vk: 3D resolution %dx (download rings %u MB each%s)\n", scale, u32(ring >> 20),
                    pica_vk_depth_blit ? "" : ": depth written back at the internal resolution");
    else
        pica_printf("pica_vk: 3D resolution %dx\n", scale);
    pica_vk_begin_batch();
}

}  // namespace

u32 pica_vk_target_bpp(i32 format, bool is_depth) {
    static constexpr u32 colour[5] = {4, 3, 2, 2, 2};
    static constexpr u32 depth[4] = {2, 3, 3, 4};
    if (is_depth) return depth[format & 3];
    return format >= 0 && format <= 4 ? colour[format] : 4;
}

u64 pica_vk_target_bytes(const PicaVkTarget& t) {
    return u64(t.width) * t.height * pica_vk_target_bpp(t.format, t.is_depth != 0);
}

u32 pica_vk_tiled_offset(u32 x, u32 y, u32 width, u32 bpp) {
    // A width that is not a multiple of 8 still takes whole tiles, so offsets can pass the byte
    // count of pica_vk_target_bytes; upload checks for that.
    const u32 tiles_per_row = (width + 7) / 8;
    // Example: pixel (8, 8) at width 240 and 4 bytes per pixel is the first of tile 1 * 30 + 1 =
    // 31, at byte 31 * 64 * 4 = 7936.
    const u32 tile = (y / 8) * tiles_per_row + x / 8;
    return (tile * 64 + pica_morton_x[x & 7] + pica_morton_y[y & 7]) * bpp;
}

u32 pica_vk_guest_address(u32 reg) {
    const u32 p = (reg * 8) & 0x7FFFFFF8u;
    // The unsigned subtraction wraps for addresses below the base, so one comparison checks both
    // ends. A register value of 0x03000000 is physical 0x18000000 and gives 0x1F000000; 0x04000000
    // is 0x20000000 and gives 0x14000000.
    if (p - 0x18000000u <= 0xE1FFFFu) return p + 0x07000000u;
    if (p - 0x20000000u <= 0x7FFFFFFu) return p - 0x0C000000u;
    return 0;
}

int pica_vk_bind_target() {
    const FrameBuffer fb = read_registers();
    if (!fb.colour) return -1;
    PicaVkBatch& b = pica_vk_batch;
    PicaVkTarget* c = pica_vk_colour_target;
    bool depth_only = false;
    // The early return for draws that keep their buffers: with the batch open and the same colour
    // and depth named, nothing is looked up, stamped or synced. The depth size needs no check, as
    // it follows the colour's.
    if (b.open && c && same_key(*c, fb.colour, fb.width, fb.height, fb.colour_format, false)) {
        PicaVkTarget* d = pica_vk_depth_target;
        if (fb.depth && !d) {
            depth_only = true;
        } else if (!d || (d->addr == fb.depth && d->format == fb.depth_format)) {
            return 0;
        }
    } else if (!b.open) {
        // The wanted scale is compared only while no batch is open, since changing it empties the
        // table that an open batch draws into.
        const int want = pica_hw_scale();
        if (want == pica_vk_scale)
            pica_vk_begin_batch();
        else
            change_resolution(want);
    }
    // 4. The colour target.
    c = pica_vk_colour_target = pica_vk_get_target(fb.colour, fb.width, fb.height, fb.colour_format, false);
    if (!fb.depth && !depth_only) {
        pica_vk_depth_target = nullptr;
        if (!c) {
            clear_current();
            return -1;
        }
        stamp(c);
        pica_vk_sync_target(c);
        return 0;
    }
    PicaVkTarget* d = nullptr;
    if (!no_depth_window()) {
        d = pica_vk_depth_window(fb.depth, fb.width, fb.height, fb.depth_format);
        if (d && !pica_vk_colour_target) {
            clear_current();
            return -1;
        }
    }
    // Reached when windows are switched off or no larger depth buffer covers the range; the depth
    // then gets an ordinary target.
    if (!d) d = pica_vk_get_target(fb.depth, fb.width, fb.height, fb.depth_format, true);
    // Read again from the global, which a batch end sets to null, instead of relying on the
    // pointer from before the depth lookup.
    c = pica_vk_colour_target;
    if (!c || !d) {
        clear_current();
        return -1;
    }
    pica_vk_depth_target = d;
    stamp(c);
    stamp(d);
    // Syncing comes last, when both targets are settled. A fresh window passes through it
    // untouched, as pica_vk_depth_window has already marked it synced for this submission.
    pica_vk_sync_target(c);
    pica_vk_sync_target(d);
    return 0;
}

PicaVkTarget* pica_vk_get_target(u32 addr, u32 width, u32 height, i32 format, bool is_depth) {
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        // Windows are passed over because their contents are a copy of another target; they are
        // reused only through pica_vk_depth_window.
        if (!t.is_window && same_key(t, addr, width, height, format, is_depth)) return &t;
    }
    PicaVkTarget* slot = nullptr;
    bool fresh = false;
    if (pica_vk_target_count < pica_vk_target_limit) {
        slot = &pica_vk_targets[pica_vk_target_count];
        fresh = true;
    } else {
        for (PicaVkTarget& t : pica_vk_targets) {
            if (&t == pica_vk_colour_target || &t == pica_vk_depth_target) continue;
            // A target drawn in the open batch may hold a picture that exists nowhere else yet, so
            // it is pinned until the batch number moves on.
            if (t.drawn_batch == pica_vk_batch.number && pica_vk_batch.number != 0) continue;
            // Of the slots left, the one bound longest ago goes.
            if (!slot || t.bound_batch < slot->bound_batch) slot = &t;
        }
        if (!slot) return nullptr;
        // The pending download is collected while the slot still describes it; the reset below
        // wipes those fields.
        if (slot->wb_pending) pica_vk_collect_writeback(slot);
        retire_target(slot);
    }
    *slot = PicaVkTarget{};
    slot->addr = addr, slot->width = width, slot->height = height, slot->format = format;
    slot->is_depth = is_depth;
    slot->wb_offset = -1;
    // One less than the current count can never equal it, so the first sync is sure to do its
    // work.
    slot->sync_count = pica_vk_batch.submissions - 1;  // never synced
    if (!make_images(slot)) {
        // A slot that never holds images: it matches no request and is the
        // first to be taken again.
        *slot = PicaVkTarget{};
        slot->wb_offset = -1;
        return nullptr;
    }
    slot->made_batch = pica_vk_batch.number;
    // A new slot is counted only after its images exist; a reused one is within the count already.
    if (fresh) pica_vk_target_count++;
    return slot;
}

void pica_vk_target_drawn(PicaVkTarget* t) {
    if (t->drawn_batch == pica_vk_batch.number) return;
    t->drawn_batch = pica_vk_batch.number;
    pica_vk_texture_answers_drop();
}

void pica_vk_sync_target(PicaVkTarget* t) {
    const u32 submissions = pica_vk_batch.submissions;
    // Later calls within one submission return here, so a target bound many times is compared with
    // guest memory once.
    if (t->sync_count == submissions) return;
    t->sync_count = submissions;
    // The batch that should have moved these images to the general layout never ran. The move is
    // recorded again before any clear or upload, and made_batch now names the batch that carries
    // it.
    if (t->relayout) {
        t->relayout = 0;
        t->made_batch = pica_vk_batch.number;
        const auto aspect = VkImageAspectFlags(t->is_depth ? pica_vk_depth_aspect : VK_IMAGE_ASPECT_COLOR_BIT);
        pica_vk_to_general(pica_vk_upload_cmd(), t->image, aspect);
        if (t->low_image) pica_vk_to_general(pica_vk_upload_cmd(), t->low_image, VK_IMAGE_ASPECT_COLOR_BIT);
    }
    const u64 bytes = pica_vk_target_bytes(*t);
    // Write-back for the range comes before the comparison and the upload, since both read guest
    // memory. The end is capped so that it fits in 32 bits.
    pica_vk_write_back_range(t->addr, u32(std::min<u64>(u64(t->addr) + bytes, 0xFFFFFFFFull)), t);
    if (t->fill_pending) {
        const u64 end = std::min<u64>(u64(t->addr) + bytes, 0xFFFFFFFFull);
        // The hash a fill leaves is worked out only when the range was written after the fill, or
        // when the switch asks for it. It is built from the fill's value and not from guest
        // memory, which may already hold something newer.
        if (hash_check() || guest_mem_written_since(t->addr, u32(end), t->generation)) hash_fill(t, bytes);
    }
    if (t->synced) {
        if (!pica_vk_range_changed(t->addr, u32(bytes), &t->hash, &t->generation, "target")) {
            // Guest memory still holds what the fill wrote, so a clear gives the same picture
            // without an upload.
            if (t->clear_pending) {
                t->clear_pending = 0;
                record_clear(t);
            }
            return;
        }
    }
    upload(t, bytes);
}

PicaVkTarget* pica_vk_depth_window(u32 addr, u32 width, u32 height, i32 format) {
    // The copy below moves whole 8x8 tiles, so a window with part tiles is refused.
    if (width % 8 || height % 8) return nullptr;
    const u32 bpp = pica_vk_target_bpp(format, true);
    const u64 need_end = u64(addr) + u64(width) * height * bpp;
    auto find_source = [&]() -> PicaVkTarget* {
        PicaVkTarget* best = nullptr;
        for (u32 i = 0; i < pica_vk_target_count; i++) {
            PicaVkTarget& t = pica_vk_targets[i];
            if (!t.is_depth || t.is_window || t.format != format || !t.image) continue;
            // The source must be larger in at least one direction; a buffer of the same size is no
            // container.
            if (t.width <= width && t.height <= height) continue;
            // The source has to start before the window and reach at least to its end.
            if (t.addr >= addr || u64(t.addr) + pica_vk_target_bytes(t) < need_end) continue;
            // The window must begin on a tile boundary of the source: 64 pixels, or 256 bytes at 4
            // bytes per pixel.
            if (t.width % 8 || (addr - t.addr) % (64 * bpp)) continue;
            if (!best || t.bind_seq > best->bind_seq) best = &t;
        }
        return best;
    };
    PicaVkTarget* src = find_source();
    if (!src) return nullptr;
    PicaVkTarget* win = nullptr;
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        // The address is not compared: one window per size and format is moved from place to place
        // and filled again at each call.
        if (t.is_window && t.width == width && t.height == height && t.format == format && t.is_depth) {
            win = &t;
            break;
        }
    }
    if (!win) {
        win = pica_vk_get_target(addr, width, height, format, true);
        if (!win) return nullptr;
        win->is_window = 1;
        // Making the window may have evicted the source found before, or reused its slot, so the
        // search is repeated.
        src = find_source();
        if (!src) return nullptr;
    }
    win->addr = addr;
    // Marked as synced for this submission, so that the bind's own sync does not upload guest
    // memory over the copied depth.
    win->sync_count = pica_vk_batch.submissions;
    win->synced = 1;
    win->clear_pending = 0;
    // The source takes its pending clear or upload first, otherwise the window would copy an
    // outdated picture.
    pica_vk_sync_target(src);
    pica_vk_record_passes();
    const VkCommandBuffer cb = pica_vk_batch.draw;
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    // Depth written by earlier draws must be finished before the copy reads it; the second barrier
    // holds later depth tests back until the copy is done.
    mb.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
    const u32 s = u32(pica_vk_scale);
    // Positions are counted in tiles: t0 is the window's first tile within the source, W and w are
    // the tiles per row of source and window.
    const u32 t0 = (addr - src->addr) / (64 * bpp), W = src->width / 8, w = width / 8;
    VkImageCopy regions[window_region_limit];
    u32 n = 0;
    const auto aspect = VkImageAspectFlags(pica_vk_depth_aspect);
    for (u32 k = 0; k < height / 8 && n < window_region_limit; k++) {
        for (u32 c = 0; c < w && n < window_region_limit;) {
            const u32 t = t0 + k * w + c;
            // Tiles follow each other in guest memory, so a window row can run over the end of a
            // source row and needs a region for each piece. With W = 30, w = 10 and t0 = 25, the
            // first row copies tiles 25 to 29, then 30 to 34 from the next source row.
            const u32 run = std::min(W - t % W, w - c);
            VkImageCopy& r = regions[n++];
            r = VkImageCopy{};
            r.srcSubresource = {aspect, 0, 0, 1};
            r.dstSubresource = {aspect, 0, 0, 1};
            // Images are stored bottom row first, so tile rows count from the bottom: in a source
            // 240 high at scale 1, tile row 0 starts at image row 232.
            r.srcOffset = {i32((t % W) * 8 * s), i32((src->height - 8 * (t / W) - 8) * s), 0};
            r.dstOffset = {i32(c * 8 * s), i32((height - 8 - 8 * k) * s), 0};
            r.extent = {run * 8 * s, 8 * s, 1};
            c += run;
        }
    }
    pvk::vkCmdCopyImage(cb, src->image, VK_IMAGE_LAYOUT_GENERAL, win->image, VK_IMAGE_LAYOUT_GENERAL, n, regions);
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, 0, 1,
                         &mb, 0, nullptr, 0, nullptr);
    return win;
}

void pica_vk_targets_empty() {
    for (u32 i = 0; i < pica_vk_target_count; i++) retire_target(&pica_vk_targets[i]);
    // The images were only queued for destruction; the wait lets the GPU finish with them before
    // the table counts as empty.
    pica_vk_wait_idle();
    pica_vk_target_count = 0;
    clear_current();
    pica_vk_drop_screens();
}

void pica_vk_fill(u32 start, u32 end, u32 value, u32 width) {
    pica_vk_texture_answers_drop();
    if (pica_hw_vk_trace()) pica_printf("vk: fill %08x-%08x\n", start, end);
    if (width == 0 || end <= start) return;
    // End of the last whole value: a fill of 10 bytes with width 3 ends its whole repeats at byte
    // 9.
    const u32 e = end - (end - start) % width;
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        const u64 bytes = pica_vk_target_bytes(t);
        if (!t.image || t.addr < start || u64(t.addr) + bytes > end) continue;
        const u8* p = guest_mem_range(t.addr, 4);
        if (!p) continue;
        std::memset(t.clear, 0, sizeof t.clear);
        if (t.is_depth) {
            const u32 v = t.format == 0 ? u32(p[0] | p[1] << 8) : u32(p[0] | p[1] << 8 | p[2] << 16);
            // convert is not used for depth, since it may return a packed integer, while a Vulkan
            // clear takes a float from 0 to 1.
            const f32 f = t.format == 0 ? f32(v) / 65535.0f : f32(v) / 16777215.0f;
            std::memcpy(t.clear, &f, 4);
            t.clear[4] = t.format == 3 ? p[3] : 0;
        } else {
            // The fill is already in guest memory, so the target's first pixel, decoded in its own
            // format, gives the clear colour.
            const u32 w = convert(p, t.format, false);
            std::memcpy(t.clear, &w, 4);
        }
        t.clear_pending = 1;
        t.synced = 1;
        t.generation = guest_mem_generation();
        // If whole repeats cover the target, the value, width and phase are enough to rebuild its
        // bytes later, and hashing waits until it is needed. Otherwise the tail does not follow
        // the pattern and the real bytes are hashed now.
        if (u64(t.addr) + bytes <= e) {
            t.fill_pending = 1;
            t.fill_value = value;
            t.fill_width = width;
            // How far into the value the target begins: 16 bytes after the start with width 3
            // gives phase 1.
            t.fill_phase = (t.addr - start) % width;
        } else {
            t.fill_pending = 0;
            const u8* all = guest_mem_range(t.addr, bytes);
            const u64 h0 = plat::monotonic_ns();
            t.hash = all ? pica_vk_hash(all, u32(bytes)) : 0;
            gx_times.hashing.fetch_add(plat::monotonic_ns() - h0, std::memory_order_relaxed);
            pica_vk_stats.hashed_bytes.fetch_add(bytes, std::memory_order_relaxed);
        }
    }
}

void pica_vk_targets_start(int scale) {
    // Stores the number only, with 0 or less becoming 1. Once targets exist, change_resolution is
    // the way to a new scale, as it also remakes images and download rings.
    pica_vk_scale = std::clamp(scale, 1, pica_hw_scale_limit);
}

void pica_vk_targets_batch_ended() {
    clear_current();
}

bool pica_vk_targets_depth_read_drawn() {
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        const PicaVkTarget& t = pica_vk_targets[i];
        if (t.is_depth && t.depth_read && !t.is_window && t.drawn_batch == pica_vk_batch.number) return true;
    }
    return false;
}

void pica_vk_targets_unsync_drawn(u32 batch) {
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        // Draws that never ran leave the image without the expected picture, so guest memory is
        // uploaded again.
        if (t.drawn_batch == batch) t.synced = 0;
        if (t.made_batch == batch && t.image) {
            t.synced = 0;
            t.relayout = 1;
            // The sync may already have run for this submission count; stepping back makes the
            // next call repeat it, layout move included.
            t.sync_count = pica_vk_batch.submissions - 1;
        }
    }
}

void pica_vk_targets_forget_for_test() {
    pica_vk_texture_answers_drop();
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        PicaVkImage a{t.image, t.memory, t.view}, b{t.low_image, t.low_memory, t.low_view};
        // Destroyed at once instead of through the deferred list, so the GPU must already be idle.
        pica_vk_destroy_image(&a);
        pica_vk_destroy_image(&b);
        t = PicaVkTarget{};
    }
    pica_vk_target_count = 0;
    clear_current();
    pica_vk_scale = 1;
    g_bind_seq = 0;
    // Back to unread, so the next use asks the environment again.
    g_no_window = g_hash_check = -1;
    g_fi_lines = 0;
}
