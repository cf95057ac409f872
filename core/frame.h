// The frame loop: one pass a displayed picture, paced to the display, until
// the game ends; then the run's shut-down in its fixed order.
//
// Switches (environment, read once):
//   VXN_NO_DISPLAY_SYNC  the ticks follow the frame rate alone, not the display's VBlank
#pragma once
#include <atomic>

#include "platform/types.h"

struct MainThreadResult;

// Values of the loop that other parts read.
extern int native_exit_request;  // -1 until asked
// The GSP's frame accounting reads and starts over these four on the GX
// thread while the loop writes them, so they are atomic.
extern std::atomic<f64> native_frame_budget_ms;
extern std::atomic<f64> native_pass_gap_max_ms;
extern std::atomic<f64> native_step_max_ms[4];  // input, VBlank, features, present
extern std::atomic<u64> native_vblank_late_ns;
extern u32 native_fi_asked[4];   // asked, not in time, late, behind
extern u64 native_frame_passes;  // passes since the loop began

// Every call the loop makes into the rest of the system.
struct FrameOps {
    f64 (*now)();  // monotonic seconds
    u32 (*main_done)(MainThreadResult* main_thread);
    void (*activity)(const char* text);
    void (*input_frame)();
    void (*embr_hooks_frame)(f64 now);  // the game hooks' pass, after input
    bool (*video_fast_forward)();
    void (*kernel_vblank_time)(u64 period_ns, u64 lateness_ns);
    void (*gsp_vblank_tick)();
    void (*embr_font_glyphs_frame)();
    void (*embr_rumble_frame)();
    void (*memscan_frame)();
    void (*native_watch_frame)();
    void (*embr_camera_frame)(f64 now);
    // A quick save that waited for its block: whether it can be made, and
    // making it.
    bool (*state_save_ready)();
    void (*state_save_finish)();
    bool (*fi_enabled)();
    int (*video_stereo_mode)();
    f64 (*fi_moment)();
    int (*gx_ask_picture)(f64 moment, int first_ms, int extra_ms);
    bool (*video_frame)();
    // The display's timing: false when unknown; else its refresh period (s)
    // and the time of its last VBlank on the monotonic clock.
    bool (*display_timing)(f64* period, f64* last_vblank);
    int (*video_display_refresh)();
    void (*kernel_sleep_ns)(i64 ns);
    void (*native_stats_start)(f64 now);
    void (*native_stats_tick)(f64 now);
    // The system's request to end the run (a signal's name), nullptr while none came.
    const char* (*end_request)();
    // the end of the run
    const char* (*video_lost_reason)();
    bool (*embr_font_stop)();  // before anything it reads goes
    void (*pica_hw_wait_saver)();
    void (*state_writer_wait)();     // the last quick save's file
    void (*texture_dumps_finish)();  // the texture dumps still queued
    const char* (*video_vk_lost_by)();
    bool (*gpu_lost_take)();
    void (*gpu_lost_exit)(const char* reason);
    void (*video_shutdown)();
    void (*embr_discord_stop)();
    void (*launcher_shutdown)();
    void (*cairn_at_exit)();
    void (*log_exit)(const char* reason);
};

const FrameOps& frame_ops_default();

// Runs the loop and the shut-down: the process exit code.
int native_frame_loop(MainThreadResult* main_thread, const FrameOps& ops);

// The overlay's setters.
void native_set_fps(int rate);
void native_set_power_saving(int on);
void native_request_exit(int code);
