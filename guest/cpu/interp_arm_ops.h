// The handlers of the most common ARM forms (data processing, single
// transfers, branches), shared by the decoder, which points at them, and by
// the stretch loop, which runs them in place without a call.
#pragma once
#include "guest/cpu/interp_internal.h"

namespace interp {

inline u32 next_of(const InterpOp* op) {
    return op->tag + 4;
}

// A result register written by data processing and the like: r15 branches,
// without a change of state. The stretch loop's forms (SETS_PC false) never
// write r15.
template <bool SETS_PC = true>
inline void write_result(CpuContext* ctx, const InterpOp* op, u32 value) {
    u32 rd = op->rd;
    if (SETS_PC) {
        ctx->r[15] = next_of(op);
        if (rd == 15) value &= ~3u;
    }
    ctx->r[rd] = value;
}

inline void write_loaded(CpuContext* ctx, u32 reg, u32 value) {
    if (reg == 15)
        interwork(ctx, value);
    else
        ctx->r[reg] = value;
}

// ---- Where the handlers keep N Z C V

// In the context's four words: every handler called through InterpOp::fn,
// which also sets r[15] to the next instruction.
struct CtxFlags {
    static constexpr bool sets_pc = true;
    CpuContext* ctx;
    u32 c() const { return ctx->flag_c; }
    void nz(u32 r) { set_nz(ctx, r); }
    void nzc(u32 r, u32 c) {
        set_nz(ctx, r);
        ctx->flag_c = c;
    }
    void nzcv(u32 r, u32 c, u32 v) {
        set_nz(ctx, r);
        ctx->flag_c = c;
        ctx->flag_v = v;
    }
};

// In one word, N Z C V as bits 3 to 0 (the index of cond_table): the stretch
// loop's, kept in a host register between the instructions it runs in place.
// The loop keeps the program counter too, and sets r[15] when it stops.
struct LoopFlags {
    static constexpr bool sets_pc = false;
    u32 bits;
    u32 c() const { return (bits >> 1) & 1; }
    void nz(u32 r) { bits = (bits & 3) | (r >> 31) << 3 | u32(r == 0) << 2; }
    void nzc(u32 r, u32 c) { bits = (bits & 1) | (r >> 31) << 3 | u32(r == 0) << 2 | c << 1; }
    void nzcv(u32 r, u32 c, u32 v) { bits = (r >> 31) << 3 | u32(r == 0) << 2 | c << 1 | v; }
    static LoopFlags of(const CpuContext* ctx) {
        return {ctx->flag_n << 3 | ctx->flag_z << 2 | ctx->flag_c << 1 | ctx->flag_v};
    }
    void store(CpuContext* ctx) const {
        ctx->flag_n = bits >> 3;
        ctx->flag_z = (bits >> 2) & 1;
        ctx->flag_c = (bits >> 1) & 1;
        ctx->flag_v = bits & 1;
    }
};

// Additions and subtractions with the flags they give.
template <class F>
inline u32 add_with(F& fl, u32 a, u32 b, u32 carry_in) {
    u64 wide = u64(a) + b + carry_in;
    u32 r = u32(wide);
    fl.nzcv(r, u32(wide >> 32), (~(a ^ b) & (a ^ r)) >> 31);
    return r;
}
// a - b - (1 - carry_in), the ARM way: carry is "no borrow".
template <class F>
inline u32 sub_with(F& fl, u32 a, u32 b, u32 carry_in) {
    return add_with(fl, a, ~b, carry_in);
}

// ---- The shifter

enum Shift : u32 {
    sh_imm,    // a rotated immediate: imm, a = 1 when its carry is bit 31
    sh_reg,    // a register as it is
    sh_lsl_i,  // by an immediate amount in b (1..31)
    sh_lsr_i,  // 1..32
    sh_asr_i,  // 1..32
    sh_ror_i,  // 1..31
    sh_rrx,
    sh_lsl_r,  // by the bottom byte of rs
    sh_lsr_r,
    sh_asr_r,
    sh_ror_r,
    sh_count
};

constexpr bool by_register(u32 sh) {
    return sh >= sh_lsl_r;
}

// A register operand; the register-shifted forms read r15 one word further on.
template <u32 SH>
inline u32 operand_reg(const CpuContext* ctx, u32 n) {
    if constexpr (by_register(SH)) return n == 15 ? ctx->r[15] + 4 : ctx->r[n];
    return ctx->r[n];
}

template <u32 SH, bool CARRY, class F>
inline u32 shifter(const CpuContext* ctx, const InterpOp* op, const F& fl, u32* carry) {
    if constexpr (SH == sh_imm) {
        if (CARRY) *carry = op->a ? op->imm >> 31 : fl.c();
        return op->imm;
    }
    u32 v = operand_reg<SH>(ctx, op->rm);
    u32 n = 0;
    if constexpr (by_register(SH)) n = operand_reg<SH>(ctx, op->rs) & 0xFF;
    switch (SH) {
    case sh_reg:
        if (CARRY) *carry = fl.c();
        return v;
    case sh_lsl_i:
        if (CARRY) *carry = (v >> (32 - op->b)) & 1;
        return v << op->b;
    case sh_lsr_i:
        if (CARRY) *carry = (v >> (op->b - 1)) & 1;
        return u32(u64(v) >> op->b);
    case sh_asr_i:
        if (CARRY) *carry = u32(i32(v) >> (op->b - 1)) & 1;
        return u32(i64(i32(v)) >> op->b);
    case sh_ror_i: {
        u32 r = ror(v, op->b);
        if (CARRY) *carry = r >> 31;
        return r;
    }
    case sh_rrx:
        if (CARRY) *carry = v & 1;
        return (fl.c() << 31) | (v >> 1);
    case sh_lsl_r:
        if (CARRY) *carry = n == 0 ? fl.c() : n < 32 ? (v >> (32 - n)) & 1 : n == 32 ? v & 1 : 0;
        return n < 32 ? v << n : 0;
    case sh_lsr_r:
        if (CARRY) *carry = n == 0 ? fl.c() : n < 32 ? (v >> (n - 1)) & 1 : n == 32 ? v >> 31 : 0;
        return n == 0 ? v : n < 32 ? v >> n : 0;
    case sh_asr_r:
        if (CARRY) *carry = n == 0 ? fl.c() : n < 32 ? u32(i32(v) >> (n - 1)) & 1 : v >> 31;
        return n == 0 ? v : u32(i32(v) >> (n < 32 ? n : 31));
    case sh_ror_r: {
        if (n == 0) {
            if (CARRY) *carry = fl.c();
            return v;
        }
        u32 r = ror(v, n);
        if (CARRY) *carry = r >> 31;
        return r;
    }
    }
    return v;
}

// ---- Data processing

enum DpOp : u32 {
    op_and,
    op_eor,
    op_sub,
    op_rsb,
    op_add,
    op_adc,
    op_sbc,
    op_rsc,
    op_tst,
    op_teq,
    op_cmp,
    op_cmn,
    op_orr,
    op_mov,
    op_bic,
    op_mvn
};

constexpr bool dp_logical(u32 opc) {
    return opc == op_and || opc == op_eor || opc == op_tst || opc == op_teq || opc >= op_orr;
}
constexpr bool dp_compare(u32 opc) {
    return opc >= op_tst && opc <= op_cmn;
}

template <u32 OPC, bool S, u32 SH, class F>
__attribute__((always_inline)) inline void arm_dp_with(CpuContext* ctx, const InterpOp* op, F& fl) {
    constexpr bool logical_flags = S && dp_logical(OPC);
    u32 carry = 0;
    u32 b = shifter<SH, logical_flags>(ctx, op, fl, &carry);
    u32 a = (OPC == op_mov || OPC == op_mvn) ? 0 : operand_reg<SH>(ctx, op->rn);
    u32 r = 0;
    switch (OPC) {
    case op_and:
    case op_tst: r = a & b; break;
    case op_eor:
    case op_teq: r = a ^ b; break;
    case op_orr: r = a | b; break;
    case op_mov: r = b; break;
    case op_bic: r = a & ~b; break;
    case op_mvn: r = ~b; break;
    case op_sub:
    case op_cmp: r = S ? sub_with(fl, a, b, 1) : a - b; break;
    case op_rsb: r = S ? sub_with(fl, b, a, 1) : b - a; break;
    case op_add:
    case op_cmn: r = S ? add_with(fl, a, b, 0) : a + b; break;
    case op_adc: r = S ? add_with(fl, a, b, fl.c()) : a + b + fl.c(); break;
    case op_sbc: r = S ? sub_with(fl, a, b, fl.c()) : a - b - (1 - fl.c()); break;
    case op_rsc: r = S ? sub_with(fl, b, a, fl.c()) : b - a - (1 - fl.c()); break;
    }
    if constexpr (logical_flags) fl.nzc(r, carry);
    if constexpr (dp_compare(OPC)) {
        if (F::sets_pc) ctx->r[15] = next_of(op);
        return;
    }
    write_result<F::sets_pc>(ctx, op, r);
}

template <u32 OPC, bool S, u32 SH>
int arm_dp(CpuContext* ctx, const InterpOp* op) {
    CtxFlags fl{ctx};
    arm_dp_with<OPC, S, SH>(ctx, op, fl);
    return 0;
}

// ---- Single transfers

enum Index : u32 { ix_offset, ix_pre, ix_post };

// rd the transferred register, rn the base; imm the signed immediate offset.
template <bool L, bool BYTE, u32 MODE, u32 SH, bool U, class F>
__attribute__((always_inline)) inline void arm_ldst_with(CpuContext* ctx, const InterpOp* op, const F& fl) {
    u32 base = ctx->r[op->rn];
    u32 off = SH == sh_imm ? op->imm : shifter<SH, false>(ctx, op, fl, nullptr);
    u32 moved = (SH == sh_imm || U) ? base + off : base - off;
    u32 address = MODE == ix_post ? base : moved;
    if constexpr (!L) {
        u32 v = ctx->r[op->rd];
        if (BYTE)
            store8(address, v);
        else
            store32(address, v);
        if (F::sets_pc) ctx->r[15] = next_of(op);
        if (MODE != ix_offset) ctx->r[op->rn] = moved;
    } else {
        u32 v = BYTE ? load8(address) : load32(address);
        if (F::sets_pc) ctx->r[15] = next_of(op);
        if (MODE != ix_offset) ctx->r[op->rn] = moved;
        write_loaded(ctx, op->rd, v);
    }
}

template <bool L, bool BYTE, u32 MODE, u32 SH, bool U>
int arm_ldst(CpuContext* ctx, const InterpOp* op) {
    arm_ldst_with<L, BYTE, MODE, SH, U>(ctx, op, CtxFlags{ctx});
    return 0;
}

// ---- Branches

inline int arm_bl(CpuContext* ctx, const InterpOp* op) {
    ctx->r[14] = next_of(op);
    ctx->r[15] = op->imm;
    return 0;
}

// ---- The forms the stretch loop runs in place
//
// InterpOp::fast names the handler of the most common forms, so that the
// loop runs its body without a call. Only forms that name no r15 get one:
// they never jump, never refuse and always answer 0.

// Data processing with one of the first five operand forms (sh_imm .. sh_asr_i).
constexpr u32 fast_dp_shifts = 5;
constexpr u32 fast_dp_first = 1;
constexpr u32 fast_dp(u32 opc, u32 s, u32 sh) {
    return fast_dp_first + (opc * 2 + s) * fast_dp_shifts + sh;
}
// Single transfers: an immediate, a register added or a register shifted left and added.
enum FastOffset : u32 { fo_imm, fo_reg, fo_lsl, fo_count };
constexpr u32 fast_ldst_first = fast_dp(15, 1, fast_dp_shifts - 1) + 1;
constexpr u32 fast_ldst(u32 load, u32 byte, u32 mode, u32 form) {
    return fast_ldst_first + ((load * 2 + byte) * 3 + mode) * fo_count + form;
}
constexpr u32 fast_b = fast_ldst(1, 1, ix_post, fo_lsl) + 1;
constexpr u32 fast_bl = fast_b + 1;
constexpr u32 fast_kinds = fast_bl + 1;
static_assert(fast_kinds <= 256, "a kind fits InterpOp::fast");

}  // namespace interp
