// Register-write fixtures played through the command processor into a
// 64x64 RGBA8 colour buffer and a D24S8 depth buffer in VRAM; the de-tiled
// buffers are compared with recorded pictures under gpu/tests/golden/
// ("sw_<case>_colour.png", and "sw_<case>_depth.png" whose R, G, B are the
// depth's high, middle and low bytes and whose A is the stencil).
//
// Each fixture runs three times, its draws on the worker pool of four parts,
// on the calling thread alone, and on the pool with the rasteriser's 4-lane
// vectors, and all must give the same bytes.
//
// TDW_RECORD_GOLDEN=1 records the pictures anew (into the source tree)
// instead of comparing; only do that for a change that is meant to alter
// them, and look at the new pictures first.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "golden_support.h"
#include "gpu/pica/pool.h"
#include "platform/system.h"
#include "sw_fixtures.h"
#include "sw_test_support.h"

using namespace sw_test;
using namespace sw_fixtures;

namespace {

class Pool4 : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(gpu_pool_start(4), 4); }
};
const testing::Environment* const pool4 = testing::AddGlobalTestEnvironment(new Pool4);

// The draw of the command processor: the fixture's next vertices.
Player* g_player = nullptr;
size_t g_next_draw = 0;

void draw_from_fixture(int) {
    ASSERT_LT(g_next_draw, g_player->draws.size());
    const std::vector<PicaVertex>& v = g_player->draws[g_next_draw++];
    const u32 topology = (pica_regs.reg[pica_reg_topology] >> 8) & 3;
    ASSERT_EQ(pica_regs.reg[pica_reg_vertex_count], v.size());
    draw_list(pica_regs, v, topology);
}

// ---- Pictures

std::string golden_path(const std::string& name) {
    return std::string(TDW_GOLDEN_DIR) + "/sw_" + name + ".png";
}

bool write_png(const std::string& path, const std::vector<u32>& pixels) {
    return golden_write_png(path, pixels, size, size);
}

bool read_png(const std::string& path, std::vector<u32>* pixels) {
    return golden_read_png(path, pixels, size, size);
}

std::string difference(const std::vector<u32>& got, const std::vector<u32>& want) {
    return golden_difference(got, want, size, size, "row %u from the top");
}

// The colour buffer as R, G, B, A bytes and the depth buffer as depth high,
// middle, low and stencil, both upright.
void pictures(std::vector<u32>* colour, std::vector<u32>* depth) {
    *colour = upright(colour_va);
    *depth = upright(depth_va);
    for (u32& p : *colour) p = __builtin_bswap32(p);  // A, B, G, R bytes to R, G, B, A
    for (u32& p : *depth) p = (p >> 16 & 0xFF) | (p & 0xFF00) | (p & 0xFF) << 16 | (p & 0xFF000000);
}

void play(const Fixture& f, int parts, std::vector<u32>* colour, std::vector<u32>* depth, int lanes = 0) {
    Player player;
    f.play(player);
    clear(0, 0);
    std::memset(&pica_regs, 0, sizeof pica_regs);
    pica_list_test_reset();
    PicaCalls calls{};
    calls.draw = draw_from_fixture;
    pica_set_calls(calls);
    g_player = &player;
    g_next_draw = 0;
    sw_raster_set_parts(parts);
    sw_raster_set_lanes(lanes);
    pica_test::guest_write_list(list_va, player.list);
    pica_run_list(nullptr, list_va, player.list.bytes());
    sw_raster_set_parts(0);
    sw_raster_set_lanes(0);
    EXPECT_EQ(g_next_draw, player.draws.size()) << f.name << ": draws that the list never made";
    pictures(colour, depth);
}

bool recording() {
    const char* v = plat::env_get("TDW_RECORD_GOLDEN");
    return v && std::string(v) == "1";
}

class SwGolden : public SwTest, public testing::WithParamInterface<Fixture> {};

TEST_P(SwGolden, MatchesTheRecordedPicture) {
    const Fixture& f = GetParam();
    std::vector<u32> colour, depth, colour1, depth1;
    play(f, -1, &colour, &depth);
    play(f, 1, &colour1, &depth1);
    EXPECT_EQ(difference(colour, colour1), "") << f.name << ": four parts and one give different colours";
    EXPECT_EQ(difference(depth, depth1), "") << f.name << ": four parts and one give different depths";
    // The 4-lane path, which hosts without AVX2 take, and the start's
    // choice (8 lanes where the host has AVX2) give the same bytes.
    std::vector<u32> colour4, depth4;
    play(f, -1, &colour4, &depth4, 4);
    EXPECT_EQ(difference(colour, colour4), "") << f.name << ": 4 lanes give different colours";
    EXPECT_EQ(difference(depth, depth4), "") << f.name << ": 4 lanes give different depths";
    const std::string colour_path = golden_path(std::string(f.name) + "_colour");
    const std::string depth_path = golden_path(std::string(f.name) + "_depth");
    if (recording()) {
        ASSERT_TRUE(write_png(colour_path, colour)) << colour_path;
        ASSERT_TRUE(write_png(depth_path, depth)) << depth_path;
        std::printf("recorded %s and %s\n", colour_path.c_str(), depth_path.c_str());
        return;
    }
    std::vector<u32> want_colour, want_depth;
    ASSERT_TRUE(read_png(colour_path, &want_colour))
        << colour_path << " cannot be read; TDW_RECORD_GOLDEN=1 records it";
    ASSERT_TRUE(read_png(depth_path, &want_depth)) << depth_path << " cannot be read; TDW_RECORD_GOLDEN=1 records it";
    EXPECT_EQ(difference(colour, want_colour), "") << colour_path;
    EXPECT_EQ(difference(depth, want_depth), "") << depth_path;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SwGolden, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

}  // namespace
