// The quick save: one state file of the whole emulated machine, made and
// loaded back while the game runs.
#pragma once

// Makes the quick save (the game's threads paused, every section written,
// then handed to the writer thread) and gives the status text for the
// player ("Not saved: ..." when it was refused).
const char* state_save();
// Loads it back (the game's threads paused and parked, everything put back,
// then resumed): the status text.
const char* state_load();
