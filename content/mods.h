// Game mods and texture packs.
#pragma once

// Loads one texture pack at once (the command line's --texture-pack).
void texpack_load_pack(const char* folder);
// The mod manager's base paths.
void mods_set_paths(const char* user_folder, const char* settings_path, const char* program_folder);
// Collects the enabled game mods and loads the enabled texture packs.
void mods_apply_at_start(bool pack_given);
// Texture-pack start-up from settings.ini section native.
void texpack_start();
