// The launcher's state as the overlay shows it: the launcher fills the
// record and posts it with Overlay::SetLauncher; the overlay only reads its
// copy. It lives here, as plain records, so that the launcher (which posts
// into the overlay) and the overlay never need each other's library.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

namespace EMBR {

// One session log of the REPORT tab's list.
struct SessionLogEntry {
    std::string file;    // the log's file name (no folder)
    std::string when;    // "Today, 14:02:31", "This session, started ...", or the file name
    std::string detail;  // how the session went
    bool cut_short = false;
    bool this_session = false;
};

// Start values are the empty ones a snapshot starts from.
struct LauncherSnapshot {
    bool launcher_mode = false;  // the launcher process, else the game's menu
    std::string version;         // "Tidewell 0.0.6" in the launcher
    std::string game_path;
    std::string game_message;  // why the game file cannot be used, empty when it can
    i32 native_state = 0;      // 0 not built, 1 ready, 2 another version, 3 building, 4 failed, 5 another release
    std::string native_text;
    f32 native_progress = -1.0f;
    bool can_play = false;
    bool can_browse = false;
    std::string user_folder;
    i32 update_state = 0;  // 0 none, 1 offered, 2 downloading, 3 failed
    std::string update_version;
    std::string update_text;
    f32 update_progress = -1.0f;
    bool update_installable = false;
    bool harborlane = false;
    std::string direct_starter_name;
    bool started_by_launcher = false;
    bool can_build = true;
    bool android_offered = false;
    std::string android_text;
    i32 saves_state = 0;  // 0 idle, 1 busy, 2 offered, 3 imported, 4 failed
    std::string saves_folder;
    std::string saves_offer;
    std::string saves_message;
    std::string save_folder;
    i32 sync_state = 0;
    bool sync_game_started = false;
    std::string sync_message;
    std::string sync_local;
    std::string sync_server;
    bool report_tab = false;
    bool in_program_report = false;
    std::vector<SessionLogEntry> session_logs;  // newest first
    // The REPORT tab's own form, when the program sends reports itself.
    i32 report_state = 0;  // 0 the form, 1 signing in, 2 sending, 3 sent, 4 failed
    std::string user_code;
    std::string verify_url;
    std::string report_text;
    bool signed_in = false;
    std::string invite_address;
};

}  // namespace EMBR
