// Starting the game as the launcher's child, and what Play starts: the
// normal game or one of the installed randomizer seeds.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "platform/types.h"

namespace launcher {

// Starts the game with the display options of settings.ini's native section
// and the direct start's extra arguments, in the home folder: true when it
// runs (its process is then game_process, game_running set).
bool StartGame();
// The game's command line as StartGame builds it from settings.ini now.
std::vector<std::string> GameArguments();
// Enables exactly the seed mod of that name (none for ""), leaving every
// other mod alone, and moves the randomizer's change counter.
void ChooseGameToPlay(const std::string& name);
// Moves on whenever what the randomizer page shows may have changed; starts
// at 1.
extern std::atomic<u32> randomizer_changes;

}  // namespace launcher
