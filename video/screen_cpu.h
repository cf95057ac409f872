// The CPU pictures of the guest screens: a screen's frame buffer in guest
// memory turned upright into RGBA8, for every screen that no hardware
// renderer image stands for.
#pragma once
#include <atomic>

#include "gpu/gsp/gsp.h"
#include "platform/types.h"
#include "video/layout.h"

constexpr u32 video_cpu_top_bytes = u32(video_top_width * video_screen_height * 4);        // 384,000
constexpr u32 video_cpu_bottom_bytes = u32(video_bottom_width * video_screen_height * 4);  // 307,200

// The upright pictures (bytes R, G, B, A, rows from the top).
extern u8 video_cpu_top[video_cpu_top_bytes];
extern u8 video_cpu_bottom[video_cpu_bottom_bytes];

// Bytes a pixel of a frame-buffer format (its low three bits): 0 RGBA8 4,
// 1 RGB8 3, 2 RGB565 2, 3 RGB5A1 2, 4 RGBA4 2, others 0.
u32 video_screen_bpp(u32 format);

// Turns a screen's frame buffer upright into lines x 240 RGBA8 pixels. The
// handheld stores a screen turned: each stored line is one column of 240
// pixels from the bottom of the screen up, line x at address + x x step
// (the stride, or 240 x bytes a pixel when it is 0). Without a record, a
// known format or an address, the picture is dark grey; so is a buffer
// that does not lie wholly inside guest memory (with a line saying so, a
// few times). Whether the picture came from guest memory.
bool video_screen_to_rgba(const ScreenInfo* info, int lines, u8* out, const char* which);

// Fills the top screen's CPU picture (400 lines), and the bottom's (320).
void video_read_screen_cpu(const ScreenInfo* top);
void video_read_bottom_cpu(const ScreenInfo* bottom);
// The pictures those two took from guest memory so far: the top screen's
// and the bottom's (a screen a renderer's image stands for costs none).
extern std::atomic<u64> video_screen_reads[2];
