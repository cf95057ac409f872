// The GSP service: its frame statistics and hang lines.
#pragma once
#include <atomic>

#include "platform/types.h"

struct GuestThread;
struct KernelObject;

// Figures about the game's frames, kept by the GSP at each top-screen frame
// and read without a lock by the watchdog and the statistics.
struct GspFrameStats {
    std::atomic<u32> frames{0};          // the game frame counter
    std::atomic<u32> stall_count{0};     // gaps between game frames above 200 ms
    std::atomic<u32> stall_frame{0};     // the game frame that ended the last such gap
    std::atomic<f64> stall_ms{0};        // its length
    std::atomic<f64> frame_start_ms{0};  // when the current game frame began (monotonic ms), 0 until known
};

extern GspFrameStats gsp_frame_stats;

// Prints the GSP's lines of a hang report.
void gsp_hang_dump();

// The main thread's VBlank: takes the screens' new frame buffers and raises the VBlank interrupts.
void gsp_vblank_tick();

// The handler of gsp::Gpu.
void gsp_service(GuestThread* caller, u32* command_buffer, KernelObject* session);
