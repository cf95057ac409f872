// The combiner's batch, included twice by sw_combiner.cpp: once for the
// baseline host, with a channel row as two 4-lane vector registers, and once
// inside a region compiled for AVX2 (SW_WIDE), with a row as one 8-lane
// register. Every lane computes the same operations in the same order either
// way, and no multiply-add is fused, so the two give the same bits.
// No include guard: each inclusion is its own namespace's.

#if SW_WIDE
using V8 = f32 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V8 splat(f32 x) {
    return V8{x, x, x, x, x, x, x, x};
}

[[gnu::always_inline]] inline V8 clamp01(V8 v) {
    const V8 zero = {}, one = splat(1);
    // The instructions' own rule gives NaN the second operand: 0.
    return __builtin_ia32_minps256(__builtin_ia32_maxps256(v, zero), one);
}
#else
// A channel of a batch, one lane a fragment, as two of the host's 4-lane
// vector registers (the baseline x86-64 has no wider ones).
using V4 = f32 __attribute__((vector_size(16)));
struct V8 {
    V4 lo, hi;
};
static_assert(sizeof(V8) == sizeof(f32) * sw_tev_batch, "one vector a channel row");

[[gnu::always_inline]] inline V8 operator+(V8 a, V8 b) {
    return {a.lo + b.lo, a.hi + b.hi};
}
[[gnu::always_inline]] inline V8 operator-(V8 a, V8 b) {
    return {a.lo - b.lo, a.hi - b.hi};
}
[[gnu::always_inline]] inline V8 operator*(V8 a, V8 b) {
    return {a.lo * b.lo, a.hi * b.hi};
}

[[gnu::always_inline]] inline V8 splat(f32 x) {
    const V4 v = {x, x, x, x};
    return {v, v};
}

[[gnu::always_inline]] inline V4 clamp01(V4 v) {
    const V4 zero = {}, one = {1, 1, 1, 1};
#if defined(__SSE__)
    // The instructions' own rule gives NaN the second operand: 0.
    return __builtin_ia32_minps(__builtin_ia32_maxps(v, zero), one);
#else
    v = v > zero ? v : zero;  // NaN becomes 0
    return v < one ? v : one;
#endif
}

[[gnu::always_inline]] inline V8 clamp01(V8 v) {
    return {clamp01(v.lo), clamp01(v.hi)};
}
#endif

struct C8 {
    V8 ch[4];
};
static_assert(sizeof(C8) == sizeof(SwTevColours), "a batch colour as vectors");

[[gnu::always_inline]] inline const C8& as_c8(const SwTevColours& c) {
    return *reinterpret_cast<const C8*>(&c);
}

// The three arguments of a stage, channel by channel: each points at a
// channel of an input or at an inverted copy.
struct Args {
    const V8* ch[3][4];
};

// Channels [first, end) of an operation on the three arguments.
[[gnu::always_inline]] inline void combine(u32 op, const Args& a, C8* r, int first, int end) {
    const V8 half = splat(0.5f), one = splat(1);
    auto x = [&](int i, int c) -> const V8& { return *a.ch[i][c]; };
    switch (op) {
    case 1:
        for (int c = first; c < end; c++) r->ch[c] = x(0, c) * x(1, c);
        break;
    case 2:
        for (int c = first; c < end; c++) r->ch[c] = x(0, c) + x(1, c);
        break;
    case 3:
        for (int c = first; c < end; c++) r->ch[c] = x(0, c) + x(1, c) - half;
        break;
    case 4:
        for (int c = first; c < end; c++) r->ch[c] = x(0, c) * x(2, c) + x(1, c) * (one - x(2, c));
        break;
    case 5:
        for (int c = first; c < end; c++) r->ch[c] = x(0, c) - x(1, c);
        break;
    case 6: {
        const V8 dot = ((x(0, 0) - half) * (x(1, 0) - half) + (x(0, 1) - half) * (x(1, 1) - half) +
                        (x(0, 2) - half) * (x(1, 2) - half)) *
                       splat(4);
        for (int c = first; c < end; c++) r->ch[c] = dot;
        break;
    }
    case 8:
        for (int c = first; c < end; c++) r->ch[c] = x(0, c) * x(1, c) + x(2, c);
        break;
    case 9:
        for (int c = first; c < end; c++) r->ch[c] = (x(0, c) + x(1, c)) * x(2, c);
        break;
    default:
        for (int c = first; c < end; c++) r->ch[c] = x(0, c);
        break;
    }
}

// SwTev::single's batch: the operations of stage 0 as the loop below takes
// them, without the buffer and the stages after, one kind for each pair of
// operations (each replaces or modulates), with the scales or without them
// (a scale of 1 changes no bit the clamp lets through). Each channel row is
// stored whole once worked out.
template <bool colour_mod, bool alpha_mod, bool scaled>
void combine_single(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                    const SwTevColours& frag_primary, const SwTevColours& frag_secondary, SwTevColours* out) {
    const SwTevStage& s = tev.stage[0];
    C8 constant;
    for (int c = 0; c < 4; c++) constant.ch[c] = splat(s.constant[c]);
    const C8* const inputs[7] = {&as_c8(primary),    &as_c8(frag_primary), &as_c8(frag_secondary), &as_c8(texture[0]),
                                 &as_c8(texture[1]), &as_c8(texture[2]),   &as_c8(texture[3])};
    auto source = [&](u8 i) -> const C8& { return i == sw_src_constant ? constant : *inputs[i]; };
    const C8 &c0 = source(s.colour_src[0]), &a0 = source(s.alpha_src[0]);
    const C8& c1 = source(colour_mod ? s.colour_src[1] : s.colour_src[0]);
    const C8& a1 = source(alpha_mod ? s.alpha_src[1] : s.alpha_src[0]);
    const V8 colour_scale = splat(s.colour_scale), alpha_scale = splat(s.alpha_scale);
    for (int c = 0; c < 3; c++) {
        V8 r = c0.ch[c];
        if (colour_mod) r = r * c1.ch[c];
        if (scaled) r = r * colour_scale;
        r = clamp01(r);
        std::memcpy(out->c[c], &r, sizeof r);
    }
    V8 a = a0.ch[3];
    if (alpha_mod) a = a * a1.ch[3];
    if (scaled) a = a * alpha_scale;
    a = clamp01(a);
    std::memcpy(out->c[3], &a, sizeof a);
}

void combine_batch(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                   const SwTevColours& frag_primary, const SwTevColours& frag_secondary, SwTevColours* out);

// The batch kind for this set-up: a short way's, or the whole stage loop.
SwTevBatchFn batch_fn(const SwTev& tev) {
    if (!tev.single) return combine_batch;
    const SwTevStage& s = tev.stage[0];
    const bool scaled = s.colour_scale != 1 || s.alpha_scale != 1;
    const int kind = (s.colour_op == 1) | (s.alpha_op == 1) << 1 | scaled << 2;
    static constexpr SwTevBatchFn kinds[8] = {
        combine_single<false, false, false>, combine_single<true, false, false>, combine_single<false, true, false>,
        combine_single<true, true, false>,   combine_single<false, false, true>, combine_single<true, false, true>,
        combine_single<false, true, true>,   combine_single<true, true, true>,
    };
    return kinds[kind];
}

void combine_batch(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                   const SwTevColours& frag_primary, const SwTevColours& frag_secondary, SwTevColours* out) {
    if (tev.single) return batch_fn(tev)(tev, primary, texture, frag_primary, frag_secondary, out);
    static const C8 zeros{};
    C8 previous, constant, buffer, buffer_seen;
    for (V8& c : previous.ch) c = splat(0);
    for (int c = 0; c < 4; c++) buffer.ch[c] = splat(tev.buffer_start[c]);
    buffer_seen = buffer;
    // The inputs by source number; sources that name nothing read zeros.
    const C8* bank[16] = {&as_c8(primary),
                          &as_c8(frag_primary),
                          &as_c8(frag_secondary),
                          &as_c8(texture[0]),
                          &as_c8(texture[1]),
                          &as_c8(texture[2]),
                          &as_c8(texture[3]),
                          &zeros,
                          &zeros,
                          &zeros,
                          &zeros,
                          &zeros,
                          &zeros,
                          &zeros,
                          &constant,
                          &previous};
    for (int n = 0; n < tev.passing_from; n++) {
        const SwTevStage& s = tev.stage[n];
        C8 result;
        if (s.passes) {
            result = previous;
        } else {
            // The buffer a stage reads is the one the stage two before it
            // left: the writes of a stage reach the stage after next.
            bank[sw_src_buffer] = n == 0 ? &zeros : &buffer_seen;
            for (int c = 0; c < 4; c++) constant.ch[c] = splat(s.constant[c]);
            Args arg;
            C8 inverted[3];
            for (int i = 0; i < 3; i++) {
                const C8& colour = *bank[s.colour_src[i]];
                for (int c = 0; c < 3; c++) arg.ch[i][c] = &colour.ch[s.colour_pick[i][c]];
                arg.ch[i][3] = &bank[s.alpha_src[i]]->ch[s.alpha_pick[i]];
                if (s.colour_invert[i])
                    for (int c = 0; c < 3; c++) {
                        inverted[i].ch[c] = splat(1) - *arg.ch[i][c];
                        arg.ch[i][c] = &inverted[i].ch[c];
                    }
                if (s.alpha_invert[i]) {
                    inverted[i].ch[3] = splat(1) - *arg.ch[i][3];
                    arg.ch[i][3] = &inverted[i].ch[3];
                }
            }
            // Operation 7 (folded into 6) gives alpha the dot product too.
            if (s.alpha_op == s.colour_op || s.alpha_dot) {
                combine(s.colour_op, arg, &result, 0, 4);
            } else {
                combine(s.colour_op, arg, &result, 0, 3);
                combine(s.alpha_op, arg, &result, 3, 4);
            }
            const V8 colour_scale = splat(s.colour_scale);
            for (int c = 0; c < 3; c++) result.ch[c] = clamp01(result.ch[c] * colour_scale);
            result.ch[3] = clamp01(result.ch[3] * splat(s.alpha_scale));
        }
        if (n >= 1) buffer_seen = buffer;
        if (s.writes_colour)
            for (int c = 0; c < 3; c++) buffer.ch[c] = result.ch[c];
        if (s.writes_alpha) buffer.ch[3] = result.ch[3];
        previous = result;
    }
    std::memcpy(out, &previous, sizeof previous);
}
