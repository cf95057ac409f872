// Switches (read once): VXN_VK_DUMPSURF "all" (colour targets outside
// VRAM) or text holding target addresses ("%08x"): written-back colour
// targets dumped as surf_<name>.ppm and surf_<name>_a.pgm;
// VXN_VK_DUMPSURF_SEQ numbered dumps, at most its value when above 1, else
// 300; VXN_VK_DUMPSURF_FROM no dumps before that game frame.
//
// What the batches and the targets ask of write-back (targets' pictures
// copied back into guest memory), of pass recording (the collected draws
// recorded into the draw command buffer) and of the presented screens.
#pragma once
#include "platform/types.h"
#include "video/vk/vk.h"

struct PicaVkTarget;

// The result of a GPU copy kept in an image of its own at the internal
// resolution (RGBA8) in place of the guest bytes it stands for; written
// back on demand. Eight, reused in turn by the copies that make them.
struct PicaVkAlias {
    u32 addr;
    u32 width, height;  // the guest picture the image stands for
    i32 format;         // the PICA colour format the texture path compares
    u32 size;           // guest bytes covered
    u32 sync_count;
    u32 generation;
    u64 hash;
    i32 valid;
    i32 pending;        // guest memory does not hold the picture yet
    u32 columns, rows;  // the part of the picture written back
    i32 made_batch;     // the batch that wrote the image
    VkImage image;
    VkDeviceMemory memory;
    VkImageView view;
};
constexpr u32 pica_vk_alias_limit = 8;
extern PicaVkAlias pica_vk_aliases[pica_vk_alias_limit];

// Writes one pending alias back into guest memory now, through a scratch
// image (the picture scaled down to the guest's size) and a buffer of its
// own. An alias drawn in the open batch needs that batch ended: only done
// when may_end_batch, else it stays pending.
void pica_vk_write_back_target(PicaVkAlias* alias, bool may_end_batch);
// Before the CPU reads [start, end): pending aliases there written back
// (the batch ended when needed), then the targets.
void pica_vk_flush(u32 start, u32 end);
// Before a copy writes [start, end): pending aliases wholly inside are not
// written back over the new bytes.
void pica_vk_invalidate(u32 start, u32 end);

// Records the draws collected so far into the current draw command buffer.
void pica_vk_record_passes();
// At a batch's end, before its submission: schedules the downloads of the
// targets drawn in it into the download ring.
void pica_vk_schedule_writebacks();
// After the submission: made pending when it went out (ok), else dropped.
void pica_vk_writebacks_submitted(bool ok);
// Finishes the pending write-backs of the set (waiting for its batch), or
// of every set (set < 0).
void pica_vk_collect_writebacks(int set);
// Finishes one target's pending write-back.
void pica_vk_collect_writeback(PicaVkTarget* t);
// Finishes every pending write-back overlapping [start, end), aliases first
// when nothing is excluded, then targets other than exclude.
void pica_vk_write_back_range(u32 start, u32 end, const PicaVkTarget* exclude);
// The bookkeeping once a target's bytes are in guest memory: its pages
// marked written, then its generation and hash taken, in step.
void pica_vk_after_write_back(PicaVkTarget* t);
// The renderer front's entries: write-backs whose batch is done finished
// (the VBlank's poll); depth targets overlapping a range read by the game
// written back from now on; a CPU write over a range (pending write-backs
// of targets wholly inside dropped, the rest overlapping finished); every
// pending write-back finished.
void pica_vk_poll();
void pica_vk_depth_read(u32 start, u32 end);
void pica_vk_cpu_wrote(u32 start, u32 end);
void pica_vk_flush_all();
// Tests: the limited lines and the host copy back to their start.
void pica_vk_writeback_reset_for_test();
// Every GPU-copy alias's image retired and the aliases cleared.
void pica_vk_aliases_drop();
// Waits for the GPU and destroys the presented screens' images.
void pica_vk_drop_screens();
