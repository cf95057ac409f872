// The kernel and the interpreter as the run loop's tests see them: a record
// of every call the loop makes, and a small interpreter of a handful of real
// ARM encodings (enough to walk through code the module lacks).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "guest/cpu.h"
#include "platform/fpu.h"
#include "platform/types.h"

struct FakeSvc {
    u32 number;
    u32 address;
    u32 thumb;
    plat::FpControl fp_word;  // the control word the kernel ran under
};

struct FakeKernel {
    int depth = 0;
    int max_depth = 0;
    int depth_calls = 0;
    bool stop = false;
    int preempts = 0;            // take_preempt answers nonzero this many times
    int stop_after_yields = -1;  // stop is set after this many yields
    std::vector<u64> accounted;  // every kernel_account_ticks value
    int yields = 0;
    std::vector<plat::FpControl> yield_words;
    std::vector<FakeSvc> svcs;
    std::function<void(CpuContext*, u32)> on_svc;  // writes the svc's results
    int steps = 0;                                 // interp_step calls
    int arm_ones = 0;                              // interp_arm_one calls
    bool refuse_arm_one = false;
};
extern FakeKernel fake_kernel;

// Puts the fake kernel and interpreter in the run loop's place.
void fake_kernel_register();
// Resets the record, registers the fakes, reserves guest memory and loads a fixture module by its
// name, with the fixture's code hash; 0 or -1 as native_load.
int fixture_load(const std::string& name);
std::string fixture_path(const std::string& name);

// Real ARM encodings the fake interpreter runs.
constexpr u32 arm_nop = 0xE1A00000;       // mov r0, r0
constexpr u32 arm_add_r0_1 = 0xE2800001;  // add r0, r0, #1
constexpr u32 arm_bx_lr = 0xE12FFF1E;
constexpr u32 arm_svc(u32 n) {
    return 0xEF000000 | n;
}
constexpr u32 arm_b(u32 from, u32 to) {
    return 0xEA000000 | (((to - from - 8) >> 2) & 0xFFFFFF);
}

// A whole file's bytes ("" when it cannot be read).
std::string read_file(const std::string& path);

// Writes words into guest memory from an address on.
void put_words(u32 address, const std::vector<u32>& words);
