// Frame interpolation.
#pragma once
#include "platform/types.h"

struct GxCommand;

// Turns the recording of frames and the in-between pictures on or off.
void fi_set_enabled(bool on);

bool fi_enabled();
// Where between the last two game frames the next picture lies, -1 none.
double fi_moment();

// An in-between picture is being made (the GX commands that run now are a
// frame's, run again into the shadow of VRAM).
bool fi_picture_active();
// The newest in-between picture is the one to show: finished less than a
// quarter of a second ago, and the game at most one frame further.
bool fi_picture_current();
// During a picture: a VRAM address the command writes, moved into the
// shadow; any other address, or outside a picture, unchanged.
u32 fi_vram_shift(u32 address);
// During a picture: a VRAM address the command reads, moved into the shadow
// when the frame wrote it there; else unchanged.
u32 fi_vram_shift_recorded(u32 address);
// Outside a picture, before each GX command runs: the frame's record takes
// it, with a command list's bytes (else null).
void fi_record_gx(const GxCommand* command, const u8* list);
// Outside a picture, after each display transfer: its output size word and
// the eye it was (-1 not a screen's, 0 left or the only one, 1 right).
void fi_frame_close(u32 output_size, int eye);

// The value to store in a PICA register during an in-between picture (VRAM
// addresses of textures and frame buffers move into the shadow area).
u32 fi_redirect_reg(u32 reg, u32 value);
// A command list's jump into another command buffer, outside a picture: the
// frame record keeps a copy of the buffer.
void fi_record_jump(u32 address, u32 length);
// During a picture: the recorded copy of the buffer a replayed list jumps
// to, or null (the list reads guest memory).
const u8* fi_jump_copy(u32 address, u32 length);
// Around every draw: before it (recording outside pictures, blending the
// uniforms during one) and right after it (giving back what was changed).
void fi_blend_draw(int indexed);
void fi_restore_uniforms();
