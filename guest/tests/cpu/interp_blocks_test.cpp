// interp_run's blocks of decoded instructions: code changed after a block
// was made is never run stale, whoever changed it and however; budgets that
// end inside a block with side exits count as stepping does; a thread whose
// blocks fill its arena starts again and still runs right; pairs that run
// as one, the second reading the result of the first, loads that run with
// the comparison of their value and its branch, shifts by a register, block
// transfers, indirect jumps through the block they led to last and the
// conditional forms of a division routine give what stepping gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/interp.h"

namespace {

constexpr u32 code = 0x00200000;
constexpr u32 callee = code + 0x800;
constexpr u32 other_callee = code + 0x900;
constexpr u32 data = 0x00280000;
constexpr u32 stop = 0xFFFFFFF0;

class InterpBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_commit(code, 0x80000);
        guest_mem_commit(data, 0x10000);
    }

    static CpuContext at(u32 pc, bool thumb = false) {
        CpuContext c{};
        c.mode = 16;
        c.r[15] = pc;
        c.thumb = thumb;
        c.r[13] = data + 0x8000;
        c.r[14] = stop;
        return c;
    }
    static void arm(u32 address, std::initializer_list<u32> words) {
        for (u32 w : words) {
            guest_mem_write32(nullptr, address, w);
            address += 4;
        }
    }
    static void thumb(u32 address, std::initializer_list<u32> halves) {
        for (u32 h : halves) {
            guest_mem_write16(nullptr, address, h);
            address += 2;
        }
    }
    // ARM BL from one address to another.
    static u32 bl(u32 from, u32 to) { return 0xEB000000 | (((to - from - 8) >> 2) & 0xFFFFFF); }
    // The two halves of a Thumb BL.
    static u32 bl_first(u32 from, u32 to) { return 0xF000 | (((to - from - 4) >> 12) & 0x7FF); }
    static u32 bl_second(u32 from, u32 to) { return 0xF800 | (((to - from - 4) >> 1) & 0x7FF); }
};

bool same(const CpuContext& a, const CpuContext& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// interp_run from ctx, and on a copy interp_step as the run loop stepped
// before stretches (a tick for each instruction but an svc, a refused one
// and one that ended on the stop marker).
struct Ran {
    int result;
    u64 steps;
    CpuContext ctx;
};
Ran by_run(CpuContext ctx, u64 max_steps) {
    Ran r{0, 0, ctx};
    r.result = interp_run(&r.ctx, max_steps, &r.steps);
    return r;
}
Ran by_steps(CpuContext ctx, u64 max_steps) {
    Ran r{0, 0, ctx};
    for (;;) {
        r.result = interp_step(&r.ctx);
        if (r.result != 0 || r.ctx.r[15] == stop) break;
        if (++r.steps >= max_steps) break;
    }
    return r;
}

// interp_run and the stepping from ctx with the budget agree: the result,
// the steps, the registers shown one by one (for a readable failure) and
// the whole context.
void expect_run_as_stepping(const CpuContext& ctx, u64 budget, std::initializer_list<int> shown = {}) {
    const Ran run = by_run(ctx, budget), steps = by_steps(ctx, budget);
    EXPECT_EQ(run.result, steps.result);
    EXPECT_EQ(run.steps, steps.steps);
    for (int r : shown) EXPECT_EQ(run.ctx.r[r], steps.ctx.r[r]) << "r" << r;
    EXPECT_TRUE(same(run.ctx, steps.ctx));
}

}  // namespace

TEST_F(InterpBlocks, AStoreIntoCodeAnotherBlockRanIsSeenWhateverTheStore) {
    // The callee answers 1, is rewritten to answer 2 by a store in the
    // caller, and is called again, all in one stretch.
    constexpr u32 arm_mov1 = 0xE3A00001, arm_mov2 = 0xE3A00002, arm_bx_lr = 0xE12FFF1E;
    constexpr u32 thumb_movs1 = 0x2001, thumb_movs2 = 0x2002, thumb_bx_lr = 0x4770;
    struct Case {
        const char* what;
        bool thumb;
        std::vector<u32> store;  // between the calls (ARM words or Thumb halfwords)
        u32 r1, r3;              // r2 is the callee's address, r4 and r5 its new code
    } cases[] = {
        {"STR", false, {0xE5821000}, arm_mov2, 0},
        {"STRB of the immediate", false, {0xE5C21000}, 0x02, 0},
        {"STRH of the immediate", false, {0xE1C210B0}, 0x0002, 0},
        {"STRD", false, {0xE1C240F0}, 0, 0},
        {"STM", false, {0xE8820030}, 0, 0},
        {"STMDB with writeback", false, {0xE9230030}, 0, callee + 8},
        {"VSTR", false, {0xED820A00}, 0, 0},
        {"VSTM", false, {0xEC820A02}, 0, 0},
        {"SWP", false, {0xE1023091}, arm_mov2, 0},
        {"LDREX and STREX", false, {0xE1923F9F, 0xE1827F91}, arm_mov2, 0},
        {"Thumb STR", true, {0x6011}, thumb_bx_lr << 16 | thumb_movs2, 0},
        {"Thumb STRH", true, {0x8011}, thumb_movs2, 0},
        {"Thumb STRB", true, {0x7011}, 0x02, 0},
        {"Thumb STR with a register offset", true, {0x50D1}, thumb_bx_lr << 16 | thumb_movs2, 0},
        {"Thumb STMIA", true, {0xC210}, 0, 0},
        {"Thumb PUSH", true, {0xB410}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = at(code, c.thumb);
        if (!c.thumb) {
            arm(callee, {arm_mov1, arm_bx_lr});
            arm(code, {bl(code, callee), 0xE1A06000});  // BL callee; MOV r6, r0
            u32 a = code + 8;
            for (u32 w : c.store) arm(a, {w}), a += 4;
            arm(a, {bl(a, callee), 0xEF000001});  // BL callee; SVC 1
            ctx.r[4] = arm_mov2;
            ctx.r[5] = arm_bx_lr;
            u32 s0 = arm_mov2, s1 = arm_bx_lr;
            std::memcpy(&ctx.s[0], &s0, 4);
            std::memcpy(&ctx.s[1], &s1, 4);
        } else {
            thumb(callee, {thumb_movs1, thumb_bx_lr});
            thumb(code, {bl_first(code, callee), bl_second(code, callee), 0x0006});  // BL callee; MOVS r6, r0
            u32 a = code + 6;
            for (u32 h : c.store) thumb(a, {h}), a += 2;
            thumb(a, {bl_first(a, callee), bl_second(a, callee), 0xDF01});  // BL callee; SVC 1
            ctx.r[4] = thumb_bx_lr << 16 | thumb_movs2;
            ctx.r[13] = callee + 4;  // PUSH {r4} writes the callee's word
        }
        ctx.r[1] = c.r1;
        ctx.r[2] = callee;
        ctx.r[3] = c.r3;
        u64 steps = 0;
        ASSERT_EQ(interp_run(&ctx, 1000, &steps), 1);
        EXPECT_EQ(ctx.r[6], 1u);
        EXPECT_EQ(ctx.r[0], 2u);
    }
}

// A store that begins in the 8 bytes before a block, in the line before the
// block's own (the block starts on a 256-byte boundary), and reaches over
// into its first instruction: unaligned STR and STRH, and STRD from a word
// boundary, in ARM and Thumb code.
TEST_F(InterpBlocks, AStoreThatBeginsBeforeABlockAndReachesIntoItIsSeen) {
    constexpr u32 arm_mov1 = 0xE3A00001, arm_mov2 = 0xE3A00002, arm_bx_lr = 0xE12FFF1E;
    constexpr u32 thumb_movs1 = 0x2001, thumb_bx_lr = 0x4770;
    static_assert(other_callee % 256 == 0, "the block begins a line");
    struct Case {
        const char* what;
        bool thumb;
        u32 store;  // STR/STRH/STRD r1 (r4 and r5 for STRD), [r2]
        u32 from;   // how many bytes before the block it begins
        u32 r1, r4, r5;
    } cases[] = {
        {"unaligned STR", false, 0xE5821000, 3, 0x02000000, 0, 0},
        {"unaligned STR, two bytes in", false, 0xE5821000, 2, 0x00020000, 0, 0},
        {"unaligned STRH", false, 0xE1C210B0, 1, 0x0200, 0, 0},
        {"STRD from the word before", false, 0xE1C240F0, 4, 0, 0, arm_mov2},
        {"Thumb unaligned STR", true, 0x6011, 2, 0x2002u << 16, 0, 0},
        {"Thumb unaligned STRH", true, 0x8011, 1, 0x0200, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        arm(other_callee - 8, {0, 0});  // the bytes before the block, written over with zeros
        CpuContext ctx = at(code, c.thumb);
        if (!c.thumb) {
            arm(other_callee, {arm_mov1, arm_bx_lr});
            arm(code, {bl(code, other_callee), 0xE1A06000, c.store});   // BL; MOV r6, r0; the store
            arm(code + 12, {bl(code + 12, other_callee), 0xEF000001});  // BL; SVC 1
        } else {
            thumb(other_callee, {thumb_movs1, thumb_bx_lr});
            thumb(code, {bl_first(code, other_callee), bl_second(code, other_callee), 0x0006, c.store});
            thumb(code + 8, {bl_first(code + 8, other_callee), bl_second(code + 8, other_callee), 0xDF01});
        }
        ctx.r[1] = c.r1;
        ctx.r[2] = other_callee - c.from;
        ctx.r[4] = c.r4;
        ctx.r[5] = c.r5;
        u64 steps = 0;
        ASSERT_EQ(interp_run(&ctx, 1000, &steps), 1);
        EXPECT_EQ(ctx.r[6], 1u);
        EXPECT_EQ(ctx.r[0], 2u) << "the block's first instruction as the store left it";
    }
}

TEST_F(InterpBlocks, AStoreIntoTheSecondHalfOfAThumbCallAlreadyRunIsSeen) {
    // BL callee; ADDS r5, #1; CMP r5, #2; BEQ the svc; STRH r1, [r2] (the
    // BL's second half, now to the other callee); B back to the BL; SVC 1.
    thumb(callee, {0x2001, 0x4770});        // MOVS r0, #1; BX lr
    thumb(other_callee, {0x2003, 0x4770});  // MOVS r0, #3; BX lr
    thumb(code, {bl_first(code, callee), bl_second(code, callee), 0x3501, 0x2D02, 0xD001, 0x8011, 0xE7F8, 0xDF01});
    ASSERT_EQ(bl_first(code, callee), bl_first(code, other_callee));
    CpuContext ctx = at(code, true);
    ctx.r[1] = bl_second(code, other_callee);
    ctx.r[2] = code + 2;
    u64 steps = 0;
    ASSERT_EQ(interp_run(&ctx, 1000, &steps), 1);
    EXPECT_EQ(ctx.r[0], 3u);
    EXPECT_EQ(ctx.r[5], 2u);
}

TEST_F(InterpBlocks, CodeChangedBetweenStretchesIsSeen) {
    // BL callee; SVC 1; BL callee; SVC 2: the callee changes while the
    // thread is in its svc, as the fs service or native code would change it,
    // with a page generation taken for the write and without.
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        arm(callee, {0xE3A00001, 0xE12FFF1E});
        arm(code, {bl(code, callee), 0xEF000001, bl(code + 8, callee), 0xEF000002});
        CpuContext ctx = at(code);
        u64 steps = 0;
        ASSERT_EQ(interp_run(&ctx, 1000, &steps), 1);
        EXPECT_EQ(ctx.r[0], 1u);
        arm(callee, {0xE3A00007});
        if (marked) guest_mem_mark_written(callee, callee + 4);
        ASSERT_EQ(interp_run(&ctx, 1000, &steps), 1);
        EXPECT_EQ(ctx.svc_number, 2u);
        EXPECT_EQ(ctx.r[0], 7u);
    }
}

TEST_F(InterpBlocks, AWriteTheEmulationMarksIsSeenInsideAStretch) {
    // The guest calls the callee, tells another host thread (a word at
    // data), waits for its answer (the word after) and calls the callee
    // again; that thread rewrites the callee meanwhile and marks the write,
    // as the emulation's own writers do. Guest code and that thread share
    // guest memory without a lock, as the GX thread and guest code do: a
    // race by design, which ThreadSanitizer would only report.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "guest memory is shared without a lock on purpose";
#endif
    arm(callee, {0xE3A00001, 0xE12FFF1E});
    arm(code, {bl(code, callee),
               0xE1A06000,  // MOV r6, r0
               0xE5846000,  // STR r6, [r4]
               0xE5945004,  // LDR r5, [r4, #4]
               0xE3550000,  // CMP r5, #0
               0x0AFFFFFC,  // BEQ back to the LDR
               bl(code + 24, callee), 0xEF000001});
    guest_mem_write32(nullptr, data, 0);
    guest_mem_write32(nullptr, data + 4, 0);
    auto* told = reinterpret_cast<u32*>(guest_mem_base + data);
    auto* answer = reinterpret_cast<u32*>(guest_mem_base + data + 4);
    std::thread writer([&] {
        while (__atomic_load_n(told, __ATOMIC_ACQUIRE) == 0) {
        }
        guest_mem_write32(nullptr, callee, 0xE3A00005);  // MOV r0, #5
        guest_mem_mark_written(callee, callee + 4);
        __atomic_store_n(answer, 1, __ATOMIC_RELEASE);
    });
    CpuContext ctx = at(code);
    ctx.r[4] = data;
    u64 steps = 0;
    int r = interp_run(&ctx, u64(1) << 40, &steps);
    writer.join();
    ASSERT_EQ(r, 1);
    EXPECT_EQ(ctx.r[6], 1u);
    EXPECT_EQ(ctx.r[0], 5u);
}

TEST_F(InterpBlocks, AWriteTheEmulationMarksIntoALoopThatIsOneBlockIsSeen) {
    // The guest tells another host thread (a word at data) and spins in a
    // loop that is one block, LDR r5, [r4, #4]; CMP r5, #0; BEQ back, on a
    // word nobody changes; the thread rewrites the LDR as MOV r5, #9 and
    // marks the write, which must end the loop (shared without a lock, as
    // above).
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "guest memory is shared without a lock on purpose";
#endif
    arm(code, {0xE3A06001,  // MOV r6, #1
               0xE5846000,  // STR r6, [r4]
               0xE5945004,  // LDR r5, [r4, #4]
               0xE3550000,  // CMP r5, #0
               0x0AFFFFFC,  // BEQ back to the LDR
               0xEF000001});
    guest_mem_write32(nullptr, data, 0);
    guest_mem_write32(nullptr, data + 4, 0);
    auto* told = reinterpret_cast<u32*>(guest_mem_base + data);
    std::thread writer([&] {
        while (__atomic_load_n(told, __ATOMIC_ACQUIRE) == 0) {
        }
        guest_mem_write32(nullptr, code + 8, 0xE3A05009);
        guest_mem_mark_written(code + 8, code + 12);
    });
    CpuContext ctx = at(code);
    ctx.r[4] = data;
    u64 steps = 0;
    int r = interp_run(&ctx, u64(1) << 32, &steps);  // seconds of spinning, ended by the budget if unseen
    writer.join();
    ASSERT_EQ(r, 1);
    EXPECT_EQ(ctx.r[5], 9u);
}

TEST_F(InterpBlocks, ABudgetThatEndsInsideABlockCountsAsSteppingDoes) {
    struct Case {
        const char* what;
        bool thumb;
        std::initializer_list<u32> code;
    } cases[] = {
        // ADD r0, r0, #1; TST r0, #1; BEQ over the next; ADD r1, r1, #1;
        // ADDNE r2, r2, #1; SUBS r3, r3, #1; BNE back; SVC 2
        {"ARM",
         false,
         {0xE2800001, 0xE3100001, 0x0A000000, 0xE2811001, 0x12822001, 0xE2533001, 0x1AFFFFF8, 0xEF000002}},
        // ADDS r0, #1; LSLS r4, r0, #31; BEQ over the next; ADDS r1, #1;
        // SUBS r3, #1; BNE back; SVC 2
        {"Thumb", true, {0x3001, 0x07C4, 0xD000, 0x3101, 0x3B01, 0xD1F9, 0xDF02}},
        // Flags that the block writes again before any read, which its loop
        // leaves unset: ADDS r0, #1; LSLS r1, r0, #3; SUBS r2, r1, #2; ADCS
        // r3, r2; SUBS r4, #1; BNE back; SVC 2 (the loop runs 5 times).
        {"Thumb, flags written again", true, {0x3001, 0x00C1, 0x1E8A, 0x4153, 0x3C01, 0xD1F9, 0xDF02}},
        // A carry that a flag setter leaves, handed on by one that sets N and
        // Z only, read after it or written again (each carry differs from
        // the one before it on some round): ADDS r0, #1; SUBS r2, r3, #3;
        // MOVS r1, r2; ADCS r5, r1; SUBS r2, r3, #4; MOVS r7, r0; SUBS r3,
        // #1; BNE back; SVC 2
        {"Thumb, a carry handed on", true, {0x3001, 0x1EDA, 0x0011, 0x414D, 0x1F1A, 0x0007, 0x3B01, 0xD1F7, 0xDF02}},
        // The same in ARM code, with ANDS r6, r0, #1 (an immediate without a
        // rotation) handing it on too: ADD r0, r0, #1; SUBS r2, r3, #3; MOVS
        // r1, r2; ADC r5, r5, r1; SUBS r2, r3, #4; ANDS r6, r0, #1; ADC r5,
        // r5, #0; SUBS r3, r3, #1; BNE back; SVC 2
        {"ARM, a carry handed on",
         false,
         {0xE2800001, 0xE2532003, 0xE1B01002, 0xE0A55001, 0xE2532004, 0xE2106001, 0xE2A55000, 0xE2533001, 0x1AFFFFF6,
          0xEF000002}},
        // Each flag setter that runs with its branch, some moved down to it
        // past plain instructions, some kept by what lies between: ADD r0,
        // r0, #1; TST r0, r4; ADD r1, r1, #2; LDR r5, [r13]; BLS over; ADD
        // r2, r2, #1; TST r0, #2; MOV r6, r0, LSL #1; BNE over; ADD r2, r2,
        // #4; CMN r3, #3; BMI over; ADD r2, r2, #8; CMP r0, r4; ADC r7, r7,
        // #0; BEQ over; ADD r1, r1, #16; CMP r3, #3; ADD r3, r3, #1; BGT
        // over; ADD r2, r2, #2; SUBS r3, r3, #2; BNE back; SVC 2
        {"ARM, flag setters with their branches",
         false,
         {0xE2800001, 0xE1100004, 0xE2811002, 0xE59D5000, 0x9A000000, 0xE2822001, 0xE3100002, 0xE1A06080,
          0x1A000000, 0xE2822004, 0xE3730003, 0x4A000000, 0xE2822008, 0xE1500004, 0xE2A77000, 0x0A000000,
          0xE2811010, 0xE3530003, 0xE2833001, 0xCA000000, 0xE2822002, 0xE2533002, 0x1AFFFFE8, 0xEF000002}},
        // Conditional data processing that runs with its own test, each form
        // passing and failing by turns: ADD r0, r0, #1; TST r0, #1; MOVNE
        // r5, #7; MOVEQ r6, r0; ADDNE r7, r7, #3; ADDEQ r8, r8, r0; SUBNE
        // r9, r9, #1; SUBEQ r10, r10, r0; ORRNE r11, r11, #0x10; ANDEQ r12,
        // r0, #15; SUBS r3, r3, #1; BNE back; SVC 2
        {"ARM, conditional data processing",
         false,
         {0xE2800001, 0xE3100001, 0x13A05007, 0x01A06000, 0x12877003, 0x00888000, 0x12499001, 0x004AA000, 0x138BB010,
          0x0200C00F, 0xE2533001, 0x1AFFFFF3, 0xEF000002}},
        // Two branches back to the start of their own block, the first a
        // side exit with instructions after it: ADD r0, r0, #1; ANDS r5,
        // r0, #3; BNE back; ADD r1, r1, #1; SUBS r3, r3, #1; BGT back; SVC 2
        {"ARM, loops that are one block",
         false,
         {0xE2800001, 0xE2105003, 0x1AFFFFFC, 0xE2811001, 0xE2533001, 0xCAFFFFF9, 0xEF000002}},
        // The same in Thumb code, with LSLS r5, r0, #30 for the ANDS.
        {"Thumb, loops that are one block", true, {0x3001, 0x0785, 0xD1FC, 0x3101, 0x3B01, 0xDCF9, 0xDF02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.thumb)
            thumb(code, c.code);
        else
            arm(code, c.code);
        CpuContext ctx = at(code, c.thumb);
        ctx.r[3] = 5;
        ctx.r[4] = 5;
        ctx.r[0] = 0x1FFFFFFE;  // the shift and the additions carry and overflow
        Ran all = by_steps(ctx, 1000);
        ASSERT_EQ(all.result, 1);
        for (u64 budget = 1; budget <= all.steps + 1; budget++) {
            SCOPED_TRACE(budget);
            expect_run_as_stepping(ctx, budget);
        }
    }
}

TEST_F(InterpBlocks, StoresNextToTheCodeTheyRunInKeepItRight) {
    // Loops that count in a word 0x20 bytes after themselves.
    struct Case {
        const char* what;
        std::initializer_list<u32> code;
    } cases[] = {
        // LDR r1, [r2]; ADD r1, r1, #1; STR r1, [r2]; SUBS r3, r3, #1; BNE
        // back; SVC 3.
        {"SUBS after the store", {0xE5921000, 0xE2811001, 0xE5821000, 0xE2533001, 0x1AFFFFFA, 0xEF000003}},
        // The comparison after the store runs with its branch, past an ADD:
        // LDR r1, [r2]; ADD r1, r1, #1; SUB r3, r3, #1; STR r1, [r2]; CMP
        // r3, #0; ADD r5, r5, #1; BNE back; SVC 3.
        {"CMP after the store",
         {0xE5921000, 0xE2811001, 0xE2433001, 0xE5821000, 0xE3530000, 0xE2855001, 0x1AFFFFF8, 0xEF000003}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        arm(code, c.code);
        arm(code + 0x20, {0});
        CpuContext ctx = at(code);
        ctx.r[2] = code + 0x20;
        ctx.r[3] = 100;
        Ran steps = by_steps(ctx, 10000);
        arm(code + 0x20, {0});
        Ran run = by_run(ctx, 10000);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(guest_mem_read32(nullptr, code + 0x20), 100u);
        EXPECT_EQ(run.steps, steps.steps);
        EXPECT_TRUE(same(run.ctx, steps.ctx));
    }
}

TEST_F(InterpBlocks, ALoopThatRewritesItsOwnFirstInstructionRunsTheNewOne) {
    // ADD r0, r0, #1; STR r6, [r2] (over that ADD, with ADD r0, r0, #2);
    // SUBS r3, r3, #1; BNE back; SVC 3.
    arm(code, {0xE2800001, 0xE5826000, 0xE2533001, 0x1AFFFFFB, 0xEF000003});
    CpuContext ctx = at(code);
    ctx.r[2] = code;
    ctx.r[3] = 10;
    ctx.r[6] = 0xE2800002;
    u64 steps = 0;
    ASSERT_EQ(interp_run(&ctx, 10000, &steps), 1);
    EXPECT_EQ(ctx.svc_number, 3u);
    EXPECT_EQ(ctx.r[0], 1u + 2 * 9);
    EXPECT_EQ(steps, 40u);
}

TEST_F(InterpBlocks, MoreBlocksThanOneThreadKeepsRunRight) {
    // A chain of blocks, ADD r0, r0, #1; B to the next, run twice (SUBS r3,
    // r3, #1; BNE to the first; SVC 4), once in one stretch and once in
    // stretches of 1000 instructions.
    constexpr u32 blocks = 20000;
    for (u32 i = 0; i < blocks; i++) arm(code + 8 * i, {0xE2800001, 0xEAFFFFFF});
    u32 end = code + 8 * blocks;
    arm(end, {0xE2533001, 0x1A000000 | (((code - (end + 4) - 8) >> 2) & 0xFFFFFF), 0xEF000004});
    for (u64 stretch : {u64(1) << 40, u64(1000)}) {
        SCOPED_TRACE(stretch);
        CpuContext ctx = at(code);
        ctx.r[3] = 2;
        u64 total = 0, steps = 0;
        int r = 0;
        while ((r = interp_run(&ctx, stretch, &steps)) == 0) total += steps;
        total += steps;
        ASSERT_EQ(r, 1);
        EXPECT_EQ(ctx.svc_number, 4u);
        EXPECT_EQ(ctx.r[0], 2 * blocks);
        EXPECT_EQ(total, 2 * (2 * u64(blocks) + 2));
    }
}

namespace {

// ARM data processing without flags: a register shifted by an immediate
// (type 0 LSL, 1 LSR; an LSR by 0 is one by 32) and an immediate.
u32 dp_reg(u32 opc, u32 rd, u32 rn, u32 rm, u32 type = 0, u32 amount = 0) {
    return 0xE0000000 | opc << 21 | rn << 16 | rd << 12 | amount << 7 | type << 5 | rm;
}
u32 dp_imm(u32 opc, u32 rd, u32 rn, u32 imm8) {
    return 0xE2000000 | opc << 21 | rn << 16 | rd << 12 | imm8;
}
// LDR and LDRB at an immediate offset, and LDR at a register offset
// shifted left.
u32 ldr_imm(u32 rd, u32 rn, u32 offset, bool byte = false) {
    return 0xE5900000 | (byte ? 1u << 22 : 0) | rn << 16 | rd << 12 | offset;
}
u32 ldr_reg(u32 rd, u32 rn, u32 rm, u32 lsl = 0) {
    return 0xE7900000 | rn << 16 | rd << 12 | lsl << 7 | rm;
}
constexpr u32 op_and = 0, op_eor = 1, op_sub = 2, op_add = 4, op_orr = 12, op_mov = 13;

}  // namespace

TEST_F(InterpBlocks, PairsWhoseSecondReadsTheFirstsResultRunAsSteppingDoes) {
    // Every form that runs together with the one after it when that one
    // reads its result, writing r3, before every such form reading r3 (as
    // its first operand, its second, both, as a base or an offset, writing
    // another register or r3 again), then SVC 2. The loads read words that
    // hold addresses in the data, so that a first that gives an address
    // may be followed by a load from it.
    struct First {
        const char* what;
        u32 word;
        bool address;  // r3 is an address in the data after it
        bool small;    // r3 is below 0x100 after it
    } firsts[] = {
        {"MOV", dp_reg(op_mov, 3, 0, 1), true, false},
        {"MOV LSL", dp_reg(op_mov, 3, 0, 2, 0, 3), false, true},
        {"MOV LSR", dp_reg(op_mov, 3, 0, 1, 1, 5), false, false},
        {"ADD imm", dp_imm(op_add, 3, 1, 0x40), true, false},
        {"SUB imm", dp_imm(op_sub, 3, 1, 4), true, false},
        {"ADD", dp_reg(op_add, 3, 1, 2), true, false},
        {"SUB", dp_reg(op_sub, 3, 1, 2), true, false},
        {"EOR", dp_reg(op_eor, 3, 1, 2), true, false},
        {"AND", dp_reg(op_and, 3, 1, 6), true, false},
        {"ORR", dp_reg(op_orr, 3, 1, 2), true, false},
        {"LDR imm", ldr_imm(3, 4, 4), true, false},
        {"LDRB imm", ldr_imm(3, 4, 5, true), false, true},
        {"LDRB pre-indexed", 0xE5F43003, false, true},  // LDRB r3, [r4, #3]!
        {"LDR LSL", ldr_reg(3, 4, 2, 2), true, false},
        {"ADD LSL", dp_reg(op_add, 3, 1, 2, 0, 2), true, false},
        {"EOR LSR", dp_reg(op_eor, 3, 1, 6, 1, 20), false, false},
        {"UXTB", 0xE6EF3071, false, true},
    };
    struct Second {
        const char* what;
        u32 word;
        bool load;   // from r3 as an address
        bool index;  // from r3 as a word index
    } seconds[] = {
        {"ADD imm", dp_imm(op_add, 5, 3, 7), false},
        {"SUB imm", dp_imm(op_sub, 3, 3, 7), false},
        {"ADD rn", dp_reg(op_add, 5, 3, 2), false},
        {"ADD rm", dp_reg(op_add, 3, 2, 3), false},
        {"ADD both", dp_reg(op_add, 5, 3, 3), false},
        {"SUB rn", dp_reg(op_sub, 5, 3, 2), false},
        {"SUB rm", dp_reg(op_sub, 5, 2, 3), false},
        {"EOR", dp_reg(op_eor, 3, 3, 2), false},
        {"AND", dp_reg(op_and, 5, 3, 6), false},
        {"ORR", dp_reg(op_orr, 5, 3, 2), false},
        {"MOV", dp_reg(op_mov, 5, 0, 3), false},
        {"MOV LSL", dp_reg(op_mov, 3, 0, 3, 0, 4), false},
        {"MOV LSR", dp_reg(op_mov, 5, 0, 3, 1, 3), false},
        {"MOV LSR 32", dp_reg(op_mov, 5, 0, 3, 1, 0), false},
        {"ADD LSL", dp_reg(op_add, 5, 3, 2, 0, 2), false},
        {"ADD LSL of itself", dp_reg(op_add, 5, 3, 3, 0, 1), false},
        {"EOR LSR", dp_reg(op_eor, 5, 3, 6, 1, 8), false},
        {"LDR imm", ldr_imm(5, 3, 8), true},
        {"LDR imm into r3", ldr_imm(3, 3, 12), true},
        {"LDRB imm", ldr_imm(5, 3, 1, true), true},
        {"LDR base", ldr_reg(5, 3, 2), true},
        {"LDR offset", ldr_reg(5, 8, 3), true},
        {"LDR LSL", ldr_reg(5, 3, 2, 1), true},
        {"LDR LSL offset", ldr_reg(5, 7, 3, 2), false, true},
        {"UXTB ROR 8", 0xE6EF5473, false},
        {"UXTB into r3", 0xE6EF3073, false},
    };
    for (u32 i = 0; i < 0x400; i += 4) guest_mem_write32(nullptr, data + i, data + 0x100 + ((i * 37) & 0xFC));
    for (const First& f : firsts) {
        for (const Second& s : seconds) {
            if ((s.load && !f.address) || (s.index && !f.small)) continue;
            SCOPED_TRACE(std::string(f.what) + ", then " + s.what);
            arm(code, {f.word, s.word, 0xEF000002});
            CpuContext ctx = at(code);
            ctx.r[0] = 0xFFFFFFFF;
            ctx.r[1] = data + 0x100;
            ctx.r[2] = 8;
            ctx.r[3] = 0x13579BDF;
            ctx.r[4] = data + 0x40;
            ctx.r[5] = 0x2468ACE0;
            ctx.r[6] = 0xFFFFFFF0;
            ctx.r[7] = data;
            for (u64 budget : {u64(1), u64(100)}) {
                SCOPED_TRACE(budget);
                expect_run_as_stepping(ctx, budget, {3, 5});
            }
        }
    }
}

TEST_F(InterpBlocks, ThumbChainsOfResultsRunAsSteppingDoes) {
    // Thumb forms whose flags nobody reads (CMP writes them all before the
    // SVC), each reading the one before: LSLS r3, r2, #2; ADDS r3, r3, r2;
    // LSLS r3, r3, #5; SUBS r3, r3, r2; LSRS r4, r3, #7; ADDS r3, r3, r4;
    // MOV r9, r3; ADD r1, r9; EORS r1, r2; MOV r8, r1; ADD r0, r8; SUBS r6,
    // r0, #3; LDR r7, [r5, #4]; ADDS r7, #1; ANDS r7, r2; CMP r0, r0; SVC 2.
    thumb(code, {0x0093, 0x189B, 0x015B, 0x1A9B, 0x09DC, 0x191B, 0x4699, 0x4449, 0x4051, 0x4688, 0x4440, 0x1EC6, 0x686F,
                 0x3701, 0x4017, 0x4280, 0xDF02});
    guest_mem_write32(nullptr, data + 4, 0x12345678);
    CpuContext ctx = at(code, true);
    ctx.r[0] = 0x80000001;
    ctx.r[1] = 0x7FFFFFFF;
    ctx.r[2] = 0x9E3779B9;
    ctx.r[5] = data;
    Ran all = by_steps(ctx, 1000);
    ASSERT_EQ(all.result, 1);
    ASSERT_EQ(all.steps, 16u);
    for (u64 budget = 1; budget <= all.steps + 1; budget++) {
        SCOPED_TRACE(budget);
        expect_run_as_stepping(ctx, budget);
    }
}

TEST_F(InterpBlocks, LoadsComparedAndBranchedOnRunAsSteppingDoes) {
    // A load into r3, what may lie between it and a comparison of r3 with
    // the branch on it (some of which the load moves down past, some of
    // which keep it), the comparison, B<cond> over the next instruction, an
    // ADD and SVC 2: every load before every comparison, for every
    // condition, with three values to compare with, at every budget.
    // (A taken branch leaves the block's last two instructions unrun.)
    struct Form {
        const char* what;
        std::vector<u32> words;
    };
    struct Set {
        const char* what;
        bool thumb;
        std::vector<Form> loads, betweens, compares;
        u32 (*branch)(u32 cond);
        std::vector<u32> tail;
    } sets[] = {
        {"ARM",
         false,
         {{"LDR imm", {0xE5943004}},            // LDR r3, [r4, #4]
          {"LDR imm down", {0xE5143004}},       // LDR r3, [r4, #-4]
          {"LDRB imm", {0xE5D43005}},           // LDRB r3, [r4, #5]
          {"LDR reg", {0xE7943002}},            // LDR r3, [r4, r2]
          {"LDR LSL", {0xE7943082}},            // LDR r3, [r4, r2, LSL #1]
          {"LDR post-indexed", {0xE4943004}}},  // LDR r3, [r4], #4
         {{"nothing", {}},
          {"an independent ADD", {0xE2816001}},         // ADD r6, r1, #1
          {"the base moved up", {0xE2844008}},          // ADD r4, r4, #8
          {"the base moved down", {0xE2444004}},        // SUB r4, r4, #4
          {"the base moved, flags set", {0xE294400C}},  // ADDS r4, r4, #12
          {"the base moved twice and more", {0xE2844008, 0xE2816001, 0xE2444014}},
          {"the offset moved", {0xE2822004}},                     // ADD r2, r2, #4
          {"the base moved by a register", {0xE0844002}},         // ADD r4, r4, r2
          {"a read of the value", {0xE2835001}},                  // ADD r5, r3, #1
          {"a write of the value", {0xE1A03001}},                 // MOV r3, r1
          {"a write of what it is compared with", {0xE1A01004}},  // MOV r1, r4
          {"another load from the base", {0xE5947000}},           // LDR r7, [r4]
          {"a store", {0xE58D6000}}},                             // STR r6, [r13]
         {{"CMP value, reg", {0xE1530001}},                       // CMP r3, r1
          {"CMP reg, value", {0xE1510003}},                       // CMP r1, r3
          {"CMP value, imm", {0xE3530080}},                       // CMP r3, #0x80
          {"CMP value, value", {0xE1530003}},                     // CMP r3, r3
          {"CMP before an ADD", {0xE1530001, 0xE2866001}}},       // CMP r3, r1; ADD r6, r6, #1
         [](u32 cond) { return cond << 28 | 0x0A000000; },
         {0xE2899001, 0xEF000002}},  // ADD r9, r9, #1; SVC 2
        {"Thumb",
         true,
         {{"LDR imm", {0x6863}},   // LDR r3, [r4, #4]
          {"LDRB imm", {0x7963}},  // LDRB r3, [r4, #5]
          {"LDR reg", {0x58A3}}},  // LDR r3, [r4, r2]
         {{"nothing", {}},
          {"an independent ADDS", {0x1C4E}},           // ADDS r6, r1, #1
          {"the base moved up", {0x3408}},             // ADDS r4, #8
          {"the base moved down", {0x3C04}},           // SUBS r4, #4
          {"the base moved by a register", {0x18A4}},  // ADDS r4, r4, r2
          {"a read of the value", {0x1C5D}},           // ADDS r5, r3, #1
          {"another load from the base", {0x6827}},    // LDR r7, [r4]
          {"a store", {0x9600}}},                      // STR r6, [sp]
         {{"CMP value, reg", {0x428B}},                // CMP r3, r1
          {"CMP reg, value", {0x4299}},                // CMP r1, r3
          {"CMP value, imm", {0x2B80}}},               // CMP r3, #0x80
         [](u32 cond) { return 0xD000 | cond << 8; },
         {0x3501, 0xDF02}},  // ADDS r5, #1; SVC 2
    };
    // Words that differ from each other and in every byte.
    for (u32 i = 0; i < 0x400; i += 4) guest_mem_write32(nullptr, data + i, 0x9E3779B9u * (i + 1) ^ (i << 20));
    for (const Set& set : sets) {
        for (const Form& load : set.loads) {
            for (const Form& between : set.betweens) {
                for (const Form& compare : set.compares) {
                    for (u32 cond = 0; cond < 14; cond++) {
                        std::vector<u32> words = load.words;
                        words.insert(words.end(), between.words.begin(), between.words.end());
                        words.insert(words.end(), compare.words.begin(), compare.words.end());
                        words.push_back(set.branch(cond));
                        words.insert(words.end(), set.tail.begin(), set.tail.end());
                        u32 address = code;
                        for (u32 w : words) {
                            if (set.thumb) {
                                guest_mem_write16(nullptr, address, w);
                                address += 2;
                            } else {
                                guest_mem_write32(nullptr, address, w);
                                address += 4;
                            }
                        }
                        for (u32 value : {0x40u, 0x9E3779B9u * 13, 0xF0000000u}) {
                            SCOPED_TRACE(std::string(set.what) + ": " + load.what + ", " + between.what + ", " +
                                         compare.what + ", condition " + std::to_string(cond) + ", " +
                                         std::to_string(value));
                            CpuContext ctx = at(code, set.thumb);
                            ctx.r[1] = value;
                            ctx.r[2] = 8;
                            ctx.r[4] = data + 0x40;
                            Ran all = by_steps(ctx, 100);
                            ASSERT_EQ(all.result, 1);
                            // Every budget that ends before the SVC, and one
                            // with room for the whole block whatever the way.
                            std::vector<u64> budgets;
                            for (u64 budget = 1; budget <= all.steps; budget++) budgets.push_back(budget);
                            budgets.push_back(100);
                            for (u64 budget : budgets) {
                                SCOPED_TRACE(budget);
                                expect_run_as_stepping(ctx, budget, {3, 9});
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST_F(InterpBlocks, ShiftsByARegisterRunAsSteppingDoes) {
    // Every data-processing opcode with and without S (the comparisons with
    // it only) of r4 shifted by r2 in each of the four ways, by amounts
    // about 0, 32 and 256, after flags set (ADDS) and in a block where its
    // flags are read after it (ADC) or written again first (ADDS),
    // unconditional and under a condition that passes or fails: ADDS r8,
    // r3, r3; OP r5, r3, r4, <shift> r2; ADC r6, r5, r5 and ADDS r7, r1, r1,
    // or the ADDS alone; SVC 2.
    for (u32 opc = 0; opc < 16; opc++) {
        for (u32 s = 0; s < 2; s++) {
            if (opc >= 8 && opc <= 11 && !s) continue;
            for (u32 type = 0; type < 4; type++) {
                for (u32 cond : {14u, 0u}) {
                    for (bool adc : {true, false}) {
                        const u32 word =
                            cond << 28 | opc << 21 | s << 20 | 3 << 16 | 5 << 12 | 2 << 8 | type << 5 | 0x10 | 4;
                        if (adc)
                            arm(code, {0xE0938003, word, 0xE0A56005, 0xE0917001, 0xEF000002});
                        else
                            arm(code, {0xE0938003, word, 0xE0917001, 0xEF000002});
                        for (u32 amount : {0u, 1u, 7u, 31u, 32u, 33u, 0x1FFu, 0x120u}) {
                            for (u32 flags : {0u, 0xFu, 0x6u}) {
                                SCOPED_TRACE(testing::Message()
                                             << std::hex << "word " << word << (adc ? " then ADC" : "") << ", shift by "
                                             << amount << ", flags " << flags);
                                CpuContext ctx = at(code);
                                ctx.r[1] = 0x80000000;
                                ctx.r[2] = amount;
                                ctx.r[3] = 0x80000001;
                                ctx.r[4] = 0xF000000F;
                                ctx.flag_n = flags >> 3;
                                ctx.flag_z = (flags >> 2) & 1;
                                ctx.flag_c = (flags >> 1) & 1;
                                ctx.flag_v = flags & 1;
                                for (u64 budget : {u64(1), u64(2), u64(3), u64(4), u64(100)}) {
                                    SCOPED_TRACE(budget);
                                    expect_run_as_stepping(ctx, budget, {5, 6, 7, 8});
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST_F(InterpBlocks, BlockTransfersRunAsSteppingDoes) {
    // LDM and STM in each of the four orders, with and without writeback,
    // of lists with and without the base and with r15 (which jumps to an
    // SVC 3 at callee, or stores the STM's address + 8), in ARM code, and Thumb's PUSH, POP (with pc) and
    // LDMIA/STMIA: the transfer, ADD r9, r9, #1 (ARM) or ADDS r7, #1
    // (Thumb), SVC 2.
    // The words around the base, r15's among them.
    auto reset = [] {
        for (u32 i = 0; i < 0x200; i += 4) guest_mem_write32(nullptr, data + 0x80 + i, 0x1000 + i * 3);
        guest_mem_write32(nullptr, data + 0x100 + 0x3C, callee);
        guest_mem_write32(nullptr, data + 0x100 + 0x40, callee | 1);
    };
    arm(callee, {0xEF000003});
    thumb(callee, {0xDF03});
    struct Case {
        u32 word;
        bool thumb;
    };
    std::vector<Case> cases;
    for (u32 load = 0; load < 2; load++)
        for (u32 pu = 0; pu < 4; pu++)
            for (u32 w = 0; w < 2; w++)
                for (u32 list : {0x0001u, 0x00E1u, 0x0018u, 0x5FFFu, 0x8006u, 0x8010u})
                    cases.push_back({0xE8000000 | pu << 23 | w << 21 | load << 20 | 4 << 16 | list, false});
    for (u32 h : {0xB4F0u, 0xB5F0u, 0xBCF0u, 0xBD0Cu, 0xBC01u, 0xC40Eu, 0xCC0Eu, 0xCC13u}) cases.push_back({h, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        if (c.thumb)
            thumb(code, {c.word, 0x3701, 0xDF02});
        else
            arm(code, {c.word, 0xE2899001, 0xEF000002});
        reset();
        CpuContext ctx = at(code, c.thumb);
        for (u32 r = 0; r < 13; r++) ctx.r[r] = 0xA0000000 + r * 0x111;
        ctx.r[4] = data + 0x120;
        ctx.r[13] = data + 0x120;
        for (u64 budget : {u64(1), u64(2), u64(100)}) {
            SCOPED_TRACE(budget);
            expect_run_as_stepping(ctx, budget, {0, 1, 2, 3, 4, 7, 9, 13});
        }
        // What the stores wrote, each from the same memory.
        reset();
        const Ran run = by_run(ctx, 100);
        std::vector<u32> after_run(0x80), after_steps(0x80);
        for (u32 i = 0; i < 0x80; i++) after_run[i] = guest_mem_read32(nullptr, data + 0x80 + i * 4);
        reset();
        const Ran steps = by_steps(ctx, 100);
        for (u32 i = 0; i < 0x80; i++) after_steps[i] = guest_mem_read32(nullptr, data + 0x80 + i * 4);
        EXPECT_EQ(after_run, after_steps);
        EXPECT_TRUE(same(run.ctx, steps.ctx));
    }
}

TEST_F(InterpBlocks, IndirectJumpsRunAsSteppingDoes) {
    // A loop that calls two functions by turns through one indirect jump
    // (so that the jump's last target is right and wrong by turns), and in
    // its fourth round rewrites the first function's first instruction
    // (so that a target the jump has led to before has new code), at every
    // budget; in ARM code through MOV pc, BX and BLX, returning through BX
    // lr and POP {pc}, and the same in Thumb code.
    struct Case {
        const char* what;
        bool thumb;
        std::vector<u32> loop, first, second;
        u32 new_word;  // stored over the first function's first instruction
        u32 second_at = other_callee;
    } cases[] = {
        // MOV r6, #0; loop: TST r6, #1; MOVEQ r5, r2; MOVNE r5, r3; MOV lr,
        // pc; MOV pc, r5; ADD r6, r6, #1; CMP r6, #4; STREQ r7, [r2]; CMP
        // r6, #7; BNE loop; SVC 2. The functions: ADD r0, r0, #1; BX lr, and
        // PUSH {lr}; ADD r1, r1, #3; POP {pc}.
        {"ARM, MOV pc",
         false,
         {0xE3A06000, 0xE3160001, 0x01A05002, 0x11A05003, 0xE1A0E00F, 0xE1A0F005, 0xE2866001, 0xE3560004, 0x05827000,
          0xE3560007, 0x1AFFFFF5, 0xEF000002},
         {0xE2800001, 0xE12FFF1E},
         {0xE52DE004, 0xE2811003, 0xE49DF004},
         0xE2800010},
        // The same with BLX r5 for the MOV lr, pc and MOV pc, r5 (a NOP in
        // the place of the first).
        {"ARM, BLX",
         false,
         {0xE3A06000, 0xE3160001, 0x01A05002, 0x11A05003, 0xE1A00000, 0xE12FFF35, 0xE2866001, 0xE3560004, 0x05827000,
          0xE3560007, 0x1AFFFFF5, 0xEF000002},
         {0xE2800001, 0xE12FFF1E},
         {0xE92D4000, 0xE2811003, 0xE8BD8000},
         0xE2800010},
        // Thumb: MOVS r6, #0; loop: LSLS r4, r6, #31; BNE odd; MOV r5, r2;
        // B call; odd: MOV r5, r3; call: BLX r5; ADDS r6, #1; CMP r6, #4;
        // BNE over; SUBS r4, r2, #1; STRH r7, [r4]; over: CMP r6, #7; BNE
        // loop; SVC 2. The functions: ADDS r0, #1; BX lr, and PUSH {lr};
        // ADDS r1, #3; POP {pc}.
        {"Thumb, BLX",
         true,
         {0x2600, 0x07F4, 0xD101, 0x4615, 0xE000, 0x461D, 0x47A8, 0x3601, 0x2E04, 0xD101, 0x1E54, 0x8027, 0x2E07,
          0xD1F2, 0xDF02},
         {0x3001, 0x4770},
         {0xB500, 0x3103, 0xBD00},
         0x3010},
        // Thumb's MOV pc, r5 to the two places by turns, each of which
        // branches back: MOVS r6, #0; loop: LSLS r4, r6, #31; BNE odd; MOV
        // r5, r2; B go; odd: MOV r5, r3; go: MOV pc, r5; back: ADDS r6, #1;
        // CMP r6, #7; BNE loop; SVC 2. The places: ADDS r0, #1; B back, and
        // (within a branch's reach of the loop) ADDS r1, #3; B back.
        {"Thumb, MOV pc",
         true,
         {0x2600, 0x07F4, 0xD101, 0x4615, 0xE000, 0x461D, 0x46AF, 0x3601, 0x2E07, 0xD1F6, 0xDF02},
         {0x3001, 0xE404},
         {0x3103, 0xE784},
         0,
         code + 0x100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ARM words or Thumb halfwords at an address.
        auto put = [&c](u32 address, const std::vector<u32>& words) {
            for (u32 w : words) {
                if (c.thumb)
                    thumb(address, {w}), address += 2;
                else
                    arm(address, {w}), address += 4;
            }
        };
        put(code, c.loop);
        put(callee, c.first);
        put(c.second_at, c.second);
        CpuContext ctx = at(code, c.thumb);
        ctx.r[2] = callee | (c.thumb ? 1 : 0);
        ctx.r[3] = c.second_at | (c.thumb ? 1 : 0);
        ctx.r[7] = c.new_word;
        const Ran all = by_steps(ctx, 1000);
        ASSERT_EQ(all.result, 1);
        for (u64 budget = 1; budget <= all.steps + 1; budget++) {
            SCOPED_TRACE(budget);
            // Each run from the code as it was.
            put(callee, c.first);
            const Ran run = by_run(ctx, budget);
            put(callee, c.first);
            const Ran steps = by_steps(ctx, budget);
            EXPECT_EQ(run.result, steps.result);
            EXPECT_EQ(run.steps, steps.steps);
            EXPECT_EQ(run.ctx.r[0], steps.ctx.r[0]);
            EXPECT_EQ(run.ctx.r[1], steps.ctx.r[1]);
            EXPECT_TRUE(same(run.ctx, steps.ctx));
        }
    }
}

TEST_F(InterpBlocks, AStoreMultipleWhoseFirstOrLastWordAloneReachesCodeIsSeen) {
    // A callee answering 1 is called, rewritten by an STM whose words reach
    // into its line with the last word alone (from the line before) or with
    // the first word alone (into the line after), so that it answers 2, and
    // called again: BL callee; MOV r12, r0; STMIA r13, {r4, ...}; BL callee;
    // SVC 1.
    constexpr u32 mov1 = 0xE3A00001, mov2 = 0xE3A00002, bx_lr = 0xE12FFF1E, nop = 0xE1A00000;
    // Lines no other test runs code in; a line stays watched until a store
    // into it ends a block, which a store of the interpreter's own makes
    // sure of first (STR r0, [r1]; SVC 1).
    constexpr u32 lines = code + 0x20000;
    auto unwatch = [](u32 address) {
        arm(code + 0x100, {0xE5810000, 0xEF000001});
        CpuContext ctx = at(code + 0x100);
        ctx.r[1] = address;
        u64 steps = 0;
        interp_run(&ctx, 10, &steps);
    };
    struct Case {
        const char* what;
        u32 at;     // of the callee
        u32 start;  // of the words stored
        std::vector<u32> words;
    } cases[] = {
        // The callee at 0x810 (its line and no other watched); the words
        // from 0x7F8 to 0x814, the last two its new code.
        {"the last word alone", lines + 0x810, lines + 0x7F8, {nop, nop, nop, nop, nop, nop, mov2, bx_lr}},
        // The callee at 0x8F8 (its line's end); the words from its second
        // instruction on into the next line.
        {"the first word alone", lines + 0x8F8, lines + 0x8FC, {mov2, bx_lr, nop}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unwatch(c.start);
        unwatch(c.start + u32(c.words.size()) * 4 - 4);
        arm(c.at, {mov1, bx_lr});
        const u32 list = ((1u << c.words.size()) - 1) << 4;  // r4 onwards
        arm(code, {bl(code, c.at), 0xE1A0C000, 0xE88D0000 | list});
        arm(code + 12, {bl(code + 12, c.at), 0xEF000001});
        CpuContext ctx = at(code);
        for (u32 i = 0; i < c.words.size(); i++) ctx.r[4 + i] = c.words[i];
        ctx.r[13] = c.start;
        const Ran run = by_run(ctx, 100);
        arm(c.at, {mov1, bx_lr});
        const Ran steps = by_steps(ctx, 100);
        ASSERT_EQ(steps.result, 1);
        EXPECT_EQ(steps.ctx.r[0], 2u);
        EXPECT_EQ(run.ctx.r[0], 2u);
        EXPECT_TRUE(same(run.ctx, steps.ctx));
    }
}

TEST_F(InterpBlocks, ThumbMultipliesRunAsSteppingDoes) {
    // Thumb's MULS, whose N and Z the block reads or writes again first:
    // MULS r3, r2; MULS r4, r3; BMI over; ADDS r5, #1; over: MULS r6, r4;
    // CMP r6, r0; BEQ over2; ADDS r5, #2; over2: SVC 2, with products of
    // either sign and zero, at every budget.
    thumb(code, {0x4353, 0x435C, 0xD400, 0x3501, 0x4366, 0x4286, 0xD000, 0x3502, 0xDF02});
    for (u32 r2 : {3u, 0xFFFFFFFDu, 0u, 0x10000u}) {
        for (u32 r3 : {5u, 0x80000001u}) {
            SCOPED_TRACE(testing::Message() << std::hex << r2 << " " << r3);
            CpuContext ctx = at(code, true);
            ctx.r[0] = 0;
            ctx.r[2] = r2;
            ctx.r[3] = r3;
            ctx.r[4] = 7;
            ctx.r[6] = 1;
            ctx.flag_n = 1;
            ctx.flag_z = 1;
            const Ran all = by_steps(ctx, 100);
            ASSERT_EQ(all.result, 1);
            for (u64 budget = 1; budget <= all.steps + 1; budget++) {
                SCOPED_TRACE(budget);
                expect_run_as_stepping(ctx, budget, {3, 4, 5, 6});
            }
        }
    }
}

TEST_F(InterpBlocks, HalfwordMultipliesRunAsSteppingDoes) {
    // SMLAxy and SMULxy with each half of each operand, the accumulation
    // overflowing (Q set) or not, unconditional and under a condition:
    // SMLAxy r5, r3, r4, r2; SMULxy r6, r5, r3; SVC 2, at every budget.
    for (u32 x = 0; x < 2; x++) {
        for (u32 y = 0; y < 2; y++) {
            for (u32 cond : {14u, 0u, 1u}) {
                const u32 smla = cond << 28 | 0x01000080 | 5 << 16 | 2 << 12 | 4 << 8 | y << 6 | x << 5 | 3;
                const u32 smul = cond << 28 | 0x01600080 | 6 << 16 | 3 << 8 | x << 6 | y << 5 | 5;
                arm(code, {smla, smul, 0xEF000002});
                for (u32 acc : {5u, 0x7FFFFFF0u, 0x80000000u}) {
                    for (u32 q : {0u, 1u}) {
                        SCOPED_TRACE(testing::Message()
                                     << std::hex << smla << " " << smul << " + " << acc << " q " << q);
                        CpuContext ctx = at(code);
                        ctx.r[2] = acc;
                        ctx.r[3] = 0x80007FFF;
                        ctx.r[4] = 0x7FFF8000;
                        ctx.flag_q = q;
                        ctx.flag_z = 1;
                        for (u64 budget : {u64(1), u64(2), u64(3)}) {
                            SCOPED_TRACE(budget);
                            expect_run_as_stepping(ctx, budget, {5, 6});
                        }
                    }
                }
            }
        }
    }
}

TEST_F(InterpBlocks, ThumbBxPcRunsAsSteppingDoes) {
    // An interworking veneer: Thumb code whose BX pc lies at either place
    // within a word goes on in ARM code at the word after its address + 2
    // (with a NOP between where there is room): [MOVS r1, #0;] MOVS r0, #1;
    // BX pc; [NOP;] then ARM: ADD r0, r0, #2; BX lr, called twice from ARM
    // code, so that the jump is followed through its link too.
    for (bool shifted : {false, true}) {
        SCOPED_TRACE(shifted);
        u32 a = callee;
        if (shifted) thumb(a, {0x2100}), a += 2;
        thumb(a, {0x2001, 0x4778});
        const u32 bx = a + 2, target = (bx + 4) & ~3u;
        if (target == bx + 4) thumb(bx + 2, {0x46C0});
        arm(target, {0xE2800002, 0xE12FFF1E});
        // The caller: BL callee (BLX to Thumb) twice, then SVC 2.
        arm(code, {0xFA000000 | (((callee - code - 8) >> 2) & 0xFFFFFF), 0xE1A05000,
                   0xFA000000 | (((callee - code - 16) >> 2) & 0xFFFFFF), 0xEF000002});
        CpuContext ctx = at(code);
        const Ran all = by_steps(ctx, 100);
        ASSERT_EQ(all.result, 1);
        ASSERT_EQ(all.ctx.r[0], 3u);
        for (u64 budget = 1; budget <= all.steps + 1; budget++) {
            SCOPED_TRACE(budget);
            expect_run_as_stepping(ctx, budget, {0, 5});
        }
    }
}

TEST_F(InterpBlocks, BlockTransfersOfEveryLengthRunAsSteppingDoes) {
    // LDM and STM of 1 to 9 registers (8 at most run unrolled) in the
    // orders IA and DB, with writeback and without, plain and under a
    // condition that passes or fails; POP {..., pc} (LDMIA with writeback)
    // of 0 to 9 registers besides r15, and LDMs of r15 in other orders; a
    // base in the list with writeback; in ARM code and as Thumb's PUSH,
    // POP, LDMIA and STMIA: the transfer, ADD r9, r9, #1 (Thumb: ADDS r7,
    // #1), SVC 2. A load of r15 goes to an SVC 3 at callee.
    constexpr u32 base = data + 0x120;
    const u32 order[] = {0, 2, 3, 5, 6, 7, 8, 10, 11, 12, 14, 1};
    auto list_of = [&order](u32 n) {
        u32 list = 0;
        for (u32 i = 0; i < n; i++) list |= 1u << order[i];
        return list;
    };
    arm(callee, {0xEF000003});
    thumb(callee, {0xDF03});
    struct Case {
        u32 word;
        bool thumb;
        u32 pc_at;  // where a load of r15 finds its target, or 0
    };
    std::vector<Case> cases;
    for (u32 n = 1; n <= 9; n++)
        for (u32 load = 0; load < 2; load++)
            for (u32 pu : {1u, 2u})
                for (u32 w = 0; w < 2; w++)
                    for (u32 cond : {14u, 0u})
                        cases.push_back(
                            {cond << 28 | 0x08000000 | pu << 23 | w << 21 | load << 20 | 4 << 16 | list_of(n), false,
                             0});
    for (u32 n = 0; n <= 9; n++) {
        const u32 list = list_of(n) | 0x8000;
        // LDMIA r4!, the same under EQ, LDMIA r4 and LDMDB r4!.
        cases.push_back({0xE8B40000 | list, false, base + 4 * n});
        cases.push_back({0x08B40000 | list, false, base + 4 * n});
        cases.push_back({0xE8940000 | list, false, base + 4 * n});
        cases.push_back({0xE9340000 | list, false, base - 4});
    }
    // A base in the list with writeback: LDMIA r4!, {r0, r4, r5}; STMDB r4!, {r2, r4}.
    cases.push_back({0xE8B40031, false, 0});
    cases.push_back({0xE9240014, false, 0});
    for (u32 n = 1; n <= 8; n++) {
        const u32 low = (1u << n) - 1;
        // PUSH {r0.., lr}, PUSH {r0..}, POP {r0.., pc}, POP {r0..}, STMIA r3!, LDMIA r3!
        cases.push_back({0xB500 | (low >> 1), true, 0});
        cases.push_back({0xB400 | low, true, 0});
        cases.push_back({0xBD00 | (low >> 1), true, data + 0x100 + 4 * (n - 1)});
        cases.push_back({0xBC00 | low, true, 0});
        cases.push_back({0xC300 | (low & 0xF7), true, 0});
        cases.push_back({0xCB00 | low, true, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        if (c.thumb)
            thumb(code, {c.word, 0x3701, 0xDF02});
        else
            arm(code, {c.word, 0xE2899001, 0xEF000002});
        auto reset = [&c] {
            for (u32 i = 0; i < 0x200; i += 4) guest_mem_write32(nullptr, data + 0x80 + i, 0x1000 + i * 3);
            if (c.pc_at) guest_mem_write32(nullptr, c.pc_at, callee | (c.thumb ? 1 : 0));
        };
        reset();
        CpuContext ctx = at(code, c.thumb);
        for (u32 r = 0; r < 15; r++) ctx.r[r] = 0xA0000000 + r * 0x111;
        ctx.r[3] = base;
        ctx.r[4] = base;
        ctx.r[13] = data + 0x100;
        for (u32 z : {0u, 1u}) {
            ctx.flag_z = z;
            SCOPED_TRACE(z);
            for (u64 budget : {u64(1), u64(2), u64(3), u64(100)}) {
                SCOPED_TRACE(budget);
                reset();
                const Ran run = by_run(ctx, budget);
                std::vector<u32> after_run(0x80), after_steps(0x80);
                for (u32 i = 0; i < 0x80; i++) after_run[i] = guest_mem_read32(nullptr, data + 0x80 + i * 4);
                reset();
                const Ran steps = by_steps(ctx, budget);
                for (u32 i = 0; i < 0x80; i++) after_steps[i] = guest_mem_read32(nullptr, data + 0x80 + i * 4);
                EXPECT_EQ(run.result, steps.result);
                EXPECT_EQ(run.steps, steps.steps);
                for (int r : {0, 3, 4, 7, 9, 13, 14, 15}) EXPECT_EQ(run.ctx.r[r], steps.ctx.r[r]) << "r" << r;
                EXPECT_EQ(after_run, after_steps);
                EXPECT_TRUE(same(run.ctx, steps.ctx));
            }
        }
    }
}

namespace {

// ARM data processing of rm shifted by an immediate (type 0 LSL, 1 LSR).
constexpr u32 dp_shifted(u32 cond, u32 opc, u32 s, u32 rd, u32 rn, u32 rm, u32 type = 0, u32 amount = 0) {
    return cond << 28 | opc << 21 | s << 20 | rn << 16 | rd << 12 | amount << 7 | type << 5 | rm;
}

}  // namespace

TEST_F(InterpBlocks, ConditionalShiftsAndDivisionStepsRunAsSteppingDoes) {
    // The conditional forms of a division routine, each alone under every
    // condition and every NZCV, then ADC r9, r9, r9 (which reads the carry
    // they must leave) and SVC 2: ORR r2, r2, r3; ORR r2, r2, r3, LSR #3;
    // SUB r0, r0, r1, LSR #5; MOV r1, r1, LSL #4; MOV r1, r1, LSR #1.
    const u32 forms[] = {dp_shifted(0, 12, 0, 2, 2, 3), dp_shifted(0, 12, 0, 2, 2, 3, 1, 3),
                         dp_shifted(0, 2, 0, 0, 0, 1, 1, 5), dp_shifted(0, 13, 0, 1, 0, 1, 0, 4),
                         dp_shifted(0, 13, 0, 1, 0, 1, 1, 1)};
    for (u32 form : forms) {
        for (u32 cond = 0; cond < 14; cond++) {
            const u32 word = form | cond << 28;
            arm(code, {word, 0xE0B99009, 0xEF000002});
            for (u32 flags = 0; flags < 16; flags++) {
                SCOPED_TRACE(testing::Message() << std::hex << "word " << word << ", flags " << flags);
                CpuContext ctx = at(code);
                ctx.r[0] = 0x9ABCDEF0;
                ctx.r[1] = 0x87654321;
                ctx.r[2] = 0x00F0000F;
                ctx.r[3] = 0x12345678;
                ctx.r[9] = 0x80000001;
                ctx.flag_n = flags >> 3;
                ctx.flag_z = (flags >> 2) & 1;
                ctx.flag_c = (flags >> 1) & 1;
                ctx.flag_v = flags & 1;
                for (u64 budget : {u64(1), u64(2), u64(100)}) {
                    SCOPED_TRACE(budget);
                    expect_run_as_stepping(ctx, budget, {0, 1, 2, 9});
                }
            }
        }
    }

    // The whole unsigned division of r0 by r1, the quotient in r2: the
    // divisor shifted up under CMP and CMPCC by 4 and then by 1, then four
    // steps a round of
    // CMP, SUBCS and ORRCS of it shifted right by 0 to 3, and MOVSNE and
    // MOVNE shifting the bit and the divisor down by 4 while the remainder
    // is not zero; at every budget.
    std::vector<u32> words = {0xE3510201,                           // CMP r1, #0x10000000
                              dp_shifted(3, 10, 1, 0, 1, 0),        // CMPCC r1, r0
                              dp_shifted(3, 13, 0, 1, 0, 1, 0, 4),  // MOVCC r1, r1, LSL #4
                              dp_shifted(3, 13, 0, 3, 0, 3, 0, 4),  // MOVCC r3, r3, LSL #4
                              0x3AFFFFFA,                           // BCC back to the CMP
                              0xE3510102,                           // CMP r1, #0x80000000
                              dp_shifted(3, 10, 1, 0, 1, 0),        // CMPCC r1, r0
                              dp_shifted(3, 13, 0, 1, 0, 1, 0, 1),  // MOVCC r1, r1, LSL #1
                              dp_shifted(3, 13, 0, 3, 0, 3, 0, 1),  // MOVCC r3, r3, LSL #1
                              0x3AFFFFFA};                          // BCC back to the CMP
    for (u32 n = 0; n < 4; n++) {
        const u32 type = n ? 1 : 0;                                // LSR #0 would be LSR #32
        words.push_back(dp_shifted(14, 10, 1, 0, 0, 1, type, n));  // CMP r0, r1, LSR #n
        words.push_back(dp_shifted(2, 2, 0, 0, 0, 1, type, n));    // SUBCS r0, r0, r1, LSR #n
        words.push_back(dp_shifted(2, 12, 0, 2, 2, 3, type, n));   // ORRCS r2, r2, r3, LSR #n
    }
    words.push_back(0xE3500000);                           // CMP r0, #0
    words.push_back(dp_shifted(1, 13, 1, 3, 0, 3, 1, 4));  // MOVSNE r3, r3, LSR #4
    words.push_back(dp_shifted(1, 13, 0, 1, 0, 1, 1, 4));  // MOVNE r1, r1, LSR #4
    words.push_back(0x1AFFFFEF);                           // BNE back to the first CMP r0
    words.push_back(0xEF000002);
    for (u32 i = 0; i < words.size(); i++) guest_mem_write32(nullptr, code + 4 * i, words[i]);
    const struct {
        u32 dividend, divisor;
    } divisions[] = {{1000, 7}, {0xFFFFFFFF, 3}, {12345, 12345}, {5, 9}, {0x80000000, 0x10}};
    for (const auto& d : divisions) {
        SCOPED_TRACE(testing::Message() << d.dividend << " / " << d.divisor);
        CpuContext ctx = at(code);
        ctx.r[0] = d.dividend;
        ctx.r[1] = d.divisor;
        ctx.r[2] = 0;
        ctx.r[3] = 1;
        const Ran all = by_steps(ctx, 10000);
        ASSERT_EQ(all.result, 1);
        EXPECT_EQ(all.ctx.r[2], d.dividend / d.divisor);
        for (u64 budget = 1; budget <= all.steps + 1; budget++) {
            SCOPED_TRACE(budget);
            expect_run_as_stepping(ctx, budget, {0, 1, 2, 3});
        }
    }
}
