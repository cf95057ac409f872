// The session log: standard error (and standard output when it would go
// nowhere) through a pipe into user/logs/tidewell_<time>.log, each line
// stamped; the start lines; the settings dump and diff; file replacement.
//
// The start lines name who started the run (environment, read once there):
//   EMBR_STARTED_BY                 launcher, direct, skip or harborlane
//   HARBORLANE, HARBORLANE_VERSION  started through the outside launcher, its version
//   SteamGameId, SteamOverlayGameId, SteamClientLaunch, SteamAppId, SteamEnv
//                                   any of them: started through Steam
#pragma once
#include <string>

#include "platform/types.h"

struct IniFile;

// Prints one message to standard error (the text carries its own prefix and
// line end).
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets the log up in the folder: 0, or -1 when the file or the pipe cannot be
// made (standard error then stays where it was).
int log_start(const char* folder);
// The log's path, "" when there is none.
const char* log_path();
// Called by the watchdog every 25 ms: flushes standard error on every fourth call.
void log_flush_tick();
// Writes the "exit:" line once and drains the pipe.
void log_exit(const char* reason);
// The short "exit:" line of a second request to end, written straight to
// the file from the signal handler (async-signal-safe) once no other was.
void log_signal_exit_line(const char* signal_name);
// The same with "the program ended", from the exit handlers.
void log_at_exit();
// Drains the pipe and writes straight to the file from then on (crash path).
void log_switch_direct();
// Points standard error (and standard output when captured) at the file.
void log_direct_handles();
// The start lines of a game run.
void log_start_report();
// A phrase that describes the drive holding a path.
void log_drive_kind(const char* path, char* text, size_t size);

// Prints the settings file's keys and values as the INI store read them
// ("none" for a document that was not read).
void log_settings_dump(const IniFile& ini);
// Prints what changed between two loads of the settings file.
void log_settings_diff(const IniFile& before, const IniFile& after);

// Moves a finished file over its target in one step: 0, or -1 when the move failed.
int file_replace(const char* from, const char* to);

// Masks the profile folder in a line of text as "%USERPROFILE%" (profile and
// its slash form as the log keeps them; the slash form may be empty).
std::string log_mask_profile(const std::string& text, const std::string& profile, const std::string& slash_form);
// Outside text (a server's answer, a file name, another program's message)
// made fit for one log line: every control character (C0, DEL, the C1
// controls) and every byte that is no part of a whole UTF-8 character is
// written as "\xNN", so that the text can neither end the line nor reach a
// terminal as a command. Text without such bytes comes back unchanged.
std::string log_escape_controls(const std::string& text);
// A line of text with the user's profile folder written as "%USERPROFILE%"
// wherever it stands (log lines only): slashes and backslashes alike, A-Z in
// any case, every occurrence, no separator needed before or after it; a
// profile folder shorter than 4 characters (after its trailing slashes) masks
// nothing.
std::string log_mask_user_profile(const std::string& text);
// A path or name from outside for a log line: the profile folder masked and
// its control characters escaped.
std::string log_outside_path(const std::string& path);
