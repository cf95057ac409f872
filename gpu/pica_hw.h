// The renderer front: the active hardware renderer's operations. Each one
// does nothing while no hardware renderer is active; one with a result then
// answers 0 ("not done"), so that the caller does the work on guest memory.
// Ranges are guest addresses [start, end).
#pragma once
#include "platform/types.h"

// Switches the renderer's shader and pipeline cache files on or off (kept
// for the renderer that starts later).
void pica_hw_set_cache_files(bool on);

// Returns once the renderer's cache saver is idle.
void pica_hw_wait_saver();

// The monotonic clock in nanoseconds, whatever the renderer (the GX
// command timings use it).
i64 pica_hw_now();

// After a memory fill of [start, end) was written into guest memory with a
// value of width bytes (2, 3 or 4): render targets inside take it as a clear.
void pica_hw_fill(u32 start, u32 end, u32 value, u32 width);
// Before the CPU reads or writes [start, end): whatever the renderer holds
// newer than guest memory there is written back.
void pica_hw_flush(u32 start, u32 end);
// Before a memory fill writes [start, end): what the GPU holds there goes
// stale.
void pica_hw_cpu_wrote(u32 start, u32 end);
// Before a texture copy writes [start, end): copies kept on the GPU that lie
// wholly inside are forgotten.
void pica_hw_invalidate(u32 start, u32 end);
// Before a transfer or copy reads [start, end): depth buffers there are
// written back from now on.
void pica_hw_depth_read(u32 start, u32 end);
// After guest memory in [start, end) was written: screens kept on the GPU
// for that range no longer hold its picture.
void pica_hw_screens_invalidate(u32 start, u32 end);

// The GX texture copy between render targets on the GPU (line words: width
// in bits 0-15, gap in bits 16-31, both in 16-byte units): non-zero when done.
int pica_hw_texture_copy(u32 in, u32 out, u32 size, u32 in_line, u32 out_line);
// The GX display transfer that halves a render target, on the GPU (sizes:
// width in bits 0-15, height in bits 16-31): non-zero when done.
int pica_hw_display_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags);
// A display transfer of a render target into a screen's frame buffer: the
// GPU image is kept as that screen's picture instead: non-zero when done.
int pica_hw_screen_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags);

// Chooses and starts the renderer on first use; whether a hardware renderer
// is active.
bool pica_hw_select();
// Ends (submits) the hardware renderer's current batch of work.
void pica_hw_end_list();
