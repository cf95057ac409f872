// The interpreter's VFP rules that random sequences against qemu-arm cannot
// check, or where this interpreter differs from it on purpose: conversions
// to integers, comparisons with NaN, the host's control word following the
// guest's rounding, constants, system registers, transfers and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/interp.h"
#include "platform/fpu.h"

namespace {

constexpr u32 code = 0x00110000;
constexpr u32 data = 0x00118000;

constexpr u32 round_nearest = 0 << 22, round_up = 1u << 22, round_down = 2u << 22, round_zero = 3u << 22;
constexpr u32 flush = 1u << 24;

u32 bits(f32 f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}
f32 single_of(u32 b) {
    f32 f;
    std::memcpy(&f, &b, 4);
    return f;
}
u64 double_in(const CpuContext& ctx, u32 d) {
    u64 v;
    std::memcpy(&v, &ctx.s[2 * d], 8);
    return v;
}
void set_double(CpuContext& ctx, u32 d, f64 v) {
    std::memcpy(&ctx.s[2 * d], &v, 8);
}
void set_word(CpuContext& ctx, u32 s, u32 v) {
    std::memcpy(&ctx.s[s], &v, 4);
}
u32 word_in(const CpuContext& ctx, u32 s) {
    u32 v;
    std::memcpy(&v, &ctx.s[s], 4);
    return v;
}

class InterpVfp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_commit(code, 0x10000);
        host = plat::fp_control_get();
    }
    void TearDown() override { plat::fp_control_set(host); }

    // A context at code under fpscr, with the host's control word set from
    // it as the run loop sets it.
    CpuContext under(u32 fpscr) {
        CpuContext c{};
        c.mode = 16;
        c.r[15] = code;
        c.r[13] = data + 0x800;
        c.fpscr = fpscr;
        plat::fp_control_set(plat::fp_control_with(host, plat::FpRounding((fpscr >> 22) & 3), (fpscr & flush) != 0));
        return c;
    }
    // Places the words at code and runs them one after the other.
    static void run(CpuContext& ctx, std::initializer_list<u32> words) {
        u32 a = code;
        for (u32 w : words) {
            guest_mem_write32(nullptr, a, w);
            a += 4;
        }
        for (size_t i = 0; i < words.size(); i++) ASSERT_EQ(interp_step(&ctx), 0) << "instruction " << i;
        EXPECT_EQ(ctx.r[15], code + 4 * u32(words.size()));
    }

    plat::FpControl host = 0;
};

// Conversions to integers: s0 from s1 or d1.
constexpr u32 cvt_s32_f32 = 0xEEBD0AE0, cvt_u32_f32 = 0xEEBC0AE0, cvtr_s32_f32 = 0xEEBD0A60, cvtr_u32_f32 = 0xEEBC0A60;
constexpr u32 cvt_s32_f64 = 0xEEBD0BC1, cvt_u32_f64 = 0xEEBC0BC1, cvtr_s32_f64 = 0xEEBD0B41;

}  // namespace

TEST_F(InterpVfp, ConversionsToIntegersSaturateAndTurnNaNIntoZero) {
    const f64 nan = std::numeric_limits<f64>::quiet_NaN(), inf = std::numeric_limits<f64>::infinity();
    struct Case {
        const char* what;
        u32 word;
        u32 fpscr;
        f64 value;  // put into s1 as a single, or d1
        u32 expected;
    } cases[] = {
        {"3.0e9 to signed", cvt_s32_f32, round_nearest, 3.0e9, 0x7FFFFFFF},
        {"-3.0e9 to signed", cvt_s32_f32, round_nearest, -3.0e9, 0x80000000},
        {"-1.0 to unsigned", cvt_u32_f32, round_nearest, -1.0, 0},
        {"4.3e9 to unsigned", cvt_u32_f32, round_nearest, 4.3e9, 0xFFFFFFFF},
        {"NaN to signed", cvt_s32_f32, round_nearest, nan, 0},
        {"NaN to unsigned", cvt_u32_f32, round_nearest, nan, 0},
        {"-NaN to signed", cvt_s32_f32, round_nearest, -nan, 0},
        {"NaN double to signed", cvt_s32_f64, round_nearest, nan, 0},
        {"-inf to signed", cvt_s32_f32, round_nearest, -inf, 0x80000000},
        {"inf to unsigned", cvt_u32_f32, round_nearest, inf, 0xFFFFFFFF},
        {"the largest single below 2^31", cvt_s32_f32, round_nearest, 2147483520.0, 0x7FFFFF80},
        {"2^31 - 0.1 to signed", cvt_s32_f64, round_nearest, 2147483647.9, 0x7FFFFFFF},
        {"2^31 to signed", cvt_s32_f64, round_nearest, 2147483648.0, 0x7FFFFFFF},
        {"-2^31 - 0.9 to signed", cvt_s32_f64, round_nearest, -2147483648.9, 0x80000000},
        {"-2^31 - 1 to signed", cvt_s32_f64, round_nearest, -2147483649.0, 0x80000000},
        {"2^32 - 0.1 to unsigned", cvt_u32_f64, round_nearest, 4294967295.9, 0xFFFFFFFF},
        {"2^32 to unsigned", cvt_u32_f64, round_nearest, 4294967296.0, 0xFFFFFFFF},
        {"-0.9 to unsigned", cvt_u32_f64, round_nearest, -0.9, 0},
        {"toward zero whatever FPSCR says", cvt_s32_f32, round_up, 2.75, 2},
        {"-2.75 toward zero", cvt_s32_f32, round_down, -2.75, 0xFFFFFFFE},
        {"2.5 to nearest: even", cvtr_s32_f32, round_nearest, 2.5, 2},
        {"3.5 to nearest: even", cvtr_s32_f32, round_nearest, 3.5, 4},
        {"-2.5 to nearest", cvtr_s32_f32, round_nearest, -2.5, 0xFFFFFFFE},
        {"2.25 to nearest", cvtr_s32_f32, round_nearest, 2.25, 2},
        {"2.5 up", cvtr_s32_f32, round_up, 2.5, 3},
        {"-2.5 up", cvtr_s32_f32, round_up, -2.5, 0xFFFFFFFE},
        {"2.5 down", cvtr_s32_f32, round_down, 2.5, 2},
        {"-2.5 down", cvtr_s32_f32, round_down, -2.5, 0xFFFFFFFD},
        {"-2.5 toward zero", cvtr_s32_f32, round_zero, -2.5, 0xFFFFFFFE},
        {"-0.5 to nearest, unsigned", cvtr_u32_f32, round_nearest, -0.5, 0},
        {"-0.5 down, unsigned", cvtr_u32_f32, round_down, -0.5, 0},
        {"2^31 - 0.5 to nearest saturates", cvtr_s32_f64, round_nearest, 2147483647.5, 0x7FFFFFFF},
        {"2^31 - 0.5 down", cvtr_s32_f64, round_down, 2147483647.5, 0x7FFFFFFF},
        {"-2^31 - 0.5 up", cvtr_s32_f64, round_up, -2147483648.5, 0x80000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = under(c.fpscr);
        if ((c.word & 0x100) != 0)
            set_double(ctx, 1, c.value);
        else
            ctx.s[1] = f32(c.value);
        run(ctx, {c.word});
        EXPECT_EQ(word_in(ctx, 0), c.expected);
        EXPECT_EQ(ctx.fpscr, c.fpscr);  // no exception flag
    }
}

TEST_F(InterpVfp, FlushToZeroReadsADenormalAsZeroInAConversion) {
    struct Case {
        u32 fpscr;
        u32 denormal;
        u32 expected;
    } cases[] = {
        {round_up, 0x00000001, 1},
        {round_up | flush, 0x00000001, 0},
        {round_down, 0x80000001, 0xFFFFFFFF},
        {round_down | flush, 0x80000001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fpscr);
        CpuContext ctx = under(c.fpscr);
        set_word(ctx, 1, c.denormal);
        run(ctx, {cvtr_s32_f32});
        EXPECT_EQ(word_in(ctx, 0), c.expected);
    }
}

TEST_F(InterpVfp, ComparisonsSetTheFlagsAndNaNIsUnordered) {
    constexpr u32 vcmp = 0xEEB40A60, vcmpe = 0xEEB40AE0, vcmp_zero = 0xEEB50A40, vcmp_f64 = 0xEEB40B41;
    constexpr u32 vmrs_apsr = 0xEEF1FA10;
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    struct Case {
        const char* what;
        u32 word;
        u32 fpscr;
        u32 a, b;  // s0, s1 (d0, d1 as the doubles of these singles)
        u32 nzcv;
    } cases[] = {
        {"NaN with 1", vcmp, round_zero, bits(nan), bits(1.0f), 0x3},
        {"1 with NaN", vcmp, round_zero, bits(1.0f), bits(nan), 0x3},
        {"NaN with NaN", vcmp, round_zero, bits(nan), bits(nan), 0x3},
        {"a signalling NaN, VCMPE", vcmpe, round_zero, 0x7F800001, bits(1.0f), 0x3},
        {"equal", vcmp, round_zero, bits(1.0f), bits(1.0f), 0x6},
        {"+0 with -0", vcmp, round_zero, bits(0.0f), bits(-0.0f), 0x6},
        {"less", vcmpe, round_zero, bits(1.0f), bits(2.0f), 0x8},
        {"greater", vcmp, round_zero, bits(2.0f), bits(1.0f), 0x2},
        {"-inf with inf", vcmp, round_zero, bits(-inf), bits(inf), 0x8},
        {"-0 with zero", vcmp_zero, round_zero, bits(-0.0f), 0, 0x6},
        {"NaN with zero", vcmp_zero, round_zero, bits(nan), 0, 0x3},
        {"a denormal with zero", vcmp_zero, round_zero, 0x00000010, 0, 0x2},
        {"a denormal with zero, flushed", vcmp_zero, round_zero | flush, 0x00000010, 0, 0x6},
        {"NaN double with 1", vcmp_f64, round_zero, bits(nan), bits(1.0f), 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = under(c.fpscr | 0x50000000);  // Z and V from before
        if (c.word == vcmp_f64) {
            set_double(ctx, 0, f64(single_of(c.a)));
            set_double(ctx, 1, f64(single_of(c.b)));
        } else {
            set_word(ctx, 0, c.a);
            set_word(ctx, 1, c.b);
        }
        run(ctx, {c.word, vmrs_apsr});
        EXPECT_EQ(ctx.fpscr, c.fpscr | c.nzcv << 28);
        EXPECT_EQ(ctx.flag_n << 3 | ctx.flag_z << 2 | ctx.flag_c << 1 | ctx.flag_v, c.nzcv);
    }
}

TEST_F(InterpVfp, ArithmeticRoundsAsTheGuestAsks) {
    constexpr u32 vdiv_f32 = 0xEE801A20, vdiv_f64 = 0xEE802B01;  // s2 = s0 / s1; d2 = d0 / d1
    struct Case {
        u32 fpscr;
        f32 numerator;
        u32 single_quotient;
        u64 double_quotient;
    } cases[] = {
        {round_nearest, 1, 0x3EAAAAAB, 0x3FD5555555555555}, {round_up, 1, 0x3EAAAAAB, 0x3FD5555555555556},
        {round_down, 1, 0x3EAAAAAA, 0x3FD5555555555555},    {round_zero, 1, 0x3EAAAAAA, 0x3FD5555555555555},
        {round_up, -1, 0xBEAAAAAA, 0xBFD5555555555555},     {round_down, -1, 0xBEAAAAAB, 0xBFD5555555555556},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fpscr);
        CpuContext ctx = under(c.fpscr);
        ctx.s[0] = c.numerator;
        ctx.s[1] = 3;
        run(ctx, {vdiv_f32});
        EXPECT_EQ(word_in(ctx, 2), c.single_quotient);
        ctx = under(c.fpscr);
        set_double(ctx, 0, c.numerator);
        set_double(ctx, 1, 3);
        run(ctx, {vdiv_f64});
        EXPECT_EQ(double_in(ctx, 2), c.double_quotient);
    }
}

TEST_F(InterpVfp, FlushToZeroAndSeparateRoundingOfTheMultiplyAccumulates) {
    constexpr u32 vadd_f32 = 0xEE301A20;  // s2 = s0 + s1
    constexpr u32 vmla_f32 = 0xEE001A20;  // s2 += s0 * s1
    for (u32 fz : {0u, flush}) {
        SCOPED_TRACE(fz);
        CpuContext ctx = under(round_nearest | fz);
        set_word(ctx, 0, 0x00000400);  // a denormal
        ctx.s[1] = 0;
        run(ctx, {vadd_f32});
        EXPECT_EQ(word_in(ctx, 2), fz ? 0u : 0x00000400u);
    }
    // (1 + 2^-12)^2 rounds to 1 + 2^-11 before the addition: a fused
    // multiply-add would leave 2^-24.
    CpuContext ctx = under(round_nearest);
    ctx.s[0] = ctx.s[1] = 1.0f + std::ldexp(1.0f, -12);
    ctx.s[2] = -(1.0f + std::ldexp(1.0f, -11));
    run(ctx, {vmla_f32});
    EXPECT_EQ(word_in(ctx, 2), 0u);
}

TEST_F(InterpVfp, FlushToZeroLooksAtTheRoundedResult) {
    // The host's unit decides after rounding whether a result is too small:
    // a double just below the smallest normal single that rounds up to it
    // stays that normal number under flush-to-zero (the guest's own unit
    // would flush it to zero), as in the native code. One that stays below it
    // is flushed.
    constexpr u32 vcvt_f32_f64 = 0xEEB70BC1;  // s0 = d1
    struct Case {
        u32 fpscr;
        f64 value;
        u32 expected;
    } cases[] = {
        {round_up | flush, std::ldexp(1.0, -126) * (1 - std::ldexp(1.0, -30)), 0x00800000},
        {round_nearest | flush, std::ldexp(1.0, -126) * (1 - std::ldexp(1.0, -30)), 0x00800000},
        {round_zero | flush, std::ldexp(1.0, -126) * (1 - std::ldexp(1.0, -30)), 0},
        {round_zero, std::ldexp(1.0, -126) * (1 - std::ldexp(1.0, -30)), 0x007FFFFF},
        {round_up | flush, std::ldexp(1.0, -140), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fpscr);
        CpuContext ctx = under(c.fpscr);
        set_double(ctx, 1, c.value);
        run(ctx, {vcvt_f32_f64});
        EXPECT_EQ(word_in(ctx, 0), c.expected);
    }
}

TEST_F(InterpVfp, AnFpscrWriteChangesTheRoundingAtOnce) {
    constexpr u32 vmsr_r0 = 0xEEE10A10, vmrs_r1 = 0xEEF11A10, vdiv_f32 = 0xEE801A20;
    CpuContext ctx = under(round_zero);
    ctx.r[0] = round_up | flush | 0x20000000;
    ctx.s[0] = 1;
    ctx.s[1] = 3;
    run(ctx, {vmsr_r0, vdiv_f32, vmrs_r1});
    EXPECT_EQ(ctx.fpscr, round_up | flush | 0x20000000);
    EXPECT_EQ(ctx.r[1], ctx.fpscr);
    EXPECT_EQ(word_in(ctx, 2), 0x3EAAAAABu);  // 1/3 rounded up
    EXPECT_EQ(plat::fp_control_get(), plat::fp_control_with(host, plat::FpRounding::Up, true));
    ctx.r[15] = code;
    ctx.r[0] = round_zero;
    run(ctx, {vmsr_r0, vdiv_f32});
    EXPECT_EQ(word_in(ctx, 2), 0x3EAAAAAAu);
}

TEST_F(InterpVfp, ConstantsSystemRegistersAndShortVectors) {
    CpuContext ctx = under(round_zero | 3u << 16);  // a vector length of 4, which is not kept
    for (u32 i = 8; i < 32; i++) ctx.s[i] = f32(i);
    ctx.r[5] = 0;
    run(ctx, {
                 0xEEB70A00,  // vmov.f32 s0, #1.0
                 0xEEF80A00,  // vmov.f32 s1, #-2.0
                 0xEEB61B00,  // vmov.f64 d1, #0.5
                 0xEEB32A0F,  // vmov.f32 s4, #31.0
                 0xEEF82A10,  // vmrs r2, fpexc
                 0xEEF03A10,  // vmrs r3, fpsid
                 0xEEF74A10,  // vmrs r4, mvfr0
                 0xEEE85A10,  // vmsr fpexc, r5 (ignored)
                 0xEEF86A10,  // vmrs r6, fpexc
                 0xEE384A0C,  // vadd.f32 s8, s16, s24: one addition
             });
    EXPECT_EQ(word_in(ctx, 0), 0x3F800000u);
    EXPECT_EQ(word_in(ctx, 1), 0xC0000000u);
    EXPECT_EQ(double_in(ctx, 1), 0x3FE0000000000000u);
    EXPECT_EQ(word_in(ctx, 4), 0x41F80000u);
    EXPECT_EQ(ctx.r[2], 0x40000000u);
    EXPECT_EQ(ctx.r[3], 0u);
    EXPECT_EQ(ctx.r[4], 0u);
    EXPECT_EQ(ctx.r[6], 0x40000000u);
    EXPECT_EQ(ctx.s[8], 40.0f);
    for (u32 i = 9; i < 12; i++) EXPECT_EQ(ctx.s[i], f32(i)) << i;
}

TEST_F(InterpVfp, LoadsStoresAndTransfers) {
    for (u32 i = 0; i < 8; i++) guest_mem_write32(nullptr, data + 4 * i, 0x1000 + i);
    CpuContext ctx = under(round_zero);
    ctx.r[1] = data + 8;
    ctx.r[2] = 0x22222222;
    ctx.r[3] = 0x33333333;
    ctx.r[4] = 0x44444444;
    for (u32 i = 0; i < 4; i++) set_word(ctx, 16 + i, 0xAAAA0000 + i);
    guest_mem_write32(nullptr, code + 0x100, 0x5EED);  // the first instruction's literal
    run(ctx, {
                 0xED9F0A3E,  // vldr s0, [pc, #248]: code + 8 + 248
                 0xED111B02,  // vldr d1, [r1, #-8]
                 0xED2D8B04,  // vpush {d8-d9}
                 0xEC918A04,  // vldmia r1, {s16-s19}
                 0xECBD8B04,  // vpop {d8-d9}
                 0xECA10A04,  // vstmia r1!, {s0-s3}
                 0xED312A04,  // vldmdb r1!, {s4-s7}
                 0xEE100A90,  // vmov r0, s1
                 0xEE043A90,  // vmov s9, r3
                 0xEC432B15,  // vmov d5, r2, r3
                 0xEC576B12,  // vmov r6, r7, d2
                 0xEE338B10,  // vmov.32 r8, d3[1]
                 0xEE064B10,  // vmov.32 d6[0], r4
             });
    EXPECT_EQ(word_in(ctx, 0), 0x5EEDu);
    EXPECT_EQ(double_in(ctx, 1), 0x0000100100001000u);
    // The pop put back over d8-d9 what the push saved before the load.
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(word_in(ctx, 16 + i), 0xAAAA0000u + i);
    EXPECT_EQ(ctx.r[13], data + 0x800);
    EXPECT_EQ(guest_mem_read32(nullptr, data + 0x7F0), 0xAAAA0000u);
    // The store wrote s0-s3 at data + 8 and moved r1 on; the load took them back and moved it back.
    EXPECT_EQ(guest_mem_read32(nullptr, data + 8), 0x5EEDu);
    EXPECT_EQ(guest_mem_read32(nullptr, data + 12), 0u);
    EXPECT_EQ(guest_mem_read32(nullptr, data + 16), 0x1000u);
    EXPECT_EQ(ctx.r[1], data + 8);
    EXPECT_EQ(word_in(ctx, 4), 0x5EEDu);
    EXPECT_EQ(word_in(ctx, 7), 0x1001u);
    EXPECT_EQ(ctx.r[0], 0u);
    EXPECT_EQ(word_in(ctx, 9), 0x33333333u);
    EXPECT_EQ(double_in(ctx, 5), 0x3333333322222222u);
    EXPECT_EQ(ctx.r[6], 0x5EEDu);
    EXPECT_EQ(ctx.r[7], 0u);
    EXPECT_EQ(ctx.r[8], 0x1001u);
    EXPECT_EQ(word_in(ctx, 12), 0x44444444u);
}

TEST_F(InterpVfp, RefusedEncodingsChangeNothing) {
    struct Case {
        const char* what;
        u32 word;
    } cases[] = {
        {"VLDM past s31", 0xECD1FA02},
        {"VLDM past d15", 0xEC91FB04},
        {"VLDM of nothing", 0xEC910A00},
        {"VLDM decrement after", 0xEC310A04},
        {"VLDM increment before", 0xEDB10A04},
        {"VLDM writing pc back", 0xECBF0A04},
        {"a double above d15", 0xEE700B01},
        {"a fused multiply-add", 0xEEA00A81},
        {"a half-precision conversion", 0xEEB20A60},
        {"a fixed-point conversion", 0xEEBA0AC8},
        {"VMOV pc, s1", 0xEE10FA90},
        {"VMOV pc, r1, d2", 0xEC51FB12},
        {"VMOV r0, r1, s31, s32", 0xEC510A3F},
        {"VMRS pc, fpexc", 0xEEF8FA10},
        {"VMSR fpscr, pc", 0xEEE1FA10},
        {"VMRS of a register that does not exist", 0xEEF22A10},
        {"an unconditional VFP-like word", 0xFEB00A40},
        {"VMOV immediate with bit 7 set", 0xEEB70A80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuContext ctx = under(round_zero);
        ctx.r[1] = data;
        for (u32 i = 0; i < 32; i++) ctx.s[i] = f32(i) + 0.5f;
        guest_mem_write32(nullptr, code, c.word);
        CpuContext before = ctx;
        EXPECT_EQ(interp_step(&ctx), -1);
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    }
}
