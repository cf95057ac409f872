// The release address map: the game features name addresses of the game's
// first release; these turn them into the running release's (the European
// release has its code and data elsewhere), re-encode branches for it, and
// find code by masked instruction patterns.
#pragma once
#include "guest/gamefile/dump.h"
#include "platform/types.h"

// The running release is dump_region. Loading the game's code writes the
// code segment [game_code_base, game_code_end) in guest memory, before any
// guest thread runs.
extern u32 game_code_base;
extern u32 game_code_end;
// The bytes of code the loader copied at game_code_base (text, read-only
// data and data): a native-code module covers no more. 0 before the load.
extern u32 game_code_size;

struct ReleaseRange {
    u32 start, end;  // first-release addresses, end exclusive
    i32 delta;       // what to add for the European release
};
constexpr int release_range_count = 37;
constexpr u32 release_fixed_from = 0x800000;  // from here every address maps to itself
constexpr int release_reported_limit = 64;

// The running release's address for a first-release one, 0 when it has none
// (said once for each of the first 64 such addresses, then at every call).
u32 release_addr(u32 address);
// A branch instruction at a first-release address, re-encoded for the
// running release; a word that is no branch comes back unchanged; 0 when the
// site or the target has no counterpart.
u32 release_branch(u32 address, u32 word);
// The one place in the game's code where every words[j] sits at
// offsets[j] from it (compared in the bits of masks[j], all bits when masks
// is null); 0 when there is none or more than one (said with the name).
u32 release_find_code(const char* name, const u32 offsets[], const u32 words[], const u32 masks[], int count);
