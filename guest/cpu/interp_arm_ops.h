// The handlers of the most common ARM forms (data processing, transfers,
// multiplies, extensions), shared by the decoder, which points at them, and
// by the block loop, which runs them in place without a call (Thumb code's
// kinds among them).
#pragma once
#include "guest/cpu/interp_kinds.h"

namespace interp {

inline u32 next_of(const InterpOp* op) {
    return op->tag + 4;
}

// A result register written by data processing and the like: r15 branches,
// without a change of state. The block loop's forms (SETS_PC false) never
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

// A loaded register: r15 interworks. The block loop's forms (SETS_PC
// false) never load r15.
template <bool SETS_PC = true>
inline void write_loaded(CpuContext* ctx, u32 reg, u32 value) {
    if (SETS_PC && reg == 15)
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
    // A store at address, which the handlers note for the block loop.
    void stored(u32 address) const { note_store(address); }
    u8* mem() const { return guest_mem_base; }
};

// The block loop's, kept in host registers between the instructions it runs
// in place, each flag where the instructions that set it leave it at the
// least cost: N and Z in one word (nzw), the result sign-extended (Z: its
// low half is zero; N: bit 63; N and Z both set is 1 << 63), C and V as 0
// or 1 in a byte each (as the host's own flag tests leave them). The loop
// keeps the program counter too, and sets r[15] when it stops. Guest
// memory's base rides along (mem), in a host register.
struct LoopFlags {
    static constexpr bool sets_pc = false;
    u64 nzw;
    u8 c_, v;
    u8* base;
    u8* mem() const { return base; }
    u32 c() const { return c_; }
    void nz_of(u32 r) { nzw = u64(i64(i32(r))); }
    void nz(u32 r) { nz_of(r); }
    void nzc(u32 r, u32 carry) {
        nz_of(r);
        c_ = u8(carry);
    }
    void nzcv(u32 r, u32 carry, u32 overflow) {
        nz_of(r);
        c_ = u8(carry);
        v = u8(overflow);
    }
    bool z() const { return u32(nzw) == 0; }
    bool n() const { return i64(nzw) < 0; }
    bool n_is_v() const { return u32(nzw >> 63) == v; }
    // N Z C V as bits 3 to 0: the index of cond_table.
    u32 bits() const { return u32(nzw >> 63) << 3 | u32(z()) << 2 | u32(c_) << 1 | v; }
    bool passes(u32 cond) const { return (cond_table[cond] >> bits()) & 1; }
    static LoopFlags of(const CpuContext* ctx, u8* mem) {
        return {u64(ctx->flag_n) << 63 | (ctx->flag_z ^ 1), u8(ctx->flag_c), u8(ctx->flag_v), mem};
    }
    // The flags from the context again, after a handler.
    void reload(const CpuContext* ctx) { *this = of(ctx, base); }
    void store(CpuContext* ctx) const {
        ctx->flag_n = u32(nzw >> 63);
        ctx->flag_z = z();
        ctx->flag_c = c_;
        ctx->flag_v = v;
    }
};

// The block loop's stores: a store into a marked line (interp_code_lines)
// sets hit, which the loop tests right after the instruction. Reads the
// flags of the loop (RRX).
struct StoreWatch {
    static constexpr bool sets_pc = false;
    const LoopFlags& fl;
    u32 hit = 0, hit_at = 0;
    u32 c() const { return fl.c(); }
    u8* mem() const { return fl.mem(); }
    void stored(u32 address) {
        if (__builtin_expect(interp_code_lines[address >> interp_code_line_shift], 0)) {
            hit = 1;
            hit_at = address;
        }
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
// The same without a carry in (ADD, CMN) and with one (SUB, CMP, RSB): the
// host's own carry and overflow. On x86-64 one host addition or subtraction
// gives both (the compiler's own way computes the carry with a second
// comparison); ARM's carry of a subtraction is the host's "no borrow".
template <class F>
inline u32 add_plain(F& fl, u32 a, u32 b) {
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
    u32 r = a;
    bool carry, overflow;
    asm("{addl %[b], %[r]|add %[r], %[b]}" : [r] "+r"(r), "=@ccc"(carry), "=@cco"(overflow) : [b] "r"(b));
    fl.nzcv(r, carry, overflow);
    return r;
#else
    i32 r;
    bool overflow = __builtin_add_overflow(i32(a), i32(b), &r);
    fl.nzcv(u32(r), u32(r) < a, overflow);
    return u32(r);
#endif
}
template <class F>
inline u32 sub_plain(F& fl, u32 a, u32 b) {
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
    u32 r = a;
    bool no_borrow, overflow;
    asm("{subl %[b], %[r]|sub %[r], %[b]}" : [r] "+r"(r), "=@ccae"(no_borrow), "=@cco"(overflow) : [b] "r"(b));
    fl.nzcv(r, no_borrow, overflow);
    return r;
#else
    i32 r;
    bool overflow = __builtin_sub_overflow(i32(a), i32(b), &r);
    fl.nzcv(u32(r), a >= b, overflow);
    return u32(r);
#endif
}
// a - b - (1 - carry_in), the ARM way: carry is "no borrow".
template <class F>
inline u32 sub_with(F& fl, u32 a, u32 b, u32 carry_in) {
    return add_with(fl, a, ~b, carry_in);
}

// ---- The shifter

constexpr bool by_register(u32 sh) {
    return sh >= sh_lsl_r;
}

// A register operand; the register-shifted forms read r15 one word further
// on. The block loop's forms (SETS_PC false) never name r15.
template <u32 SH, bool SETS_PC>
inline u32 operand_reg(const CpuContext* ctx, u32 n) {
    if constexpr (by_register(SH) && SETS_PC) return n == 15 ? ctx->r[15] + 4 : ctx->r[n];
    return ctx->r[n];
}

template <u32 SH, bool CARRY, class F>
inline u32 shifter(const CpuContext* ctx, const InterpOp* op, const F& fl, u32* carry) {
    if constexpr (SH == sh_imm) {
        if (CARRY) *carry = op->a ? op->imm >> 31 : fl.c();
        return op->imm;
    }
    u32 v = operand_reg<SH, F::sets_pc>(ctx, op->rm);
    u32 n = 0;
    if constexpr (by_register(SH)) n = operand_reg<SH, F::sets_pc>(ctx, op->rs) & 0xFF;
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
        return n < 32 ? v >> n : 0;
    case sh_asr_r:
        if (CARRY) *carry = n == 0 ? fl.c() : n < 32 ? u32(i32(v) >> (n - 1)) & 1 : v >> 31;
        return u32(i32(v) >> (n < 32 ? n : 31));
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
    u32 a = (OPC == op_mov || OPC == op_mvn) ? 0 : operand_reg<SH, F::sets_pc>(ctx, op->rn);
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
    case op_cmp: r = S ? sub_plain(fl, a, b) : a - b; break;
    case op_rsb: r = S ? sub_plain(fl, b, a) : b - a; break;
    case op_add:
    case op_cmn: r = S ? add_plain(fl, a, b) : a + b; break;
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

// rd the transferred register, rn the base; imm the signed immediate offset.
template <bool L, bool BYTE, u32 MODE, u32 SH, bool U, class F>
__attribute__((always_inline)) inline void arm_ldst_with(CpuContext* ctx, const InterpOp* op, F& fl) {
    u32 base = ctx->r[op->rn];
    u32 off = SH == sh_imm ? op->imm : shifter<SH, false>(ctx, op, fl, nullptr);
    u32 moved = (SH == sh_imm || U) ? base + off : base - off;
    u32 address = MODE == ix_post ? base : moved;
    if constexpr (!L) {
        u32 v = ctx->r[op->rd];
        // Noted first: the compiler need not read the marks again after a
        // store that might, for all it knows, have changed them.
        fl.stored(address);
        if (BYTE)
            put8(fl.mem(), address, v);
        else
            put32(fl.mem(), address, v);
        if (F::sets_pc) ctx->r[15] = next_of(op);
        if (MODE != ix_offset) ctx->r[op->rn] = moved;
    } else {
        u32 v = BYTE ? load8(fl.mem(), address) : load32(fl.mem(), address);
        if (F::sets_pc) ctx->r[15] = next_of(op);
        if (MODE != ix_offset) ctx->r[op->rn] = moved;
        write_loaded<F::sets_pc>(ctx, op->rd, v);
    }
}

template <bool L, bool BYTE, u32 MODE, u32 SH, bool U>
int arm_ldst(CpuContext* ctx, const InterpOp* op) {
    CtxFlags fl{ctx};
    arm_ldst_with<L, BYTE, MODE, SH, U>(ctx, op, fl);
    return 0;
}

// The extra transfers: rd the transferred register (the first of a pair),
// rn the base, rm the offset register (REG) or imm the signed offset.
template <u32 KIND, u32 MODE, bool REG, bool U, class F>
__attribute__((always_inline)) inline void arm_extra_with(CpuContext* ctx, const InterpOp* op, F& fl) {
    u32 base = ctx->r[op->rn];
    u32 off = REG ? ctx->r[op->rm] : op->imm;
    u32 moved = (!REG || U) ? base + off : base - off;
    u32 address = MODE == ix_post ? base : moved;
    u32 rt = op->rd;
    if constexpr (KIND == ex_strh) {
        put16(fl.mem(), address, ctx->r[rt]);
        fl.stored(address);
    } else if constexpr (KIND == ex_strd) {
        put32(fl.mem(), address, ctx->r[rt]);
        put32(fl.mem(), address + 4, ctx->r[rt + 1]);
        fl.stored(address);
        fl.stored(address + 4);
    }
    u32 v0 = 0, v1 = 0;
    switch (KIND) {
    case ex_ldrh: v0 = load16(fl.mem(), address); break;
    case ex_ldrsb: v0 = u32(i32(i8(load8(fl.mem(), address)))); break;
    case ex_ldrsh: v0 = u32(i32(i16(load16(fl.mem(), address)))); break;
    case ex_ldrd:
        v0 = load32(fl.mem(), address);
        v1 = load32(fl.mem(), address + 4);
        break;
    default: break;
    }
    if (F::sets_pc) ctx->r[15] = next_of(op);
    if (MODE != ix_offset) ctx->r[op->rn] = moved;
    if (KIND == ex_ldrh || KIND == ex_ldrsb || KIND == ex_ldrsh) write_loaded<F::sets_pc>(ctx, rt, v0);
    if (KIND == ex_ldrd) {
        ctx->r[rt] = v0;
        write_loaded<F::sets_pc>(ctx, rt + 1, v1);
    }
}

template <u32 KIND, u32 MODE, bool REG, bool U>
int arm_extra(CpuContext* ctx, const InterpOp* op) {
    CtxFlags fl{ctx};
    arm_extra_with<KIND, MODE, REG, U>(ctx, op, fl);
    return 0;
}

// ---- Block transfers

// imm the register list (not empty), rn the base; a: load, b: P and U as
// bits 1 and 0, c: writeback. Returns the value loaded into r15 (when the
// list holds it), which the caller interworks to.
inline u32 block_start(u32 base, u32 bytes, u32 pu) {
    switch (pu) {
    case 0: return base - bytes + 4;  // DA
    case 1: return base;              // IA
    case 2: return base - bytes;      // DB
    default: return base + 4;         // IB
    }
}

// SETS_PC: r15 is set to the next instruction before the base is written
// back (an r15 base then jumps, as it always has here). The block loop's
// forms (SETS_PC false) find the registers' count in rm, which the loop
// puts there.
template <bool SETS_PC, class F>
inline void arm_stm_body(CpuContext* ctx, const InterpOp* op, F& fl) {
    u32 list = op->imm;
    u32 base = ctx->r[op->rn];
    u32 bytes = (SETS_PC ? list_count(list) : op->rm) * 4;
    u32 address = block_start(base, bytes, op->b);
    u32 written = (op->b & 1) ? base + bytes : base - bytes;
    if constexpr (!SETS_PC) {
        // The words lie in at most two of the lines the loop watches: the
        // first word and the last are noted.
        static_assert(16 * 4 <= 1u << interp_code_line_shift, "a transfer spans two lines at most");
        const u32 first = address;
        for (u32 l = list; l; l &= l - 1) {
            put32(fl.mem(), address, ctx->r[__builtin_ctz(l)]);
            address += 4;
        }
        fl.stored(first);
        fl.stored(address - 4);
    } else {
        for (u32 l = list; l; l &= l - 1) {
            put32(fl.mem(), address, ctx->r[__builtin_ctz(l)]);
            fl.stored(address);
            address += 4;
        }
    }
    if (SETS_PC) ctx->r[15] = next_of(op);
    if (op->c) ctx->r[op->rn] = written;
}

// Loads every register of the list but r15, whose value it answers (0 when
// the list does not hold it), from guest memory at mem.
template <bool SETS_PC>
inline u32 arm_ldm_body(CpuContext* ctx, const InterpOp* op, const u8* mem = guest_mem_base) {
    u32 list = op->imm;
    u32 base = ctx->r[op->rn];
    u32 bytes = (SETS_PC ? list_count(list) : op->rm) * 4;
    u32 a = block_start(base, bytes, op->b);
    u32 written = (op->b & 1) ? base + bytes : base - bytes;
    if constexpr (!SETS_PC) {
        // Straight into the registers: the addresses come from the base as
        // it was, and a base in the list keeps its loaded value.
        u32 pc_value = 0;
        for (u32 l = list; l; l &= l - 1) {
            const u32 reg = __builtin_ctz(l), v = load32(mem, a);
            a += 4;
            if (reg == 15)
                pc_value = v;
            else
                ctx->r[reg] = v;
        }
        if (op->c && !(list & (1u << op->rn))) ctx->r[op->rn] = written;
        return pc_value;
    }
    u32 values[16];
    values[15] = 0;
    for (u32 l = list; l; l &= l - 1) {
        values[__builtin_ctz(l)] = load32(mem, a);
        a += 4;
    }
    if (SETS_PC) ctx->r[15] = next_of(op);
    // A base register in the list keeps the loaded value.
    if (op->c && !(list & (1u << op->rn))) ctx->r[op->rn] = written;
    for (u32 l = list & 0x7FFF; l; l &= l - 1) ctx->r[__builtin_ctz(l)] = values[__builtin_ctz(l)];
    return values[15];
}

// The registers of an unrolled block transfer (fk_stm_n), i from 0 to 7:
// the bytes of imm, then rd, rm, a and b.
inline u32 transfer_reg(const InterpOp* op, u32 i) {
    return i < 4    ? reinterpret_cast<const u8*>(&op->imm)[i]
           : i == 4 ? op->rd
           : i == 5 ? op->rm
           : i == 6 ? op->a
                    : op->b;
}
inline void set_transfer_reg(InterpOp* op, u32 i, u32 reg) {
    u8* at = i < 4    ? reinterpret_cast<u8*>(&op->imm) + i
             : i == 4 ? &op->rd
             : i == 5 ? &op->rm
             : i == 6 ? &op->a
                      : &op->b;
    *at = u8(reg);
}

// ---- Multiplies and extensions

// MUL and MLA without S.
template <bool ACC, class F>
__attribute__((always_inline)) inline void arm_mul_with(CpuContext* ctx, const InterpOp* op, F&) {
    u32 r = ctx->r[op->rm] * ctx->r[op->rs];
    if (ACC) r += ctx->r[op->rn];
    ctx->r[op->rd] = r;
}

// The long multiplies: rd the high word, rn the low one; C: 0 UMAAL, 4 UMULL,
// 5 UMLAL, 6 SMULL, 7 SMLAL.
template <u32 C>
inline u64 long_product(const CpuContext* ctx, const InterpOp* op) {
    u32 m = ctx->r[op->rm], s = ctx->r[op->rs];
    u32 hi = ctx->r[op->rd], lo = ctx->r[op->rn];
    switch (C) {
    case 0: return u64(m) * s + hi + lo;
    case 4: return u64(m) * s;
    case 5: return u64(m) * s + (u64(hi) << 32 | lo);
    case 6: return u64(i64(i32(m)) * i32(s));
    default: return u64(i64(i32(m)) * i32(s)) + (u64(hi) << 32 | lo);
    }
}

template <u32 C, class F>
__attribute__((always_inline)) inline void arm_mull_with(CpuContext* ctx, const InterpOp* op, F&) {
    u64 r = long_product<C>(ctx, op);
    ctx->r[op->rn] = u32(r);
    ctx->r[op->rd] = u32(r >> 32);
}

// A: 0 SXTB16, 1 SXTB, 2 SXTH, 3 UXTB16, 4 UXTB, 5 UXTH of rm rotated by b;
// rn 15 for the forms without accumulation (ACC: 1 with, 0 without, -1 as
// rn says).
template <u32 A, int ACC = -1>
inline u32 extend_value(const CpuContext* ctx, const InterpOp* op) {
    u32 v = ror(ctx->r[op->rm], op->b);
    u32 acc = ACC == 0 ? 0 : ACC == 1 ? ctx->r[op->rn] : op->rn == 15 ? 0 : ctx->r[op->rn];
    switch (A) {
    case 0: return ((acc + u32(i32(i8(v)))) & 0xFFFF) | ((acc >> 16) + u32(i32(i8(v >> 16)))) << 16;
    case 1: return acc + u32(i32(i8(v)));
    case 2: return acc + u32(i32(i16(v)));
    case 3: return ((acc + (v & 0xFF)) & 0xFFFF) | ((acc >> 16) + ((v >> 16) & 0xFF)) << 16;
    case 4: return acc + (v & 0xFF);
    default: return acc + (v & 0xFFFF);
    }
}

template <u32 A, bool ACC, class F>
__attribute__((always_inline)) inline void arm_extend_with(CpuContext* ctx, const InterpOp* op, F&) {
    ctx->r[op->rd] = extend_value < A, ACC ? 1 : 0 > (ctx, op);
}

// The signed halfword (the top one, or the bottom) of v.
inline i32 half_of(u32 v, u32 top) {
    return top ? i32(v) >> 16 : i32(i16(v));
}

// SMLAxy (ACC) and SMULxy: rd = rm's half a times rs's half b (plus rn, Q
// set when the sum overflows).
template <bool ACC, class F>
__attribute__((always_inline)) inline void arm_smul16_with(CpuContext* ctx, const InterpOp* op, F&) {
    const i32 p = half_of(ctx->r[op->rm], op->a) * half_of(ctx->r[op->rs], op->b);
    if constexpr (ACC) {
        i32 r;
        if (__builtin_add_overflow(p, i32(ctx->r[op->rn]), &r)) ctx->flag_q = 1;
        ctx->r[op->rd] = u32(r);
    } else {
        ctx->r[op->rd] = u32(p);
    }
}

// ---- Branches

inline int arm_bl(CpuContext* ctx, const InterpOp* op) {
    ctx->r[14] = next_of(op);
    ctx->r[15] = op->imm;
    return 0;
}

}  // namespace interp
