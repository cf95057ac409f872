// Tunic and cap colours: the hero's tunic, cap and body textures recognised
// by content (size, format and an FNV-1a signature of their bytes) and
// recoloured on their way to the GPU with the colours the player chose
// (`embr_tunic_colors`, written by the settings overlay). The entry points
// the renderers call are in game/extras.h.
//
// Codes (`TunicCode`): bits 0-1 the slot (1 green, 2 blue, 3 red), bits 2-3
// the kind (0 tunic, 4 cap, 8 the body sheet with tunic and cap together);
// 0 not a tunic texture.
//
// Switch (read once): VXN_TEXPACK_TRACE set: one "tunic:" line per
// recolouring with its sizes and time.
#pragma once
#include "game/extras.h"

constexpr TunicCode tunic_kind_tunic = 0, tunic_kind_cap = 4, tunic_kind_body = 8;
constexpr u32 tunic_table_rows = 53;
// Output pixels above this many are recoloured in bands on up to
// tunic_band_limit threads.
constexpr u64 tunic_band_pixels = 300000;
constexpr int tunic_band_limit = 6;

// The FNV-1a signature identification compares (0 becoming 1), for bytes
// of the given size and format; and the table's rows.
u32 embr_tunic_signature(const u8* bytes, u32 width, u32 height, u32 format);
struct TunicRow {
    u32 signature, slot, kind;
};
extern const TunicRow embr_tunic_table[tunic_table_rows];

// How much an RGBA8 pixel's colour belongs to the slot's tunic colour, 0
// to 1 (alpha is not looked at).
float embr_tunic_hue_weight(int slot, u32 pixel);

// Rows [first, end) of the recolouring in progress on the calling thread
// (its band workers run it on theirs).
void embr_tunic_tint_band(u32 first, u32 end);

// Tests and benchmarks: the processor count the bands go by (0: the
// platform's), and how many threads the last recolouring on the calling
// thread ran on (0 when it only copied).
void embr_tunic_set_processors(int count);
int embr_tunic_last_threads();
// Tests: the trace switch read again at the next recolouring.
void embr_tunic_reset_for_test();
