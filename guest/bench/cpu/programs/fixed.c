/* Fixed-point matrix and vector work, as a game transforms its vertices and
 * mixes its sound: a Q16.16 4x4 matrix chain applied to vectors with 64-bit
 * products, a lighting term with a clamp, and a Q15 FIR filter with
 * saturation over 16-bit samples. */
#include <stdlib.h>

#include "prog.h"

/* Runs a repeatable fixed-point workload and folds its results into one checksum. Seeded vectors
   and samples are made once; each round then advances the matrix by a constant step, transforms
   the vectors, sums their lighting and filters the samples. Matrix and samples carry over between
   rounds, so the order of the steps affects the printed sum. */
typedef int32_t fx;

/* The product needs 64 bits before the shift: 0x18000 * 0x8000 is 0xC0000000, giving 0xC000 (1.5 *
   0.5 = 0.75). */
static fx mul(fx a, fx b) {
    return (fx)(((int64_t)a * b) >> 16);
}

/* out must not overlap a or b, which are still read after the first element is written. */
static void mat_mul(fx out[16], const fx a[16], const fx b[16]) {
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
            int64_t s = 0;
            for (int k = 0; k < 4; k++) s += (int64_t)a[r * 4 + k] * b[k * 4 + c];
            out[r * 4 + c] = (fx)(s >> 16);
        }
}

static void transform(fx* out, const fx* in, unsigned count, const fx m[16]) {
    for (unsigned i = 0; i < count; i++, in += 4, out += 4) {
        for (int r = 0; r < 4; r++)
            out[r] =
                mul(m[r * 4], in[0]) + mul(m[r * 4 + 1], in[1]) + mul(m[r * 4 + 2], in[2]) + mul(m[r * 4 + 3], in[3]);
    }
}

static int32_t light(const fx* v, unsigned count) {
    const fx dir[3] = {37837, -23170, 29066};
    int32_t total = 0;
    for (unsigned i = 0; i < count; i++, v += 4) {
        fx d = mul(v[0], dir[0]) + mul(v[1], dir[1]) + mul(v[2], dir[2]);
        if (d < 0) d = 0;
        if (d > 0x10000) d = 0x10000;
        /* Each vector adds at most 4096, so 2048 of them reach 2^23 at most. */
        total += d >> 4;
    }
    return total;
}

static void fir(int16_t* out, const int16_t* in, unsigned count, const int16_t* taps, unsigned tap_count) {
    /* Starting at tap_count keeps in[i - t] inside the array; the earlier outputs stay unwritten. */
    for (unsigned i = tap_count; i < count; i++) {
        int32_t acc = 0;
        for (unsigned t = 0; t < tap_count; t++) acc += (int32_t)in[i - t] * taps[t];
        acc >>= 15;
        if (acc > 32767) acc = 32767;
        if (acc < -32768) acc = -32768;
        out[i] = (int16_t)acc;
    }
}

int prog_main(unsigned scale) {
    enum { vectors = 2048, samples = 8192, taps = 16 };
    fx* in = malloc(vectors * 4 * sizeof *in);
    fx* out = malloc(vectors * 4 * sizeof *out);
    int16_t* sound = malloc(samples * sizeof *sound);
    int16_t* filtered = malloc(samples * sizeof *filtered);
    if (!in || !out || !sound || !filtered) return 1;
    uint32_t seed = 0xF1C5EDu, sum = 0;
    for (unsigned i = 0; i < vectors; i++) {
        for (int k = 0; k < 3; k++) in[i * 4 + k] = (fx)(prog_random(&seed) % 0x40000) - 0x20000;
        in[i * 4 + 3] = 0x10000;
    }
    for (unsigned i = 0; i < samples; i++) sound[i] = (int16_t)prog_random(&seed);
    int16_t coef[taps];
    /* The taps sum to 20768, so even full-scale samples keep the filter's 32-bit accumulator below
       2^31. */
    for (unsigned t = 0; t < taps; t++) coef[t] = (int16_t)(2048 - (int)t * 100);
    fx m[16] = {0x10000, 0, 0, 0, 0, 0x10000, 0, 0, 0, 0, 0x10000, 0, 0, 0, 0, 0x10000};
    const fx step[16] = {64277, -12540, 0, 3000, 12540, 64277, 0, -2000, 0, 0, 0x10000, 500, 0, 0, 0, 0x10000};
    for (unsigned round = 0; round < scale * 6; round++) {
        fx next[16];
        mat_mul(next, m, step);
        for (int k = 0; k < 16; k++) m[k] = next[k];
        transform(out, in, vectors, m);
        sum = prog_mix(sum, (uint32_t)light(out, vectors));
        /* The stride of 61 is 1 modulo 4, so successive picks cycle through all four components. */
        for (unsigned i = 0; i < vectors * 4; i += 61) sum = prog_mix(sum, (uint32_t)out[i]);
        fir(filtered, sound, samples, coef, taps);
        /* Skips the first outputs, which fir leaves uninitialized. */
        for (unsigned i = taps; i < samples; i += 37) sum = prog_mix(sum, (uint16_t)filtered[i]);
        sound[round % samples] ^= (int16_t)sum;
    }
    prog_report("fixed", sum);
    return 0;
}
