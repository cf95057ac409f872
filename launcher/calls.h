// What the launcher calls of the parts beside and below it: the settings
// overlay (which calls the launcher, so the launcher must not include it),
// the video output, save sync, Discord presence and the mod manager, and its
// own waits. The program registers the system's functions at start-up; tests
// put fakes in their place.
#pragma once
#include <string>
#include <vector>

#include "overlay/launcher_snapshot.h"
#include "platform/types.h"

struct cairn_status;

// One row of the game-mod list as the launcher sees it: its name, whether it
// is enabled, and whether it is a randomizer seed (the mod manager has a seed
// text for it) with that text.
struct LauncherGameMod {
    std::string name;
    bool enabled = false;
    bool seed = false;
    std::string seed_info;  // "<seed>: <hash>", empty for any other mod
};

struct LauncherCalls {
    // The settings overlay: the snapshot to draw (Overlay::SetLauncher on
    // the process's overlay), this process as the launcher, the display
    // options and a reload of settings.ini into it.
    void (*overlay_post)(const EMBR::LauncherSnapshot& snapshot);
    void (*overlay_set_launcher_mode)(bool on);
    void (*overlay_set_display_options)(bool fullscreen, int resolution, int vsync, int volume, int aniso, bool fsr,
                                        bool power_saving);
    void (*overlay_load_native_settings)();
    // The video output: the window and its frames.
    int (*video_set_option)(const char* key, const char* value);
    int (*video_init)(int scale);  // 0 when the window is up
    void (*video_no_driver_message)(const char* details);
    void (*video_show_window)(bool show);
    bool (*video_frame)();  // false: the window was closed
    void (*video_shutdown)();
    void (*pump_events)();  // the window's events while no frame is drawn
    // Save sync.
    void (*embr_saves_start)(const char* user_folder, bool no_input);
    void (*cairn_get_status)(cairn_status* status);
    void (*cairn_wait_check)();  // before Play starts the game: the start check, at most 10 s
    void (*cairn_recheck)();
    void (*cairn_keep_local)();
    void (*cairn_use_server)();
    void (*cairn_retry)();
    // Around the launcher's own writes into the save folder (the saves
    // import): the client leaves the folder alone meanwhile.
    void (*cairn_write_begin)();
    void (*cairn_write_end)();
    // Discord presence.
    void (*embr_discord_start)(int launcher);
    void (*embr_discord_hold)(int hold);
    void (*embr_discord_stop)();
    // The mod manager's folders.
    void (*mods_set_paths)(const char* user_folder, const char* settings_path, const char* program_folder);
    // The game-mod list in its order, and a mod switched on or off (the
    // list saved).
    std::vector<LauncherGameMod> (*mods_game_mods)();
    void (*mods_set_mod_enabled)(const std::string& name, bool on);
    // The user folder and the texture packs folder (made when missing), each
    // with a '/' at its end, as the mod manager has them.
    std::string (*mods_user_dir)();
    std::string (*mods_textures_dir)();
    // The loop's waits (relative, milliseconds).
    void (*sleep_ms)(u32 ms);
};

// A record whose calls do nothing: no window opens, no frame is drawn, the
// save-sync status is all zero. It is in force until the program registers
// its own, and tests start from it.
LauncherCalls launcher_calls_idle();
// Takes the record (copied whole), before the launcher's first call.
void launcher_set_calls(const LauncherCalls& calls);
// The record in force (the launcher's own use).
const LauncherCalls& launcher_calls();
