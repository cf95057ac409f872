// The interpreter's ARM state: the decoder and the handlers of the integer
// instructions.
#include <array>
#include <utility>

#include "guest/cpu/interp_arm_ops.h"

using namespace interp;

namespace {

template <u32... I>
constexpr std::array<InterpFn, sizeof...(I)> dp_table(std::integer_sequence<u32, I...>) {
    return {{&arm_dp<I / (2 * sh_count), ((I / sh_count) & 1) != 0, I % sh_count>...}};
}
constexpr auto dp_fns = dp_table(std::make_integer_sequence<u32, 16 * 2 * sh_count>{});

InterpFn dp_fn(u32 opc, u32 s, u32 sh) {
    return dp_fns[(opc * 2 + s) * sh_count + sh];
}

// Operand 2 of a data-processing or single-transfer register form.
void decode_shifted_register(InterpOp* op, u32 w, bool allow_register_shift) {
    op->rm = w & 15;
    u32 type = (w >> 5) & 3;
    if (allow_register_shift && (w & 0x10)) {
        op->rs = (w >> 8) & 15;
        op->a = u8(sh_lsl_r + type);
        return;
    }
    u32 amount = (w >> 7) & 31;
    switch (type) {
    case 0: op->a = amount ? sh_lsl_i : sh_reg; break;
    case 1:
        op->a = sh_lsr_i;
        amount = amount ? amount : 32;
        break;
    case 2:
        op->a = sh_asr_i;
        amount = amount ? amount : 32;
        break;
    default: op->a = amount ? sh_ror_i : sh_rrx; break;
    }
    op->b = u8(amount);
}

void decode_dp(InterpOp* op, u32 w) {
    u32 opc = (w >> 21) & 15, s = (w >> 20) & 1;
    op->rn = (w >> 16) & 15;
    op->rd = (w >> 12) & 15;
    u32 sh;
    if (w & (1u << 25)) {
        u32 rot = ((w >> 8) & 15) * 2;
        op->imm = ror(w & 0xFF, rot);
        op->a = rot != 0;
        sh = sh_imm;
    } else {
        decode_shifted_register(op, w, true);
        sh = op->a;
        op->a = 0;
    }
    // An S form writing r15 returns from an exception, which a user program never does.
    if (s && op->rd == 15 && !dp_compare(opc)) return;
    op->fn = dp_fn(opc, s, sh);
    // MOV pc, rm: a jump the loop runs itself.
    if (opc == op_mov && !s && sh == sh_reg && op->rd == 15 && op->rm != 15) op->fast = u16(fk_mov_pc);
    if (op->rd == 15 || op->rn == 15 || op->rm == 15) return;
    if (sh < fk_dp_shifts)
        op->fast = u16(fk_dp(opc, s, sh));
    else if (by_register(sh) && op->rs != 15)
        op->fast = u16(fk_dpsh(opc, s, sh));
}

// ---- Status registers

inline u32 cpsr_of(const CpuContext* ctx) {
    return ctx->flag_n << 31 | ctx->flag_z << 30 | ctx->flag_c << 29 | ctx->flag_v << 28 | ctx->flag_q << 27 |
           (ctx->ge & 15) << 16 | (ctx->mode & 0x1F);
}

int arm_mrs(CpuContext* ctx, const InterpOp* op) {
    write_result(ctx, op, cpsr_of(ctx));
    return 0;
}

// imm (a = 1) or rm; rs holds the field mask.
int arm_msr(CpuContext* ctx, const InterpOp* op) {
    u32 v = op->a ? op->imm : ctx->r[op->rm];
    if (op->rs & 8) {
        ctx->flag_n = v >> 31;
        ctx->flag_z = (v >> 30) & 1;
        ctx->flag_c = (v >> 29) & 1;
        ctx->flag_v = (v >> 28) & 1;
        ctx->flag_q = (v >> 27) & 1;
    }
    if (op->rs & 4) ctx->ge = (v >> 16) & 15;
    ctx->r[15] = next_of(op);
    return 0;
}

// ---- Branches

int arm_blx_imm(CpuContext* ctx, const InterpOp* op) {
    ctx->r[14] = next_of(op);
    ctx->r[15] = op->imm;
    ctx->thumb = 1;
    return 0;
}

int arm_bx(CpuContext* ctx, const InterpOp* op) {
    interwork(ctx, ctx->r[op->rm]);
    return 0;
}

int arm_blx_reg(CpuContext* ctx, const InterpOp* op) {
    u32 target = ctx->r[op->rm];
    ctx->r[14] = next_of(op);
    interwork(ctx, target);
    return 0;
}

// ---- Miscellaneous arithmetic

int arm_clz(CpuContext* ctx, const InterpOp* op) {
    u32 v = ctx->r[op->rm];
    write_result(ctx, op, v ? u32(__builtin_clz(v)) : 32);
    return 0;
}

// a: 0 QADD, 1 QSUB, 2 QDADD, 3 QDSUB
int arm_qadd(CpuContext* ctx, const InterpOp* op) {
    bool sat = false;
    i64 n = i32(ctx->r[op->rn]);
    if (op->a & 2) n = signed_sat(2 * n, 32, &sat);
    i64 m = i32(ctx->r[op->rm]);
    i64 r = signed_sat((op->a & 1) ? m - n : m + n, 32, &sat);
    if (sat) ctx->flag_q = 1;
    write_result(ctx, op, u32(r));
    return 0;
}

inline void set_q_if_wide(CpuContext* ctx, i64 v) {
    if (v != i64(i32(v))) ctx->flag_q = 1;
}

// Signed 16 x 16 (and 32 x 16) multiplies; a = x (rm's top half), b = y (rs's
// top half), c: 0 SMLA, 1 SMLAW, 2 SMULW, 3 SMLAL, 4 SMUL.
int arm_smul16(CpuContext* ctx, const InterpOp* op) {
    u32 m = ctx->r[op->rm], s = ctx->r[op->rs];
    i32 hs = half_of(s, op->b);
    switch (op->c) {
    case 0: {
        i64 r = i64(half_of(m, op->a)) * hs + i32(ctx->r[op->rn]);
        set_q_if_wide(ctx, r);
        write_result(ctx, op, u32(r));
        break;
    }
    case 1: {
        i64 r = ((i64(i32(m)) * hs) >> 16) + i32(ctx->r[op->rn]);
        set_q_if_wide(ctx, r);
        write_result(ctx, op, u32(r));
        break;
    }
    case 2: write_result(ctx, op, u32((i64(i32(m)) * hs) >> 16)); break;
    case 3: {
        u64 acc = (u64(ctx->r[op->rd]) << 32 | ctx->r[op->rn]) + u64(i64(half_of(m, op->a)) * hs);
        ctx->r[15] = next_of(op);
        ctx->r[op->rn] = u32(acc);
        ctx->r[op->rd] = u32(acc >> 32);
        break;
    }
    default: write_result(ctx, op, u32(half_of(m, op->a) * hs)); break;
    }
    return 0;
}

// ---- Multiplies

// MUL and MLA: a = S, b = accumulate.
int arm_mul(CpuContext* ctx, const InterpOp* op) {
    u32 r = ctx->r[op->rm] * ctx->r[op->rs];
    if (op->b) r += ctx->r[op->rn];
    if (op->a) set_nz(ctx, r);
    write_result(ctx, op, r);
    return 0;
}

// The long multiplies: rd the high word, rn the low one; a = S; c: 0 UMAAL,
// 4 UMULL, 5 UMLAL, 6 SMULL, 7 SMLAL.
template <u32 C>
int arm_mull(CpuContext* ctx, const InterpOp* op) {
    u64 r = long_product<C>(ctx, op);
    if (op->a) {
        ctx->flag_n = u32(r >> 63);
        ctx->flag_z = r == 0;
    }
    ctx->r[15] = next_of(op);
    ctx->r[op->rn] = u32(r);
    ctx->r[op->rd] = u32(r >> 32);
    return 0;
}

// ---- Swap

// a = 1 for the byte form; rd gets the old value, rm is stored, at rn.
int arm_swp(CpuContext* ctx, const InterpOp* op) {
    u32 address = ctx->r[op->rn], value = ctx->r[op->rm];
    u32 old;
    if (op->a) {
        old = load8(address);
        store8(address, value);
    } else {
        old = load32(address);
        store32(address, value);
    }
    write_result(ctx, op, old);
    return 0;
}

// LDR and LDRB from a fixed address in imm: r15 as the base in offset mode,
// whose address + 8 the decoder has added.
template <bool BYTE>
int arm_ldr_abs(CpuContext* ctx, const InterpOp* op) {
    u32 v = BYTE ? load8(op->imm) : load32(op->imm);
    ctx->r[15] = next_of(op);
    ctx->r[op->rd] = v;
    return 0;
}

template <bool L, bool BYTE, u32 MODE>
InterpFn ldst_fn(u32 sh, bool up) {
#define TDW_LDST_CASE(S) \
    case S: return up ? &arm_ldst<L, BYTE, MODE, S, true> : &arm_ldst<L, BYTE, MODE, S, false>;
    switch (sh) {
    case sh_imm:
        return &arm_ldst<L, BYTE, MODE, sh_imm, true>;
        TDW_LDST_CASE(sh_reg)
        TDW_LDST_CASE(sh_lsl_i)
        TDW_LDST_CASE(sh_lsr_i)
        TDW_LDST_CASE(sh_asr_i)
        TDW_LDST_CASE(sh_ror_i)
    default: return up ? &arm_ldst<L, BYTE, MODE, sh_rrx, true> : &arm_ldst<L, BYTE, MODE, sh_rrx, false>;
    }
#undef TDW_LDST_CASE
}

template <bool L, bool BYTE>
InterpFn ldst_fn_mode(u32 mode, u32 sh, bool up) {
    switch (mode) {
    case ix_offset: return ldst_fn<L, BYTE, ix_offset>(sh, up);
    case ix_pre: return ldst_fn<L, BYTE, ix_pre>(sh, up);
    default: return ldst_fn<L, BYTE, ix_post>(sh, up);
    }
}

u32 index_mode(u32 w) {
    // The unprivileged forms (post-indexed with W) are plain post-indexed ones here.
    if (!(w & (1u << 24))) return ix_post;
    return (w & (1u << 21)) ? ix_pre : ix_offset;
}

void decode_ldst(InterpOp* op, u32 pc, u32 w) {
    bool load = w & (1u << 20), byte = w & (1u << 22), up = w & (1u << 23);
    op->rn = (w >> 16) & 15;
    op->rd = (w >> 12) & 15;
    u32 sh;
    if (!(w & (1u << 25))) {
        op->imm = up ? (w & 0xFFF) : u32(-i32(w & 0xFFF));
        sh = sh_imm;
    } else {
        decode_shifted_register(op, w, false);
        sh = op->a;
    }
    u32 mode = index_mode(w);
    if (load)
        op->fn = byte ? ldst_fn_mode<true, true>(mode, sh, up) : ldst_fn_mode<true, false>(mode, sh, up);
    else
        op->fn = byte ? ldst_fn_mode<false, true>(mode, sh, up) : ldst_fn_mode<false, false>(mode, sh, up);
    u32 form = sh == sh_imm ? fo_imm : up && sh == sh_reg ? fo_reg : up && sh == sh_lsl_i ? fo_lsl : fo_count;
    if (op->rn == 15 && load && sh == sh_imm && mode == ix_offset && op->rd != 15) {
        // A literal: the address is known now.
        op->imm += pc + 8;
        op->fn = byte ? arm_ldr_abs<true> : arm_ldr_abs<false>;
        op->rn = 0;
        if (!byte) op->fast = u16(fk_ldr_abs);
        return;
    }
    if (form != fo_count && op->rd != 15 && op->rn != 15 && op->rm != 15)
        op->fast = u16(fk_ldst(load, byte, mode, form));
}

template <u32 KIND, u32 MODE>
InterpFn extra_fn(bool reg, bool up) {
    if (!reg) return &arm_extra<KIND, MODE, false, true>;
    return up ? &arm_extra<KIND, MODE, true, true> : &arm_extra<KIND, MODE, true, false>;
}

template <u32 KIND>
InterpFn extra_fn_mode(u32 mode, bool reg, bool up) {
    switch (mode) {
    case ix_offset: return extra_fn<KIND, ix_offset>(reg, up);
    case ix_pre: return extra_fn<KIND, ix_pre>(reg, up);
    default: return extra_fn<KIND, ix_post>(reg, up);
    }
}

void decode_extra(InterpOp* op, u32 w) {
    bool load = w & (1u << 20), up = w & (1u << 23), reg = !(w & (1u << 22));
    u32 sh = (w >> 5) & 3;
    op->rn = (w >> 16) & 15;
    op->rd = (w >> 12) & 15;
    op->rm = w & 15;
    u32 imm = ((w >> 4) & 0xF0) | (w & 0xF);
    op->imm = up ? imm : u32(-i32(imm));
    u32 kind = load ? (sh == 1   ? ex_ldrh
                       : sh == 2 ? ex_ldrsb
                                 : ex_ldrsh)
                    : (sh == 1   ? ex_strh
                       : sh == 2 ? ex_ldrd
                                 : ex_strd);
    if ((kind == ex_ldrd || kind == ex_strd) && (op->rd & 1)) return;
    if (kind == ex_ldrd && op->rd == 14) op->jumps = jump_any;  // the second word goes to r15
    u32 mode = index_mode(w);
    bool pair = kind == ex_ldrd || kind == ex_strd;
    if (op->rd != 15 && op->rn != 15 && !(reg && (op->rm == 15 || !up)) && !(pair && op->rd == 14))
        op->fast = u16(fk_extra(kind, mode, reg));
    switch (kind) {
    case ex_strh: op->fn = extra_fn_mode<ex_strh>(mode, reg, up); break;
    case ex_ldrh: op->fn = extra_fn_mode<ex_ldrh>(mode, reg, up); break;
    case ex_ldrsb: op->fn = extra_fn_mode<ex_ldrsb>(mode, reg, up); break;
    case ex_ldrsh: op->fn = extra_fn_mode<ex_ldrsh>(mode, reg, up); break;
    case ex_ldrd: op->fn = extra_fn_mode<ex_ldrd>(mode, reg, up); break;
    default: op->fn = extra_fn_mode<ex_strd>(mode, reg, up); break;
    }
}

// ---- Block transfers

// imm the register list (not empty), rn the base; a: load, b: P and U as
// bits 1 and 0, c: writeback.
int arm_block(CpuContext* ctx, const InterpOp* op) {
    if (!op->a) {
        CtxFlags fl{ctx};
        arm_stm_body<true>(ctx, op, fl);
        return 0;
    }
    u32 pc_value = arm_ldm_body<true>(ctx, op);
    if (op->imm & 0x8000) interwork(ctx, pc_value);
    return 0;
}

// ---- Media

// a: 0 SXTB16, 1 SXTB, 2 SXTH, 3 UXTB16, 4 UXTB, 5 UXTH; b the rotation;
// rn 15 for the forms without accumulation.
template <u32 A>
int arm_extend(CpuContext* ctx, const InterpOp* op) {
    write_result(ctx, op, extend_value<A>(ctx, op));
    return 0;
}

// a: 0 REV, 1 REV16, 2 REVSH
int arm_rev(CpuContext* ctx, const InterpOp* op) {
    u32 v = ctx->r[op->rm];
    u32 r;
    switch (op->a) {
    case 0: r = __builtin_bswap32(v); break;
    case 1: r = ((v & 0x00FF00FF) << 8) | ((v >> 8) & 0x00FF00FF); break;
    default: r = u32(i32(i16(u16((v << 8) | ((v >> 8) & 0xFF))))); break;
    }
    write_result(ctx, op, r);
    return 0;
}

int arm_sel(CpuContext* ctx, const InterpOp* op) {
    u32 n = ctx->r[op->rn], m = ctx->r[op->rm], r = 0;
    for (u32 i = 0; i < 4; i++) r |= ((ctx->ge >> i) & 1 ? n : m) & (0xFFu << (8 * i));
    write_result(ctx, op, r);
    return 0;
}

// a: 0 PKHBT, 1 PKHTB; b the shift (PKHTB: 32 for 0).
int arm_pkh(CpuContext* ctx, const InterpOp* op) {
    u32 n = ctx->r[op->rn], m = ctx->r[op->rm];
    u32 r =
        op->a ? (n & 0xFFFF0000) | (u32(i64(i32(m)) >> op->b) & 0xFFFF) : (n & 0xFFFF) | ((m << op->b) & 0xFFFF0000);
    write_result(ctx, op, r);
    return 0;
}

// a: 0 SSAT, 1 USAT, 2 SSAT16, 3 USAT16; b the width field; c the shift
// (bit 7 for ASR, the amount below).
int arm_sat(CpuContext* ctx, const InterpOp* op) {
    u32 m = ctx->r[op->rm];
    bool sat = false;
    u32 r;
    if (op->a < 2) {
        u32 amount = op->c & 31;
        i64 v = (op->c & 0x80) ? (i64(i32(m)) >> (amount ? amount : 32)) : i64(i32(m << amount));
        r = u32(op->a == 0 ? signed_sat(v, op->b + 1u, &sat) : unsigned_sat(v, op->b, &sat));
    } else {
        u32 lo, hi;
        if (op->a == 2) {
            lo = u32(signed_sat(i16(m), op->b + 1u, &sat));
            hi = u32(signed_sat(i16(m >> 16), op->b + 1u, &sat));
        } else {
            lo = u32(unsigned_sat(i16(m), op->b, &sat));
            hi = u32(unsigned_sat(i16(m >> 16), op->b, &sat));
        }
        r = (lo & 0xFFFF) | (hi << 16);
    }
    if (sat) ctx->flag_q = 1;
    write_result(ctx, op, r);
    return 0;
}

// The parallel additions and subtractions: a the kind (1 signed, 2 signed
// saturating, 3 signed halving, 5 unsigned, 6 unsigned saturating, 7
// unsigned halving), b the operation (0 ADD16, 1 ASX, 2 SAX, 3 SUB16, 4
// ADD8, 7 SUB8).
int arm_parallel(CpuContext* ctx, const InterpOp* op) {
    u32 n = ctx->r[op->rn], m = ctx->r[op->rm];
    bool is_signed = op->a < 4;
    u32 kind = op->a & 3;  // 1 plain, 2 saturating, 3 halving
    bool bytes = op->b >= 4;
    u32 lanes = bytes ? 4 : 2, width = bytes ? 8 : 16;
    u32 mask = (1u << width) - 1;
    u32 r = 0, ge = 0;
    for (u32 i = 0; i < lanes; i++) {
        u32 ni = i, mi = i;
        bool add;
        switch (op->b) {
        case 1:
            mi = i ^ 1;
            add = i == 1;
            break;  // ASX: low n - m.high, high n + m.low
        case 2:
            mi = i ^ 1;
            add = i == 0;
            break;  // SAX: low n + m.high, high n - m.low
        case 3:
        case 7: add = false; break;
        default: add = true; break;
        }
        u32 nr = (n >> (ni * width)) & mask, mr = (m >> (mi * width)) & mask;
        i64 a = is_signed ? i64(nr) - ((nr >> (width - 1)) << width) : i64(nr);
        i64 b = is_signed ? i64(mr) - ((mr >> (width - 1)) << width) : i64(mr);
        i64 v = add ? a + b : a - b;
        bool lane_ge = is_signed ? v >= 0 : (add ? v >= i64(1) << width : v >= 0);
        bool unused = false;
        if (kind == 2) v = is_signed ? signed_sat(v, width, &unused) : unsigned_sat(v, width, &unused);
        if (kind == 3) v >>= 1;
        r |= (u32(v) & mask) << (i * width);
        if (lane_ge) ge |= (bytes ? 1u : 3u) << (i * (bytes ? 1 : 2));
    }
    if (kind == 1) ctx->ge = ge;
    write_result(ctx, op, r);
    return 0;
}

// USAD8 and USADA8 (rn the accumulator, 15 for none).
int arm_usad(CpuContext* ctx, const InterpOp* op) {
    u32 m = ctx->r[op->rm], s = ctx->r[op->rs];
    u32 r = op->rn == 15 ? 0 : ctx->r[op->rn];
    for (u32 i = 0; i < 32; i += 8) {
        i32 d = i32((m >> i) & 0xFF) - i32((s >> i) & 0xFF);
        r += u32(d < 0 ? -d : d);
    }
    write_result(ctx, op, r);
    return 0;
}

// The dual 16-bit multiplies: rd the result (the high word of the long
// forms), rn the accumulator (15 none; the low word of the long forms), rs
// the operand whose halves X swaps (b), rm the other; a: 0 SMLAD, 1 SMLSD,
// 2 SMLALD, 3 SMLSLD.
int arm_dual(CpuContext* ctx, const InterpOp* op) {
    u32 m = ctx->r[op->rm], s = ctx->r[op->rs];
    if (op->b) s = ror(s, 16);
    i32 p1 = i32(i16(m)) * i32(i16(s));
    i32 p2 = (i32(m) >> 16) * (i32(s) >> 16);
    bool subtract = op->a & 1;
    if (op->a >= 2) {
        u64 acc = (u64(ctx->r[op->rd]) << 32 | ctx->r[op->rn]) + u64(subtract ? i64(p1) - p2 : i64(p1) + p2);
        ctx->r[15] = next_of(op);
        ctx->r[op->rn] = u32(acc);
        ctx->r[op->rd] = u32(acc >> 32);
        return 0;
    }
    // Each of the two additions sets Q when it overflows.
    i64 sum = subtract ? i64(p1) - p2 : i64(p1) + p2;
    set_q_if_wide(ctx, sum);
    if (op->rn != 15) {
        i64 total = i64(i32(u32(sum))) + i32(ctx->r[op->rn]);
        set_q_if_wide(ctx, total);
        sum = total;
    }
    write_result(ctx, op, u32(sum));
    return 0;
}

// SMMUL, SMMLA, SMMLS: rn the accumulator (15 none), a = subtract, b = round.
int arm_smmul(CpuContext* ctx, const InterpOp* op) {
    u64 product = u64(i64(i32(ctx->r[op->rm])) * i32(ctx->r[op->rs]));
    u64 acc = op->rn == 15 ? 0 : u64(ctx->r[op->rn]) << 32;
    u64 r = op->a ? acc - product : acc + product;
    if (op->b) r += 0x80000000u;
    write_result(ctx, op, u32(r >> 32));
    return 0;
}

void decode_media(InterpOp* op, u32 w) {
    u32 op1 = (w >> 20) & 0x1F, op2 = (w >> 5) & 7;
    op->rn = (w >> 16) & 15;
    op->rd = (w >> 12) & 15;
    op->rs = (w >> 8) & 15;
    op->rm = w & 15;
    if ((op1 & 0x18) == 0x00) {  // parallel additions and subtractions
        u32 kind = op1 & 7;
        if (kind == 0 || kind == 4 || op2 == 5 || op2 == 6 || op->rs != 15) return;
        op->a = u8(kind);
        op->b = u8(op2);
        op->fn = arm_parallel;
        return;
    }
    if ((op1 & 0x18) == 0x08) {  // packing, extension, saturation, reversal
        if (op1 == 0x08 && (op2 & 1) == 0) {
            op->a = (w >> 6) & 1;
            u32 amount = (w >> 7) & 31;
            op->b = u8(op->a && amount == 0 ? 32 : amount);
            op->fn = arm_pkh;
            return;
        }
        if ((op1 & 0x1A) == 0x0A && (op2 & 1) == 0) {  // SSAT, USAT
            op->a = (op1 & 4) ? 1 : 0;
            op->b = (w >> 16) & 31;
            op->c = u8(((w >> 7) & 31) | ((w >> 6) & 1) << 7);
            op->fn = arm_sat;
            return;
        }
        if (op2 == 3) {  // extensions
            static const int kinds[8] = {0, -1, 1, 2, 3, -1, 4, 5};
            int k = kinds[op1 & 7];
            if (k < 0 || (w & 0x300) != 0) return;
            static constexpr InterpFn fns[6] = {arm_extend<0>, arm_extend<1>, arm_extend<2>,
                                                arm_extend<3>, arm_extend<4>, arm_extend<5>};
            op->a = u8(k);
            op->b = u8(((w >> 10) & 3) * 8);
            op->fn = fns[k];
            if (op->rd != 15 && op->rm != 15) {
                op->fast = u16(fk_extend(u32(k), op->rn != 15));
                if (op->rn == 15) op->traits |= op_r15_ok;  // no accumulator
            }
            return;
        }
        if (op->rs != 15) return;
        if (op1 == 0x08 && op2 == 5) {
            op->fn = arm_sel;
        } else if ((op1 == 0x0A || op1 == 0x0E) && op2 == 1) {  // SSAT16, USAT16
            op->a = op1 == 0x0A ? 2 : 3;
            op->b = (w >> 16) & 15;
            op->fn = arm_sat;
        } else if (op1 == 0x0B && (op2 == 1 || op2 == 5) && op->rn == 15) {
            op->a = op2 == 1 ? 0 : 1;
            op->fn = arm_rev;
            if (op->rd != 15 && op->rm != 15) {
                op->traits |= op_r15_ok;  // rn and rs are 15 in the encoding
                if (op2 == 1) op->fast = u16(fk_rev);
            }
        } else if (op1 == 0x0F && op2 == 5 && op->rn == 15) {
            op->a = 2;
            op->fn = arm_rev;
        }
        return;
    }
    if ((op1 & 0x18) == 0x10) {  // signed multiplies
        // Here the result is in bits 19-16 and the accumulator in 15-12.
        op->rd = (w >> 16) & 15;
        op->rn = (w >> 12) & 15;
        if (op1 == 0x10 && op2 < 4) {
            op->a = op2 >= 2 ? 1 : 0;
            op->b = (w >> 5) & 1;
            op->fn = arm_dual;
        } else if (op1 == 0x14 && op2 < 4) {
            op->a = op2 >= 2 ? 3 : 2;
            op->b = (w >> 5) & 1;
            op->fn = arm_dual;
        } else if (op1 == 0x15 && (op2 == 0 || op2 == 1 || op2 == 6 || op2 == 7)) {
            op->a = op2 >= 6;
            op->b = op2 & 1;
            op->fn = arm_smmul;
        }
        return;
    }
    if (op1 == 0x18 && op2 == 0) {  // USAD8, USADA8
        op->rd = (w >> 16) & 15;
        op->rn = (w >> 12) & 15;
        op->fn = arm_usad;
    }
}

// ---- System, coprocessor 15, hints, svc

int arm_svc(CpuContext* ctx, const InterpOp* op) {
    return enter_svc(ctx, next_of(op), op->imm);
}

int arm_nop(CpuContext* ctx, const InterpOp* op) {
    ctx->r[15] = next_of(op);
    return 0;
}

int arm_clrex(CpuContext* ctx, const InterpOp* op) {
    ctx->excl_armed = 0;
    ctx->r[15] = next_of(op);
    return 0;
}

int arm_read_tpidruro(CpuContext* ctx, const InterpOp* op) {
    write_result(ctx, op, ctx->tpidruro);
    return 0;
}

int arm_read_tpidrurw(CpuContext* ctx, const InterpOp* op) {
    write_result(ctx, op, ctx->tpidrurw);
    return 0;
}

int arm_write_tpidrurw(CpuContext* ctx, const InterpOp* op) {
    ctx->tpidrurw = ctx->r[op->rd];
    ctx->r[15] = next_of(op);
    return 0;
}

void decode_cp15(InterpOp* op, u32 w) {
    bool read = w & (1u << 20);
    u32 opc1 = (w >> 21) & 7, crn = (w >> 16) & 15, opc2 = (w >> 5) & 7, crm = w & 15;
    op->rd = (w >> 12) & 15;
    if (!read && crn == 7) {  // cache maintenance and barriers
        op->fn = arm_nop;
        return;
    }
    if (opc1 != 0 || crn != 13 || crm != 0) return;
    if (read && op->rd != 15) {
        if (opc2 == 3) op->fn = arm_read_tpidruro;
        if (opc2 == 2) op->fn = arm_read_tpidrurw;
    } else if (!read && opc2 == 2) {
        op->fn = arm_write_tpidrurw;
    }
}

// ---- The exclusive monitor

// LDREX, LDREXD, LDREXB, LDREXH: rd the (first) destination, rn the address.
// The monitor keeps the address and the value read.
template <u32 BYTES>
int arm_ldrex(CpuContext* ctx, const InterpOp* op) {
    u32 address = ctx->r[op->rn];
    u64 v;
    switch (BYTES) {
    case 1: v = load8(address); break;
    case 2: v = load16(address); break;
    case 4: v = load32(address); break;
    default: v = load32(address) | u64(load32(address + 4)) << 32; break;
    }
    ctx->r[15] = next_of(op);
    ctx->excl_armed = 1;
    ctx->excl_addr = address;
    ctx->excl_value = v;
    ctx->r[op->rd] = u32(v);
    if (BYTES == 8) ctx->r[op->rd + 1] = u32(v >> 32);
    return 0;
}

// STREX and its kin: rm the (first) value register, rn the address, rd the
// status (0 stored, 1 not). The store is one compare-and-swap from the value
// the exclusive load saw, so a word that another thread changed in between
// fails it; the monitor is cleared either way.
template <u32 BYTES>
int arm_strex(CpuContext* ctx, const InterpOp* op) {
    u32 address = ctx->r[op->rn];
    u32 v = ctx->r[op->rm];
    u64 expected = ctx->excl_value;
    bool stored = false;
    if (ctx->excl_armed && ctx->excl_addr == address) {
        switch (BYTES) {
        case 1: stored = compare_and_swap<u8>(address, u8(v), u8(expected)); break;
        case 2: stored = compare_and_swap<u16>(address, u16(v), u16(expected)); break;
        case 4: stored = compare_and_swap<u32>(address, v, u32(expected)); break;
        default: stored = compare_and_swap<u64>(address, v | u64(ctx->r[op->rm + 1]) << 32, expected); break;
        }
    }
    ctx->excl_armed = 0;
    ctx->r[15] = next_of(op);
    ctx->r[op->rd] = stored ? 0 : 1;
    return 0;
}

void decode_exclusive(InterpOp* op, u32 w) {
    static constexpr u32 widths[4] = {4, 8, 1, 2};  // bits 22-21
    u32 bytes = widths[(w >> 21) & 3];
    bool load = w & (1u << 20);
    op->rn = (w >> 16) & 15;
    op->rd = (w >> 12) & 15;
    op->rm = w & 15;
    if ((w & 0xF00) != 0xF00 || (load && (w & 15) != 15)) return;
    u32 value_reg = load ? op->rd : op->rm;
    if (op->rn == 15 || op->rd == 15 || value_reg == 15) return;
    // The doubleword forms take an even register and the one after it.
    if (bytes == 8 && ((value_reg & 1) || value_reg == 14)) return;
    switch (bytes) {
    case 1: op->fn = load ? arm_ldrex<1> : arm_strex<1>; break;
    case 2: op->fn = load ? arm_ldrex<2> : arm_strex<2>; break;
    case 4: op->fn = load ? arm_ldrex<4> : arm_strex<4>; break;
    default: op->fn = load ? arm_ldrex<8> : arm_strex<8>; break;
    }
}

void decode_unconditional(InterpOp* op, u32 pc, u32 w) {
    if ((w & 0xFE000000) == 0xFA000000) {  // BLX immediate
        i32 offset = i32(w << 8) >> 6;
        op->imm = pc + 8 + u32(offset) + ((w >> 23) & 2);
        op->fn = arm_blx_imm;
        op->fast = u16(fk_bl_switch);
        op->jumps = jump_any;
    } else if ((w & 0xFD70F000) == 0xF550F000) {  // PLD
        op->fn = arm_nop;
    } else if (w == 0xF57FF01F) {
        op->fn = arm_clrex;
    } else if ((w & 0xFFFFFF00) == 0xF57FF000) {  // DSB, DMB, ISB
        op->fn = arm_nop;
    }
}

void decode_misc(InterpOp* op, u32 w) {
    u32 op2 = (w >> 4) & 15, opx = (w >> 21) & 3;
    op->rn = (w >> 16) & 15;
    op->rd = (w >> 12) & 15;
    op->rs = (w >> 8) & 15;
    op->rm = w & 15;
    if (op2 == 0) {
        if ((w & 0x0FBF0FFF) == 0x010F0000) {  // MRS; the SPSR is refused
            if (!(w & (1u << 22))) op->fn = arm_mrs;
        } else if ((w & 0x0FB0FFF0) == 0x0120F000) {  // MSR from a register
            if (!(w & (1u << 22))) {
                op->rs = (w >> 16) & 15;
                op->fn = arm_msr;
            }
        }
        return;
    }
    if (op2 == 1 && (w & 0x0FFF0FF0) == 0x016F0F10) {
        op->fn = arm_clz;
        if (op->rd != 15 && op->rm != 15) {
            op->traits |= op_r15_ok;  // rn and rs are 15 in the encoding
            op->fast = u16(fk_clz);
        }
        return;
    }
    if (op2 == 5 && op->rs == 0) {
        op->rd = (w >> 12) & 15;
        op->a = u8(opx);
        op->fn = arm_qadd;
        return;
    }
    if ((op2 & 9) == 8) {  // the 16 x 16 multiplies
        op->rd = (w >> 16) & 15;
        op->rn = (w >> 12) & 15;
        op->a = (w >> 5) & 1;
        op->b = (w >> 6) & 1;
        switch (opx) {
        case 0: op->c = 0; break;
        case 1: op->c = op->a ? 2 : 1; break;
        case 2: op->c = 3; break;
        default: op->c = 4; break;
        }
        op->fn = arm_smul16;
        const bool no_r15 = op->rd != 15 && op->rm != 15 && op->rs != 15;
        if (no_r15 && op->c == 0 && op->rn != 15) op->fast = u16(fk_smla);
        if (no_r15 && op->c == 4) op->fast = u16(fk_smul);
    }
}

void decode_multiply(InterpOp* op, u32 w) {
    u32 kind = (w >> 21) & 7;
    op->rd = (w >> 16) & 15;
    op->rn = (w >> 12) & 15;
    op->rs = (w >> 8) & 15;
    op->rm = w & 15;
    op->a = (w >> 20) & 1;
    bool no_r15 = op->rd != 15 && op->rn != 15 && op->rm != 15 && op->rs != 15;
    switch (kind) {
    case 0:
    case 1:
        op->b = u8(kind);
        op->fn = arm_mul;
        if (no_r15) op->fast = u16(op->a ? (kind ? 0 : fk_muls) : kind ? fk_mla : fk_mul);
        break;
    case 2:
        if (op->a) return;
        op->c = 0;
        op->fn = arm_mull<0>;
        break;
    case 3: return;
    default: {
        static constexpr InterpFn fns[4] = {arm_mull<4>, arm_mull<5>, arm_mull<6>, arm_mull<7>};
        op->c = u8(kind);
        op->fn = fns[kind - 4];
        if (no_r15 && !op->a) op->fast = u16(fk_mull(kind));
        break;
    }
    }
}

void decode_000(InterpOp* op, u32 w) {
    if ((w & 0x0FFFFFD0) == 0x012FFF10) {  // BX, BLX register
        op->rm = w & 15;
        op->fn = (w & 0x20) ? arm_blx_reg : arm_bx;
        op->jumps = jump_any;
        if (op->rm != 15) op->fast = u16((w & 0x20) ? fk_blx : fk_bx);
        return;
    }
    if ((w & 0x90) == 0x90) {
        if ((w & 0x60) == 0) {
            if ((w & 0x0F000000) == 0) {
                decode_multiply(op, w);
            } else if ((w & 0x0FB00FF0) == 0x01000090) {  // SWP, SWPB
                op->rn = (w >> 16) & 15;
                op->rd = (w >> 12) & 15;
                op->rm = w & 15;
                op->a = (w >> 22) & 1;
                op->fn = arm_swp;
            } else if ((w & 0x0F8000F0) == 0x01800090) {
                decode_exclusive(op, w);
            }
            return;
        }
        decode_extra(op, w);
        return;
    }
    if ((w & 0x01900000) == 0x01000000) {
        decode_misc(op, w);
        return;
    }
    decode_dp(op, w);
}

void decode_001(InterpOp* op, u32 w) {
    if ((w & 0x01900000) == 0x01000000) {
        if ((w & 0x0FB0F000) == 0x0320F000) {  // MSR immediate (and the hints with no field)
            op->a = 1;
            op->imm = ror(w & 0xFF, ((w >> 8) & 15) * 2);
            op->rs = (w >> 16) & 15;
            op->fn = arm_msr;
        }
        return;
    }
    decode_dp(op, w);
}

void decode_block(InterpOp* op, u32 w) {
    op->imm = w & 0xFFFF;
    // The user-register and exception-return forms, and an empty list, are refused.
    if ((w & (1u << 22)) || op->imm == 0) return;
    op->rn = (w >> 16) & 15;
    op->a = (w >> 20) & 1;
    op->b = (w >> 23) & 3;
    op->c = (w >> 21) & 1;
    op->fn = arm_block;
    if (op->a && (op->imm & 0x8000)) op->jumps = jump_any;
    // An STM of r15 stores the instruction's address + 8, which the block
    // loop does not keep in r[15]: it runs through the handler.
    if (op->rn != 15 && (op->a || !(op->imm & 0x8000)))
        op->fast = u16(!op->a ? fk_stm : (op->imm & 0x8000) ? fk_ldm_pc : fk_ldm);
}

void decode_coprocessor(InterpOp* op, u32 w) {
    u32 cp = (w >> 8) & 15;
    if (cp == 10 || cp == 11) {
        interp_decode_vfp(op, w);
        return;
    }
    if (cp == 15 && (w & 0x0F000010) == 0x0E000010) decode_cp15(op, w);
}

}  // namespace

namespace {

void decode_any(InterpOp* op, u32 pc, u32 w) {
    u32 cond = w >> 28;
    op->cond = u8(cond == 15 ? interp_cond_always : cond);
    if (cond == 15) {
        decode_unconditional(op, pc, w);
        return;
    }
    switch ((w >> 25) & 7) {
    case 0: decode_000(op, w); break;
    case 1: decode_001(op, w); break;
    case 2: decode_ldst(op, pc, w); break;
    case 3:
        if (w & 0x10) {
            decode_media(op, w);
        } else {
            decode_ldst(op, pc, w);
        }
        break;
    case 4: decode_block(op, w); break;
    case 5:
        op->imm = pc + 8 + u32(i32(w << 8) >> 6);
        op->jumps = jump_direct;
        if (w & (1u << 24)) {
            op->fn = arm_bl;
            op->fast = u16(fk_bl);
        } else {
            op->fn = branch_to_imm;
            // A conditional branch tests its condition itself.
            op->fast = u16(cond == interp_cond_always ? fk_b : fk_bcc(cond));
        }
        break;
    case 6: decode_coprocessor(op, w); break;
    default:
        if (w & (1u << 24)) {
            op->imm = w & 0xFFFFFF;
            op->fn = arm_svc;
            op->traits |= op_exits | op_no_flags;
        } else {
            decode_coprocessor(op, w);
        }
        break;
    }
}

}  // namespace

void interp_decode_arm(InterpOp* op, u32 pc, u32 w) {
    *op = InterpOp{};
    op->tag = pc;
    op->word = w;
    op->fn = interp_refuse;
    decode_any(op, pc, w);
    // Every register a handler writes is named by one of these fields (a
    // field that names no core register only makes the instruction end its
    // block), unless the decoder knows better.
    if (!(op->traits & op_r15_ok) && (op->rd == 15 || op->rn == 15 || op->rm == 15 || op->rs == 15))
        op->jumps = jump_any;
}

bool interp_arm_one_runs(u32 w) {
    u32 rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    switch ((w >> 25) & 7) {
    case 5: return true;  // B, BL
    case 2: {             // LDR STR LDRB STRB with a 12-bit immediate
        bool offset_only = (w & (1u << 24)) && !(w & (1u << 21));
        return rd != 15 && (rn != 15 || offset_only);
    }
    case 0:
        // A register shifted by a register, the multiplies and the extra
        // loads and stores all have bit 4 set.
        if (w & 0x10) return false;
        [[fallthrough]];
    case 1: {  // data processing; a compare without S is the status and miscellaneous space
        u32 opc = (w >> 21) & 15;
        bool s = w & (1u << 20);
        if (dp_compare(opc)) return s;
        return !(s && rd == 15);
    }
    case 7: return (w & 0x0FBF0FD0) == 0x0EB00A40;  // VMOV.F32 Sd, Sm
    default: return false;
    }
}
