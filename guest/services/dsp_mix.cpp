// The DSP's built-in effects on the auxiliary buses (delay and reverb) and
// the final mix of the three buses with its soft limiter.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "guest/services/dsp_internal.h"

namespace {

constexpr int line_count = 5;  // of a reverb
constexpr int reverb_coefs = 7;
constexpr u32 line_frames_limit = 401;   // a longer line holds...
constexpr i32 line_samples_cap = 64000;  // ...this many samples
constexpr f32 flush_below = 1e-9f;
constexpr f32 coef_scale = 128.0f;  // coefficients are Q7

// Offsets in a bus's delay and reverb configuration.
constexpr u32 effect_on = 2;
constexpr u32 delay_frames = 12;
constexpr u32 delay_coefs = 14;    // d0, d1, d2
constexpr u32 reverb_frames = 28;  // lines 0 to 4
constexpr u32 reverb_coef = 38;    // r0 to r6
static_assert(reverb_coef + 2 * reverb_coefs == dsp_reverb_bytes, "the coefficients end the reverb's bytes");
static_assert(delay_coefs + 6 <= dsp_delay_bytes, "the delay's coefficients fit");

f32 coef(const u8* p) {
    i16 v;
    std::memcpy(&v, p, 2);
    return f32(v) / coef_scale;
}

// Tiny values are kept out of the feedback paths as 0, so that they do not
// decay into denormals.
f32 flush(f32 v) {
    return v > -flush_below && v < flush_below ? 0.0f : v;
}

// (Re)allocates a line to its length, zeroed: false when no memory is had
// (the line is then empty).
bool line_make(DspDelayLine* line, i32 samples) {
    if (line->length != samples || !line->samples) {
        line->samples.reset(new (std::nothrow) f32[size_t(samples) * dsp_channels]);
        line->length = line->samples ? samples : 0;
    }
    line->position = 0;
    if (!line->samples) return false;
    std::memset(line->samples.get(), 0, sizeof(f32) * size_t(line->length) * dsp_channels);
    return true;
}

void line_clear(DspDelayLine* line) {
    if (line->samples) std::memset(line->samples.get(), 0, sizeof(f32) * size_t(line->length) * dsp_channels);
    line->position = 0;
}

void line_advance(DspDelayLine* line) {
    if (line->length > 0 && ++line->position >= line->length) line->position = 0;
}

}  // namespace

i32 dsp_line_samples(u32 frames) {
    if (frames == 0) return dsp_frame_samples;
    if (frames < line_frames_limit) return i32(frames) * dsp_frame_samples;
    return line_samples_cap;
}

void dsp_delay_setup(DspEffect* e, const u8* delay) {
    e->delay_on = get16(delay + effect_on) != 0;
    for (int k = 0; k < 3; k++) e->d[k] = coef(delay + delay_coefs + 2 * k);
    std::fill(std::begin(e->delay_state), std::end(e->delay_state), 0.0f);
    if (e->delay_on && !line_make(&e->delay, dsp_line_samples(get16(delay + delay_frames)))) e->delay_on = 0;
}

void dsp_effect_setup(DspEffect* e, const u8* reverb) {
    e->reverb_on = get16(reverb + effect_on) != 0;
    for (int k = 0; k < reverb_coefs; k++) e->r[k] = coef(reverb + reverb_coef + 2 * k);
    std::fill(std::begin(e->reverb_state), std::end(e->reverb_state), 0.0f);
    if (!e->reverb_on) return;
    for (int l = 0; l < line_count; l++)
        line_make(&e->lines[l], dsp_line_samples(get16(reverb + reverb_frames + 2 * l)));
}

void dsp_effect_clear(DspEffect* e) {
    std::fill(std::begin(e->delay_state), std::end(e->delay_state), 0.0f);
    std::fill(std::begin(e->reverb_state), std::end(e->reverb_state), 0.0f);
    line_clear(&e->delay);
    for (DspDelayLine& line : e->lines) line_clear(&line);
}

void dsp_effect_run(DspEffect* e, i32 (*bus)[dsp_channels]) {
    const bool delay = e->delay_on && e->delay.length > 0;
    const bool reverb = e->reverb_on != 0;
    const f32* r = e->r;
    for (int n = 0; n < dsp_frame_samples; n++) {
        for (int c = 0; c < dsp_channels; c++) {
            const f32 x = f32(bus[n][c]);
            f32 out = 0;
            if (delay) {
                f32& slot = e->delay.samples[size_t(e->delay.position) * dsp_channels + c];
                const f32 y = flush(e->d[1] * slot + e->d[2] * e->delay_state[c]);
                e->delay_state[c] = y;
                slot = flush(x - y * e->d[0]);
                out += y;
            }
            if (reverb) {
                f32* at[line_count];
                f32 y[line_count];
                f32 scratch[line_count];
                for (int l = 0; l < line_count; l++) {
                    DspDelayLine& line = e->lines[l];
                    // A line that could not be had reads as silence and keeps nothing.
                    at[l] = line.length > 0 ? &line.samples[size_t(line.position) * dsp_channels + c] : &scratch[l];
                    y[l] = line.length > 0 ? *at[l] : 0.0f;
                }
                *at[0] = x;
                *at[1] = x;
                *at[2] = flush(r[3] * y[2] + y[1]);
                *at[3] = flush(r[4] * y[3] + y[1]);
                f32& s = e->reverb_state[c];
                s = flush((y[2] - y[3]) * r[5] + r[6] * s);
                const f32 t = flush(s + r[2] * y[4]);
                *at[4] = t;
                out += (y[4] - t * r[2]) * r[1] + y[0] * r[0];
            }
            bus[n][c] = dsp_trunc_i32(out);
        }
        if (delay) line_advance(&e->delay);
        if (reverb)
            for (DspDelayLine& line : e->lines) line_advance(&line);
    }
}

i32 dsp_trunc_i32(f64 v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return i32(v);
}

i16 dsp_limit(f64 value, bool limiter) {
    if (std::isnan(value)) return 0;
    if (!limiter) return i16(std::clamp<i32>(dsp_trunc_i32(value), -32768, 32767));
    f64 v = value / 32768.0;
    if (v > 1.5) return 32767;
    v = std::max(v, -1.5);
    // v - 4/27 v^3 rises from -1 to 1 over [-1.5, 1.5] and is flat at both
    // ends, so that loud sums bend into full scale instead of clipping.
    const f64 shaped = (v - (4.0 / 27.0) * v * v * v) * 32768.0;
    return i16(std::clamp<i32>(dsp_trunc_i32(shaped), -32768, 32767));
}

void dsp_mix_out(i32 (*buses)[dsp_frame_samples][dsp_channels], const f32 volumes[3], bool limiter,
                 i16 out[dsp_frame_samples * 2]) {
    for (int n = 0; n < dsp_frame_samples; n++) {
        f64 left = 0, right = 0;
        for (int b = 0; b < dsp_bus_count; b++) {
            const i32* s = buses[b][n];
            left += f64(i64(s[0]) + s[2]) * volumes[b];
            right += f64(i64(s[1]) + s[3]) * volumes[b];
        }
        out[2 * n] = dsp_limit(left, limiter);
        out[2 * n + 1] = dsp_limit(right, limiter);
    }
}
