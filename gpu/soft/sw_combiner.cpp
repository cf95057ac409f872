#include "gpu/soft/sw_combiner.h"

#include <cstring>

namespace {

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

struct C8 {
    V8 ch[4];
};
static_assert(sizeof(C8) == sizeof(SwTevColours), "a batch colour as vectors");

[[gnu::always_inline]] inline const C8& as_c8(const SwTevColours& c) {
    return *reinterpret_cast<const C8*>(&c);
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

void unpack_colour(u32 v, f32 out[4]) {
    for (int c = 0; c < 4; c++) out[c] = f32((v >> (8 * c)) & 0xFF) / 255;
}

// Colour operands: 0 and 1 the colour, 2 and 3 its alpha, 4 and 5 red, 8
// and 9 green, 12 and 13 blue, the odd ones inverted; the others read the
// colour as it is.
void colour_operand(u32 operand, u8 pick[3], bool* invert) {
    int component = -1;  // the colour itself
    bool known = true;
    switch (operand) {
    case 0:
    case 1: break;
    case 2:
    case 3: component = 3; break;
    case 4:
    case 5: component = 0; break;
    case 8:
    case 9: component = 1; break;
    case 12:
    case 13: component = 2; break;
    default: known = false; break;
    }
    *invert = known && (operand & 1);
    for (int c = 0; c < 3; c++) pick[c] = u8(component < 0 ? c : component);
}

// Alpha operands 0-7: alpha, red, green, blue, each plain or inverted.
void alpha_operand(u32 operand, u8* pick, bool* invert) {
    static constexpr u8 component[4] = {3, 0, 1, 2};
    *pick = component[(operand >> 1) & 3];
    *invert = operand & 1;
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

}  // namespace

void sw_tev_setup(const PicaRegs& regs, SwTev* out) {
    std::memset(out, 0, sizeof *out);
    const u32 buffer_bits = regs.reg[0x0E0];
    for (int n = 0; n < sw_tev_stages; n++) {
        SwTevStage& s = out->stage[n];
        const u32* r = &regs.reg[sw_tev_base[n]];
        const u32 sources = r[0], operands = r[1], ops = r[2], scales = r[4];
        for (int i = 0; i < 3; i++) {
            s.colour_src[i] = u8((sources >> (4 * i)) & 15);
            s.alpha_src[i] = u8((sources >> (16 + 4 * i)) & 15);
            colour_operand((operands >> (4 * i)) & 15, s.colour_pick[i], &s.colour_invert[i]);
            alpha_operand((operands >> (12 + 4 * i)) & 7, &s.alpha_pick[i], &s.alpha_invert[i]);
        }
        if (n == 0) {
            // Stage 0 has no previous result: a source naming it reads the
            // stage's third source (and the third naming it reads zeros).
            for (int i = 0; i < 3; i++) {
                if (s.colour_src[i] == sw_src_previous) s.colour_src[i] = s.colour_src[2];
                if (s.alpha_src[i] == sw_src_previous) s.alpha_src[i] = s.alpha_src[2];
            }
        }
        // Operations 10 to 15 (and for alpha 6 and 7) replace, as 0 does.
        const u32 colour_op = ops & 15, alpha_op = (ops >> 16) & 15;
        s.colour_op = u8(colour_op == 7 ? 6 : colour_op >= 10 ? 0 : colour_op);
        s.alpha_op = u8(alpha_op == 6 || alpha_op == 7 || alpha_op >= 10 ? 0 : alpha_op);
        s.alpha_dot = colour_op == 7;
        s.colour_scale = f32(1u << (scales & 3));
        s.alpha_scale = f32(1u << ((scales >> 16) & 3));
        unpack_colour(r[3], s.constant);
        s.writes_colour = n < 4 && (buffer_bits >> (8 + n) & 1);
        s.writes_alpha = n < 4 && (buffer_bits >> (12 + n) & 1);
        // A stage that hands on the previous result as it is (the usual
        // filler of unused stages) need not be computed: the previous result
        // is already clamped.
        const bool plain = !s.colour_invert[0] && !s.alpha_invert[0] && s.colour_pick[0][0] == 0 &&
                           s.colour_pick[0][1] == 1 && s.colour_pick[0][2] == 2 && s.alpha_pick[0] == 3;
        s.passes = n > 0 && s.colour_op == 0 && s.alpha_op == 0 && !s.alpha_dot && s.colour_src[0] == sw_src_previous &&
                   s.alpha_src[0] == sw_src_previous && plain && s.colour_scale == 1 && s.alpha_scale == 1;
    }
    unpack_colour(regs.reg[0x0FD], out->buffer_start);
    // Passing stages read nothing (the buffer they may write is only read by
    // a later stage that computes), so the ones at the end change nothing.
    out->passing_from = sw_tev_stages;
    while (out->passing_from > 0 && out->stage[out->passing_from - 1].passes) out->passing_from--;
}

void sw_tev_combine_batch(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                          const SwTevColours& frag_primary, const SwTevColours& frag_secondary, SwTevColours* out) {
    const C8 zeros{};
    C8 previous{}, constant, buffer, buffer_seen;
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

void sw_tev_combine(const SwTev& tev, const f32 primary[4], const f32 texture[4][4], const f32 frag_primary[4],
                    const f32 frag_secondary[4], f32 out[4]) {
    SwTevColours p{}, t[4]{}, fp{}, fs{}, o;
    for (int c = 0; c < 4; c++) {
        p.c[c][0] = primary[c];
        fp.c[c][0] = frag_primary[c];
        fs.c[c][0] = frag_secondary[c];
        for (int u = 0; u < 4; u++) t[u].c[c][0] = texture[u][c];
    }
    sw_tev_combine_batch(tev, p, t, fp, fs, &o);
    for (int c = 0; c < 4; c++) out[c] = o.c[c][0];
}
