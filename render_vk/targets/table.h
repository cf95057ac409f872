// Render targets: the game's colour and depth buffers in guest memory kept
// as GPU images at the internal resolution (the handheld's times the scale,
// 1 to 10), in a table of 64. Guest memory gets their pictures back only
// through write-back.
//
// Guest buffers are 8x8 tiles row by row with a Morton order inside each
// tile; row 0 of a target's image holds the guest buffer's last row, and at
// scale s each guest pixel covers an s x s block of the image.
//
// The table belongs to the thread that runs the PICA lists (the GX thread,
// or a game thread running a small list inline). The hand-over with the
// main thread's write-back poll at VBlank is pica_vk_entry_mutex: every
// entry of the renderer's record holds it, the poll only tries it and,
// when it is held, leaves the collection to the next VBlank.
//
// Switches (read once): VXN_VK_NO_DEPTH_WINDOW  a depth buffer inside a
// larger one gets a target of its own; VXN_VK_HASH_CHECK  a pending fill's
// hash is always computed.
#pragma once
#include <mutex>

#include "render_vk/device/device.h"

extern std::mutex pica_vk_entry_mutex;

struct PicaVkTarget {
    u32 addr;  // guest address
    u32 width, height;
    i32 format;  // PICA colour format 0-4, or depth format 0-3
    u32 is_depth;
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
    u64 hash;        // of the guest bytes when last in step
    u32 generation;  // guest-memory generation of that moment
    i32 synced;      // hash and generation valid
    u32 drawn_batch;
    u32 sync_count;  // the submission count at the last sync
    u32 bound_batch;
    u32 depth_gen;
    PicaVkTarget* depth_with;
    i64 wb_offset;
    i32 clear_pending;
    u8 clear[8];  // R, G, B, A; or an f32 depth then a u8 stencil
    VkImage low_image;
    VkDeviceMemory low_memory;
    VkImageView low_view;
    i32 is_window;
    u32 bind_seq;
    i32 depth_read;
    i32 fill_pending;
    u32 fill_value, fill_width, fill_phase;
    i32 wb_pending, wb_set;
    u8* wb_data;
    u32 wb_scale;
    u64 wb_size;
    VkDeviceMemory wb_memory;
    u64 wb_range_offset, wb_range_size, wb_ring_size;
    i32 wb_noncoherent, wb_uncached;
    // The batch whose upload command buffer moved the images to the general
    // layout; relayout: that batch was never run, so the next sync moves
    // them again.
    u32 made_batch;
    i32 relayout;
    // The batch of the pending download; wb_missed: a drawing of the target
    // never got its download (the ring was full, or an older download was
    // collected after it), so the next batch end downloads it.
    u32 wb_batch;
    i32 wb_missed;
};

constexpr u32 pica_vk_target_limit = 64;
extern PicaVkTarget pica_vk_targets[pica_vk_target_limit];
extern u32 pica_vk_target_count;
// The targets of the next draws, set by the bind, cleared at every batch end.
extern PicaVkTarget* pica_vk_colour_target;
extern PicaVkTarget* pica_vk_depth_target;
// The internal resolution's scale in force.
extern int pica_vk_scale;

// Guest bytes per pixel of a colour format (above 4: 4) or depth format.
u32 pica_vk_target_bpp(i32 format, bool is_depth);
u64 pica_vk_target_bytes(const PicaVkTarget& t);
// The byte offset of guest pixel (x, y) (row 0 the first stored row) in a
// tiled buffer of that width.
u32 pica_vk_tiled_offset(u32 x, u32 y, u32 width, u32 bpp);
// The guest address of a PICA address register's physical address (the
// register's value x 8): VRAM and FCRAM only, else 0.
u32 pica_vk_guest_address(u32 reg);

// Binds the colour and depth targets that the frame-buffer registers name:
// 0, or -1 when there is no colour buffer or no target could be had (the
// draw is dropped). Opens a batch when none is; a new scale takes effect at
// the first bind after a batch ended.
int pica_vk_bind_target();
// Finds or makes a target (null: every slot pinned, or its images could not
// be made).
PicaVkTarget* pica_vk_get_target(u32 addr, u32 width, u32 height, i32 format, bool is_depth);
// Brings the image in step with guest memory, at most once per submission.
void pica_vk_sync_target(PicaVkTarget* t);
// A draw into the colour target in the open batch: its drawn_batch set
// (a target first drawn in a batch drops the units' kept texture answers).
void pica_vk_target_drawn(PicaVkTarget* t);
// A depth window over part of a larger depth target, copied from it.
PicaVkTarget* pica_vk_depth_window(u32 addr, u32 width, u32 height, i32 format);
// Every target's images retired and the table emptied.
void pica_vk_targets_empty();
// A memory fill of [start, end) already in guest memory with a value of
// width bytes: targets wholly inside take it as a pending clear.
void pica_vk_fill(u32 start, u32 end, u32 value, u32 width);

// For the batches: the scale at start-up, the current targets dropped at a
// batch end, and whether a depth target drawn in the open batch is read by
// the game (then its depth is copied out).
void pica_vk_targets_start(int scale);
void pica_vk_targets_batch_ended();
bool pica_vk_targets_depth_read_drawn();
// After a failed submission: the targets drawn in that batch no longer
// match their images, and those made in it never reached the general
// layout.
void pica_vk_targets_unsync_drawn(u32 batch);

// Tests: the table emptied without the GPU (after an idle wait) and the
// switches read again.
void pica_vk_targets_forget_for_test();
