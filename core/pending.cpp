// Stand-in for loading the game's code until it is built.
#include <cstdio>

#include "core/code.h"

u8 game_code_sha256[32] = {};

int game_code_load(const char* path) {
    std::fprintf(stderr, "native: loading the game's code is not built yet (%s)\n", path);
    return 1;
}

bool game_code_take_change(GameCodeChange*) { return false; }

// Stand-in for the frame statistics until they are built: nothing is printed.
#include "core/stats.h"

void native_stats_tick(f64) {}
