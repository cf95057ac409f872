// The RGBA8 sampler of a unit that repeats on both axes with sides that are
// powers of two (the common texture), on a batch's eight lanes at once,
// included twice by sw_tex.cpp: once for the baseline host and once inside a
// region compiled for AVX2. Each lane takes the operations of sample_as in
// the same order, with no multiply-add fused, so it gives the same bits as
// one sample; a batch with a coordinate too large for 32-bit columns (or not
// a number) is sampled lane by lane instead. No include guard: each inclusion
// is its own namespace's.

using F8 = f32 __attribute__((vector_size(32)));
using I8 = i32 __attribute__((vector_size(32)));

// floor() of every lane, all of them within +-2^30.
[[gnu::always_inline]] inline void floor8(const F8& v, I8* out) {
    const I8 i = __builtin_convertvector(v, I8);
    *out = __builtin_convertvector(i, F8) > v ? i - 1 : i;
}

// Adds weight times the texels at columns c and sample rows r (wrapped) to
// the four channel sums.
[[gnu::always_inline]] inline void add_texels8(const SwTexUnit& u, const I8& c, const I8& r, const F8& weight,
                                               F8 acc[4]) {
    const I8 y = i32(u.height) - 1 - r;  // the layout row
    const I8 cx = c & 7, ry = y & 7;
    const I8 index = (y & ~7) * i32(u.width) + (c & ~7) * 8 + ((cx & 1) | (cx & 2) << 1 | (cx & 4) << 2) +
                     ((ry & 1) << 1 | (ry & 2) << 2 | (ry & 4) << 3);
    I8 texel;
    for (int k = 0; k < sw_tev_batch; k++) std::memcpy(&texel[k], u.data + u64(u32(index[k])) * 4, 4);
    // The bytes A, B, G, R.
    for (int ch = 0; ch < 4; ch++)
        acc[ch] = acc[ch] + weight * __builtin_convertvector((texel >> (24 - 8 * ch)) & 0xFF, F8);
}

template <bool Linear>
[[gnu::always_inline]] inline void sample_rgba8_repeat(const SwTexUnit& u, const f32* s_in, const f32* t_in, int n,
                                                       SwTevColours* out) {
    F8 s, t;
    for (int k = 0; k < sw_tev_batch; k++) {
        s[k] = k < n ? s_in[k] : 0;
        t[k] = k < n ? t_in[k] : 0;
    }
    F8 x = s * f32(u.width), y = t * f32(u.height);
    if constexpr (Linear) {
        x -= 0.5f;
        y -= 0.5f;
    }
    const F8 lo = F8{} - 1073741824.0f, hi = F8{} + 1073741824.0f;
    const I8 in_range = (x > lo) & (x < hi) & (y > lo) & (y < hi);
    for (int k = 0; k < sw_tev_batch; k++)
        if (!in_range[k]) return sample_batch<pica_tex_rgba8, Linear, true>(u, s_in, t_in, n, out);
    const i32 wmask = i32(u.width) - 1, hmask = i32(u.height) - 1;
    I8 x0, y0;
    floor8(x, &x0);
    floor8(y, &y0);
    F8 acc[4];
    for (F8& a : acc) a = F8{};
    if constexpr (!Linear) {
        const I8 c = x0 & wmask, r = y0 & hmask;
        add_texels8(u, c, r, F8{} + 1.0f, acc);
    } else {
        const F8 zero = {}, one = zero + 1;
        F8 fx = x - __builtin_convertvector(x0, F8), fy = y - __builtin_convertvector(y0, F8);
        fx = (fx >= zero) & (fx <= one) ? fx : zero;
        fy = (fy >= zero) & (fy <= one) ? fy : zero;
        const I8 c0 = x0 & wmask, c1 = (x0 + 1) & wmask, r0 = y0 & hmask, r1 = (y0 + 1) & hmask;
        const F8 w00 = (one - fx) * (one - fy), w10 = fx * (one - fy), w01 = (one - fx) * fy, w11 = fx * fy;
        add_texels8(u, c0, r0, w00, acc);
        add_texels8(u, c1, r0, w10, acc);
        add_texels8(u, c0, r1, w01, acc);
        add_texels8(u, c1, r1, w11, acc);
    }
    for (int ch = 0; ch < 4; ch++) {
        const F8 v = acc[ch] / 255.0f;
        for (int k = 0; k < sw_tev_batch; k++) out->c[ch][k] = k < n ? v[k] : 0;
    }
}

void nearest_rgba8_repeat(const SwTexUnit& u, const f32* s, const f32* t, int n, SwTevColours* out) {
    sample_rgba8_repeat<false>(u, s, t, n, out);
}

void linear_rgba8_repeat(const SwTexUnit& u, const f32* s, const f32* t, int n, SwTevColours* out) {
    sample_rgba8_repeat<true>(u, s, t, n, out);
}
