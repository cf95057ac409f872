// The Vulkan draw (draw.h): target, triangle list, vertex path, uniform
// blocks, stream room, textures, tables, pipeline, pass breaks, the record
// and the kick.
#include "render_vk/draw.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/pica/pica_vtx.h"
#include "gpu/view/pica_view.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "render_vk/device/modes.h"
#include "render_vk/pica_vk.h"
#include "render_vk/pipelines/builtin.h"
#include "render_vk/pipelines/table.h"
#include "render_vk/pipelines/translated.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/record.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "render_vk/textures/cache.h"
#include "render_vk/view.h"

// Turns one draw described by the PICA registers into a DrawRecord for the current batch.
// pica_vk_draw picks a vertex path (vertices already shaded, raw guest attributes, or attributes
// fetched on the CPU), copies blocks, vertices and indices into the batch's stream buffers, then
// chooses a pipeline and collects the record. When room runs out it ends the batch and tries once
// more. The scratch tables, remembered blocks and kept slots are globals without locks, so draws
// must not run on two threads at once. Remembered offsets hold only within the batch that placed
// them.
PicaVkDrawStats pica_vk_draw_stats;

namespace {

constexpr u32 kick_default = 200;
constexpr u32 line_limit = 20;
constexpr u64 vsgen_slow_ns = 500000;
constexpr u32 mslog_bytes = 32768, mslog_reserve = 80;
constexpr u32 pair_flush_limit = pica_vk_pair_count - 2;  // pairs 0-30 may flush

// Read from the environment once, at the first draw or readiness check; later changes go unseen
// until the test reset clears read.
struct Switches {
    bool read = false;
    bool cpu_fetch = false, sync_pipes = false, mslog = false;
    u32 kick = kick_default;
} g_sw;

void read_switches() {
    if (g_sw.read) return;
    g_sw.read = true;
    g_sw.cpu_fetch = plat::env_get("VXN_VK_CPU_FETCH") != nullptr;
    g_sw.sync_pipes = plat::env_get("VXN_VK_SYNC_PIPES") != nullptr;
    g_sw.mslog = plat::env_get("VXN_MSLOG") != nullptr;
    // A value of 0, or text that is no number, gives 0 and turns the kick off.
    if (const char* k = plat::env_get("VXN_VK_KICK")) g_sw.kick = u32(std::strtoul(k, nullptr, 10));
}

// The scratch tables of every draw.
u32 g_slot_map[pica_vk_slot_map_size];
// Holds positions in the draw's index list, not vertex numbers. A strip or fan of n vertices needs
// 3 * (n - 2) entries.
u32 g_sequence[pica_vk_sequence_limit];
std::vector<PicaVec4> g_fetched;
std::vector<PicaVertex> g_copied;

// A uniform block as the previous draw of the batch placed it.
template <u32 N>
struct Remembered {
    alignas(16) u8 bytes[N];
    VkDeviceSize offset = 0;
    u32 batch = 0;
    bool valid = false;
};
Remembered<pica_vk_vs_block_bytes> g_vs_block;
alignas(16) u8 g_vs_scratch[pica_vk_vs_block_bytes];
// The Draw block is made from registers 0x040-0x1DF alone: the registers
// of the block the batch placed last, compared before a block is made.
constexpr u32 draw_reg_first = 0x040, draw_reg_count = 416;
struct DrawBlockRegs {
    u32 regs[draw_reg_count];
    VkDeviceSize offset = 0;
    u32 batch = 0;
    bool valid = false;
} g_draw_regs;
// The last placed table and program blocks (valid while the batch's
// versions say they were placed in it).
VkBuffer g_lut_buffer = VK_NULL_HANDLE, g_prog_buffer = VK_NULL_HANDLE;
VkDeviceSize g_lut_offset = 0, g_prog_offset = 0;

// The table and program blocks kept from batch to batch. Games upload the
// same program (and often the same tables) again in every list, which
// moves the generation but not the words: a batch whose words are those of
// the kept block points at it instead of copying 0x6200 and 0x4200 bytes
// into its own stream buffer. Eight slots of each in one host-coherent
// buffer; a slot is written again only once the batch that last used it is
// known done. Without a free slot (or without the buffer) the batch's
// stream buffer takes the copy, as it did.
constexpr u32 kept_slots = 8;
// In last_batch, 0 marks a slot that no batch has used. The size comes first so that
// KeptBlocks{size} gives a fresh object with everything else at its default.
struct KeptBlocks {
    u32 bytes;
    StreamBuffer buffer{};
    bool made = false, failed = false;
    int current = -1;       // the slot holding `words`
    u32 generation = 0;     // the generation `words` were last seen at
    std::vector<u8> words;  // the host's copy of the current slot
    u32 last_batch[kept_slots] = {};
};
KeptBlocks g_kept_lut{pica_vk_lut_bytes}, g_kept_prog{pica_vk_prog_bytes};

// The kept block for these words at this generation: its buffer and
// offset (*copied set when the words were written now), or false (the
// caller copies into the batch).
bool kept_block(KeptBlocks* k, const void* src, u32 generation, VkBuffer* buffer, VkDeviceSize* offset, bool* copied) {
    const PicaVkBatch& b = pica_vk_batch;
    if (!k->made) {
        // Set before the attempt, so a buffer that cannot be made is tried once only and each
        // later call falls back to the stream buffer.
        k->made = true;
        k->failed = pica_vk_create_download_buffer(&k->buffer, VkDeviceSize(k->bytes) * kept_slots,
                                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false) != 0 ||
                    !k->buffer.mapped;
        k->words.assign(k->bytes, 0);
    }
    if (k->failed) return false;
    // An equal generation settles it without the compare; the words are compared only when the
    // generation has moved.
    const bool same =
        k->current >= 0 && (k->generation == generation || std::memcmp(k->words.data(), src, k->bytes) == 0);
    if (!same) {
        int pick = -1;
        // Starts at the slot after the current one and comes to the current one last. With current
        // 7 the first try is 8 % 8 = slot 0; with -1, nothing kept yet, it is slot 0 too.
        for (u32 i = 1; i <= kept_slots && pick < 0; i++) {
            const u32 slot = u32(k->current + int(i)) % kept_slots;
            // Writing a slot that an unfinished batch points at would change the words while the
            // GPU may still read them.
            if (k->last_batch[slot] == 0 || k->last_batch[slot] <= b.done) pick = int(slot);
        }
        // Nothing has been changed yet, so the current slot can still match a later batch.
        if (pick < 0) return false;
        std::memcpy(k->buffer.mapped + size_t(pick) * k->bytes, src, k->bytes);
        // Later compares read this copy, because reading back mapped memory can be slow.
        std::memcpy(k->words.data(), src, k->bytes);
        k->current = pick;
    }
    // Also done when only the words matched, so the next call at this generation skips the
    // compare.
    k->generation = generation;
    // A reused slot is marked as well; otherwise it could look free while this batch still needs
    // it.
    k->last_batch[k->current] = b.number;
    *buffer = k->buffer.buffer;
    *offset = VkDeviceSize(k->current) * k->bytes;
    if (!same) *copied = true;
    return true;
}

// Where the batch reads the block of src (k's size): a kept slot, else room
// in the stream buffer; a copy made is counted in placed. False when there
// is no room.
bool place_kept_block(KeptBlocks* k, const void* src, u32 generation, PicaVkStream stream, VkBuffer* buffer,
                      VkDeviceSize* offset, std::atomic<u64>* placed) {
    bool copied = false;
    if (!kept_block(k, src, generation, buffer, offset, &copied)) {
        // 256 is the largest offset alignment Vulkan lets a device demand for uniform and storage
        // buffers, so no device limit is looked up.
        u8* p = pica_vk_stream_alloc(stream, k->bytes, 256, offset);
        if (!p) return false;
        std::memcpy(p, src, k->bytes);
        *buffer = pica_vk_batch.streams[stream].buffer;
        copied = true;
    }
    if (copied) placed->fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The at-once rule's frames per target slot (reset when the slot holds
// another buffer).
struct AtOnce {
    u32 addr = 0, last_frame = 0, frames = 0;
};
AtOnce g_at_once[pica_vk_target_limit];

u32 g_drop_lines = 0, g_outside_lines = 0;

// VXN_MSLOG's line of one game frame.
char g_ms[mslog_bytes];
u32 g_ms_len = 0, g_ms_frame = 0;
bool g_ms_open = false;

// The remembered offsets point into the stream buffers of the batch they were placed in. After
// that batch is ended for a retry, both blocks must be placed again.
void forget_blocks() {
    g_draw_regs.valid = false;
    g_vs_block.valid = false;
}

// Without the callback each draw counts as frame 0.
u32 game_frame() {
    const PicaDrawGpuCalls& g = pica_draw_gpu();
    return g.game_frame ? g.game_frame() : 0;
}

// Gathers one line per game frame and prints it when a draw of another frame arrives, so the
// newest frame's line stays in g_ms until then. The registers hold half sizes, hence the factor 2:
// a half width of 120 gives 240.
void mslog_append(const u32* r, const PicaVkView& v, u32 count) {
    const u32 w = u32(std::lround(2 * pica_f24_to_f32(r[pica_reg_viewport_half_w])));
    const u32 h = u32(std::lround(2 * pica_f24_to_f32(r[pica_reg_viewport_half_h])));
    if (w != 240 || h != 400) return;  // the top screen's buffer is 240 x 400
    const u32 frame = game_frame();
    if (!g_ms_open || frame != g_ms_frame) {
        if (g_ms_open && g_ms_len) pica_printf("ms %u:%s\n", g_ms_frame, g_ms);
        g_ms_open = true;
        g_ms_frame = frame;
        g_ms_len = 0;
        g_ms[0] = 0;
    }
    // Leaves the entry out when fewer than 80 bytes remain, so that a full line normally ends on a
    // whole entry.
    if (mslog_bytes - g_ms_len < mslog_reserve) return;
    const u32 tex0 = (r[0x080] & 1) ? pica_vk_guest_address(r[0x085]) : 0;
    const int n = std::snprintf(g_ms + g_ms_len, mslog_bytes - g_ms_len, " %.4f,%.4f,%.4f,%.4f/%x/%x/%u/%d",
                                f64(v.scale_x), f64(v.scale_y), f64(v.offset_x), f64(v.offset_y),
                                r[pica_reg_vs_entry] & 0xFFFF, tex0, count, int(r[0x107] & 1));
    // snprintf returns the length it wanted, which can exceed the room left; the clamp keeps
    // g_ms_len on the terminator at most.
    if (n > 0) g_ms_len = std::min<u32>(g_ms_len + u32(n), mslog_bytes - 1);
}

void put_f32(u8* b, u32 at, f32 v) {
    std::memcpy(b + at, &v, 4);
}

// Sign-extends a 13-bit fixed-point value: the shift by 19 moves bit 12 to the sign bit, and the
// shift back spreads it. 0x7FF gives 2047 / 2047 = 1, and 0x1FFF gives -1 / 2047.
f32 s13(u32 bits) {
    return f32(i32(bits << 19) >> 19) / 2047.0f;
}

// The Draw block: registers 0x040-0x1DF, the lights decoded, the depth map.
// Each byte is written once (out may be write-combined memory).
void fill_draw_block(u8* out) {
    const u32* reg = pica_regs.reg;
    // Registers 0x040 to 0x1DF are 0x1A0 = 416 words, or 1664 bytes.
    constexpr u32 regs_bytes = draw_reg_count * 4;
    static_assert(regs_bytes == 1664, "the decoded part follows the registers");
    std::memcpy(out, &reg[draw_reg_first], regs_bytes);
    // The rest, made here: offsets in it are the block's less regs_bytes.
    alignas(16) u8 b[pica_vk_draw_block_bytes - regs_bytes] = {};
    // Each light has 16 registers from 0x140 and one 16-byte row in each of three arrays. Light 2
    // reads from 0x160 and writes at 32, 160 and 288 in b.
    for (u32 i = 0; i < 8; i++) {
        const u32* l = &reg[0x140 + 0x10 * i];
        const u32 pos = 16 * i, spot = 128 + 16 * i, att = 256 + 16 * i;
        put_f32(b, pos, pica_f16_to_f32(l[4] & 0xFFFF));
        put_f32(b, pos + 4, pica_f16_to_f32(l[4] >> 16));
        put_f32(b, pos + 8, pica_f16_to_f32(l[5] & 0xFFFF));
        put_f32(b, spot, s13(l[6] & 0x1FFF));
        put_f32(b, spot + 4, s13((l[6] >> 16) & 0x1FFF));
        put_f32(b, spot + 8, s13(l[7] & 0x1FFF));
        put_f32(b, att, pica_f20_to_f32(l[0xA]));
        put_f32(b, att + 4, pica_f20_to_f32(l[0xB]));
    }
    // 2048 - 1664 = 384, right after the third array, which ends at 256 + 8 * 16.
    put_f32(b, 2048 - regs_bytes, pica_f24_to_f32(reg[0x04D]));
    put_f32(b, 2052 - regs_bytes, pica_f24_to_f32(reg[0x04E]));
    std::memcpy(out + regs_bytes, b, sizeof b);
}

// The Draw block placed unless the batch's last placed block was made
// from the same registers: its offset, or false without room.
bool place_draw_block(VkDeviceSize* offset, std::atomic<u64>* placed) {
    DrawBlockRegs& m = g_draw_regs;
    const u32* regs = &pica_regs.reg[draw_reg_first];
    // Comparing registers saves decoding the block at all. It holds only while fill_draw_block
    // reads nothing outside the compared range: the lights end at 0x1BB, and 0x04D and 0x04E lie
    // inside too. A read added elsewhere would leave stale blocks in use.
    if (m.valid && m.batch == pica_vk_batch.number && std::memcmp(m.regs, regs, sizeof m.regs) == 0) {
        *offset = m.offset;
        return true;
    }
    u8* p = pica_vk_stream_alloc(stream_uniform, pica_vk_draw_block_bytes, 256, offset);
    if (!p) return false;
    fill_draw_block(p);
    // Remembered only once the room is there, so a failed attempt leaves no offset behind.
    std::memcpy(m.regs, regs, sizeof m.regs);
    m.offset = *offset;
    m.batch = pica_vk_batch.number;
    m.valid = true;
    placed->fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The VsDraw block's parts after the uniforms.
constexpr u32 vs_ib = 1536, vs_fa = 1616, vs_fdef = 1808, vs_xf = 2000;

// Lays the block out in fixed steps that the vs_ constants must match: 96 uniforms of 16 bytes end
// at 1536, the 20 words at 1616, the 12 attribute rows at 1808, the 12 defaults at 2000 and the
// view's four floats at 2016. An added word would move all that follows.
void fill_vs_block(u8* b, u32 attributes, const u32 fa[12][4], const f32 fdef[12][4], const PicaVkView& v) {
    const u32* r = pica_regs.reg;
    std::memcpy(b, pica_shader.uniforms, 96 * 16);
    const u32 words[20] = {
        r[pica_reg_bool_uniforms],
        r[pica_reg_vs_entry] & 0xFFFF,
        r[pica_reg_vs_output_mask],
        r[pica_reg_output_count],
        r[0x2B1],
        r[0x2B2],
        r[0x2B3],
        r[0x2B4],
        r[pica_reg_vs_input_map_low],
        r[pica_reg_vs_input_map_high],
        attributes,
        0,  // the translated program's base for its control words: must stay 0
        r[0x050],
        r[0x051],
        r[0x052],
        r[0x053],
        r[0x054],
        r[0x055],
        r[0x056],
        0,
    };
    std::memcpy(b + vs_ib, words, sizeof words);
    std::memcpy(b + vs_fa, fa, 12 * 16);
    std::memcpy(b + vs_fdef, fdef, 12 * 16);
    const f32 xf[4] = {v.scale_x, v.scale_y, v.offset_x, v.offset_y};
    std::memcpy(b + vs_xf, xf, sizeof xf);
    // Clears the tail so that the whole block has known bytes, as place_block compares and copies
    // all of it.
    std::memset(b + vs_xf + 16, 0, pica_vk_vs_block_bytes - vs_xf - 16);
}

// A uniform block placed unless the previous draw of the batch placed the
// same bytes: its offset, or false without room.
template <u32 N>
bool place_block(Remembered<N>* rem, const u8* bytes, VkDeviceSize* offset, std::atomic<u64>* placed) {
    const PicaVkBatch& b = pica_vk_batch;
    // The block is already built in ordinary memory, so all its bytes are compared with the copy
    // kept from the last placement, never with the mapped stream. The batch number must match too,
    // since the offset means nothing in another batch.
    if (rem->valid && rem->batch == b.number && std::memcmp(rem->bytes, bytes, N) == 0) {
        *offset = rem->offset;
        return true;
    }
    u8* p = pica_vk_stream_alloc(stream_uniform, N, 256, offset);
    if (!p) return false;
    std::memcpy(p, bytes, N);
    std::memcpy(rem->bytes, bytes, N);
    rem->offset = *offset;
    rem->batch = b.number;
    rem->valid = true;
    placed->fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Tests for the identity scale and offset only; a view with a panel can pass, so the caller checks
// view.panel.on as well.
bool view_is_plain(const PicaVkView& v) {
    return v.scale_x == 1 && v.scale_y == 1 && v.offset_x == 0 && v.offset_y == 0;
}

// The target slot's at-once right for this draw.
bool at_once_for(const PicaVkTarget* t) {
    // The slot number is the target's place in pica_vk_targets, so t must point into that table.
    AtOnce& a = g_at_once[u32(t - pica_vk_targets) % pica_vk_target_limit];
    if (a.addr != t->addr) a = AtOnce{t->addr, 0, 0};
    return pica_vk_at_once_allowed(&a.last_frame, &a.frames, game_frame(), t->width, t->height);
}

// The vertex stage of a GPU-shaded draw: the translated module when it can
// draw now (*key then holds its pipeline key), else null (the interpreter).
VkShaderModule translated_module(PicaPipelineKey* key) {
    // The module call is timed because a translation may happen inside it. Calls over 500000 ns,
    // half a millisecond, are counted as slow.
    const u64 start = plat::monotonic_ns();
    const VkShaderModule m = vsgen_module_vulkan(pica_vk_dev.dev);
    const u64 took = plat::monotonic_ns() - start;
    if (took > vsgen_slow_ns) {
        pica_vk_draw_stats.vsgen_slow.fetch_add(1, std::memory_order_relaxed);
        pica_vk_draw_stats.vsgen_slow_us.fetch_add(took / 1000, std::memory_order_relaxed);
        pica_vk_batch_stats.vertex_shaders++;
        pica_vk_batch_stats.vertex_shader_ms += f64(took) / 1e6;
    }
    if (!m) return VK_NULL_HANDLE;
    pica_vk_pipeline_key(key, m, 1);
    // With this switch the module is taken without asking whether its pipeline is ready;
    // pica_vk_draw chooses the pipeline later.
    if (g_sw.sync_pipes) return m;
    const PicaPipelineEntry* e = pica_vk_pipeline(*key, false, false);
    // An acquire load, so the entry's other fields are not read ahead of the flag.
    if (e && e->ready.load(std::memory_order_acquire)) return m;
    // With the first specialisation word at 0 there is no second lookup. Otherwise a ready
    // pipeline for the generic key is enough to use the module while the exact one is still
    // missing.
    if (key->w[pica_vk_spec_first] == 0) return VK_NULL_HANDLE;
    const PicaPipelineEntry* g = pica_vk_pipeline(pica_vk_generic_key(*key), false, true);
    return g && g->ready.load(std::memory_order_acquire) ? m : VK_NULL_HANDLE;
}

// Bytes per component: types 0 and 1 take one, type 2 two and type 3 four. The alignment checks in
// pica_vk_raw_layout rely on the same sizes.
u32 element_size(u32 type) {
    return type <= 1 ? 1 : type == 2 ? 2 : 4;
}

}  // namespace

// Expands a strip (1) or fan (2) into separate triangles and cuts any other topology to whole
// ones; out must have the room, as its length is not checked. Five strip vertices give 0 1 2, 2 1
// 3, 2 3 4: odd triangles swap their first two corners to keep the winding. Four fan vertices give
// 0 1 2, 0 2 3, and a list of 8 keeps 6.
u32 pica_vk_list_sequence(u32 topology, u32 n, u32* out) {
    if (n < 3) return 0;
    u32 k = 0;
    if (topology == 1) {
        for (u32 i = 2; i < n; i++) {
            const bool even = (i & 1) == 0;
            out[k++] = even ? i - 2 : i - 1;
            out[k++] = even ? i - 1 : i - 2;
            out[k++] = i;
        }
    } else if (topology == 2) {
        for (u32 i = 2; i < n; i++) {
            out[k++] = 0;
            out[k++] = i - 1;
            out[k++] = i;
        }
    } else {
        for (k = 0; k < n / 3 * 3; k++) out[k] = k;
    }
    return k;
}

// Works out whether the attribute bytes can be copied from guest memory as they lie, to be decoded
// by the vertex shader. Any refusal makes the caller fetch on the CPU instead. It runs in three
// steps: check each entry and widen its loader's byte range, pack the ranges one after another,
// then turn each entry into an offset within the packed copy.
PicaVkRawRefusal pica_vk_raw_layout(const PicaFetchEntry* plan, int entries, const PicaVec4* defaults, int attributes,
                                    const u32* fetch, u32 unique, PicaVkRawLayout* out) {
    if (entries < 0 || attributes > 12 || attributes < 0 || unique == 0) return raw_no_plan;
    u32 lo = fetch[0], hi = fetch[0];
    for (u32 k = 1; k < unique; k++) {
        lo = std::min(lo, fetch[k]);
        hi = std::max(hi, fetch[k]);
    }
    // The copy covers each vertex from lo to hi, used or not, so scattered indices would copy
    // mostly waste. Two vertices at indices 0 and 200 span 201, over the limit of 4 * 2 + 64 = 72,
    // and are refused.
    if (u64(hi) - lo + 1 > 4 * u64(unique) + 64) return raw_span;
    std::memset(out, 0, sizeof *out);
    out->min_index = lo;
    out->max_index = hi;
    // Per loader: the byte range its entries read, in 64 bits (an entry
    // whose vertices wrap past 4 GiB lies outside guest memory).
    u64 start[pica_loader_count], end[pica_loader_count];
    bool used[pica_loader_count] = {};
    u32 seen = 0;
    for (int i = 0; i < entries; i++) {
        const PicaFetchEntry& e = plan[i];
        // An attribute may appear once only, since out->fa has one row for each. The loader check
        // keeps the arrays below in bounds.
        if (e.attribute >= 12 || e.loader >= pica_loader_count || (seen >> e.attribute) & 1) return raw_entry;
        seen |= 1u << e.attribute;
        // If address and stride are both multiples of the component size, the element is aligned
        // at each vertex, so one test covers them all.
        if (e.type == 2 && ((e.address | e.stride) & 1)) return raw_entry;
        if (e.type == 3 && ((e.address | e.stride) & 3)) return raw_entry;
        const u64 first = u64(e.address) + u64(lo) * e.stride;
        // One past the last byte used. For three floats at stride 12 and indices 2 to 5, first is
        // address + 24 and last is address + 60 + 12.
        const u64 last = u64(e.address) + u64(hi) * e.stride + element_size(e.type) * e.components;
        if (!used[e.loader]) {
            used[e.loader] = true;
            start[e.loader] = first;
            end[e.loader] = last;
        } else {
            start[e.loader] = std::min(start[e.loader], first);
            end[e.loader] = std::max(end[e.loader], last);
        }
    }
    u64 packed = 0;
    for (u32 l = 0; l < pica_loader_count; l++) {
        if (!used[l]) continue;
        // Widened to whole words at both ends, which keeps each packed range on a 4-byte boundary.
        // Bytes 0x1002 to 0x1009 become start 0x1000 and length 12.
        const u64 s = start[l] & ~u64(3);
        const u64 len = (end[l] - s + 3) & ~u64(3);
        // Buffers far apart in one loader would ask for more room than the
        // draw's batch has: the CPU fetch reads only what the vertices use.
        if (packed + len > pica_vk_raw_limit) return raw_too_large;
        // The 4 GiB test must come first: the cast to u32 would otherwise fold a high address back
        // onto a valid low one.
        if (s + len > (u64(1) << 32) || !guest_mem_range(u32(s), len)) {
            if (g_outside_lines < line_limit) {
                g_outside_lines++;
                pica_printf(
                    "pica_vk: vertex attributes at %08llx (%llu bytes) lie outside guest memory, fetched "
                    "on the CPU%s\n",
                    static_cast<unsigned long long>(s), static_cast<unsigned long long>(len),
                    g_outside_lines == line_limit ? " (no more of these)" : "");
            }
            return raw_outside_guest;
        }
        // packed is the running total, so each range starts where the one before it ended.
        PicaVkRawRange& r = out->range[out->ranges++];
        r = {l, u32(s), u32(len), u32(packed)};
        packed += len;
    }
    out->bytes = u32(packed);
    for (int i = 0; i < entries; i++) {
        const PicaFetchEntry& e = plan[i];
        // Always found: this entry marked its loader as used above, and each used loader was given
        // one range.
        const PicaVkRawRange* r = nullptr;
        for (u32 k = 0; k < out->ranges; k++)
            if (out->range[k].loader == e.loader) r = &out->range[k];
        // Offsets start at vertex lo, not 0, which is why pica_vk_draw subtracts min_index from
        // the raw indices.
        const u64 at = u64(e.address) + u64(lo) * e.stride - r->start;
        out->fa[e.attribute][0] = r->packed + u32(at);
        out->fa[e.attribute][1] = e.stride;
        // The type sits in the low bits, the component count from bit 4, and 0x100 marks a row
        // that has data. Attributes outside the plan keep the zero row from the memset.
        out->fa[e.attribute][2] = u32(e.type) | u32(e.components) << 4 | 0x100;
    }
    for (int i = 0; i < 12; i++) {
        // Rows past the attribute count get 0, 0, 0, 1.
        const PicaVec4 d = i < attributes ? defaults[i] : PicaVec4{{0, 0, 0, 1}};
        std::memcpy(out->fdef[i], &d, 16);
    }
    return raw_ok;
}

// Answers 0 only when the interpreter is ruled out and the translated module or its pipeline is
// not there yet. It makes the same checks as translated_module, without the timing, so the two
// must change together.
int pica_vk_draw_ready() {
    if (!pica_vk_no_gpu_interp) return 1;
    // Still answers 1, so the draw goes ahead and pica_vk_draw itself counts it as skipped. The
    // target is bound before the key is made, because the key depends on it.
    if (pica_vk_bind_target() != 0) return 1;
    read_switches();
    const VkShaderModule m = vsgen_module_vulkan(pica_vk_dev.dev);
    if (!m) return 0;
    PicaPipelineKey key;
    pica_vk_pipeline_key(&key, m, 1);
    if (g_sw.sync_pipes) return 1;
    const PicaPipelineEntry* e = pica_vk_pipeline(key, false, false);
    if (e && e->ready.load(std::memory_order_acquire)) return 1;
    if (key.w[pica_vk_spec_first] == 0) return 0;
    const PicaPipelineEntry* g = pica_vk_pipeline(pica_vk_generic_key(key), false, true);
    return g && g->ready.load(std::memory_order_acquire) ? 1 : 0;
}

// Vertices that are not null were shaded on the CPU; null means the GPU shades. slots[k] names the
// slot of unique vertex k, fetch[k] its vertex number in guest memory, and index holds slots.
// Nothing is collected until all the data has found room, and each early return counts the draw as
// skipped or dropped.
void pica_vk_draw(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                  u32 count, u32 topology) {
    read_switches();
    PicaVkDrawStats& st = pica_vk_draw_stats;
    const u32* r = pica_regs.reg;
    // 1. The game view's decisions (the front asked pica_ov_skip_draw).
    PicaVkView view;
    if (pica_vk_view_adjust(r, vertices, slots, unique, &view) != 0) {
        st.skipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Logged before the mirror below replaces the scale and offset, so the line shows the view's
    // own values.
    if (g_sw.mslog) mslog_append(r, view, count);
    // 3. A bar's mirrored copy.
    if (f32 mx = 0; pica_ov_mirror(&mx)) {
        view.scale_x = -1, view.scale_y = 1, view.offset_x = mx, view.offset_y = 0;
    }
    // Must come before the list is expanded: g_sequence has a fixed size and pica_vk_list_sequence
    // does not check it.
    count = std::min(count, pica_draw_vertex_limit);
    unique = std::min(unique, pica_draw_vertex_limit);
    const bool cpu = vertices != nullptr;
    PicaVkBatch& b = pica_vk_batch;
    // Compared again before the pipeline choice to learn whether this draw was retried.
    const u64 retried_before = st.retried.load(std::memory_order_relaxed);

    u32 elements = 0;
    bool planned = false;
    VkShaderModule module = cpu ? pica_vk_vs_passthrough : VK_NULL_HANDLE;
    bool raw = false;
    PicaVkRawLayout layout;
    u32 attributes = 0, attr_bytes = 0;
    u32 fa[12][4] = {};
    f32 fdef[12][4] = {};

    PicaPipelineKey key;
    bool key_made = false;  // the translated module's key, from the registers as they are
    VkDeviceSize vertex_off = 0, attr_off = 0, vs_off = 0, index_off = 0, draw_off = 0;
    PicaVkUnitBinding units[3];
    bool sampled_target = false;
    bool fitted = false;
    // A failed allocation continues to the second attempt, which starts with a new batch. A second
    // failure leaves fitted false and the draw is dropped.
    for (int attempt = 0; attempt < 2 && !fitted; attempt++) {
        if (attempt) {
            pica_vk_end_batch();
            forget_blocks();
        }
        // 5. The target.
        if (pica_vk_bind_target() != 0) {
            st.skipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (!planned) {
            // The triangle list, slot map and vertex path do not depend on the batch, so a retry
            // reuses them and the path counters move once per draw.
            planned = true;
            // 6. The triangle list.
            elements = pica_vk_list_sequence(topology, count, g_sequence);
            if (elements == 0) {
                st.skipped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // 7. The slot map.
            for (u32 k = 0; k < unique; k++) g_slot_map[slots[k] & (pica_vk_slot_map_size - 1)] = k;
            // The shader's tables have 12 rows; a larger count is cut here, and the CPU fetch
            // below drops the surplus.
            attributes = u32(std::clamp(pica_vtx_attr_count(), 0, 12));
            // 8. The vertex path.
            if (!cpu) {
                const VkShaderModule translated = translated_module(&key);
                key_made = translated != VK_NULL_HANDLE;
                module = translated ? translated : pica_vk_vs_interp;
                // The interpreter is not offered raw bytes: it gets the uniform layout of four
                // floats per attribute set up below.
                if (translated && !g_sw.cpu_fetch) {
                    PicaFetchEntry plan[pica_fetch_limit];
                    PicaVec4 defaults[pica_attr_limit];
                    const int entries = pica_vtx_fetch_plan(plan, defaults);
                    raw = pica_vtx_attr_count() <= 12 &&
                          pica_vk_raw_layout(plan, entries, defaults, pica_vtx_attr_count(), fetch, unique, &layout) ==
                              raw_ok;
                }
                if (raw) {
                    std::memcpy(fa, layout.fa, sizeof fa);
                    std::memcpy(fdef, layout.fdef, sizeof fdef);
                    attr_bytes = layout.bytes;
                } else {
                    // Each vertex is one row of 16-byte vectors. With 3 attributes, attribute 2
                    // starts at byte 32 and repeats every 48. 0x143 is 0x100 for data present, 4
                    // components and type 3.
                    for (u32 i = 0; i < 12; i++) {
                        fa[i][0] = i * 16;
                        fa[i][1] = attributes * 16;
                        fa[i][2] = 0x143;
                    }
                    attr_bytes = unique * attributes * 16;
                }
                (translated ? st.translated : st.interpreted).fetch_add(1, std::memory_order_relaxed);
                (raw ? st.raw_fetches : st.cpu_fetches).fetch_add(1, std::memory_order_relaxed);
            } else {
                st.cpu_shaded.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // 9. The uniform blocks.
        if (!cpu) fill_vs_block(g_vs_scratch, attributes, fa, fdef, view);
        // 10. Room in the stream buffers, in this order.
        u8* vertex_dst = nullptr;
        u8* attr_dst = nullptr;
        if (cpu) {
            vertex_dst =
                pica_vk_stream_alloc(stream_vertex, VkDeviceSize(unique) * sizeof(PicaVertex), 16, &vertex_off);
            if (!vertex_dst) continue;
        } else {
            // At least 16 bytes, since Vulkan does not allow an empty buffer range; the record
            // further down binds the same minimum.
            attr_dst = pica_vk_stream_alloc(stream_storage_b, std::max<u32>(attr_bytes, 16), 256, &attr_off);
            if (!attr_dst) continue;
            if (!place_block(&g_vs_block, g_vs_scratch, &vs_off, &st.vs_blocks)) continue;
        }
        u32* index_dst = reinterpret_cast<u32*>(pica_vk_stream_alloc(stream_index, elements * 4ull, 4, &index_off));
        if (!index_dst) continue;
        if (!place_draw_block(&draw_off, &st.draw_blocks)) continue;
        // 11. The texture units (they add their own time to the texture time).
        if (pica_vk_texture_units(r, units, &sampled_target) != 0) continue;
        // 12. The tables, the program, then the data.
        if (b.tables_version != i64(pica_tables.generation)) {
            // One copy starting at lighting has to run on into fog, so the two must stay adjacent.
            static_assert(offsetof(PicaTables, fog) == 0x6000, "one block");
            if (!place_kept_block(&g_kept_lut, pica_tables.lighting, pica_tables.generation, stream_storage_a,
                                  &g_lut_buffer, &g_lut_offset, &st.lut_blocks))
                continue;
            // Noted only after the tables were placed, so a failed attempt places them again.
            b.tables_version = pica_tables.generation;
        }
        if (!cpu && b.program_version != i64(pica_shader.generation)) {
            // The descriptors must directly follow the program words, as a single copy takes both.
            static_assert(offsetof(PicaShaderUnit, descriptors) == pica_program_words * 4, "one block");
            if (!place_kept_block(&g_kept_prog, pica_shader.program, pica_shader.generation, stream_storage_c,
                                  &g_prog_buffer, &g_prog_offset, &st.prog_blocks))
                continue;
            b.program_version = pica_shader.generation;
        }
        if (cpu) {
            PicaVertex* dst = reinterpret_cast<PicaVertex*>(vertex_dst);
            if (view_is_plain(view) && !view.panel.on) {
                for (u32 k = 0; k < unique; k++) dst[k] = vertices[slots[k]];
            } else {
                // The view is applied in ordinary memory, so that the mapped stream is written
                // once and not read back.
                g_copied.resize(unique);
                for (u32 k = 0; k < unique; k++) g_copied[k] = vertices[slots[k]];
                pica_vk_view_apply(view, g_copied.data(), unique);
                std::memcpy(dst, g_copied.data(), unique * sizeof(PicaVertex));
            }
        } else if (raw) {
            for (u32 k = 0; k < layout.ranges; k++) {
                const PicaVkRawRange& rr = layout.range[k];
                // The layout keeps guest addresses rather than pointers, so the range is looked up
                // again here.
                const u8* src = guest_mem_range(rr.start, rr.bytes);
                if (src) {
                    std::memcpy(attr_dst + rr.packed, src, rr.bytes);
                } else {
                    // Zeros keep the shader from reading whatever an earlier use left in this
                    // room.
                    std::memset(attr_dst + rr.packed, 0, rr.bytes);
                }
            }
        } else {
            const u32 full = u32(std::max(pica_vtx_attr_count(), 0));
            if (full == attributes) {
                pica_vtx_fetch(fetch, unique, reinterpret_cast<PicaVec4*>(attr_dst));
            } else {
                // More than 12 attributes: the stage reads the first 12.
                g_fetched.resize(size_t(unique) * full);
                pica_vtx_fetch(fetch, unique, g_fetched.data());
                for (u32 k = 0; k < unique; k++)
                    std::memcpy(attr_dst + size_t(k) * attributes * 16, &g_fetched[size_t(k) * full], attributes * 16);
            }
        }
        // The same mask as when the map was filled, or the entries would not be found again.
        const u32 mask = pica_vk_slot_map_size - 1;
        if (raw) {
            const u32 lo = layout.min_index;
            for (u32 k = 0; k < elements; k++) {
                u32 pos = g_slot_map[index[g_sequence[k]] & mask];
                // g_slot_map is not cleared between draws, so a slot this draw did not fill may
                // hold a position past unique; vertex 0 then stands in.
                if (pos >= unique) pos = 0;
                // The raw copy begins at vertex min_index: with lo 100, vertex 103 becomes index
                // 3. The other paths pack unique vertices tightly and use the position itself.
                index_dst[k] = fetch[pos] - lo;
            }
        } else {
            for (u32 k = 0; k < elements; k++) {
                const u32 pos = g_slot_map[index[g_sequence[k]] & mask];
                index_dst[k] = pos < unique ? pos : 0;
            }
        }
        fitted = true;
        // This count also makes the pipeline key below be built again.
        if (attempt) st.retried.fetch_add(1, std::memory_order_relaxed);
    }
    if (!fitted) {
        st.dropped_room.fetch_add(1, std::memory_order_relaxed);
        if (g_drop_lines < line_limit) {
            g_drop_lines++;
            pica_printf("pica_vk: draw does not fit an empty batch, dropped%s\n",
                        g_drop_lines == line_limit ? " (no more of these)" : "");
        }
        return;
    }
    PicaVkTarget* colour = pica_vk_colour_target;
    PicaVkTarget* depth = pica_vk_depth_target;
    const u32 s = u32(pica_vk_scale);
    // The viewport (a zero or odd one draws nothing).
    const f32 vw = f32(s) * 2 * pica_f24_to_f32(r[pica_reg_viewport_half_w]);
    const f32 vh = f32(s) * 2 * pica_f24_to_f32(r[pica_reg_viewport_half_h]);
    // Written as a negated range test so that a NaN size fails it too.
    if (!(vw > 0 && vh > 0 && vw <= 32768 && vh <= 32768)) {
        st.skipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // 13. The pipeline.
    // The key depends on the depth target bound: made again after a retry.
    if (!key_made || st.retried.load(std::memory_order_relaxed) != retried_before)
        pica_vk_pipeline_key(&key, module, cpu ? 0 : 1);
    // The at-once right is asked for only here, so skipped or dropped draws do not touch the
    // target's frame count.
    const VkPipeline pipeline = pica_vk_choose_pipeline(key, at_once_for(colour), colour->addr);
    if (!pipeline) {
        st.skipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // 14. Pass breaks.
    if (sampled_target ||
        (depth && depth->depth_gen == b.recording && depth->depth_with && depth->depth_with != colour)) {
        // A draw that samples a target, or shares a depth buffer already used with another colour
        // target, needs the collected draws recorded ahead of it.
        pica_vk_record_passes();
        // A flush wanted by the kick waits for this point, where the pass has to break anyway.
        if (b.flush_wanted && b.pair <= pair_flush_limit) pica_vk_flush_pair();
    }
    if (depth) {
        // Stored after the test above, which must see the previous draw's pairing and not this
        // one's.
        depth->depth_gen = b.recording;
        depth->depth_with = colour;
    }
    // 15. The record.
    DrawRecord rec{};
    rec.colour = colour;
    rec.depth = depth;
    rec.pipeline = pipeline;
    const u32 vp = r[0x068];
    // A signed 10-bit position, sign-extended by the shifts: 0x3FF is -1, which becomes -2 at
    // scale 2.
    rec.viewport[0] = f32(s) * f32(i32(vp << 22) >> 22);
    rec.viewport[1] = f32(s) * f32(i32((vp >> 16) << 22) >> 22);
    rec.viewport[2] = vw;
    rec.viewport[3] = vh;
    f32 range[2] = {0, 1};
    pica_neighbour_depth_push(range);
    rec.viewport[4] = range[0];
    rec.viewport[5] = range[1];
    i32 sc[4] = {0, 0, i32(s * colour->width), i32(s * colour->height)};
    if (r[0x065] & 3) {
        const u32 x0 = r[0x066] & 0x3FF, y0 = (r[0x066] >> 16) & 0x3FF;
        // The second corner is inclusive and held inside the target. From 10 to 19 at scale 2, the
        // offset is 20 and the size 2 * (19 - 10 + 1) = 20. A corner before the first gives size
        // 0, where the unsigned subtraction would wrap.
        const u32 x1 = std::min(r[0x067] & 0x3FF, colour->width - 1);
        const u32 y1 = std::min((r[0x067] >> 16) & 0x3FF, colour->height - 1);
        sc[0] = i32(s * x0);
        sc[1] = i32(s * y0);
        sc[2] = x1 < x0 ? 0 : i32(s * (x1 - x0 + 1));
        sc[3] = y1 < y0 ? 0 : i32(s * (y1 - y0 + 1));
    }
    pica_vk_view_hud_clip(view, r, s, sc);
    // Vulkan forbids negative scissor offsets, and the clip before this may change any of the four
    // values.
    rec.scissor_x = std::max(sc[0], 0);
    rec.scissor_y = std::max(sc[1], 0);
    rec.scissor_w = u32(std::max(sc[2], 0));
    rec.scissor_h = u32(std::max(sc[3], 0));
    const u32 bc = r[0x103];
    // One byte per channel from the lowest up: 0x80 becomes 128 / 255, about 0.502.
    for (u32 c = 0; c < 4; c++) rec.blend[c] = f32((bc >> (8 * c)) & 0xFF) / 255.0f;
    PicaDepthStencilState ds;
    pica_vk_depth_stencil_state(&ds);
    rec.cull_mode = ds.cull_mode;
    rec.depth_op = ds.depth_op;
    rec.depth_test = ds.depth_test;
    rec.depth_write = ds.depth_write;
    rec.storage_fetch = cpu ? 0 : 1;
    rec.stencil_test = ds.stencil_test;
    rec.stencil_ref = ds.stencil_ref;
    rec.stencil_compare_mask = ds.stencil_compare_mask;
    rec.stencil_write_mask = ds.stencil_write_mask;
    rec.stencil_op = ds.stencil_op;
    rec.stencil_fail = ds.stencil_fail;
    rec.stencil_depth_fail = ds.stencil_depth_fail;
    rec.stencil_pass = ds.stencil_pass;
    const VkBuffer uniform = b.streams[stream_uniform].buffer;
    rec.buffers[0] = {uniform, draw_off, pica_vk_draw_block_bytes};
    rec.buffers[1] = {g_lut_buffer, g_lut_offset, pica_vk_lut_bytes};
    // A CPU-shaded draw placed no vertex block, attributes or program, yet slots 2 to 4 still name
    // existing buffers at offset 0, so each binding has something behind it.
    rec.buffers[2] = {uniform, cpu ? 0 : vs_off, pica_vk_vs_block_bytes};
    rec.buffers[3] = {cpu ? b.streams[stream_storage_c].buffer : g_prog_buffer, cpu ? 0 : g_prog_offset,
                      pica_vk_prog_bytes};
    rec.buffers[4] = {b.streams[stream_storage_b].buffer, cpu ? 0 : attr_off, std::max<VkDeviceSize>(attr_bytes, 16)};
    for (u32 u = 0; u < 3; u++) rec.images[u] = {units[u].sampler, units[u].view, VkImageLayout(units[u].layout)};
    rec.vertex_offset = vertex_off;
    rec.index_offset = index_off;
    rec.index_count = elements;
    pica_vk_target_drawn(colour);
    pica_vk_collect_draw(rec);
    st.collected.fetch_add(1, std::memory_order_relaxed);
    // Counts vertex or attribute bytes plus 4 for each index; the uniform, table and program
    // blocks are left out.
    st.bytes.fetch_add((cpu ? u64(unique) * sizeof(PicaVertex) : attr_bytes) + u64(elements) * 4,
                       std::memory_order_relaxed);
    pica_vk_stats.draws.fetch_add(1, std::memory_order_relaxed);
    pica_vk_stats.vertices.fetch_add(unique, std::memory_order_relaxed);
    pica_vk_stats.indices.fetch_add(elements, std::memory_order_relaxed);
    // 16. The kick.
    if (g_sw.kick && b.open) {
        b.draws_since_flush++;
        // At the default of 200 draws the flush is only wanted and waits for the next pass break.
        // If none has come by 800 draws, it happens here.
        if (b.draws_since_flush >= g_sw.kick && b.pair <= pair_flush_limit) {
            if (b.draws_since_flush >= 4 * g_sw.kick) {
                pica_vk_flush_pair();
            } else {
                b.flush_wanted = true;
            }
        }
    }
}

// Returns the file to its state before the first draw but keeps the slot buffers and their
// last_batch marks, so slots still in use stay protected.
void pica_vk_draw_forget_for_test() {
    g_sw = Switches{};
    forget_blocks();
    g_lut_offset = g_prog_offset = 0;
    g_lut_buffer = g_prog_buffer = VK_NULL_HANDLE;
    g_kept_lut.current = g_kept_prog.current = -1;
    // Generations are compared as i64, so -1 matches none and both blocks are placed anew.
    pica_vk_batch.tables_version = pica_vk_batch.program_version = -1;
    for (AtOnce& a : g_at_once) a = AtOnce{};
    g_drop_lines = g_outside_lines = 0;
    g_ms_len = g_ms_frame = 0;
    g_ms_open = false;
    PicaVkDrawStats& st = pica_vk_draw_stats;
    // Listed by hand: a counter added to the stats must be added here to be cleared.
    for (std::atomic<u64>* c :
         {&st.collected, &st.dropped_room, &st.skipped, &st.draw_blocks, &st.vs_blocks, &st.lut_blocks, &st.prog_blocks,
          &st.retried, &st.cpu_shaded, &st.translated, &st.interpreted, &st.raw_fetches, &st.cpu_fetches, &st.bytes,
          &st.vsgen_slow, &st.vsgen_slow_us})
        c->store(0);
}

// Destroys the slot buffers that were made and restores each KeptBlocks with its size, so a later
// draw can create them again. The GPU must have finished with the batches that used them.
void pica_vk_draw_release() {
    for (KeptBlocks* k : {&g_kept_lut, &g_kept_prog}) {
        if (k->made && !k->failed) pica_vk_destroy_stream_buffer(&k->buffer);
        *k = KeptBlocks{k->bytes};
    }
    g_lut_buffer = g_prog_buffer = VK_NULL_HANDLE;
}

// Gives -1 when nothing is kept or when the last tables went into the batch's stream buffer
// instead of a slot.
int pica_vk_draw_lut_slot_for_test() {
    if (g_kept_lut.current < 0 || g_lut_buffer != g_kept_lut.buffer.buffer) return -1;
    return g_kept_lut.current;
}
