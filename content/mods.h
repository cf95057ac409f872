// Game mods and texture packs: the mod manager's folders and its two ordered
// lists (the first entry wins), their order and switches in settings.ini
// ([game_mods], [texture_packs]), what is fixed at the game run's start, the
// code and extended header a mod gives, and the summaries the settings
// overlay and the launcher show.
//
// Paths are UTF-8 texts with '/' separators; a folder's text ends with '/'
// and names are appended to it without a separator.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

// One row of the game-mod or texture-pack list.
struct ModEntry {
    std::string name;  // relative to the list's folder ("Collection/Pack"), or mods_azahar_name
    std::string root;  // the folder whose contents apply, ending in '/'; "" when a mod has none
    bool enabled = false;
    bool included = false;  // a texture pack that comes with the program
};

// The saved state of one list.
struct ModOrder {
    std::vector<std::string> order;
    std::vector<std::string> disabled;
};

// The row of Azahar's mods folder of this game, when it holds a mod.
constexpr const char* mods_azahar_name = "Azahar's mods folder";

// ---- Base paths and folders

// Stores the base paths (a null pointer is an empty text): the user folder
// made absolute and lexically normal with a '/' at its end, the settings file
// and the program's folder (with its separator) as given.
void mods_set_paths(const char* user_folder, const char* settings_path, const char* program_folder);
std::string mods_user_dir();
std::string mods_settings_file();
std::string mods_program_dir();
// user/mods/game/ and user/mods/textures/, made (with their parents) each
// time they are asked for.
std::string mods_game_dir();
std::string mods_textures_dir();
// user/dump/textures/<title id>/ (not made).
std::string mods_dump_dir();
// The folder of the packs that come with the program, "" when there is none.
std::string mods_included_packs_dir();
// Azahar's mods folder of this game: on this system under the XDG data
// folder (the counterpart of Windows' APPDATA), "" when that is unknown.
std::string mods_azahar_dir();
// Shows the folder in the desktop's file browser; nothing is reported.
void mods_open_folder(const std::string& folder);

// ---- The lists

std::vector<ModEntry> mods_list_game_mods();
std::vector<ModEntry> mods_list_texture_packs();
ModOrder mods_read_order(const std::string& section);
// Writes the list's order and its switched-off names; "embr: could not
// write ..." when the settings file is not written.
void mods_save_game_mods(const std::vector<ModEntry>& list);
void mods_save_texture_packs(const std::vector<ModEntry>& list);
// Each lists, changes and saves under one lock, so that two changes at the
// same moment never drop one another.
void mods_set_mod_enabled(const std::string& name, bool on);
void mods_set_pack_enabled(const std::string& name, bool on);
// Swaps the first row of that name with the row offset places away, when
// that is inside the list; otherwise changes and saves nothing.
void mods_move_mod(const std::string& name, int offset);
void mods_move_pack(const std::string& name, int offset);

// What is enabled now, and what was at the start of this run.
std::string mods_fingerprint();
std::string mods_active_fingerprint();
// The enabled game mods' roots, fixed at start, the first winning.
const std::vector<std::string>& mods_active_roots();
// At the game run's start: puts a downloaded texture pack in place, fixes
// the active game mods, loads the enabled texture packs (unless a pack was
// given on the command line) and keeps the fingerprint.
void mods_apply_at_start(bool pack_given);
// Puts a texture pack that the launcher left waiting in its place.
void mods_install_pending_pack();

// ---- Shared helpers

std::string mods_path_text(const std::filesystem::path& path);
std::filesystem::path mods_path_from_text(const std::string& text);
// The folders in a folder (a link counts as what it points to), sorted by
// mods_name_less; an unreadable folder gives none.
std::vector<std::string> mods_list_subfolders(const std::filesystem::path& folder);
// Names lower-cased (A to Z only) and compared byte by byte; a tie puts the
// shorter first.
bool mods_name_less(const std::string& a, const std::string& b);
// The regular files below a folder at any depth (links to folders are not
// entered), only those of these lower-case extensions when any are given.
u64 mods_count_files(const std::filesystem::path& folder, const std::vector<std::string>& extensions = {});
// The mod's root: the folder itself or the first folder up to three levels
// below it (depth first, in name order) that holds a mod's files; "" when
// none does.
std::string mods_find_root(const std::string& folder);
// Texture-pack names of one folder: packs, and the packs of collections.
std::vector<std::string> mods_pack_names(const std::string& folder);

// ---- Code and extended header from the mods, at start

// Reads a whole file (a regular file only) of at most most bytes: false
// when it cannot be opened, is read short or is longer (then nothing is
// taken for it, and *too_long says so).
bool mods_read_bytes(const std::string& path, std::vector<u8>& bytes, u64 most, bool* too_long = nullptr);
// Copies the first active mod's exheader.bin (at least 512 bytes) over the
// header, at most capacity bytes (no more is read): true when one was.
bool mods_exheader(u8* header, u32 capacity);
// What the game's loader can take as code: at least the bytes up to the end
// of the game's first instruction, at most its code block (the code and the
// room after it).
struct ModsCodeBounds {
    u32 least;
    u32 most;
};
// Replaces and patches the code image: *code is a block of the C allocator
// whose first *code_size bytes are the code, followed by the room for its
// zero-initialised data up to buffer_size. A mod's code.bin outside the
// bounds is passed over with a line. 1: *code was freed and replaced by a
// new block, *code_size updated; 0: no mod changes the code; -1: a code
// patch does not fit (said why), nothing changed.
int mods_code(u8** code, u32* code_size, u32 buffer_size, ModsCodeBounds bounds);

// ---- Summaries

std::string mods_pack_summary(const ModEntry& entry);
std::string mods_mod_summary(const ModEntry& entry);
// "seed: hash" of a randomizer mod, "" for any other.
std::string mods_seed_info(const ModEntry& entry);
// A file's first 8 MiB as text, "" when it cannot be opened.
std::string mods_read_text(const std::string& path);
// The string value of a key in a flat JSON text, "" when it has none.
std::string mods_json_string(const std::string& json, const std::string& key);
// "1 file", "0 files", "12,345 files".
std::string mods_count_words(u64 count, const char* singular, const char* plural);
bool mods_has_code_file(const std::string& root, const std::string& name);
