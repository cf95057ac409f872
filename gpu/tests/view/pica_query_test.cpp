// The command processor's draw queries and its two logs: the neighbouring
// terrain's depth range and its draw log, the touch screen's viewport, the
// previous frame's fade, and the sequence and order logs with their budgets
// and delays. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "pica_overlay_test_support.h"
#include "platform/system.h"

using namespace overlay_test;

namespace {

// Steers the draw queries and both logs through register writes and simulated transfers, then
// checks the returned values or the text on stderr. The fixture adds the two log hooks to the call
// table and gives the queries a clock that reads g_now, so a test moves time by assigning to it.
// Log tests set their environment switch first, capture stderr around the steps, and compare the
// whole text or count its lines.
constexpr u32 terrain_va = 0x14800000;  // FCRAM: the test's terrain slots
constexpr u32 terrain_end = 0x14900000;
constexpr u32 other_va = 0x14100000;

f64 g_now = 0;

class Queries : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        overlay.neighbour_from = terrain_va;
        overlay.neighbour_to = terrain_end;
        // g_now outlives a test, so it goes back to 0 here; a left-over 2.5 would count towards
        // the next test's log delay.
        g_now = 0;
        pica_query_set_clock([] { return g_now; });
        // The table is read back and extended, so the entries the base fixture installed stay in
        // place beside the two log hooks.
        PicaCalls calls = pica_calls();
        calls.seq_write = pica_seq_write;
        calls.order_draw = pica_order_draw;
        pica_set_calls(calls);
    }
    // The environment belongs to the process. Unsetting all four switches here also covers a test
    // that stopped at a failed ASSERT.
    void TearDown() override {
        plat::env_unset("VXN_EMBR_NEIGHBOUR_PUSH");
        plat::env_unset("VXN_EMBR_NEIGHBOUR_DRAWLOG");
        plat::env_unset("VXN_EMBR_SEQLOG");
        plat::env_unset("VXN_EMBR_ORDER");
        OverlayTest::TearDown();
    }
    static void depth(bool test, u32 function) {
        // Bit 0 enables the test and the function starts at bit 4: depth(true, 7) writes 0x1F71.
        pica_reg_write_full(pica_reg_depth_colour_mask, (test ? 1u : 0u) | function << 4 | 0x1F00);
    }
    // Attribute buffer 0 at va (offset 0x40 from the base, 16-byte vertices).
    static void vertices_at(u32 va) {
        // The base lies 0x40 below va and the loader offset adds it back. For terrain_va the base
        // is 0x147FFFC0, just outside the slots, so a query that left out the offset would miss
        // the terrain.
        pica_reg_write_full(pica_reg_attr_base, pa_of(va - 0x40) / 8);
        pica_reg_write_full(pica_reg_loader_first, 0x40);
        pica_reg_write_full(pica_reg_loader_first + 2, 16u << 16 | 1u << 28);
    }
    static std::array<f32, 2> range() {
        // Starts from the full range, so {0, 1} coming back means the call narrowed nothing.
        f32 r[2] = {0, 1};
        pica_neighbour_depth_push(r);
        return {r[0], r[1]};
    }
};

// ---- The neighbouring terrain's depth range

struct PushCase {
    const char* name;
    bool test;
    u32 function;
    u32 vertices;          // guest address of attribute buffer 0
    u32 units;             // texture unit enables
    u32 tex0, tex1, tex2;  // their guest addresses
    std::array<f32, 2> want;
};

// The two greater functions (6, 7) lower the far end to 0.75 and the two less functions (4, 5)
// raise the near end to 0.25; the others leave the range alone. Bit n of units turns on texture
// unit n, so in the last row the terrain addresses on units 1 and 2 must not count.
const PushCase push_cases[] = {
    {"no depth test", false, 7, terrain_va, 0, 0, 0, 0, {0, 1}},
    {"GEQUAL", true, 7, terrain_va, 0, 0, 0, 0, {0, 0.75f}},
    {"GREATER", true, 6, terrain_va, 0, 0, 0, 0, {0, 0.75f}},
    {"LEQUAL", true, 5, terrain_va, 0, 0, 0, 0, {0.25f, 1}},
    {"LESS", true, 4, terrain_va, 0, 0, 0, 0, {0.25f, 1}},
    {"ALWAYS", true, 1, terrain_va, 0, 0, 0, 0, {0, 1}},
    {"EQUAL", true, 2, terrain_va, 0, 0, 0, 0, {0, 1}},
    {"not terrain", true, 7, other_va, 1, other_va, 0, 0, {0, 1}},
    {"a terrain texture on unit 1", true, 7, other_va, 2, other_va, terrain_va, 0, {0, 0.75f}},
    {"a terrain texture on unit 2", true, 5, other_va, 4, 0, 0, terrain_va, {0.25f, 1}},
    {"a terrain texture on a unit that is off", true, 7, other_va, 1, other_va, terrain_va, terrain_va, {0, 1}},
};

TEST_F(Queries, ATerrainDrawsDepthRangeIsPushedByItsDepthFunction) {
    // Registers carry over from one case to the next, so each round rewrites all that the query
    // depends on, a zero texture address included.
    for (const PushCase& c : push_cases) {
        SCOPED_TRACE(c.name);
        depth(c.test, c.function);
        vertices_at(c.vertices);
        pica_reg_write_full(pica_reg_tex_enable, c.units);
        pica_reg_write_full(0x085, c.tex0 ? pa_of(c.tex0) / 8 : 0);
        pica_reg_write_full(0x095, c.tex1 ? pa_of(c.tex1) / 8 : 0);
        pica_reg_write_full(0x09D, c.tex2 ? pa_of(c.tex2) / 8 : 0);
        EXPECT_EQ(range(), c.want);
    }
}

TEST_F(Queries, AnUnusedAttributeBufferIsNotAskedAbout) {
    depth(true, 7);
    // Buffer 0's registers point into the terrain but it has no offset and
    // no stride; buffer 1 lies past the slots.
    pica_reg_write_full(pica_reg_attr_base, pa_of(terrain_va) / 8);
    // Each buffer has three registers, so + 3 is buffer 1's offset. It comes to 0x200000 from the
    // base, address 0x14A00000, well past terrain_end.
    pica_reg_write_full(pica_reg_loader_first + 3, terrain_end - terrain_va + 0x100000);
    pica_reg_write_full(pica_reg_loader_first + 5, 16u << 16);
    EXPECT_EQ(range(), (std::array<f32, 2>{0, 1}));
    // The offset is still 0, so the stride alone is what brings buffer 0 into the query.
    pica_reg_write_full(pica_reg_loader_first + 2, 16u << 16);
    EXPECT_EQ(range(), (std::array<f32, 2>{0, 0.75f})) << "with a stride it is read";
}

TEST_F(Queries, APushOfNoneLeavesTheRangeButTheDrawLogCountsTheDraws) {
    plat::env_set("VXN_EMBR_NEIGHBOUR_PUSH", "0");
    plat::env_set("VXN_EMBR_NEIGHBOUR_DRAWLOG", "1");
    testing::internal::CaptureStderr();
    vertices_at(terrain_va);
    depth(true, 5);
    EXPECT_EQ(range(), (std::array<f32, 2>{0, 1}));
    g_now = 0.5;
    depth(true, 5);
    range();
    depth(false, 5);
    range();
    depth(true, 7);
    vertices_at(other_va);
    range();  // others
    g_now = 1.0;
    // Exactly one second has passed and nothing is printed yet: the interval has to be exceeded.
    // This draw is the second of "others 2".
    range();  // not yet a second past the switch's reading
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    g_now = 1.01;
    vertices_at(terrain_va);
    depth(true, 7);
    // The draw that crosses the second is counted before the line is printed, hence "ge 1" beside
    // the two LEQUAL draws from earlier.
    range();
    range();  // counted from nothing again
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nbdraw: block draws by depth func: never 0 always 0 eq 0 ne 0 lt 0 le 2 gt 0 ge 1, no test 1; "
              "others 2\n");
}

// ---- The small queries

TEST_F(Queries, TheTouchViewportIsHalfSizes120And160) {
    struct Row {
        f32 w, h;
        int want;
    };
    // The swapped pair shows that the order matters, and 120.5 that the sizes are not rounded
    // before the comparison.
    for (const Row& r : {Row{120, 160, 1}, Row{120, 200, 0}, Row{160, 120, 0}, Row{120.5f, 160, 0}}) {
        viewport(r.w, r.h);
        EXPECT_EQ(pica_touch_viewport(), r.want) << r.w << " x " << r.h;
    }
}

TEST_F(Queries, ThePreviousFramesFadeIsTheStrongestOfTheFrameBefore) {
    pica_frame_fade = 0.4f;
    top_transfer();
    EXPECT_FLOAT_EQ(pica_prev_quad_extent(), 0.4f);
    // No fade was set since the last transfer, so this one moves a 0 into the previous frame's
    // place.
    top_transfer();
    EXPECT_FLOAT_EQ(pica_prev_quad_extent(), 0.0f);
}

// ---- The order log

TEST_F(Queries, TheOrderLogPrintsItsTransfersAndTheRunsBeforeThemThenNothing) {
    // The switch holds a delay of 0 and a count of 2 transfers, so the third round prints neither
    // its transfer nor its runs.
    plat::env_set("VXN_EMBR_ORDER", "0,2");
    testing::internal::CaptureStderr();
    for (int frame = 0; frame < 3; frame++) {
        top_frame();
        top_frame();
        target(touch_va, 320);
        pica_reg_write_full(pica_reg_draw_arrays, 1);
        pica_order_transfer(top_va, screen_top_va, top_dims, top_dims);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "order: 2 draws into 1f000000 240x400\n"
              "order: 1 draws into 1f200000 240x320\n"
              "order: transfer 1f000000 240x400 -> 1f300000 240x400\n"
              "order: 2 draws into 1f000000 240x400\n"
              "order: 1 draws into 1f200000 240x320\n"
              "order: transfer 1f000000 240x400 -> 1f300000 240x400\n");
}

TEST_F(Queries, TheOrderLogWaitsForItsDelay) {
    plat::env_set("VXN_EMBR_ORDER", "2.5");
    testing::internal::CaptureStderr();
    top_frame();
    pica_order_transfer(top_va, screen_top_va, top_dims, top_dims);
    // The delay is reached at exactly 2.5. The draw made at time 0 must not join the first run,
    // which would then read "2 draws" and leave eight matching lines.
    g_now = 2.5;
    for (int i = 0; i < 10; i++) {
        top_frame();
        pica_order_transfer(top_va, screen_top_va, top_dims, top_dims);
    }
    std::istringstream lines(testing::internal::GetCapturedStderr());
    int transfers = 0, runs = 0;
    for (std::string line; std::getline(lines, line);) {
        transfers += line.rfind("order: transfer", 0) == 0;
        runs += line == "order: 1 draws into 1f000000 240x400";
    }
    EXPECT_EQ(transfers, 9) << "nine transfers without a count";
    EXPECT_EQ(runs, 9);
}

// ---- The sequence log

TEST_F(Queries, TheSequenceLogNamesBuffersDrawsAndTransfers) {
    plat::env_set("VXN_EMBR_SEQLOG", "1");
    testing::internal::CaptureStderr();
    pica_reg_write_full(pica_reg_colour_buffer, pa_of(top_va) / 8);  // before its delay
    EXPECT_EQ(pica_seq_active(), 0);
    g_now = 1;
    EXPECT_EQ(pica_seq_active(), 1);
    // Both buffer lines print this register, so it is set before them: 240 | 399 << 12 is
    // 0x18F0F0.
    pica_reg_write_full(pica_reg_fb_size, 0x18F0F0);
    pica_reg_write_full(pica_reg_colour_buffer, pa_of(top_va) / 8);
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    pica_reg_write_full(pica_reg_draw_elements, 1);
    pica_reg_write_full(pica_reg_depth_buffer, pa_of(top_va + 0x80000) / 8);
    // The depth buffer write has ended the run of two, so this draw starts a new one. The second
    // transfer below follows no draw and gets no draws line.
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    pica_seq_transfer(top_va, screen_top_va, top_dims, top_dims);
    pica_seq_transfer(top_va, screen_top_va, top_dims, top_dims);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "seq: color = 03000000 (va 1f000000), 0x11E 0018f0f0\n"
              "seq:   2 draws\n"
              "seq: depth = 03010000 (va 1f080000), 0x11E 0018f0f0\n"
              "seq:   1 draws\n"
              "seq: transfer 1f000000 (240x400) -> 1f300000 (240x400)\n"
              "seq: transfer 1f000000 (240x400) -> 1f300000 (240x400)\n");
}

TEST_F(Queries, TheSequenceLogEndsAfter300LinesAndIsQuietDuringOwnDraws) {
    plat::env_set("VXN_EMBR_SEQLOG", "0");
    testing::internal::CaptureStderr();
    pica_ov.own_draws = true;
    pica_reg_write_full(pica_reg_colour_buffer, 1);
    pica_ov.own_draws = false;
    // A round prints a colour line and a transfer line, which use the budget, and a draws line,
    // which does not. The 300 lines are spent after 150 rounds, and from then on the draws lines
    // stop too.
    for (int i = 0; i < 200; i++) {
        pica_reg_write_full(pica_reg_colour_buffer, u32(i));
        pica_reg_write_full(pica_reg_draw_arrays, 1);
        pica_seq_transfer(top_va, screen_top_va, top_dims, top_dims);
    }
    std::istringstream lines(testing::internal::GetCapturedStderr());
    int budgeted = 0, draws = 0;
    std::string first;
    for (std::string line; std::getline(lines, line);) {
        if (first.empty()) first = line;
        // Three spaces after the colon mark a draws line; the other lines have one.
        if (line.rfind("seq:   ", 0) == 0)
            draws++;
        else
            budgeted++;
    }
    EXPECT_EQ(budgeted, 300);
    EXPECT_EQ(draws, 150) << "each transfer after a draw";
    EXPECT_EQ(first, "seq: color = 00000000 (va 00000000), 0x11E 00000000") << "nothing of the own draws";
    EXPECT_EQ(pica_seq_active(), 0);
}

}  // namespace
