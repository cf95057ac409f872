// The fragment operations of a batch, included twice by sw_fragment.cpp:
// once for the baseline host and once inside a region compiled for AVX2,
// where the compiler gives the rows of eight lanes one vector register each.
// The same operations in the same order either way, and no multiply-add is
// fused, so the two give the same bits. No include guard: each inclusion is
// its own namespace's.

constexpr int lanes = sw_tev_batch;
using Row = f32[lanes];
// A row as one vector (two 4-lane registers on the baseline host).
using F8x = f32 __attribute__((vector_size(32)));
using I8x = i32 __attribute__((vector_size(32)));
using U8x = u32 __attribute__((vector_size(32)));

// sw_detail::clamp01 on every lane, in place (a row is not passed by value:
// the baseline host has no register for it). The instructions' maximum and
// minimum take the second operand where the first is not greater (or less),
// NaN included: c > 0 ? c : 0, then c < 1 ? c : 1.
[[gnu::always_inline]] inline void clamp_row(F8x& c) {
#if SW_WIDE
    c = __builtin_ia32_minps256(__builtin_ia32_maxps256(c, F8x{}), F8x{} + 1);
#elif defined(__SSE__)
    using F4 = f32 __attribute__((vector_size(16)));
    F4 half[2];
    std::memcpy(half, &c, sizeof c);
    for (F4& h : half) h = __builtin_ia32_minps(__builtin_ia32_maxps(h, F4{}), F4{} + 1);
    std::memcpy(&c, half, sizeof c);
#else
    const F8x zero = {}, one = zero + 1;
    c = c > zero ? c : zero;  // NaN becomes 0
    c = c < one ? c : one;
#endif
}

// sw_detail::to8 on every lane of a row: trunc(c * 255 + 0.5) of c clamped
// to 0..1, NaN as 0, shifted left and added into out.
[[gnu::always_inline]] inline void add_to8(const Row row, int shift, U8x* out) {
    F8x c;
    std::memcpy(&c, row, sizeof c);
    clamp_row(c);
    *out |= U8x(__builtin_convertvector(c * 255 + 0.5f, I8x)) << shift;
}

// A blend factor for a whole batch: the choice is made once, the lanes
// follow. Channel 3 reads every colour term as the alpha, and factor 14 is
// 1 there.
void factor_row(u32 factor, const Row* c, const Row* d, const f32 constant[4], int channel, Row out) {
    if (channel == 3 && factor == 14) factor = 1;
    const int ch = channel;
    switch (factor) {
    case 0:
        for (int k = 0; k < lanes; k++) out[k] = 0;
        return;
    case 2:
        for (int k = 0; k < lanes; k++) out[k] = c[ch][k];
        return;
    case 3:
        for (int k = 0; k < lanes; k++) out[k] = 1 - c[ch][k];
        return;
    case 4:
        for (int k = 0; k < lanes; k++) out[k] = d[ch][k];
        return;
    case 5:
        for (int k = 0; k < lanes; k++) out[k] = 1 - d[ch][k];
        return;
    case 6:
        for (int k = 0; k < lanes; k++) out[k] = c[3][k];
        return;
    case 7:
        for (int k = 0; k < lanes; k++) out[k] = 1 - c[3][k];
        return;
    case 8:
        for (int k = 0; k < lanes; k++) out[k] = d[3][k];
        return;
    case 9:
        for (int k = 0; k < lanes; k++) out[k] = 1 - d[3][k];
        return;
    case 10:
        for (int k = 0; k < lanes; k++) out[k] = constant[ch];
        return;
    case 11:
        for (int k = 0; k < lanes; k++) out[k] = 1 - constant[ch];
        return;
    case 12:
        for (int k = 0; k < lanes; k++) out[k] = constant[3];
        return;
    case 13:
        for (int k = 0; k < lanes; k++) out[k] = 1 - constant[3];
        return;
    case 14:
        for (int k = 0; k < lanes; k++) out[k] = c[3][k] < 1 - d[3][k] ? c[3][k] : 1 - d[3][k];
        return;
    default:
        for (int k = 0; k < lanes; k++) out[k] = 1;
        return;
    }
}

// The blend equation over a batch, clamped, into s.
void equation_row(u32 eq, Row s, const Row d, const Row fs, const Row fd) {
    switch (eq) {
    case 1:
        for (int k = 0; k < lanes; k++) s[k] = clamp01(s[k] * fs[k] - d[k] * fd[k]);
        return;
    case 2:
        for (int k = 0; k < lanes; k++) s[k] = clamp01(d[k] * fd[k] - s[k] * fs[k]);
        return;
    case 3:
        for (int k = 0; k < lanes; k++) s[k] = clamp01(s[k] < d[k] ? s[k] : d[k]);
        return;
    case 4:
        for (int k = 0; k < lanes; k++) s[k] = clamp01(s[k] > d[k] ? s[k] : d[k]);
        return;
    default:
        for (int k = 0; k < lanes; k++) s[k] = clamp01(s[k] * fs[k] + d[k] * fd[k]);
        return;
    }
}

// Whether any lane of a mask is set.
[[gnu::always_inline]] inline bool any_lane(const I8x& m) {
    u64 part[sizeof m / 8];
    std::memcpy(part, &m, sizeof m);
    u64 any = 0;
    for (u64 v : part) any |= v;
    return any != 0;
}

// Whether a batch takes finish_common: the common draw, with no stencil,
// alpha test or fog, into an RGBA8 buffer with every channel written,
// blending source alpha over or not at all, and a D24S8 depth buffer if
// any is written.
inline bool takes_common(const SwFragmentOps& ops, const SwTarget& t) {
    if (ops.stencil || ops.alpha_test || ops.fog || !ops.colour_write || ops.write_mask != 15) return false;
    if (t.colour_format != sw_colour_rgba8 || (ops.depth_write && t.depth_bytes != 4)) return false;
    if (!ops.blend) return !ops.logic_clear;
    return ops.colour_eq == 0 && ops.alpha_eq == 0 && ops.src_colour == 6 && ops.dst_colour == 7 &&
           ops.src_alpha == 6 && ops.dst_alpha == 7;
}

// finish_batch for takes_common's draws, each step on whole rows: every
// fragment of the batch is live, so no lane waits on another. A whole batch
// of one run of pixels (pixel index k more at lane k, as the rasteriser's
// whole blocks give) reads and writes the run at once.
// Blend and DepthWrite: ops.blend and ops.depth_write, one kind for each.
template <bool Blend, bool DepthWrite>
void finish_common(const SwFragmentOps&, const SwTarget& t, const SwFragmentBatch& b, const SwTevColours& colour,
                   SwFragmentCounts* counts) {
    const int n = b.n;
    if (n <= 0) return;
    I8x lane, index;
    for (int k = 0; k < lanes; k++) lane[k] = k;
    const I8x live = lane < n;
    std::memcpy(&index, b.index, sizeof index);
    // The lanes past the fragments read the first one's pixel, and write
    // nothing.
    index = live ? index : I8x{} + index[0];
    const bool run = n == lanes && !any_lane((I8x{} + index[0]) + lane != index);
    u8* const colour_run = t.colour + u64(u32(index[0])) * 4;
    // Row by row: the combiner stored each row whole, and a copy of all
    // four at once is made in halves that the rows' reads would wait on.
    F8x c[4];
    using F8xRow = F8x __attribute__((may_alias));  // a row of SwTevColours (aligned as one)
    for (int ch = 0; ch < 4; ch++) c[ch] = *reinterpret_cast<const F8xRow*>(colour.c[ch]);
    if (Blend) {
        // The buffer as sw_fb_read_colour_at reads it, the lanes past the
        // fragments as zeros; then source alpha over.
        auto word = [&](int k) {
            u32 w;
            std::memcpy(&w, t.colour + u64(u32(index[k])) * 4, 4);
            return w;
        };
        U8x v;
        if (run)
            std::memcpy(&v, colour_run, sizeof v);
        else
            v = U8x{word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7)} & U8x(live);
        // (The clamp of the blend is the write's, below.)
        const F8x a = c[3], inv = 1 - c[3];
        for (int ch = 0; ch < 4; ch++) {
            const F8x d = __builtin_convertvector(I8x((v >> (24 - 8 * ch)) & 0xFF), F8x) * sw_detail::inv255;
            c[ch] = c[ch] * a + d * inv;
        }
    }
    // Written as sw_fb_write_colour_at writes it.
    U8x out = {};
    for (int ch = 0; ch < 4; ch++) {
        clamp_row(c[ch]);
        out |= U8x(__builtin_convertvector(c[ch] * 255 + 0.5f, I8x)) << (24 - 8 * ch);
    }
    if (run) {
        std::memcpy(colour_run, &out, sizeof out);
    } else {
        for (int k = 0; k < n; k++) {
            const u32 w = out[k];
            std::memcpy(t.colour + u64(u32(index[k])) * 4, &w, 4);
        }
    }
    counts->written += u64(n);
    if (DepthWrite) {
        // One word, its stencil byte kept.
        if (run) {
            u8* p = t.depth + u64(u32(index[0])) * 4;
            U8x words, bits;
            std::memcpy(&words, p, sizeof words);
            std::memcpy(&bits, b.z_bits, sizeof bits);
            words = (words & 0xFF000000u) | (bits & 0xFFFFFFu);
            std::memcpy(p, &words, sizeof words);
            return;
        }
        for (int k = 0; k < n; k++) {
            u8* p = t.depth + u64(u32(index[k])) * 4;
            u32 word;
            std::memcpy(&word, p, 4);
            word = (word & 0xFF000000u) | (b.z_bits[k] & 0xFFFFFFu);
            std::memcpy(p, &word, 4);
        }
    }
}

// finish_batch for every draw (takes_common's too, the long way).
void finish_general(const SwFragmentOps& ops, const SwTarget& t, const SwFragmentBatch& b, const SwTevColours& colour,
                    SwFragmentCounts* counts) {
    const int n = b.n;
    if (ops.stencil) {
        // Each fragment tests and changes its own stencil byte in turn.
        for (int k = 0; k < n; k++) {
            const f32 c[4] = {colour.c[0][k], colour.c[1][k], colour.c[2][k], colour.c[3][k]};
            sw_fragment_finish(ops, t, u32(b.x[k]), u32(b.y[k]), b.z[k], c, counts);
        }
        return;
    }
    bool live[lanes];
    for (int k = 0; k < lanes; k++) live[k] = k < n;
    Row c[4];
    std::memcpy(c, colour.c, sizeof c);
    if (ops.alpha_test) {
        for (int k = 0; k < n; k++) {
            const u32 alpha = u32(clamp01(c[3][k]) * 255 + 0.5f);
            if (!sw_compare(ops.alpha_func, alpha, ops.alpha_ref)) {
                live[k] = false;
                counts->afail++;
            }
        }
    }
    if (ops.fog) {
        for (int k = 0; k < n; k++) {
            const f32 f = fog_factor(ops, b.z[k]);
            for (int ch = 0; ch < 3; ch++) c[ch][k] = f * c[ch][k] + (1 - f) * ops.fog_colour[ch];
        }
    }
    if (ops.colour_write) {
        Row d[4];
        if (ops.blend || (ops.write_mask != 15 && ops.write_mask != 0)) {
            if (t.colour_format == sw_colour_rgba8) {
                // The common buffer, read as sw_fb_read_colour_at reads it.
                // The lanes past the fragments and those that failed read as
                // zeros.
                U8x v;
                alignas(32) u32 px[lanes];
                for (int k = 0; k < lanes; k++) {
                    px[k] = 0;
                    if (k < n && live[k]) std::memcpy(&px[k], t.colour + u64(b.index[k]) * 4, 4);
                }
                std::memcpy(&v, px, sizeof v);
                for (int ch = 0; ch < 4; ch++) {
                    const F8x f = __builtin_convertvector(I8x((v >> (24 - 8 * ch)) & 0xFF), F8x) * sw_detail::inv255;
                    std::memcpy(d[ch], &f, sizeof f);
                }
            } else {
                for (int k = 0; k < lanes; k++) {
                    if (k >= n || !live[k]) {
                        d[0][k] = d[1][k] = d[2][k] = d[3][k] = 0;
                        continue;
                    }
                    f32 px[4];
                    sw_fb_read_colour_at(t, b.index[k], px);
                    for (int ch = 0; ch < 4; ch++) d[ch][k] = px[ch];
                }
            }
        } else {
            std::memset(d, 0, sizeof d);
        }
        if (ops.blend && ops.colour_eq == 0 && ops.alpha_eq == 0 && ops.src_colour == 6 && ops.dst_colour == 7 &&
            ops.src_alpha == 6 && ops.dst_alpha == 7) {
            // The common blend, source alpha over: the factors and the
            // equation as below, in one pass.
            Row a, inv;
            for (int k = 0; k < lanes; k++) {
                a[k] = c[3][k];
                inv[k] = 1 - c[3][k];
            }
            for (int ch = 0; ch < 4; ch++)
                for (int k = 0; k < lanes; k++) c[ch][k] = clamp01(c[ch][k] * a[k] + d[ch][k] * inv[k]);
        } else if (ops.blend) {
            Row fs[4], fd[4];
            for (int ch = 0; ch < 3; ch++) {
                factor_row(ops.src_colour, c, d, ops.constant, ch, fs[ch]);
                factor_row(ops.dst_colour, c, d, ops.constant, ch, fd[ch]);
            }
            factor_row(ops.src_alpha, c, d, ops.constant, 3, fs[3]);
            factor_row(ops.dst_alpha, c, d, ops.constant, 3, fd[3]);
            for (int ch = 0; ch < 3; ch++) equation_row(ops.colour_eq, c[ch], d[ch], fs[ch], fd[ch]);
            equation_row(ops.alpha_eq, c[3], d[3], fs[3], fd[3]);
        } else if (ops.logic_clear) {
            std::memset(c, 0, sizeof c);
        }
        if (ops.write_mask != 0) {
            for (int ch = 0; ch < 4; ch++)
                if (!(ops.write_mask >> ch & 1)) std::memcpy(c[ch], d[ch], sizeof(Row));
            if (t.colour_format == sw_colour_rgba8) {
                // Written as sw_fb_write_colour_at writes it.
                U8x v = {};
                for (int ch = 0; ch < 4; ch++) add_to8(c[ch], 24 - 8 * ch, &v);
                alignas(32) u32 px[lanes];
                std::memcpy(px, &v, sizeof v);
                for (int k = 0; k < n; k++)
                    if (live[k]) std::memcpy(t.colour + u64(b.index[k]) * 4, &px[k], 4);
            } else {
                for (int k = 0; k < n; k++) {
                    if (!live[k]) continue;
                    const f32 px[4] = {c[0][k], c[1][k], c[2][k], c[3][k]};
                    sw_fb_write_colour_at(t, b.index[k], px);
                }
            }
        }
        for (int k = 0; k < n; k++) counts->written += live[k];
    }
    if (ops.depth_write) {
        // The depths as stored were worked out for the early test.
        for (int k = 0; k < n; k++) {
            if (!live[k]) continue;
            u8* p = t.depth + u64(b.index[k]) * t.depth_bytes;
            const u32 v = b.z_bits[k];
            if (t.depth_format == sw_depth_d16) {
                sw_detail::store16(p, v);
            } else if (t.depth_bytes == 4) {
                // One word, its stencil byte kept.
                u32 word;
                std::memcpy(&word, p, 4);
                word = (word & 0xFF000000u) | (v & 0xFFFFFFu);
                std::memcpy(p, &word, 4);
            } else {
                p[0] = u8(v);
                p[1] = u8(v >> 8);
                p[2] = u8(v >> 16);
            }
        }
    }
}

// The batch kind of a draw's operations into its target.
SwFragmentBatchFn batch_fn(const SwFragmentOps& ops, const SwTarget& t) {
    if (!takes_common(ops, t)) return finish_general;
    static constexpr SwFragmentBatchFn kinds[4] = {finish_common<false, false>, finish_common<false, true>,
                                                   finish_common<true, false>, finish_common<true, true>};
    return kinds[ops.blend * 2 + ops.depth_write];
}

void finish_batch(const SwFragmentOps& ops, const SwTarget& t, const SwFragmentBatch& b, const SwTevColours& colour,
                  SwFragmentCounts* counts) {
    batch_fn(ops, t)(ops, t, b, colour, counts);
}
