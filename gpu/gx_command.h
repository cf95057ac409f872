// The GX command as the game queues it, and the frame-buffer pixel formats
// of its display transfers: the records that the GSP, frame interpolation and
// the renderers share.
#pragma once
#include "platform/types.h"

// One command as it lies in the queue: byte 0 of word 0 the id, words 1 to
// 7 its parameters.
struct GxCommand {
    u32 words[8];
};
static_assert(sizeof(GxCommand) == 32, "a queue slot");

enum GxCommandId : u32 {
    gx_cmd_dma = 0,
    gx_cmd_list = 1,
    gx_cmd_fill = 2,
    gx_cmd_transfer = 3,
    gx_cmd_texture_copy = 4,
    gx_cmd_flush = 5,
};

inline u32 gx_command_id(const GxCommand& c) {
    return c.words[0] & 0xFF;
}

// The display transfer's pixel formats: 0 RGBA8, 1 RGB8, 2 RGB565, 3 RGB5A1,
// 4 RGBA4; 5 to 7 are not supported.
constexpr u32 gx_pixel_formats = 5;
// Bytes per pixel of a supported format, 0 for another.
constexpr u32 gx_pixel_bytes(u32 format) {
    switch (format) {
    case 0: return 4;
    case 1: return 3;
    case 2:
    case 3:
    case 4: return 2;
    default: return 0;
    }
}
