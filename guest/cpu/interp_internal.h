// The interpreter's own pieces, shared by its topic files: the decoded
// instruction record, the helpers every handler uses and the two decoders.
#pragma once
#include <cstddef>
#include <cstring>

#include "guest/cpu.h"
#include "guest/cpu/guest_mem.h"
#include "platform/types.h"

// One decoded instruction. A handler runs with r[15] holding the value that
// reading r15 gives (ARM: address + 8, Thumb: address + 4); it sets r[15] to
// the next instruction or to a branch target and answers 0, 1 after an svc,
// or -1 when it refuses, having changed nothing but putting r[15] back on
// the instruction.
struct InterpOp;
using InterpFn = int (*)(CpuContext* ctx, const InterpOp* op);

struct InterpOp {
    union {
        InterpFn fn;
        const void* label;  // in a decoded block: the body the block loop runs (interp.cpp)
    };
    u32 tag;   // the address, with bit 0 set for Thumb code
    u32 imm;   // an immediate, offset or register list, as the handler needs
    u32 word;  // the instruction bits it was decoded from (Thumb: the first halfword);
               // in a decoded block the loop's own (interp.cpp)
    u16 fast;  // nonzero: the kind of form the block loop runs in place (interp_kinds.h)
               // (in a decoded block, kept for an instruction whose condition is not always)
    u8 cond;   // 14 for always
    u8 rd, rn, rm, rs;
    u8 a, b, c;  // small fields: shift amounts, widths, flags
    union {
        u8 jumps;       // jump_* below: where r[15] may be after the handler
        i8 link_count;  // in a decoded block, a jump the loop runs in place: see interp.cpp
    };
    u8 traits;  // op_* below
};

// Where an instruction leaves the program counter when its condition passes.
enum InterpJump : u8 {
    jump_none,    // on the next instruction
    jump_any,     // anywhere, and perhaps in the other state
    jump_direct,  // on imm, in the same state (B, BL)
};

// What the block loop must know of a handler beyond where it jumps.
enum InterpTraits : u8 {
    op_exits = 1,    // it may answer nonzero (an svc): nothing runs after it in a block
    op_r15_ok = 2,   // a register field of 15 names no core register it writes (a VFP
                     // register, or "none"): the instruction does not jump for it
    op_no_flags = 4  // the handler neither reads nor writes N Z C V
};
static_assert(sizeof(InterpOp) == 32, "two decoded instructions per cache line");

constexpr u8 interp_cond_always = 14;

// Fills op for the ARM word at pc (every field, tag and word included),
// jumps for every instruction that may write r15 among them.
void interp_decode_arm(InterpOp* op, u32 pc, u32 word);
// Fills op for the Thumb halfword at pc; next is the halfword after it, which
// a BL or BLX pair reads as its second half.
void interp_decode_thumb(InterpOp* op, u32 pc, u32 half, u32 next);
// Fills fn and the fields of op for an ARM word in coprocessor 10 or 11 (VFP);
// fn is left as it is for an encoding that is not run.
void interp_decode_vfp(InterpOp* op, u32 word);

// Whether an ARM word is one of the few forms interp_arm_one runs (its
// condition aside).
bool interp_arm_one_runs(u32 word);

// The handler of every encoding that is not run.
int interp_refuse(CpuContext* ctx, const InterpOp* op);

// Stores into code the block loop has checked. Each host thread keeps the
// blocks it decoded; the guest lines (256 bytes) that hold any of them are
// marked here, and a store into a marked line (by any handler, through the
// helpers below) sets hit with its address, so that the loop ends the
// running block after that instruction and checks every block against
// memory again before it runs. A marked line holding no code any more costs
// one such round of checks, after which it is no longer marked. Only the
// thread holding the run token runs guest code, so one map serves every
// thread (each checks its blocks anew at each stretch anyway).
constexpr u32 interp_code_line_shift = 8;
constexpr u32 interp_code_line_count = u32(0x100000000ull >> interp_code_line_shift);
extern u8 interp_code_lines[interp_code_line_count];

struct InterpWatch {
    u32 hit;
    u32 address;  // of the store that hit
};
extern thread_local constinit InterpWatch interp_watch;

// ---- Helpers for the handlers

namespace interp {

// The registers of a transfer's list: the bits set, counted in place (the
// baseline x86-64 has no instruction for it, and the compiler's own count is
// a call).
inline u32 list_count(u32 v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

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
inline u32 load8(u32 address) {
    return guest_mem_base[address];
}
// The same from guest memory at mem, which the block loop keeps in a host
// register (a store through guest_mem_base may, for all the compiler knows,
// change guest_mem_base itself, which it then reads again).
inline u32 load32(const u8* mem, u32 address) {
    u32 v;
    std::memcpy(&v, mem + address, 4);
    return v;
}
inline u32 load16(const u8* mem, u32 address) {
    u16 v;
    std::memcpy(&v, mem + address, 2);
    return v;
}
inline u32 load8(const u8* mem, u32 address) {
    return mem[address];
}
// A store at address (of up to 8 bytes: the loop marks the lines of a block
// from 8 bytes before its start) into a marked line.
inline void note_store(u32 address) {
    if (__builtin_expect(interp_code_lines[address >> interp_code_line_shift], 0)) {
        interp_watch.hit = 1;
        interp_watch.address = address;
    }
}
// Stores without the note (the block loop notes them its own way).
inline void put32(u32 address, u32 value) {
    std::memcpy(guest_mem_base + address, &value, 4);
}
inline void put16(u32 address, u32 value) {
    u16 v = u16(value);
    std::memcpy(guest_mem_base + address, &v, 2);
}
inline void put8(u32 address, u32 value) {
    guest_mem_base[address] = u8(value);
}
inline void put32(u8* mem, u32 address, u32 value) {
    std::memcpy(mem + address, &value, 4);
}
inline void put16(u8* mem, u32 address, u32 value) {
    u16 v = u16(value);
    std::memcpy(mem + address, &v, 2);
}
inline void put8(u8* mem, u32 address, u32 value) {
    mem[address] = u8(value);
}
inline void store32(u32 address, u32 value) {
    put32(address, value);
    note_store(address);
}
inline void store16(u32 address, u32 value) {
    put16(address, value);
    note_store(address);
}
inline void store8(u32 address, u32 value) {
    put8(address, value);
    note_store(address);
}
// One host compare-and-swap of T at a guest address (any alignment): true
// when it held expected and now holds desired.
template <class T>
inline bool compare_and_swap(u32 address, T desired, T expected) {
    auto* p = reinterpret_cast<T*>(guest_mem_base + address);
    bool swapped = __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if (swapped) note_store(address);
    return swapped;
}

inline u32 ror(u32 v, u32 n) {
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

// For each condition, the NZCV combinations (bit N<<3 | Z<<2 | C<<1 | V) that pass it.
constexpr u16 cond_table_entry(u32 cond) {
    u16 bits = 0;
    for (u32 f = 0; f < 16; f++) {
        bool n = f & 8, z = f & 4, c = f & 2, v = f & 1, pass = true;
        switch (cond) {
        case 0: pass = z; break;
        case 1: pass = !z; break;
        case 2: pass = c; break;
        case 3: pass = !c; break;
        case 4: pass = n; break;
        case 5: pass = !n; break;
        case 6: pass = v; break;
        case 7: pass = !v; break;
        case 8: pass = c && !z; break;
        case 9: pass = !c || z; break;
        case 10: pass = n == v; break;
        case 11: pass = n != v; break;
        case 12: pass = !z && n == v; break;
        case 13: pass = z || n != v; break;
        default: break;
        }
        if (pass) bits |= u16(1u << f);
    }
    return bits;
}
inline constexpr u16 cond_table[16] = {
    cond_table_entry(0),  cond_table_entry(1),  cond_table_entry(2),  cond_table_entry(3),
    cond_table_entry(4),  cond_table_entry(5),  cond_table_entry(6),  cond_table_entry(7),
    cond_table_entry(8),  cond_table_entry(9),  cond_table_entry(10), cond_table_entry(11),
    cond_table_entry(12), cond_table_entry(13), cond_table_entry(14), cond_table_entry(15)};

inline bool cond_passed(const CpuContext* ctx, u32 cond) {
    u32 f = ctx->flag_n << 3 | ctx->flag_z << 2 | ctx->flag_c << 1 | ctx->flag_v;
    return (cond_table[cond & 15] >> f) & 1;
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
inline u32 sub_flags(CpuContext* ctx, u32 a, u32 b, u32 carry_in) {
    return add_flags(ctx, a, ~b, carry_in);
}

// A branch target reached by a load or an exchange: bit 0 picks the state.
inline void interwork(CpuContext* ctx, u32 target) {
    ctx->thumb = target & 1;
    ctx->r[15] = target & (ctx->thumb ? ~1u : ~3u);
}

// B with its target in imm (a condition is checked before).
inline int branch_to_imm(CpuContext* ctx, const InterpOp* op) {
    ctx->r[15] = op->imm;
    return 0;
}

// An svc: the program counter after it, the number for the run loop.
inline int enter_svc(CpuContext* ctx, u32 next, u32 number) {
    ctx->r[15] = next;
    ctx->exit_reason = exit_reason_svc;
    ctx->svc_number = number;
    return 1;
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
