// The launcher's home folder: where every file of the player's lives, the
// working folder of the launcher and of the game it starts.
//
// Environment (read by SetUpHome):
//   EMBR_NATIVE_HOME  the home folder, when set and not empty
//   HARBORLANE_DATA   the home the outside launcher gives, when set and not empty
// Without either: the program's folder when its user folder can be written,
// else the user's application data folder + "/tidewell", else the program's
// folder all the same.
#pragma once
#include <filesystem>

namespace launcher {

// Chooses the home, makes user/embr in it and enters it, fixes the
// launcher's folders, with_log: standard error goes to user/launcher.log
// (emptied); then the first log line, and the Python children's variables.
void SetUpHome(bool with_log);
// True when a file can be made in the folder (made with its parents first);
// the test file does not stay.
bool FolderIsWritable(const std::filesystem::path& folder);
// The game's save folder as the launcher sees it: VXN_SAVE_DIR (when set and
// not empty) or user/native-save, with "savedata", made absolute against the
// working folder.
std::filesystem::path SaveDataFolder();

}  // namespace launcher
