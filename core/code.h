// Loading the game's code into guest memory and finding its RomFS.
#pragma once
#include <vector>

#include "platform/types.h"

// Where the game's main thread starts: the code must be loaded there.
constexpr u32 game_code_entry = 0x100000;

// The SHA-256 of the game's code as read from the game file, before mods.
extern u8 game_code_sha256[32];
// 64-bit FNV-1a of the code as copied into guest memory (from this build's own basis).
extern u64 game_code_identity;

// Opens the game file, loads its code into guest memory and finds its
// RomFS: 0, or 1 after printing why (a code address other than
// game_code_entry is a damaged file).
int game_code_load(const char* path);

// A game mod's change of the code, handed once to the module step.
struct GameCodeChange {
    u32 text_address = 0;
    std::vector<u8> original;
    std::vector<u8> changed;
};
// Takes the change when a mod made one: true and the copies, else false.
bool game_code_take_change(GameCodeChange* out);
