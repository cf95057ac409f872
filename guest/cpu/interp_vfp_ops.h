// The bodies of the common VFP instructions, shared by their handlers
// (interp_vfp.cpp) and by the block loop, which runs them in place as host
// scalar operations under the control word the run loop derived from FPSCR.
// Every file that includes this one is built with -frounding-math and
// -ffp-contract=off: no rewrite that assumes round-to-nearest (-(n * m) into
// (-n) * m), no fused multiply-add.
#pragma once
#include <type_traits>

#include "guest/cpu/interp_kinds.h"

namespace interp {

template <class F>
using BitsOf = std::conditional_t<sizeof(F) == 4, u32, u64>;

// s[i], or the pair s[i], s[i + 1] as one double.
template <class F>
inline F vget(const CpuContext* ctx, u32 i) {
    F v;
    std::memcpy(&v, &ctx->s[i], sizeof v);
    return v;
}
template <class F>
inline void vput(CpuContext* ctx, u32 i, F v) {
    std::memcpy(&ctx->s[i], &v, sizeof v);
}
template <class F>
inline BitsOf<F> vget_bits(const CpuContext* ctx, u32 i) {
    BitsOf<F> v;
    std::memcpy(&v, &ctx->s[i], sizeof v);
    return v;
}
template <class F>
inline void vput_bits(CpuContext* ctx, u32 i, BitsOf<F> v) {
    std::memcpy(&ctx->s[i], &v, sizeof v);
}
inline u32 vword(const CpuContext* ctx, u32 i) {
    return vget_bits<float>(ctx, i);
}
inline void vset_word(CpuContext* ctx, u32 i, u32 v) {
    vput_bits<float>(ctx, i, v);
}

// rd, rn, rm: the operands' first s index. Each multiply-accumulate is a
// multiply and an addition rounded one after the other, with the negations
// where the architecture puts them (on the operands of the addition).
template <class F, u32 OP>
__attribute__((always_inline)) inline void vfp_arith(CpuContext* ctx, const InterpOp* op) {
    F n = vget<F>(ctx, op->rn), m = vget<F>(ctx, op->rm);
    F r;
    switch (OP) {
    case v_mla: {
        F p = n * m;
        r = vget<F>(ctx, op->rd) + p;
        break;
    }
    case v_mls: {
        F p = n * m;
        r = vget<F>(ctx, op->rd) + -p;
        break;
    }
    case v_nmls: {
        F p = n * m;
        r = -vget<F>(ctx, op->rd) + p;
        break;
    }
    case v_nmla: {
        F p = n * m;
        r = -vget<F>(ctx, op->rd) + -p;
        break;
    }
    case v_mul: r = n * m; break;
    case v_nmul: r = -(n * m); break;
    case v_add: r = n + m; break;
    case v_sub: r = n - m; break;
    default: r = n / m; break;
    }
    vput<F>(ctx, op->rd, r);
}

// Copies, absolute values and negations (WHICH 0, 1, 2) change bits only,
// NaNs included.
template <class F, u32 WHICH>
__attribute__((always_inline)) inline void vfp_unary(CpuContext* ctx, const InterpOp* op) {
    constexpr BitsOf<F> sign = BitsOf<F>(1) << (sizeof(F) * 8 - 1);
    BitsOf<F> v = vget_bits<F>(ctx, op->rm);
    if (WHICH == 1) v &= ~sign;
    if (WHICH == 2) v ^= sign;
    vput_bits<F>(ctx, op->rd, v);
}

// VCMP and VCMPE (a = 1: with zero): FPSCR's N Z C V. No exception is
// signalled, so the two are the same here.
template <class F>
__attribute__((always_inline)) inline void vfp_compare(CpuContext* ctx, const InterpOp* op) {
    F d = vget<F>(ctx, op->rd);
    F m = op->a ? F(0) : vget<F>(ctx, op->rm);
    u32 nzcv = d == m ? 0x6 : d < m ? 0x8 : d > m ? 0x2 : 0x3;
    ctx->fpscr = (ctx->fpscr & 0x0FFFFFFF) | nzcv << 28;
}

// VCVT between the precisions: FROM at rm to TO at rd.
template <class FROM, class TO>
__attribute__((always_inline)) inline void vfp_convert(CpuContext* ctx, const InterpOp* op) {
    vput<TO>(ctx, op->rd, TO(vget<FROM>(ctx, op->rm)));
}

// VCVT from the 32-bit integer in the single at rm.
template <class F, bool SIGNED>
__attribute__((always_inline)) inline void vfp_from_int(CpuContext* ctx, const InterpOp* op) {
    u32 v = vword(ctx, op->rm);
    vput<F>(ctx, op->rd, SIGNED ? F(i32(v)) : F(v));
}

// VLDR and VSTR of words from rd at address; fl notes the stores (its
// stored(address)).
template <bool L, class F>
__attribute__((always_inline)) inline void vfp_transfer(CpuContext* ctx, const InterpOp* op, u32 address, u32 words,
                                                        F& fl) {
    for (u32 i = 0; i < words; i++) {
        if constexpr (L) {
            vset_word(ctx, op->rd + i, load32(fl.mem(), address + 4 * i));
        } else {
            put32(fl.mem(), address + 4 * i, vword(ctx, op->rd + i));
            fl.stored(address + 4 * i);
        }
    }
}

// The handlers' way of noting stores.
struct NoteStores {
    void stored(u32 address) const { note_store(address); }
    u8* mem() const { return guest_mem_base; }
};

// VLDM and VSTM (VPUSH and VPOP among them): rd the first s index, a the
// words, rn the base, imm the bytes the base moves by, b = 1 decrement
// before (else increment after), c = writeback.
template <bool L, bool SETS_PC, class F>
__attribute__((always_inline)) inline void vfp_block(CpuContext* ctx, const InterpOp* op, F& fl) {
    u32 base = ctx->r[op->rn];
    u32 moved = op->b ? base - op->imm : base + op->imm;
    vfp_transfer<L>(ctx, op, op->b ? moved : base, op->a, fl);
    if (SETS_PC) ctx->r[15] = op->tag + 4;
    if (op->c) ctx->r[op->rn] = moved;
}

}  // namespace interp
