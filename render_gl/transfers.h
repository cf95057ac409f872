// GPU copies and presented screens: the GX texture copy out of a colour
// target and the halving display transfer of such a copy become copy
// records (textures standing for guest bytes, read back into guest memory
// behind a fence and written on demand); a display transfer into a screen's
// frame buffer keeps its picture as a presented screen that the OpenGL
// presenter draws directly, the bottom screen also read back at its native
// size for the presenter's CPU use.
//
// Threads: the copy records belong to the GX thread; the presented screens
// and the bottom-screen pictures are guarded by one mutex shared with the
// presenter (pica_gl_screens_lock).
//
// Switches (read once): VXN_VK_NO_GPUCOPY leaves every copy and transfer to
// the GX executor; VXN_VK_NO_565_SCAN leaves RGB565-to-RGB565 screen
// transfers to it.
#pragma once
#include "platform/types.h"

struct PicaGlCopy {
    u32 address;
    u32 width, height;                // the texture's size (unscaled)
    u32 format;                       // colour format of the contents
    u32 bytes;                        // size of the guest range it stands for
    u32 generation;                   // generation its hash was last compared at
    u32 region_width, region_height;  // the part written back
    u64 hash;
    u32 valid;
    u32 read_back_pending;
    u32 texture;      // at the scale
    u32 low_texture;  // unscaled, read back at scales above 1
    u32 pixel_buffer;
    void* fence;
};
constexpr u32 pica_gl_copy_limit = 8;
extern PicaGlCopy pica_gl_copies[pica_gl_copy_limit];

struct PicaGlScreen {
    u32 address, end;
    u32 width, height;
    u32 scaled_width, scaled_height;
    u32 valid;
    u32 texture;
    void* fence;  // signalled once the GPU wrote the texture
    // The frame buffer's guest bytes are owed: made on the CPU, as the GX
    // executor makes them, from the source target's once its write-back
    // lands (unless guest memory over the frame buffer was written since
    // generation). The transfer: its input, its rows and its flags.
    u32 owed;
    u32 from, from_height, flags, generation;
};
constexpr u32 pica_gl_screen_limit = 8;
extern PicaGlScreen pica_gl_screens[pica_gl_screen_limit];

// The GX executor's operations done on the GPU: 1 done, 0 left to it.
// Texture copy dims: line width (bits 0-15) and gap (bits 16-31) in 16-byte
// units; transfer dims: width (bits 0-15) and height (bits 16-31).
int pica_gl_texture_copy(u32 src, u32 dst, u32 size, u32 in_dim, u32 out_dim);
int pica_gl_display_transfer(u32 src, u32 dst, u32 in_dim, u32 out_dim, u32 flags);
// 1 when the picture became a presented screen.
int pica_gl_screen_transfer(u32 src, u32 dst, u32 in_dim, u32 out_dim, u32 flags);
// Presented screens overlapping [start, end) become invalid.
void pica_gl_screens_invalidate(u32 start, u32 end);
// After a colour target's picture was written into guest memory: the frame
// buffers owed from it are made.
void pica_gl_screens_target_written(u32 target_address);
// The frame buffers owed overlapping [start, end) (all: 0, 0xFFFFFFFF) are
// made now, their source targets' write-backs finished first (the GX thread
// before the CPU reads them, the VBlank before the game does).
void pica_gl_screens_pay(u32 start, u32 end);

// The record a copy to dst writes (never skip): null when none can be had.
PicaGlCopy* pica_gl_copy_slot(u32 dst, const PicaGlCopy* skip);
void pica_gl_copy_start_readback(PicaGlCopy* c);
void pica_gl_copy_finish_readback(PicaGlCopy* c);
void pica_gl_bottom_readback_finish(u32 slot);

// The write-back's parts: finishing the read-backs of the copies
// overlapping a range, dropping those of the copies wholly inside one, and
// dropping every record (a reset or a change of scale); the presented
// screens dropped likewise.
void pica_gl_copies_writeback_range(u32 start, u32 end);
void pica_gl_copies_drop_inside(u32 start, u32 end);
void pica_gl_copies_reset();
void pica_gl_screens_reset();
// A single-level texture that a GPU copy made: the copy's GL texture while
// its record is valid and its bytes unchanged; 0 when there is none.
u32 pica_gl_texture_from_copy(u32 address, u32 width, u32 height, u32 format);
// Tests: the switches read again.
void pica_gl_transfers_forget_switches();
