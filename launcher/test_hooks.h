// What tests may do to the launcher beside its interface.
#pragma once

// Puts the launcher state back to a new process's (no task thread may run,
// the game's and the tools' children are let go), with the idle calls.
void launcher_reset_for_test();
