// Frame interpolation.
#pragma once
#include "platform/types.h"

// Turns the recording of frames and the in-between pictures on or off.
void fi_set_enabled(bool on);

bool fi_enabled();
// Where between the last two game frames the next picture lies, -1 none.
double fi_moment();

// Set from the start to the end of an in-between picture, clear otherwise.
extern i32 fi_picture_active;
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
