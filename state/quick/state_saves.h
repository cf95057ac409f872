// The quick save's "SAVE" section: the game's own save files in the state,
// so that a load brings them back as they were at the saved moment instead
// of leaving newer saves beside older game memory.
//
// Body: u32 readable (1: the records are the whole save folder; 0: it could
// not be read and there are none), u32 record count, then the records in
// path order, each {u32 kind (0 file, 1 folder), u32 path length m, m path
// bytes, u64 content length d, d content bytes}. Paths are relative to the
// save folder, UTF-8 with '/' between components.
//
// Links are never followed out of the save folder or the backups: a link in
// the save folder is neither saved nor written through nor removed, and
// one in the backups folder is never pruned.
#pragma once
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/types.h"

struct StateBuffer;
struct StateReader;

struct SaveFileRecord {
    u32 kind = 0;  // 0 a file, 1 a folder
    std::string path;
    std::string bytes;  // a file's whole contents
    bool operator==(const SaveFileRecord&) const = default;
};

struct SaveFolder {
    bool readable = true;
    std::vector<SaveFileRecord> records;  // sorted by path, byte by byte
};

constexpr u32 state_saves_kind_file = 0;
constexpr u32 state_saves_kind_folder = 1;
constexpr u32 state_saves_record_limit = 100000;
constexpr u32 state_saves_path_limit = 4096;
constexpr int state_saves_backups_kept = 10;
constexpr u64 state_saves_message_bytes = 600;

// Reads a save folder into records. A missing folder is readable and
// empty; ".tmp" files and links are left out.
SaveFolder state_saves_collect(const std::string& folder);

// Whether a record's path may be written under the save folder: not empty,
// no leading separator, no colon, and no empty, "." or ".." component
// between '/' or '\' separators.
bool state_saves_path_sound(const std::string& path);

// Where the saves live and go: the defaults are the fs service's save-data
// folder and "<the settings file's folder>/save-backups", on the wall
// clock. Tests point them elsewhere.
struct StateSavesPlaces {
    std::string save_folder;
    std::string backup_folder;
    plat::LocalTime (*now)() = nullptr;
};
StateSavesPlaces state_saves_default_places();
void state_saves_set_places(const StateSavesPlaces& places);
// What is in use now.
StateSavesPlaces state_saves_places();

// Writes the body for the save folder, with guest code paused.
void state_write_saves(StateBuffer* out);
// Makes the save folder match a body, with guest threads parked: 1 when it
// was rewritten, 0 when nothing had to or could be done, -1 on any failure.
// message (at most message_size - 1 characters) tells what happened.
int state_saves_put_back(StateReader* in, char* message, u64 message_size);
// Whether the body's records are damaged, as the put back would find them
// (-1), or not (0, also for a body without saves to put back); nothing
// changes.
int state_saves_check(const StateReader& in);
// Copies the save folder into a new backup folder "<time>_quick-load[_N]"
// under the backup folder and keeps the newest 10: true and the folder made,
// or false with the system's reason.
bool state_saves_backup(const StateSavesPlaces& places, std::string* made, std::string* why);
