#include "gpu/soft/sw_combiner.h"

#include <algorithm>
#include <cstring>

namespace {

inline f32 clamp01(f32 v) {
    return std::min(std::max(v, 0.0f), 1.0f);
}

void unpack_colour(u32 v, f32 out[4]) {
    for (int c = 0; c < 4; c++) out[c] = f32((v >> (8 * c)) & 0xFF) / 255;
}

// Colour operands: which components fill the three channels, and whether
// they are inverted. Values not listed read the colour as it is.
void colour_operand(u32 operand, u8 pick[3], u8* invert) {
    u8 component = 0xFF;  // 0xFF: the colour itself
    switch (operand) {
    case 2:
    case 3: component = 3; break;
    case 4:
    case 5: component = 0; break;
    case 8:
    case 9: component = 1; break;
    case 12:
    case 13: component = 2; break;
    default: break;
    }
    const bool known = operand <= 5 || operand == 8 || operand == 9 || operand == 12 || operand == 13;
    *invert = known && (operand & 1) ? 1 : 0;
    for (int c = 0; c < 3; c++) pick[c] = component == 0xFF ? u8(c) : component;
}

// Alpha operands 0-7: alpha, red, green, blue, each plain or inverted.
void alpha_operand(u32 operand, u8* pick, u8* invert) {
    static constexpr u8 component[4] = {3, 0, 1, 2};
    *pick = component[(operand >> 1) & 3];
    *invert = operand & 1;
}

inline f32 pick(const f32* source, u8 component, u8 invert) {
    const f32 v = source[component];
    return invert ? 1 - v : v;
}

inline f32 combine(u32 op, f32 a0, f32 a1, f32 a2) {
    switch (op) {
    case 1: return a0 * a1;
    case 2: return a0 + a1;
    case 3: return a0 + a1 - 0.5f;
    case 4: return a0 * a2 + a1 * (1 - a2);
    case 5: return a0 - a1;
    case 8: return a0 * a1 + a2;
    case 9: return (a0 + a1) * a2;
    default: return a0;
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
        s.colour_op = u8(ops & 15);
        s.alpha_op = u8((ops >> 16) & 15);
        s.colour_scale = f32(1u << (scales & 3));
        s.alpha_scale = f32(1u << ((scales >> 16) & 3));
        unpack_colour(r[3], s.constant);
        s.writes_colour = n < 4 && (buffer_bits >> (8 + n) & 1);
        s.writes_alpha = n < 4 && (buffer_bits >> (12 + n) & 1);
        // A stage that hands on the previous result as it is (the usual
        // filler of unused stages) need not be computed: the previous result
        // is already clamped.
        s.passes = n > 0 && s.colour_op == 0 && s.alpha_op == 0 && s.colour_src[0] == sw_src_previous &&
                   s.alpha_src[0] == sw_src_previous && s.colour_invert[0] == 0 && s.colour_pick[0][0] == 0 &&
                   s.colour_pick[0][1] == 1 && s.colour_pick[0][2] == 2 && s.alpha_pick[0] == 3 &&
                   s.alpha_invert[0] == 0 && s.colour_scale == 1 && s.alpha_scale == 1;
    }
    unpack_colour(regs.reg[0x0FD], out->buffer_start);
}

void sw_tev_combine(const SwTev& tev, const f32 primary[4], const f32 texture[4][4], const f32 frag_primary[4],
                    const f32 frag_secondary[4], f32 out[4]) {
    static const f32 zeros[4] = {0, 0, 0, 0};
    // The fragment's inputs by source number; the buffer, the constant and
    // the previous result are pointed at per stage.
    const f32* bank[16] = {primary,    frag_primary, frag_secondary, texture[0], texture[1], texture[2],
                           texture[3], zeros,        zeros,          zeros,      zeros,      zeros,
                           zeros,      zeros,        zeros,          zeros};
    f32 previous[4] = {0, 0, 0, 0};
    // The buffer a stage reads is the one the stage two before it left: the
    // writes of a stage reach the stage after next.
    f32 buffer[4], buffer_seen[4];
    std::memcpy(buffer, tev.buffer_start, sizeof buffer);
    std::memcpy(buffer_seen, tev.buffer_start, sizeof buffer_seen);
    bank[sw_src_previous] = previous;
    for (int n = 0; n < sw_tev_stages; n++) {
        const SwTevStage& s = tev.stage[n];
        f32 result[4];
        if (s.passes) {
            std::memcpy(result, previous, sizeof result);
        } else {
            bank[sw_src_buffer] = n == 0 ? zeros : buffer_seen;
            bank[sw_src_constant] = s.constant;
            f32 c[3][3], a[3];
            for (int i = 0; i < 3; i++) {
                const f32* src = bank[s.colour_src[i]];
                for (int ch = 0; ch < 3; ch++) c[i][ch] = pick(src, s.colour_pick[i][ch], s.colour_invert[i]);
                a[i] = pick(bank[s.alpha_src[i]], s.alpha_pick[i], s.alpha_invert[i]);
            }
            if (s.colour_op == 6 || s.colour_op == 7) {
                const f32 dot = 4 * ((c[0][0] - 0.5f) * (c[1][0] - 0.5f) + (c[0][1] - 0.5f) * (c[1][1] - 0.5f) +
                                     (c[0][2] - 0.5f) * (c[1][2] - 0.5f));
                result[0] = result[1] = result[2] = dot;
            } else {
                for (int ch = 0; ch < 3; ch++) result[ch] = combine(s.colour_op, c[0][ch], c[1][ch], c[2][ch]);
            }
            if (s.colour_op == 7)
                result[3] = result[0];
            else
                result[3] = s.alpha_op == 6 || s.alpha_op == 7 ? a[0] : combine(s.alpha_op, a[0], a[1], a[2]);
            for (int ch = 0; ch < 3; ch++) result[ch] = clamp01(result[ch] * s.colour_scale);
            result[3] = clamp01(result[3] * s.alpha_scale);
        }
        // The buffer the next stage reads is this one's before its own
        // write.
        if (n >= 1) std::memcpy(buffer_seen, buffer, sizeof buffer);
        if (s.writes_colour) std::memcpy(buffer, result, 3 * sizeof(f32));
        if (s.writes_alpha) buffer[3] = result[3];
        std::memcpy(previous, result, sizeof previous);
    }
    std::memcpy(out, previous, sizeof previous);
}
