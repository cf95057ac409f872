// What the tests of the per-fragment stages share: a clean register file
// over reserved guest memory, and textures written into guest memory by the
// PICA's tiled layout (sw_texture_support.h).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/soft/sw_stage.h"
#include "guest/cpu/guest_mem.h"
#include "sw_texture_support.h"

namespace sw_test {

// Sets texture unit 0, 1 or 2 of the PICA's register file.
inline void set_unit(int unit, u32 pa, u32 format, u32 width, u32 height, u32 param, u32 border = 0) {
    set_unit(&pica_regs, unit, pa, format, width, height, param, border);
}

class SwTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        std::memset(&pica_regs, 0, sizeof pica_regs);
        std::memset(&pica_tables, 0, sizeof pica_tables);
    }
};

inline SwFragmentIn fragment() {
    SwFragmentIn in{};
    in.quat[3] = 1;
    return in;
}

}  // namespace sw_test
