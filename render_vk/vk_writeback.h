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
// Every GPU-copy alias's image retired and the aliases cleared.
void pica_vk_aliases_drop();
// Waits for the GPU and destroys the presented screens' images.
void pica_vk_drop_screens();
