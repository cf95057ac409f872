// What the overlay's bridge calls of the parts around it: the frame loop's
// requests, the software keyboard and the sound output, the picture
// counters, the video output, the quick save, the mods and texture packs,
// the launcher's dispatcher and tasks, and rumble. The program registers the
// system's functions at start-up (core/calls.cpp); until then, and in tests
// that put fakes in their place, the idle record stands: nothing happens,
// one display, the launcher's tasks idle.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "content/mods.h"
#include "overlay/records.h"
#include "platform/types.h"

struct OverlayHostCalls {
    // The port core: the settings file's General section, the run's end
    // and its pacing.
    int (*settings_save)();
    void (*native_request_exit)(int code);
    void (*native_set_fps)(int rate);
    void (*native_set_power_saving)(int on);
    // The guest system: the name box's answer and the sound output.
    void (*apt_swkbd_finish)(const char* text, int ok);
    void (*dsp_audio_set_volume)(float volume);
    void (*dsp_audio_set_directsound)(bool on);
    bool (*dsp_audio_take_directsound_switch)();
    // The GPU: whether in-between pictures are made, and the two counters.
    bool (*fi_enabled)();
    u32 (*fi_picture_count)();
    u32 (*gsp_game_frame_count)();
    // The video output.
    int (*video_stereo_mode)();
    void (*video_set_fullscreen)(bool on);
    void (*video_set_display)(const char* name);
    int (*video_set_resolution)(int scale);
    void (*video_set_vsync)(bool on);
    void (*video_set_aniso)(int level);
    int (*video_set_option)(const char* key, const char* value);
    int (*video_display_count)();
    int (*video_display_name)(int n, char* out, size_t size, int* width, int* height);
    // The quick save.
    void (*state_save)();
    void (*state_load)();
    // Game mods and texture packs.
    std::vector<ModEntry> (*mods_list_game_mods)();
    std::vector<ModEntry> (*mods_list_texture_packs)();
    void (*mods_set_mod_enabled)(const std::string& name, bool on);
    void (*mods_set_pack_enabled)(const std::string& name, bool on);
    void (*mods_move_mod)(const std::string& name, int offset);
    void (*mods_move_pack)(const std::string& name, int offset);
    std::string (*mods_game_dir)();
    std::string (*mods_textures_dir)();
    std::string (*mods_dump_dir)();
    void (*mods_open_folder)(const std::string& folder);
    // What the lists' rows hold, what is enabled now against what the run
    // started with, and how many textures the run dumped so far.
    std::string (*mods_mod_summary)(const ModEntry& entry);
    std::string (*mods_pack_summary)(const ModEntry& entry);
    std::string (*mods_fingerprint)();
    std::string (*mods_active_fingerprint)();
    u32 (*texpack_dumped_count)();
    void (*texpack_set_preload)(bool on);
    void (*texpack_set_dumping)(bool on);
    // The launcher: its dispatcher, the game menu's snapshot and its tasks.
    void (*launcher_action)(int kind, const char* text);
    void (*launcher_refresh_game_menu)();
    // The HD pack download: its state (0 idle, 1 downloading, 2 in place, 3
    // failed) with its sentence and progress, the pack installed (0 none, 1
    // 4K, 2 1080p), and a download started (1, 2) or cancelled (0).
    i32 (*launcher_pack_status)(char* text, size_t size, f32* progress);
    i32 (*launcher_hd_pack_kind)();
    void (*start_pack_download)(i32 which);
    // Whether the system has curl: 1 yes, 2 no (0 not known).
    i32 (*launcher_curl_state)();
    // The randomizer: its change counter, the page filled (true when the
    // installed seeds changed), the options stored, a seed made or the
    // generator ended, the game to play chosen, its project page.
    i32 (*launcher_randomizer_state)();
    bool (*list_randomizer_seeds)(EMBR::RandomizerPage& page);
    void (*save_randomizer_options)(const std::string& text);
    void (*start_randomizer)(const std::string& seed);
    void (*launcher_randomizer_cancel)();
    void (*choose_game_to_play)(const std::string& seed);
    void (*launcher_open_randomizer_page)();
    // Rumble's strength (0 to 3) and its heartbeat.
    void (*embr_rumble_set_level)(int level);
    void (*embr_rumble_set_heartbeat)(bool on);
    int (*embr_rumble_level)();
    bool (*embr_rumble_heartbeat)();
};

// The record whose calls do nothing (one display named "Display" of no
// known size; the launcher's tasks idle, counter 0, no seeds).
OverlayHostCalls overlay_host_calls_idle();
// Takes the record, copied whole; an entry left null keeps the idle one.
void overlay_set_host_calls(const OverlayHostCalls& calls);
// The record in force.
const OverlayHostCalls& overlay_host();
