// The RGBA8 sampler of a unit that repeats on both axes with sides that are
// powers of two (the common texture), on a batch's eight lanes at once,
// included twice by sw_tex.cpp: once for the baseline host and once inside a
// region compiled for AVX2 (SW_WIDE). Each lane takes the operations of
// sample_as in the same order, with no multiply-add fused, so it gives the
// same bits as one sample; a batch with a coordinate too large for 32-bit
// columns (or not a number) is sampled lane by lane instead. No include
// guard: each inclusion is its own namespace's.

using F8 = f32 __attribute__((vector_size(32)));
using I8 = i32 __attribute__((vector_size(32)));
using U8 = u32 __attribute__((vector_size(32)));

// Whether every lane of a mask is set.
[[gnu::always_inline]] inline bool all_lanes(const I8& m) {
#if SW_WIDE
    return __builtin_ia32_movmskps256(F8(m)) == 0xFF;
#else
    u64 part[sizeof m / 8];
    std::memcpy(part, &m, sizeof m);
    return (part[0] & part[1] & part[2] & part[3]) == ~u64(0);
#endif
}

// floor() of every lane, all of them within +-2^30.
[[gnu::always_inline]] inline void floor8(const F8& v, I8* out) {
    const I8 i = __builtin_convertvector(v, I8);
    *out = __builtin_convertvector(i, F8) > v ? i - 1 : i;
}

// The pixel-index parts of columns and of sample rows (wrapped), whose sums
// are the texels' indices in the tiled layout. (Vectors are not returned by
// value: the baseline host has no register for them.)
[[gnu::always_inline]] inline void column_part(const I8& c, I8* out) {
    *out = (c & ~7) * 8 + ((c & 1) | (c & 2) << 1 | (c & 4) << 2);
}
[[gnu::always_inline]] inline void row_part(const SwTexUnit& u, const I8& r, I8* out) {
    const I8 y = i32(u.height) - 1 - r;  // the layout row
    *out = (y & ~7) * i32(u.width) + ((y & 1) << 1 | (y & 2) << 2 | (y & 4) << 3);
}

[[gnu::always_inline]] inline void texels8(const SwTexUnit& u, const I8& index, U8* out) {
    for (int k = 0; k < sw_tev_batch; k++) std::memcpy(&(*out)[k], u.data + u64(u32(index[k])) * 4, 4);
}

// Channel ch (R, G, B, A) of texels, whose bytes are A, B, G, R.
[[gnu::always_inline]] inline void channel(const U8& texel, int ch, I8* out) {
    *out = ch == 0 ? I8(texel >> 24) : I8((texel >> (24 - 8 * ch)) & 0xFF);
}

// Adds weight times the texels to the four channel sums (the first texel's
// products are the sums: they are never -0, so adding them to 0 changes no
// bit).
template <bool First>
[[gnu::always_inline]] inline void add_texels8(const U8& texel, const F8& weight, F8 acc[4]) {
#pragma GCC unroll 4
    for (int ch = 0; ch < 4; ch++) {
        I8 c;
        channel(texel, ch, &c);
        const F8 v = weight * __builtin_convertvector(c, F8);
        acc[ch] = First ? v : acc[ch] + v;
    }
}

template <bool Linear>
[[gnu::always_inline]] inline void sample_rgba8_repeat(const SwTexUnit& u, const f32* s_in, const f32* t_in, int n,
                                                       SwTevColours* out) {
    I8 lane;
    for (int k = 0; k < sw_tev_batch; k++) lane[k] = k;
    const I8 live = lane < n;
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
    if (!all_lanes((x > lo) & (x < hi) & (y > lo) & (y < hi)))
        return sample_batch<pica_tex_rgba8, Linear, true>(u, s_in, t_in, n, out);
    const i32 wmask = i32(u.width) - 1, hmask = i32(u.height) - 1;
    I8 x0, y0;
    floor8(x, &x0);
    floor8(y, &y0);
    if constexpr (!Linear) {
        // One texel a lane, its channels in 0..255.
        I8 col, row;
        column_part(x0 & wmask, &col);
        row_part(u, y0 & hmask, &row);
        U8 texel;
        texels8(u, col + row, &texel);
#pragma GCC unroll 4
        for (int ch = 0; ch < 4; ch++) {
            I8 c;
            channel(texel, ch, &c);
            F8 v = __builtin_convertvector(c, F8) / 255.0f;
            v = live ? v : F8{};
            std::memcpy(out->c[ch], &v, sizeof v);
        }
    } else {
        const F8 zero = {}, one = zero + 1;
        F8 fx = x - __builtin_convertvector(x0, F8), fy = y - __builtin_convertvector(y0, F8);
        fx = (fx >= zero) & (fx <= one) ? fx : zero;
        fy = (fy >= zero) & (fy <= one) ? fy : zero;
        I8 c0, c1, r0, r1;
        column_part(x0 & wmask, &c0);
        column_part((x0 + 1) & wmask, &c1);
        row_part(u, y0 & hmask, &r0);
        row_part(u, (y0 + 1) & hmask, &r1);
        U8 t00, t10, t01, t11;
        texels8(u, c0 + r0, &t00);
        texels8(u, c1 + r0, &t10);
        texels8(u, c0 + r1, &t01);
        texels8(u, c1 + r1, &t11);
        F8 acc[4];
        add_texels8<true>(t00, (one - fx) * (one - fy), acc);
        add_texels8<false>(t10, fx * (one - fy), acc);
        add_texels8<false>(t01, (one - fx) * fy, acc);
        add_texels8<false>(t11, fx * fy, acc);
#pragma GCC unroll 4
        for (int ch = 0; ch < 4; ch++) {
            F8 v = acc[ch] / 255.0f;
            v = live ? v : F8{};
            std::memcpy(out->c[ch], &v, sizeof v);
        }
    }
}

void nearest_rgba8_repeat(const SwTexUnit& u, const f32* s, const f32* t, int n, SwTevColours* out) {
    sample_rgba8_repeat<false>(u, s, t, n, out);
}

void linear_rgba8_repeat(const SwTexUnit& u, const f32* s, const f32* t, int n, SwTevColours* out) {
    sample_rgba8_repeat<true>(u, s, t, n, out);
}
