// The collected draws recorded as passes: grouped by colour target, split
// where the depth target changes, with only the dynamic state that changed.
#include "render_vk/targets/record.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "guest/kernel/kernel_diag.h"
#include "platform/system.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/modes.h"
#include "render_vk/pica_vk.h"
#include "render_vk/pipelines/builtin.h"
#include "render_vk/pipelines/table.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "video/vk/diag.h"
#include "video/vk/dynamic.h"
#include "video/vk/push.h"
#include "video/vk/setup.h"

using namespace vkfn;

namespace {

// The record list starts at this many entries and doubles from there.
constexpr u32 first_capacity = 4096;
constexpr u32 evtrace_pass = 19;

// Only the first g_count entries are live. The vector keeps its size when the count goes back to
// zero, so later draws reuse the storage.
std::vector<DrawRecord> g_draws;
u32 g_count = 0;
// One flag per collected draw, set once it is recorded. uses_depth reads it too, so a pass looks
// only at draws still to come.
std::vector<u8> g_done;
u64 g_pass_total = 0;
u32 g_half = 0;  // VXN_VK_DBG=half's running counter
// -1 until the environment is read, then 0 or 1.
int g_nocull = -1, g_loadstore = -1;

// The last dynamic state set on the draw command buffer.
struct DynamicCache {
    // These values count only while pica_vk_batch.dynamic_valid is set; otherwise
    // pica_vk_record_draw sets the state again without trusting them.
    f32 viewport[6];
    i32 scissor[4];
    f32 blend[4];
    i32 cull, depth_op, stencil_op, stencil_fail, stencil_depth_fail, stencil_pass;
    u8 depth_test, depth_write, stencil_test, ref, compare_mask, write_mask;
} g_dyn;

bool nocull() {
    if (g_nocull < 0) g_nocull = plat::env_get("VXN_VK_NOCULL") != nullptr;
    return g_nocull != 0;
}

bool depth_loadstore() {
    if (g_loadstore < 0) g_loadstore = plat::env_get("VXN_VK_DEPTH_LOADSTORE") != nullptr;
    return g_loadstore != 0;
}

// Makes the attachment writes of earlier passes visible to the next pass, both as attachments and
// as textures its shaders sample. A global memory barrier is enough because the attachments stay
// in the GENERAL layout, so there is no transition to name.
void pass_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                       VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                       VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                             VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         0, 1, &mb, 0, nullptr, 0, nullptr);
}

// Whether the pass for T and D from record j on uses depth.
bool uses_depth(u32 j, const PicaVkTarget* t, const PicaVkTarget* d) {
    for (u32 k = j; k < g_count; k++) {
        const DrawRecord& r = g_draws[k];
        if (g_done[k] || r.colour != t) continue;
        // A different depth target is where pica_vk_record_passes splits, so the draws from here
        // on belong to a later pass and must not decide this one's load and store operations.
        if (r.depth != d) return false;
        if (r.depth_test || r.depth_write || r.stencil_test) return true;
    }
    return false;
}

struct OpenPass {
    bool open = false;
    const PicaVkTarget* depth = nullptr;
    // The timing slot in the batch set, or -1 when the pass is not timed.
    int slot = -1;
    bool render_pass = false;
};

// Does nothing when no pass is open, which lets the recording loop call it before its first pass.
// The end command must match the kind of begin, hence the render_pass flag.
void end_pass(OpenPass& p) {
    if (!p.open) return;
    const VkCommandBuffer cb = pica_vk_batch.draw;
    if (p.render_pass)
        vkCmdEndRenderPass(cb);
    else
        vkCmdEndRendering(cb);
    BatchSet& s = pica_vk_sets[pica_vk_batch.set];
    // Slot n owns queries 2n+2 and 2n+3: slot 0 uses 2 and 3, and the last one, 47, uses 96 and
    // 97, which just fits the 98 queries of a pool.
    if (p.slot >= 0)
        pvk::vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, s.timestamps, u32(2 * p.slot + 3));
    p = OpenPass{};
}

void begin_pass(OpenPass& p, PicaVkTarget* t, PicaVkTarget* d, u32 j) {
    const VkCommandBuffer cb = pica_vk_batch.draw;
    // Recorded before the pass opens; the caller has already ended the previous one.
    pass_barrier(cb);
    const bool depth = d && uses_depth(j, t, d);
    pica_vk_stats.passes.fetch_add(1, std::memory_order_relaxed);
    if (!depth) pica_vk_stats.passes_without_depth.fetch_add(1, std::memory_order_relaxed);
    // When no draw of the pass tests or writes depth or stencil, the depth attachment stays bound
    // but its contents are neither loaded nor stored, only preserved. This needs the device's
    // support, and VXN_VK_DEPTH_LOADSTORE turns it off.
    const bool none = !depth && video_load_store_none && !depth_loadstore();
    const VkAttachmentLoadOp load = none ? VK_ATTACHMENT_LOAD_OP_NONE_EXT : VK_ATTACHMENT_LOAD_OP_LOAD;
    const VkAttachmentStoreOp store = none ? VK_ATTACHMENT_STORE_OP_NONE : VK_ATTACHMENT_STORE_OP_STORE;
    BatchSet& s = pica_vk_sets[pica_vk_batch.set];
    p.slot = -1;
    // Passes after the 48th of a batch go untimed; without this check the slot would run past
    // pass_depth and the query pool.
    if (s.timestamps && s.pass_count < pica_vk_timed_pass_limit) {
        p.slot = s.pass_count++;
        s.pass_depth[p.slot] = depth;
        pvk::vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, s.timestamps, u32(2 * p.slot + 2));
    }
    const u32 sc = u32(pica_vk_scale), w = t->width * sc, h = t->height * sc;
    if (video_vk11_mode) {
        const VkRenderPass pass = video_vk_render_pass(
            VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_LOAD,
            d ? VkFormat(pica_vk_depth_format) : VK_FORMAT_UNDEFINED, pica_vk_depth_stencil != 0, load, store);
        if (pass) video_vk_begin_pass(cb, pass, t->view, d ? d->view : VK_NULL_HANDLE, u64(w) | u64(h) << 32, nullptr);
        p.render_pass = true;
    } else {
        VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        colour.imageView = t->view;
        colour.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingAttachmentInfo z{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        if (d) {
            z.imageView = d->view;
            z.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            z.loadOp = load;
            z.storeOp = store;
        }
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = {{0, 0}, {w, h}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &colour;
        ri.pDepthAttachment = d ? &z : nullptr;
        // Depth and stencil share one image, so the same attachment description, with the same
        // load and store operations, serves both.
        ri.pStencilAttachment = d && pica_vk_depth_stencil ? &z : nullptr;
        vkCmdBeginRendering(cb, &ri);
        p.render_pass = false;
    }
    p.open = true;
    p.depth = d;
    g_pass_total++;
    // Labels the pass for crash diagnosis. The total was advanced just above, so the first pass
    // carries number 1.
    if (video_vk_set_checkpoint) {
        video_vk_set_checkpoint(
            cb, reinterpret_cast<void*>(uintptr_t(video_checkpoint(checkpoint_game_pass, u32(g_pass_total)))));
        video_vk_note_pass(u32(g_pass_total), t->addr, t->width, t->height, u32(t->format), d ? d->addr : 0,
                           pica_vk_scale);
    }
    kernel_evtrace(evtrace_pass, t->addr, t->width << 16 | t->height);
    if (pica_hw_vk_trace())
        pica_printf("vk: pass %08x %ux%u fmt%d depth %08x\n", t->addr, t->width, t->height, t->format, d ? d->addr : 0);
}

// Compares bytes, not values: 0.0 and -0.0 count as different, which costs one redundant set
// command and never misses a change.
template <typename T>
bool differs(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) != 0;
}

}  // namespace

// Maps the PICA comparison order (never, always, equal, not equal, less, less or equal, greater,
// greater or equal) to VkCompareOp numbers: 4, less, becomes 1, and 6, greater, becomes 4. Higher
// input bits are ignored.
i32 pica_vk_compare_op(u32 pica) {
    static constexpr i32 ops[8] = {0, 7, 2, 5, 1, 3, 4, 6};
    return ops[pica & 7];
}

void pica_vk_depth_stencil_state(PicaDepthStencilState* out) {
    const u32* r = pica_regs.reg;
    const PicaVkTarget* d = pica_vk_depth_target;
    *out = PicaDepthStencilState{};
    // Without a bound depth target, or with the low two bits of both access registers clear, depth
    // and stencil tests stay off whatever their own enable bits say.
    const bool access = d && ((r[0x114] & 3) || (r[0x115] & 3));
    const u32 cull = r[0x040] & 3;
    // The numbering is swapped against Vulkan's: 1 becomes back-face culling (2) and 2 becomes
    // front-face culling (1). The values 0 and 3 cull nothing.
    out->cull_mode = nocull() ? 0 : cull == 1 ? 2 : cull == 2 ? 1 : 0;
    const u32 depth = r[pica_reg_depth_colour_mask];
    out->depth_op = pica_vk_compare_op((depth >> 4) & 7);
    if (access) {
        out->depth_test = depth & 1;
        out->depth_write = (depth >> 12) & 1;
        // Vulkan writes depth only while the depth test is on. A word of 0x1000 asks for writes
        // without a test, so it becomes a test that always passes.
        if (out->depth_write && !out->depth_test) {
            out->depth_test = 1;
            out->depth_op = VK_COMPARE_OP_ALWAYS;
        }
    }
    const u32 st = r[pica_reg_stencil_test];
    // Stencil also needs a depth format that has it on the host, and a guest target of format 3.
    out->stencil_test = access && pica_vk_depth_stencil && (st & 1) && d->format == 3;
    out->stencil_op = pica_vk_compare_op((st >> 4) & 7);
    out->stencil_ref = u8(st >> 16);
    out->stencil_compare_mask = u8(st >> 24);
    // With the low two bits of 0x115 clear the stencil test still runs but changes nothing. For a
    // word of 0xFF01FF11 the reference is 1 and both masks are 0xFF, provided those bits are set.
    out->stencil_write_mask = (r[0x115] & 3) ? u8(st >> 8) : 0;
    const u32 op = r[pica_reg_stencil_op];
    // Unlike the comparisons, these codes go through no table: pica_vk_record_draw casts them
    // straight to VkStencilOp.
    out->stencil_fail = i32(op & 7);
    out->stencil_depth_fail = i32((op >> 4) & 7);
    out->stencil_pass = i32((op >> 8) & 7);
}

int pica_vk_depth_target_bound() {
    return pica_vk_depth_target ? 1 : 0;
}

// The static depth, stencil and cull word of a pipeline key: cull mode in
// bits 0-1, depth test 2, depth write 3, the depth compare 4-6 (with the
// test), stencil test 7 and with it the compare 8-10 and the fail, depth
// fail and pass operations 11-13, 14-16 and 17-19; bit 31 marks the word.
u32 pica_vk_static_state_word() {
    PicaDepthStencilState ds;
    pica_vk_depth_stencil_state(&ds);
    // Example: front culling (2), depth test and write on, compare less (1), no stencil gives 2 +
    // 4 + 8 + 0x10 = 0x1E, and 0x8000001E with the mark.
    u32 w = u32(ds.cull_mode) & 3;
    w |= u32(ds.depth_test ? 1 : 0) << 2 | u32(ds.depth_write ? 1 : 0) << 3;
    // Left at zero while the test is off, so that states differing only in an unused comparison
    // share one key. The stencil fields follow the same rule.
    if (ds.depth_test) w |= (u32(ds.depth_op) & 7) << 4;
    if (ds.stencil_test) {
        w |= 1u << 7 | (u32(ds.stencil_op) & 7) << 8 | (u32(ds.stencil_fail) & 7) << 11 |
             (u32(ds.stencil_depth_fail) & 7) << 14 | (u32(ds.stencil_pass) & 7) << 17;
    }
    // The mark keeps the word nonzero even with everything off. The stencil reference and masks
    // are not in it, since they are set on the command buffer in either mode.
    return w | 1u << 31;
}

// Stores a copy of the record, so the caller may reuse its own. Growing moves the list, so no
// reference into it may be held across this call.
void pica_vk_collect_draw(const DrawRecord& record) {
    if (g_count >= g_draws.size()) g_draws.resize(std::max<size_t>(first_capacity, g_draws.size() * 2));
    g_draws[g_count++] = record;
}

u32 pica_vk_collected_draws() {
    return g_count;
}

u64 pica_vk_pass_total() {
    return g_pass_total;
}

void pica_vk_record_passes() {
    // With nothing collected, the recording generation stays as it is too.
    if (!g_count) return;
    g_done.assign(g_count, 0);
    OpenPass pass;
    VkPipeline last = VK_NULL_HANDLE;
    for (u32 i = 0; i < g_count; i++) {
        if (g_done[i]) continue;
        PicaVkTarget* t = g_draws[i].colour;
        // Takes every remaining draw of this colour target, in order. Draws to A, B, A with one
        // depth target become a pass for A holding the first and third, then one for B. Draws to A
        // with depths D1, D2, D1 make three passes, because depth changes are not regrouped.
        for (u32 j = i; j < g_count; j++) {
            if (g_done[j] || g_draws[j].colour != t) continue;
            const DrawRecord& r = g_draws[j];
            if (!pass.open || r.depth != pass.depth) {
                end_pass(pass);
                begin_pass(pass, t, r.depth, j);
                // Makes the first draw of each pass bind its pipeline again.
                last = VK_NULL_HANDLE;
            }
            pica_vk_record_draw(r, &last);
            g_done[j] = 1;
        }
        // Closed here so that the next colour target cannot join this pass: the loop above
        // compares only depth targets.
        end_pass(pass);
    }
    pica_vk_batch.recording++;
    g_count = 0;
}

void pica_vk_record_draw(const DrawRecord& r, VkPipeline* last) {
    // Debug mode 3 drops every second draw, starting with the second. It leaves before any state
    // is set, so the cache still matches the command buffer.
    if (pica_vk_dbg_mode == 3 && (g_half++ & 1)) return;
    PicaVkBatch& b = pica_vk_batch;
    const VkCommandBuffer cb = b.draw;
    // Read once, so that every check below treats the cache the same way; the flag is set only
    // after all the state has been written.
    const bool valid = b.dynamic_valid;
    if (r.pipeline != *last) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline);
        *last = r.pipeline;
    }
    if (!valid || differs(g_dyn.viewport, r.viewport)) {
        const VkViewport v{r.viewport[0], r.viewport[1], r.viewport[2], r.viewport[3], r.viewport[4], r.viewport[5]};
        vkCmdSetViewport(cb, 0, 1, &v);
        std::memcpy(g_dyn.viewport, r.viewport, sizeof r.viewport);
    }
    const i32 scissor[4] = {r.scissor_x, r.scissor_y, i32(r.scissor_w), i32(r.scissor_h)};
    if (!valid || differs(g_dyn.scissor, scissor)) {
        // Debug mode 1 shrinks every scissor to one pixel, while the cache keeps the draw's own
        // rectangle.
        const VkRect2D s = pica_vk_dbg_mode == 1 ? VkRect2D{{0, 0}, {1, 1}}
                                                 : VkRect2D{{r.scissor_x, r.scissor_y}, {r.scissor_w, r.scissor_h}};
        vkCmdSetScissor(cb, 0, 1, &s);
        std::memcpy(g_dyn.scissor, scissor, sizeof scissor);
    }
    if (!valid || differs(g_dyn.blend, r.blend)) {
        pvk::vkCmdSetBlendConstants(cb, r.blend);
        std::memcpy(g_dyn.blend, r.blend, sizeof r.blend);
    }
    // With static state the pipeline itself carries culling, depth and stencil operations, so none
    // of these may be set here.
    if (!pica_vk_static_ds) {
        if (!valid || g_dyn.cull != r.cull_mode) {
            vkCmdSetCullMode(cb, VkCullModeFlags(r.cull_mode));
            g_dyn.cull = r.cull_mode;
        }
        // The same for every draw, so once per valid cache is enough.
        if (!valid) vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
        if (!valid || g_dyn.depth_test != r.depth_test) {
            vkCmdSetDepthTestEnable(cb, r.depth_test);
            g_dyn.depth_test = r.depth_test;
        }
        if (!valid || g_dyn.depth_write != r.depth_write) {
            vkCmdSetDepthWriteEnable(cb, r.depth_write);
            g_dyn.depth_write = r.depth_write;
        }
        if (!valid || g_dyn.depth_op != r.depth_op) {
            vkCmdSetDepthCompareOp(cb, VkCompareOp(r.depth_op));
            g_dyn.depth_op = r.depth_op;
        }
        if (!valid || g_dyn.stencil_test != r.stencil_test) {
            vkCmdSetStencilTestEnable(cb, r.stencil_test);
            g_dyn.stencil_test = r.stencil_test;
        }
        const bool ops_differ = g_dyn.stencil_fail != r.stencil_fail || g_dyn.stencil_pass != r.stencil_pass ||
                                g_dyn.stencil_depth_fail != r.stencil_depth_fail || g_dyn.stencil_op != r.stencil_op;
        // While the stencil test is off, changes are skipped and the cache keeps what the command
        // buffer really holds. A later draw with the test on then sees the difference and sets it.
        // The reference and masks below work the same way.
        if (!valid || (r.stencil_test && ops_differ)) {
            vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VkStencilOp(r.stencil_fail),
                              VkStencilOp(r.stencil_pass), VkStencilOp(r.stencil_depth_fail),
                              VkCompareOp(r.stencil_op));
            g_dyn.stencil_fail = r.stencil_fail, g_dyn.stencil_pass = r.stencil_pass;
            g_dyn.stencil_depth_fail = r.stencil_depth_fail, g_dyn.stencil_op = r.stencil_op;
        }
    }
    if (!valid || (r.stencil_test && g_dyn.ref != r.stencil_ref)) {
        pvk::vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, r.stencil_ref);
        g_dyn.ref = r.stencil_ref;
    }
    if (!valid || (r.stencil_test && g_dyn.compare_mask != r.stencil_compare_mask)) {
        pvk::vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, r.stencil_compare_mask);
        g_dyn.compare_mask = r.stencil_compare_mask;
    }
    if (!valid || (r.stencil_test && g_dyn.write_mask != r.stencil_write_mask)) {
        pvk::vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, r.stencil_write_mask);
        g_dyn.write_mask = r.stencil_write_mask;
    }
    b.dynamic_valid = true;
    // The descriptors: bindings 0, 1, 2-4, and 5-7 when the vertex stage
    // fetches from storage buffers.
    static constexpr u32 buffer_binding[5] = {0, 1, 5, 6, 7};
    static constexpr VkDescriptorType buffer_type[5] = {
        VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    // The descriptor writes point into these arrays, so they must live until the push below. Eight
    // writes is the most: five buffers and three images.
    VkDescriptorBufferInfo bi[5];
    VkDescriptorImageInfo ii[3];
    VkWriteDescriptorSet w[8];
    u32 n = 0;
    // Appends a write for the record's buffer k, where k also picks binding and type: k = 2 is a
    // uniform buffer at binding 5.
    auto buffer = [&](u32 k) {
        bi[k] = {r.buffers[k].buffer, r.buffers[k].offset, r.buffers[k].range};
        w[n] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[n].dstBinding = buffer_binding[k];
        w[n].descriptorCount = 1;
        w[n].descriptorType = buffer_type[k];
        w[n].pBufferInfo = &bi[k];
        n++;
    };
    buffer(0);
    buffer(1);
    for (u32 k = 0; k < 3; k++) {
        ii[k] = {r.images[k].sampler, r.images[k].view, r.images[k].layout};
        w[n] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[n].dstBinding = 2 + k;
        w[n].descriptorCount = 1;
        w[n].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[n].pImageInfo = &ii[k];
        n++;
    }
    if (r.storage_fetch)
        for (u32 k = 2; k < 5; k++) buffer(k);
    // Pushes five writes, or eight when the vertex stage fetches from storage buffers.
    video_vk_push(&pica_vk_sets[b.set].pools, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pica_vk_pipeline_layout, 0, n, w);
    // A draw that fetches its vertices from storage buffers needs no vertex buffer bound.
    if (!r.storage_fetch) {
        const VkBuffer vb = b.streams[stream_vertex].buffer;
        const VkDeviceSize offset = r.vertex_offset;
        pvk::vkCmdBindVertexBuffers(cb, 0, 1, &vb, &offset);
    }
    // The record holds only offsets; the vertex and index buffers are the current set's. Collected
    // draws must therefore be recorded before the batch moves on to another set.
    pvk::vkCmdBindIndexBuffer(cb, b.streams[stream_index].buffer, r.index_offset, VK_INDEX_TYPE_UINT32);
    // Debug mode 2 records all the state but leaves out the draw itself.
    if (pica_vk_dbg_mode != 2) pvk::vkCmdDrawIndexed(cb, r.index_count, 1, 0, 0, 0);
}

void pica_vk_record_reset_for_test() {
    g_count = 0;
    g_pass_total = 0;
    g_half = 0;
    g_nocull = g_loadstore = -1;
    // Swapping with an empty vector gives the memory back, which clear() would not, so the next
    // draw grows the list from first_capacity again.
    std::vector<DrawRecord>().swap(g_draws);
    std::vector<u8>().swap(g_done);
}
