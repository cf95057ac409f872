// Discord Rich Presence: the launcher's or the game's texts shown in the
// Discord app, kept up to date by a thread of the module's own (presence.h).
// Every step is reported on standard error with the prefix "discord: ".
#pragma once

// Starts the module once per process (the launcher with non-zero); nothing
// when EMBR_NO_DISCORD is set. The game run calls it after the settings were
// read.
void embr_discord_start(int launcher);
// The game run's frame loop hands over the game's current texts (every 2 s).
void embr_discord_update();
// The launcher holds its presence (non-zero) while the game it started shows
// its own, and takes it back (0) when that has ended.
void embr_discord_hold(int hold);
// Clears the activity, ends the thread and waits for it. The process's end
// comes here too when nothing called it before (the game run's early
// failures through exit, the game's own ExitProcess through quick_exit), so
// the thread never outlives an orderly end.
void embr_discord_stop();
