// The program's entry and the game run's set-up: the mode choice, the
// command line, and every step up to the frame loop, in their fixed order.
//
// Switches (environment, each read once):
//   EMBR_DUMP           the game file, when --dump does not name one
//   VXN_SETTINGS        a small JSON-like file of video options, "scale" and "mute"
//   VXN_SAVE_DIR        the save folder; set to user/native-save when unset,
//                       so that every later reader sees it
//   VXN_NO_INTERP       no frame interpolation at any rate
//   VXN_LOG_UNBUFFERED  standard error keeps no buffer of its own (every mode)
#pragma once
#include <string>

#include "platform/types.h"

struct MainThreadResult;

// What the command line and the environment gave the game run.
struct RunOptions {
    std::string game_path;  // EMBR_DUMP, --dump, or game-path.txt
    std::string module_path;
    std::string settings_path;
    int scale = 2;
    int fps = 0;  // 0: take the setting
    int volume = 100;
    bool texture_pack_given = false;
    int power_saving = -1;  // -1: not given
};

// Process-wide values of the game run, written before the game's threads start.
extern bool run_muted;
extern bool run_input_none;
extern int native_power_saving;
extern int native_interp_allowed;  // -1 undecided
// Decides native_interp_allowed from VXN_NO_INTERP when it is still
// undecided, and gives it.
int native_interp_decide();
extern int native_fps;

// Every call the set-up makes into the rest of the system, in one record, so
// that the order of the steps is one thing to read and to test.
struct RunOps {
    // modes
    int (*launcher_main)(bool allow_skip);
    int (*launcher_direct)(const char* game, int count, char** arguments);
    int (*launcher_prepare)(const char* game, const char* done);
    // set-up
    int (*log_start)(const char* folder);
    void (*log_start_report)();
    bool (*timer_resolution)();
    int (*texpack_load_pack)(const char* folder);
    void (*pica_hw_set_cache_files)(bool on);
    int (*video_set_option)(const char* key, const char* value);
    int (*host_processor_count)();
    void (*kernel_set_power_saving)(int on);
    int (*release_of)(const char* game_path);  // the region index, or -1
    void (*embr_saves_start)(const char* user_folder, bool no_input);
    int (*settings_load)(const char* path);
    int (*settings_apply_3ds_mode)();
    bool (*settings_aspect_4_3)();
    void (*embr_discord_start)(int launcher);
    void (*mods_set_paths)(const char* user_folder, const char* settings_path, const char* program_folder);
    void (*launcher_game_menu_start)(const char* user_folder);
    void (*mods_apply_at_start)(bool pack_given);
    int (*native_entries_open)(const char* path);
    int (*settings_frame_rate)();
    int (*guest_mem_reserve)();
    int (*game_code_load)(const char* path);
    void (*fi_set_enabled)(bool on);
    void (*video_set_fps)(int rate);
    void (*kernel_set_frame_limiter)(u32 call_site);
    bool (*file_exists)(const char* path);
    int (*native_load)(const char* path, const u8* code_sha256);
    void (*apply_code_mods)();
    void (*texpack_start)();
    void (*gsp_hook_gx_enqueue)();
    void (*embr_trace_gxq_install)();
    void (*embr_trace_hooklog_install)();
    void (*embr_trace_snd_install)();
    void (*embr_cheats_install)();
    void (*embr_stream_hold_install)();
    void (*embr_view_hooks_install)();
    void (*embr_trace_vsync_install)();
    void (*kernel_init)();
    void (*dsp_audio_set_volume)(float volume);
    void (*overlay_set_display_options)(bool fullscreen, int resolution, int vsync, int volume, int aniso, bool fsr,
                                        bool power_saving);
    int (*video_init)(int scale);
    void (*video_no_driver_message)(const char* details);
    void (*boot_lines)(int fps);
    void (*cairn_before_game)();
    MainThreadResult* (*kernel_start_main_thread)(u32 entry);
    int (*frame_loop)(MainThreadResult* main_thread);
};

// The record with the system's own functions.
const RunOps& run_ops_default();

// The mode choice and, for the game run, the whole set-up and the frame
// loop: the process exit code.
int native_main(int argc, char** argv, const RunOps& ops);

// "native: %d FPS (the game's own 60...)" for the rate.
void native_print_fps_line(int rate);

// The boot lines: the run's settings and the machine it runs on.
void native_boot_lines(int fps);

// Rounds a frame rate down to one the output supports (144, 120, 90, 60).
int native_round_fps(int rate);
