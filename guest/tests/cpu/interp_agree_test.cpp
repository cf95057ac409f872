// The instructions that recompiled code hands back to the runtime give the
// same result three ways: through interp_step, through interp_arm_one and
// through the fixture module's hand-written host function for each of them.
// And a stretch of interp_run ends where native code begins.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture_layout.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/interp.h"
#include "guest/cpu/native.h"
#include "interp_cases.h"

namespace {

using namespace interp_cases;

struct Outcome {
    CpuContext ctx;
    u8 memory[64];
};

class InterpAgree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_commit(code_base, code_size);
        guest_mem_commit(data, 0x1000);
        for (int i = 0; i < case_count; i++) guest_mem_write32(nullptr, address_of(i), words[i]);
        testing::internal::CaptureStderr();
        int rc = native_load((std::string(AOT_FIXTURE_DIR) + "/aot_interp_cases.so").c_str(), nullptr);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0);
    }

    // The state every case starts from, with the case's own changes.
    static CpuContext start(int id) {
        CpuContext c;
        native_context_init(&c, address_of(id));
        const u32 values[15] = {0x10, 0x7FFFFFFF, 1,  1,  0x80000001, 0x12345679, 0, address_of(id) + 0x41, data + 0x20,
                                9,    10,         11, 12, 0x08000000, 0xFFFFFFF0};
        std::memcpy(c.r, values, sizeof values);
        c.flag_c = 1;
        c.flag_z = id == failed_cond;
        c.r[3] = id == subs_to_zero ? 1 : c.r[3];
        u32 nan_bits = 0x7FA00001;  // a signalling NaN: copied as it is
        std::memcpy(&c.s[30], &nan_bits, 4);
        c.s[1] = 2.5f;
        for (u32 i = 0; i < 16; i++) guest_mem_write32(nullptr, data + 0x10 + 4 * i, 0xA0B0C0D0 + i);
        return c;
    }

    static Outcome outcome(const CpuContext& ctx) {
        Outcome o;
        o.ctx = ctx;
        o.ctx.slice_ticks = 0;  // only the native function counts its tick here
        std::memcpy(o.memory, guest_mem_base + data + 0x10, sizeof o.memory);
        return o;
    }
};

std::string differences(const Outcome& a, const Outcome& b) {
    std::string d;
    for (int i = 0; i < 16; i++)
        if (a.ctx.r[i] != b.ctx.r[i]) d += " r" + std::to_string(i);
    if (a.ctx.flag_n != b.ctx.flag_n || a.ctx.flag_z != b.ctx.flag_z || a.ctx.flag_c != b.ctx.flag_c ||
        a.ctx.flag_v != b.ctx.flag_v)
        d += " flags";
    if (std::memcmp(a.ctx.s, b.ctx.s, sizeof a.ctx.s) != 0) d += " s";
    if (std::memcmp(&a.ctx, &b.ctx, sizeof a.ctx) != 0 && d.empty()) d += " other context fields";
    if (std::memcmp(a.memory, b.memory, sizeof a.memory) != 0) d += " memory";
    return d;
}

}  // namespace

TEST_F(InterpAgree, HandedBackInstructionsRunTheSameThreeWays) {
    for (int id = 0; id < case_count; id++) {
        SCOPED_TRACE(id);
        CpuContext ctx = start(id);
        ASSERT_EQ(interp_step(&ctx), 0);
        Outcome stepped = outcome(ctx);

        ctx = start(id);
        ASSERT_EQ(interp_arm_one(&ctx), 0);
        Outcome one = outcome(ctx);

        ctx = start(id);
        AotHostFn f = native_lookup(address_of(id), 0);
        ASSERT_NE(f, nullptr);
        f(&ctx);
        EXPECT_EQ(ctx.slice_ticks, 1u);
        EXPECT_EQ(ctx.exit_reason, u32(exit_reason_slice));
        Outcome native = outcome(ctx);

        EXPECT_EQ(differences(stepped, native), "") << "interp_step against the native function";
        EXPECT_EQ(differences(one, native), "") << "interp_arm_one against the native function";
    }
}

TEST_F(InterpAgree, TheCasesDoWhatTheySay) {
    // A few results spelled out, so that the three cannot agree on a wrong one.
    struct Case {
        int id;
        u32 reg, value;
    } cases[] = {
        {adds_overflow, 0, 0x80000000},
        {subs_to_zero, 3, 0},
        {add_pc, 15, (address_of(add_pc) + 0x41 + 6) & ~3u},
        {ldr_pre_wb, 8, data + 0x24},
        {ldr_base_is_rt, 8, 0xA0B0C0D5},
        {ldr_pc_relative, 0, words[ldr_pc_relative]},
        {bl_back, 14, address_of(bl_back) + 4},
        {failed_cond, 0, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        CpuContext ctx = start(c.id);
        ASSERT_EQ(interp_arm_one(&ctx), 0);
        EXPECT_EQ(ctx.r[c.reg], c.value);
    }
    CpuContext ctx = start(adds_overflow);
    ASSERT_EQ(interp_arm_one(&ctx), 0);
    EXPECT_EQ(ctx.flag_n << 3 | ctx.flag_z << 2 | ctx.flag_c << 1 | ctx.flag_v, 0x9u);  // N and V
    ctx = start(vmov_f32);
    ASSERT_EQ(interp_arm_one(&ctx), 0);
    EXPECT_EQ(std::memcmp(&ctx.s[1], &ctx.s[30], 4), 0);
}

TEST_F(InterpAgree, AStretchEndsBeforeNativeCodeHoweverItGetsThere) {
    struct Case {
        const char* what;
        u32 start;
        std::vector<u32> code;
        u32 stops_at;
        u64 steps;
    } cases[] = {
        // MOV r5, #1; MOV r6, #2, then on into the second function
        {"falling through", code_base + 8, {0xE3A05001, 0xE3A06002}, address_of(subs_to_zero), 1},
        // MOV r5, #1; B to a function
        {"a branch", code_base + 0x18, {0xE3A05001, 0xEA00000F}, address_of(ldr_pre_wb), 1},
        // BL straight to a function
        {"a call first", code_base + 0x28, {0xEBFFFFFC}, address_of(movs_lsr), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < c.code.size(); i++) guest_mem_write32(nullptr, c.start + 4 * u32(i), c.code[i]);
        CpuContext ctx = start(0);
        ctx.r[15] = c.start;
        u64 steps = 99;
        EXPECT_EQ(interp_run(&ctx, 1000, &steps), 0);
        EXPECT_EQ(ctx.r[15], c.stops_at);
        EXPECT_EQ(steps, c.steps);
    }
}

TEST_F(InterpAgree, AModuleLoadedLaterIsSeenByCodeAlreadyInterpreted) {
    // MOV r5, #1; MOV r6, #2; SVC 9 at the fixture module's doubler, which
    // this module has no function for.
    guest_mem_commit(fixture::code_base, fixture::code_size);
    constexpr u32 from = fixture::doubler - 8;
    guest_mem_write32(nullptr, from, 0xE3A05001);
    guest_mem_write32(nullptr, from + 4, 0xE3A06002);
    guest_mem_write32(nullptr, from + 8, 0xEF000009);
    CpuContext ctx = start(0);
    ctx.r[15] = from;
    u64 steps = 0;
    EXPECT_EQ(interp_run(&ctx, 1000, &steps), 1);
    EXPECT_EQ(steps, 2u);

    testing::internal::CaptureStderr();
    int rc = native_load((std::string(AOT_FIXTURE_DIR) + "/aot_good.so").c_str(), fixture::code_sha256);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
    ctx = start(0);
    ctx.r[15] = from;
    EXPECT_EQ(interp_run(&ctx, 1000, &steps), 0);
    EXPECT_EQ(ctx.r[15], fixture::doubler);
    EXPECT_EQ(steps, 1u);
}
