// The combiner's short ways for a draw whose only computing stage is stage 0
// (SwTev::single), called through the set-up or chosen once for a draw
// (sw_tev_batch_fn), against the whole stage loop, on both kinds of batch:
// random colours, some past 0..1 and some not a number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "gpu/soft/sw_combiner.h"
#include "gpu/soft/sw_raster.h"

namespace {

struct Stage0 {
    const char* name;
    u32 sources, operands, ops, scales;
    bool single;  // whether the set-up takes the short way
};

// Sources: 0 vertex colour, 3 texture 0, 4 texture 1, 14 constant, 13 the
// buffer, 15 the previous result.
const Stage0 stages[] = {
    {"the vertex colour", 0x000, 0, 0, 0, true},
    {"the vertex colour times texture 0", 0x030 | 0x030 << 16, 0, 1 | 1 << 16, 0, true},
    {"texture 1 times the constant, scaled", 0x0E4 | 0x0E4 << 16, 0, 1 | 1 << 16, 1 | 2 << 16, true},
    {"colour modulated, alpha replaced", 0x030 | 0x003 << 16, 0, 1, 0, true},
    {"alpha of texture 0 only", 0x000 | 0x3 << 16, 0, 0, 0, true},
    {"colour replaced, alpha modulated", 0x030 | 0x030 << 16, 0, 1 << 16, 0, true},
    {"the vertex colour, alpha scaled", 0x000, 0, 0, 2 << 16, true},
    {"the constant times the vertex colour, colour scaled", 0x00E | 0x00E << 16, 0, 1 | 1 << 16, 1, true},
    {"an inverted argument", 0x030, 1, 1, 0, false},
    {"an addition", 0x030, 0, 2, 0, false},
    {"the buffer", 0x00D, 0, 0, 0, false},
};

u32 g_seed = 7;
f32 random_channel() {
    g_seed = g_seed * 1664525u + 1013904223u;
    const u32 r = g_seed >> 8;
    if (r % 23 == 0) return std::nanf("");
    return f32(r % 1300) / 1000.0f - 0.15f;
}

TEST(SwCombinerBatch, TheShortWayGivesTheStageLoopsBits) {
    for (const Stage0& st : stages) {
        PicaRegs regs;
        std::memset(&regs, 0, sizeof regs);
        for (int n = 1; n < sw_tev_stages; n++) regs.reg[sw_tev_base[n]] = 0x000F000F;
        regs.reg[0xC0] = st.sources;
        regs.reg[0xC1] = st.operands;
        regs.reg[0xC2] = st.ops;
        regs.reg[0xC3] = 0x80402010;
        regs.reg[0xC4] = st.scales;
        SwTev tev;
        sw_tev_setup(regs, &tev);
        EXPECT_EQ(tev.single, st.single) << st.name;
        SwTev loop = tev;
        loop.single = false;
        for (int round = 0; round < 20; round++) {
            SwTevColours primary, texture[4], lit[2];
            for (SwTevColours* c : {&primary, &texture[0], &texture[1], &texture[2], &texture[3], &lit[0], &lit[1]})
                for (auto& row : c->c)
                    for (f32& v : row) v = random_channel();
            for (int wide = 0; wide < 2; wide++) {
                SwTevColours want, got;
                auto combine = wide && sw_lanes_wide_host() ? sw_tev_combine_batch_wide : sw_tev_combine_batch;
                combine(loop, primary, texture, lit[0], lit[1], &want);
                combine(tev, primary, texture, lit[0], lit[1], &got);
                EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << st.name << (wide ? ", 8 lanes" : ", 4 lanes");
                // The function chosen once for the draw gives the same bits.
                std::memset(&got, 0xA5, sizeof got);
                sw_tev_batch_fn(tev, wide && sw_lanes_wide_host())(tev, primary, texture, lit[0], lit[1], &got);
                EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0)
                    << st.name << (wide ? ", 8 lanes" : ", 4 lanes") << ", chosen once";
            }
        }
    }
}

}  // namespace
