// What the quick save tells the rest of the program: the status text of its
// last save or load for the picture, and the count of loads that game
// features watch. Any thread may ask; the quick save's drivers
// (state/quick/quick.h) set them.
#pragma once
#include "platform/types.h"

// The longest status text kept, with its end.
constexpr int state_status_bytes = 160;

// The status text if it changed since the last call (a copy that stays
// valid until the next call), else nullptr.
const char* state_status_take();
// The number of quick loads that got as far as putting the machine back,
// since the start. A feature keeps the value it last saw and starts its
// per-load state over when it differs.
i32 state_load_count();

// The drivers': a new status text (cut to 159 characters), also written to
// standard error as "state: <text>".
void state_status_set(const char* text);
// One more load.
void state_load_count_add();
