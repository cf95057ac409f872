// The command processor's bookkeeping for the game view: the touch screen's
// recorded frame, the eyes at display transfers, the runtime's own draws,
// and the sequence and draw-order logs.
#pragma once
#include "platform/types.h"

// Set while the touch screen's frame is being recorded (no own draws, no
// in-between picture): every register write before it is stored goes to
// pica_touch_record then.
extern i32 pica_touch_recording;
void pica_touch_record(u32 reg, u32 value, u32 mask);
// A write to a draw register before it is stored: a touch frame that the
// right eye's draws interrupt is abandoned.
void pica_touch_abandon();
// Every draw, after its first-use notes.
void pica_touch_draw(int indexed);
// The sequence log's view of writes to 0x11C, 0x11D, 0x22E and 0x22F.
void pica_seq_write(u32 reg, u32 value);
// The draw-order log's step for a draw.
void pica_order_draw();
struct PicaVertex;

// Whether the runtime's own draws are running, and whether they replay the
// touch screen's recorded register writes now (those may be shaded on the
// GPU).
int pica_own_draws_active();
int pica_own_draws_replaying();
// During the runtime's own relocated draws with CPU-shaded vertices:
// non-zero when the draw is left out (0 outside them, or without vertices).
int pica_ov_skip_draw(const PicaVertex* vertices, const u32* slots, u32 unique);
// A hash of texture unit 0's data (0 when the unit is off or has no size),
// for debug lines.
u32 pica_tex0_hash();
// Non-zero when the draw is a right eye's top-screen draw that is left out.
int pica_eye_skip_draw();
// Before a draw that is drawn: the touch screen's menu under the top
// screen's dim.
void pica_under_dim(int indexed);
// Whether the last left-eye top-screen transfer drew the HUD items onto the
// top screen.
int pica_hud_drawn();
// Whether the current viewport is the touch screen's.
int pica_touch_viewport();
