// The game file: its path in user/embr/game-path.txt and its check, whose
// refusal is one sentence under the game file on the launcher page.
#pragma once
#include <string>

namespace launcher {

// game-path.txt into game_path, and its check into game_message.
void ReadGamePath();
// A new path: written to game-path.txt, checked, shown; the native code is
// checked again against it.
void SetGamePath(const std::string& text);
// The sentence that says why the file cannot be the game, empty when it can
// (or the text is empty); an accepted file sets the release region.
std::string CheckGameFile(const std::string& text);
// The desktop's file chooser (zenity, else kdialog) for the game file,
// starting at the current path: the chosen path, empty when the player
// canceled or it failed; whether there is one.
std::string BrowseForGameFile(const std::string& current);
bool FileChooserFound();
// The same chooser picking a folder, with the title: the chosen folder,
// empty when the player canceled or it failed.
std::string BrowseForFolder(const std::string& title);

}  // namespace launcher
