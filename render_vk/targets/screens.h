// Presented screens and the GPU copies between render targets.
//
// A display transfer of a render target into a screen's frame buffer stays
// on the GPU: the picture is copied into an image of its own, one of eight
// slots keyed by the frame buffer's address, and the presenter draws that
// image when the screen's frame-buffer record names the address. Guest
// memory still gets the frame buffer's bytes, without a wait: the CPU
// converts them from the target's once its write-back (made at every batch
// end) lands. The touch
// screen's picture is also read back to the host (four read-backs used in
// turn, the two newest pictures kept) for the layouts that place it inside
// the game view, and handed out upright.
//
// A texture copy out of a render target and the 2x2 halving transfer of
// such a copy are made on the GPU too; their results are the aliases of
// targets/writeback.h, written back only when the CPU needs the bytes.
//
// Threads: the transfer, the invalidation and the copies run on the thread
// that runs the PICA lists; the presenter (main thread) takes the
// presented-screens lock around its lookups and its frame's submission.
// Lock order: the presented-screens lock, then the shared queue's.
//
// Switches (read once): VXN_VK_NO_565_SCAN  RGB565-to-RGB565 screen
// transfers are left to guest memory; VXN_VK_NO_GPUCOPY  texture copies and
// halving transfers are never made on the GPU.
#pragma once
#include "render_vk/device/device.h"

struct PresentedScreen {
    u32 addr;
    u32 end;            // addr + the output's bytes
    u32 width, height;  // the output in guest pixels
    i32 valid;          // the image holds the newest picture of the range
    u32 scale;          // the internal resolution's scale it was made at
    bool general;       // moved to the general layout
    PicaVkImage image;  // RGBA8, width x scale by height x scale
    // The frame buffer's guest bytes are owed: made by the CPU from the
    // source target's once its pending write-back lands (unless guest
    // memory over the frame buffer was written since generation).
    bool owed;
    u32 from, from_height, flags, generation;
};
constexpr u32 pica_vk_screen_limit = 8;
// Guarded by the presented-screens lock.
extern PresentedScreen pica_vk_screens[pica_vk_screen_limit];

// The renderer front's entries (sizes: width in bits 0-15, height in bits
// 16-31): the transfer kept on the GPU (1) or left to guest memory (0);
// slots overlapping [start, end) invalid; the lock taken (non-zero) or
// given back; the image kept for an address, its view and size at the
// internal resolution (the caller holds the lock); the touch screen's
// picture read back for the address (or the newest), upright 320 x 240
// RGBA (1 written, 0 none).
int pica_vk_screen_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags);
void pica_vk_screens_invalidate(u32 start, u32 end);
void pica_vk_screens_lock(int lock);
int pica_vk_screen_image(u32 addr, u64* view, int* width, int* height);
int pica_vk_screen_copy(u32 addr, u8* out);

// After a colour target's picture was written back into guest memory: the
// frame buffers owed from it are converted (the caller holds
// pica_vk_entry_mutex).
void pica_vk_screens_target_written(u32 target_addr);

// The scaled-output list: the last 16 distinct guest addresses that
// transfers made with scaling wrote.
void pica_vk_note_scaled_output(u32 addr);
bool pica_vk_scaled_output(u32 addr);

// GPU copies (line words: width in bits 0-15, gap in bits 16-31, 16-byte
// units): 1 done on the GPU, 0 left to guest memory.
int pica_vk_texture_copy(u32 in, u32 out, u32 size, u32 in_line, u32 out_line);
int pica_vk_display_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags);

// Tests: everything of the screens destroyed (the read-backs waited for,
// the rest idle already), the list emptied and the switches of both read
// again.
void pica_vk_screens_forget_for_test();
void pica_vk_copies_forget_for_test();
