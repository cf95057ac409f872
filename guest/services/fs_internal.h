// What the fs service's files share: the session records, the host-path
// checks and the save-write guard.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

#include "guest/services/fs.h"

// The data of an fs:file session.
struct FsFileSession {
    std::FILE* file;  // none for the RomFS, and once closed
    u32 romfs;
    u32 writable;                   // opened with fs_open_write
    char path[fs_file_path_bytes];  // the host file (the system data file; empty for the RomFS)
    u32 from_game_file;             // a RomFS session whose game file was there at opening
    u32 save;                       // the file lies in the save data
    u64 written;                    // bytes written since it was opened, for the close line
    u32 failures_logged;            // the host failures already logged, one bit per operation
};

// The data of an fs:dir session.
struct FsDirSession {
    std::filesystem::directory_iterator entries;
    bool open;
    char path[fs_dir_path_bytes];
    std::string root;  // the archive's folder, which no listed entry's status may leave
};

// The service's own entries of its file and folder sessions.
ServiceEntry* fs_file_entry();
ServiceEntry* fs_dir_entry();

// Whether a converted guest path may be joined to an archive's folder: no
// ".." segment ("/" and "\" both separate), no ":", no leading "//".
bool fs_path_is_safe(const char* path);
// Whether path, with every symbolic link along it followed, stays at or under
// root (itself resolved the same way). A link that leads nowhere counts as
// leaving, since creating through it would create its target.
bool fs_stays_under(const std::string& root, const std::string& path);
// A converted guest path as the host takes it: each "\\" made "/". The
// folder maker splits at both, and Windows does, so the checks below see the
// path in this form, the very one that is then opened or created.
std::string fs_host_form(const char* path);
// The host path of a converted guest path in the folder root, in its host
// form: false when the path is unsafe, too long (fs_file_path_bytes) or
// leads out of root.
bool fs_join(const std::string& root, const char* path, std::string* out);
// The save folder's folder of a folder archive ("savedata", "extdata",
// "sdmc"), none for the others.
const char* fs_folder_of(u32 id);

// Brackets each write into the save data, so that save sync never takes a
// half-written save.
struct FsSaveGuard {
    explicit FsSaveGuard(bool on);
    ~FsSaveGuard();
    FsSaveGuard(const FsSaveGuard&) = delete;
    FsSaveGuard& operator=(const FsSaveGuard&) = delete;
    bool on;
};

// Game text for a log line: control bytes escaped, so that it cannot forge a line.
std::string fs_shown(const char* text);
