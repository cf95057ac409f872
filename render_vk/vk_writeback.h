// What the batches and the targets ask of write-back (targets' pictures
// copied back into guest memory), of pass recording (the collected draws
// recorded into the draw command buffer) and of the presented screens.
#pragma once
#include "platform/types.h"

struct PicaVkTarget;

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
