// Process-wide values of the game run and its exit codes.
#pragma once
#include <atomic>

#include "platform/types.h"

enum ExitCode : int {
    exit_normal = 0,          // the window was closed, the game's main returned, or the overlay asked to close
    exit_startup_failed = 1,  // start-up failure or a lost GPU
    exit_command_line = 2,    // command-line error, or no game file given
    exit_restart = 75,        // restart the game
    exit_to_launcher = 76,    // quit to the launcher
};

// The game's main thread runs and the frame loop with it.
extern std::atomic<bool> native_game_running;
// Set after the game run's last log line: a crash after it is not reported.
extern std::atomic<bool> native_shutting_down;

// Takes the right to run the GPU-lost exit: true for exactly one caller (the
// watchdog, the frame loop's shut-down or the crash path).
bool native_gpu_lost_take();
