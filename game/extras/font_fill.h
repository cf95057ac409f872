// The texture-pack font repair's pieces: the cubic filter tables and the
// upscaling of one 18 x 24 glyph, the fill's work loop, and the tests'
// controls.
#pragma once
#include <vector>

#include "platform/types.h"

// One output phase of an upscale by Q: the first of its four source taps
// (relative to the source texel) and their weights.
struct CubicWeight {
    int first;
    f32 weights[4];
};
// The Mitchell-Netravali filter (B, C) for each of the Q phases.
std::vector<CubicWeight> embr_font_cubic_weights(u32 q, f32 b, f32 c);
// An 18 x 24 plane (row by row) upscaled to 18Q x 24Q, rows first; texels
// outside the glyph count 0.
std::vector<f32> embr_font_resample_cell(const std::vector<f32>& plane, u32 q, const std::vector<CubicWeight>& table);
// One fill's shared work: the fill's threads take its missing cells one by
// one through one index.
struct FillJob;
void embr_font_fill_worker(FillJob* job);

// Tests: the processor count the fill plans its threads by (0: the
// system's), and the message count and switches back to a run's start.
void embr_font_fill_set_processors_for_test(int count);
void embr_font_fill_reset_for_test();
