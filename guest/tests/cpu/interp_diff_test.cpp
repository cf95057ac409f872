// The interpreter against qemu-arm: random sequences of valid instructions,
// class by class, run once as a static ARM program under qemu-arm, and from
// the same start state once through interp_step and once as one stretch of
// interp_run; registers, flags, VFP registers and the scratch area must
// agree afterwards.
//
// CI runs the fixed seeds below. TDW_INTERP_DIFF_BATCHES=N runs N batches of
// every class (seeds from TDW_INTERP_DIFF_SEED, default 1) for longer runs.
//
// Left out of the sequences because qemu-arm and this interpreter differ on
// purpose (each is covered by the interpreter's table tests instead):
// - data processing with a register-shifted register and r15 as an operand:
//   here r15 reads as the address + 12, qemu-arm reads + 8 (the architecture
//   leaves it unpredictable);
// - the S forms of data processing that write r15 (MOVS pc, lr and the like):
//   an exception return, refused here; qemu-arm returns from an exception;
// - VMOV immediate: not in the arm1176's VFP, which qemu-arm emulates;
// - FPSCR's vector length and stride: qemu-arm runs short vectors, here every
//   operation is scalar (the sequences keep both 0);
// - reads of FPSID and MVFR0/1: 0 here, the arm1176's own values under qemu-arm.
//
// Where the VFP classes' results may differ, by design:
// - NaN results: here the host's floating-point unit makes them (its sign,
//   its payload, its choice between two NaN operands, no default NaN), as in
//   the native code; qemu-arm follows the guest's rules. In the arithmetic
//   classes two NaNs in the same single or double register agree; those
//   classes keep singles, integers and doubles in registers of their own, so
//   that a NaN's bits never become another type's value, and the transfer
//   class, whose bits must all agree, does no arithmetic;
// - flush-to-zero: the host flushes a result that is tiny after rounding,
//   the guest one that is tiny before it. A result just below the smallest
//   normal number that rounds up to it stays that number here; qemu-arm
//   gives zero. The arithmetic classes accept exactly that difference where
//   it arises; the seeds hold no such value, because later arithmetic on the
//   two results spreads the difference (the table tests pin the case);
// - FPSCR's cumulative exception bits (0-4, 7) are never set here: FPSCR is
//   compared without them, and only the transfer class, which does no
//   arithmetic, reads FPSCR into a core register.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/interp.h"
#include "platform/fpu.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 sequence_base = 0x00200000;
constexpr u32 sequence_slot = 0x400;
constexpr u32 scratch_base = 0x00300000;
constexpr u32 scratch_bytes = 1024;
constexpr u32 vfp_words = 33;                // s0-s31, FPSCR
constexpr u32 state_words = 18 + vfp_words;  // r0-r14, entry, flags, scratch seed, VFP
constexpr u32 state_vfp = 18;
constexpr u32 out_vfp = 17;  // after r0-r14, a spare word and the flags
constexpr u32 out_scratch = out_vfp + vfp_words;
constexpr u32 out_words = out_scratch + scratch_bytes / 4;
constexpr u32 fpscr_compared = 0xF3C00000;  // N Z C V, default NaN, flush-to-zero, rounding
constexpr u32 flag_bits = 0xF80F0000;       // N Z C V Q and GE
constexpr u32 batch_sequences = 300;
constexpr u32 arm_length = 12;    // instructions
constexpr u32 thumb_length = 20;  // halfwords

// ---- Random numbers

struct Rng {
    u64 s;
    u32 next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return u32((s * 0x2545F4914F6CDD1Dull) >> 32);
    }
    u32 below(u32 n) { return next() % n; }
    bool one_in(u32 n) { return below(n) == 0; }
};

// Register values that find the edges: zero, signs, carries, small shifts.
u32 interesting(Rng& rng) {
    static const u32 edges[] = {0,          1,          2,          31,         32,         33,        0x7F,
                                0x80,       0xFF,       0x7FFF,     0x8000,     0xFFFF,     0x10000,   0x7FFFFFFF,
                                0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFF8000, 0x00008000};
    switch (rng.below(4)) {
    case 0: return edges[rng.below(sizeof edges / sizeof edges[0])];
    case 1: return rng.below(64);
    default: return rng.next();
    }
}

// The scratch area's fill, the same as the runner's.
u32 xorshift32(u32* s) {
    u32 x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x;
    return x;
}

// VFP register values that find the edges: zeros, denormals, the smallest
// normals, infinities, NaNs, halves (ties), values just inside and just past
// the integer limits, and integers for the conversions from them.
u32 single_edge(Rng& rng) {
    static const u32 edges[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00400000, 0x00800000, 0x80800000,
                                0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001,
                                0x7FA00000, 0x3F800000, 0xBF800000, 0x3F000000, 0xBF000000, 0x3FC00000, 0x40200000,
                                0xC0200000, 0x4F000000, 0x4EFFFFFF, 0xCF000000, 0xCF000001, 0x4F800000, 0x4F7FFFFF,
                                0x4F32D05E, 0x3F7FFFFF, 0x3EFFFFFF, 0x4B800001, 0x7FFFFFFF, 0x00000002, 0x01000001,
                                0xFFFFFFFF, 0x80000001, 0x00FFFFFF};
    return edges[rng.below(sizeof edges / sizeof edges[0])];
}
u64 double_edge(Rng& rng) {
    static const u64 edges[] = {
        0x0000000000000000, 0x8000000000000000, 0x0000000000000001, 0x000FFFFFFFFFFFFF, 0x0010000000000000,
        0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001,
        0x7FF4000000000000, 0x3FF0000000000000, 0xBFF0000000000000, 0x3FE0000000000000, 0xBFE0000000000000,
        0x4004000000000000, 0x41DFFFFFFFE00000, 0x41E0000000000000, 0xC1E0000000100000, 0xC1E0000000200000,
        0x41EFFFFFFFF00000, 0x41F0000000000000, 0x41E65A0BC0000000, 0x3FDFFFFFFFFFFFFF, 0x7E37E43C8800759C,
        0x01A56E1FC2F8F359, 0x47EFFFFFEFFFFFF0, 0x3690000000000000, 0x380FFFFFC0000000};
    return edges[rng.below(sizeof edges / sizeof edges[0])];
}
// An ordinary number near 1 (or its double): arithmetic on it rounds.
u32 ordinary_single(Rng& rng) {
    return rng.below(2) << 31 | (118 + rng.below(20)) << 23 | (rng.next() & 0x7FFFFF);
}
u64 ordinary_double(Rng& rng) {
    return u64(rng.below(2)) << 63 | u64(1013 + rng.below(20)) << 52 | (u64(rng.next()) << 32 | rng.next()) >> 12;
}

// ---- Sequences

struct Sequence {
    bool thumb = false;
    std::vector<u32> code;  // words in ARM state, halfwords in Thumb state
    u32 state[state_words] = {};
};

// What a generator knows while it writes one sequence.
struct Gen {
    Rng& rng;
    bool thumb;
    u32 start;  // the sequence's address
    u32 count;  // its length in instructions (ARM) or halfwords (Thumb)
    std::vector<u32>& code;
    u32 pinned = 0;      // registers that nothing may write: their values are known
    u32 vfp_layout = 0;  // where singles, integers and doubles live (see VfpLayout)
    u32 value[16] = {};
    std::vector<bool> targeted = std::vector<bool>(count + 1);  // positions a branch goes to

    // A forward branch target from position i + skip on (at most the end).
    u32 target_from(u32 skip) {
        u32 t = index() + skip + rng.below(count - index() - skip + 1);
        targeted[t] = true;
        return t;
    }
    // Whether a pair of slots may start here: no branch may land between them.
    bool pair_fits() const { return left() >= 2 && !targeted[index() + 1]; }

    u32 left() const { return count - u32(code.size()); }
    u32 index() const { return u32(code.size()); }
    // A register that may be written (r0-r14 in ARM state, r0-r7 in Thumb state).
    u32 wreg() {
        u32 top = thumb ? 8 : 15;
        for (;;) {
            u32 r = rng.below(top);
            if (!(pinned & (1u << r))) return r;
        }
    }
    u32 rreg() { return rng.below(thumb ? 8 : 15); }
    u32 cond() { return rng.one_in(3) ? rng.below(15) : 14; }
    // A free register other than the given ones.
    u32 wreg_not(u32 a, u32 b = 99, u32 c = 99) {
        for (;;) {
            u32 r = wreg();
            if (r != a && r != b && r != c) return r;
        }
    }
};

using GenFn = void (*)(Gen& g);

// ---- ARM encodings

u32 arm_operand2(Gen& g, bool allow_register_shift) {
    switch (g.rng.below(allow_register_shift ? 3 : 2)) {
    case 0: return 1u << 25 | g.rng.below(16) << 8 | g.rng.below(256);
    case 1: return g.rng.below(32) << 7 | g.rng.below(4) << 5 | g.rreg();
    default: return g.rreg() << 8 | g.rng.below(4) << 5 | 0x10 | g.rreg();
    }
}

void arm_dp(Gen& g) {
    u32 opc = g.rng.below(16);
    bool compare = opc >= 8 && opc <= 11;
    u32 s = compare ? 1 : g.rng.below(2);
    u32 rn = (opc == 13 || opc == 15) ? 0 : g.rreg();
    u32 rd = compare ? 0 : g.wreg();
    g.code.push_back(g.cond() << 28 | opc << 21 | s << 20 | rn << 16 | rd << 12 | arm_operand2(g, true));
}

void arm_multiply(Gen& g) {
    u32 c = g.cond() << 28;
    u32 rd = g.wreg(), rn = g.rreg(), rs = g.rreg(), rm = g.rreg();
    u32 lo = g.wreg_not(rd);
    u32 s = g.rng.below(2) << 20;
    u32 w;
    switch (g.rng.below(17)) {
    case 0: w = 0x00000090 | s | rd << 16 | rs << 8 | rm; break;
    case 1: w = 0x00200090 | s | rd << 16 | rn << 12 | rs << 8 | rm; break;
    case 2: w = 0x00400090 | rd << 16 | lo << 12 | rs << 8 | rm; break;
    case 3:
    case 4:
    case 5:
    case 6: w = (0x00800090 + (g.rng.below(4) << 21)) | s | rd << 16 | lo << 12 | rs << 8 | rm; break;
    case 7: w = 0x016F0F10 | rd << 12 | rm; break;
    case 8:
    case 9: w = 0x01000050 | g.rng.below(4) << 21 | rn << 16 | rd << 12 | rm; break;
    case 10:
    case 11: w = 0x01000080 | rd << 16 | rn << 12 | rs << 8 | g.rng.below(4) << 5 | rm; break;
    case 12: w = 0x01200080 | rd << 16 | rn << 12 | rs << 8 | g.rng.below(2) << 6 | rm; break;
    case 13: w = 0x012000A0 | rd << 16 | rs << 8 | g.rng.below(2) << 6 | rm; break;
    case 14: w = 0x01400080 | rd << 16 | lo << 12 | rs << 8 | g.rng.below(4) << 5 | rm; break;
    case 15: w = 0x01600080 | rd << 16 | rs << 8 | g.rng.below(4) << 5 | rm; break;
    default: arm_dp(g); return;
    }
    g.code.push_back(c | w);
}

void arm_media(Gen& g) {
    u32 c = g.cond() << 28;
    u32 rd = g.wreg(), rn = g.rreg(), rs = g.rreg(), rm = g.rreg();
    u32 lo = g.wreg_not(rd);
    static const u32 prefixes[] = {1, 2, 3, 5, 6, 7};
    static const u32 parallel_ops[] = {0, 1, 2, 3, 4, 7};
    static const u32 extends[] = {0x8, 0xA, 0xB, 0xC, 0xE, 0xF};
    u32 w;
    switch (g.rng.below(16)) {
    case 0:
    case 1:
    case 2:
        w = 0x06000F10 | prefixes[g.rng.below(6)] << 20 | rn << 16 | rd << 12 | parallel_ops[g.rng.below(6)] << 5 | rm;
        break;
    case 3: w = 0x06800010 | g.rng.below(2) << 6 | rn << 16 | rd << 12 | g.rng.below(32) << 7 | rm; break;
    case 4:
        w = (g.rng.below(2) ? 0x06E00010 : 0x06A00010) | g.rng.below(32) << 16 | rd << 12 | g.rng.below(32) << 7 |
            g.rng.below(2) << 6 | rm;
        break;
    case 5: w = (g.rng.below(2) ? 0x06E00F30 : 0x06A00F30) | g.rng.below(16) << 16 | rd << 12 | rm; break;
    case 6:
    case 7:
        w = 0x06000070 | extends[g.rng.below(6)] << 20 | (g.rng.below(2) ? 15 : rn) << 16 | rd << 12 |
            g.rng.below(4) << 10 | rm;
        break;
    case 8: {
        static const u32 revs[] = {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0};
        w = revs[g.rng.below(3)] | rd << 12 | rm;
        break;
    }
    case 9: w = 0x06800FB0 | rn << 16 | rd << 12 | rm; break;
    case 10: w = 0x07800010 | rd << 16 | (g.rng.below(2) ? 15 : rn) << 12 | rs << 8 | rm; break;
    case 11:
    case 12:
        w = (g.rng.below(2) ? 0x07000050 : 0x07000010) | rd << 16 | (g.rng.below(3) ? rn : 15) << 12 | rs << 8 |
            g.rng.below(2) << 5 | rm;
        break;
    case 13:
        w = (g.rng.below(2) ? 0x07400050 : 0x07400010) | rd << 16 | lo << 12 | rs << 8 | g.rng.below(2) << 5 | rm;
        break;
    case 14: {  // SMMUL and SMMLA (no accumulator for SMMUL), SMMLS
        bool subtract = g.rng.below(2);
        w = (subtract ? 0x075000D0 : 0x07500010) | rd << 16 | (subtract || g.rng.below(3) ? rn : 15) << 12 | rs << 8 |
            g.rng.below(2) << 5 | rm;
        break;
    }
    default: arm_dp(g); return;
    }
    g.code.push_back(c | w);
}

void arm_status(Gen& g) {
    u32 c = g.cond() << 28;
    static const u32 masks[] = {8, 4, 12};
    switch (g.rng.below(6)) {
    case 0: g.code.push_back(c | 0x0120F000 | masks[g.rng.below(3)] << 16 | g.rreg()); break;
    case 1:
        g.code.push_back(c | 0x0320F000 | masks[g.rng.below(3)] << 16 | g.rng.below(16) << 8 | g.rng.below(256));
        break;
    case 2: g.code.push_back(c | 0x010F0000 | g.wreg() << 12); break;
    case 3: arm_multiply(g); break;
    case 4: arm_media(g); break;
    default: arm_dp(g); break;
    }
}

// A free register's arithmetic, to keep the values in a memory sequence moving.
void arm_filler(Gen& g) {
    u32 opc = g.rng.below(16);
    if (opc >= 8 && opc <= 11) opc = 4;
    u32 rn = (opc == 13 || opc == 15) ? 0 : g.rreg();  // MOV and MVN have no Rn
    g.code.push_back(g.cond() << 28 | opc << 21 | g.rng.below(2) << 20 | rn << 16 | g.wreg() << 12 |
                     arm_operand2(g, true));
}

// The memory classes pin a base register in the middle of the scratch area and
// an index register holding a small multiple of 4.
constexpr u32 scratch_low = scratch_base + 128, scratch_high = scratch_base + scratch_bytes - 128;

void pin_memory_registers(Gen& g) {
    u32 base = g.wreg();
    g.pinned |= 1u << base;
    g.value[base] = scratch_base + 512;
    u32 index = g.wreg();
    g.pinned |= 1u << index;
    g.value[index] = g.rng.below(16) * 4;
}

u32 pinned_base(Gen& g) {
    for (u32 r = 0; r < 16; r++)
        if ((g.pinned & (1u << r)) && g.value[r] >= scratch_base) return r;
    return 0;
}
u32 pinned_index(Gen& g) {
    for (u32 r = 0; r < 16; r++)
        if ((g.pinned & (1u << r)) && g.value[r] < scratch_base) return r;
    return 0;
}

bool in_scratch(u32 address, u32 size) {
    return address >= scratch_base && address + size <= scratch_base + scratch_bytes;
}
// A written-back base stays word-aligned, for the word and block transfers after it.
bool base_fits(u32 address) {
    return address >= scratch_low && address <= scratch_high && (address & 3) == 0;
}

void arm_memory(Gen& g) {
    u32 b = pinned_base(g), x = pinned_index(g);
    u32 bv = g.value[b];
    u32 c = g.cond() << 28;
    u32 kind = g.rng.below(8);
    if (kind == 0) {
        arm_filler(g);
        return;
    }
    for (int attempt = 0; attempt < 20; attempt++) {
        u32 p = g.rng.below(2), wb = g.rng.below(2), up = g.rng.below(2);
        u32 mode_bits = p << 24 | up << 23 | (p ? wb : 0) << 21;
        bool writes_back = !p || wb;
        if (kind <= 3) {  // LDR STR LDRB STRB, immediate or register offset
            bool byte = g.rng.below(2), load = g.rng.below(2), reg = g.rng.below(2);
            u32 off;
            u32 op2;
            if (reg) {
                u32 shift = byte ? g.rng.below(3) : g.rng.below(3);
                off = g.value[x] << shift;
                op2 = 1u << 25 | shift << 7 | x;
            } else {
                // Any alignment where the base stays as it is.
                off = byte || (!writes_back && g.rng.one_in(3)) ? g.rng.below(128) : g.rng.below(32) * 4;
                op2 = off;
            }
            u32 moved = up ? bv + off : bv - off;
            u32 address = p ? moved : bv;
            u32 size = byte ? 1 : 4;
            if (!in_scratch(address, size) || (writes_back && !base_fits(moved))) continue;
            u32 rt = load || writes_back ? g.wreg_not(b) : g.rreg();
            // A written-back base must move for certain: its value is tracked.
            if (writes_back) c = 14u << 28;
            g.code.push_back(c | 1u << 26 | mode_bits | op2 | byte << 22 | load << 20 | b << 16 | rt << 12);
            if (writes_back) g.value[b] = moved;
            return;
        }
        if (kind <= 5) {  // the halfword, signed byte and doubleword forms
            static const u32 forms[][2] = {{0, 1}, {1, 1}, {1, 2}, {1, 3}, {0, 2}, {0, 3}};  // L, SH
            const u32* f = forms[g.rng.below(6)];
            bool load = f[0];
            u32 sh = f[1];
            bool dual = !load && sh >= 2;
            u32 size = dual ? 8 : sh == 2 && load ? 1 : 2;
            bool reg = g.rng.below(3) == 0;
            bool any_alignment = size == 1 || (size == 2 && !writes_back && g.rng.one_in(3));
            u32 off = reg ? g.value[x] : (any_alignment ? g.rng.below(128) : g.rng.below(32) * (dual ? 4 : 2));
            u32 moved = up ? bv + off : bv - off;
            u32 address = p ? moved : bv;
            if (!in_scratch(address, size) || (writes_back && !base_fits(moved))) continue;
            u32 rt;
            if (dual) {
                rt = g.rng.below(7) * 2;
                bool loads = sh == 2;
                if (loads && ((g.pinned >> rt) & 3)) continue;
                if (writes_back && (rt == b || rt + 1 == b)) continue;
            } else {
                rt = load || writes_back ? g.wreg_not(b) : g.rreg();
            }
            if (writes_back) c = 14u << 28;
            u32 offset_bits = reg ? x : (1u << 22 | (off & 0xF0) << 4 | (off & 0xF));
            g.code.push_back(c | mode_bits | u32(load) << 20 | b << 16 | rt << 12 | 0x90 | sh << 5 | offset_bits);
            if (writes_back) g.value[b] = moved;
            return;
        }
        if (kind == 6) {  // SWP, SWPB
            u32 rt = g.wreg_not(b), rm = g.rreg();
            if (rm == b) rm = rt;
            g.code.push_back(c | 0x01000090 | g.rng.below(2) << 22 | b << 16 | rt << 12 | rm);
            return;
        }
        // LDM, STM
        bool load = g.rng.below(2);
        u32 list = 0;
        u32 n = 1 + g.rng.below(6);
        for (u32 i = 0; i < n; i++) list |= 1u << (load ? g.wreg() : g.rreg());
        if (wb || load) list &= ~(1u << b);
        if (load) list &= ~g.pinned;
        if (!list) continue;
        u32 bytes = u32(__builtin_popcount(list)) * 4;
        u32 mode = g.rng.below(4);  // P, U
        u32 first = mode == 0 ? bv - bytes + 4 : mode == 1 ? bv : mode == 2 ? bv - bytes : bv + 4;
        u32 moved = (mode & 1) ? bv + bytes : bv - bytes;
        if (!in_scratch(first, bytes) || (wb && (moved < scratch_low || moved > scratch_high))) continue;
        if (wb) c = 14u << 28;
        g.code.push_back(c | 0x08000000 | mode << 23 | wb << 21 | u32(load) << 20 | b << 16 | list);
        if (wb) g.value[b] = moved;
        return;
    }
    arm_filler(g);
}

// r15 as an operand: the sequences sit at the same addresses in both runs.
void arm_pc_reads(Gen& g) {
    u32 c = g.cond() << 28;
    u32 i = g.index();
    u32 pc = g.start + 4 * i;
    switch (g.rng.below(6)) {
    case 0: {  // data processing with r15 as Rn, immediate or immediate shift
        u32 opc = g.rng.below(16);
        if ((opc >= 8 && opc <= 11) || opc == 13 || opc == 15) opc = 2;
        g.code.push_back(c | opc << 21 | g.rng.below(2) << 20 | 15u << 16 | g.wreg() << 12 | arm_operand2(g, false));
        return;
    }
    case 1: {  // with r15 as Rm
        u32 opc = g.rng.below(16);
        if (opc >= 8 && opc <= 11) opc = 4;
        u32 rn = (opc == 13 || opc == 15) ? 0 : g.rreg();
        g.code.push_back(c | opc << 21 | g.rng.below(2) << 20 | rn << 16 | g.wreg() << 12 | g.rng.below(32) << 7 |
                         g.rng.below(4) << 5 | 15);
        return;
    }
    case 2:
    case 3: {  // a load relative to r15 from inside the sequence
        u32 target = g.start + 4 * g.rng.below(g.count);
        i32 off = i32(target - (pc + 8));
        bool byte = g.rng.below(3) == 0;
        if (byte) off += i32(g.rng.below(4));
        u32 up = off >= 0;
        u32 mag = u32(up ? off : -off);
        g.code.push_back(c | 0x05100000 | up << 23 | u32(byte) << 22 | 15u << 16 | g.wreg() << 12 | mag);
        return;
    }
    case 4: {  // a store of r15
        u32 b = pinned_base(g);
        g.code.push_back(c | 0x05800000 | b << 16 | 15u << 12 | g.rng.below(32) * 4);
        return;
    }
    default: arm_filler(g); return;
    }
}

void arm_branches(Gen& g) {
    u32 i = g.index();
    u32 c = g.cond() << 28;
    switch (g.rng.below(5)) {
    case 0:
    case 1: {  // B, BL forward (at most to the end)
        u32 target = g.target_from(1);
        u32 link = g.rng.below(2);
        g.code.push_back(c | 0x0A000000 | link << 24 | ((target - i - 2) & 0xFFFFFF));
        return;
    }
    case 2:
        if (g.pair_fits()) {  // ADD r, pc, #k; BX r or BLX r, forward
            u32 target = g.target_from(2);
            u32 r = g.wreg();
            g.code.push_back(0xE28F0000 | r << 12 | (target - i - 2) * 4);
            g.code.push_back(c | (g.rng.below(2) ? 0x012FFF30 : 0x012FFF10) | r);
            return;
        }
        [[fallthrough]];
    default: arm_filler(g); return;
    }
}

// ---- Thumb encodings

void thumb_alu(Gen& g) {
    u32 rd = g.wreg(), rm = g.rreg(), rn = g.rreg();
    switch (g.rng.below(10)) {
    case 0:
    case 1: g.code.push_back(g.rng.below(3) << 11 | g.rng.below(32) << 6 | rm << 3 | rd); return;
    case 2: g.code.push_back(0x1800 | g.rng.below(4) << 9 | g.rng.below(8) << 6 | rn << 3 | rd); return;
    case 3:
        g.code.push_back(0x2000 | g.rng.below(4) << 11 | rd << 8 |
                         (g.rng.below(2) ? g.rng.below(256) : g.rng.below(8)));
        return;
    case 4:
    case 5:
    case 6: g.code.push_back(0x4000 | g.rng.below(16) << 6 | rm << 3 | rd); return;
    case 7: {  // high registers (never r15), at least one of them high for CMP
        static const u32 highs[] = {8, 9, 10, 11, 12, 14};
        u32 op = g.rng.below(3);
        u32 hd = g.rng.below(2) ? highs[g.rng.below(6)] : g.wreg();
        u32 hm = g.rng.below(2) ? highs[g.rng.below(6)] : g.rreg();
        if (op == 1 && hd < 8 && hm < 8) hm = 8;
        if (op != 1 && hd < 8 && (g.pinned & (1u << hd))) hd = 8;
        g.code.push_back(0x4400 | op << 8 | (hd & 8) << 4 | hm << 3 | (hd & 7));
        return;
    }
    case 8: g.code.push_back(0xB200 | g.rng.below(4) << 6 | rm << 3 | rd); return;
    default: {
        static const u32 revs[] = {0, 1, 3};
        g.code.push_back(0xBA00 | revs[g.rng.below(3)] << 6 | rm << 3 | rd);
        return;
    }
    }
}

void thumb_filler(Gen& g) {
    u32 rd = g.wreg(), rm = g.rreg();
    switch (g.rng.below(3)) {
    case 0: g.code.push_back(0x4000 | g.rng.below(16) << 6 | rm << 3 | rd); return;
    case 1: g.code.push_back(0x1800 | g.rng.below(4) << 9 | g.rng.below(8) << 6 | g.rreg() << 3 | rd); return;
    default: g.code.push_back(0x2000 | g.rng.below(4) << 11 | rd << 8 | g.rng.below(256)); return;
    }
}

void thumb_memory(Gen& g) {
    u32 b = pinned_base(g), x = pinned_index(g);
    u32 bv = g.value[b], sp = g.value[13];
    for (int attempt = 0; attempt < 20; attempt++) {
        switch (g.rng.below(11)) {
        case 0: {  // register offset
            u32 op = g.rng.below(8);
            u32 rt = op >= 3 ? g.wreg() : g.rreg();
            g.code.push_back(0x5000 | op << 9 | x << 6 | b << 3 | rt);
            return;
        }
        case 1:
        case 2: {  // immediate offset: word, byte, halfword
            u32 kind = g.rng.below(3);
            bool load = g.rng.below(2);
            u32 rt = load ? g.wreg() : g.rreg();
            u32 imm = g.rng.below(32);
            static const u32 bases[] = {0x6000, 0x7000, 0x8000};
            g.code.push_back(bases[kind] | u32(load) << 11 | imm << 6 | b << 3 | rt);
            return;
        }
        case 3: {  // sp-relative
            bool load = g.rng.below(2);
            u32 imm = g.rng.below(64);
            if (!in_scratch(sp + imm * 4, 4)) continue;
            g.code.push_back(0x9000 | u32(load) << 11 | (load ? g.wreg() : g.rreg()) << 8 | imm);
            return;
        }
        case 4: {  // PUSH, POP
            bool pop = g.rng.below(2);
            u32 list = g.rng.below(256) & ~(pop ? g.pinned : 0);
            u32 extra = pop ? 0 : g.rng.below(2);
            u32 bytes = (u32(__builtin_popcount(list)) + extra) * 4;
            if (!bytes) continue;
            u32 moved = pop ? sp + bytes : sp - bytes;
            if (moved < scratch_low || moved > scratch_high) continue;
            g.code.push_back((pop ? 0xBC00 : 0xB400) | extra << 8 | list);
            g.value[13] = moved;
            return;
        }
        case 5: {  // STMIA, LDMIA
            bool load = g.rng.below(2);
            u32 list = g.rng.below(256) & ~(1u << b) & ~(load ? g.pinned : 0);
            if (!list) continue;
            u32 moved = bv + u32(__builtin_popcount(list)) * 4;
            if (moved > scratch_high) continue;
            g.code.push_back((load ? 0xC800 : 0xC000) | b << 8 | list);
            g.value[b] = moved;
            return;
        }
        case 6: {  // LDR literal from inside the sequence
            u32 pc = g.start + 2 * g.index();
            u32 first = (pc + 4) & ~3u;
            u32 end = g.start + 2 * g.count;
            if (first + 4 > end) continue;
            u32 imm = g.rng.below((end - first) / 4);
            g.code.push_back(0x4800 | g.wreg() << 8 | imm);
            return;
        }
        case 7:  // ADR and ADD rd, sp
            g.code.push_back((g.rng.below(2) ? 0xA800 : 0xA000) | g.wreg() << 8 | g.rng.below(256));
            return;
        case 8: {  // ADD and SUB sp
            u32 imm = g.rng.below(32);
            bool sub = g.rng.below(2);
            u32 moved = sub ? sp - imm * 4 : sp + imm * 4;
            if (moved < scratch_low || moved > scratch_high) continue;
            g.code.push_back(0xB000 | u32(sub) << 7 | imm);
            g.value[13] = moved;
            return;
        }
        default: thumb_filler(g); return;
        }
    }
    thumb_filler(g);
}

void thumb_branches(Gen& g) {
    u32 i = g.index();
    switch (g.rng.below(5)) {
    case 0: {  // conditional B forward
        u32 target = g.target_from(1);
        g.code.push_back(0xD000 | g.rng.below(14) << 8 | ((target - i - 2) & 0xFF));
        return;
    }
    case 1: {  // B forward
        u32 target = g.target_from(1);
        g.code.push_back(0xE000 | ((target - i - 2) & 0x7FF));
        return;
    }
    case 2:
        if (g.pair_fits()) {  // BL forward
            u32 target = g.target_from(2);
            u32 off = (target - i - 2) * 2;
            g.code.push_back(0xF000 | ((off >> 12) & 0x7FF));
            g.code.push_back(0xF800 | ((off >> 1) & 0x7FF));
            return;
        }
        [[fallthrough]];
    default: thumb_alu(g); return;
    }
}

// ---- VFP encodings (ARM state)

// A VFP register in one of the three operand positions of a single (0-31)
// or a double (0-15) operation: d (bits 15-12 and 22), n (19-16 and 7), m
// (3-0 and 5).
enum VfpField { field_d, field_n, field_m };
u32 vfp_field(bool dbl, u32 reg, VfpField f) {
    u32 v = dbl ? reg : reg >> 1, bit = dbl ? 0 : reg & 1;
    switch (f) {
    case field_d: return v << 12 | bit << 22;
    case field_n: return v << 16 | bit << 7;
    default: return v | bit << 5;
    }
}
u32 vfp_reg(Gen& g, bool dbl) {
    return g.rng.below(dbl ? 16 : 32);
}

// The arithmetic classes keep singles, 32-bit integers and doubles in
// registers of their own, as compiled code does: a NaN's bits (which follow
// the host's rules here) never turn into another type's value. The two
// layouts take turns, so that every register number is used.
struct VfpLayout {
    u32 single_first, int_first, double_first;  // 12 singles, 4 integers (s indices), 8 doubles (d indices)
};
constexpr VfpLayout vfp_layouts[2] = {{0, 12, 8}, {20, 16, 0}};
enum VfpKind { kind_single, kind_int, kind_double };
VfpKind vfp_kind(u32 layout, u32 s) {
    const VfpLayout& l = vfp_layouts[layout];
    if (s >= l.single_first && s < l.single_first + 12) return kind_single;
    if (s >= l.int_first && s < l.int_first + 4) return kind_int;
    return kind_double;
}
u32 typed_reg(Gen& g, VfpKind kind) {
    const VfpLayout& l = vfp_layouts[g.vfp_layout];
    switch (kind) {
    case kind_single: return l.single_first + g.rng.below(12);
    case kind_int: return l.int_first + g.rng.below(4);
    default: return l.double_first + g.rng.below(8);
    }
}
VfpKind float_kind(bool dbl) {
    return dbl ? kind_double : kind_single;
}

// The data-processing form: bits 23, 21, 20 and 6 from the 4-bit opcode.
u32 vfp_data(u32 cond, bool dbl, u32 opcode) {
    return cond << 28 | 0x0E000A00 | u32(dbl) << 8 | (opcode >> 3) << 23 | ((opcode >> 1) & 3) << 20 |
           (opcode & 1) << 6;
}
// The operations named by bits 19-16 and 7 (opcode 15).
u32 vfp_extension(u32 cond, bool dbl, u32 ext) {
    return vfp_data(cond, dbl, 15) | (ext >> 1) << 16 | (ext & 1) << 7;
}

// VCVT in its forms: between the precisions, from and to integers.
void vfp_conversion(Gen& g) {
    u32 c = g.cond();
    bool dbl = g.rng.below(2);
    u32 integer = typed_reg(g, kind_int), other = typed_reg(g, float_kind(dbl));
    switch (g.rng.below(3)) {
    case 0:  // the other precision: sz names the source
        g.code.push_back(vfp_extension(c, dbl, 0x0F) | vfp_field(!dbl, typed_reg(g, float_kind(!dbl)), field_d) |
                         vfp_field(dbl, other, field_m));
        return;
    case 1:  // from a signed or unsigned integer: sz names the result
        g.code.push_back(vfp_extension(c, dbl, 0x10 + g.rng.below(2)) | vfp_field(dbl, other, field_d) |
                         vfp_field(false, integer, field_m));
        return;
    default:  // to an integer, toward zero or by FPSCR: sz names the source
        g.code.push_back(vfp_extension(c, dbl, 0x18 + g.rng.below(4)) | vfp_field(false, integer, field_d) |
                         vfp_field(dbl, other, field_m));
        return;
    }
}

// VCMP and VCMPE, with a register or zero, and now and then the flags into the core.
void vfp_compare(Gen& g) {
    u32 c = g.cond();
    bool dbl = g.rng.below(2);
    u32 ext = 0x08 + g.rng.below(4);
    g.code.push_back(vfp_extension(c, dbl, ext) | vfp_field(dbl, typed_reg(g, float_kind(dbl)), field_d) |
                     (ext >= 0x0A ? 0 : vfp_field(dbl, typed_reg(g, float_kind(dbl)), field_m)));
    if (g.left() > 0 && g.rng.below(2)) g.code.push_back(g.cond() << 28 | 0x0EF1FA10);  // VMRS APSR_nzcv, FPSCR
}

void vfp_arith(Gen& g) {
    u32 c = g.cond();
    bool dbl = g.rng.below(2);
    VfpKind kind = float_kind(dbl);
    u32 d = typed_reg(g, kind), n = typed_reg(g, kind), m = typed_reg(g, kind);
    switch (g.rng.below(10)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:  // VMLA VMLS VNMLS VNMLA VMUL VNMUL VADD VSUB VDIV
        g.code.push_back(vfp_data(c, dbl, g.rng.below(9)) | vfp_field(dbl, d, field_d) | vfp_field(dbl, n, field_n) |
                         vfp_field(dbl, m, field_m));
        return;
    case 5:
    case 6:  // VMOV VABS VNEG VSQRT
        g.code.push_back(vfp_extension(c, dbl, g.rng.below(4)) | vfp_field(dbl, d, field_d) |
                         vfp_field(dbl, m, field_m));
        return;
    case 7: vfp_compare(g); return;
    default: vfp_conversion(g); return;
    }
}

void vfp_convert(Gen& g) {
    switch (g.rng.below(6)) {
    case 0:
    case 1:
    case 2: vfp_conversion(g); return;
    case 3: vfp_compare(g); return;
    default: vfp_arith(g); return;
    }
}

void vfp_core(Gen& g);

// A new FPSCR from a MOV immediate (rounding, flush-to-zero, default NaN, C
// and V, all from bits 22-29), or FPSCR read into a core register.
void vfp_status(Gen& g) {
    u32 c = g.cond() << 28;
    u32 rt = g.wreg();
    if (!g.pair_fits() || g.rng.below(2)) {
        g.code.push_back(c | 0x0EF10A10 | rt << 12);  // VMRS rt, FPSCR
        return;
    }
    u32 field = g.rng.below(16) | g.rng.below(4) << 6;
    g.code.push_back(c | 0x03A00500 | rt << 12 | field);  // MOV rt, #field << 22
    g.code.push_back(c | 0x0EE10A10 | rt << 12);          // VMSR FPSCR, rt
}

// Transfers between core and VFP registers.
void vfp_core(Gen& g) {
    u32 c = g.cond() << 28;
    switch (g.rng.below(3)) {
    case 0: {  // a core register and a single
        bool to_core = g.rng.below(2);
        u32 rt = to_core ? g.wreg() : g.rreg();
        g.code.push_back(c | 0x0E000A10 | u32(to_core) << 20 | vfp_field(false, g.rng.below(32), field_n) | rt << 12);
        return;
    }
    case 1: {  // a core register and a word of a double
        bool to_core = g.rng.below(2);
        u32 rt = to_core ? g.wreg() : g.rreg();
        g.code.push_back(c | 0x0E000B10 | u32(to_core) << 20 | g.rng.below(2) << 21 | g.rng.below(16) << 16 | rt << 12);
        return;
    }
    default: {  // two core registers (two different ones when they are written) and two singles or a double
        bool to_core = g.rng.below(2), dbl = g.rng.below(2);
        u32 rt = to_core ? g.wreg() : g.rreg();
        u32 rt2 = to_core ? g.wreg_not(rt) : g.rreg();
        u32 m = dbl ? g.rng.below(16) : g.rng.below(31);
        g.code.push_back(c | 0x0C400A10 | u32(to_core) << 20 | rt2 << 16 | rt << 12 | u32(dbl) << 8 |
                         vfp_field(dbl, m, field_m));
        return;
    }
    }
}

// Loads, stores and transfers, which move bits without looking at them.
void vfp_memory(Gen& g) {
    u32 b = pinned_base(g);
    u32 bv = g.value[b];
    u32 kind = g.rng.below(9);
    for (int attempt = 0; attempt < 20; attempt++) {
        u32 c = g.cond() << 28;
        bool dbl = g.rng.below(2), load = g.rng.below(2);
        u32 first = vfp_reg(g, dbl);
        if (kind <= 2) {  // VLDR, VSTR
            u32 up = g.rng.below(2), off = g.rng.below(64) * 4;
            u32 address = up ? bv + off : bv - off;
            if (!in_scratch(address, dbl ? 8 : 4)) continue;
            g.code.push_back(c | 0x0D000A00 | up << 23 | u32(load) << 20 | b << 16 | u32(dbl) << 8 |
                             vfp_field(dbl, first, field_d) | off / 4);
            return;
        }
        if (kind == 3) {  // VLDR relative to r15, from inside the sequence
            u32 pc = g.start + 4 * g.index(), end = g.start + 4 * g.count;
            u32 size = dbl ? 8 : 4;
            if (end - g.start < size) continue;
            u32 target = g.start + 4 * g.rng.below((end - g.start - size) / 4 + 1);
            i32 off = i32(target - (pc + 8));
            u32 up = off >= 0, mag = u32(up ? off : -off);
            g.code.push_back(c | 0x0D100A00 | up << 23 | 15u << 16 | u32(dbl) << 8 | vfp_field(dbl, first, field_d) |
                             mag / 4);
            return;
        }
        if (kind <= 5) {  // VLDM, VSTM: increment after (writeback or not), decrement before with writeback
            u32 limit = dbl ? 16 : 32;
            u32 count = 1 + g.rng.below(dbl ? 4 : 8);
            if (first + count > limit) continue;
            u32 bytes = count * (dbl ? 8 : 4);
            bool decrement = g.rng.below(2), wb = decrement || g.rng.below(2);
            u32 start = decrement ? bv - bytes : bv;
            u32 moved = decrement ? bv - bytes : bv + bytes;
            if (!in_scratch(start, bytes) || (wb && (moved < scratch_low || moved > scratch_high))) continue;
            if (wb) c = 14u << 28;  // the base's value is tracked
            u32 pu = decrement ? 2 : 1;
            g.code.push_back(c | 0x0C000A00 | pu << 23 | u32(wb) << 21 | u32(load) << 20 | b << 16 | u32(dbl) << 8 |
                             vfp_field(dbl, first, field_d) | bytes / 4);
            if (wb) g.value[b] = moved;
            return;
        }
        if (kind <= 7) {
            vfp_core(g);
            return;
        }
        vfp_status(g);
        return;
    }
    vfp_core(g);
}

// ---- Classes

struct Class {
    const char* name;
    bool thumb;
    bool memory;  // pins a base and an index register (and sp in Thumb state)
    GenFn gen;
    u64 seed;
    bool vfp = false;          // VFP registers and FPSCR from edge values
    bool arith_rules = false;  // VFP arithmetic: the NaN and flush-to-zero rules below
};

void PrintTo(const Class& c, std::ostream* os) {
    *os << c.name;
}

const Class classes[] = {
    {"data_processing", false, false, arm_dp, 0x1001},
    {"multiplies", false, false, arm_multiply, 0x1002},
    {"media", false, false, arm_media, 0x1003},
    {"status", false, false, arm_status, 0x1004},
    {"memory", false, true, arm_memory, 0x1005},
    {"pc_reads", false, true, arm_pc_reads, 0x1006},
    {"branches", false, false, arm_branches, 0x1007},
    {"thumb_alu", true, false, thumb_alu, 0x2001},
    {"thumb_memory", true, true, thumb_memory, 0x2002},
    {"thumb_branches", true, false, thumb_branches, 0x2003},
    {"vfp_arith", false, false, vfp_arith, 0x3001, true, true},
    {"vfp_convert", false, false, vfp_convert, 0x3002, true, true},
    {"vfp_memory", false, true, vfp_memory, 0x3003, true, false},
};

// The layout of the slot's sequence, and in its registers edges, ordinary
// numbers or any bits of their type; the sequences of a batch take the four
// rounding modes with flush-to-zero off and on in turn, in both layouts.
u32 layout_of(u32 slot) {
    return (slot / 8) % 2;
}

void fill_vfp_state(Sequence& s, Rng& rng, u32 slot) {
    u32* v = s.state + state_vfp;
    u32 layout = layout_of(slot);
    for (u32 i = 0; i < 32; i++) {
        switch (vfp_kind(layout, i)) {
        case kind_single:
            v[i] = rng.below(3) == 0 ? ordinary_single(rng) : rng.below(4) ? single_edge(rng) : rng.next();
            break;
        case kind_int: v[i] = rng.below(2) ? interesting(rng) : single_edge(rng); break;
        default:
            if (i % 2) break;
            u64 pair = rng.below(3) == 0 ? ordinary_double(rng)
                       : rng.below(4)    ? double_edge(rng)
                                         : u64(rng.next()) << 32 | rng.next();
            v[i] = u32(pair);
            v[i + 1] = u32(pair >> 32);
            break;
        }
    }
    v[32] = (slot % 4) << 22 | ((slot / 4) % 2) << 24 | rng.below(2) << 25 | (rng.next() & 0xF0000000);
}

Sequence make_sequence(const Class& cls, Rng& rng, u32 slot) {
    Sequence s;
    s.thumb = cls.thumb;
    u32 start = sequence_base + slot * sequence_slot;
    Gen g{rng, cls.thumb, start, cls.thumb ? thumb_length : arm_length, s.code};
    g.vfp_layout = layout_of(slot);
    for (u32 r = 0; r < 15; r++) s.state[r] = interesting(rng);
    if (cls.memory) {
        pin_memory_registers(g);
        if (cls.thumb) {
            g.pinned |= 1u << 13;
            g.value[13] = scratch_base + 512;
        }
    }
    for (u32 r = 0; r < 15; r++)
        if (g.pinned & (1u << r)) s.state[r] = g.value[r];
    while (g.left() > 0) cls.gen(g);
    s.state[15] = start | (cls.thumb ? 1 : 0);
    s.state[16] = rng.next() & flag_bits;
    s.state[17] = rng.next();
    if (cls.vfp) fill_vfp_state(s, rng, slot);
    return s;
}

// ---- The qemu-arm run

std::string run_command(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc != 0) return "\"" + command + "\" failed with " + std::to_string(rc);
    return "";
}

std::string hex(u32 v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

void write_sequences(const std::vector<Sequence>& seqs, const fs::path& path) {
    std::ofstream out(path);
    out << "    .syntax unified\n    .section .sequences, \"ax\"\n";
    for (size_t i = 0; i < seqs.size(); i++) {
        const Sequence& s = seqs[i];
        out << "    .org " << i * sequence_slot << "\n";
        if (!s.thumb) {
            out << "    .arm\n";
            for (u32 w : s.code) out << "    .inst 0x" << hex(w) << "\n";
            out << "    b sequence_exit\n";
        } else {
            out << "    .thumb\n";
            for (u32 h : s.code) out << "    .inst.n 0x" << hex(h).substr(4) << "\n";
            // Back to ARM state from a word-aligned bx pc; the padding changes no flags.
            if (s.code.size() % 2) out << "    .hword 0x46c0\n";
            out << "    bx pc\n    .hword 0x46c0\n    .arm\n    b sequence_exit\n";
        }
    }
    out << "    .data\n    .global sequence_count, sequence_states\n";
    out << "sequence_count: .word " << seqs.size() << "\nsequence_states:\n";
    for (const Sequence& s : seqs) {
        out << "    .word ";
        for (u32 i = 0; i < state_words; i++) out << (i ? ", 0x" : "0x") << hex(s.state[i]);
        out << "\n";
    }
    out << "    .section .scratch, \"aw\", %nobits\n    .global scratch\nscratch: .space " << scratch_bytes << "\n";
}

struct Reference {
    std::string error;
    std::vector<u32> out;
    fs::path folder;
};

Reference run_under_qemu(const std::vector<Sequence>& seqs, const std::string& name) {
    Reference ref;
    std::random_device rd;
    ref.folder = fs::temp_directory_path() / ("tdw-interp-diff-" + name + "-" + std::to_string(rd()));
    fs::create_directories(ref.folder);
    write_sequences(seqs, ref.folder / "sequences.S");
    std::string dir = TDW_ARM_TEST_DIR;
    std::string prog = (ref.folder / "runner").string();
    std::string build =
        "arm-none-eabi-gcc -march=armv6k -marm -O2 -nostdlib -ffreestanding -static "
        "-Wl,--no-warn-rwx-segments -Wl,-Ttext=0x10000 "
        "-Wl,--section-start=.sequences=0x200000 -Wl,--section-start=.scratch=0x300000 " +
        dir + "/diff_start.S " + dir + "/diff_runner.c " + (ref.folder / "sequences.S").string() + " -o " + prog;
    ref.error = run_command(build);
    if (!ref.error.empty()) return ref;
    std::string out_path = (ref.folder / "out.bin").string();
    ref.error = run_command("qemu-arm -cpu arm1176 " + prog + " > " + out_path);
    if (!ref.error.empty()) return ref;
    std::ifstream in(out_path, std::ios::binary);
    ref.out.resize(seqs.size() * out_words);
    in.read(reinterpret_cast<char*>(ref.out.data()), std::streamsize(ref.out.size() * 4));
    if (u64(in.gcount()) != ref.out.size() * 4) ref.error = "qemu-arm's output is short";
    return ref;
}

std::string disassembly(const fs::path& folder, u32 start, u32 length) {
    fs::path listing = folder / "listing.txt";
    std::string cmd = "arm-none-eabi-objdump -d --start-address=0x" + hex(start) + " --stop-address=0x" +
                      hex(start + length) + " " + (folder / "runner").string() + " > " + listing.string();
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream in(listing);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- The interpreter's run

struct Result {
    u32 regs[15];
    u32 flags;
    u32 vfp[vfp_words];
    u8 scratch[scratch_bytes];
    std::string error;
};

constexpr u32 end_svc = 0x5E;  // planted after a sequence to end interp_run's stretch

Result run_interpreter(const Sequence& s, u32 slot, bool as_stretch) {
    Result res{};
    u32 start = sequence_base + slot * sequence_slot;
    u32 width = s.thumb ? 2 : 4;
    for (size_t i = 0; i < s.code.size(); i++) {
        if (s.thumb)
            guest_mem_write16(nullptr, start + u32(i) * 2, s.code[i]);
        else
            guest_mem_write32(nullptr, start + u32(i) * 4, s.code[i]);
    }
    u32 end = start + u32(s.code.size()) * width;
    if (s.thumb)
        guest_mem_write16(nullptr, end, 0xDF00 | end_svc);
    else
        guest_mem_write32(nullptr, end, 0xEF000000 | end_svc);
    u32 seed = s.state[17] | 1;
    for (u32 j = 0; j < scratch_bytes / 4; j++) guest_mem_write32(nullptr, scratch_base + j * 4, xorshift32(&seed));
    CpuContext ctx{};
    for (u32 r = 0; r < 15; r++) ctx.r[r] = s.state[r];
    ctx.r[15] = start;
    ctx.thumb = s.thumb;
    ctx.mode = 16;
    u32 f = s.state[16];
    ctx.flag_n = f >> 31;
    ctx.flag_z = (f >> 30) & 1;
    ctx.flag_c = (f >> 29) & 1;
    ctx.flag_v = (f >> 28) & 1;
    ctx.flag_q = (f >> 27) & 1;
    ctx.ge = (f >> 16) & 15;
    std::memcpy(ctx.s, s.state + state_vfp, sizeof ctx.s);
    ctx.fpscr = s.state[state_vfp + 32];
    // The guest's control word, as the run loop installs it, while the sequence runs.
    const plat::FpControl host = plat::fp_control_get();
    plat::fp_control_set(plat::fp_control_with(host, plat::FpRounding((ctx.fpscr >> 22) & 3), (ctx.fpscr >> 24) & 1));
    int r = 0;
    if (as_stretch) {
        u64 ran = 0;
        r = interp_run(&ctx, 4 * s.code.size() + 8, &ran);
        if (r == 1 && ctx.svc_number == end_svc && ctx.r[15] == end + width) {
            r = 0;
            ctx.r[15] = end;
        }
    } else {
        for (u32 steps = 0; ctx.r[15] != end && r == 0; steps++) {
            if (steps > s.code.size() || ctx.thumb != u32(s.thumb) || ctx.r[15] < start || ctx.r[15] > end) break;
            r = interp_step(&ctx);
        }
    }
    plat::fp_control_set(host);
    const char* entry = as_stretch ? "interp_run" : "interp_step";
    if (r != 0) {
        res.error = std::string(entry) + " answered " + std::to_string(r) + " at " + hex(ctx.r[15]);
        return res;
    }
    if (ctx.r[15] != end || ctx.thumb != u32(s.thumb)) {
        res.error = std::string(entry) + " left the sequence at " + hex(ctx.r[15]);
        return res;
    }
    for (u32 i = 0; i < 15; i++) res.regs[i] = ctx.r[i];
    res.flags =
        ctx.flag_n << 31 | ctx.flag_z << 30 | ctx.flag_c << 29 | ctx.flag_v << 28 | ctx.flag_q << 27 | ctx.ge << 16;
    std::memcpy(res.vfp, ctx.s, sizeof ctx.s);
    res.vfp[32] = ctx.fpscr;
    std::memcpy(res.scratch, guest_mem_base + scratch_base, scratch_bytes);
    return res;
}

bool single_nan(u32 v) {
    return (v & 0x7F800000) == 0x7F800000 && (v & 0x007FFFFF) != 0;
}
bool double_nan(u32 lo, u32 hi) {
    return (hi & 0x7FF00000) == 0x7FF00000 && ((hi & 0xFFFFF) != 0 || lo != 0);
}

// With flush-to-zero the host flushes a result that is tiny after rounding,
// the guest one that is tiny before: a result just below the smallest normal
// number that rounds up to it is that number here, and zero under qemu-arm.
bool flushed_after_rounding(u64 ours, u64 theirs, u64 sign, u64 smallest_normal) {
    return (ours & ~sign) == smallest_normal && theirs == (ours & sign);
}

// VFP register i agrees: the same bits, or (in an arithmetic class) NaNs in
// both, or the flush above, as the single or the double it belongs to.
bool vfp_agrees(const u32* a, const u32* b, u32 i, u32 layout, bool arith_rules, bool flush) {
    if (a[i] == b[i]) return true;
    if (!arith_rules) return false;
    switch (vfp_kind(layout, i)) {
    case kind_single:
        return (single_nan(a[i]) && single_nan(b[i])) ||
               (flush && flushed_after_rounding(a[i], b[i], 0x80000000, 0x00800000));
    case kind_int: return false;
    default: {
        u32 lo = i & ~1u;
        u64 ours = u64(a[lo + 1]) << 32 | a[lo], theirs = u64(b[lo + 1]) << 32 | b[lo];
        return (double_nan(a[lo], a[lo + 1]) && double_nan(b[lo], b[lo + 1])) ||
               (flush && flushed_after_rounding(ours, theirs, u64(1) << 63, u64(1) << 52));
    }
    }
}

std::string compare(const Result& res, const u32* ref, bool arith_rules, u32 layout, bool flush) {
    if (!res.error.empty()) return res.error;
    std::string diff;
    for (u32 r = 0; r < 15; r++)
        if (res.regs[r] != ref[r])
            diff += " r" + std::to_string(r) + " " + hex(res.regs[r]) + " (qemu " + hex(ref[r]) + ")";
    if (res.flags != (ref[16] & flag_bits))
        diff += " flags " + hex(res.flags) + " (qemu " + hex(ref[16] & flag_bits) + ")";
    const u32* ref_vfp = ref + out_vfp;
    for (u32 i = 0; i < 32; i++)
        if (!vfp_agrees(res.vfp, ref_vfp, i, layout, arith_rules, flush))
            diff += " s" + std::to_string(i) + " " + hex(res.vfp[i]) + " (qemu " + hex(ref_vfp[i]) + ")";
    if ((res.vfp[32] ^ ref_vfp[32]) & fpscr_compared)
        diff += " fpscr " + hex(res.vfp[32]) + " (qemu " + hex(ref_vfp[32]) + ")";
    if (std::memcmp(res.scratch, ref + out_scratch, scratch_bytes) != 0) {
        const u8* q = reinterpret_cast<const u8*>(ref + out_scratch);
        for (u32 i = 0; i < scratch_bytes; i++)
            if (res.scratch[i] != q[i]) {
                diff += " scratch+" + std::to_string(i) + " " + std::to_string(res.scratch[i]) + " (qemu " +
                        std::to_string(q[i]) + ")";
                break;
            }
    }
    return diff;
}

u32 env_u32(const char* name, u32 fallback) {
    const char* v = std::getenv(name);
    return v && *v ? u32(std::strtoul(v, nullptr, 0)) : fallback;
}

void run_class(const Class& cls) {
    ASSERT_EQ(guest_mem_reserve(), 0);
    guest_mem_commit(sequence_base, batch_sequences * sequence_slot);
    guest_mem_commit(scratch_base, scratch_bytes);
    u32 batches = env_u32("TDW_INTERP_DIFF_BATCHES", 0);
    u64 first_seed = batches ? env_u32("TDW_INTERP_DIFF_SEED", 1) : cls.seed;
    if (!batches) batches = 1;
    for (u32 batch = 0; batch < batches; batch++) {
        u64 seed = first_seed + batch;
        Rng rng{seed * 0x9E3779B97F4A7C15ull + 0x1234567};
        std::vector<Sequence> seqs;
        for (u32 i = 0; i < batch_sequences; i++) seqs.push_back(make_sequence(cls, rng, i));
        Reference ref = run_under_qemu(seqs, cls.name);
        ASSERT_TRUE(ref.error.empty()) << ref.error;
        int failures = 0;
        for (u32 i = 0; i < batch_sequences; i++) {
            bool flush = (seqs[i].state[state_vfp + 32] >> 24) & 1;
            std::string diff;
            for (bool as_stretch : {false, true}) {
                Result res = run_interpreter(seqs[i], i, as_stretch);
                std::string d = compare(res, &ref.out[i * out_words], cls.arith_rules, layout_of(i), flush);
                if (!d.empty()) diff += std::string(as_stretch ? " [interp_run]" : " [interp_step]") + d;
            }
            if (diff.empty()) continue;
            failures++;
            if (failures <= 3) {
                u32 start = sequence_base + i * sequence_slot;
                std::string start_state;
                if (cls.vfp) {
                    const u32* v = seqs[i].state + state_vfp;
                    start_state = "at the start: fpscr " + hex(v[32]);
                    for (u32 k = 0; k < 32; k++) start_state += (k % 8 ? " " : "\n    ") + hex(v[k]);
                    start_state += "\n";
                }
                ADD_FAILURE() << cls.name << " seed " << seed << " sequence " << i << ":" << diff << "\n"
                              << start_state
                              << disassembly(ref.folder, start, u32(seqs[i].code.size()) * (seqs[i].thumb ? 2 : 4));
            }
        }
        EXPECT_EQ(failures, 0) << cls.name << " seed " << seed << ": sequences that differ";
        if (failures == 0) fs::remove_all(ref.folder);
    }
}

}  // namespace

class InterpDiff : public ::testing::TestWithParam<Class> {};

TEST_P(InterpDiff, AgreesWithQemu) {
    run_class(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Classes, InterpDiff, ::testing::ValuesIn(classes),
                         [](const ::testing::TestParamInfo<Class>& info) { return std::string(info.param.name); });
