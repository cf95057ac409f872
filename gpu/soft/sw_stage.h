// The two per-fragment stages of the software rasteriser that sit between
// interpolation and the texture combiner: sampling the texture units and
// fragment lighting. The rasteriser calls them for every fragment that passed
// the early tests; they read the register file, the lighting tables and
// guest memory, which do not change during a draw, so any number of workers
// call them at once.
#pragma once
#include "platform/types.h"

// One fragment's interpolated attributes (already divided back by the
// perspective weight) and its window position.
struct SwFragmentIn {
    f32 tc0[2], tc1[2], tc2[2], tc0_w;
    f32 quat[4];
    f32 view[3];
    f32 colour[4];
    i32 x, y;
};

// The texture units' colours of one fragment: out[0..2] the units 0-2 (unit
// 3, the procedural one, where the combiner asks for it), from the fragment's
// interpolated texture coordinates.
void sw_tex_sample_units(const SwFragmentIn& in, f32 out[4][4]);

// Fragment lighting: the primary and secondary colours (RGBA 0..1) of one
// fragment.
void sw_light_fragment(const SwFragmentIn& in, f32 primary[4], f32 secondary[4]);
