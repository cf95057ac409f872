// The launcher's one state record and what the overlay is shown of it. Every
// field is guarded by launcher_mutex (the folders excepted: written once at
// the start, before any task thread, and read without it); a writer of a
// field the overlay shows sets state_changed with it, and the snapshot is
// posted only after such a change or a change of the save-sync status.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cairn/cairn.h"
#include "launcher/child.h"
#include "overlay/launcher_snapshot.h"
#include "platform/types.h"

namespace launcher {

// native_state's values.
constexpr i32 native_none = 0;
constexpr i32 native_ready = 1;
constexpr i32 native_other_version = 2;
constexpr i32 native_building = 3;
constexpr i32 native_failed = 4;
constexpr i32 native_other_release = 5;

// update_state's values.
constexpr i32 update_none = 0;
constexpr i32 update_offered = 1;
constexpr i32 update_working = 2;
constexpr i32 update_failed = 3;

struct LauncherState {
    std::filesystem::path home_folder, user_folder, settings_file;
    std::string game_path;
    std::string game_message;  // why the game file cannot be used, empty when it can or none is set
    i32 native_state = native_none;
    std::string native_text;
    f32 native_progress = -1.0f;
    bool build_running = false;
    bool build_canceled = false;
    std::thread build_thread;
    ChildProcess build_child;
    bool game_running = false;
    ChildProcess game_process;
    bool quit_requested = false;
    bool state_changed = true;
    i32 update_state = update_none;
    std::string update_version, update_text, update_page, update_download, update_sha256;
    u64 update_size = 0;
    f32 update_progress = -1.0f;
    bool update_installable = false;
    std::thread release_check_thread, update_thread;
    ChildProcess update_tool;
    std::filesystem::path restart_program;
    std::string direct_starter_name;
    i32 native_state_saved = native_none;
    std::string android_text;
    i32 saves_state = 0;  // 0 idle, 1 looking, 2 offered, 3 imported, 4 failed or none found
    std::filesystem::path saves_folder;
    std::string saves_offer, saves_message;
    std::thread saves_thread;
    std::vector<EMBR::SessionLogEntry> session_logs;
    bool game_menu_mode = false;
};

extern LauncherState state;
extern std::mutex launcher_mutex;
// Holds launcher_mutex until the lock goes (a failure to lock ends the
// program).
[[nodiscard]] std::unique_lock<std::mutex> LockLauncher();

// Beside the record: who started the game ("launcher", "skip", "direct",
// "harborlane"), the direct start's arguments for the game, whether the game
// run was started by the launcher (written on the main thread before the
// game's first start), and the save-sync status at the last snapshot (the
// posting thread's alone).
extern std::string started_by;
extern std::vector<std::string> extra_arguments;
extern bool started_by_launcher;
extern cairn_status last_sync_status;

// HARBORLANE is set to something other than "" and "0".
bool StartedByHarborlane();
// The launcher window's snapshot, posted when something changed.
void PostSnapshot();
// The snapshot's five save-sync fields from last_sync_status.
void FillSyncFields(EMBR::LauncherSnapshot& snapshot);

}  // namespace launcher
