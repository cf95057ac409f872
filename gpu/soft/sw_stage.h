// The two per-fragment stages of the software rasteriser that sit between
// interpolation and the texture combiner: sampling the texture units and
// fragment lighting.
//
// The rasteriser reads a draw's registers for both once, when the draw is
// handed to it (sw_tex_units in sw_tex.h, sw_light_setup in sw_light.h), and
// passes that set-up to every fragment's call (sw_tex_sample_fragment,
// sw_light_shade): a draw is a snapshot, so several draws can wait and be
// rasterised together while the game goes on writing registers. The forms
// below read the PICA's register file as it is at the call, for one fragment
// at a time; they set the stage up afresh each call. Any number of threads
// call either form at once.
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
