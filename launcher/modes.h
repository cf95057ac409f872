// The launcher's two ways of running the game: the window, and the start
// without it, which falls back to the window (at most once) when the game
// cannot start, asks for it or ends with an error.
#pragma once
#include <string>

namespace launcher {

// The window: 0, or 1 when it could not open.
int Launcher();
// The game at once, started by name ("skip", "direct", "harborlane").
int PlayWithoutLauncher(const std::string& name);

}  // namespace launcher
