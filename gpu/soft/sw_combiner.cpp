#include "gpu/soft/sw_combiner.h"

#include <cstring>

namespace {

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
    const SwTevStage& s = out->stage[0];
    auto plain_arg = [&](int i) {
        const auto named = [](u8 src) { return src <= sw_src_texture3 || src == sw_src_constant; };
        return named(s.colour_src[i]) && named(s.alpha_src[i]) && !s.colour_invert[i] && !s.alpha_invert[i] &&
               s.colour_pick[i][0] == 0 && s.colour_pick[i][1] == 1 && s.colour_pick[i][2] == 2 && s.alpha_pick[i] == 3;
    };
    out->single = out->passing_from == 1 && s.colour_op <= 1 && s.alpha_op <= 1 && !s.alpha_dot && plain_arg(0) &&
                  ((s.colour_op == 0 && s.alpha_op == 0) || plain_arg(1));
}
// The batch on 4-lane vectors, and on 8-lane ones (AVX2, without fused
// multiply-adds: the caller checks that the host has them).
namespace {
namespace lanes4 {
#define SW_WIDE 0
#include "gpu/soft/sw_combiner_lanes.h"
#undef SW_WIDE
}  // namespace lanes4
}  // namespace

void sw_tev_combine_batch(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                          const SwTevColours& frag_primary, const SwTevColours& frag_secondary, SwTevColours* out) {
    lanes4::combine_batch(tev, primary, texture, frag_primary, frag_secondary, out);
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2,no-fma")
namespace {
namespace lanes8 {
#define SW_WIDE 1
#include "gpu/soft/sw_combiner_lanes.h"
#undef SW_WIDE
}  // namespace lanes8
}  // namespace

void sw_tev_combine_batch_wide(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                               const SwTevColours& frag_primary, const SwTevColours& frag_secondary,
                               SwTevColours* out) {
    lanes8::combine_batch(tev, primary, texture, frag_primary, frag_secondary, out);
}
#pragma GCC pop_options
#else
void sw_tev_combine_batch_wide(const SwTev& tev, const SwTevColours& primary, const SwTevColours texture[4],
                               const SwTevColours& frag_primary, const SwTevColours& frag_secondary,
                               SwTevColours* out) {
    lanes4::combine_batch(tev, primary, texture, frag_primary, frag_secondary, out);
}
namespace {
namespace lanes8 = lanes4;
}  // namespace
#endif

// Outside the AVX2 region: every host asks for its kind.
SwTevBatchFn sw_tev_batch_fn(const SwTev& tev, bool wide) {
    return wide ? lanes8::batch_fn(tev) : lanes4::batch_fn(tev);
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
