// The game file: a decrypted dump of the game (NCSD or NCCH), plain or in the
// compressed Z3DS form (independent zstd frames with a seek table at the
// end), read by offset of its logical bytes from any thread.
#pragma once
#include <cstddef>

#include "platform/types.h"

struct GameFile;

// Decompressed frames a file keeps, and the bytes they may hold together.
constexpr int dump_cache_entries = 16;
constexpr u64 dump_cache_bytes = 0x800000;
// Limits of a compressed file's seek table.
constexpr u32 dump_max_frames = 0x8000000;
constexpr u32 dump_max_frame_bytes = 0x40000000;
// The calling thread's error text holds at most this many bytes with its end.
constexpr size_t dump_error_bytes = 200;

// The game file of this run, set once its RomFS has been found.
extern GameFile* dump_current;
// The running release: 0 USA (until set), 1 Europe, 2 Japan.
extern i32 dump_region;

// Opens and classifies the file; none when it cannot be opened or is a
// damaged compressed file (which prints why).
GameFile* dump_open(const char* path);
// The same without any line: for a look at the file before the run reports on it.
GameFile* dump_open_quiet(const char* path);
// Closes the file and frees it; clears dump_current when it names it.
void dump_close(GameFile* file);
// Reads size logical bytes at offset: 0, or -1 with the cause in dump_error().
int dump_read(GameFile* file, u64 offset, void* dst, size_t size);
u64 dump_size(const GameFile* file);
bool dump_is_compressed(const GameFile* file);
// The calling thread's last game-file error ("" after a good read).
const char* dump_error();

// Finds the NCCH (bare, or NCSD partition 0): 0 with its 512-byte header in
// header, its offset and whether its contents can be read as they are; -1.
int dump_find_ncch(GameFile* file, u8* header, u64* ncch_offset, int* unencrypted);

// Title id to release: 0 USA, 1 Europe, 2 Japan, -1 another title.
int dump_region_of_title(u64 title_id);
const char* dump_region_name(int index);
u64 dump_region_title(int index);

// What a compressed file's frame cache may hold (0 for a plain file), and
// how many frames it has decompressed so far.
int dump_cache_capacity(GameFile* file);
u64 dump_frames_decompressed(GameFile* file);
