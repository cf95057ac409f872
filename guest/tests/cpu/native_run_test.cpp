// The run loop on the good fixture module, with the fake kernel and
// interpreter. Hooks are never removed and the switches are read once, so
// each test starts from the run loop's test reset (fake_kernel.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "fake_kernel.h"
#include "fixture_layout.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "platform/fpu.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using namespace fixture;

namespace {

constexpr u32 stack_top = 0x08000006;  // deliberately not 8-aligned
// Lies in the part of the ARM encoding that is permanently undefined, so no correct interpreter
// can run it by accident.
constexpr u32 undefined_word = 0xE7F000F0;

// Declared early because SetUp calls it, while the variables it clears are defined further down.
void forget_what_hooks_saw();

class RunLoop : public ::testing::Test {
protected:
    void SetUp() override {
        forget_what_hooks_saw();
        testing::internal::CaptureStderr();
        int rc = fixture_load("aot_good");
        // The capture is closed before the ASSERT, which returns from SetUp on failure and would
        // otherwise leave stderr captured for the next test.
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0);
    }
};

// Makes a context that is ready for native_run: bit 0 of entry selects Thumb, and the stop marker
// in the link register makes the function's return end the run. Both are set after
// native_context_init, which fills the whole context.
CpuContext at(u32 entry, u32 r0 = 0, u32 r1 = 0) {
    CpuContext ctx;
    native_context_init(&ctx, entry);
    ctx.r[0] = r0;
    ctx.r[1] = r1;
    ctx.r[13] = stack_top;
    ctx.r[14] = native_stop_marker;
    return ctx;
}

// Copies the representation, since the tests tell results apart by their last bit. memcpy does
// this without breaking the aliasing rules that a pointer cast would.
u32 bits(f32 f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

f32 from_bits(u32 b) {
    f32 f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Hook callbacks record what they saw here.
std::vector<int> g_order;
// Hooks are passed as lambdas without captures, so these globals are their way to hand results
// back to the test.
CpuContext g_seen;
u32 g_call_result = 0;
CpuContext g_call_out;
// This word and the quotient are not cleared between tests; the test that uses them has its hook
// write both before it reads them.
plat::FpControl g_hook_word = 0;
u32 g_hook_quotient = 0;

void forget_what_hooks_saw() {
    g_order.clear();
    g_seen = CpuContext{};
    g_call_result = 0;
}

}  // namespace

TEST_F(RunLoop, AContextAtTheStopMarkerReturnsAtOnce) {
    CpuContext ctx = at(native_stop_marker);
    native_run(&ctx);
    // One call raises the depth and one lowers it again, even though no function ran. The
    // accounting list stays empty because no slice was begun.
    EXPECT_EQ(fake_kernel.depth_calls, 2);
    EXPECT_EQ(fake_kernel.max_depth, 1);
    EXPECT_EQ(fake_kernel.depth, 0);
    EXPECT_TRUE(fake_kernel.accounted.empty());
    EXPECT_EQ(fake_kernel.yields, 0);
}

TEST_F(RunLoop, AFreshContext) {
    CpuContext ctx;
    // Filled with a non-zero pattern first, so that a field native_context_init forgot would not
    // pass for a zero by luck.
    std::memset(&ctx, 0xAB, sizeof ctx);
    native_context_init(&ctx, thumb_return | 1);
    // Bit 0 of the entry moves into ctx.thumb and must not stay in the PC.
    EXPECT_EQ(ctx.r[15], thumb_return);
    EXPECT_EQ(ctx.thumb, 1u);
    EXPECT_EQ(ctx.mode, 16u);
    // In the ARM FPSCR this sets rounding toward zero (bits 22 and 23), flush-to-zero (bit 24) and
    // default NaN (bit 25).
    EXPECT_EQ(ctx.fpscr, 0x03C00000u);
    EXPECT_EQ(ctx.r[0], 0u);
    EXPECT_EQ(ctx.slice_ticks, 0u);
    EXPECT_EQ(ctx.reserved1, 0u);
    EXPECT_EQ(ctx.page_table, guest_page_table);
    ctx.write32(&ctx, 0x08200000, 0x01020304);
    // Guest memory is little-endian: 0x01020304 is stored as 04 03 02 01, so the halfword two
    // bytes in is 0x0102.
    EXPECT_EQ(ctx.read16(&ctx, 0x08200002), 0x0102u);
    // The new value comes before the expected one: 7 replaces 0x01020304. The compare covers 8
    // bytes, so the word after the one written has to be zero for the swap to succeed.
    EXPECT_EQ(ctx.cas64(&ctx, 0x08200000, 7, 0x01020304), 1u);
    EXPECT_EQ(ctx.read8(&ctx, 0x08200000), 7u);
}

TEST_F(RunLoop, AFunctionReturnsToTheMarker) {
    // The rows differ in how the function is reached or made: plain ARM code, one written in C,
    // the last word of the range, and a Thumb entry marked by bit 0 that returns r0 unchanged.
    struct Case {
        u32 entry, r0, r1, result;
    } cases[] = {
        {add, 40, 2, 42},          {doubler, 21, 0, 42},        {c_store, 0, 0, 0xC0DE},  // written in C
        {last_word, 0, 0, 0xEEEE}, {thumb_return | 1, 9, 0, 9},
    };
    for (const Case& c : cases) {
        CpuContext ctx = at(c.entry, c.r0, c.r1);
        native_run(&ctx);
        EXPECT_EQ(ctx.r[0], c.result);
        EXPECT_EQ(ctx.r[15], native_stop_marker);
    }
}

TEST_F(RunLoop, GuestMemoryThroughThePageTableAndTheAccessors) {
    constexpr u32 a = 0x08100000;
    guest_mem_write32(nullptr, a, 5);
    CpuContext ctx = at(memory, 0, a);
    // r2 is used twice by the function: it is added to the loaded word, 5 + 10 = 15, for a + 4,
    // and it is the value offered to the compare-and-swap at a + 8.
    ctx.r[2] = 10;
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 5u);
    EXPECT_EQ(guest_mem_read32(nullptr, a + 4), 15u);
    EXPECT_EQ(ctx.r[3], 1u);  // the word was 0: swapped
    EXPECT_EQ(guest_mem_read32(nullptr, a + 8), 10u);
    // The registers start afresh but guest memory keeps what the first run wrote, which is why the
    // second swap finds 10 and fails.
    ctx = at(memory, 0, a);
    ctx.r[2] = 20;
    native_run(&ctx);
    EXPECT_EQ(ctx.r[3], 0u);  // now it is 10: left as it is
    EXPECT_EQ(guest_mem_read32(nullptr, a + 8), 10u);
}

TEST_F(RunLoop, ALongFunctionRunsSliceBySlice) {
    // Each call counts r0 down by one and costs 1000 ticks. After 268 calls the slice stands at
    // 268000, still under the limit, so the 269th ends it. Three slices make 807 calls, and the
    // 193 left over fit in the fourth.
    CpuContext ctx = at(countdown, 1000);
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 0u);
    EXPECT_EQ(ctx.r[15], native_stop_marker);
    // A slice ends after the call that reaches 268111 ticks: 269 calls of 1000.
    EXPECT_EQ(fake_kernel.yields, 3);
    // The leading 0 is the accounting at the start of the run, before any ticks were spent.
    std::vector<u64> expected = {0, 269000, 269000, 269000};
    EXPECT_EQ(fake_kernel.accounted, expected);
    EXPECT_EQ(ctx.slice_ticks, 193000u);  // the last slice's, not accounted yet
}

TEST_F(RunLoop, SvcCallsReachTheKernelWithTheirInstructionsAddress) {
    fake_kernel.on_svc = [](CpuContext* ctx, u32) { ctx->r[0] = 100; };
    CpuContext ctx = at(svc_call);
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 101u);  // the kernel's result, then the function after the svc
    ASSERT_EQ(fake_kernel.svcs.size(), 1u);
    EXPECT_EQ(fake_kernel.svcs[0].number, svc_number);
    EXPECT_EQ(fake_kernel.svcs[0].address, svc_call + 4);
    // The slice's ticks are accounted before the svc, and a new slice begins after it.
    std::vector<u64> expected = {0, 2, 0};
    EXPECT_EQ(fake_kernel.accounted, expected);

    // Drops the recorded calls and the svc callback but leaves the loaded module alone, so the
    // Thumb call below starts with an empty list.
    fake_kernel = FakeKernel{};
    ctx = at(thumb_svc | 1, 5);
    native_run(&ctx);
    ASSERT_EQ(fake_kernel.svcs.size(), 1u);
    EXPECT_EQ(fake_kernel.svcs[0].number, thumb_svc_number);
    EXPECT_EQ(fake_kernel.svcs[0].address, thumb_svc + 2);  // a Thumb svc is 2 bytes
    EXPECT_EQ(fake_kernel.svcs[0].thumb, 1u);
    EXPECT_EQ(ctx.r[15], native_stop_marker);
}

TEST_F(RunLoop, APreemptRequestYieldsAfterExactlyOneFunction) {
    fake_kernel.preempts = 1;
    // Without this the thread would go on after the yield and count down to 0, and the effect of
    // the single preempt request could not be seen.
    fake_kernel.stop_after_yields = 1;
    CpuContext ctx = at(countdown, 5);
    native_run(&ctx);
    EXPECT_EQ(fake_kernel.yields, 1);
    EXPECT_EQ(ctx.r[0], 4u);
    // The PC still names the function, since countdown continues by being entered again; this is
    // the point where a later run would resume.
    EXPECT_EQ(ctx.r[15], countdown);
    EXPECT_EQ(fake_kernel.depth, 0);
}

TEST_F(RunLoop, AStoppedThreadResumesWhereItLeftOff) {
    fake_kernel.stop = true;
    CpuContext ctx = at(countdown, 1000);
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 1000u);  // nothing ran

    fake_kernel.stop = false;
    fake_kernel.stop_after_yields = 2;
    native_run(&ctx);
    // Two slices of 269 calls each: 1000 - 538 = 462 are left.
    EXPECT_EQ(ctx.r[0], 1000u - 2 * 269);
    EXPECT_EQ(ctx.r[15], countdown);

    fake_kernel.stop = false;
    // A negative count sets no limit. With the stop flag cleared as well, the same context, not
    // rebuilt, runs on from where it stood.
    fake_kernel.stop_after_yields = -1;
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 0u);
    EXPECT_EQ(ctx.r[15], native_stop_marker);
    EXPECT_EQ(fake_kernel.depth, 0);
}

TEST_F(RunLoop, TwoHooksAtOneAddressRunInOrderBeforeTheFunction) {
    ASSERT_EQ(native_add_hook(doubler,
                              [](CpuContext* ctx) {
                                  g_order.push_back(1);
                                  ctx->r[0] += 1;
                              }),
              1);
    ASSERT_EQ(native_add_hook(doubler,
                              [](CpuContext* ctx) {
                                  g_order.push_back(2);
                                  ctx->r[0] *= 10;
                              }),
              1);
    // The start value makes the order visible: adding first gives (1 + 1) * 10 * 2 = 40,
    // multiplying first would give (1 * 10 + 1) * 2 = 22.
    CpuContext ctx = at(doubler, 1);
    native_run(&ctx);
    EXPECT_EQ(g_order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ctx.r[0], 40u);  // (1 + 1) * 10, then doubled
}

TEST_F(RunLoop, AHookThatMovesThePcStopsLaterHooksButNotTheFunction) {
    native_add_hook(add, [](CpuContext* ctx) {
        g_order.push_back(1);
        // The function to run is already chosen when hooks are called, so the new PC does not
        // redirect this entry: 3 + 4 = 7 comes from add, where doubler would have left 6.
        ctx->r[15] = doubler;
    });
    native_add_hook(add, [](CpuContext*) { g_order.push_back(2); });
    CpuContext ctx = at(add, 3, 4);
    native_run(&ctx);
    EXPECT_EQ(g_order, (std::vector<int>{1}));
    EXPECT_EQ(ctx.r[0], 7u);  // add ran, not doubler
}

TEST_F(RunLoop, HooksNeverFireOnInterpretedOrThumbCode) {
    // Puts real instructions at an address without a native function, so the run gets there and
    // returns, and the hook's silence is not due to the code never being reached.
    put_words(uncovered, {arm_nop, arm_bx_lr});
    native_add_hook(uncovered, [](CpuContext*) { g_order.push_back(1); });
    // The hook is registered under the even address, the same value the PC holds in Thumb state,
    // so the state alone keeps it from firing.
    native_add_hook(thumb_return, [](CpuContext*) { g_order.push_back(2); });
    CpuContext ctx = at(to_uncovered);
    testing::internal::CaptureStderr();
    native_run(&ctx);
    testing::internal::GetCapturedStderr();
    ctx = at(thumb_return | 1);
    native_run(&ctx);
    EXPECT_TRUE(g_order.empty());
    EXPECT_EQ(ctx.r[15], native_stop_marker);
}

TEST_F(RunLoop, TheHookTableHoldsThirtyTwo) {
    auto noop = [](CpuContext*) { g_order.push_back(0); };
    // A null callback is refused and takes no slot, otherwise the counting below would be off by
    // one.
    EXPECT_EQ(native_add_hook(add, nullptr), 0);
    // Fills all but one slot. The addresses from 0x00200000 on lie outside the fixture's code, so
    // none of these hooks can fire in the runs below.
    for (int i = 0; i < native_hook_limit - 1; i++) ASSERT_EQ(native_add_hook(0x00200000 + u32(i) * 4, noop), 1) << i;
    EXPECT_EQ(native_add_hook(doubler, noop), 1);  // the 32nd
    EXPECT_EQ(native_add_hook(add, noop), 0);      // the 33rd
    CpuContext ctx = at(doubler, 1);
    native_run(&ctx);
    EXPECT_EQ(g_order.size(), 1u);  // the 32nd runs
    ctx = at(add, 1, 1);
    native_run(&ctx);
    EXPECT_EQ(g_order.size(), 1u);  // the refused one never does
}

TEST_F(RunLoop, TheEntryHookRunsFirstAndMayStopTheThread) {
    // Unlike an ordinary hook, this one can prevent the function from running: the stop request it
    // raises is honoured before the function is called.
    native_set_entry_hook(svc_call, [](CpuContext* ctx) {
        g_seen = *ctx;
        fake_kernel.stop = true;
    });
    CpuContext ctx = at(svc_call, 55);
    native_run(&ctx);
    EXPECT_EQ(g_seen.r[15], svc_call);
    EXPECT_EQ(ctx.r[0], 55u);  // the function did not run
    EXPECT_TRUE(fake_kernel.svcs.empty());

    // A null callback removes the entry hook. The context still stands at svc_call, so the same
    // call now goes through and reaches the kernel.
    native_set_entry_hook(svc_call, nullptr);
    fake_kernel.stop = false;
    native_run(&ctx);
    EXPECT_EQ(fake_kernel.svcs.size(), 1u);
}

TEST_F(RunLoop, ASynchronousGuestCallReturnsR0) {
    native_add_hook(doubler, [](CpuContext* ctx) {
        // The fields are the entry, the integer arguments, a float argument, whether that float is
        // used, and the bytes of stack to leave free below the caller's.
        GuestCall call{add, {40, 2, 0, 0}, 0, false, 64};
        g_call_result = native_call(ctx, call, &g_call_out);
    });
    native_add_hook(add, [](CpuContext* ctx) {
        g_seen = *ctx;
        // The outer native_run holds depth 1 while it calls the hook on doubler, so the nested
        // call enters add at depth 2.
        g_order.push_back(fake_kernel.depth);
    });
    CpuContext ctx = at(doubler, 5);
    native_run(&ctx);
    EXPECT_EQ(g_call_result, 42u);
    EXPECT_EQ(g_call_out.r[15], native_stop_marker);
    EXPECT_EQ(ctx.r[0], 10u);  // the caller's own registers are untouched
    EXPECT_EQ(ctx.r[13], stack_top);
    // The callee ran one level deeper, on a lowered, 8-aligned stack, returning to the marker.
    EXPECT_EQ(g_order, (std::vector<int>{2}));
    // 0x08000006 - 64 is 0x07FFFFC6, which rounded down to a multiple of 8 gives 0x07FFFFC0. The
    // caller's odd stack pointer is what makes the rounding show.
    EXPECT_EQ(g_seen.r[13], 0x07FFFFC0u);
    EXPECT_EQ(g_seen.r[14], native_stop_marker);
    EXPECT_EQ(g_seen.r[0], 40u);
    EXPECT_EQ(g_seen.r[1], 2u);
    EXPECT_EQ(fake_kernel.depth, 0);
}

TEST_F(RunLoop, AGuestCallMayUseTheKernelThumbCodeAndFloats) {
    fake_kernel.on_svc = [](CpuContext* ctx, u32) { ctx->r[0] = 100; };
    CpuContext caller = at(doubler);
    EXPECT_EQ(native_call(&caller, GuestCall{svc_call, {}, 0, false, 256}), 101u);
    EXPECT_EQ(fake_kernel.svcs.size(), 1u);
    EXPECT_EQ(native_call(&caller, GuestCall{thumb_return | 1, {77}, 0, false, 64}), 77u);
    // The divisor is left in the caller's own register. The result 1 / 4 = 0.25 shows that the
    // callee starts with the caller's float registers, with the float argument placed in s0.
    caller.s[1] = 4;
    caller.fpscr = 0;
    CpuContext out;
    // native_call returns r0, so a float result has to be read from the context copied to out.
    native_call(&caller, GuestCall{arith, {}, 1.0f, true, 64}, &out);
    EXPECT_EQ(out.s[2], 0.25f);
}

TEST_F(RunLoop, TheGuestRoundingModeHoldsInsideNativeCodeOnly) {
    // With a zero exponent field this is below the smallest normal number, 0x00800000, and so is
    // subject to flush-to-zero.
    const f32 third_of = 1.0f, denormal = from_bits(0x00000400);
    // One third lies between 0x3EAAAAAA and 0x3EAAAAAB, closer to the latter. With a positive
    // numerator, rounding up looks like rounding to nearest, and rounding down looks like rounding
    // toward zero. The negative rows separate them, as up then shrinks the magnitude and down
    // increases it.
    struct Case {
        u32 fpscr;
        f32 numerator;
        u32 quotient;  // numerator / 3
        bool flushes;
    } cases[] = {
        {0x00000000, third_of, 0x3EAAAAAB, false},  // to nearest
        {0x00400000, third_of, 0x3EAAAAAB, false},  // up
        {0x00800000, third_of, 0x3EAAAAAA, false},  // down
        {0x00C00000, third_of, 0x3EAAAAAA, false},  // toward zero
        {0x00400000, -third_of, 0xBEAAAAAA, false},
        {0x00800000, -third_of, 0xBEAAAAAB, false},
        {0x00C00000, -third_of, 0xBEAAAAAA, false},
        {0x01000000, third_of, 0x3EAAAAAB, true},  // flush-to-zero alone
        {native_fpscr_default, third_of, 0x3EAAAAAA, true},
    };
    const plat::FpControl host = plat::fp_control_get();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.fpscr);
        CpuContext ctx = at(arith);
        ctx.fpscr = c.fpscr;
        ctx.s[0] = c.numerator;
        ctx.s[1] = 3;
        ctx.s[5] = denormal;
        // Multiplying by 1 changes nothing, so s4 differs from the denormal only if the operand
        // itself was read as zero.
        ctx.s[8] = 1;
        // The product is about 1e-40, below the smallest normal f32 of about 1.2e-38: normal
        // operands with a denormal result.
        ctx.s[6] = 1e-20f;
        ctx.s[7] = 1e-20f;
        native_run(&ctx);
        EXPECT_EQ(bits(ctx.s[2]), c.quotient);
        if (c.flushes) {
            EXPECT_EQ(ctx.s[3], 0.0f);  // a denormal result is flushed
            EXPECT_EQ(ctx.s[4], 0.0f);  // a denormal operand reads as zero
        } else {
            EXPECT_NE(ctx.s[3], 0.0f);
            EXPECT_EQ(bits(ctx.s[4]), bits(denormal));
        }
        // Checked after each row, since a word left behind by one run would change the host's
        // arithmetic from then on.
        EXPECT_EQ(plat::fp_control_get(), host);
    }
    // The host's own arithmetic outside native code rounds as before.
    volatile f32 one = 1, three = 3;
    EXPECT_EQ(bits(one / three), 0x3EAAAAABu);
}

TEST_F(RunLoop, KernelCallsAndHooksSeeTheirOwnControlWords) {
    const plat::FpControl host = plat::fp_control_get();
    native_add_hook(countdown, [](CpuContext*) {
        g_hook_word = plat::fp_control_get();
        // volatile keeps the compiler from dividing at build time, where the current rounding mode
        // would play no part.
        volatile f32 one = 1, three = 3;
        g_hook_quotient = bits(one / three);
    });
    // A guest call from a hook: the kernel still runs under the host's word.
    native_add_hook(doubler, [](CpuContext* ctx) { native_call(ctx, GuestCall{svc_call, {}, 0, false, 64}); });
    CpuContext ctx = at(countdown, 300);  // long enough for one yield
    native_run(&ctx);
    // An ASSERT, because the next line takes the first element of a list that the yield fills.
    ASSERT_EQ(fake_kernel.yields, 1);
    EXPECT_EQ(fake_kernel.yield_words[0], host);
    // An ordinary hook runs under the guest's control word, unlike the kernel calls. The quotient
    // shows that this changes the arithmetic and not just the value read back.
    EXPECT_NE(g_hook_word, host);
    EXPECT_EQ(g_hook_quotient, 0x3EAAAAAAu);  // rounded toward zero under the default FPSCR
    ctx = at(doubler, 1);
    native_run(&ctx);
    ASSERT_EQ(fake_kernel.svcs.size(), 1u);
    EXPECT_EQ(fake_kernel.svcs[0].fp_word, host);
    EXPECT_EQ(plat::fp_control_get(), host);
}

TEST_F(RunLoop, CodeWithoutNativeFunctionsIsInterpreted) {
    put_words(uncovered, {arm_nop, arm_add_r0_1, arm_add_r0_1, arm_bx_lr});
    CpuContext ctx = at(to_uncovered);
    testing::internal::CaptureStderr();
    native_run(&ctx);
    // The context is rebuilt in place and run again: the second pass interprets the same code but
    // prints nothing, as the address has already been noted.
    native_run(&(ctx = at(to_uncovered)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "native: interpreting 00100800 (ARM): the native code lacks it (lr=fffffff0)\n");  // once
    EXPECT_EQ(ctx.r[0], 2u);
    EXPECT_EQ(ctx.r[15], native_stop_marker);
    // Four instructions in each of the two runs, the return included.
    EXPECT_EQ(fake_kernel.steps, 8);
    EXPECT_EQ(ctx.slice_ticks, 4u);  // one native tick, then one for each instruction but the return
}

TEST_F(RunLoop, InterpretedCodeReachesTheKernelAndNativeCodeAgain) {
    // arm_b is given the branch's own address as well as its target, because an ARM branch stores
    // a distance. The branch is the third word, hence uncovered + 8.
    put_words(uncovered, {arm_svc(0x25), arm_nop, arm_b(uncovered + 8, add)});
    fake_kernel.on_svc = [](CpuContext* ctx, u32) { ctx->r[1] = 30; };
    CpuContext ctx = at(to_uncovered, 12);
    testing::internal::CaptureStderr();
    native_run(&ctx);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(fake_kernel.svcs.size(), 1u);
    EXPECT_EQ(fake_kernel.svcs[0].number, 0x25u);
    EXPECT_EQ(fake_kernel.svcs[0].address, uncovered);
    // 12 came in r0 and the svc callback left 30 in r1, so the sum also shows that registers carry
    // over between kernel, interpreter and native code.
    EXPECT_EQ(ctx.r[0], 42u);  // add ran natively after the branch
    // The branch into native code starts a new slice, accounting the interpreted one.
    EXPECT_EQ(fake_kernel.accounted, (std::vector<u64>{0, 1, 0, 1}));
}

TEST_F(RunLoop, AnInterpretedLoopYieldsAtTheSlicesEnd) {
    // A branch to itself never leaves by its own doing, so the stop after the first yield is what
    // ends this test.
    put_words(uncovered, {arm_b(uncovered, uncovered)});
    fake_kernel.stop_after_yields = 1;
    CpuContext ctx = at(to_uncovered);
    testing::internal::CaptureStderr();
    native_run(&ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake_kernel.yields, 1);
    // One less than the budget, because the native function that led here had already used one
    // tick of the slice.
    EXPECT_EQ(fake_kernel.steps, int(native_slice_budget) - 1);
    EXPECT_EQ(ctx.r[15], uncovered);
}

TEST_F(RunLoop, CodeNothingCanRunIsFatal) {
    fs::path out =
        fs::path(testing::TempDir()) / ("tdw_fatal_entries_" + std::to_string(std::random_device{}()) + ".txt");
    fs::remove(out);
    put_words(uncovered, {undefined_word});
    CpuContext ctx = at(to_uncovered, 0x11);
    // The statement runs in a child process, so the switch set there does not reach the tests that
    // follow. The file it writes does outlive the child, and the parent reads it afterwards.
    EXPECT_DEATH(
        {
            plat::env_set("EMBR_NATIVE_ENTRIES_OUT", out.string().c_str());
            native_run(&ctx);
        },
        "native: no recompiled code, and an instruction the fallback interpreter cannot run at 00100800 \\(ARM\\)\n"
        "    r0=00000011 r1=00000000 .* r7=00000000\n"
        "    r8=00000000 .* sp=08000006 lr=fffffff0\n");
    // The address is noted for the next build: once by the report of missing code, once by the fatal report.
    EXPECT_EQ(
        read_file(out),
        "# tidewell: code the native code lacked (odd = Thumb), for the next build\n0x00100800 1\n0x00100800 1\n");
    fs::remove(out);
}

TEST_F(RunLoop, AnInstructionLeftToTheRuntimeRunsOnTheSmallInterpreter) {
    // The native function leaves the instruction at its second word to the runtime, so that word
    // has to be in guest memory before the run.
    put_words(to_interp + 4, {arm_add_r0_1});
    CpuContext ctx = at(to_interp, 41);
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 42u);
    EXPECT_EQ(fake_kernel.arm_ones, 1);
    EXPECT_EQ(ctx.r[15], native_stop_marker);

    // Set outside the death statement but in effect in the child as well. The context is rebuilt
    // because the run before left it at the stop marker.
    fake_kernel.refuse_arm_one = true;
    ctx = at(to_interp);
    EXPECT_DEATH(native_run(&ctx), "native: an instruction interp cannot run at 00100054 \\(ARM\\)\n");
}

TEST_F(RunLoop, ATrapWordGoesToTheGameFeaturesFirst) {
    // With no game calls set, the word at the trap is an ordinary instruction, and the counters
    // below show which of the two interpreters ran it.
    put_words(to_trap + 4, {arm_add_r0_1});
    // No one took it: the small interpreter runs the instruction.
    CpuContext ctx = at(to_trap, 1);
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 2u);
    EXPECT_EQ(fake_kernel.arm_ones, 1);
    EXPECT_EQ(fake_kernel.steps, 0);

    // Taken: the restored first instruction runs on the full interpreter.
    native_set_game_calls(NativeGameCalls{[](CpuContext* c) {
        guest_mem_write32(nullptr, c->r[15], arm_add_r0_1);
        return 0;
    }});
    // Undefined at first, so the run can succeed only if the callback's restored word is what gets
    // executed, fetched after the callback returned 0.
    put_words(to_trap + 4, {undefined_word});
    ctx = at(to_trap, 1);
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 2u);
    EXPECT_EQ(fake_kernel.steps, 1);
    // Still 1 from the first run: the small interpreter had no part in this one.
    EXPECT_EQ(fake_kernel.arm_ones, 1);

    // Returns 0 without restoring anything, so the full interpreter meets the undefined word and
    // the run ends.
    native_set_game_calls(NativeGameCalls{[](CpuContext*) { return 0; }});
    put_words(to_trap + 4, {undefined_word});
    ctx = at(to_trap);
    EXPECT_DEATH(native_run(&ctx), "native: the frame limiter's first instruction at 00100064 \\(ARM\\)\n");

    // The same undefined word, but a result of -1 instead of 0 leads to the other fatal message,
    // which tells the two paths apart.
    native_set_game_calls(NativeGameCalls{[](CpuContext*) { return -1; }});
    ctx = at(to_trap);
    EXPECT_DEATH(native_run(&ctx), "native: a patched instruction interp cannot run at 00100064 \\(ARM\\)\n");
}

// The function-entry counter, on a clock of the test's own.
namespace {
f64 g_now = 0;
f64 test_clock() {
    return g_now;
}

// Moves each test into a folder of its own, because funccount.txt is written to the current
// directory, and puts the counter on a clock that the test sets by hand.
class FuncCount : public RunLoop {
protected:
    void SetUp() override {
        RunLoop::SetUp();
        dir = fs::path(testing::TempDir()) /
              ("tdw_funccount_" + std::to_string(std::random_device{}()) + "_" +
               std::to_string(::testing::UnitTest::GetInstance()->current_test_info()->line()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        old = fs::current_path();
        fs::current_path(dir);
        native_funccount_set_clock(test_clock);
        // Not zero, so that times counted from the first entry differ from the clock's own values:
        // a reading of 102 must be reported as 2.
        g_now = 100;
    }
    void TearDown() override {
        // Done before the folder is removed, since some systems refuse to delete the current
        // directory.
        fs::current_path(old);
        native_funccount_set_clock(nullptr);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    void run(u32 entry) {
        CpuContext ctx = at(entry, 1, 1);
        native_run(&ctx);
    }
    fs::path dir, old;
};
}  // namespace

TEST_F(FuncCount, CountsEntriesInItsWindowAndReportsAtItsEnd) {
    // Set after SetUp has loaded the module, so this switch has to be read no earlier than the
    // first run.
    plat::env_set("VXN_FUNC_COUNT", "1,5");
    testing::internal::CaptureStderr();
    run(add);  // the start line: time 0
    g_now = 100.5;
    run(add);  // before the window
    // Two seconds after the first entry, inside the window from 1 to 5; the entry at 100.5 was at
    // 0.5 and is left out.
    g_now = 102;
    run(add);
    run(add);
    g_now = 102.25;
    run(doubler);
    run(after_svc);
    // Nothing is written while the window is open. The report waits for the first entry after its
    // end.
    EXPECT_FALSE(fs::exists("funccount.txt"));
    g_now = 106;
    // At time 6 this entry triggers the report without being counted, so add stays at 2. The next
    // entry must not report again, which the full comparison of stderr shows.
    run(add);  // the window is over
    run(add);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "funccount: run time 0 (the times in funccount.txt count from this line)\n"
              "funccount: 3 functions entered from 1.0 s to 5.0 s\n"
              "funccount: 00100000 2\n"
              "funccount: 00100070 1\n"
              "funccount: 00100028 1\n");
    // The columns are address, count and the time of the first entry within the window, counted
    // from the start line: doubler at 102.25 gives 2.250.
    EXPECT_EQ(read_file("funccount.txt"), "00100000 2 2.000\n00100070 1 2.250\n00100028 1 2.250\n");
}

TEST_F(FuncCount, AnEmptyWindowReportsAtTheFirstEntry) {
    // A window that ends at time 0 is already over at the first entry, so add triggers the report
    // and is not in it.
    plat::env_set("VXN_FUNC_COUNT", "0,0");
    testing::internal::CaptureStderr();
    run(add);
    run(doubler);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "funccount: run time 0 (the times in funccount.txt count from this line)\n"
              "funccount: 0 functions entered from 0.0 s to 0.0 s\n");
    ASSERT_TRUE(fs::exists("funccount.txt"));
    EXPECT_EQ(read_file("funccount.txt"), "");
}

TEST_F(FuncCount, ARunThatEndsBeforeTheWindowWritesNothing) {
    plat::env_set("VXN_FUNC_COUNT", "10,20");
    testing::internal::CaptureStderr();
    run(add);
    // Time 15 is inside the window. The report is made by an entry after the window's end, and
    // none follows, so what was counted is not written.
    g_now = 115;
    run(add);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists("funccount.txt"));
}

TEST_F(FuncCount, AValueThatDoesNotParseTurnsItOff) {
    plat::env_set("VXN_FUNC_COUNT", "soon");
    testing::internal::CaptureStderr();
    run(add);
    // Far beyond the largest time the switch accepts, so any window set up by mistake would be
    // over and would have left a file.
    g_now = 1e9;
    run(add);
    // Two entries, one message: the value is judged once, and the start line is not printed when
    // the counter stays off.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "native: VXN_FUNC_COUNT=soon is not <from>,<to> in seconds (0 to 1e7), so it stays off\n");
    EXPECT_FALSE(fs::exists("funccount.txt"));
}
