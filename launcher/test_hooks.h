// What tests may do to the launcher beside its interface.
#pragma once

// Puts the launcher state back to a new process's (no task thread may run,
// the game's and the tools' children are let go), with the idle calls.
void launcher_reset_for_test();
// The download watch's 250 ms sleep goes to sleep in place of the system's
// (null: the system's again); the test moves the download on in it.
void launcher_set_tool_watch_sleep(void (*sleep)(unsigned ms));
