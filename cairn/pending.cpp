// Stand-ins for the save-sync client until it is built: there is no server to keep in step with.
#include "cairn/cairn.h"

void embr_saves_start(const char*, bool) {}

extern "C" void cairn_before_game() {}

extern "C" void cairn_at_exit() {}

extern "C" void cairn_write_begin() {}

extern "C" void cairn_write_end() {}
