// The saves import: the player's saves of the game taken over from a save
// manager's backup (Checkpoint, JKSM) or an emulator's user folder. The
// player picks a folder, a search thread looks in and around it for folders
// holding the game's save files and offers the best; the import replaces the
// game's save folder by a copy of it and keeps the old saves as a dated
// backup under user/embr/save-backups.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace launcher {

struct SaveFolderInfo {
    std::filesystem::path folder;
    int count = 0;   // save files directly in it
    i64 newest = 0;  // their latest last-write time (file clock ticks), the smallest value for none
};

struct SaveCandidate {
    SaveFolderInfo info;
    bool title_match = false;  // its path names one of the game's title ids
    bool in_backups = false;   // it lies in a "save-backups" folder
};

SaveFolderInfo CountSaveFiles(const std::filesystem::path& folder);
// The path's form in which two ways of writing one folder compare equal
// (canonical as far as it exists, no trailing separators). This file system
// tells "Saves" from "saves", so there is no case folding.
std::string ComparablePath(const std::filesystem::path& path);
// The folders with save files at most 12 levels below the root (20000
// folders at most, symbolic folders not followed), or else one of its
// nearest 3 parents; the game's own save tree never. Best first.
std::vector<SaveCandidate> FindSaveFolders(const std::filesystem::path& root);
// The search as its thread runs it, on the chosen folder: the offer or the
// none-found message into the launcher state.
void SearchSaves(const std::string& chosen);

// The launcher's actions: the folder dialog and the start of the search,
// the import of the offered folder, the offer dropped.
void ChooseSaves();
void ImportSaves();
void DismissSaves();

}  // namespace launcher
