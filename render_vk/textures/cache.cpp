// The texture cache and uploads, texture-pack replacements, and the texture
// units and samplers of a draw (textures/cache.h).
#include "render_vk/textures/cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "base/settings.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tex.h"
#include "gpu/view/pica_view_internal.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/hash.h"
#include "render_vk/pica_vk.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "render_vk/textures/packs.h"

using namespace vkfn;

// An entry is found by a linear search on address, size, format and levels. It stays in the list
// when its images are freed, and uploads again at its next use. Adding an entry can move the
// others, so a pointer to one is good only within a single lookup.
std::vector<TextureEntry> pica_vk_textures;

namespace {

// One slot for each value of the 16-bit sampler key, so the key is the index and needs no range
// check. A null slot means that sampler has not been made yet.
constexpr u32 sampler_slots = 65536;
VkSampler g_samplers[sampler_slots] = {};
u32 g_device_aniso = 0;  // read once; 0: not yet

std::vector<u32> g_decode;  // the host decode buffer

// -1 means the environment has not been read. The first question replaces it with 0 or 1, and the
// answer then stays until the reset for tests.
int g_nomip = -1, g_trace_packs = -1;
int g_dump_mode = -1;  // 0 off, 1 "all", 2 addresses
std::string g_dump_list;
u32 g_dumps = 0;
// How many of these lines were printed. limited() compares them with its limit, so a condition
// that comes back at each draw cannot flood the log.
u32 g_outside_lines = 0, g_oom_lines = 0;
// VXN_VK_TEXDBG's address (read once; 0 none) and VXN_TEX_TRACE's switch.
int g_texdbg_read = 0, g_tex_trace = -1;
u32 g_texdbg_addr = 0, g_texdbg_lines = 0;
// What VXN_TEX_TRACE has already reported: format, height, target address, width and texture
// address. The set stops growing at 512 entries, and the lines stop with it.
std::set<std::tuple<u32, u32, u32, u32, u32>> g_traced;

// The kept answers of the units (pica_vk_texture_units).
struct UnitAnswer {
    // Compared as raw bytes with memcmp(), which works because all seven are u32 and leave no
    // padding between them.
    u32 regs[7];  // enable bit, address, size, parameters, levels, border, format
    // These two are settings and not registers. They change the sampler, so an answer matches only
    // when they are the same too.
    bool smooth;
    int aniso;
    // texture is false for a unit that is off or whose registers name no usable texture. Such an
    // answer holds the dummy view and does not depend on the batch.
    bool valid, texture, from_target;
    // A texture's answer holds while these stay.
    u32 batch, submissions, drops;
    // A render target may be sampled only while it is not the one being drawn to. A change of
    // colour target can therefore turn a good answer into a wrong one with no register of the unit
    // changing.
    const PicaVkTarget* colour;
    PicaVkUnitBinding out;
};
constexpr u32 answer_ways = 4;
UnitAnswer g_answers[3][answer_ways];
u32 g_answer_next[3];
// Each kept texture answer stores the value this counter had. Raising it makes all of them stale
// at once, without a walk through the table.
u32 g_answer_drops = 0;

// The render targets whose bytes overlap [a, a + n), each as the line's
// bracketed part.
template <typename Fn>
void overlapping_targets(u32 a, u64 n, Fn fn) {
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        const PicaVkTarget& t = pica_vk_targets[i];
        if (!t.image) continue;
        // Both ranges are half open, so ranges that only touch do not overlap. The sums are
        // 64-bit: a range from 0xFFFFFF00 with 0x200 bytes would wrap to 0x100 in 32 bits and miss
        // its targets.
        if (u64(t.addr) < u64(a) + n && u64(a) < u64(t.addr) + pica_vk_target_bytes(t)) fn(t);
    }
}

// Whether either debug line is asked for (the switches read once).
bool debug_lines_on() {
    if (!g_texdbg_read) {
        g_texdbg_read = 1;
        if (const char* s = plat::env_get("VXN_VK_TEXDBG")) g_texdbg_addr = u32(std::strtoul(s, nullptr, 16));
    }
    if (g_tex_trace < 0) g_tex_trace = plat::env_get("VXN_TEX_TRACE") ? 1 : 0;
    return g_texdbg_addr || g_tex_trace;
}

// The debug lines of a unit's texture: VXN_VK_TEXDBG for one address,
// VXN_TEX_TRACE for each new texture drawn into a target.
void debug_lines(u32 a, u32 w, u32 h, u32 f, u32 levels, u64 n) {
    if (!debug_lines_on()) return;
    if (g_texdbg_addr && a == g_texdbg_addr && g_texdbg_lines < 200) {
        g_texdbg_lines++;
        std::string line;
        char part[160];
        std::snprintf(part, sizeof part, "vk tex %08x %ux%u fmt %u list %u batch %u:", a, w, h, f,
                      pica_vk_batch.submissions, pica_vk_batch.number);
        line = part;
        overlapping_targets(a, n, [&](const PicaVkTarget& t) {
            std::snprintf(part, sizeof part, " [surf %08x %ux%u fmt %d depth %u dirty_batch %u%s]", t.addr, t.width,
                          t.height, t.format, t.is_depth, t.drawn_batch, &t == pica_vk_colour_target ? " current" : "");
            line += part;
        });
        pica_printf("%s\n", line.c_str());
    }
    const PicaVkTarget* c = pica_vk_colour_target;
    // emplace() stands last, so a texture is recorded only when its line is really printed. Its
    // second value is false for a combination already seen.
    if (g_tex_trace && c && g_traced.size() < 512 && g_traced.emplace(f, h, c->addr, w, a).second) {
        std::string line;
        char part[160];
        std::snprintf(part, sizeof part, "textrace: into %08x %ux%u: tex %08x %ux%u fmt %u levels %u", c->addr,
                      c->width, c->height, a, w, h, f, levels);
        line = part;
        overlapping_targets(a, n, [&](const PicaVkTarget& t) {
            std::snprintf(part, sizeof part, " [target %08x %ux%u fmt %d depth %u dirty %u/%u]", t.addr, t.width,
                          t.height, t.format, t.is_depth, t.drawn_batch, pica_vk_batch.number);
            line += part;
        });
        pica_printf("%s\n", line.c_str());
    }
}

// pica_vk_create_image() tells only success or failure, but make_entry_image() needs the reason to
// know whether freeing memory can help. When no reason was recorded, a general error is returned,
// so that a failure cannot look like VK_SUCCESS.
VkResult real_image(PicaVkImage* out, u32 w, u32 h, u32 levels) {
    if (pica_vk_create_image(
            out, w, h, levels, VK_FORMAT_R8G8B8A8_UNORM,
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
            VK_IMAGE_ASPECT_COLOR_BIT) == 0)
        return VK_SUCCESS;
    return pica_vk_image_error != VK_SUCCESS ? pica_vk_image_error : VK_ERROR_INITIALIZATION_FAILED;
}
PicaVkTexImageFn g_make_image = real_image;

// The game presentation extras' hooks, neutral where nothing is registered.
i32 recognise_nothing(const u8*, u32, u32, u32) {
    return 0;
}
i32 generation_0(i32) {
    return 0;
}
void draw_nothing(i32, u8*, u32, u32) {}
void fill_nothing(i32, const u8*, u32, u32, const u8*, u8*, u32, u32) {}
i32 no_cells(i32, u32, u32, PicaVkFontCellFn, void*) {
    return 0;
}
i32 key_0(i32) {
    return 0;
}
void tint_nothing(i32, u32, u32, u32, u32, const u8*, u8*, u32, u32) {}
void note_nothing(i32, u32) {}
// The order follows the struct's members. recognise_nothing stands for both the buttons and the
// tunics. Its 0 means not recognised, which keeps the code below from calling the drawing and
// tinting hooks. no_cells returning 0 sends a font to the full upload.
const PicaVkExtrasCalls g_no_extras = {recognise_nothing, generation_0, draw_nothing, fill_nothing, no_cells,
                                       recognise_nothing, key_0,        tint_nothing, note_nothing};
PicaVkExtrasCalls g_extras = g_no_extras;
bool g_cells_told = false;  // the font's cells were drawn again in place once

PicaTexpackCalls g_packs = pica_texpack_calls_or_none(nullptr);

f64 now_ms() {
    using namespace std::chrono;
    return duration<f64, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool nomip() {
    if (g_nomip < 0) g_nomip = plat::env_get("VXN_VK_NOMIP") ? 1 : 0;
    return g_nomip != 0;
}

bool trace_packs() {
    if (g_trace_packs < 0) g_trace_packs = plat::env_get("VXN_TEXPACK_TRACE") ? 1 : 0;
    return g_trace_packs != 0;
}

// The count goes up only for printed lines. With a limit of 20 the twentieth carries the closing
// remark and later calls print nothing.
void limited(u32* count, u32 limit, const std::string& line) {
    if (*count >= limit) return;
    ++*count;
    pica_printf("%s%s\n", line.c_str(), *count == limit ? " (no more of these)" : "");
}

// The oldest batch the GPU may still run: entries used before it can go.
u32 oldest_pending_batch() {
    // With no batch open, the last number is finished too, so the start is one above it. If batch
    // 7 is open and a set of batch 5 is still in flight, the answer is 5. If nothing is open or in
    // flight after batch 7, it is 8, and entries used in 7 can go.
    u32 oldest = pica_vk_batch.open ? pica_vk_batch.number : pica_vk_batch.number + 1;
    for (const BatchSet& s : pica_vk_sets)
        if (s.in_flight && s.batch < oldest) oldest = s.batch;
    return oldest;
}

void destroy_entry_images(TextureEntry& e) {
    if (e.image.image) pica_vk_destroy_image(&e.image);
    if (e.rep.image) pica_vk_destroy_image(&e.rep);
}

// Four bytes for each texel of the entry's levels, plus level 0 of the replacement. A 64x32
// texture with two levels counts 8192 + 2048 = 10240 bytes. The replacement's smaller levels are
// left out, so more may be freed than is reported.
u64 entry_image_bytes(const TextureEntry& e) {
    u64 n = 0;
    for (i32 i = 0; i < e.levels; i++) n += u64(std::max(1u, e.width >> i)) * std::max(1u, e.height >> i) * 4;
    return n + u64(e.rep_width) * e.rep_height * 4;
}

// Out of device memory: the least recently used entries no pending batch
// can touch are destroyed, oldest first, until the wanted bytes are free or
// none is left. keep is never freed. How many were freed.
u32 free_unused(u64 wanted, const TextureEntry* keep, u64* freed_bytes) {
    const u32 oldest = oldest_pending_batch();
    std::vector<u32> order;
    for (u32 i = 0; i < pica_vk_textures.size(); i++) {
        const TextureEntry& e = pica_vk_textures[i];
        // The comparison is strict, because an entry last used in the oldest pending batch may
        // still be read by the GPU. Entries without an image are passed over, as they have nothing
        // to give back.
        if (&e != keep && e.used_batch < oldest && (e.image.image || e.rep.image)) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](u32 a, u32 b) { return pica_vk_textures[a].used_batch < pica_vk_textures[b].used_batch; });
    u64 freed = 0;
    u32 count = 0;
    for (u32 i : order) {
        // Tested before each entry, so the loop goes past the wanted amount by one entry at most.
        if (freed >= wanted) break;
        TextureEntry& e = pica_vk_textures[i];
        freed += entry_image_bytes(e);
        destroy_entry_images(e);
        // Without an image the entry uploads again at its next use.
        e.hash = 0;
        e.generation = 0;
        // One below the current count is certain to differ from it, even when it wraps at 0. The
        // next lookup therefore compares the guest bytes again.
        e.sync_count = pica_vk_batch.submissions - 1;
        // With the id gone, no replacement is asked for until upload_entry() has looked the
        // texture up in the pack again.
        e.texpack_id = 0;
        e.rep_extra_levels = 0;
        e.rep_width = e.rep_height = e.rep_levels = 0;
        count++;
    }
    *freed_bytes = freed;
    // Kept answers may hold views of the images just destroyed. They have to go before the next
    // draw asks for its units.
    if (count) pica_vk_texture_answers_drop();
    return count;
}

// The entry's image made (and moved to the general layout); when the device
// is out of memory, unused entries are freed and it is tried once more.
int make_entry_image(TextureEntry* e) {
    pica_vk_texture_answers_drop();
    VkResult r = g_make_image(&e->image, e->width, e->height, u32(e->levels));
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) {
        u64 freed = 0;
        // The entry itself is passed as the one to keep. It is being given an image and must not
        // be picked as a victim.
        const u32 n = free_unused(entry_image_bytes(*e), e, &freed);
        char line[200];
        std::snprintf(line, sizeof line,
                      "pica_vk: out of GPU memory for texture %08x %ux%u: %u unused textures freed (%llu KiB), trying "
                      "again",
                      e->addr, e->width, e->height, n, static_cast<unsigned long long>(freed / 1024));
        limited(&g_oom_lines, 20, line);
        // Tried again only when something was freed. Otherwise the same request would fail the
        // same way, and the first error stands.
        r = n ? g_make_image(&e->image, e->width, e->height, u32(e->levels)) : r;
    }
    if (r != VK_SUCCESS) {
        // A cleared image is the mark by which the next lookup knows that the entry still has to
        // be made and uploaded.
        e->image = PicaVkImage{};
        return -1;
    }
    // Recorded before any copy, because the copies, the blits and the bindings in the descriptors
    // all name the general layout.
    pica_vk_to_general(pica_vk_upload_cmd(), e->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    return 0;
}

// A texture dump of the decoded level 0 (rows written last first).
void dump_texture(const TextureEntry& e, const u32* texels) {
    if (g_dump_mode < 0) {
        const char* s = plat::env_get("VXN_VK_DUMPTEX");
        g_dump_mode = !s || !*s ? 0 : std::strcmp(s, "all") == 0 ? 1 : 2;
        if (g_dump_mode == 2) g_dump_list = s;
    }
    if (g_dump_mode == 0) return;
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08x", e.addr);
    // "all" stops after 400 files and a list of addresses after 64. The list is searched as plain
    // text, so an address has to be written as eight lower-case digits, the way it is formatted
    // here.
    if (g_dump_mode == 1 ? g_dumps >= 400 : (g_dumps >= 64 || g_dump_list.find(addr) == std::string::npos)) return;
    const u64 n = pica_vk_tex_bytes(e.width, e.height, u32(e.format), 1);
    const u8* guest = guest_mem_range(e.addr, n);
    // The name carries the hash of the guest's own bytes, not of the decoded texels. It is 0 when
    // those bytes cannot be reached.
    const u64 id = guest ? pica_view().texture_data_hash(guest, e.width, e.height, u32(e.format)) : 0;
    char name[96];
    std::snprintf(name, sizeof name, "tex_%s_%02u_%016llX_%d.pam", addr, g_dumps, static_cast<unsigned long long>(id),
                  e.format);
    g_dumps++;
    std::FILE* f = std::fopen(name, "wb");
    if (!f) {
        pica_printf("pica_vk: cannot write %s\n", name);
        return;
    }
    std::fprintf(f, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", e.width, e.height);
    // The test comes before the decrement, so an unsigned y runs safely down to 0: a height of 4
    // writes rows 3, 2, 1 and 0.
    for (u32 y = e.height; y-- > 0;) std::fwrite(texels + u64(y) * e.width, 4, e.width, f);
    std::fclose(f);
}

// Staging room for a replacement's pixels: the stream when it fits in half
// of it, else a temporary buffer.
u8* staging(VkDeviceSize size, VkBuffer* buffer, VkDeviceSize* offset) {
    const StreamBuffer& st = pica_vk_batch.streams[stream_staging];
    // A large replacement in the shared stream would leave little for the textures of the same
    // batch. In both cases a null return means that there is no room now.
    if (size > st.size / 2) return pica_vk_temp_buffer(size, buffer, offset);
    *buffer = st.buffer;
    return pica_vk_stream_alloc(stream_staging, size, 16, offset);
}

// Each blit reads the level that the copy or blit before it wrote. Without this barrier the GPU
// could run them out of order or read old texels. Write access is included because the next
// command also writes.
void transfer_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0, nullptr, 0,
                         nullptr);
}

// Level 0 copied from the buffer, each further level blitted (linear) from
// the one above it.
void fill_replacement(VkImage image, VkBuffer buf, VkDeviceSize at, u32 w, u32 h, u32 levels) {
    const VkCommandBuffer cb = pica_vk_upload_cmd();
    VkBufferImageCopy c{};
    c.bufferOffset = at;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, buf, image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    for (u32 i = 1; i < levels; i++) {
        transfer_barrier(cb);
        VkImageBlit b{};
        b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i - 1, 0, 1};
        // Each side stops at 1 instead of reaching 0. A 16x2 image goes 16x2, 8x1, 4x1, and a blit
        // with an empty side would write nothing.
        b.srcOffsets[1] = {i32(std::max(1u, w >> (i - 1))), i32(std::max(1u, h >> (i - 1))), 1};
        b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
        b.dstOffsets[1] = {i32(std::max(1u, w >> i)), i32(std::max(1u, h >> i)), 1};
        pvk::vkCmdBlitImage(cb, image, VK_IMAGE_LAYOUT_GENERAL, image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                            VK_FILTER_LINEAR);
    }
}

VkImageView make_view(VkImage image, u32 levels) {
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    if (vkCreateImageView(pica_vk_dev.dev, &vi, nullptr, &v) != VK_SUCCESS) return VK_NULL_HANDLE;
    return v;
}

// The font-cell writer's context: the replacement being redrawn and the
// rectangles written into its level 0.
struct FontCells {
    VkImage image;
    u32 width, height;
    // Starts true, and pica_vk_write_font_cell() clears it at the first cell it cannot take. One
    // refused cell therefore fails the whole redraw.
    bool valid;
    u32 count;
    struct {
        i32 x, y, w, h;
    } rects[8];
};

void barrier(VkCommandBuffer cb, VkPipelineStageFlags src_stage, VkAccessFlags src, VkPipelineStageFlags dst_stage,
             VkAccessFlags dst) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = src;
    mb.dstAccessMask = dst;
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// A recognised font whose glyphs changed: its cells written again into the
// replacement's level 0 and blitted down its levels, without a full
// upload. False when the cells do not fit (the caller uploads it whole).
bool redraw_font_cells(TextureEntry* e) {
    const VkCommandBuffer cb = pica_vk_upload_cmd();
    // Earlier draws may still be sampling this image, since it is written in place and not
    // replaced. They have to finish before the first cell is copied.
    barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    FontCells ctx{e->rep.image, e->rep_width, e->rep_height, true, 0, {}};
    const i32 cells =
        g_extras.buttons_font_cells(e->button_id, e->rep_width, e->rep_height, pica_vk_write_font_cell, &ctx);
    // Some cells may have been copied by now. That does no harm: the caller treats the texture as
    // changed, and upload_entry() retires this replacement as a whole.
    if (cells <= 0 || !ctx.valid) return false;
    for (u32 level = 1; level < e->rep_levels; level++) {
        transfer_barrier(cb);
        const u32 s = level - 1;
        for (u32 i = 0; i < ctx.count; i++) {
            const auto& r = ctx.rects[i];
            // The rectangle in the source level's coordinates. With x = 64 and w = 32, level 1
            // reads columns 64 to 96 and writes 32 to 48, and level 2 reads 32 to 48 and writes 16
            // to 24.
            const i32 x0 = r.x >> s, x1 = (r.x + r.w) >> s, y0 = r.y >> s, y1 = (r.y + r.h) >> s;
            // A side of one texel would halve to nothing. Such a cell is left out, and that level
            // keeps what it had.
            if (x1 - x0 <= 1 || y1 - y0 <= 1) continue;
            VkImageBlit b{};
            b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, s, 0, 1};
            b.srcOffsets[0] = {x0, y0, 0};
            b.srcOffsets[1] = {x1, y1, 1};
            b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
            b.dstOffsets[0] = {x0 / 2, y0 / 2, 0};
            b.dstOffsets[1] = {x1 / 2, y1 / 2, 1};
            pvk::vkCmdBlitImage(cb, e->rep.image, VK_IMAGE_LAYOUT_GENERAL, e->rep.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                                VK_FILTER_LINEAR);
        }
    }
    // The counterpart of the barrier at the start: the new texels have to be visible to the draws
    // that follow.
    barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
            VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    if (!g_cells_told) {
        g_cells_told = true;
        pica_printf("pica_vk: the font's button cells drawn again in place (%ux%u, %u levels)\n", e->rep_width,
                    e->rep_height, e->rep_levels);
    }
    // Recorded only on success, so the next lookup does not draw the cells again. After a failure,
    // the full upload records it.
    e->button_generation = g_extras.buttons_generation(e->button_id);
    return true;
}

// A texture-pack replacement's image, when the pack has it ready.
void replace(TextureEntry* e) {
    PicaVkSetResources* set = pica_vk_dev.set;
    // The texture pack id is left alone here, so the next lookup asks again. Until then the draw
    // uses the texture's own image.
    if (!set || set->transient_count >= pica_vk_transient_limit) return;
    void* prepared = nullptr;
    const u8* rgba = nullptr;
    u32 rw = 0, rh = 0;
    // Recognised buttons and tinted tunics need the pixels on the CPU.
    const bool want_gpu = !e->button_id && !e->tinted;
    // A negative answer clears the id and ends the asking. With 0 the id stays, and each lookup
    // tries again until the pack has the pixels.
    const int got = g_packs.take(e->texpack_id, want_gpu, &prepared, &rgba, &rw, &rh);
    if (got < 0) {
        e->texpack_id = 0;
        return;
    }
    if (got == 0 || !rw || !rh) return;
    const u32 w = e->width, h = e->height;
    // k is how many times the replacement can be halved and still be at least the texture's size,
    // on both sides and at most six times. For a 64x64 texture and a 256x256 replacement k is 2.
    // If the texture has one level, the replacement gets 2 + 1 = 3: 256, 128 and 64.
    u32 k = 0;
    while (k < 6 && rw >= (2 * w) << k && rh >= (2 * h) << k) k++;
    u32 levels = 1;
    while (levels < k + u32(e->levels) && (rw >> levels) && (rh >> levels)) levels++;
    PicaVkImage im;
    bool made_here = false;
    if (prepared) {
        auto* rec = static_cast<PicaVkTexpackImage*>(prepared);
        // The prepared image was made with its own number of levels, and a view may not reach past
        // them.
        levels = std::min(levels, rec->levels);
        im.view = make_view(rec->image, levels);
        if (!im.view) {
            // Until the view exists the record still owns everything, so releasing it gives back
            // the image, the buffer and their memory together.
            pica_vk_texpack_release(rec);
            e->texpack_id = 0;
            return;
        }
        im.image = rec->image;
        im.memory = rec->image_memory;
        // The copy is only recorded now and reads the buffer when the GPU runs it. The buffer
        // therefore goes to the set's list and is not destroyed here.
        set->transients[set->transient_count++] = {rec->buffer, rec->buffer_memory};
        g_packs.touch(e->texpack_id);
        pica_vk_to_general(pica_vk_upload_cmd(), im.image, VK_IMAGE_ASPECT_COLOR_BIT);
        fill_replacement(im.image, rec->buffer, 0, rw, rh, levels);
        // Only the record goes. Its image now belongs to the entry, and its buffer to the set's
        // list.
        delete rec;
    } else {
        if (!rgba) return;
        VkBuffer buf = VK_NULL_HANDLE;
        VkDeviceSize at = 0;
        // Room is taken before the image is made, so that running out leaves no image behind to
        // clean up.
        u8* out = staging(VkDeviceSize(rw) * rh * 4, &buf, &at);
        if (!out) return;  // no room now: tried again at the next use
        if (pica_vk_create_image(
                &im, rw, rh, levels, VK_FORMAT_R8G8B8A8_UNORM,
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                VK_IMAGE_ASPECT_COLOR_BIT) != 0)
            return;
        made_here = true;
        // The pixels have to be in the staging memory first, because the tint works on them in
        // place. The buttons come last, so that they are drawn over the tinted picture and not
        // tinted themselves.
        std::memcpy(out, rgba, size_t(rw) * rh * 4);
        if (e->tunic_key)
            g_extras.tunic_tint(e->tunic_code, e->addr, e->width, e->height, u32(e->format), out, out, rw, rh);
        if (e->button_id) {
            const u8* guest = guest_mem_range(e->addr, pica_vk_tex_bytes(w, h, u32(e->format), 1));
            if (guest) g_extras.buttons_fill_replacement(e->button_id, guest, w, h, rgba, out, rw, rh);
            g_extras.buttons_draw(e->button_id, out, rw, rh);
        }
        g_packs.touch(e->texpack_id);
        pica_vk_to_general(pica_vk_upload_cmd(), im.image, VK_IMAGE_ASPECT_COLOR_BIT);
        fill_replacement(im.image, buf, at, rw, rh, levels);
    }
    // The entry takes the image only now. Each early return above leaves it without a replacement,
    // so the lookup goes on with the texture's own image.
    e->rep = im;
    pica_vk_texture_answers_drop();
    // These levels are added to the sampler's highest level, so the sampler can reach the small
    // end of the larger image's chain.
    e->rep_extra_levels = i32(k);
    e->rep_width = rw;
    e->rep_height = rh;
    e->rep_levels = levels;
    pica_vk_batch_stats.texture_uploads++;
    pica_vk_stats.texture_uploads.fetch_add(1, std::memory_order_relaxed);
    if (trace_packs())
        pica_printf("texpack: %08x %ux%u fmt %d levels %d -> %ux%u (%u levels%s) key %016llX\n", e->addr, w, h,
                    e->format, e->levels, rw, rh, levels, made_here ? "" : ", prepared",
                    static_cast<unsigned long long>(e->texpack_id));
}

// Steps 7 to 9 of a lookup: the image written again (a new one when this
// batch drew with the old), the pack asked, the texels uploaded.
int upload_entry(TextureEntry* e, const u8* guest, bool fresh) {
    // The images behind the kept answers may be replaced below, so the answers go first, whatever
    // the outcome.
    pica_vk_texture_answers_drop();
    const u32 batch = pica_vk_batch.number;
    if (!fresh) {
        // An image this batch drew with, and a replacement earlier batches
        // may still sample, are retired with the batch; without room in its
        // list the texture waits for the next batch (seen as changed).
        PicaVkSetResources* set = pica_vk_dev.set;
        const bool drawn = e->used_batch == batch;
        // Zero, one or two images. Their room is checked as a sum before either is retired, so the
        // entry is not left half changed when the list is full.
        const u32 retire = u32(drawn && e->image.image != VK_NULL_HANDLE) + u32(e->rep.image != VK_NULL_HANDLE);
        if (retire && (!set || set->deferred_count + retire > pica_vk_deferred_limit)) {
            e->hash = 0;
            e->generation = 0;
            return -1;
        }
        // An image last used in an earlier batch is kept and written again. In batch 12, an entry
        // used in 12 gets a new image, while one used in 11 has its old image overwritten.
        if (!e->image.image || drawn) {
            if (e->image.image) pica_vk_defer_destroy(e->image);
            // The list has taken over the old image. Clearing the entry's copy keeps it from being
            // destroyed a second time.
            e->image = PicaVkImage{};
            e->used_batch = batch;
            if (make_entry_image(e) != 0) {
                e->hash = 0;
                e->generation = 0;
                return -1;
            }
        }
        if (e->rep.image) {
            pica_vk_defer_destroy(e->rep);
            e->rep = PicaVkImage{};
            if (trace_packs())
                pica_printf("texpack: %08x %ux%u fmt %d changed: its replacement dropped\n", e->addr, e->width,
                            e->height, e->format);
        }
        e->rep_extra_levels = 0;
        e->rep_width = e->rep_height = e->rep_levels = 0;
    }
    // The presentation extras' recognition of the guest bytes.
    const u32 fmt = u32(e->format);
    // Recognition comes before the upload, because pica_vk_upload_texture() draws the buttons and
    // applies the tint by these fields, and replace() chooses between GPU and CPU pixels by them.
    e->button_id = g_extras.buttons_recognise(guest, e->width, e->height, fmt);
    e->button_generation = e->button_id ? g_extras.buttons_generation(e->button_id) : 0;
    e->tunic_code = g_extras.tunic_identify(guest, e->width, e->height, fmt);
    e->tunic_key = e->tunic_code ? g_extras.tunic_color_key(e->tunic_code) : 0;
    // Once set, this stays set for as long as the texture is recognised, even when the colour key
    // goes back to 0. A tunic with key 5 and later 0 still takes its replacement's pixels on the
    // CPU. It is cleared when the texture is no longer recognised.
    e->tinted = e->tunic_code && (e->tunic_key || e->tinted) ? 1 : 0;
    e->texpack_id =
        g_packs.active() ? g_packs.lookup(guest, e->width, e->height, u32(e->format), e->hash, &e->texpack_pending) : 0;
    const i32 dump_gen = g_packs.dump_generation();
    if (dump_gen) {
        e->dump_generation = dump_gen;
        g_packs.dump(guest, e->width, e->height, u32(e->format), e->hash);
    }
    const f64 t0 = now_ms();
    e->used_batch = batch;
    const int r = pica_vk_upload_texture(e);
    pica_vk_batch_stats.texture_upload_ms += now_ms() - t0;
    if (r != 0) {
        // The stored hash must not claim that the image holds these bytes. With 0 in its place,
        // the next comparison finds the texture changed and uploads it.
        e->hash = 0;
        e->generation = 0;
        return -1;
    }
    return 0;
}

}  // namespace

u32 pica_vk_tex_bits(u32 format) {
    return pica_tex_bits(format);
}

u64 pica_vk_tex_bytes(u32 width, u32 height, u32 format, u32 levels) {
    const u32 bits = pica_tex_bits(format);
    u64 n = 0;
    // The division comes last, so formats under one byte a texel work out: 8 x 8 x 4 bits is 32
    // bytes. At 16 bits a texel, a 64x64 texture with two levels takes 8192 + 2048 = 10240 bytes.
    for (u32 i = 0; i < levels; i++) n += u64(width >> i) * (height >> i) * bits / 8;
    return n;
}

u32 pica_vk_tex_levels(u32 level_reg, u32 width, u32 height, bool no_mip) {
    if (no_mip) return 1;
    // Bits 16 to 19 hold the number of levels less one. Levels with a side under 8 texels are then
    // dropped, but level 0 stays whatever its size. A field of 5 asks for six levels; at 64x32 the
    // third is 16x8 and the fourth 8x4, so three remain.
    u32 n = ((level_reg >> 16) & 15) + 1;
    while (n > 1 && ((width >> (n - 1)) < 8 || (height >> (n - 1)) < 8)) n--;
    return n;
}

u16 pica_vk_sampler_key(const PicaVkSamplerIn& in) {
    const u32 p = in.param;
    const u32 s_wrap = (p >> 12) & 3, t_wrap = (p >> 8) & 3;
    // Smooth filtering applies to replacements only. The game's own textures keep the filters from
    // the register.
    const bool smooth = in.replaced && in.smooth_packs;
    const u32 mag = smooth ? 1 : (p >> 1) & 1, min = smooth ? 1 : (p >> 2) & 1;
    const u32 mip = (p >> 24) & 1;
    // The level has four bits in the key, so it is held at 15. A register field of 2 and a
    // replacement with two extra levels give 4.
    const u32 max_level = std::min(15u, (in.nomip ? 0 : (in.level_reg >> 16) & 15) + in.extra_levels);
    u32 border = 0;
    // The border colour counts only when an axis clamps to the border. Leaving it 0 otherwise
    // keeps samplers that act alike on one key.
    if (s_wrap == 1 || t_wrap == 1) {
        const u32 b = in.border_reg;
        const u32 sum = (b & 0xFF) + ((b >> 8) & 0xFF) + ((b >> 16) & 0xFF);
        // An alpha under 128 gives the transparent border. Otherwise the sum of the three channels
        // picks black below 384 and white from there on: 0xFF808080 sums to exactly 384 and
        // becomes white.
        border = (b >> 24) >= 128 ? (sum < 384 ? 1 : 2) : 0;
    }
    u32 aniso = 0;
    if ((mag || min) && in.aniso_setting > 1 && in.device_aniso > 1) {
        const int a = in.aniso_setting;
        // The setting is rounded down to 16, 8, 4 or 2 and then held to the device's limit. The
        // loop stores its base-2 logarithm: 8 gives 3. A limit of 6 turns 8 into 6, which halves
        // to 3 and 1 and gives 2, or four samples.
        u32 want = a > 15 ? 16 : a > 7 ? 8 : a >= 4 ? 4 : 2;
        want = std::min(want, in.device_aniso);
        while (want > 1) {
            aniso++;
            want >>= 1;
        }
    }
    // The fields take 2, 2, 1, 1, 1, 4, 2 and 3 bits, 16 in all. pica_vk_sampler() takes them
    // apart at the same positions, so a change here has to be made there as well.
    return u16(s_wrap | t_wrap << 2 | mag << 4 | min << 5 | mip << 6 | max_level << 7 | border << 11 | aniso << 13);
}

VkSampler pica_vk_sampler(u16 key) {
    if (g_samplers[key]) return g_samplers[key];
    static constexpr VkSamplerAddressMode modes[4] = {
        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_REPEAT,
        VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT};
    // The key has two bits for the border, so the table has four entries. pica_vk_sampler_key()
    // gives only 0, 1 and 2, and the last entry covers the remaining value.
    static constexpr VkBorderColor borders[4] = {VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK,
                                                 VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE,
                                                 VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK};
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.addressModeU = modes[key & 3];
    si.addressModeV = modes[(key >> 2) & 3];
    si.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    si.magFilter = (key >> 4) & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.minFilter = (key >> 5) & 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = (key >> 6) & 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.minLod = 0;
    si.maxLod = f32((key >> 7) & 15);
    si.borderColor = borders[(key >> 11) & 3];
    const u32 aniso = (key >> 13) & 7;
    si.anisotropyEnable = aniso ? VK_TRUE : VK_FALSE;
    // The key holds a logarithm, so 3 becomes 8. 0 means off and leaves the neutral value 1.
    si.maxAnisotropy = aniso ? f32(1u << aniso) : 1.0f;
    VkSampler s = VK_NULL_HANDLE;
    // A failure is not stored, so the next request for this key tries to create the sampler again.
    if (vkCreateSampler(pica_vk_dev.dev, &si, nullptr, &s) != VK_SUCCESS) return VK_NULL_HANDLE;
    g_samplers[key] = s;
    return s;
}

int pica_vk_upload_texture(TextureEntry* e) {
    if (pica_hw_vk_trace())
        pica_printf("vk: tex upload %08x %ux%u fmt%d levels %d\n", e->addr, e->width, e->height, e->format, e->levels);
    VkDeviceSize need = 0;
    for (i32 i = 0; i < e->levels; i++) need += VkDeviceSize(e->width >> i) * (e->height >> i) * 4;
    VkDeviceSize at = 0;
    // Room for all levels is taken at once, before anything is recorded. When there is none, the
    // function returns with no level copied.
    u8* out = pica_vk_stream_alloc(stream_staging, need, 16, &at);
    if (!out) return -1;
    const VkBuffer buf = pica_vk_batch.streams[stream_staging].buffer;
    const u32 bits = pica_tex_bits(u32(e->format));
    u32 addr = e->addr;
    for (i32 i = 0; i < e->levels; i++) {
        const u32 w = e->width >> i, h = e->height >> i;
        const size_t texels = size_t(w) * h;
        // The buffer only grows, so a small texture after a large one reuses the memory. Texels
        // past the current level are left over and are not read.
        if (g_decode.size() < texels) g_decode.resize(texels);
        pica_tex_decode(addr, u32(e->format), w, h, g_decode.data());
        u8* rgba = reinterpret_cast<u8*>(g_decode.data());
        // Buttons are drawn into level 0 only, while the tint below goes over each level.
        if (i == 0 && e->button_id) g_extras.buttons_draw(e->button_id, rgba, w, h);
        if (e->tunic_key)
            g_extras.tunic_tint(e->tunic_code, e->addr, e->width, e->height, u32(e->format), rgba, rgba, w, h);
        // After the buttons and the tint, so the dump shows what is uploaded and not the guest's
        // plain texels.
        if (i == 0) dump_texture(*e, g_decode.data());
        std::memcpy(out, g_decode.data(), texels * 4);
        VkBufferImageCopy c{};
        c.bufferOffset = at;
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, u32(i), 0, 1};
        c.imageExtent = {w, h, 1};
        vkCmdCopyBufferToImage(pica_vk_upload_cmd(), buf, e->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
        out += texels * 4;
        at += texels * 4;
        // The guest address moves on by the level's size in the guest's format, and the staging
        // position by four bytes a texel. A 64x64 level at 16 bits moves them by 8192 and 16384.
        addr += u32(texels * bits / 8);
    }
    pica_vk_batch_stats.texture_uploads++;
    pica_vk_stats.texture_uploads.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Returns 0 with a view in out, or 1 with out left empty when this draw cannot have the texture
// now. The steps are in order of freshness: pixels still on the GPU come before guest memory,
// which may lag behind them.
int pica_vk_texture_lookup(u32 a, u32 w, u32 h, i32 f, i32 l, u64 n, PicaVkTexView* out) {
    *out = PicaVkTexView{};
    if (!pica_vk_batch.open) pica_vk_begin_batch();
    const u32 batch = pica_vk_batch.number, submissions = pica_vk_batch.submissions;
    // 1. A colour target drawn in this batch.
    for (u32 i = 0; i < pica_vk_target_count; i++) {
        PicaVkTarget& t = pica_vk_targets[i];
        if (t.is_depth || !t.image || t.drawn_batch != batch) continue;
        const u64 tb = pica_vk_target_bytes(t);
        if (u64(t.addr) >= u64(a) + n || u64(a) >= u64(t.addr) + tb) continue;
        // Only an exact match can be sampled as it is. The current colour target is excluded,
        // since a draw must not read the image it writes.
        if (t.addr == a && t.width == w && t.height == h && t.format == f && &t != pica_vk_colour_target) {
            out->view = t.view;
            out->from_target = true;
            out->keepable = true;
            return 0;
        }
        // The target covers some of the bytes but cannot be sampled directly. Its pixels belong to
        // the batch being recorded, so guest memory cannot supply them yet.
        return 1;
    }
    // 2. An image a GPU copy left.
    if (l == 1) {
        for (PicaVkAlias& al : pica_vk_aliases) {
            if (!al.valid || al.addr != a || al.width != w || al.height != h || al.format != f) continue;
            // The guest bytes under a copy are compared once per submission count. Later lookups
            // within the same count take the image as it is.
            if (al.sync_count != submissions) {
                al.sync_count = submissions;
                if (pica_vk_range_changed(al.addr, al.size, &al.hash, &al.generation, "copy")) {
                    // The guest has written over the copy, so it no longer stands for these bytes.
                    // Leaving the loop lets the cache below read guest memory.
                    al.valid = 0;
                    break;
                }
            }
            out->view = al.view;
            out->keepable = true;
            return 0;
        }
    }
    // 3. Pending write-backs over the bytes go first.
    pica_vk_write_back_range(a, u32(std::min<u64>(u64(a) + n, 0xFFFFFFFFu)), nullptr);
    // Taken after the write-back, so that the hash and the upload see the pixels just written.
    const u8* guest = guest_mem_range(a, n);
    if (!guest) {
        char line[120];
        std::snprintf(line, sizeof line, "pica_vk: texture %08x %ux%u fmt %d (%llu bytes) lies outside guest memory", a,
                      w, h, f, static_cast<unsigned long long>(n));
        limited(&g_outside_lines, 20, line);
        // The lookup counts as done, with the dummy image in the texture's place. The answer is
        // not marked as keepable, so the address is looked at again next time.
        out->view = pica_vk_dummy_image.view;
        return 0;
    }
    // 4. The cache.
    TextureEntry* e = nullptr;
    for (TextureEntry& c : pica_vk_textures)
        if (c.addr == a && c.width == w && c.height == h && c.format == f && c.levels == l) {
            e = &c;
            break;
        }
    if (!e) {
        // 5. A new entry.
        if (pica_vk_textures.capacity() == 0) pica_vk_textures.reserve(256);
        pica_vk_textures.push_back(TextureEntry{});
        // The pointer is taken after push_back(), which may have moved the whole list.
        e = &pica_vk_textures.back();
        e->addr = a;
        e->width = w;
        e->height = h;
        e->format = f;
        e->levels = l;
        e->used_batch = batch;
        // Read before the hash. A guest write that moves the generation while the bytes are hashed
        // then shows as a difference later.
        e->generation = guest_mem_generation();
        e->hash = pica_vk_hash(guest, u32(n));
        pica_vk_stats.hashed_bytes.fetch_add(n, std::memory_order_relaxed);
        e->sync_count = submissions;
        // On failure the entry stays in the list without an image. The next lookup finds it, sees
        // that the image is missing and takes the path for a changed texture.
        if (make_entry_image(e) != 0) {
            e->hash = 0;
            e->generation = 0;
            return 1;
        }
        if (upload_entry(e, guest, true) != 0) return 1;
    } else {
        bool changed = !e->image.image;
        if (e->sync_count != submissions) {
            // The bytes are checked at the first lookup after each submission only. This keeps a
            // texture used by many draws from being hashed at each of them.
            e->sync_count = submissions;
            changed |= pica_vk_range_changed(a, u32(n), &e->hash, &e->generation, "texture") != 0;
        }
        if (!changed && e->button_id && e->button_generation != g_extras.buttons_generation(e->button_id)) {
            // The prompts' style or the font's glyphs changed: a font's
            // replacement is redrawn in place where it can be.
            if (!e->rep.image || !e->rep_levels || !redraw_font_cells(e)) changed = true;
        } else if (!changed && e->tunic_code && e->tunic_key != g_extras.tunic_color_key(e->tunic_code)) {
            changed = true;
        } else if (!changed) {
            // The pack had not settled its answer for this texture yet. It is asked again at each
            // lookup, with the same hash, until it is no longer pending.
            if (e->texpack_pending) e->texpack_id = g_packs.lookup(guest, w, h, u32(f), e->hash, &e->texpack_pending);
            const i32 dump_gen = g_packs.dump_generation();
            if (dump_gen && dump_gen != e->dump_generation) {
                e->dump_generation = dump_gen;
                g_packs.dump(guest, w, h, u32(f), e->hash);
            }
        }
        // Not fresh, so the old image and replacement are retired or reused as upload_entry()
        // decides.
        if (changed && upload_entry(e, guest, false) != 0) return 1;
    }
    // 9. The replacement.
    if (e->texpack_id && !e->rep.image) replace(e);
    // 10.
    e->used_batch = batch;
    if (e->tunic_code) g_extras.tunic_note_worn(e->tunic_code, h);
    if (e->rep.image) {
        out->view = e->rep.view;
        out->extra_levels = e->rep_extra_levels;
        out->replaced = true;
    } else {
        out->view = e->image.view;
    }
    // An answer the next lookup would work on again is not kept.
    out->keepable = !e->button_id && !e->tunic_code && !e->texpack_pending && !(e->texpack_id && !e->rep.image) &&
                    !g_packs.dump_generation();
    return 0;
}

// Fills one binding for each of the three units. It stops with 1 at the first texture that cannot
// be had, and the bindings after it are then not written. sampled_target is only ever set to true
// here, so the caller has to clear it first.
int pica_vk_texture_units(const u32* regs, PicaVkUnitBinding out[3], bool* sampled_target) {
    static constexpr u32 addr_reg[3] = {0x085, 0x095, 0x09D}, size_reg[3] = {0x082, 0x092, 0x09A},
                         param_reg[3] = {0x083, 0x093, 0x09B}, level_reg[3] = {0x084, 0x094, 0x09C},
                         format_reg[3] = {0x08E, 0x096, 0x09E}, border_reg[3] = {0x081, 0x091, 0x099};
    if (!g_device_aniso) {
        VkPhysicalDeviceFeatures feats{};
        vkGetPhysicalDeviceFeatures(pica_vk_dev.phys, &feats);
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(pica_vk_dev.phys, &props);
        // At least 1 in both cases, so the stored value cannot be taken for the 0 that means not
        // read.
        g_device_aniso = feats.samplerAnisotropy ? std::max(1u, u32(props.limits.maxSamplerAnisotropy)) : 1;
    }
    const bool no_mip = nomip();
    // The whole step's time goes into the texture time.
    struct Timed {
        // The destructor adds the time, so the early return for a failed lookup is counted as
        // well. A clock that went backwards adds 0 and not a huge unsigned number.
        i64 t0 = pica_hw_now();
        ~Timed() { gx_times.textures.fetch_add(u64(std::max<i64>(pica_hw_now() - t0, 0)), std::memory_order_relaxed); }
    } timed;
    const bool smooth = settings_smooth_packs();
    const int aniso = pica_hw_aniso();
    // The debug lines are printed at every lookup: nothing is kept then.
    const bool keep = !debug_lines_on();
    const PicaVkBatch& batch = pica_vk_batch;
    for (u32 u = 0; u < 3; u++) {
        const bool enabled = (regs[0x080] >> u) & 1;
        const u32 key[7] = {u32(enabled),       regs[addr_reg[u]],   regs[size_reg[u]],  regs[param_reg[u]],
                            regs[level_reg[u]], regs[border_reg[u]], regs[format_reg[u]]};
        const UnitAnswer* kept = nullptr;
        for (const UnitAnswer& a : g_answers[u]) {
            if (!a.valid || std::memcmp(a.regs, key, sizeof key) != 0 || a.smooth != smooth || a.aniso != aniso)
                continue;
            // A texture answer holds only within the same open batch and submission count, with no
            // drop since and the same colour target. The other kind needs only its dummy view to
            // be the current one.
            if (a.texture ? batch.open && a.batch == batch.number && a.submissions == batch.submissions &&
                                a.drops == g_answer_drops && a.colour == pica_vk_colour_target
                          : a.out.view == pica_vk_dummy_image.view)
                kept = &a;
            // The search ends at the first match, even a stale one. Storing reuses the way with
            // the same registers, so there is no second match to find.
            break;
        }
        if (kept) {
            out[u] = kept->out;
            if (kept->from_target) *sampled_target = true;
            continue;
        }
        const u32 batch_before = batch.number, submissions_before = batch.submissions, drops_before = g_answer_drops;
        PicaVkTexView tv;
        tv.view = pica_vk_dummy_image.view;
        bool texture = false;
        if (enabled) {
            const u32 addr = pica_vk_guest_address(regs[addr_reg[u]]);
            // The width is in bits 16 to 26 and the height in bits 0 to 10: 0x00400020 is 64x32. A
            // zero side, a zero address or an unknown format leaves the unit on the dummy view.
            const u32 w = (regs[size_reg[u]] >> 16) & 0x7FF, h = regs[size_reg[u]] & 0x7FF;
            const u32 f = regs[format_reg[u]] & 15;
            if (addr && w && h && f < pica_tex_format_count) {
                const u32 levels = pica_vk_tex_levels(regs[level_reg[u]], w, h, no_mip);
                const u64 bytes = pica_vk_tex_bytes(w, h, f, levels);
                debug_lines(addr, w, h, f, levels, bytes);
                const int r = pica_vk_texture_lookup(addr, w, h, i32(f), i32(levels), bytes, &tv);
                if (r != 0) return 1;
                if (tv.from_target) *sampled_target = true;
                if (!tv.view) tv.view = pica_vk_dummy_image.view;
                texture = true;
            }
        }
        PicaVkSamplerIn in{};
        in.param = regs[param_reg[u]];
        in.level_reg = regs[level_reg[u]];
        in.border_reg = regs[border_reg[u]];
        in.extra_levels = u32(tv.extra_levels);
        in.replaced = tv.replaced;
        in.smooth_packs = smooth;
        in.nomip = no_mip;
        in.aniso_setting = aniso;
        in.device_aniso = g_device_aniso;
        // A unit that is off gets a sampler and the dummy view too, so after a successful return
        // all three bindings are filled.
        out[u] = {pica_vk_sampler(pica_vk_sampler_key(in)), tv.view, u32(VK_IMAGE_LAYOUT_GENERAL)};
        // Kept when nothing moved during the lookup (it may end a batch).
        const bool unchanged =
            batch.number == batch_before && batch.submissions == submissions_before && g_answer_drops == drops_before;
        // An upload raises the drop count, so the lookup that uploads is not kept, but the next
        // one with the same registers can be. A missing sampler is not kept either, so it is tried
        // again.
        if (keep && out[u].sampler && unchanged && (!texture || (tv.keepable && batch.open))) {
            // In the way that held these registers, else the next in turn.
            UnitAnswer* slot = nullptr;
            for (UnitAnswer& a : g_answers[u])
                if (a.valid && std::memcmp(a.regs, key, sizeof key) == 0 && a.smooth == smooth && a.aniso == aniso)
                    slot = &a;
            if (!slot) {
                slot = &g_answers[u][g_answer_next[u]];
                // The ways are replaced in turn, whatever their age of use. Four different
                // register sets can alternate on one unit without pushing each other out.
                g_answer_next[u] = (g_answer_next[u] + 1) % answer_ways;
            }
            UnitAnswer& a = *slot;
            std::memcpy(a.regs, key, sizeof key);
            a.smooth = smooth;
            a.aniso = aniso;
            a.valid = true;
            a.texture = texture;
            a.from_target = tv.from_target;
            a.batch = batch.number;
            a.submissions = batch.submissions;
            a.drops = g_answer_drops;
            a.colour = pica_vk_colour_target;
            a.out = out[u];
        }
    }
    return 0;
}

// Has to be called whenever an image or view that an answer may hold is replaced or destroyed.
// Answers without a texture ignore the count.
void pica_vk_texture_answers_drop() {
    g_answer_drops++;
}

// Each hook left null gets its neutral version, so the code above calls the hooks without testing
// them. Each call sets the whole table, so hooks from an earlier call do not remain.
void pica_vk_set_extras_calls(const PicaVkExtrasCalls& c) {
    const PicaVkExtrasCalls& n = g_no_extras;
    g_extras.buttons_recognise = c.buttons_recognise ? c.buttons_recognise : n.buttons_recognise;
    g_extras.buttons_generation = c.buttons_generation ? c.buttons_generation : n.buttons_generation;
    g_extras.buttons_draw = c.buttons_draw ? c.buttons_draw : n.buttons_draw;
    g_extras.buttons_fill_replacement =
        c.buttons_fill_replacement ? c.buttons_fill_replacement : n.buttons_fill_replacement;
    g_extras.buttons_font_cells = c.buttons_font_cells ? c.buttons_font_cells : n.buttons_font_cells;
    g_extras.tunic_identify = c.tunic_identify ? c.tunic_identify : n.tunic_identify;
    g_extras.tunic_color_key = c.tunic_color_key ? c.tunic_color_key : n.tunic_color_key;
    g_extras.tunic_tint = c.tunic_tint ? c.tunic_tint : n.tunic_tint;
    g_extras.tunic_note_worn = c.tunic_note_worn ? c.tunic_note_worn : n.tunic_note_worn;
}

void pica_vk_write_font_cell(void* context, i32 x, i32 y, i32 width, i32 height, const u8* rgba) {
    auto* ctx = static_cast<FontCells*>(context);
    if (!ctx || !ctx->valid) return;
    // Cleared first and set again only at the end, so each return in between marks the redraw as
    // failed. Later cells then return at once.
    ctx->valid = false;
    // The signs are tested before the casts to u64, where a negative number would turn huge. The
    // 64-bit sums cannot wrap, so a cell that crosses the right or bottom edge is refused.
    if (ctx->count >= 8 || x < 0 || y < 0 || width <= 0 || height <= 0 || !rgba || u64(x) + u64(width) > ctx->width ||
        u64(y) + u64(height) > ctx->height)
        return;
    const VkDeviceSize size = VkDeviceSize(width) * VkDeviceSize(height) * 4;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceSize at = 0;
    u8* out = staging(size, &buf, &at);
    if (!out) return;
    std::memcpy(out, rgba, size_t(size));
    VkBufferImageCopy c{};
    c.bufferOffset = at;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {x, y, 0};
    c.imageExtent = {u32(width), u32(height), 1};
    vkCmdCopyBufferToImage(pica_vk_upload_cmd(), buf, ctx->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    // Kept for redraw_font_cells(), which blits just these rectangles down through the smaller
    // levels.
    ctx->rects[ctx->count++] = {x, y, width, height};
    ctx->valid = true;
}

void pica_vk_textures_resync() {
    // Makes each entry compare its guest bytes at its next lookup, even when nothing has been
    // submitted in between. Unchanged textures keep their image.
    for (TextureEntry& e : pica_vk_textures) e.sync_count = pica_vk_batch.submissions - 1;
    pica_vk_texture_answers_drop();
}

void pica_vk_textures_set_image_maker(PicaVkTexImageFn fn) {
    // Null brings back the real maker, so a test that put in its own can undo it.
    g_make_image = fn ? fn : real_image;
}

void pica_vk_textures_set_texpack(const PicaTexpackCalls* calls) {
    g_packs = pica_texpack_calls_or_none(calls);
}

void pica_vk_textures_start_packs() {
    // The pack passes the images around as plain pointers. Behind each is a PicaVkTexpackImage,
    // the same record that replace() takes apart, so the two functions have to be set as a pair.
    g_packs.set_gpu_callbacks([](const u8* rgba, u32 w, u32 h) -> void* { return pica_vk_texpack_prepare(rgba, w, h); },
                              [](void* r) { pica_vk_texpack_release(static_cast<PicaVkTexpackImage*>(r)); });
}

void pica_vk_textures_forget_for_test() {
    if (pica_vk_dev.dev) {
        // Destroyed at once and not through the deferred list, so the GPU must have finished with
        // them before this is called.
        for (TextureEntry& e : pica_vk_textures) destroy_entry_images(e);
        for (VkSampler& s : g_samplers)
            if (s) {
                vkDestroySampler(pica_vk_dev.dev, s, nullptr);
                s = VK_NULL_HANDLE;
            }
    }
    pica_vk_textures.clear();
    // clear() alone keeps the capacity. Giving the memory back lets the next lookup see a capacity
    // of 0 and reserve its room as at the start.
    pica_vk_textures.shrink_to_fit();
    g_decode.clear();
    g_device_aniso = 0;
    // Back to not read, so switches that a test has changed take effect at their next use.
    g_nomip = g_trace_packs = g_dump_mode = -1;
    g_dump_list.clear();
    g_dumps = g_outside_lines = g_oom_lines = 0;
    g_texdbg_read = 0;
    g_tex_trace = -1;
    g_texdbg_addr = g_texdbg_lines = 0;
    g_traced.clear();
    g_cells_told = false;
    for (auto& unit : g_answers)
        for (UnitAnswer& a : unit) a = UnitAnswer{};
    for (u32& n : g_answer_next) n = 0;
    pica_vk_texture_answers_drop();
}
