// Loading the game's code into guest memory and finding its RomFS.
#pragma once
#include <vector>

#include "platform/types.h"

// The SHA-256 of the game's code as read from the game file, before mods.
extern u8 game_code_sha256[32];

// Opens the game file, loads its code into guest memory and finds its
// RomFS: 0, or 1 after printing why.
int game_code_load(const char* path);

// A game mod's change of the code, handed once to the module step.
struct GameCodeChange {
    u32 text_address = 0;
    std::vector<u8> original;
    std::vector<u8> changed;
};
// Takes the change when a mod made one: true and the copies, else false.
bool game_code_take_change(GameCodeChange* out);
