// What the GX command executor asks of the PICA command processor: the
// command-list runner, and the steps around every display transfer (the
// transfer logs, the stereo eyes, the touch screen's frame).
#pragma once
#include <atomic>

#include "gpu/pica/pica_list.h"  // pica_run_list_at, the command-list runner
#include "platform/types.h"

// Top-screen frames at whose display transfer the game had left its touch
// screen's frame out (only ever added to; the frame statistics read it).
extern std::atomic<u32> pica_touch_left_out;

// The draw-order and sequence logs' lines for a display transfer (sizes:
// width in bits 0-15, height in bits 16-31), order line first.
void pica_order_transfer(u32 input, u32 output, u32 input_size, u32 output_size);
void pica_seq_transfer(u32 input, u32 output, u32 input_size, u32 output_size);
// Outside in-between pictures, before a display transfer: which eye it is
// (-1 not a screen's, 0 the left or only one, 1 the right).
int pica_eye_at_transfer(u32 output, u32 output_size);
// The touch screen's frame at a display transfer, after its eye is known.
void pica_on_transfer(u32 input, u32 input_size, u32 output_size);
// Outside in-between pictures, after a display transfer: whether the right
// eye's draws that follow are left out.
void pica_eye_after_transfer(u32 output_size);
