// The interpreter's own pieces, shared by its topic files: the decoded
// instruction record, the helpers every handler uses and the two decoders.
#pragma once
#include <cstring>

#include "guest/cpu.h"
#include "guest/guest_mem.h"
#include "platform/types.h"

// One decoded instruction. A handler runs with r[15] holding the value that
// reading r15 gives (ARM: address + 8, Thumb: address + 4); it sets r[15] to
// the next instruction or to a branch target and answers 0, 1 after an svc,
// or -1 when it refuses, having changed nothing (the caller puts the program
// counter back).
struct InterpOp;
using InterpFn = int (*)(CpuContext* ctx, const InterpOp* op);

struct InterpOp {
    u32 tag;    // the address, with bit 0 set for Thumb code
    u32 word;   // the instruction bits it was decoded from (Thumb: the first halfword)
    InterpFn fn;
    u32 imm;    // an immediate, offset or register list, as the handler needs
    u8 cond;    // 14 for always
    u8 rd, rn, rm, rs;
    u8 a, b, c;  // small fields: shift amounts, widths, flags
};
static_assert(sizeof(InterpOp) == 32, "two decoded instructions per cache line");

constexpr u8 interp_cond_always = 14;

// Fills op for the ARM word at pc (every field, tag and word included).
void interp_decode_arm(InterpOp* op, u32 pc, u32 word);
// Fills op for the Thumb halfword at pc.
void interp_decode_thumb(InterpOp* op, u32 pc, u32 half);

// The handler of every encoding that is not run.
int interp_refuse(CpuContext* ctx, const InterpOp* op);

// ---- Helpers for the handlers

namespace interp {

inline u32 load32(u32 address) {
    u32 v;
    std::memcpy(&v, guest_mem_base + address, 4);
    return v;
}
inline u32 load16(u32 address) {
    u16 v;
    std::memcpy(&v, guest_mem_base + address, 2);
    return v;
}
inline u32 load8(u32 address) { return guest_mem_base[address]; }
inline void store32(u32 address, u32 value) { std::memcpy(guest_mem_base + address, &value, 4); }
inline void store16(u32 address, u32 value) {
    u16 v = u16(value);
    std::memcpy(guest_mem_base + address, &v, 2);
}
inline void store8(u32 address, u32 value) { guest_mem_base[address] = u8(value); }

inline u32 ror(u32 v, u32 n) {
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

inline bool cond_passed(const CpuContext* ctx, u32 cond) {
    switch (cond) {
    case 0: return ctx->flag_z;
    case 1: return !ctx->flag_z;
    case 2: return ctx->flag_c;
    case 3: return !ctx->flag_c;
    case 4: return ctx->flag_n;
    case 5: return !ctx->flag_n;
    case 6: return ctx->flag_v;
    case 7: return !ctx->flag_v;
    case 8: return ctx->flag_c && !ctx->flag_z;
    case 9: return !ctx->flag_c || ctx->flag_z;
    case 10: return ctx->flag_n == ctx->flag_v;
    case 11: return ctx->flag_n != ctx->flag_v;
    case 12: return !ctx->flag_z && ctx->flag_n == ctx->flag_v;
    case 13: return ctx->flag_z || ctx->flag_n != ctx->flag_v;
    default: return true;
    }
}

inline void set_nz(CpuContext* ctx, u32 r) {
    ctx->flag_n = r >> 31;
    ctx->flag_z = r == 0;
}

// Additions and subtractions with the flags they give.
inline u32 add_flags(CpuContext* ctx, u32 a, u32 b, u32 carry_in) {
    u64 wide = u64(a) + b + carry_in;
    u32 r = u32(wide);
    set_nz(ctx, r);
    ctx->flag_c = u32(wide >> 32);
    ctx->flag_v = (~(a ^ b) & (a ^ r)) >> 31;
    return r;
}
// a - b - (1 - carry_in), the ARM way: carry is "no borrow".
inline u32 sub_flags(CpuContext* ctx, u32 a, u32 b, u32 carry_in) { return add_flags(ctx, a, ~b, carry_in); }

// A branch target reached by a load or an exchange: bit 0 picks the state.
inline void interwork(CpuContext* ctx, u32 target) {
    ctx->thumb = target & 1;
    ctx->r[15] = target & (ctx->thumb ? ~1u : ~3u);
}

// Signed saturation to bits (1..32) bits; *sat set when the value was clamped.
inline i64 signed_sat(i64 v, u32 bits, bool* sat) {
    i64 hi = (i64(1) << (bits - 1)) - 1, lo = -(i64(1) << (bits - 1));
    if (v > hi) {
        *sat = true;
        return hi;
    }
    if (v < lo) {
        *sat = true;
        return lo;
    }
    return v;
}
// Unsigned saturation to bits (0..31) bits.
inline i64 unsigned_sat(i64 v, u32 bits, bool* sat) {
    i64 hi = (i64(1) << bits) - 1;
    if (v > hi) {
        *sat = true;
        return hi;
    }
    if (v < 0) {
        *sat = true;
        return 0;
    }
    return v;
}

}  // namespace interp
