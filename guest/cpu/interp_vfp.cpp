// The interpreter's VFP instructions (coprocessors 10 and 11): loads and
// stores of the VFP registers, transfers between them and the core
// registers, the status registers, and the single and double precision
// arithmetic.
//
// Arithmetic runs on the host's floating-point unit under the control word
// that the run loop derived from FPSCR (rounding, flush-to-zero), so that its
// results agree with the native code's. This file is built with
// -frounding-math: the compiler must not rewrite an operation into one that
// rounds differently outside round-to-nearest (-(n * m) into (-n) * m).
// Conversions to integers do their own rounding from FPSCR, because no host
// conversion saturates the way the guest's does.
#include <cmath>

#include "guest/cpu/interp_vfp_ops.h"
#include "platform/fpu.h"

using namespace interp;

namespace {

inline u32 next_of(const InterpOp* op) {
    return op->tag + 4;
}

// ---- Register access

template <class F>
inline F get(const CpuContext* ctx, u32 i) {
    return vget<F>(ctx, i);
}
template <class F>
inline void put(CpuContext* ctx, u32 i, F v) {
    vput<F>(ctx, i, v);
}
inline u32 word(const CpuContext* ctx, u32 i) {
    return vword(ctx, i);
}
inline void set_word(CpuContext* ctx, u32 i, u32 v) {
    vset_word(ctx, i, v);
}

constexpr u32 fpscr_flush_to_zero = 1u << 24;

// ---- Data processing

template <class F, u32 OP>
int v_arith(CpuContext* ctx, const InterpOp* op) {
    vfp_arith<F, OP>(ctx, op);
    ctx->r[15] = next_of(op);
    return 0;
}

enum Unary : u32 { u_mov, u_abs, u_neg, u_sqrt };

template <class F, u32 OP>
int v_unary(CpuContext* ctx, const InterpOp* op) {
    if constexpr (OP == u_sqrt)
        put<F>(ctx, op->rd, std::sqrt(get<F>(ctx, op->rm)));
    else
        vfp_unary<F, OP>(ctx, op);
    ctx->r[15] = next_of(op);
    return 0;
}

// VMOV immediate: imm holds the single's bits, or the double's high word.
template <class F>
int v_mov_imm(CpuContext* ctx, const InterpOp* op) {
    if (sizeof(F) == 4) {
        set_word(ctx, op->rd, op->imm);
    } else {
        set_word(ctx, op->rd, 0);
        set_word(ctx, op->rd + 1, op->imm);
    }
    ctx->r[15] = next_of(op);
    return 0;
}

// VCMP and VCMPE (a = 1: with zero): FPSCR's N Z C V. No exception is
// signalled, so the two are the same here.
template <class F>
int v_cmp(CpuContext* ctx, const InterpOp* op) {
    vfp_compare<F>(ctx, op);
    ctx->r[15] = next_of(op);
    return 0;
}

// VCVT between the precisions: FROM at rm to TO at rd.
template <class FROM, class TO>
int v_cvt_precision(CpuContext* ctx, const InterpOp* op) {
    vfp_convert<FROM, TO>(ctx, op);
    ctx->r[15] = next_of(op);
    return 0;
}

// VCVT from the 32-bit integer in the single at rm.
template <class F, bool SIGNED>
int v_cvt_from_int(CpuContext* ctx, const InterpOp* op) {
    vfp_from_int<F, SIGNED>(ctx, op);
    ctx->r[15] = next_of(op);
    return 0;
}

template <class F>
inline bool is_denormal(F x) {
    return std::fpclassify(x) == FP_SUBNORMAL;
}

// v rounded to an integer by the guest's rounding mode (0 to nearest, ties
// to even; 1 up; 2 down; 3 toward zero). Every step is exact, so the host's
// own rounding does not enter.
inline double round_by_mode(double v, u32 mode) {
    switch (mode) {
    case 1: return std::ceil(v);
    case 2: return std::floor(v);
    case 3: return std::trunc(v);
    default: {
        double t = std::trunc(v);
        double rest = std::fabs(v - t);
        if (rest > 0.5 || (rest == 0.5 && std::fmod(t, 2.0) != 0)) t += std::copysign(1.0, v);
        return t;
    }
    }
}

// The guest's conversion to a 32-bit integer: NaN gives 0, everything else
// saturates to the integer range.
template <bool SIGNED>
u32 to_integer(double v, u32 mode) {
    if (std::isnan(v)) return 0;
    double t = round_by_mode(v, mode);
    if (SIGNED) {
        if (t >= 2147483648.0) return 0x7FFFFFFF;
        if (t < -2147483648.0) return 0x80000000;
        return u32(i32(t));
    }
    if (t >= 4294967296.0) return 0xFFFFFFFF;
    if (t < 0) return 0;
    return u32(t);
}

// VCVT to a 32-bit integer into the single at rd; a = 1 rounds toward zero,
// else by FPSCR. Flush-to-zero reads a denormal operand as zero.
template <class F, bool SIGNED>
int v_cvt_to_int(CpuContext* ctx, const InterpOp* op) {
    F x = get<F>(ctx, op->rm);
    if ((ctx->fpscr & fpscr_flush_to_zero) && is_denormal(x)) x = std::copysign(F(0), x);
    u32 mode = op->a ? 3 : (ctx->fpscr >> 22) & 3;
    set_word(ctx, op->rd, to_integer<SIGNED>(double(x), mode));
    ctx->r[15] = next_of(op);
    return 0;
}

template <class F>
InterpFn arith_fn(u32 opcode) {
    switch (opcode) {
    case v_mla: return v_arith<F, v_mla>;
    case v_mls: return v_arith<F, v_mls>;
    case v_nmls: return v_arith<F, v_nmls>;
    case v_nmla: return v_arith<F, v_nmla>;
    case v_mul: return v_arith<F, v_mul>;
    case v_nmul: return v_arith<F, v_nmul>;
    case v_add: return v_arith<F, v_add>;
    case v_sub: return v_arith<F, v_sub>;
    default: return v_arith<F, v_div>;
    }
}

// The guest's 8-bit floating-point constants: sign, the inverted top
// exponent bit, it repeated, and four fraction bits.
u32 expand_imm(u32 imm8, bool dbl) {
    u32 sign = imm8 >> 7, b = (imm8 >> 6) & 1, cd = (imm8 >> 4) & 3, efgh = imm8 & 15;
    if (!dbl) return sign << 31 | (b ^ 1) << 30 | (b ? 0x1Fu : 0) << 25 | cd << 23 | efgh << 19;
    return sign << 31 | (b ^ 1) << 30 | (b ? 0xFFu : 0) << 22 | cd << 20 | efgh << 16;
}

// A register number as an s index: a single is Vx:bit, a double Vx with its
// top bit, which must be clear (this VFP has sixteen doubles); ~0u refuses.
constexpr u32 no_register = ~0u;
u32 single_reg(u32 v, u32 bit) {
    return v * 2 + bit;
}
u32 double_reg(u32 v, u32 bit) {
    return bit ? no_register : v * 2;
}

// The operations without a second operand, the comparisons and the
// conversions: bits 19-16 and 7 pick one. d and m are the registers in the
// operation's precision (no_register where they cannot be); the conversions
// name their single-precision side themselves. op->fn stays the refusal
// unless every register the operation names exists.
template <class F>
void decode_extension(InterpOp* op, u32 w, u32 d, u32 m) {
    constexpr bool dbl = sizeof(F) == 8;
    u32 ext = ((w >> 16) & 15) << 1 | ((w >> 7) & 1);
    u32 single_d = single_reg((w >> 12) & 15, (w >> 22) & 1), single_m = single_reg(w & 15, (w >> 5) & 1);
    switch (ext) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03: {
        static constexpr InterpFn fns[4] = {v_unary<F, u_mov>, v_unary<F, u_abs>, v_unary<F, u_neg>,
                                            v_unary<F, u_sqrt>};
        if (d == no_register || m == no_register) return;
        op->fn = fns[ext];
        if (ext < 3) op->fast = u16(fk_vunary(dbl, ext));
        break;
    }
    case 0x08:
    case 0x09:  // VCMP, VCMPE
        if (d == no_register || m == no_register) return;
        op->fn = v_cmp<F>;
        op->fast = u16(dbl ? fk_vcmp_d : fk_vcmp_s);
        break;
    case 0x0A:
    case 0x0B:  // with zero
        if (d == no_register) return;
        op->a = 1;
        op->fn = v_cmp<F>;
        op->fast = u16(dbl ? fk_vcmp_d : fk_vcmp_s);
        break;
    case 0x0F: {  // to the other precision
        d = dbl ? single_d : double_reg((w >> 12) & 15, (w >> 22) & 1);
        if (d == no_register || m == no_register) return;
        op->fn = dbl ? v_cvt_precision<double, float> : v_cvt_precision<float, double>;
        op->fast = u16(dbl ? fk_vcvt_s_d : fk_vcvt_d_s);
        break;
    }
    case 0x10:
    case 0x11:  // from an integer in a single (bit 7: signed)
        if (d == no_register) return;
        m = single_m;
        op->fn = (ext & 1) ? v_cvt_from_int<F, true> : v_cvt_from_int<F, false>;
        op->fast = u16(fk_vcvt_from_int(dbl, ext & 1));
        break;
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:  // to an integer in a single (bit 16: signed)
        if (m == no_register) return;
        d = single_d;
        op->a = ext & 1;
        op->fn = (ext & 2) ? v_cvt_to_int<F, true> : v_cvt_to_int<F, false>;
        break;
    default: return;
    }
    op->rd = u8(d);
    op->rm = u8(m);
}

void decode_data(InterpOp* op, u32 w) {
    bool dbl = w & 0x100;
    u32 D = (w >> 22) & 1, N = (w >> 7) & 1, M = (w >> 5) & 1;
    u32 vd = (w >> 12) & 15, vn = (w >> 16) & 15, vm = w & 15;
    u32 d = dbl ? double_reg(vd, D) : single_reg(vd, D);
    u32 n = dbl ? double_reg(vn, N) : single_reg(vn, N);
    u32 m = dbl ? double_reg(vm, M) : single_reg(vm, M);
    // bits 23, 21, 20 and 6
    u32 opcode = ((w >> 23) & 1) << 3 | ((w >> 20) & 3) << 1 | ((w >> 6) & 1);
    if (opcode <= v_div) {
        if (d == no_register || n == no_register || m == no_register) return;
        op->rd = u8(d);
        op->rn = u8(n);
        op->rm = u8(m);
        op->fn = dbl ? arith_fn<double>(opcode) : arith_fn<float>(opcode);
        op->fast = u16(fk_varith(dbl, opcode));
        return;
    }
    if (opcode == 14) {  // VMOV immediate
        if ((w & 0xA0) != 0 || d == no_register) return;
        op->rd = u8(d);
        op->imm = expand_imm(((w >> 12) & 0xF0) | (w & 15), dbl);
        op->fn = dbl ? v_mov_imm<double> : v_mov_imm<float>;
        return;
    }
    if (opcode != 15) return;  // the fused forms are not in this VFP
    if (dbl)
        decode_extension<double>(op, w, d, m);
    else
        decode_extension<float>(op, w, d, m);
}

// ---- Transfers with the core registers and the status registers

// rd the core register, rn the s index.
int v_to_core(CpuContext* ctx, const InterpOp* op) {
    ctx->r[op->rd] = word(ctx, op->rn);
    ctx->r[15] = next_of(op);
    return 0;
}

int v_from_core(CpuContext* ctx, const InterpOp* op) {
    set_word(ctx, op->rn, ctx->r[op->rd]);
    ctx->r[15] = next_of(op);
    return 0;
}

// rd and rs the two core registers, rm the first of the two s slots.
int v_to_core_pair(CpuContext* ctx, const InterpOp* op) {
    u32 lo = word(ctx, op->rm), hi = word(ctx, op->rm + 1);
    ctx->r[15] = next_of(op);
    ctx->r[op->rd] = lo;
    ctx->r[op->rs] = hi;
    return 0;
}

int v_from_core_pair(CpuContext* ctx, const InterpOp* op) {
    set_word(ctx, op->rm, ctx->r[op->rd]);
    set_word(ctx, op->rm + 1, ctx->r[op->rs]);
    ctx->r[15] = next_of(op);
    return 0;
}

int v_read_fpscr(CpuContext* ctx, const InterpOp* op) {
    ctx->r[op->rd] = ctx->fpscr;
    ctx->r[15] = next_of(op);
    return 0;
}

// VMRS APSR_nzcv, FPSCR: the comparison's flags become the core's.
int v_fpscr_to_flags(CpuContext* ctx, const InterpOp* op) {
    u32 f = ctx->fpscr;
    ctx->flag_n = f >> 31;
    ctx->flag_z = (f >> 30) & 1;
    ctx->flag_c = (f >> 29) & 1;
    ctx->flag_v = (f >> 28) & 1;
    ctx->r[15] = next_of(op);
    return 0;
}

// A new FPSCR takes effect at once: the host's control word follows its
// rounding and flush-to-zero, as the run loop would set them.
int v_write_fpscr(CpuContext* ctx, const InterpOp* op) {
    u32 v = ctx->r[op->rd];
    ctx->fpscr = v;
    plat::fp_control_set(
        plat::fp_control_with(plat::fp_control_get(), plat::FpRounding((v >> 22) & 3), (v & fpscr_flush_to_zero) != 0));
    ctx->r[15] = next_of(op);
    return 0;
}

// The other system registers: a fixed value in imm, writes ignored.
int v_read_fixed(CpuContext* ctx, const InterpOp* op) {
    ctx->r[op->rd] = op->imm;
    ctx->r[15] = next_of(op);
    return 0;
}

int v_ignore(CpuContext* ctx, const InterpOp* op) {
    ctx->r[15] = next_of(op);
    return 0;
}

constexpr u32 fpexc_enabled = 0x40000000;

void decode_system_register(InterpOp* op, u32 w) {
    bool read = w & (1u << 20);
    u32 reg = (w >> 16) & 15, rt = (w >> 12) & 15;
    op->rd = u8(rt);
    if ((w & 0xFF) != 0x10) return;
    bool known = reg == 0 || reg == 1 || reg == 6 || reg == 7 || reg == 8 || reg == 9 || reg == 10;
    if (!known) return;
    if (rt == 15) {
        if (read && reg == 1) {
            op->fn = v_fpscr_to_flags;
            op->fast = u16(fk_vmrs_apsr);
        }
        return;
    }
    if (reg == 1) {
        op->fn = read ? v_read_fpscr : v_write_fpscr;
    } else if (read) {
        op->imm = reg == 8 ? fpexc_enabled : 0;
        op->fn = v_read_fixed;
    } else {
        op->fn = v_ignore;
    }
}

// A core register and a single (cp10), or a word of a double (cp11).
void decode_core_transfer(InterpOp* op, u32 w) {
    u32 opc1 = (w >> 21) & 7, rt = (w >> 12) & 15, vn = (w >> 16) & 15, bit7 = (w >> 7) & 1;
    bool to_core = w & (1u << 20), cp11 = w & 0x100;
    if (!cp11 && opc1 == 7) {
        decode_system_register(op, w);
        return;
    }
    if ((w & 0x7F) != 0x10 || rt == 15) return;
    u32 s;
    if (!cp11 && opc1 == 0) {
        s = single_reg(vn, bit7);
    } else if (cp11 && (opc1 & 6) == 0) {  // bit 21 picks the word
        u32 d = double_reg(vn, bit7);
        if (d == no_register) return;
        s = d + (opc1 & 1);
    } else {
        return;
    }
    op->rd = u8(rt);
    op->rn = u8(s);
    op->fn = to_core ? v_to_core : v_from_core;
    op->fast = u16(to_core ? fk_vmov_to_core : fk_vmov_from_core);
}

// ---- Loads and stores

// VLDR and VSTR: rd the first s index, a the words (1 or 2), rn the base
// (r15 reads the instruction's address + 8, aligned down), imm the offset.
template <bool L>
int v_ldr(CpuContext* ctx, const InterpOp* op) {
    u32 base = op->rn == 15 ? ctx->r[15] & ~3u : ctx->r[op->rn];
    NoteStores notes;
    vfp_transfer<L>(ctx, op, base + op->imm, op->a, notes);
    ctx->r[15] = next_of(op);
    return 0;
}

// VLDR from the fixed address in imm (r15 as the base: the decoder has added
// the instruction's aligned address + 8).
int v_ldr_abs(CpuContext* ctx, const InterpOp* op) {
    NoteStores notes;
    vfp_transfer<true>(ctx, op, op->imm, op->a, notes);
    ctx->r[15] = next_of(op);
    return 0;
}

// VLDM and VSTM (VPUSH and VPOP among them): rd the first s index, a the
// words, rn the base, imm the bytes the base moves by, b = 1 decrement
// before (else increment after), c = writeback.
template <bool L>
int v_block(CpuContext* ctx, const InterpOp* op) {
    NoteStores notes;
    vfp_block<L, true>(ctx, op, notes);
    return 0;
}

// VMOV between two core registers and two singles or one double.
void decode_core_pair(InterpOp* op, u32 w) {
    u32 rt = (w >> 12) & 15, rt2 = (w >> 16) & 15, vm = w & 15, bit5 = (w >> 5) & 1;
    bool to_core = w & (1u << 20), dbl = w & 0x100;
    if ((w & 0xD0) != 0x10 || rt == 15 || rt2 == 15) return;
    u32 m = dbl ? double_reg(vm, bit5) : single_reg(vm, bit5);
    if (m == no_register || m + 2 > 32) return;
    op->rd = u8(rt);
    op->rs = u8(rt2);
    op->rm = u8(m);
    op->fn = to_core ? v_to_core_pair : v_from_core_pair;
    op->fast = u16(to_core ? fk_vmov_to_core2 : fk_vmov_from_core2);
}

void decode_memory(InterpOp* op, u32 w) {
    if ((w & 0x0FE00000) == 0x0C400000) {
        decode_core_pair(op, w);
        return;
    }
    bool p = w & (1u << 24), u = w & (1u << 23), wb = w & (1u << 21), load = w & (1u << 20), dbl = w & 0x100;
    u32 rn = (w >> 16) & 15, vd = (w >> 12) & 15, D = (w >> 22) & 1, imm8 = w & 0xFF;
    u32 first = dbl ? double_reg(vd, D) : single_reg(vd, D);
    if (first == no_register) return;
    op->rn = u8(rn);
    op->rd = u8(first);
    if (p && !wb) {  // VLDR, VSTR
        op->a = dbl ? 2 : 1;
        op->imm = u ? imm8 * 4 : u32(-i32(imm8 * 4));
        op->fn = load ? v_ldr<true> : v_ldr<false>;
        if (rn != 15) {
            op->fast = u16(load ? (dbl ? fk_vldr_d : fk_vldr_s) : (dbl ? fk_vstr_d : fk_vstr_s));
        } else if (load) {  // a literal: the address is known now
            op->imm += (op->tag + 8) & ~3u;
            op->fn = v_ldr_abs;
            op->rn = 0;
            op->fast = u16(dbl ? fk_vldr_d_abs : fk_vldr_s_abs);
        }
        return;
    }
    // Increment after (with or without writeback) and decrement before with
    // writeback; the other two forms do not exist.
    bool increment_after = !p && u, decrement_before = p && !u && wb;
    if (!increment_after && !decrement_before) return;
    if (wb && rn == 15) return;
    // A double count from an odd imm8 (the old X form) moves the base by imm8 words all the same.
    u32 words = dbl ? (imm8 / 2) * 2 : imm8;
    if (words == 0 || first + words > 32) return;
    op->a = u8(words);
    op->imm = imm8 * 4;
    op->b = decrement_before;
    op->c = wb;
    op->fn = load ? v_block<true> : v_block<false>;
    if (rn != 15) op->fast = u16(load ? fk_vldm : fk_vstm);
}

}  // namespace

void interp_decode_vfp(InterpOp* op, u32 w) {
    switch ((w >> 24) & 15) {
    case 12:
    case 13: decode_memory(op, w); break;
    case 14:
        if (w & 0x10)
            decode_core_transfer(op, w);
        else
            decode_data(op, w);
        break;
    default: break;
    }
    // The register fields name VFP registers, except the core registers of
    // the transfers, which are never r15 here (the r15 base of VLDR and VSTR
    // is only read). Only the transfer of FPSCR's flags touches the core's.
    op->traits |= op_r15_ok;
    if (op->fn != v_fpscr_to_flags) op->traits |= op_no_flags;
}
