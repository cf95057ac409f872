/*
 * Encodes by exhaustive search: each frame of 14 samples is decoded in full under all 128
 * combinations of pair and scale, and the one with the least squared error is written. The history
 * handed from frame to frame is the decoded output, not the input, since that is what a decoder
 * predicts from; with the input there the two would drift apart. The sine and its coefficients
 * give the search a signal that pair 0 follows closely.
 */
#include "dsp_adpcm_encode.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dspt {

namespace {

constexpr int frame_samples = 14;

struct Trial {
    double error = std::numeric_limits<double>::infinity();
    int pair = 0, scale = 0;
    int nibbles[frame_samples] = {};
    i16 out[frame_samples] = {};
    i32 yn1 = 0, yn2 = 0;
};

}  // namespace

AdpcmEncoded adpcm_encode(const std::vector<i16>& samples, const std::array<i16, 16>& coefs, i16 yn1, i16 yn2) {
    AdpcmEncoded e{};
    e.coefs = coefs;
    e.yn1 = yn1;
    e.yn2 = yn2;
    i32 h1 = yn1, h2 = yn2;
    for (size_t f = 0; f < samples.size(); f += frame_samples) {
        Trial best;
        for (int pair = 0; pair < 8; pair++) {
            const i64 c1 = coefs[size_t(2 * pair)], c2 = coefs[size_t(2 * pair + 1)];
            for (int scale = 0; scale < 16; scale++) {
                Trial t;
                t.pair = pair;
                t.scale = scale;
                t.error = 0;
                i64 a = h1, b = h2;
                const double step = double(i64(1) << scale) * 2048;
                for (int i = 0; i < frame_samples; i++) {
                    const i64 x = f + size_t(i) < samples.size() ? samples[f + size_t(i)] : 0;
                    const i64 predicted = c1 * a + c2 * b;
                    // The nearest step to what the prediction leaves over: x = 100 with no
                    // prediction at scale 4 gives 204800 / 32768 = 6.25, so nibble 6, which
                    // decodes below to 96.
                    const int nibble =
                        int(std::clamp(std::floor(double(x * 2048 - predicted) / step + 0.5), -8.0, 7.0));
                    const i64 v =
                        std::clamp<i64>((nibble * (i64(1) << scale) * 2048 + predicted + 1024) >> 11, -32768, 32767);
                    t.error += double(v - x) * double(v - x);
                    t.nibbles[i] = nibble;
                    t.out[i] = i16(v);
                    b = a;
                    a = v;
                }
                t.yn1 = i32(a);
                t.yn2 = i32(b);
                // Strictly less, so on a tie the lowest pair, then the lowest scale, stays.
                if (t.error < best.error) best = t;
            }
        }
        e.bytes.push_back(u8(best.pair << 4 | best.scale));
        // The mask keeps the low four bits of a negative nibble: -3 becomes 0xD.
        for (int i = 0; i < frame_samples; i += 2)
            e.bytes.push_back(u8((best.nibbles[i] & 0xF) << 4 | (best.nibbles[i + 1] & 0xF)));
        // The zeros that fill up a short last frame are encoded but not reported.
        for (int i = 0; i < frame_samples && f + size_t(i) < samples.size(); i++) e.decoded.push_back(best.out[i]);
        h1 = best.yn1;
        h2 = best.yn2;
    }
    return e;
}

std::array<i16, 16> adpcm_sine_coefs(double w) {
    return {i16(std::lround(2 * std::cos(w) * 2048)),
            -2048,
            0,
            0,
            2048,
            0,
            4096,
            -2048,
            3072,
            -1024,
            1024,
            0,
            3584,
            -1536,
            2560,
            -512};
}

std::vector<i16> sine(double amplitude, double w, size_t n, double phase) {
    std::vector<i16> s(n);
    for (size_t i = 0; i < n; i++) s[i] = i16(std::lround(amplitude * std::sin(w * double(i) + phase)));
    return s;
}

}  // namespace dspt
