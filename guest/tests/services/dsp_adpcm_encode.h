// A small DSP-ADPCM encoder of the tests' own, written from the format's
// description (frames of 8 bytes: a header byte with the coefficient pair in
// bits 4-6 and the scale in bits 0-3, then 14 signed 4-bit samples, high
// nibble first; each sample is (nibble << scale) * 2048 plus c1 yn1 + c2 yn2,
// rounded, >> 11 and clamped), so that the DSP's decoder is held against
// bytes it did not make. Each frame takes the pair and scale that follow the
// input most closely.
#pragma once
#include <array>
#include <vector>

#include "platform/types.h"

namespace dspt {

struct AdpcmEncoded {
    std::vector<u8> bytes;      // whole frames
    std::vector<i16> decoded;   // what the format makes of them, one for each input sample
    std::array<i16, 16> coefs;  // 8 pairs c1, c2
    i16 yn1, yn2;               // the history before the first sample
};

AdpcmEncoded adpcm_encode(const std::vector<i16>& samples, const std::array<i16, 16>& coefs, i16 yn1, i16 yn2);

// Coefficient pairs for a sine of w radians a sample: pair 0 predicts it
// (2 cos w, -1), the others are general ones.
std::array<i16, 16> adpcm_sine_coefs(double w);

// A sine of amplitude and w radians a sample, rounded, at samples 0 to n - 1.
std::vector<i16> sine(double amplitude, double w, size_t n, double phase = 0);

}  // namespace dspt
