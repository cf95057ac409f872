// The frame statistics and the hang check. Every 2 s the frame loop runs a
// tick on the main thread: Discord presence gets the game's texts, the last
// 2 s are tested for a dip, a block of statistics lines goes into the log
// every 30 s (every 2 s while dips come: five windows in a row, then once
// 9.5 s have passed since the last block), a game that makes no more frames
// is reported once, and the timed test switches run.
//
// Switches (environment, each read once, at the first tick):
//   VXN_STATS_EVERY=S    a block every S seconds (a number above 0; default 30)
//   VXN_HANG_AT=S        the hang report S seconds after the first tick (once;
//                        a later hang is then not reported again)
//   VXN_QUICK_LOAD_AT=S  the quick load then (once, once the renderer has started)
//   VXN_QUICK_SAVE_AT=S  the quick save then (once, the same way)
//   VXN_QUICK_SAVES=N    that quick save N times in a row (1 to 1000; each
//                        waits for the file of the one before)
//   VXN_TEST_CRASH=S     a crash on purpose then, for the crash report
//   VXN_PEEK=A[,N]       each block shows N guest words (default 8, at most
//                        512) from the hexadecimal guest address A
#pragma once
#include <cstddef>

#include "platform/types.h"

struct KernelFrameThread;
struct ScreenInfo;

// The memory line's figures (bytes).
struct StatsMemory {
    u64 committed, working_set;    // this program's
    u64 ram_available, ram_total;  // the computer's
    u64 commit_available, commit_limit;
};

// Every call a tick makes besides the counters it reads, in one record, so
// that tests give it fakes.
struct StatsOps {
    void (*activity)(const char* text);
    void (*discord_update)();
    u32 (*audio_glitches)();
    void (*audio_report)();
    void (*gx_stats_print)();
    void (*fi_perf_summary)(u32 asked, u32 not_made, u32 late, u32 behind);
    void (*hitch_detail)();
    void (*vblank_hold_text)(char* buffer, size_t size);
    void (*lock_waits_report)(bool missed_frames, u32 frames, const char* extra);
    bool (*frame_thread)(KernelFrameThread* out);
    void (*kernel_hang_dump)();
    void (*gsp_hang_dump)();
    bool (*video_uses_opengl)();
    bool (*video_vk_vram)(u64* use, u64* budget, u64* size);
    bool (*screen_info)(ScreenInfo* top, ScreenInfo* bottom);
    bool (*texpack_active)();
    void (*texpack_stats)(u32* in_packs, u32* decoded, u32* unreadable);
    u32 (*texpack_dumped_count)();
    int (*pipelines_built)();
    // One guest word, false when the address is outside guest memory.
    bool (*peek)(u32 address, u32* word);
    f64 (*process_cpu_seconds)();  // -1 when unknown
    bool (*memory)(StatsMemory* out);
    int (*processor_count)();
    int (*hw_starting)();
    void (*quick_load)();
    void (*quick_save)();
    void (*test_clock_start)();
    // A write to an unmapped address, so that the crash report runs.
    void (*crash)();
};

const StatsOps& stats_ops_default();

// At the frame loop's start, with the time it began (the first tick's
// window starts there).
void native_stats_start(f64 now);
// Reads the statistics' switches now (the game run's start), so that a value
// they refuse is said then; else the first tick reads them.
void native_stats_read_switches();
// Every 2 s from the frame loop (monotonic seconds).
void native_stats_tick(f64 now);

// Tests: the calls the ticks make (nullptr puts the system's back), and a
// fresh start of the statistics, their switches and the hang check.
void native_stats_set_ops(const StatsOps* ops);
void native_stats_test_reset();
