// Stand-ins for the quick save until it is built: neither a save nor a load
// is made, and each says so.
#include <cstdio>

#include "state/state.h"

const char* state_save() {
    std::fprintf(stderr, "state: the quick save is not built yet: nothing saved\n");
    return "Not saved: the quick save is not built yet";
}

const char* state_load() {
    std::fprintf(stderr, "state: the quick save is not built yet: nothing loaded\n");
    return "Not loaded: the quick save is not built yet";
}
