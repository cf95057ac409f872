// The game launcher: its window and modes, and the services the game's menu
// uses.
#pragma once

// The launcher window (check_skip: started without arguments, so the
// skip_launcher setting may start the game at once): the exit code.
int launcher_main(bool check_skip);
// The direct start: the game without the window, with the game file (none
// or empty: the stored one) and the arguments for the game.
int launcher_direct(const char* game_path, int count, char** arguments);
// The preparation step for an outside launcher.
int launcher_prepare(const char* game_path, const char* done_path);
// The game run's start of the launcher services its menu uses (the user
// folder, none: "user"), once, after the mods' folders are set.
void launcher_game_menu_start(const char* user_folder);
// Ends the launcher's in-game tasks at the game run's end.
void launcher_shutdown();
// The game run's menu snapshot (save sync, session logs, the invite page),
// posted when something changed: the overlay's pump calls it every pass.
void launcher_refresh_game_menu();
// One action of the overlay's launcher pages, REPORT tab or save-sync row.
void launcher_action(int kind, const char* text);
// 1 when the system has curl, 2 when it has not: looked up once, at the
// first call, and kept for the process.
int launcher_curl_state();
