// The game launcher: its window and modes, and the services the game's menu uses.
#pragma once
#include <string>

// The launcher window, or the game at once when allowed and skip_launcher is on.
int launcher_main(bool allow_skip);
// The direct start: the game without the launcher's window.
int launcher_direct(const char* game_path, int count, char** arguments);
// The preparation step for an outside launcher.
int launcher_prepare(const char* game_path, const char* done_path);
// The launcher services the in-game menu uses.
void launcher_game_menu_start(const char* user_folder);
// Ends the launcher's in-game tasks at the game run's end.
void launcher_shutdown();
// The path with the user's profile folder written as "%USERPROFILE%" (log lines only).
std::string MaskUserProfile(const std::string& path);
