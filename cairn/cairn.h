// The save-sync client.
#pragma once

// Starts the client for this game unless the run has no input.
void embr_saves_start(const char* user_folder, bool no_input);
// Waits up to 3 s for the client's start check.
extern "C" void cairn_before_game();
// Waits up to 4 s for the last upload.
extern "C" void cairn_at_exit();
// Around every write into the game's save data: while a write is in
// progress the client leaves the save folder alone.
extern "C" void cairn_write_begin();
extern "C" void cairn_write_end();
