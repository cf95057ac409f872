// Pass and draw recording: the draw appends a DrawRecord to the collected
// list; the list becomes rendering passes on the batch's draw command
// buffer when the batch ends, at a mid-batch flush, or when a draw or a copy
// needs the draws recorded first. Draws are grouped by colour target (in
// their order within it) and split into passes where the depth target
// changes.
//
// Switches: VXN_VK_NOCULL  no face culling; VXN_VK_DEPTH_LOADSTORE  depth
// attachments always load and store (both read once); VXN_VK_TRACE  one
// "vk: pass" line per pass.
#pragma once
#include "render_vk/device/device.h"

struct PicaVkTarget;

struct PicaDepthStencilState {
    i32 cull_mode;  // VkCullModeFlags: 0 none, 1 front, 2 back
    i32 depth_op;   // VkCompareOp
    i32 stencil_op;
    i32 stencil_fail, stencil_depth_fail, stencil_pass;  // VkStencilOp
    u8 depth_test, depth_write, stencil_test, stencil_ref, stencil_compare_mask, stencil_write_mask;
};
// From the PICA registers and the current depth target.
void pica_vk_depth_stencil_state(PicaDepthStencilState* out);
// PICA compare function 0-7 as a VkCompareOp.
i32 pica_vk_compare_op(u32 pica);

struct PicaVkBufferDesc {
    VkBuffer buffer;
    VkDeviceSize offset, range;
};
struct PicaVkImageDesc {
    VkSampler sampler;
    VkImageView view;
    VkImageLayout layout;
};

struct DrawRecord {
    PicaVkTarget* colour;
    PicaVkTarget* depth;  // null: none
    VkPipeline pipeline;
    f32 viewport[6];  // x, y, width, height, min depth, max depth
    i32 scissor_x, scissor_y;
    u32 scissor_w, scissor_h;
    f32 blend[4];
    // The draw's depth, stencil and cull state.
    i32 cull_mode, depth_op;
    u8 depth_test, depth_write, storage_fetch, stencil_test, stencil_ref, stencil_compare_mask, stencil_write_mask;
    i32 stencil_op, stencil_fail, stencil_depth_fail, stencil_pass;
    PicaVkBufferDesc buffers[5];  // bindings 0, 1, 5, 6, 7
    PicaVkImageDesc images[3];    // bindings 2, 3, 4
    u64 vertex_offset, index_offset;
    u32 index_count;
};

// Appends a draw to the collected list (4096 records at first, doubling).
void pica_vk_collect_draw(const DrawRecord& record);
u32 pica_vk_collected_draws();
// Records one draw into the open pass (last: the pipeline bound last in it,
// null at the pass's start; updated when another is bound).
void pica_vk_record_draw(const DrawRecord& record, VkPipeline* last);
// The running pass total (checkpoints and statistics).
u64 pica_vk_pass_total();
// Tests: the switches read again, the list emptied, the counters back.
void pica_vk_record_reset_for_test();

// What a draw's pipeline key takes from the targets: whether a depth target
// is bound now, and the static depth/stencil/cull word (bit 31 set) of the
// static depth/stencil mode.
int pica_vk_depth_target_bound();
u32 pica_vk_static_state_word();
