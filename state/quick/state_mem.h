// The quick save's "MEM " section: the committed guest memory outside the
// game's code, as a table of ranges followed by their bytes.
//
// Body: u32 range count n (a save writes at most 8192, a reader takes at
// most 65536), n entries {u32 guest address, u32 size}, then the bytes of
// every range in the order of the entries, back to back.
#pragma once
#include "platform/types.h"

struct StateBuffer;
struct StateReader;

// One saved guest range; both fields are multiples of 4 KiB.
struct MemRange {
    u32 address;
    u32 size;
    bool operator==(const MemRange&) const = default;
};
static_assert(sizeof(MemRange) == 8, "an entry is its 8 bytes in the section");

constexpr int state_mem_range_limit = 8192;  // written by a save
constexpr u32 state_mem_read_limit = 65536;  // taken by a load
constexpr int state_mem_arbiter_words = 64;  // waited-on words fixed up in a save

// The committed guest ranges outside the code range [game_code_base,
// game_code_end), in address order: the count (at most 8192; pieces beyond
// are left out).
int state_memory_ranges(MemRange out[state_mem_range_limit]);
// Appends [start, end) less the code range to the list (one or two entries,
// none when it lies inside the code range): the new count. Nothing is added
// once the list holds 8192 entries.
int state_range_add(MemRange* list, int count, u64 start, u64 end);
// The bytes a save's memory section will take (its table and its ranges).
u64 state_mem_bytes();

// Writes the body from guest memory, with guest code paused. A word that a
// blocked decrementing arbiter wait has lowered is saved one higher, as it
// was before the wait (the load runs the wait again).
void state_write_mem(StateBuffer* out);
// Whether a body holds together: its count within the limit, its table
// whole, each range inside the 4 GiB space, and exactly the bytes of its
// ranges after the table. 0 sound, -1 damaged.
int state_check_mem(const StateReader& in);
// Puts guest memory back from a body, with guest threads paused and parked:
// every committed range outside the code reads as zeros, then each saved
// range is committed and filled. A damaged body (see state_check_mem)
// changes nothing and gives -1 (the reader marked damaged); else 0.
int state_read_mem(StateReader* in);
