// What tests may do to the launcher beside its interface.
#pragma once

// Puts the launcher state back to a new process's (no task thread may run,
// the game's and the tools' children are let go), with the idle calls.
void launcher_reset_for_test();
// The download watch's 250 ms sleep goes to sleep in place of the system's
// (null: the system's again); the test moves the download on in it.
void launcher_set_tool_watch_sleep(void (*sleep)(unsigned ms));
// The direct starter goes into this folder in place of the program's own
// (null: the program's folder again).
void launcher_set_starter_folder(const char* folder);
// The session logs list's clock, seconds since 1970 (null: the system's),
// and the path of the log this process writes (null: the session log's).
void launcher_set_session_logs_clock(long long (*now)());
void launcher_set_session_log_path(const char* (*path)());
// Every status of the HD pack task, as it is set (null: none); the task's
// final move of the new pack into place fails as the system's refusal
// would; the task's record as a new process's (its thread joined).
void launcher_set_pack_status_hook(void (*hook)(int state, const char* text, float progress));
void launcher_set_pack_final_move_fails(bool fail);
void launcher_reset_pack_for_test();
// The update's waits (the tool's looks, the cleanup's passes) go to sleep
// in place of the system's (null: the system's again); the update takes
// this folder as the program's (null: the running program's folder again).
void launcher_set_update_sleep(void (*sleep)(unsigned ms));
void launcher_set_program_folder(const char* folder);
// Every status of the update task, as it is set (null: none).
void launcher_set_update_status_hook(void (*hook)(int state, const char* text, float progress));
// The clock of the randomizer's grace after the generator's success line,
// seconds (null: the system's monotonic clock).
void launcher_set_randomizer_clock(double (*now)());
