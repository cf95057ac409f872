// The interpreter's rules that random sequences cannot reach: refusals,
// program-counter reads and writes, state changes, svc, and the cache of
// decoded instructions following changed code.
#include "guest/cpu/interp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <thread>

#include "guest/cpu/guest_mem.h"

namespace {

constexpr u32 code = 0x00100000;
constexpr u32 data = 0x00180000;

class Interp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_commit(code, 0x100000);
    }

    static CpuContext at(u32 pc, bool thumb = false) {
        CpuContext c{};
        c.mode = 16;
        c.r[15] = pc;
        c.thumb = thumb;
        c.r[13] = data + 0x8000;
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
    // Code (words or halfwords) at code in either state, and a context on it.
    static CpuContext placed_code(bool in_thumb, std::initializer_list<u32> units) {
        if (in_thumb)
            thumb(code, units);
        else
            arm(code, units);
        return at(code, in_thumb);
    }
    // One instruction (a Thumb one with its second halfword) at address, and a context on it.
    static CpuContext placed(bool in_thumb, u32 first, u32 second = 0, u32 address = code) {
        if (in_thumb)
            thumb(address, {first, second});
        else
            arm(address, {first});
        return at(address, in_thumb);
    }
};

bool same(const CpuContext& a, const CpuContext& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST_F(Interp, RefusesAndChangesNothing) {
    struct Case {
        const char* what;
        bool thumb;
        u32 first, second;  // the second halfword of a Thumb pair, else 0
    } cases[] = {
        {"MOVS pc, lr", false, 0xE1B0F00E, 0},
        {"SUBS pc, lr, #4", false, 0xE25EF004, 0},
        {"the trap word", false, 0xE7F000F0, 0},
        {"MRS of the SPSR", false, 0xE14F0000, 0},
        {"MSR of the SPSR", false, 0xE169F000, 0},
        {"BKPT", false, 0xE1200070, 0},
        {"CPS", false, 0xF1080080, 0},
        {"SETEND", false, 0xF1010200, 0},
        {"RFE", false, 0xF8900A00, 0},
        {"SRS", false, 0xF84D0513, 0},
        {"LDM with the user registers", false, 0xE8D00003, 0},
        {"LDM with an empty list", false, 0xE8900000, 0},
        {"LDRD of an odd pair", false, 0xE1C010D0, 0},
        {"STRD of an odd pair", false, 0xE1C030F0, 0},
        {"MRC of another coprocessor", false, 0xEE100E10, 0},
        {"MRC p15 c13 c0 3 into r15", false, 0xEE1DFF70, 0},
        {"MRC p15 of another register", false, 0xEE110F10, 0},
        {"MCR p15 c13 c0 3", false, 0xEE0D0F70, 0},
        {"an unknown unconditional instruction", false, 0xFC000000, 0},
        {"the undefined Thumb space", true, 0xDE00, 0},
        {"Thumb BKPT", true, 0xBE01, 0},
        {"Thumb CPS", true, 0xB662, 0},
        {"Thumb SETEND", true, 0xB658, 0},
        {"the Thumb hint space", true, 0xBF00, 0},
        {"a BL suffix alone", true, 0xF800, 0},
        {"a BL prefix before a MOV", true, 0xF000, 0x2001},
        {"a BLX suffix with bit 0 set", true, 0xF000, 0xE801},
        {"a 32-bit Thumb encoding", true, 0xE92D, 0x4010},
        {"PUSH of nothing", true, 0xB400, 0},
        {"LDMIA of nothing", true, 0xC800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = placed(c.thumb, c.first, c.second);
        for (u32 r = 0; r < 13; r++) ctx.r[r] = data + r * 16;
        ctx.r[14] = code + 0x40;
        ctx.flag_z = 1;
        CpuContext before = ctx;
        EXPECT_EQ(interp_step(&ctx), -1);
        EXPECT_TRUE(same(ctx, before));
    }
}

TEST_F(Interp, AFailedConditionIsNeverRefused) {
    // The trap word, MOVS pc, lr and an SPSR read, each with condition EQ while Z is clear.
    for (u32 w : {0x07F000F0u, 0x01B0F00Eu, 0x014F0000u, 0x0C000000u}) {
        SCOPED_TRACE(w);
        arm(code, {w});
        CpuContext ctx = at(code);
        EXPECT_EQ(interp_step(&ctx), 0);
        EXPECT_EQ(ctx.r[15], code + 4);
        ctx = at(code);
        ctx.flag_z = 1;
        EXPECT_EQ(interp_step(&ctx), -1);
        EXPECT_EQ(ctx.r[15], code);
    }
}

TEST_F(Interp, ReadsOfR15) {
    struct Case {
        const char* what;
        bool thumb;
        u32 address;
        u32 instruction;
        u32 expected_r0;
    } cases[] = {
        {"ARM ADD r0, pc, #0", false, code, 0xE28F0000, code + 8},
        {"ARM MOV r0, pc", false, code, 0xE1A0000F, code + 8},
        {"ARM ADD r0, pc, r1, LSL r2 (register shift)", false, code, 0xE08F0211, code + 12},
        {"ARM ADD r0, r1, pc, LSL r2 (register shift)", false, code, 0xE081021F, code + 12},
        {"ARM LDR r0, [pc, #-8] reads itself", false, code + 8, 0xE51F0008, 0xE51F0008},
        {"Thumb MOV r0, pc", true, code, 0x4678, code + 4},
        {"Thumb ADD r0, pc", true, code + 2, 0x4478, code + 6},
        {"Thumb ADR r0 at a halfword address, aligned down", true, code + 2, 0xA001, code + 4 + 4},
        {"Thumb LDR r0 literal at a halfword address, aligned down", true, code + 2, 0x4800, 0x12345678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        arm(code, {0, 0, 0, 0});
        if (c.thumb)
            thumb(c.address, {c.instruction});
        else
            arm(c.address, {c.instruction});
        if (c.instruction == 0x4800) arm(code + 4, {0x12345678});
        CpuContext ctx = at(c.address, c.thumb);
        ctx.r[1] = 0;
        ctx.r[2] = 0;
        EXPECT_EQ(interp_step(&ctx), 0);
        EXPECT_EQ(ctx.r[0], c.expected_r0);
        EXPECT_EQ(ctx.r[15], c.address + (c.thumb ? 2 : 4));
    }
}

TEST_F(Interp, StoredR15IsTheAddressPlus8) {
    // STR pc, [r1]; STMIA r2, {r0, pc}
    arm(code, {0xE581F000, 0xE8828001});
    CpuContext ctx = at(code);
    ctx.r[1] = data;
    ctx.r[2] = data + 16;
    ASSERT_EQ(interp_step(&ctx), 0);
    ASSERT_EQ(interp_step(&ctx), 0);
    EXPECT_EQ(guest_mem_read32(nullptr, data), code + 8);
    EXPECT_EQ(guest_mem_read32(nullptr, data + 20), code + 4 + 8);
}

TEST_F(Interp, WritesOfR15) {
    struct Case {
        const char* what;
        bool thumb;
        std::initializer_list<u32> code_words;
        u32 r0;
        u32 stack_word;  // at sp
        u32 expected_pc;
        u32 expected_thumb;
        u32 expected_sp;
    } cases[] = {
        {"ARM ADD pc, r0, #1 clears bits 0-1 and stays ARM", false, {0xE280F001}, data + 2, 0, data, 0, data + 0x8000},
        {"ARM LDR pc, [sp], #4 of an odd value enters Thumb",
         false,
         {0xE49DF004},
         0,
         data + 0x101,
         data + 0x100,
         1,
         data + 0x8004},
        {"ARM LDR pc of an even value stays ARM, bits 0-1 cleared",
         false,
         {0xE59DF000},
         0,
         data + 0x102,
         data + 0x100,
         0,
         data + 0x8000},
        {"ARM POP {pc} enters Thumb", false, {0xE8BD8000}, 0, data + 0x41, data + 0x40, 1, data + 0x8004},
        {"ARM BX r0 to Thumb", false, {0xE12FFF10}, data + 0x21, 0, data + 0x20, 1, data + 0x8000},
        {"Thumb MOV pc, r0 clears bit 0 and stays Thumb",
         true,
         {0x4687},
         data + 0x11,
         0,
         data + 0x10,
         1,
         data + 0x8000},
        {"Thumb POP {pc} of an even value enters ARM", true, {0xBD00}, 0, data + 0x202, data + 0x200, 0, data + 0x8004},
        {"Thumb BX r0 to ARM", true, {0x4700}, data + 0x30, 0, data + 0x30, 0, data + 0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.thumb)
            thumb(code, c.code_words);
        else
            arm(code, c.code_words);
        CpuContext ctx = at(code, c.thumb);
        ctx.r[0] = c.r0;
        guest_mem_write32(nullptr, ctx.r[13], c.stack_word);
        EXPECT_EQ(interp_step(&ctx), 0);
        EXPECT_EQ(ctx.r[15], c.expected_pc);
        EXPECT_EQ(ctx.thumb, c.expected_thumb);
        EXPECT_EQ(ctx.r[13], c.expected_sp);
    }
}

TEST_F(Interp, CallsSetTheLinkRegister) {
    struct Case {
        const char* what;
        bool thumb;
        u32 first, second;
        u32 expected_pc, expected_thumb, expected_lr;
    } cases[] = {
        {"ARM BL", false, 0xEB000002, 0, code + 16, 0, code + 4},
        {"ARM BLX immediate with H", false, 0xFB000002, 0, code + 8 + 8 + 2, 1, code + 4},
        {"ARM BLX r0", false, 0xE12FFF30, 0, data + 0x10, 1, code + 4},
        {"Thumb BL", true, 0xF000, 0xF802, code + 4 + 4, 1, (code + 4) | 1},
        {"Thumb BLX to ARM", true, 0xF000, 0xE802, code + 8, 0, (code + 4) | 1},
        {"Thumb BLX r0", true, 0x4780, 0, data + 0x10, 1, (code + 2) | 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = placed(c.thumb, c.first, c.second);
        ctx.r[0] = data + 0x11;
        EXPECT_EQ(interp_step(&ctx), 0);
        EXPECT_EQ(ctx.r[15], c.expected_pc);
        EXPECT_EQ(ctx.thumb, c.expected_thumb);
        EXPECT_EQ(ctx.r[14], c.expected_lr);
    }
    // A BLX pair at a halfword address lands on the word below its target.
    CpuContext ctx = placed(true, 0xF000, 0xE802, code + 2);
    EXPECT_EQ(interp_step(&ctx), 0);
    EXPECT_EQ(ctx.r[15], code + 8);
    EXPECT_EQ(ctx.thumb, 0u);
    EXPECT_EQ(ctx.r[14], (code + 6) | 1);
}

TEST_F(Interp, SvcReturnsOneWithItsNumber) {
    struct Case {
        bool thumb;
        u32 instruction, number;
    } cases[] = {{true, 0xDF32, 0x32}, {false, 0xEF000032, 0x32}, {false, 0xEF123456, 0x123456}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        CpuContext ctx = placed(c.thumb, c.instruction);
        EXPECT_EQ(interp_step(&ctx), 1);
        EXPECT_EQ(ctx.exit_reason, u32(exit_reason_svc));
        EXPECT_EQ(ctx.svc_number, c.number);
        EXPECT_EQ(ctx.r[15], code + (c.thumb ? 2 : 4));
    }
}

TEST_F(Interp, BaseRegisterWritebackAgainstALoadedValue) {
    // LDR r1, [r1], #4 keeps the loaded value; LDMIA r1!, {r0, r1} does not write the base back.
    guest_mem_write32(nullptr, data, 0xAAAA0000);
    guest_mem_write32(nullptr, data + 4, 0xBBBB0000);
    for (u32 w : {0xE4911004u, 0xE8B10003u}) {
        SCOPED_TRACE(w);
        arm(code, {w});
        CpuContext ctx = at(code);
        ctx.r[1] = data;
        ASSERT_EQ(interp_step(&ctx), 0);
        EXPECT_EQ(ctx.r[1], w == 0xE4911004u ? 0xAAAA0000 : 0xBBBB0000);
    }
    // Thumb LDMIA r1!, {r1, r2} likewise.
    thumb(code, {0xC906});
    CpuContext ctx = at(code, true);
    ctx.r[1] = data;
    ASSERT_EQ(interp_step(&ctx), 0);
    EXPECT_EQ(ctx.r[1], 0xAAAA0000u);
    EXPECT_EQ(ctx.r[2], 0xBBBB0000u);
}

TEST_F(Interp, StatusRegisterAndThreadRegisters) {
    // MRS r0, CPSR; MSR CPSR_s, r1 (GE only); MSR CPSR_f, #0xF8000000; MRC TPIDRURO; MCR TPIDRURW; MRC TPIDRURW;
    // MCR p15 c7 (a barrier); PLD; DSB; CLREX.
    arm(code, {0xE10F0000, 0xE124F001, 0xE328F4F8, 0xEE1D2F70, 0xEE0D3F50, 0xEE1D4F50, 0xEE075F9A, 0xF5D1F000,
               0xF57FF04F, 0xF57FF01F});
    CpuContext ctx = at(code);
    ctx.flag_n = 1;
    ctx.flag_c = 1;
    ctx.flag_q = 1;
    ctx.ge = 0x5;
    ctx.r[1] = 0xFFFFFFFF;
    ctx.r[3] = 0x1234;
    ctx.tpidruro = 0x1FF82000;
    ctx.excl_armed = 1;
    for (int i = 0; i < 10; i++) ASSERT_EQ(interp_step(&ctx), 0) << i;
    EXPECT_EQ(ctx.r[0], 0xA8050010u);  // N C Q, GE 0101, user mode; no T, E, A, I, F
    EXPECT_EQ(ctx.ge, 0xFu);
    EXPECT_EQ(ctx.flag_n + ctx.flag_z + ctx.flag_c + ctx.flag_v + ctx.flag_q, 5u);
    EXPECT_EQ(ctx.mode, 16u);
    EXPECT_EQ(ctx.r[2], 0x1FF82000u);
    EXPECT_EQ(ctx.tpidrurw, 0x1234u);
    EXPECT_EQ(ctx.r[4], 0x1234u);
    EXPECT_EQ(ctx.excl_armed, 0u);
    EXPECT_EQ(ctx.r[15], code + 40);
}

TEST_F(Interp, ChangedCodeIsDecodedAgain) {
    // The same address in turn holds MOV r0, #1 and MOV r0, #2, rewritten as a
    // guest store would (no page generation), then Thumb code.
    CpuContext ctx = at(code);
    arm(code, {0xE3A00001});
    ASSERT_EQ(interp_step(&ctx), 0);
    EXPECT_EQ(ctx.r[0], 1u);
    arm(code, {0xE3A00002});
    ctx = at(code);
    ASSERT_EQ(interp_step(&ctx), 0);
    EXPECT_EQ(ctx.r[0], 2u);
    // STR r1, [r2] writing the next instruction just before it runs.
    arm(code, {0xE5821000, 0xE3A00003});
    ctx = at(code);
    ctx.r[1] = 0xE3A00004;
    ctx.r[2] = code + 4;
    ASSERT_EQ(interp_step(&ctx), 0);
    ASSERT_EQ(interp_step(&ctx), 0);
    EXPECT_EQ(ctx.r[0], 4u);
    // The same address as Thumb code: MOVS r0, #5.
    thumb(code, {0x2005});
    ctx = at(code, true);
    ASSERT_EQ(interp_step(&ctx), 0);
    EXPECT_EQ(ctx.r[0], 5u);
    // A Thumb BL pair whose second half changes under it.
    thumb(code, {0xF000, 0xF802});
    ctx = at(code, true);
    ASSERT_EQ(interp_step(&ctx), 0);
    EXPECT_EQ(ctx.r[15], code + 8);
    thumb(code + 2, {0x2001});
    ctx = at(code, true);
    EXPECT_EQ(interp_step(&ctx), -1);
    EXPECT_EQ(ctx.r[15], code);
}

TEST_F(Interp, EachThreadRunsOnItsOwn) {
    // ADD r0, r0, #1; B back: two threads interpret the same loop on their own contexts.
    arm(code + 0x1000, {0xE2800001, 0xEAFFFFFD});
    auto run = [](u32* out) {
        CpuContext ctx = at(code + 0x1000);
        for (int i = 0; i < 20000; i++)
            if (interp_step(&ctx) != 0) return;
        *out = ctx.r[0];
    };
    u32 a = 0, b = 0;
    std::thread t1(run, &a), t2(run, &b);
    t1.join();
    t2.join();
    EXPECT_EQ(a, 10000u);
    EXPECT_EQ(b, 10000u);
}

// ---- The exclusive monitor

namespace {

// LDREX r0, [r1]; STREX r2, r3, [r1] and the other widths, CLREX.
constexpr u32 ldrex = 0xE1910F9F, strex = 0xE1812F93;
constexpr u32 ldrexb = 0xE1D10F9F, strexb = 0xE1C12F93;
constexpr u32 ldrexh = 0xE1F10F9F, strexh = 0xE1E12F93;
constexpr u32 ldrexd_r4 = 0xE1B14F9F, strexd_r6 = 0xE1A12F96;
constexpr u32 clrex = 0xF57FF01F;

// Runs one ARM instruction on ctx wherever its pc is.
int step_word(CpuContext& ctx, u32 w) {
    guest_mem_write32(nullptr, ctx.r[15], w);
    return interp_step(&ctx);
}

}  // namespace

TEST_F(Interp, ExclusivePairsInEveryWidth) {
    struct Case {
        const char* what;
        u32 load, store;
        u32 old_value, new_value, stored;  // the word at data before, r3, the word after
    } cases[] = {
        {"word", ldrex, strex, 0x11223344, 0xCAFEF00D, 0xCAFEF00D},
        {"byte", ldrexb, strexb, 0x11223344, 0xCAFEF00D, 0x1122330D},
        {"halfword", ldrexh, strexh, 0x11223344, 0xCAFEF00D, 0x1122F00D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        guest_mem_write32(nullptr, data, c.old_value);
        CpuContext ctx = at(code);
        ctx.r[1] = data;
        ctx.r[3] = c.new_value;
        ctx.r[2] = 99;
        ASSERT_EQ(step_word(ctx, c.load), 0);
        u32 width_mask = c.load == ldrex ? 0xFFFFFFFF : c.load == ldrexh ? 0xFFFF : 0xFF;
        EXPECT_EQ(ctx.r[0], c.old_value & width_mask);
        EXPECT_EQ(ctx.excl_armed, 1u);
        EXPECT_EQ(ctx.excl_addr, data);
        EXPECT_EQ(ctx.excl_value, u64(c.old_value & width_mask));
        ASSERT_EQ(step_word(ctx, c.store), 0);
        EXPECT_EQ(ctx.r[2], 0u);
        EXPECT_EQ(guest_mem_read32(nullptr, data), c.stored);
        EXPECT_EQ(ctx.excl_armed, 0u);
        // A second store without a load fails.
        ctx.r[3] = 0;
        ASSERT_EQ(step_word(ctx, c.store), 0);
        EXPECT_EQ(ctx.r[2], 1u);
        EXPECT_EQ(guest_mem_read32(nullptr, data), c.stored);
        EXPECT_EQ(ctx.r[15], code + 12);
    }
}

TEST_F(Interp, AnExclusiveStoreFailsWithOne) {
    guest_mem_write32(nullptr, data, 5);
    guest_mem_write32(nullptr, data + 8, 7);
    struct Case {
        const char* what;
        void (*between)(CpuContext& self, CpuContext& other);
    } cases[] = {
        {"after an exclusive load of another address",
         [](CpuContext& self, CpuContext&) {
             self.r[1] = data + 8;
             ASSERT_EQ(step_word(self, ldrex), 0);
             self.r[1] = data;
         }},
        {"after CLREX", [](CpuContext& self, CpuContext&) { ASSERT_EQ(step_word(self, clrex), 0); }},
        {"after another thread's exclusive pair changed the word",
         [](CpuContext&, CpuContext& other) {
             other.r[1] = data;
             other.r[3] = 6;
             ASSERT_EQ(step_word(other, ldrex), 0);
             ASSERT_EQ(step_word(other, strex), 0);
             ASSERT_EQ(other.r[2], 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext self = at(code), other = at(code + 0x100);
        self.r[1] = data;
        ASSERT_EQ(step_word(self, ldrex), 0);
        c.between(self, other);
        u32 before_store = guest_mem_read32(nullptr, data);
        self.r[3] = 0xDEAD;
        ASSERT_EQ(step_word(self, strex), 0);
        EXPECT_EQ(self.r[2], 1u);
        EXPECT_EQ(self.excl_armed, 0u);
        EXPECT_EQ(guest_mem_read32(nullptr, data), before_store);
        EXPECT_EQ(guest_mem_read32(nullptr, data + 8), 7u);
    }
}

TEST_F(Interp, ADoublewordStoreNeedsBothWordsUnchanged) {
    for (int changed = -1; changed < 2; changed++) {  // none, the low word, the high word
        SCOPED_TRACE(changed);
        guest_mem_write32(nullptr, data, 0x10);
        guest_mem_write32(nullptr, data + 4, 0x20);
        CpuContext ctx = at(code);
        ctx.r[1] = data;
        ctx.r[6] = 0xAAAA;
        ctx.r[7] = 0xBBBB;
        ASSERT_EQ(step_word(ctx, ldrexd_r4), 0);
        EXPECT_EQ(ctx.r[4], 0x10u);
        EXPECT_EQ(ctx.r[5], 0x20u);
        EXPECT_EQ(ctx.excl_value, 0x0000002000000010ull);
        if (changed >= 0) guest_mem_write32(nullptr, data + 4 * u32(changed), 0x99);
        ASSERT_EQ(step_word(ctx, strexd_r6), 0);
        EXPECT_EQ(ctx.r[2], changed < 0 ? 0u : 1u);
        EXPECT_EQ(guest_mem_read32(nullptr, data), changed < 0 ? 0xAAAAu : changed == 0 ? 0x99u : 0x10u);
        EXPECT_EQ(guest_mem_read32(nullptr, data + 4), changed < 0 ? 0xBBBBu : changed == 1 ? 0x99u : 0x20u);
    }
}

TEST_F(Interp, ExclusivesThatAreRefused) {
    for (u32 w : {0xE1B13F9Fu,     // LDREXD r3, r4 (odd first register)
                  0xE1B1EF9Fu,     // LDREXD r14, r15
                  0xE1A12F97u,     // STREXD r2, r7, r8
                  0xE191FF9Fu,     // LDREX pc, [r1]
                  0xE18F2F93u,     // STREX r2, r3, [pc]
                  0xE181FF93u}) {  // STREX pc, r3, [r1]
        SCOPED_TRACE(w);
        CpuContext ctx = placed(false, w);
        ctx.r[1] = data;
        CpuContext before = ctx;
        EXPECT_EQ(interp_step(&ctx), -1);
        EXPECT_TRUE(same(ctx, before));
    }
}

// ---- interp_arm_one

TEST_F(Interp, TheSmallInterpreterRefusesEverythingElse) {
    struct Case {
        const char* what;
        bool thumb;
        u32 word;
    } cases[] = {
        {"Thumb state", true, 0x3001},
        {"condition 15 (BLX)", false, 0xFA000000},
        {"svc", false, 0xEF000001},
        {"a register-shifted register", false, 0xE0810312},
        {"MUL", false, 0xE0000291},
        {"LDRH", false, 0xE1D100B0},
        {"a register offset", false, 0xE7910002},
        {"MOVS pc, lr", false, 0xE1B0F00E},
        {"MRS (a compare without S)", false, 0xE10F0000},
        {"MSR immediate", false, 0xE328F4F8},
        {"LDR into pc", false, 0xE591F000},
        {"LDR from pc with writeback", false, 0xE5BF0004},
        {"LDR from pc post-indexed", false, 0xE49F0004},
        {"VADD.F32", false, 0xEE301A20},
        {"VMOV.F64", false, 0xEEB00B41},
        {"LDREX", false, ldrex},
        {"LDM", false, 0xE8910003},
        {"BX", false, 0xE12FFF1E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = placed(c.thumb, c.word);
        ctx.r[1] = data;
        CpuContext before = ctx;
        EXPECT_EQ(interp_arm_one(&ctx), -1);
        EXPECT_TRUE(same(ctx, before));
    }
    // Whatever the encoding, a failed condition only moves on.
    CpuContext ctx = placed(false, 0x1F000001);  // SVCNE with Z set
    ctx.flag_z = 1;
    EXPECT_EQ(interp_arm_one(&ctx), 0);
    EXPECT_EQ(ctx.r[15], code + 4);
    EXPECT_EQ(ctx.exit_reason, 0u);
}

// ---- interp_run: stretches of steps

namespace {

// Runs from ctx with interp_run and, on a copy, with interp_step the way the
// run loop did before stretches (a tick for each instruction that neither
// was an svc or refused nor ended on the stop marker; no native code here).
struct Stretch {
    int result;
    u64 steps;
    CpuContext ctx;
};
Stretch by_run(CpuContext ctx, u64 max_steps) {
    Stretch s{0, 0, ctx};
    s.result = interp_run(&s.ctx, max_steps, &s.steps);
    return s;
}
Stretch by_steps(CpuContext ctx, u64 max_steps) {
    Stretch s{0, 0, ctx};
    for (;;) {
        s.result = interp_step(&s.ctx);
        if (s.result != 0 || s.ctx.r[15] == 0xFFFFFFF0) break;
        if (++s.steps >= max_steps) break;
    }
    return s;
}

}  // namespace

TEST_F(Interp, AStretchEndsWhereSteppingWouldAndCountsTheSameTicks) {
    struct Case {
        const char* what;
        bool thumb;
        std::initializer_list<u32> code;
        u64 max_steps;
        int result;
        u64 steps;
    } cases[] = {
        // ADD r0, r0, #1; B back
        {"the budget", false, {0xE2800001, 0xEAFFFFFD}, 9, 0, 9},
        {"a budget of one", false, {0xE2800001, 0xEAFFFFFD}, 1, 0, 1},
        // MOV r0, #1; SVC 5
        {"an svc, not counted", false, {0xE3A00001, 0xEF000005}, 100, 1, 1},
        // MOV r0, #1; the trap word
        {"a refusal, not counted", false, {0xE3A00001, 0xE7F000F0}, 100, -1, 1},
        // MOV r0, #2; BX lr to the stop marker
        {"the stop marker, not counted", false, {0xE3A00002, 0xE12FFF1E}, 100, 0, 1},
        // MOVS r0, #3; BX r1 to ARM at code + 8: ADD r0, r0, #1; SVC 1
        {"a change of state", true, {0x2003, 0x4708, 0, 0, 0x0001, 0xE280, 0x0001, 0xEF00}, 100, 1, 3},
        // MOVS r0, #0; ADDS r0, #1; B back, in Thumb state
        {"Thumb, to the budget", true, {0x2000, 0x3001, 0xE7FD}, 7, 0, 7},
        // CMP r0, r0; BNE (not taken); SUBS r0, #1 ... a conditional skip, then svc
        {"conditions", true, {0x4280, 0xD100, 0x3801, 0xDF02}, 100, 1, 3},
        // CMP r0, r0; MRS r5, CPSR; MSR CPSR_f, #C; ADDEQ r7, #1 (skipped); ADDCS r7, #2; SVC 2
        {"flags into and out of every kind of handler",
         false,
         {0xE1500000, 0xE10F5000, 0xE328F202, 0x02877001, 0x22877002, 0xEF000002},
         100,
         1,
         5},
        // SUBS r3, r3, #1; BNE back: the last step of the budget on a taken branch
        {"the budget on a branch", false, {0xE2533001, 0x1AFFFFFD}, 6, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = placed_code(c.thumb, c.code);
        ctx.r[1] = code + 8;
        ctx.r[14] = 0xFFFFFFF0;
        ctx.r[3] = 100;
        Stretch run = by_run(ctx, c.max_steps), steps = by_steps(ctx, c.max_steps);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(steps.result, c.result);
        EXPECT_EQ(steps.steps, c.steps);
        EXPECT_TRUE(same(run.ctx, steps.ctx));
    }
}

// The long multiplies' flags come from the whole 64-bit result: Z only when
// both words are zero, N from bit 63. Known answers, each with the flags it
// must write set the other way first; C and V stay as they were.
TEST_F(Interp, LongMultipliesSetTheFlagsFromAllSixtyFourBits) {
    // RdLo r0, RdHi r1, Rm r2, Rs r3.
    constexpr u32 umulls = 0xE0910392, umlals = 0xE0B10392, smulls = 0xE0D10392, smlals = 0xE0F10392;
    constexpr u32 umull = 0xE0810392;  // without S: the flags stay
    struct Case {
        const char* what;
        u32 word;
        u32 rm, rs, lo, hi;  // the operands and the accumulator
        u32 lo_after, hi_after;
        u32 n, z;
    } cases[] = {
        {"UMULLS to a zero low word", umulls, 0x10000, 0x10000, 0, 0, 0, 1, 0, 0},
        {"UMULLS of the top bit by two", umulls, 0x80000000, 2, 0, 0, 0, 1, 0, 0},
        {"UMULLS to the top bit of the high word", umulls, 0x80000000, 0x80000000, 0, 0, 0, 0x40000000, 0, 0},
        {"UMULLS with the low word's top bit", umulls, 0x80000000, 1, 0, 0, 0x80000000, 0, 0, 0},
        {"UMULLS of the largest words", umulls, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 1, 0xFFFFFFFE, 1, 0},
        {"UMULLS to zero", umulls, 0, 5, 7, 7, 0, 0, 0, 1},
        {"SMULLS to a negative zero low word", smulls, 0xFFFF0000, 0x10000, 0, 0, 0, 0xFFFFFFFF, 1, 0},
        {"SMULLS of the most negative word by two", smulls, 0x80000000, 2, 0, 0, 0, 0xFFFFFFFF, 1, 0},
        {"SMULLS of the most negative word squared", smulls, 0x80000000, 0x80000000, 0, 0, 0, 0x40000000, 0, 0},
        {"SMULLS of minus one by the most negative word", smulls, 0xFFFFFFFF, 0x80000000, 0, 0, 0x80000000, 0, 0, 0},
        {"UMLALS carrying into a zero low word", umlals, 1, 1, 0xFFFFFFFF, 0, 0, 1, 0, 0},
        {"UMLALS wrapping to zero", umlals, 1, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 1},
        {"SMLALS to zero from a negative sum", smlals, 0x10000, 0x10000, 0, 0xFFFFFFFF, 0, 0, 0, 1},
        {"SMLALS to a negative zero low word", smlals, 0xFFFF0000, 0x10000, 0, 0, 0, 0xFFFFFFFF, 1, 0},
        {"SMLALS of a negative product onto a positive sum", smlals, 0xFFFFFFFF, 2, 0, 1, 0xFFFFFFFE, 0, 0, 0},
        {"SMLALS to a positive zero low word", smlals, 0x10000, 0x10000, 0, 0, 0, 1, 0, 0},
        {"UMULL without S to a zero low word", umull, 0x10000, 0x10000, 0, 0, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = placed_code(false, {c.word, 0xEF000000});
        ctx.r[0] = c.lo, ctx.r[1] = c.hi, ctx.r[2] = c.rm, ctx.r[3] = c.rs;
        const bool writes_flags = c.word & (1u << 20);
        ctx.flag_n = writes_flags ? !c.n : 1;
        ctx.flag_z = writes_flags ? !c.z : 1;
        ctx.flag_c = 1, ctx.flag_v = 1;
        Stretch run = by_run(ctx, 100), steps = by_steps(ctx, 100);
        EXPECT_EQ(run.result, 1);
        EXPECT_TRUE(same(run.ctx, steps.ctx));
        const CpuContext& r = run.ctx;
        EXPECT_EQ(r.r[0], c.lo_after);
        EXPECT_EQ(r.r[1], c.hi_after);
        EXPECT_EQ(r.flag_n, c.n);
        EXPECT_EQ(r.flag_z, c.z);
        EXPECT_EQ(r.flag_c, 1u);
        EXPECT_EQ(r.flag_v, 1u);
    }
}

TEST_F(Interp, AStretchRunsTheCodeItsOwnStoresWrite) {
    struct Case {
        const char* what;
        std::initializer_list<u32> code;
        u32 stored;  // r1, stored at r2 = code + r2_offset
        u32 r2_offset;
        u32 r0;
    } cases[] = {
        // STR r1, [r2]; MOV r0, #3 (made MOV r0, #4 just before it runs); SVC 1
        {"the next instruction", {0xE5821000, 0xE3A00003, 0xEF000001}, 0xE3A00004, 4, 4},
        // ADD r0, r0, #1 (made ADD r0, r0, #16 once it has run); STR r1, [r2];
        // SUBS r3, r3, #1; BNE back to the ADD; SVC 1
        {"an instruction already run in a loop",
         {0xE2800001, 0xE5821000, 0xE2533001, 0x1AFFFFFB, 0xEF000001},
         0xE2800010,
         0,
         1 + 16 + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = placed_code(false, c.code);
        ctx.r[1] = c.stored;
        ctx.r[2] = code + c.r2_offset;
        ctx.r[3] = 3;
        // Stepping first leaves the old instructions decoded for the stretch.
        Stretch steps = by_steps(ctx, 100);
        EXPECT_EQ(steps.result, 1);
        EXPECT_EQ(steps.ctx.r[0], c.r0);
        placed_code(false, c.code);
        Stretch run = by_run(ctx, 100);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.ctx.r[0], c.r0);
        EXPECT_EQ(run.steps, steps.steps);
    }
}

TEST_F(Interp, AStretchFollowsEveryWayOfWritingR15) {
    // Each writes r15 and lands on an svc: ARM at target, Thumb at target + 0x100.
    constexpr u32 target = code + 0x400;
    struct Case {
        const char* what;
        bool thumb;
        std::initializer_list<u32> code;
        bool lands_in_thumb;
    } cases[] = {
        {"B", false, {0xEA0000FE}, false},
        {"BL", false, {0xEB0000FE}, false},
        {"BLX immediate", false, {0xFA00013E}, true},
        {"BX r2", false, {0xE12FFF12}, false},
        {"BLX r3 to Thumb", false, {0xE12FFF33}, true},
        {"MOV pc, r2", false, {0xE1A0F002}, false},
        {"ADD pc, r2, #0", false, {0xE282F000}, false},
        {"LDR pc, [r4]", false, {0xE594F000}, false},
        {"LDR pc, [r4, #4] to Thumb", false, {0xE594F004}, true},
        {"LDM r4, {r0, pc} to Thumb", false, {0xE8948001}, true},
        {"LDRD r14, [r4, #-4]: the second word into pc", false, {0xE144E0D4}, false},
        {"POP {pc}", false, {0xE49DF004}, false},
        {"a conditional LDR pc that runs", false, {0x0594F000}, false},
        {"Thumb B", true, {0xE27E}, true},
        {"Thumb BEQ to a B", true, {0xD000, 0xE7FE, 0xE27C}, true},
        {"Thumb BL", true, {0xF000, 0xFA7E}, true},
        {"Thumb BLX to ARM", true, {0xF000, 0xE9FE}, false},
        {"Thumb MOV pc, r2", true, {0x4697}, true},
        {"Thumb BX r3", true, {0x4718}, true},
        {"Thumb POP {pc} to ARM", true, {0xBD00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        arm(target, {0xEF000007});
        thumb(target + 0x100, {0xDF07});
        CpuContext ctx = placed_code(c.thumb, c.code);
        ctx.flag_z = 1;
        u32 landing = c.lands_in_thumb ? target + 0x100 : target;
        ctx.r[2] = landing;
        ctx.r[3] = landing | (c.lands_in_thumb ? 1 : 0);
        ctx.r[4] = data;
        ctx.r[13] = data + 0x10;
        guest_mem_write32(nullptr, data, target);
        guest_mem_write32(nullptr, data + 4, (target + 0x100) | 1);
        guest_mem_write32(nullptr, data + 0x10, c.lands_in_thumb ? (target + 0x100) | 1 : target);
        u64 steps = 0;
        EXPECT_EQ(interp_run(&ctx, 100, &steps), 1);
        EXPECT_EQ(ctx.svc_number, 7u);
        EXPECT_EQ(ctx.thumb, c.lands_in_thumb ? 1u : 0u);
        EXPECT_EQ(ctx.r[15], landing + (c.lands_in_thumb ? 2 : 4));
    }
}
