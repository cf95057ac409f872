// GX command execution: one command of the queue, offered to the active
// hardware renderer first where it may take it, else carried out on guest
// memory in the handheld's pixel formats and tiled layout. The same runs the
// commands of a frame again for an in-between picture, moved into VRAM's
// shadow.
//
// Switches (environment, each read once at first use):
//   VXN_PICA_LISTLOG       a line for each list run (and whether the game
//                          changed its bytes meanwhile)
//   VXN_GSP_FILLLOG        a line for each memory fill (the first 40)
//   VXN_GX_FILL_IRQ2       a fill of both units raises both units' interrupts
//   VXN_GX_SLOW_MS=M[@S]   every top-screen transfer sleeps M ms once S s
//                          (default 0) have passed since the first (debug)
//   VXN_GX_XFERLOG         a line for each kind of transfer made by the CPU
//   VXN_GX_COPYLOG         a line for each kind of texture copy
//   VXN_GXDUMP=N           while the game frame counter is N, every command
//                          writes VRAM to "gxdump_<number>_<id>.bin"
//   VXN_GX_TRACE           a line for each command but the lists
//   VXN_GX_TIMELINE        "gxt:" lines at each command's start and end
//   VXN_FI_WRITE_GAME_MEM  in-between pictures may also write outside VRAM
#pragma once
#include <memory>

#include "gpu/gsp/gx.h"

// Runs one command without the GSP lock held: a list's bytes from the copy
// when there is one (it owns the copy and frees it), else from guest memory.
// Answers the interrupts the command owes; the caller raises them. A command
// whose ranges leave guest memory does nothing but say so and still owes
// its interrupts, so that the game does not wait for them forever.
GxIrqPair gx_execute(const GxCommand& command, std::unique_ptr<u8[]> copy);

struct GxPixel {
    u8 r, g, b, a;
    bool operator==(const GxPixel&) const = default;
};
// One pixel of a format from its bytes (16-bit ones little-endian);
// (0, 0, 0, 0) for an unsupported format.
GxPixel gx_pixel_decode(u32 format, const u8* bytes);
// One pixel into its bytes; nothing for an unsupported format.
void gx_pixel_encode(u32 format, GxPixel pixel, u8* bytes);

// The index of pixel (x, y) in an image w pixels wide: 8 x 8 tiles stored row
// of tiles after row of tiles, Morton order inside a tile; or row by row.
u64 gx_pixel_index(u32 x, u32 y, u32 w, bool tiled);

// A display transfer's output made on the CPU as the executor makes it for
// a tiled input neither flipped nor scaled: width x height pixels of format
// f_in (whole tiles) into format f_out, tiled or row by row. The hardware
// renderers' frame buffers owed after a transfer they kept on the GPU.
void gx_transfer_pixels(const u8* in, u32 f_in, u8* out, u32 f_out, u32 width, u32 height, bool out_tiled);
// The same in guest memory: from the input at guest address input (width x
// in_height, whole tiles) into the output at output (width x out_height),
// formats and output tiling from the transfer's flags, unless guest memory
// over the output was written since generation (newer bytes are there);
// the output's pages count as written. Nothing where a range leaves guest
// memory.
void gx_transfer_owed(u32 input, u32 in_height, u32 output, u32 width, u32 out_height, u32 flags, u32 generation);

// One memory-fill unit on guest memory: the value's low 16 bits, low 3 bytes
// or all 4 bytes (control bits 8-9: 0, 1, 2 or 3), little-endian, again and
// again from start as long as a whole one fits before end. Nothing when start
// is 0 or not below end. 0, or -1 (and a line) when the range leaves guest
// memory.
int gx_fill_range(u32 start, u32 value, u32 end, u32 control);
