#include "vs_reference.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vtx.h"

namespace vs_reference {

namespace {

constexpr PicaVec4 ones = {{1, 1, 1, 1}};
// The steps a vertex has left (a program that never ends stops at the bound).
thread_local u32 g_steps_left = 0;
// LITP's range for w: the floats with bits 0xC2FFFE01 and 0x42FFFE01.
constexpr f32 litp_w_limit = std::bit_cast<f32>(0x42FFFE01u);

// ---- Operands and results

// Four lanes at once, as the host's vector registers hold them.
using V4 = f32 __attribute__((vector_size(16)));
using M4 = i32 __attribute__((vector_size(16)));

constexpr M4 lane_mask(u32 mask) {
    return M4{mask & 8 ? -1 : 0, mask & 4 ? -1 : 0, mask & 2 ? -1 : 0, mask & 1 ? -1 : 0};
}
// The lanes each 4-bit write mask keeps (bit 3 x, bit 2 y, bit 1 z, bit 0 w).
const M4 lane_masks[16] = {lane_mask(0),  lane_mask(1),  lane_mask(2),  lane_mask(3), lane_mask(4),  lane_mask(5),
                           lane_mask(6),  lane_mask(7),  lane_mask(8),  lane_mask(9), lane_mask(10), lane_mask(11),
                           lane_mask(12), lane_mask(13), lane_mask(14), lane_mask(15)};

[[gnu::always_inline]] inline V4 load(const PicaVec4& v) {
    V4 x;
    std::memcpy(&x, &v, sizeof x);
    return x;
}

[[gnu::always_inline]] inline PicaVec4 unload(V4 x) {
    PicaVec4 v;
    std::memcpy(&v, &x, sizeof v);
    return v;
}

[[gnu::always_inline]] inline V4 select(M4 m, V4 a, V4 b) {
    return (V4)(((M4)a & m) | ((M4)b & ~m));
}

[[gnu::always_inline]] inline V4 splat(f32 x) {
    return V4{x, x, x, x};
}

// The PICA's product: 0 times anything (infinity and NaN too) is +0.
[[gnu::always_inline]] inline V4 mul(V4 a, V4 b) {
    const V4 zero = {};
    const M4 either_zero = (a == zero) | (b == zero);
    return (V4)((M4)(a * b) & ~either_zero);
}

[[gnu::always_inline]] inline f32 dot3(V4 a, V4 b) {
    const V4 p = mul(a, b);
    return (p[0] + p[1]) + p[2];
}

[[gnu::always_inline]] inline V4 fetch(const PicaShaderRegs& r, u32 source, u32 swizzle, u32 negate, u32 index) {
    const PicaVec4* p;
    if (source < 0x10) {
        p = &r.v[source];
    } else if (source < 0x20) {
        p = &r.r[source - 0x10];
    } else {
        u32 n = source - 0x20;
        if (index) n += u32(index == 1 ? r.a0x : index == 2 ? r.a0y : r.aL);
        p = n < pica_uniform_count ? &pica_shader.uniforms[n] : &ones;
    }
    V4 v;
    if (swizzle == 0x1B) {  // xyzw, the usual one
        v = load(*p);
    } else {
        v = V4{p->c[swizzle >> 6 & 3], p->c[swizzle >> 4 & 3], p->c[swizzle >> 2 & 3], p->c[swizzle & 3]};
    }
    // Negation flips every sign bit, of zeros and NaNs too.
    const i32 sign = i32(negate << 31);
    return (V4)((M4)v ^ M4{sign, sign, sign, sign});
}

[[gnu::always_inline]] inline void store(PicaShaderRegs& r, u32 dest, u32 mask, V4 v) {
    PicaVec4& d = dest < 0x10 ? r.o[dest] : r.r[dest - 0x10];
    d = unload(select(lane_masks[mask], v, load(d)));
}

// Toward zero; NaN and values outside the i32 range give its lowest value.
i32 to_int(f32 x) {
    return (x >= -2147483648.0f && x < 2147483648.0f) ? i32(x) : INT32_MIN;
}

i32 compare(u32 op, f32 a, f32 b) {
    switch (op) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a >= b;
    default: return 0;
    }
}

bool condition(const PicaShaderRegs& r, u32 w) {
    const bool x_ok = (w >> 25 & 1) == u32(r.cmp_x);
    const bool y_ok = (w >> 24 & 1) == u32(r.cmp_y);
    switch (w >> 22 & 3) {
    case 0: return x_ok || y_ok;
    case 1: return x_ok && y_ok;
    case 2: return x_ok;
    default: return y_ok;
    }
}

bool bool_uniform(u32 w) {
    return pica_regs.reg[pica_reg_bool_uniforms] >> (w >> 22 & 0xF) & 1;
}

// ---- The executor

// One copy for each nesting depth, so that no level carries its depth at run
// time; a body one level past the limit is not run and ends the program.
template <int depth>
[[gnu::noinline]] int body(PicaShaderRegs& r, u32 pc, u32 end) {
    if constexpr (depth > pica_vs_nesting_limit) {
        return 1;
    } else {
        const u32* program = pica_shader.program;
        const u32* descriptors = pica_shader.descriptors;
        if (end > pica_program_words) end = pica_program_words;
        while (pc < end) {
            if (g_steps_left == 0) return 1;
            g_steps_left--;
            const u32 w = program[pc];
            const u32 op = w >> 26;
            if (op >= 0x30) {
                // MAD and MADI: the wide, relative operand is src2 (MAD) or src3.
                const u32 d = descriptors[w & 0x1F];
                const u32 index = w >> 22 & 3;
                const bool madi = op < 0x38;
                const V4 s1 = fetch(r, w >> 17 & 0x1F, d >> 5 & 0xFF, d >> 4 & 1, 0);
                const V4 s2 = madi ? fetch(r, w >> 12 & 0x1F, d >> 14 & 0xFF, d >> 13 & 1, 0)
                                   : fetch(r, w >> 10 & 0x7F, d >> 14 & 0xFF, d >> 13 & 1, index);
                const V4 s3 = madi ? fetch(r, w >> 5 & 0x7F, d >> 23 & 0xFF, d >> 22 & 1, index)
                                   : fetch(r, w >> 5 & 0x1F, d >> 23 & 0xFF, d >> 22 & 1, 0);
                store(r, w >> 24 & 0x1F, d & 0xF, mul(s1, s2) + s3);
                pc++;
                continue;
            }
            if (op < 0x20 || op >= 0x2E) {
                const u32 d = descriptors[w & 0x7F];
                const u32 index = w >> 19 & 3;
                const bool inverted = op >= 0x18 && op <= 0x1B;
                // Source 1 is the wide, relative operand, except in the inverted forms.
                const u32 src1 = inverted ? w >> 14 & 0x1F : w >> 12 & 0x7F;
                const u32 src2 = inverted ? w >> 7 & 0x7F : w >> 7 & 0x1F;
                const V4 a = fetch(r, src1, d >> 5 & 0xFF, d >> 4 & 1, inverted ? 0 : index);
                const u32 mask = d & 0xF;
                auto second = [&] { return fetch(r, src2, d >> 14 & 0xFF, d >> 13 & 1, inverted ? index : 0); };
                const V4 one = splat(1.0f);
                V4 v;
                switch (op) {
                case 0x00: v = a + second(); break;
                case 0x01: v = splat(dot3(a, second())); break;
                case 0x02: {
                    const V4 p = mul(a, second());
                    v = splat(((p[0] + p[1]) + p[2]) + p[3]);
                    break;
                }
                case 0x03:
                case 0x18: {
                    const V4 b = second();
                    v = splat(dot3(a, b) + b[3]);
                    break;
                }
                case 0x04:
                case 0x19: {
                    const V4 b = second();
                    v = V4{1.0f, mul(a, b)[1], a[2], b[3]};
                    break;
                }
                case 0x05: v = splat(std::exp2(a[0])); break;
                case 0x06: v = splat(std::log2(a[0])); break;
                case 0x07:
                    v = V4{std::fmax(a[0], 0.0f), std::fmax(a[1], 0.0f), a[2],
                           std::fmin(std::fmax(a[3], -litp_w_limit), litp_w_limit)};
                    r.cmp_x = a[0] >= 0.0f;
                    r.cmp_y = a[1] >= 0.0f;
                    break;
                case 0x08: v = mul(a, second()); break;
                case 0x09:
                case 0x1A: v = (V4)((a >= second()) & (M4)one); break;  // false with a NaN
                case 0x0A:
                case 0x1B: v = (V4)((a < second()) & (M4)one); break;
                case 0x0B: v = V4{std::floor(a[0]), std::floor(a[1]), std::floor(a[2]), std::floor(a[3])}; break;
                case 0x0C: {
                    const V4 b = second();
                    v = select(a > b, a, b);
                    break;
                }
                case 0x0D: {
                    const V4 b = second();
                    v = select(a < b, a, b);
                    break;
                }
                case 0x0E: v = splat(1.0f / a[0]); break;
                case 0x0F: v = splat(1.0f / std::sqrt(a[0])); break;
                case 0x12:
                    if (mask & 8) r.a0x = to_int(a[0]);
                    if (mask & 4) r.a0y = to_int(a[1]);
                    pc++;
                    continue;
                case 0x13: v = a; break;
                case 0x2E:
                case 0x2F: {
                    const V4 b = second();
                    r.cmp_x = compare(w >> 24 & 7, a[0], b[0]);
                    r.cmp_y = compare(w >> 21 & 7, a[1], b[1]);
                    pc++;
                    continue;
                }
                default: pc++; continue;  // no effect
                }
                store(r, w >> 21 & 0x1F, mask, v);
                pc++;
                continue;
            }
            // Flow control.
            const u32 dst = w >> 10 & 0xFFF;
            const u32 num = w & 0xFF;
            switch (op) {
            case 0x20: return 2;  // BREAK
            case 0x22: return 1;  // END
            case 0x23:            // BREAKC
                if (condition(r, w)) return 2;
                break;
            case 0x24:  // CALL
            case 0x25:  // CALLC
            case 0x26:  // CALLU
                if (op == 0x24 || (op == 0x25 ? condition(r, w) : bool_uniform(w))) {
                    // A BREAK only ends the call.
                    if (body<depth + 1>(r, dst, dst + num) == 1) return 1;
                }
                break;
            case 0x27:    // IFU
            case 0x28: {  // IFC
                const bool taken = op == 0x27 ? bool_uniform(w) : condition(r, w);
                const int result = taken ? body<depth + 1>(r, pc + 1, dst) : body<depth + 1>(r, dst, dst + num);
                if (result) return result;
                pc = dst + num;
                continue;
            }
            case 0x29: {  // LOOP
                const u32 i = pica_regs.reg[pica_reg_int_uniforms + (w >> 22 & 3)];
                r.aL = i32(i >> 8 & 0xFF);
                const i32 step = i8(i >> 16 & 0xFF);
                for (u32 pass = 0; pass <= (i & 0xFF); pass++) {
                    const int result = body<depth + 1>(r, pc + 1, dst + 1);
                    if (result == 1) return 1;
                    if (result == 2) break;
                    r.aL += step;
                }
                pc = dst + 1;
                continue;
            }
            case 0x2C:  // JMPC
            case 0x2D:  // JMPU: on a bool that differs from bit 0
                if (op == 0x2C ? condition(r, w) : bool_uniform(w) != (w & 1)) {
                    if (dst >= end) return 0;
                    pc = dst;
                    continue;
                }
                break;
            default: break;  // NOP, EMIT, SETEMIT
            }
            pc++;
        }
        return 0;
    }
}

f32 colour_channel(f32 x) {
    const f32 a = std::fabs(x);
    return a < 1.0f ? a : 1.0f;  // NaN gives 1 as well
}

// The input map, the entry point and which output component goes to which
// semantic slot.
struct ShadePlan {
    u8 input_reg[pica_attr_limit];
    u32 entry;  // 4096 or more: nothing runs
    int outputs;
    u8 output_from[7 * 4];  // a float of o0-o15, as 4 x register + component
    u8 output_slot[7 * 4];  // semantic 0-23
};

void plan_shading(ShadePlan* p) {
    const u32* g = pica_regs.reg;
    const u64 input_map = u64(g[pica_reg_vs_input_map_low]) | u64(g[pica_reg_vs_input_map_high]) << 32;
    for (int i = 0; i < pica_attr_limit; i++) p->input_reg[i] = u8(input_map >> (4 * i) & 0xF);
    p->entry = g[pica_reg_vs_entry] & 0xFFFF;
    // Output j takes the next map register when its mask bit is set, until
    // the output count is reached; fields of 24 or more name nothing.
    p->outputs = 0;
    const u32 count = g[pica_reg_output_count] & 7;
    const u32 written = g[pica_reg_vs_output_mask];
    u32 k = 0;
    for (u32 j = 0; j < 16 && k < count; j++) {
        if (!(written >> j & 1)) continue;
        const u32 map = g[pica_reg_output_map + k];
        for (u32 c = 0; c < 4; c++) {
            const u32 s = map >> (8 * c) & 0x1F;
            if (s >= 24) continue;
            p->output_from[p->outputs] = u8(4 * j + c);
            p->output_slot[p->outputs] = u8(s);
            p->outputs++;
        }
        k++;
    }
}

void build_vertex(const ShadePlan& p, const PicaShaderRegs& r, PicaVertex* out) {
    V4 slots[6];
    for (V4& x : slots) x = V4{};
    f32* slot = reinterpret_cast<f32*>(slots);
    slot[3] = 1;   // position w
    slot[11] = 1;  // colour alpha
    const f32* o = r.o[0].c;
    for (int i = 0; i < p.outputs; i++) slot[p.output_slot[i]] = o[p.output_from[i]];
    std::memcpy(out->pos, slot, 4 * sizeof(f32));
    for (int c = 0; c < 4; c++) out->colour[c] = colour_channel(slot[8 + c]);
    out->tc0[0] = slot[12];
    out->tc0[1] = slot[13];
    out->tc1[0] = slot[14];
    out->tc1[1] = slot[15];
    out->tc2[0] = slot[22];
    out->tc2[1] = slot[23];
    out->tc0_w = slot[16];
    std::memcpy(out->quat, slot + 4, 4 * sizeof(f32));
    std::memcpy(out->view, slot + 18, 3 * sizeof(f32));
}

}  // namespace

int exec(PicaShaderRegs* regs, u32 start, u32 end) {
    g_steps_left = pica_vs_step_limit;
    return body<1>(*regs, start, end);
}

PicaVertex* run(PicaVertex* out, u32 index) {
    ShadePlan plan;
    plan_shading(&plan);
    PicaShaderRegs r{};
    PicaVec4 attributes[pica_attr_limit];
    const int n = pica_vtx_load(index, attributes);
    for (int i = 0; i < n; i++) r.v[plan.input_reg[i]] = attributes[i];
    g_steps_left = pica_vs_step_limit;
    if (plan.entry < pica_program_words) body<0>(r, plan.entry, pica_program_words);
    build_vertex(plan, r, out);
    return out;
}

}  // namespace vs_reference
