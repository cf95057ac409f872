// The host memory behind the renderer's command pool. Drivers that keep
// every recorded command in allocations of their own (lavapipe: a few for
// each command) free them all when a command buffer is reset, which the
// next batch in that set does at its start, long after the recording: from
// the C library's heap that reset walks memory scattered and gone cold.
// Here the blocks are taken in order from 64 KiB chunks, each chunk counting
// its live blocks; a chunk whose blocks are all freed is taken again from
// its start. Blocks above 16 KiB come from the C library. Any thread may
// call it (a spin lock).
#pragma once
#include "platform/types.h"
#include "video/vk/vk.h"

// The callbacks for vkCreateCommandPool and vkDestroyCommandPool.
const VkAllocationCallbacks* pica_vk_command_memory();

struct PicaVkCmdMemStats {
    u64 chunks = 0;  // chunks held (in use or spare)
    u64 blocks = 0;  // live blocks in chunks
    u64 large = 0;   // live blocks of their own
};
PicaVkCmdMemStats pica_vk_command_memory_stats();
// Gives the spare chunks back (after the pool is destroyed).
void pica_vk_command_memory_release();
