// The RomFS with the game mods: one RomFS level-3 image rebuilt at start from
// the game's own, the enabled mods' romfs/ folders (the first mod's file
// winning) and their romfs_ext/ edits. Only its head (header and tables) is
// held; file bytes come at read time from the game file, a host file or
// memory. The fs service reads the game's RomFS through it when it is built.
// Beside it, the read log and the failed-read reports over a table of the
// image's files.
//
// Switches (environment, each read once):
//   VXN_EMBR_READ_LOG    a "where:" line for every file read whole, not only
//                        the game's stage files
//   VXN_EMBR_LIST_FILES  the image's files listed once ("romfs: ..."), when
//                        the read log's table is made
#pragma once
#include <string>

#include "platform/types.h"

// Builds and installs the RomFS with mods when an active mod has a romfs/
// or romfs_ext/ folder: 0 (built or not needed), -1 when the game's RomFS
// cannot be read (said why). A damaged game RomFS whose tables cannot be
// walked leaves the mods' RomFS files out (said once) and gives 0.
int romfs_mods_build(const char* game_path, u64 level3_offset, u64 level3_size);
bool romfs_mods_active();
u64 romfs_mods_size();
// Reads the image at level-3 offsets: the bytes delivered (cut at its end).
u64 romfs_mods_read(u64 offset, u64 size, void* destination);
// Takes the installed image down (tests; a new build replaces it anyway).
void romfs_mods_uninstall();

// Reads the image the game sees (the RomFS with mods, else the game file's
// level 3): true when every byte was read.
bool romfs_read_image(u64 offset, u64 size, void* destination);
// One whole file by its path from the root ("World/Byaml/a.byaml", case as
// stored): a block of the C allocator (at least one byte) the caller frees,
// its size in *size; null when there is no such file or a read fails.
void* romfs_read_file(const char* path, u64* size);

// The hash buckets a table of n entries gets, and the name hash of an entry
// (its parent's entry offset and its UTF-16 name).
u32 romfs_bucket_count(u32 entries);
u32 romfs_name_hash(u32 parent_offset, const std::u16string& name);

// What the read log calls: the area tracker, told of each watched file read
// whole, and the clock (nanoseconds; the steady clock when none is given).
struct RomfsCalls {
    void (*area_note_file)(const char* path) = nullptr;
    u64 (*now_ns)() = nullptr;
};
void romfs_set_calls(const RomfsCalls& calls);

// After each read of the RomFS archive: the bytes delivered at offset.
void romfs_note_read(u64 offset, u64 bytes);
// A failed read of the game file's RomFS, with the reading thread's reason.
void romfs_report_failed_read(u64 offset, u64 size);
// A failed read with its reason (null: none given); the first 20 and every
// 100th after are written.
void romfs_report_failure(u64 offset, u64 size, const char* reason);
// Forgets the read log's table and counts (tests; the table is otherwise
// made once per run).
void romfs_log_reset();
