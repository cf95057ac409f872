// The interpreter against qemu-arm: random sequences of valid instructions,
// class by class, run once as a static ARM program under qemu-arm and once
// through interp_step from the same start state; registers, flags and the
// scratch area must agree afterwards.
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
//   an exception return, refused here; qemu-arm returns from an exception.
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

#include "guest/guest_mem.h"
#include "guest/interp.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 sequence_base = 0x00200000;
// Bytes from one sequence's start to the next. The longest code is 12 ARM words and the exit
// branch, 52 bytes; 300 slots end at 0x24B000, below the scratch area.
constexpr u32 sequence_slot = 0x400;
constexpr u32 scratch_base = 0x00300000;
constexpr u32 scratch_bytes = 1024;
constexpr u32 state_words = 18;  // r0-r14, entry, flags, scratch seed
// Per sequence: r0-r14, a word at index 15 that compare does not read, the flags at index 16 and
// the scratch area from index 17 on, 17 + 256 = 273 words.
constexpr u32 out_words = 17 + scratch_bytes / 4;
constexpr u32 flag_bits = 0xF80F0000;  // N Z C V Q and GE
constexpr u32 batch_sequences = 300;
constexpr u32 arm_length = 12;    // instructions
constexpr u32 thumb_length = 20;  // halfwords

// ---- Random numbers

struct Rng {
    // Must not be zero: a zero state stays zero through the three shifts, and every draw would be
    // 0.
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
    static const u32 edges[] = {0, 1, 2, 31, 32, 33, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFF8000, 0x00008000};
    // A quarter edge values, a quarter 0 to 63 (shift amounts on both sides of 32) and half any
    // 32-bit value.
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
    u32 start;        // the sequence's address
    u32 count;        // its length in instructions (ARM) or halfwords (Thumb)
    // The Sequence's own vector: pushing a word both emits it and moves index() on.
    std::vector<u32>& code;
    u32 pinned = 0;   // registers that nothing may write: their values are known
    // What each pinned register will hold when execution reaches the current position. The memory
    // generators update it with every write-back, so the next address is known while the code is
    // being written. It means nothing for registers that are not pinned.
    u32 value[16] = {};
    // Position count, the end of the sequence, is a target too, hence the extra entry. The
    // initializer reads count, so count must stay declared before it.
    std::vector<bool> targeted = std::vector<bool>(count + 1);  // positions a branch goes to

    // A forward branch target from position i + skip on (at most the end).
    u32 target_from(u32 skip) {
        // Draws from index() + skip to count, both included: at index 4 of 12 with skip 1, from 5
        // to 12. skip must not exceed left(), or the range is empty or wraps.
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
        // Draws again until a register is free, so at least one below top must stay unpinned; the
        // memory classes pin two of them.
        for (;;) {
            u32 r = rng.below(top);
            if (!(pinned & (1u << r))) return r;
        }
    }
    u32 rreg() { return rng.below(thumb ? 8 : 15); }
    // At least two in three are AL (14). 15 is never drawn, as it selects the unconditional
    // instructions and is not a condition.
    u32 cond() { return rng.one_in(3) ? rng.below(15) : 14; }
    // A free register other than the given ones.
    u32 wreg_not(u32 a, u32 b = 99, u32 c = 99) {
        // The default 99 matches no register, so an argument left out excludes nothing.
        for (;;) {
            u32 r = wreg();
            if (r != a && r != b && r != c) return r;
        }
    }
};

using GenFn = void (*)(Gen& g);

// ---- ARM encodings

u32 arm_operand2(Gen& g, bool allow_register_shift) {
    // An 8-bit immediate with a rotate, a register shifted by a constant, or a register shifted by
    // a register. A constant of 0 is kept in on purpose of range: for LSR and ASR it means 32, for
    // ROR it means RRX.
    switch (g.rng.below(allow_register_shift ? 3 : 2)) {
    case 0: return 1u << 25 | g.rng.below(16) << 8 | g.rng.below(256);
    case 1: return g.rng.below(32) << 7 | g.rng.below(4) << 5 | g.rreg();
    default: return g.rreg() << 8 | g.rng.below(4) << 5 | 0x10 | g.rreg();
    }
}

// Rd comes from wreg and is never r15, so the S forms drawn here only set flags and are no
// exception return.
void arm_dp(Gen& g) {
    u32 opc = g.rng.below(16);
    // TST, TEQ, CMP and CMN exist only with S set; with S clear the same opcodes encode other
    // instructions, such as MRS and BX.
    bool compare = opc >= 8 && opc <= 11;
    u32 s = compare ? 1 : g.rng.below(2);
    u32 rn = (opc == 13 || opc == 15) ? 0 : g.rreg();
    u32 rd = compare ? 0 : g.wreg();
    g.code.push_back(g.cond() << 28 | opc << 21 | s << 20 | rn << 16 | rd << 12 | arm_operand2(g, true));
}

void arm_multiply(Gen& g) {
    u32 c = g.cond() << 28;
    u32 rd = g.wreg(), rn = g.rreg(), rs = g.rreg(), rm = g.rreg();
    // A long multiply whose two result registers are the same is unpredictable, so the low half
    // gets a register other than rd.
    u32 lo = g.wreg_not(rd);
    u32 s = g.rng.below(2) << 20;
    u32 w;
    switch (g.rng.below(17)) {
    case 0: w = 0x00000090 | s | rd << 16 | rs << 8 | rm; break;
    case 1: w = 0x00200090 | s | rd << 16 | rn << 12 | rs << 8 | rm; break;
    case 2: w = 0x00400090 | rd << 16 | lo << 12 | rs << 8 | rm; break;
    case 3: case 4: case 5: case 6:
        // The two random bits choose UMULL, UMLAL, SMULL or SMLAL. Four cases of the switch lead
        // here, so each of them comes up about as often as MUL does.
        w = (0x00800090 + (g.rng.below(4) << 21)) | s | rd << 16 | lo << 12 | rs << 8 | rm;
        break;
    case 7: w = 0x016F0F10 | rd << 12 | rm; break;
    case 8: case 9: w = 0x01000050 | g.rng.below(4) << 21 | rn << 16 | rd << 12 | rm; break;
    case 10: case 11: w = 0x01000080 | rd << 16 | rn << 12 | rs << 8 | g.rng.below(4) << 5 | rm; break;
    case 12: w = 0x01200080 | rd << 16 | rn << 12 | rs << 8 | g.rng.below(2) << 6 | rm; break;
    case 13: w = 0x012000A0 | rd << 16 | rs << 8 | g.rng.below(2) << 6 | rm; break;
    case 14: w = 0x01400080 | rd << 16 | lo << 12 | rs << 8 | g.rng.below(4) << 5 | rm; break;
    case 15: w = 0x01600080 | rd << 16 | rs << 8 | g.rng.below(4) << 5 | rm; break;
    // arm_dp draws its own condition and pushes its own word, so this returns instead of pushing a
    // second one.
    default: arm_dp(g); return;
    }
    g.code.push_back(c | w);
}

void arm_media(Gen& g) {
    u32 c = g.cond() << 28;
    u32 rd = g.wreg(), rn = g.rreg(), rs = g.rreg(), rm = g.rreg();
    u32 lo = g.wreg_not(rd);
    // The gaps in these tables are values with no instruction behind them: 0 and 4 as prefixes, 5
    // and 6 as parallel operations, 9 and 0xD as extends.
    static const u32 prefixes[] = {1, 2, 3, 5, 6, 7};
    static const u32 parallel_ops[] = {0, 1, 2, 3, 4, 7};
    static const u32 extends[] = {0x8, 0xA, 0xB, 0xC, 0xE, 0xF};
    u32 w;
    switch (g.rng.below(16)) {
    case 0: case 1: case 2:
        w = 0x06000F10 | prefixes[g.rng.below(6)] << 20 | rn << 16 | rd << 12 | parallel_ops[g.rng.below(6)] << 5 | rm;
        break;
    case 3: w = 0x06800010 | g.rng.below(2) << 6 | rn << 16 | rd << 12 | g.rng.below(32) << 7 | rm; break;
    case 4:
        w = (g.rng.below(2) ? 0x06E00010 : 0x06A00010) | g.rng.below(32) << 16 | rd << 12 | g.rng.below(32) << 7 |
            g.rng.below(2) << 6 | rm;
        break;
    case 5: w = (g.rng.below(2) ? 0x06E00F30 : 0x06A00F30) | g.rng.below(16) << 16 | rd << 12 | rm; break;
    case 6: case 7:
        // 15 in the Rn field selects the form without an addend, SXTB instead of SXTAB. rreg never
        // returns 15, so it has to be put in by hand; the accumulator field of the multiplies
        // below works the same way.
        w = 0x06000070 | extends[g.rng.below(6)] << 20 | (g.rng.below(2) ? 15 : rn) << 16 | rd << 12 |
            g.rng.below(4) << 10 | rm;
        break;
    case 8: {
        static const u32 revs[] = {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0};
        w = revs[g.rng.below(3)] | rd << 12 | rm;
        break;
    }
    // SEL picks each byte by the GE flags, so it also checks, inside a sequence, what the parallel
    // adds and subtracts before it left there.
    case 9: w = 0x06800FB0 | rn << 16 | rd << 12 | rm; break;
    case 10: w = 0x07800010 | rd << 16 | (g.rng.below(2) ? 15 : rn) << 12 | rs << 8 | rm; break;
    case 11: case 12:
        w = (g.rng.below(2) ? 0x07000050 : 0x07000010) | rd << 16 | (g.rng.below(3) ? rn : 15) << 12 | rs << 8 |
            g.rng.below(2) << 5 | rm;
        break;
    case 13: w = (g.rng.below(2) ? 0x07400050 : 0x07400010) | rd << 16 | lo << 12 | rs << 8 | g.rng.below(2) << 5 | rm; break;
    case 14: {  // SMMUL and SMMLA (no accumulator for SMMUL), SMMLS
        bool subtract = g.rng.below(2);
        // 15 as the accumulator turns SMMLA into SMMUL, but SMMLS has no such form, so a
        // subtraction takes rn every time.
        w = (subtract ? 0x075000D0 : 0x07500010) | rd << 16 | (subtract || g.rng.below(3) ? rn : 15) << 12 |
            rs << 8 | g.rng.below(2) << 5 | rm;
        break;
    }
    default: arm_dp(g); return;
    }
    g.code.push_back(c | w);
}

void arm_status(Gen& g) {
    u32 c = g.cond() << 28;
    // Field masks of MSR: 8 is the byte with N Z C V Q, 4 the byte with GE, 12 both. The control
    // byte is never selected, so a sequence cannot ask for another mode or state.
    static const u32 masks[] = {8, 4, 12};
    switch (g.rng.below(6)) {
    case 0: g.code.push_back(c | 0x0120F000 | masks[g.rng.below(3)] << 16 | g.rreg()); break;
    case 1: g.code.push_back(c | 0x0320F000 | masks[g.rng.below(3)] << 16 | g.rng.below(16) << 8 | g.rng.below(256)); break;
    case 2: g.code.push_back(c | 0x010F0000 | g.wreg() << 12); break;
    // Multiplies and media instructions are mixed in because some of them set Q and GE, which the
    // MRS and MSR around them then read or replace.
    case 3: arm_multiply(g); break;
    case 4: arm_media(g); break;
    default: arm_dp(g); break;
    }
}

// A free register's arithmetic, to keep the values in a memory sequence moving.
void arm_filler(Gen& g) {
    u32 opc = g.rng.below(16);
    // The compares need S set, and S is drawn freely below, so they become ADD.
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
    // Pinned before the index register is drawn, so wreg cannot return the same register again.
    g.pinned |= 1u << base;
    // From the middle of the area, the largest scaled index (60 << 2 = 240) fits in both
    // directions. Once write-back has moved the base this no longer holds, which is why arm_memory
    // checks each address.
    g.value[base] = scratch_base + 512;
    u32 index = g.wreg();
    g.pinned |= 1u << index;
    // 0 to 60, below scratch_base: pinned_base and pinned_index tell the two registers apart by
    // value alone.
    g.value[index] = g.rng.below(16) * 4;
}

// In Thumb state sp is pinned with a scratch address as well, but the base is one of r0-r7 and the
// search goes upwards, so the base is found first. The 0 at the end is reached only when nothing
// is pinned, which the memory classes rule out.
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

bool in_scratch(u32 address, u32 size) { return address >= scratch_base && address + size <= scratch_base + scratch_bytes; }
// A written-back base stays word-aligned, for the word and block transfers after it.
bool base_fits(u32 address) { return address >= scratch_low && address <= scratch_high && (address & 3) == 0; }

// Draws an instruction, works out from the tracked base which bytes it will touch, and draws again
// if they leave the scratch area or the base would move too far. kind stays the same through the
// attempts; after 20 misses a filler takes the slot, so one instruction is pushed on every path.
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
        // Post-indexing (P = 0) writes back by itself. Setting W as well would encode something
        // else, LDRT and its relatives for the word and byte forms, so W follows wb only when P is
        // set.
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
            // A pre-indexed access uses the moved address, a post-indexed one the old base. With
            // the base at +512 and an offset of 16 upwards, the access is at +528 or +512, and a
            // write-back leaves +528 both times.
            u32 moved = up ? bv + off : bv - off;
            u32 address = p ? moved : bv;
            u32 size = byte ? 1 : 4;
            if (!in_scratch(address, size) || (writes_back && !base_fits(moved))) continue;
            // A load must not overwrite the base, and a write-back with the base as Rt is
            // unpredictable. A plain store may take any register, the base and index included.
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
            // With L clear, SH 2 is LDRD and SH 3 is STRD, so the L bit does not tell load from
            // store for the doublewords.
            bool dual = !load && sh >= 2;
            u32 size = dual ? 8 : sh == 2 && load ? 1 : 2;
            bool reg = g.rng.below(3) == 0;
            bool any_alignment = size == 1 || (size == 2 && !writes_back && g.rng.one_in(3));
            // Every choice stays within the 8-bit offset field: at most 127 for any alignment, 62
            // for halfwords and 124 for doublewords, which keep to word steps.
            u32 off = reg ? g.value[x] : (any_alignment ? g.rng.below(128) : g.rng.below(32) * (dual ? 4 : 2));
            u32 moved = up ? bv + off : bv - off;
            u32 address = p ? moved : bv;
            if (!in_scratch(address, size) || (writes_back && !base_fits(moved))) continue;
            u32 rt;
            if (dual) {
                // An even register from r0 to r12, as the pair needs; its second half is r13 at
                // most, so r15 is never loaded or stored.
                rt = g.rng.below(7) * 2;
                bool loads = sh == 2;
                // Shifting by rt brings both registers of the pair to the lowest two bits: for rt
                // = 4 this tests r4 and r5. An LDRD into either of them would lose a tracked
                // value.
                if (loads && ((g.pinned >> rt) & 3)) continue;
                if (writes_back && (rt == b || rt + 1 == b)) continue;
            } else {
                rt = load || writes_back ? g.wreg_not(b) : g.rreg();
            }
            if (writes_back) c = 14u << 28;
            // The immediate is split into two nibbles: 0x5C becomes 5 in bits 11-8 and 0xC in bits
            // 3-0. Bit 22 marks the immediate form.
            u32 offset_bits = reg ? x : (1u << 22 | (off & 0xF0) << 4 | (off & 0xF));
            g.code.push_back(c | mode_bits | u32(load) << 20 | b << 16 | rt << 12 | 0x90 | sh << 5 | offset_bits);
            if (writes_back) g.value[b] = moved;
            return;
        }
        if (kind == 6) {  // SWP, SWPB
            u32 rt = g.wreg_not(b), rm = g.rreg();
            // SWP is unpredictable if the base is also Rt or Rm. rt is already known to differ
            // from the base, so it stands in.
            if (rm == b) rm = rt;
            g.code.push_back(c | 0x01000090 | g.rng.below(2) << 22 | b << 16 | rt << 12 | rm);
            return;
        }
        // LDM, STM
        bool load = g.rng.below(2);
        u32 list = 0;
        u32 n = 1 + g.rng.below(6);
        // The same register may be drawn twice, so the list can be shorter than n; the byte count
        // below comes from the list, not from n.
        for (u32 i = 0; i < n; i++) list |= 1u << (load ? g.wreg() : g.rreg());
        // A loaded base would lose its tracked value, and a base in the list together with
        // write-back has no dependable result. Only a store without write-back may keep it. Pinned
        // registers go from the load list next, and an empty list is no valid instruction, so that
        // draws again.
        if (wb || load) list &= ~(1u << b);
        if (load) list &= ~g.pinned;
        if (!list) continue;
        u32 bytes = u32(__builtin_popcount(list)) * 4;
        u32 mode = g.rng.below(4);  // P, U
        // The lowest address touched, for DA, IA, DB and IB in this order. With the base at +512
        // and three registers, DA covers +504 to +515 and DB +500 to +511.
        u32 first = mode == 0 ? bv - bytes + 4 : mode == 1 ? bv : mode == 2 ? bv - bytes : bv + 4;
        u32 moved = (mode & 1) ? bv + bytes : bv - bytes;
        // The base moves by whole words here and stays aligned, so only its range is checked.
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
        // This case is about r15 as Rn, which MOV and MVN do not have; they and the compares
        // become SUB.
        if ((opc >= 8 && opc <= 11) || opc == 13 || opc == 15) opc = 2;
        g.code.push_back(c | opc << 21 | g.rng.below(2) << 20 | 15u << 16 | g.wreg() << 12 | arm_operand2(g, false));
        return;
    }
    case 1: {  // with r15 as Rm
        u32 opc = g.rng.below(16);
        if (opc >= 8 && opc <= 11) opc = 4;
        u32 rn = (opc == 13 || opc == 15) ? 0 : g.rreg();
        g.code.push_back(c | opc << 21 | g.rng.below(2) << 20 | rn << 16 | g.wreg() << 12 |
                         g.rng.below(32) << 7 | g.rng.below(4) << 5 | 15);
        return;
    }
    case 2: case 3: {  // a load relative to r15 from inside the sequence
        // The data loaded is the sequence's own code, which is the same in both runs. From index 5
        // to the word at index 2 the offset is 8 - (20 + 8) = -20, written as U clear and
        // magnitude 20.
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
        // No range check is needed: this class never moves the base from +512, and the offset is
        // at most 124. The stored value is seen when the scratch areas are compared.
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
    case 0: case 1: {  // B, BL forward (at most to the end)
        u32 target = g.target_from(1);
        u32 link = g.rng.below(2);
        // r15 reads two instructions ahead: from index 3 to 7 the field is 2. A branch to the very
        // next instruction gives -1, which the mask cuts to 24 bits.
        g.code.push_back(c | 0x0A000000 | link << 24 | ((target - i - 2) & 0xFFFFFF));
        return;
    }
    case 2:
        if (g.pair_fits()) {  // ADD r, pc, #k; BX r or BLX r, forward
            // With skip 2 the target lies behind the pair, so the ADD's offset is never negative;
            // at most it is (12 - 0 - 2) * 4 = 40.
            u32 target = g.target_from(2);
            u32 r = g.wreg();
            g.code.push_back(0xE28F0000 | r << 12 | (target - i - 2) * 4);
            // The address is a multiple of 4, so bit 0 is clear and the sequence stays in ARM
            // state. If the condition fails, execution goes on with the next slot.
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
    // Only 0 to 2, the immediate shifts LSL, LSR and ASR; 3 in these bits is the add and subtract
    // form of the next case.
    case 0: case 1: g.code.push_back(g.rng.below(3) << 11 | g.rng.below(32) << 6 | rm << 3 | rd); return;
    case 2: g.code.push_back(0x1800 | g.rng.below(4) << 9 | g.rng.below(8) << 6 | rn << 3 | rd); return;
    case 3: g.code.push_back(0x2000 | g.rng.below(4) << 11 | rd << 8 | (g.rng.below(2) ? g.rng.below(256) : g.rng.below(8))); return;
    case 4: case 5: case 6: g.code.push_back(0x4000 | g.rng.below(16) << 6 | rm << 3 | rd); return;
    case 7: {  // high registers (never r15), at least one of them high for CMP
        // r13 is missing as well as r15, so no high-register form here writes sp.
        static const u32 highs[] = {8, 9, 10, 11, 12, 14};
        u32 op = g.rng.below(3);
        u32 hd = g.rng.below(2) ? highs[g.rng.below(6)] : g.wreg();
        u32 hm = g.rng.below(2) ? highs[g.rng.below(6)] : g.rreg();
        if (op == 1 && hd < 8 && hm < 8) hm = 8;
        if (op != 1 && hd < 8 && (g.pinned & (1u << hd))) hd = 8;
        // Rd is split in this encoding: r10 puts its top bit into bit 7 and 2 into bits 2-0. Rm
        // goes in whole.
        g.code.push_back(0x4400 | op << 8 | (hd & 8) << 4 | hm << 3 | (hd & 7));
        return;
    }
    case 8: g.code.push_back(0xB200 | g.rng.below(4) << 6 | rm << 3 | rd); return;
    default: {
        // REV, REV16 and REVSH; the value 2 is none of them.
        static const u32 revs[] = {0, 1, 3};
        g.code.push_back(0xBA00 | revs[g.rng.below(3)] << 6 | rm << 3 | rd);
        return;
    }
    }
}

// Writes nothing but unpinned low registers, so the tracked base, index and sp keep their values.
void thumb_filler(Gen& g) {
    u32 rd = g.wreg(), rm = g.rreg();
    switch (g.rng.below(3)) {
    case 0: g.code.push_back(0x4000 | g.rng.below(16) << 6 | rm << 3 | rd); return;
    case 1: g.code.push_back(0x1800 | g.rng.below(4) << 9 | g.rng.below(8) << 6 | g.rreg() << 3 | rd); return;
    default: g.code.push_back(0x2000 | g.rng.below(4) << 11 | rd << 8 | g.rng.below(256)); return;
    }
}

// Works like arm_memory, but tracks two moving addresses, the base and sp. A continue inside the
// switch goes to the next attempt, which also draws a new kind of instruction.
void thumb_memory(Gen& g) {
    u32 b = pinned_base(g), x = pinned_index(g);
    u32 bv = g.value[b], sp = g.value[13];
    for (int attempt = 0; attempt < 20; attempt++) {
        switch (g.rng.below(11)) {
        case 0: {  // register offset
            u32 op = g.rng.below(8);
            // Operations 0 to 2 are the stores, 3 to 7 the loads, which need a register that may
            // be written. The address needs no check: the base is at most at +896, and an index of
            // 60 and 4 bytes end at +960.
            u32 rt = op >= 3 ? g.wreg() : g.rreg();
            g.code.push_back(0x5000 | op << 9 | x << 6 | b << 3 | rt);
            return;
        }
        case 1: case 2: {  // immediate offset: word, byte, halfword
            u32 kind = g.rng.below(3);
            bool load = g.rng.below(2);
            u32 rt = load ? g.wreg() : g.rreg();
            u32 imm = g.rng.below(32);
            static const u32 bases[] = {0x6000, 0x7000, 0x8000};
            // The field counts in units of the access size. The worst case just fits: base at
            // +896, word offset 31 * 4 = 124 and 4 bytes end at +1024. Raising scratch_high would
            // break this.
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
            // The extra bit adds r14 to a PUSH. In a POP it would load r15 and leave the sequence,
            // so it stays clear.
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
            // The base only moves up in this class, so there is no lower bound to check.
            if (moved > scratch_high) continue;
            g.code.push_back((load ? 0xC800 : 0xC000) | b << 8 | list);
            g.value[b] = moved;
            return;
        }
        case 6: {  // LDR literal from inside the sequence
            u32 pc = g.start + 2 * g.index();
            // Literal loads count from the address + 4 rounded down to a word: at index 5 that is
            // start + 14, rounded to start + 12. From index 18 of 20 on, no whole word of the
            // sequence is left and another kind is drawn.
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
        // Conditions 0 to 13 only: in this encoding 14 is undefined and 15 is SVC.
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
            // BL is two halfwords, carrying the upper and the lower 11 bits of the offset, which
            // counts from the first one's address + 4. Skip 2 keeps it from going negative; at
            // most it is 36 bytes, so the upper part is 0.
            u32 off = (target - i - 2) * 2;
            g.code.push_back(0xF000 | ((off >> 12) & 0x7FF));
            g.code.push_back(0xF800 | ((off >> 1) & 0x7FF));
            return;
        }
        [[fallthrough]];
    default: thumb_alu(g); return;
    }
}

// ---- Classes

struct Class {
    const char* name;
    bool thumb;
    bool memory;  // pins a base and an index register (and sp in Thumb state)
    GenFn gen;
    // Used for the fixed run only; with TDW_INTERP_DIFF_BATCHES set, run_class takes the seed from
    // the environment.
    u64 seed;
};

// GoogleTest finds this function by its name and signature when it prints a parameter; without it
// a Class would show as raw bytes.
void PrintTo(const Class& c, std::ostream* os) { *os << c.name; }

// The names become test names and part of a folder name, so each must be unique and keep to
// letters, digits and underscores.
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
};

// Builds the start state and the code of one slot from the random stream alone, so a seed always
// gives the same sequences. One draw more or less, here or in a generator, changes everything
// generated after it.
Sequence make_sequence(const Class& cls, Rng& rng, u32 slot) {
    Sequence s;
    s.thumb = cls.thumb;
    u32 start = sequence_base + slot * sequence_slot;
    Gen g{rng, cls.thumb, start, cls.thumb ? thumb_length : arm_length, s.code};
    for (u32 r = 0; r < 15; r++) s.state[r] = interesting(rng);
    if (cls.memory) {
        pin_memory_registers(g);
        if (cls.thumb) {
            g.pinned |= 1u << 13;
            g.value[13] = scratch_base + 512;
        }
    }
    // Must come before the generators run: they move g.value along with each write-back, while the
    // start state needs the first values.
    for (u32 r = 0; r < 15; r++)
        if (g.pinned & (1u << r)) s.state[r] = g.value[r];
    while (g.left() > 0) cls.gen(g);
    // Bit 0 marks a Thumb entry in the way BX reads it. run_interpreter does not use this word and
    // works out the address from the slot.
    s.state[15] = start | (cls.thumb ? 1 : 0);
    s.state[16] = rng.next() & flag_bits;
    s.state[17] = rng.next();
    return s;
}

// ---- The qemu-arm run

std::string run_command(const std::string& command) {
    int rc = std::system(command.c_str());
    // rc is what std::system returned, on POSIX a wait status and not the exit code: a command
    // that exits with 1 shows as 256.
    if (rc != 0) return "\"" + command + "\" failed with " + std::to_string(rc);
    return "";
}

std::string hex(u32 v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Writes the instructions as raw numbers, so the assembler cannot choose another encoding for
// them, followed by the start states and the space for the scratch area.
void write_sequences(const std::vector<Sequence>& seqs, const fs::path& path) {
    std::ofstream out(path);
    out << "    .syntax unified\n    .section .sequences, \"ax\"\n";
    for (size_t i = 0; i < seqs.size(); i++) {
        const Sequence& s = seqs[i];
        // Counts from the start of the section, which the linker puts at sequence_base, so slot i
        // gets the address that make_sequence assumed.
        out << "    .org " << i * sequence_slot << "\n";
        if (!s.thumb) {
            out << "    .arm\n";
            for (u32 w : s.code) out << "    .inst 0x" << hex(w) << "\n";
            // Stands at position count, where both the last instruction and the furthest forward
            // branch arrive.
            out << "    b sequence_exit\n";
        } else {
            out << "    .thumb\n";
            // hex gives eight digits, and the last four are the halfword: 00001800 becomes 1800.
            for (u32 h : s.code) out << "    .inst.n 0x" << hex(h).substr(4) << "\n";
            // Back to ARM state from a word-aligned bx pc; the padding changes no flags.
            if (s.code.size() % 2) out << "    .hword 0x46c0\n";
            // In Thumb state pc reads as the address + 4, so the bx skips the filler halfword and
            // lands on the ARM branch, with bit 0 clear to switch the state.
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

// error is empty on success. out then holds out_words words per sequence, in the order of the
// slots, and folder keeps the built program for disassembly.
struct Reference {
    std::string error;
    std::vector<u32> out;
    fs::path folder;
};

Reference run_under_qemu(const std::vector<Sequence>& seqs, const std::string& name) {
    Reference ref;
    // The random number keeps runs of the same class that overlap in time out of each other's
    // folder.
    std::random_device rd;
    ref.folder = fs::temp_directory_path() / ("tdw-interp-diff-" + name + "-" + std::to_string(rd()));
    fs::create_directories(ref.folder);
    write_sequences(seqs, ref.folder / "sequences.S");
    std::string dir = TDW_ARM_TEST_DIR;
    std::string prog = (ref.folder / "runner").string();
    // The two section addresses repeat sequence_base and scratch_base and must change together
    // with them: pinned bases, r15 reads and link values all depend on where code and data sit.
    std::string build = "arm-none-eabi-gcc -march=armv6k -marm -O2 -nostdlib -ffreestanding -static "
                        "-Wl,--no-warn-rwx-segments -Wl,-Ttext=0x10000 "
                        "-Wl,--section-start=.sequences=0x200000 -Wl,--section-start=.scratch=0x300000 " +
                        dir + "/diff_start.S " + dir + "/diff_runner.c " + (ref.folder / "sequences.S").string() +
                        " -o " + prog;
    ref.error = run_command(build);
    if (!ref.error.empty()) return ref;
    std::string out_path = (ref.folder / "out.bin").string();
    ref.error = run_command("qemu-arm -cpu arm1176 " + prog + " > " + out_path);
    if (!ref.error.empty()) return ref;
    // The words are taken as they stand in the file, so the host must use the same byte order as
    // the ARM program.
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
    // Without a listing the failure is still reported, just with no disassembly below it.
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
    u8 scratch[scratch_bytes];
    std::string error;
};

// Writes the sequence and a fresh scratch area into guest memory, sets up the context from the
// start state and steps until r15 reaches the end. A run that goes astray returns early with error
// set, and its registers and flags are then not filled in.
Result run_interpreter(const Sequence& s, u32 slot) {
    Result res{};
    u32 start = sequence_base + slot * sequence_slot;
    u32 width = s.thumb ? 2 : 4;
    for (size_t i = 0; i < s.code.size(); i++) {
        if (s.thumb)
            guest_mem_write16(nullptr, start + u32(i) * 2, s.code[i]);
        else
            guest_mem_write32(nullptr, start + u32(i) * 4, s.code[i]);
    }
    // Bit 0 is forced on because xorshift32 would stay at zero from a zero seed.
    u32 seed = s.state[17] | 1;
    for (u32 j = 0; j < scratch_bytes / 4; j++) guest_mem_write32(nullptr, scratch_base + j * 4, xorshift32(&seed));
    CpuContext ctx{};
    for (u32 r = 0; r < 15; r++) ctx.r[r] = s.state[r];
    ctx.r[15] = start;
    ctx.thumb = s.thumb;
    // User mode, which qemu-arm runs programs in; an MRS copies the mode bits into a register that
    // is compared.
    ctx.mode = 16;
    u32 f = s.state[16];
    ctx.flag_n = f >> 31;
    ctx.flag_z = (f >> 30) & 1;
    ctx.flag_c = (f >> 29) & 1;
    ctx.flag_v = (f >> 28) & 1;
    ctx.flag_q = (f >> 27) & 1;
    ctx.ge = (f >> 16) & 15;
    u32 end = start + u32(s.code.size()) * width;
    for (u32 steps = 0; ctx.r[15] != end; steps++) {
        // Branches only go forward, so a correct run takes no more steps than the sequence has
        // slots. A higher count, a changed state or an r15 outside the sequence means a wrong
        // result, and stopping here avoids running another slot's code or looping forever.
        if (steps > s.code.size() || ctx.thumb != u32(s.thumb) || ctx.r[15] < start || ctx.r[15] > end) {
            res.error = "left the sequence at " + hex(ctx.r[15]);
            return res;
        }
        int r = interp_step(&ctx);
        if (r != 0) {
            res.error = "interp_step answered " + std::to_string(r) + " at " + hex(ctx.r[15]);
            return res;
        }
    }
    for (u32 r = 0; r < 15; r++) res.regs[r] = ctx.r[r];
    // Puts the flags where the status register has them, so the word can be compared with the
    // reference under flag_bits.
    res.flags = ctx.flag_n << 31 | ctx.flag_z << 30 | ctx.flag_c << 29 | ctx.flag_v << 28 | ctx.flag_q << 27 | ctx.ge << 16;
    std::memcpy(res.scratch, guest_mem_base + scratch_base, scratch_bytes);
    return res;
}

// Returns an empty string if the runs agree, otherwise a text with each register that differs, the
// flags and the first differing scratch byte. ref must point to the out_words words of the same
// slot.
std::string compare(const Result& res, const u32* ref) {
    if (!res.error.empty()) return res.error;
    std::string diff;
    for (u32 r = 0; r < 15; r++)
        if (res.regs[r] != ref[r]) diff += " r" + std::to_string(r) + " " + hex(res.regs[r]) + " (qemu " + hex(ref[r]) + ")";
    if (res.flags != (ref[16] & flag_bits)) diff += " flags " + hex(res.flags) + " (qemu " + hex(ref[16] & flag_bits) + ")";
    if (std::memcmp(res.scratch, ref + 17, scratch_bytes) != 0) {
        const u8* q = reinterpret_cast<const u8*>(ref + 17);
        for (u32 i = 0; i < scratch_bytes; i++)
            if (res.scratch[i] != q[i]) {
                diff += " scratch+" + std::to_string(i) + " " + std::to_string(res.scratch[i]) + " (qemu " + std::to_string(q[i]) + ")";
                break;
            }
    }
    return diff;
}

u32 env_u32(const char* name, u32 fallback) {
    const char* v = std::getenv(name);
    // Unset and empty both give the fallback. Base 0 accepts 0x1001 as well as 4097; text that is
    // no number gives 0, which for the batch count means the fixed seed.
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
        // A failure prints this seed. Setting TDW_INTERP_DIFF_SEED to it and
        // TDW_INTERP_DIFF_BATCHES to 1 generates the same batch again, also for a class's fixed
        // seed.
        u64 seed = first_seed + batch;
        // The multiplication spreads neighbouring seeds over all 64 bits; used directly, 1 and 2
        // would start from almost the same state.
        Rng rng{seed * 0x9E3779B97F4A7C15ull + 0x1234567};
        std::vector<Sequence> seqs;
        for (u32 i = 0; i < batch_sequences; i++) seqs.push_back(make_sequence(cls, rng, i));
        Reference ref = run_under_qemu(seqs, cls.name);
        // Leaves the function at the first tool error, before the folder is removed, so the
        // generated source stays there to look at.
        ASSERT_TRUE(ref.error.empty()) << ref.error;
        int failures = 0;
        for (u32 i = 0; i < batch_sequences; i++) {
            Result res = run_interpreter(seqs[i], i);
            std::string diff = compare(res, &ref.out[i * out_words]);
            if (diff.empty()) continue;
            failures++;
            // Only three sequences per batch are printed with their code, as one wrong instruction
            // can fail many of them; the rest are just counted.
            if (failures <= 3) {
                u32 start = sequence_base + i * sequence_slot;
                ADD_FAILURE() << cls.name << " seed " << seed << " sequence " << i << ":" << diff << "\n"
                              << disassembly(ref.folder, start, u32(seqs[i].code.size()) * (seqs[i].thumb ? 2 : 4));
            }
        }
        EXPECT_EQ(failures, 0) << cls.name << " seed " << seed << ": sequences that differ";
        // After a difference the folder stays, with the program and qemu-arm's output in it.
        if (failures == 0) fs::remove_all(ref.folder);
    }
}

}  // namespace

class InterpDiff : public ::testing::TestWithParam<Class> {};

TEST_P(InterpDiff, AgreesWithQemu) { run_class(GetParam()); }

// The last argument names each test after its class, so a filter can pick one class; the default
// would be a bare index.
INSTANTIATE_TEST_SUITE_P(Classes, InterpDiff, ::testing::ValuesIn(classes),
                         [](const ::testing::TestParamInfo<Class>& info) { return std::string(info.param.name); });
