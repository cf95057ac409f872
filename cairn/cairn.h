// The save-sync client's plain functions: the game run, the file service's
// save writes and the launcher see the client only through these, a
// configuration record handed in once and a status record copied out.
#pragma once

extern "C" {

struct cairn_config {
    const char* game_id;                  // required
    const char* set_name;                 // none or empty: "saves"
    const char* user_dir;                 // save_server.json and the save-sync folder; required
    const char* save_dir;                 // the synced folder; required
    const char* const* exclude_patterns;  // ended by a null entry; none: every file takes part
    const char* port_version;             // none: none sent
    void (*log)(const char* line);        // none: "[sync] " lines on standard error
    const char* (*note)();                // none: no note
    int checked;                          // the host checked with the server just now
};

struct cairn_status {
    int state;  // 0 off, 1 checking, 2 synced, 3 uploading, 4 downloading, 5 conflict, 6 offline, 7 failed
    int game_started;
    int server_rev;  // of the last conflict
    char message[320];
    char local_changed[32];
    char server_device[64];
    char server_time[32];
    char server_note[128];
};

bool cairn_start(const cairn_config* config);
// Around every write into the game's save data: while a write is in
// progress the client leaves the save folder alone.
void cairn_write_begin();
void cairn_write_end();
void cairn_keep_local();
void cairn_use_server();
void cairn_retry();
// The launcher starts the game in another process: up to 10 s.
void cairn_wait_check();
void cairn_recheck();
void cairn_get_status(cairn_status* status);
// Waits up to 3 s for the client's start check.
void cairn_before_game();
// Waits up to 4 s for the last upload.
void cairn_at_exit();
}

// Starts the client for this game unless the run has no input or is one of
// the runtime's test runs.
void embr_saves_start(const char* user_folder, bool no_input);
// The client's log lines, with the user's profile folder masked, to standard
// error.
void embr_saves_log(const char* line);
