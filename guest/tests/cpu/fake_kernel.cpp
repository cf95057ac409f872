/*
 * Gives the run loop's tests a kernel and interpreter that write each call into one global record,
 * fake_kernel. fixture_load starts a test's work: it clears the record, registers the fakes,
 * reserves guest memory and only then loads the module. From there the run loop calls the fakes,
 * which count, answer from fields the test has set, and hand an svc on to the test's own function.
 * The interpreter's three entries share one decoder of five ARM encodings. A test listener resets
 * the state that outlives a test and puts the environment switches back.
 */
#include "fake_kernel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "fixture_layout.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/interp.h"
#include "guest/cpu/memtools.h"
#include "guest/cpu/native.h"
#include "platform/system.h"

FakeKernel fake_kernel;

namespace {

// The switches these tests set: each test's are taken away at its end.
constexpr const char* test_switches[] = {
    "VXN_CALL_TRACE",   "EMBR_NATIVE_ENTRIES_OUT", "VXN_FUNC_COUNT",          "VXN_CODE_MOD_TRACE",
    "VXN_EMBR_MEMSCAN", "VXN_EMBR_MEMSCAN_KIND",   "VXN_EMBR_MEMSCAN_RANGES", "VXN_EMBR_POKE",
    "VXN_EMBR_DUMP",    "VXN_EMBR_FINDSTR",        "VXN_EMBR_WATCH",
};

// Each test starts as the program does: the run loop, the module's tables,
// the memory tools and guest memory afresh, and the switches as the
// program found them.
class FreshStart : public testing::EmptyTestEventListener {
    // An empty entry means the switch was unset, which is not the same as set to an empty string:
    // OnTestEnd unsets the first and restores the second.
    std::optional<std::string> found_[std::size(test_switches)];

public:
    FreshStart() {
        for (size_t i = 0; i < std::size(test_switches); i++)
            if (const char* v = plat::env_get(test_switches[i])) found_[i] = v;
    }
    // Runs before the test's own SetUp, so memory that a fixture reserves there is not thrown away
    // by this reset.
    void OnTestStart(const testing::TestInfo&) override {
        memtools_reset_for_test();
        native_reset_for_test();
        guest_mem_reset_for_test();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        for (size_t i = 0; i < std::size(test_switches); i++) {
            if (found_[i])
                plat::env_set(test_switches[i], found_[i]->c_str());
            else
                plat::env_unset(test_switches[i]);
        }
    }
};

// Initialised before main, so the listener is in place and has read the switches before a test can
// change them. The listener list owns the object and deletes it.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshStart);
    return true;
}();

}  // namespace

std::string fixture_path(const std::string& name) {
    return std::string(AOT_FIXTURE_DIR) + "/" + name + ".so";
}

int fixture_load(const std::string& name) {
    fake_kernel = FakeKernel{};
    fake_kernel_register();
    if (guest_mem_reserve() != 0) return -1;
    return native_load(fixture_path(name).c_str(), fixture::code_sha256);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put_words(u32 address, const std::vector<u32>& words) {
    for (size_t i = 0; i < words.size(); i++) guest_mem_write32(nullptr, address + u32(i) * 4, words[i]);
}

namespace {

void fake_native_depth(i32 delta) {
    fake_kernel.depth += delta;
    fake_kernel.depth_calls++;
    if (fake_kernel.depth > fake_kernel.max_depth) fake_kernel.max_depth = fake_kernel.depth;
}

i32 fake_stop_requested() {
    return fake_kernel.stop ? 1 : 0;
}

void fake_account_ticks(u64 ticks) {
    fake_kernel.accounted.push_back(ticks);
}

// Counts down what the test asked for: with preempts at 2 the answers are 1, 1, then 0 from there
// on.
i32 fake_take_preempt() {
    if (fake_kernel.preempts <= 0) return 0;
    fake_kernel.preempts--;
    return 1;
}

void fake_yield() {
    fake_kernel.yields++;
    fake_kernel.yield_words.push_back(plat::fp_control_get());
    // The count includes this yield, so 3 sets stop during the third one, and 0 acts like 1. The
    // default of -1 leaves stop alone.
    if (fake_kernel.stop_after_yields >= 0 && fake_kernel.yields >= fake_kernel.stop_after_yields)
        fake_kernel.stop = true;
}

void fake_svc(CpuContext* ctx, u32 svc, u32 address) {
    // Recorded before on_svc runs, since that function may change the context: thumb is the state
    // the svc came from.
    fake_kernel.svcs.push_back({svc, address, ctx->thumb, plat::fp_control_get()});
    if (fake_kernel.on_svc) fake_kernel.on_svc(ctx, svc);
}

// Runs one instruction: 0 when it ran, 1 for an svc, -1 when refused. A refusal leaves the context
// as it was, so the caller still finds r15 at the instruction.
int run_arm(CpuContext* ctx, bool allow_svc) {
    if (ctx->thumb) return -1;
    u32 pc = ctx->r[15];
    u32 w = guest_mem_read32(nullptr, pc);
    if (w == arm_nop) {
        ctx->r[15] = pc + 4;
    } else if (w == arm_add_r0_1) {
        ctx->r[0] += 1;
        ctx->r[15] = pc + 4;
    } else if (w == arm_bx_lr) {
        ctx->r[15] = ctx->r[14] & ~1u;
        ctx->thumb = ctx->r[14] & 1;
    } else if ((w >> 24) == 0xEA) {
        // The shift left drops the opcode and brings the offset's sign to bit 31; the signed shift
        // right by 6 leaves the offset times 4. For 0xEAFFFFFE that is -8, which with the
        // pipeline's 8 branches to itself.
        ctx->r[15] = pc + 8 + u32(i32(w << 8) >> 6);
    } else if ((w >> 24) == 0xEF && allow_svc) {
        ctx->exit_reason = exit_reason_svc;
        ctx->svc_number = w & 0xFFFFFF;
        ctx->r[15] = pc + 4;
        return 1;
    } else {
        return -1;
    }
    return 0;
}

int fake_step(CpuContext* ctx) {
    fake_kernel.steps++;
    return run_arm(ctx, true);
}

// Refused calls are counted too. An svc is also refused here, unlike in fake_step.
int fake_arm_one(CpuContext* ctx) {
    fake_kernel.arm_ones++;
    if (fake_kernel.refuse_arm_one) return -1;
    return run_arm(ctx, false);
}

// A stretch of the fake's steps, counted as the run loop counts them.
int fake_run(CpuContext* ctx, u64 max_steps, u64* steps) {
    u64 n = 0;
    int r;
    for (;;) {
        r = fake_step(ctx);
        // The instruction that ends the stretch here is not in the count: two steps of which the
        // second lands on native code give 1. The check comes after a step, so a stretch that
        // begins on a native address still runs one instruction.
        if (r != 0 || ctx->r[15] == native_stop_marker || native_lookup(ctx->r[15], ctx->thumb)) break;
        if (++n >= max_steps) break;
    }
    *steps = n;
    return r;
}

}  // namespace

void fake_kernel_register() {
    native_set_kernel_calls(
        {fake_native_depth, fake_stop_requested, fake_account_ticks, fake_take_preempt, fake_yield, fake_svc});
    native_set_interp_calls({fake_run, fake_step, fake_arm_one});
}
