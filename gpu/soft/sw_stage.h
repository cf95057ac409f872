// What the software rasteriser's per-fragment pipeline asks of the texture
// units and of fragment lighting.
#pragma once
#include "platform/types.h"

// clang-format off
// The texture units' colours of one fragment: out[0..2] the units 0-2 (unit 3, the procedural one, where the combiner asks for it), from the fragment's interpolated texture coordinates.
struct SwFragmentIn { f32 tc0[2], tc1[2], tc2[2], tc0_w; f32 quat[4]; f32 view[3]; f32 colour[4]; i32 x, y; };
void sw_tex_sample_units(const SwFragmentIn& in, f32 out[4][4]);
// Fragment lighting: the primary and secondary colours (RGBA 0..1) of one fragment.
void sw_light_fragment(const SwFragmentIn& in, f32 primary[4], f32 secondary[4]);
// clang-format on
