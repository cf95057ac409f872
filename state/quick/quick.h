// The quick save: one slot, the file "native-quick.state" in the states
// folder, holding the whole emulated machine so that the player can jump
// back to that moment. state_save stops the machine, has every component
// write its section into one payload, lets the machine run on and hands the
// payload to a writer thread that compresses and stores it; state_load
// reads and checks the file, stops and parks the machine, puts every
// component back and starts it again. The outcome of each reaches the
// player as the status text (state/state.h).
//
// The file, little-endian: a 32-byte header {"QZTNATST", u32 version 1, u32
// flags (bit 0: the payload is a zlib stream), u64 payload size, u64 the game
// code's identity}, then the payload (compressed when bit 0 is set), a
// sequence of sections {4 tag bytes, u64 body length, body}: "MEM ", "KERN",
// "SERV", "GSP ", "PICA", "DSP ", "FS  ", "SAVE", "OBJS", and last the check
// "CRC " (the CRC-32 of the payload before it). A load reads every section
// as its component will before anything changes; one that does not hold
// together whole refuses the load.
//
// Switches (environment, read at each save or load):
//   EMBR_STATE_DIR  the states folder (default: "../states" beside the
//                   settings file's folder, user/states)
#pragma once
#include <string>

#include "platform/types.h"

// What the quick save asks of the program above it, registered at start-up.
struct StateHostCalls {
    u64 (*game_identity)() = nullptr;      // the identity of the game's code as loaded
    void (*after_load)() = nullptr;        // the game view's notice once everything is back
    void (*save_write_begin)() = nullptr;  // the save-sync client's guard around writes
    void (*save_write_end)() = nullptr;    // of the game's save folder
};
void state_set_host_calls(const StateHostCalls& calls);
const StateHostCalls& state_host_calls();

// Main thread only; never at the same time as each other. A save whose
// payload block is not ready (the first of a run, or one after the game's
// memory grew) has it made ready on a thread of its own and stops the game
// only once it is: the frame loop asks state_save_ready each pass and then
// calls state_save_finish. A later save or load, or state_writer_wait, makes
// such a save first.
void state_save();
void state_load();
// Whether a save waits and its block is ready now.
bool state_save_ready();
// Makes the save that waits (waiting for its block when not ready yet).
void state_save_finish();
// Waits until the last save's file is written, a save that waits for its
// block made first (the next save or load does it first anyway; the run's
// shut-down calls it so that a save is not cut off).
void state_writer_wait();

// The state file's path; makes the states folder (one level).
std::string state_path();
