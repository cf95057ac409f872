// Game mods and texture packs.
#pragma once

// Loads one texture pack at once (the command line's --texture-pack).
void texpack_load_pack(const char* folder);
// The mod manager's base paths.
void mods_set_paths(const char* user_folder, const char* settings_path, const char* program_folder);
// Collects the enabled game mods and loads the enabled texture packs.
void mods_apply_at_start(bool pack_given);
// Copies the first enabled game mod's exheader.bin over the extended header.
void mods_exheader(unsigned char* header, unsigned capacity);
// Lets the enabled game mods replace or patch the code (*size in and out,
// at most capacity): negative on failure (said why), 0 unchanged, positive changed.
int mods_code(unsigned char* code, unsigned* size, unsigned capacity);
// Builds the RomFS with the game mods' files: 0, or non-zero after saying why.
int romfs_mods_build(const char* game_path, unsigned long long level3_offset, unsigned long long size);
// Texture-pack start-up from settings.ini section native.
void texpack_start();
// Whether texture packs are in use; their textures, those decoded and those
// that could not be read; textures dumped so far.
bool texpack_active();
void texpack_stats(unsigned* in_packs, unsigned* decoded, unsigned* unreadable);
unsigned texpack_dumped_count();
// The RomFS with the game mods, when one was built: its size and its bytes
// (copied to destination, the count copied).
extern bool romfs_mods_active;
extern unsigned long long romfs_mods_size;
unsigned long long romfs_mods_read(unsigned long long offset, unsigned long long size, void* destination);
// After each RomFS read: the bytes go to the file that holds offset (the
// area tracker hears which file the game read).
void romfs_note_read(unsigned long long offset, unsigned long long bytes);
// A failed read of the game file's RomFS, with the reading thread's reason.
void romfs_report_failed_read(unsigned long long offset, unsigned long long size);
