// Frame interpolation's blend of a draw: which vectors of a draw run again
// move towards its partner's in the frame before (runs with their jumps, the
// partner's own motion, tables that moved along, step values) and which
// whole draws stay as in the newest frame (batches, effects, flat draws,
// fades, holds, draws without a partner); the ends of the blend; the
// vertex registers pointed at the copies; everything given back after the
// draw. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fi_test_support.h"

using namespace fit;

namespace {

constexpr u32 depth_test = 1;
constexpr u32 depth_write = 1u << 12;
// With both bits a draw counts as 3D. With the test bit alone it can be taken for an effect, and
// with neither it is a flat draw.
constexpr u32 depth_3d = depth_test | depth_write;

// The registers of a draw: its depth state and vertex count.
DrawRegs regs_of(u32 depth, u32 count) {
    // Captures by value, so the function stays valid after regs_of returns; it ignores the draw's
    // index and gives all draws of a frame the same state.
    return [=](size_t) {
        pica_regs.reg[pica_reg_depth_colour_mask] = depth;
        pica_regs.reg[pica_reg_vertex_count] = count;
    };
}

PicaVec4 vec(f32 x, f32 y, f32 z, f32 w) {
    return {{x, y, z, w}};
}

// The value l of frame N moved towards the partner's p: t 1 gives l, t 0 gives p, and l 0.1 with p
// 0.3 at t 0.5 gives 0.2. The sum runs in 64 bits with the weight rounded to 32 and is rounded
// once at the end. The tests compare for exact equality, so a change to the blend's rounding has
// to be made here too.
f32 between(f32 l, f32 p, f64 t) {
    return f32(f64(l) + (f64(p) - l) * f32(1.0 - t));
}

// Compares bits, not numbers: two NaNs with the same bits are the same here, while 0 and -0
// differ.
bool same(const PicaVec4& a, const PicaVec4& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The vectors that moved (differ from frame N's), checking that each moved
// to its blended value.
std::vector<int> moved(const Uniforms& during, const Uniforms& n, const Uniforms& partner, f64 t) {
    // A vector that fails to move is not reported here but is missing from the list, so callers
    // compare the list as well. The indices come out in ascending order.
    std::vector<int> out;
    // The 96 float uniforms of the vertex shader.
    for (int i = 0; i < 96; i++) {
        if (same(during[i], n[i])) continue;
        out.push_back(i);
        for (int k = 0; k < 4; k++) {
            const f32 want = between(n[i].c[k], partner[i].c[k], t);
            // A NaN equals nothing, itself included, so it needs a check of its own.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(during[i].c[k])) << "c" << i << " component " << k;
            else
                EXPECT_EQ(during[i].c[k], want) << "c" << i << " component " << k;
        }
    }
    return out;
}

// One draw followed over three frames, with the vectors expected to move when it is run again.
struct BlendCase {
    const char* what;
    u32 depth;
    u32 count;
    Uniforms before_partner;  // frame N-2 (its draw gives the partner its own motion)
    Uniforms partner;         // frame N-1
    Uniforms n;               // frame N
    // Ascending, as moved() lists them; empty means that the whole draw keeps frame N's uniforms.
    std::vector<int> moved;
};

// Three frames of one draw with these uniforms, and the picture at t.
std::vector<int> blend_case(const BlendCase& c, f64 t = 0.5) {
    // One test runs many cases, so each starts from a reset; otherwise the frames of the case
    // before could serve as partners.
    fi_test_reset();
    fi_set_clock(test_clock);
    clock_now = 100;
    ::testing::internal::CaptureStderr();
    // The capture around this swallows what enabling prints, so that it does not clutter the
    // test's output.
    fi_set_enabled(true);
    ::testing::internal::GetCapturedStderr();
    const DrawRegs regs = regs_of(c.depth, c.count);
    // The order is oldest first. The partner needs a frame before it, because the blend compares a
    // big change with the motion the partner itself made.
    record_frame({c.before_partner}, regs);
    record_frame({c.partner}, regs);
    record_frame({c.n}, regs);
    // The draw is run again with frame N's uniforms, so whatever differs from them during the draw
    // was put there by the blend.
    const Replayed r = run_picture(t, {c.n}, regs);
    EXPECT_TRUE(r.restored) << c.what;
    if (r.during.size() != 1) return {};
    return moved(r.during[0], c.n, c.partner, t);
}

// Uniforms of a draw: all 0.7 but the vectors given.
Uniforms with(std::initializer_list<std::pair<int, PicaVec4>> vectors) {
    // 0.7 is no multiple of 1/64 (0.7 x 64 is 44.8), so the filler is not taken for step values.
    // Being equal in all frames, it also ends a run of changed vectors.
    Uniforms u = filled(0.7f);
    for (const auto& [i, v] : vectors) u[size_t(i)] = v;
    return u;
}

// A run of vectors first..last with values that move a little and look like
// no table: value i x 0.37 + 0.1 in N, 0.05 more in the partner.
void small_run(Uniforms* n, Uniforms* partner, int first, int last) {
    // Both ends are included, so 0 to 43 makes 44 vectors. Each component changes by 0.05, far
    // below a jump: c0 starts at 0.1 in N and at 0.15 in the partner.
    for (int i = first; i <= last; i++) {
        const f32 v = f32(i) * 0.37f + 0.1f;
        (*n)[size_t(i)] = vec(v, v + 0.01f, v + 0.02f, 1.3f);
        (*partner)[size_t(i)] = vec(v + 0.05f, v + 0.06f, v + 0.07f, 1.35f);
    }
}

}  // namespace

// A run is a row of neighbouring vectors that changed between the partner and frame N, and it
// blends or stays as a whole. Only step values are left out of a run that blends.
TEST_F(FiTest, EachRunOfChangedVectorsBlendsOrStaysByItsJumps) {
    // x and z change by 0.2 while y and w stay, so one changed component is enough to make a
    // vector count as changed.
    const PicaVec4 small_n = vec(0.1f, 0.2f, 0.3f, 1.1f), small_p = vec(0.3f, 0.2f, 0.5f, 1.1f);
    // Only x changes, but by 20, which counts as a jump unless the partner had just moved in a
    // like way.
    const PicaVec4 jump_n = vec(0.3f, 0.3f, 0.3f, 0.3f), jump_p = vec(20.3f, 0.3f, 0.3f, 0.3f);
    // Step values: small whole multiples of 1/64 (indices, flags).
    const PicaVec4 step_n = vec(1, 2, 0.5f, 0.015625f), step_p = vec(2, 3, 0.25f, 0);
    const Uniforms none = filled(0.7f);
    // Two jumps in a run of four still blend and three do not. In the case of separate runs c13 is
    // equal in both frames, which cuts c14 off from the three jumps before it. For the partner's
    // own motion, x goes 0.3, 20.3, 40.3: the second step of 20 repeats the first, so it is
    // movement. With 20.3, 20.3, 40.3 the partner stood still and the same step is a jump. Six
    // vertices make one object, so 12 are two objects and 18 are three.
    std::vector<BlendCase> cases = {
        {"one changed vector moves", depth_3d, 3, none, with({{5, small_p}}), with({{5, small_n}}), {5}},
        {"a 3D run of 4 with 2 jumps blends, the jumps too",
         depth_3d,
         3,
         none,
         with({{10, jump_p}, {11, jump_p}, {12, small_p}, {13, small_p}}),
         with({{10, jump_n}, {11, jump_n}, {12, small_n}, {13, small_n}}),
         {10, 11, 12, 13}},
        {"a 3D run of 4 with 3 jumps stays",
         depth_3d,
         3,
         none,
         with({{10, jump_p}, {11, jump_p}, {12, jump_p}, {13, small_p}}),
         with({{10, jump_n}, {11, jump_n}, {12, jump_n}, {13, small_n}}),
         {}},
        {"runs are decided each on their own",
         depth_3d,
         3,
         none,
         with({{10, jump_p}, {11, jump_p}, {12, jump_p}, {14, small_p}}),
         with({{10, jump_n}, {11, jump_n}, {12, jump_n}, {14, small_n}}),
         {14}},
        {"step values stay inside a blended run",
         depth_3d,
         3,
         none,
         with({{20, step_p}, {21, small_p}}),
         with({{20, step_n}, {21, small_n}}),
         {21}},
        {"a change that is not finite keeps its run",
         depth_3d,
         3,
         none,
         with({{30, vec(INFINITY, 0, 0, 1)}, {31, small_p}}),
         with({{30, vec(1, 0, 0, 1)}, {31, small_n}}),
         {}},
        {"a partner's NaN where frame N has a number keeps its run",
         depth_3d,
         3,
         none,
         with({{30, vec(NAN, 0.5f, 0, 1)}, {31, small_p}}),
         with({{30, vec(1, 0, 0, 1)}, {31, small_n}}),
         {}},
        {"a NaN in both stays a NaN and the run blends",
         depth_3d,
         3,
         none,
         with({{30, vec(NAN, 0.5f, 0, 1)}, {31, small_p}}),
         with({{30, vec(NAN, 0, 0, 1)}, {31, small_n}}),
         {30, 31}},
        {"a big change like the partner's own motion blends",
         depth_3d,
         3,
         with({{40, vec(0.3f, 0.2f, 0.1f, 1)}}),
         with({{40, vec(20.3f, 0.2f, 0.1f, 1)}}),
         with({{40, vec(40.3f, 0.2f, 0.1f, 1)}}),
         {40}},
        {"the same change against a partner that stood still jumps",
         depth_3d,
         3,
         with({{40, vec(20.3f, 0.2f, 0.1f, 1)}}),
         with({{40, vec(20.3f, 0.2f, 0.1f, 1)}}),
         with({{40, vec(40.3f, 0.2f, 0.1f, 1)}}),
         {}},
        {"a flat draw stays as in N", 0, 3, none, with({{5, small_p}}), with({{5, small_n}}), {}},
        {"a batch of objects stays as in N",
         depth_3d,
         12,
         none,
         with({{40, vec(21, 30, 40, 0)}, {41, small_p}}),
         with({{40, vec(20, 30, 40, 0)}, {41, small_n}}),
         {}},
        {"one place for three objects is no batch",
         depth_3d,
         18,
         none,
         with({{40, vec(21, 30, 40, 0)}, {41, small_p}}),
         with({{40, vec(20, 30, 40, 0)}, {41, small_n}}),
         {40, 41}},
    };
    {
        // A table that moved three vectors along: N's rows 30-37 are the
        // partner's rows 27-34.
        BlendCase table{"a run of 8 that reappears 3 vectors along stays", depth_3d, 3, none, none, none, {}};
        // Eleven partner vectors, c27 to c37. Since 7 and 11 share no factor, (k * 7) % 11 takes
        // each value from 0 to 10 once, in the order 0, 7, 3, 10, 6 and so on. No two rows are
        // alike, so the table matches at one shift only, and neighbours do not form an even slope.
        for (int k = 0; k < 11; k++) {
            const f32 v = 1.0f + 0.093f * f32((k * 7) % 11);
            table.partner[size_t(27 + k)] = vec(v, v + 0.011f, v * 0.5f, 1.2f);
        }
        // c27 to c29 are equal in both frames, so the run of changes starts at c30.
        for (int k = 0; k < 3; k++) table.n[size_t(27 + k)] = table.partner[size_t(27 + k)];
        for (int k = 0; k < 8; k++) table.n[size_t(30 + k)] = table.partner[size_t(27 + k)];
        // c38 and c39 stay equal as well, which ends the run at c37 and makes it exactly eight
        // long.
        for (int k = 38; k < 40; k++) table.n[size_t(k)] = table.partner[size_t(k)];
        cases.push_back(table);
        // Twelve quads without depth writes: 3 x 12 + 8 changed vectors make
        // an effect, one fewer a draw to blend.
        BlendCase effect{"12 quads with 44 changed vectors are an effect", depth_test, 72, none, none, none, {}};
        // 72 vertices are 12 quads of six, so the limit is 3 x 12 + 8 = 44 changed vectors; c0 to
        // c43 just reach it.
        small_run(&effect.n, &effect.partner, 0, 43);
        cases.push_back(effect);
        BlendCase blend{"12 quads with 43 changed vectors blend", depth_test, 72, none, none, none, {}};
        small_run(&blend.n, &blend.partner, 0, 42);
        for (int i = 0; i <= 42; i++) blend.moved.push_back(i);
        cases.push_back(blend);
        // Only the depth state differs from the effect above, which shows that a draw that writes
        // depth is not tested for being an effect.
        BlendCase written{"the same 44 with depth writes blend", depth_3d, 72, none, none, none, {}};
        small_run(&written.n, &written.partner, 0, 43);
        for (int i = 0; i <= 43; i++) written.moved.push_back(i);
        cases.push_back(written);
    }
    // The case's text goes into the message, since all cases fail on this same line.
    for (const BlendCase& c : cases) EXPECT_EQ(blend_case(c), c.moved) << c.what;
}

// Each case here stays as in N by default, as the test above shows for its like. With the rule's
// switch set to 1, the same kind of draw has to blend.
TEST_F(FiTest, TheSwitchesTurnTheRulesOff) {
    struct SwitchCase {
        const char* name;
        BlendCase c;
    };
    const PicaVec4 small_n = vec(0.1f, 0.2f, 0.3f, 1.1f), small_p = vec(0.3f, 0.2f, 0.5f, 1.1f);
    const Uniforms none = filled(0.7f);
    BlendCase effect{"12 quads with 44 changed vectors", depth_test, 72, none, none, none, {}};
    small_run(&effect.n, &effect.partner, 0, 43);
    // By default this list would be empty; with the effect rule off all 44 vectors move.
    for (int i = 0; i <= 43; i++) effect.moved.push_back(i);
    BlendCase table{"a moved table", depth_3d, 3, none, none, none, {}};
    // The same moved table as in the test above: c30 to c37 of N repeat the partner's c27 to c34.
    for (int k = 0; k < 11; k++) {
        const f32 v = 1.0f + 0.093f * f32((k * 7) % 11);
        table.partner[size_t(27 + k)] = vec(v, v + 0.011f, v * 0.5f, 1.2f);
    }
    for (int k = 0; k < 3; k++) table.n[size_t(27 + k)] = table.partner[size_t(27 + k)];
    for (int k = 0; k < 8; k++) table.n[size_t(30 + k)] = table.partner[size_t(27 + k)];
    for (int k = 38; k < 40; k++) table.n[size_t(k)] = table.partner[size_t(k)];
    // With the rule off the eight rows are blended with the partner's vectors of the same index,
    // not with those they match three places back.
    for (int i = 30; i <= 37; i++) table.moved.push_back(i);
    const SwitchCase cases[] = {
        {"VXN_FI_BLEND_2D", {"a flat draw", 0, 3, none, with({{5, small_p}}), with({{5, small_n}}), {5}}},
        {"VXN_FI_BLEND_STEPS",
         {"step values", depth_3d, 3, none, with({{20, vec(2, 3, 0.25f, 0)}}), with({{20, vec(1, 2, 0.5f, 0)}}), {20}}},
        {"VXN_FI_BATCHES",
         {"a batch", depth_3d, 12, none, with({{40, vec(21, 30, 40, 0)}}), with({{40, vec(20, 30, 40, 0)}}), {40}}},
        {"VXN_FI_BLEND_EFFECTS", effect},
        {"VXN_FI_BLEND_SHIFTED", table},
    };
    for (const SwitchCase& s : cases) {
        // Set before blend_case, which resets and enables inside, and unset after it, so each row
        // runs with its own switch alone.
        set_switch(s.name, "1");
        EXPECT_EQ(blend_case(s.c), s.c.moved) << s.name << ": " << s.c.what;
        plat::env_unset(s.name);
    }
}

// At t 0 the picture must show the partner's bits and at t 1 frame N's, not merely values close to
// them.
TEST_F(FiTest, AtTheEndsTheBlendGivesThePartnersValueAndFrameNs) {
    // The components range from 1e-7 to over 100, where rounding to 32 bits between the
    // subtraction and the addition could lose the last bits.
    const Uniforms p = with({{7, vec(0.3f, 2e-3f, 123.9f, -7.5f)}, {8, vec(1e-7f, 3.3f, 5.1f, 1.0f)}});
    const Uniforms n = with({{7, vec(0.1f, 1e-3f, 123.456f, -7.77f)}, {8, vec(3e-7f, 3.1f, 5.3f, 1.0f)}});
    const BlendCase c{"two vectors", depth_3d, 3, filled(0.7f), p, n, {7, 8}};
    for (f64 t : {0.0, 1.0}) {
        fi_test_reset();
        fi_set_clock(test_clock);
        enable();
        const DrawRegs regs = regs_of(depth_3d, 3);
        record_frame({c.before_partner}, regs);
        record_frame({c.partner}, regs);
        record_frame({c.n}, regs);
        const Replayed r = run_picture(t, {n}, regs);
        ASSERT_EQ(r.during.size(), 1u);
        // Only the two vectors that change are compared; all others hold 0.7 in each frame.
        for (int i : {7, 8})
            EXPECT_TRUE(same(r.during[0][size_t(i)], t == 0 ? p[size_t(i)] : n[size_t(i)])) << "t " << t << " c" << i;
    }
}

TEST_F(FiTest, OnlyMatchedDrawsBlendAndTheFirstUnmatchedOneIsNamed) {
    set_switch("VXN_FI_TRACE", "1");
    enable();
    const Uniforms p = with({{5, vec(0.3f, 0.2f, 0.5f, 1.1f)}});
    const Uniforms n = with({{5, vec(0.1f, 0.2f, 0.3f, 1.1f)}});
    // Frame N draws a second object the frame before did not have.
    auto regs = [](size_t i) {
        pica_regs.reg[pica_reg_depth_colour_mask] = depth_3d;
        // The second draw differs from the first in vertex count and in shader entry, so the
        // single draw of the frame before cannot be its partner.
        pica_regs.reg[pica_reg_vertex_count] = i == 0 ? 3 : 9;
        pica_regs.reg[pica_reg_vs_entry] = i == 0 ? 0x10 : 0x20;
    };
    ::testing::internal::CaptureStderr();
    record_frame({p}, regs);
    record_frame({n, n}, regs);
    const Replayed r = run_picture(0.5, {n, n}, regs);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.during.size(), 2u);
    // Both draws carry the same uniforms, so having a partner or not is all that separates them.
    EXPECT_EQ(moved(r.during[0], n, p, 0.5), std::vector<int>{5});
    EXPECT_EQ(moved(r.during[1], n, p, 0.5), std::vector<int>{});
    // The unmatched draw still goes through the picture with frame N's uniforms, but the line
    // counts it as unmatched and not as run again. The shader entry is printed in hex, 0x20 as 20.
    EXPECT_NE(lines.find("fi: picture 0 at 0.500: 1 of 2 draws run again, 1 blended, 0 with a jump; 1 unmatched, the "
                         "first: shader 20, vertices 00000000, indices 00000000, count 9, texture 00000000, target "
                         "00000000\n"),
              std::string::npos)
        << lines;
}

TEST_F(FiTest, HeldDrawsKeepFrameNsUniformsUncounted) {
    const Uniforms p = with({{5, vec(0.3f, 0.2f, 0.5f, 1.1f)}});
    const Uniforms n = with({{5, vec(0.1f, 0.2f, 0.3f, 1.1f)}});
    // The first switch takes draw numbers, here a range with both ends included. The other two
    // take lists of hex values, of which the second entry matches draw 1.
    const struct {
        const char* name;
        const char* value;
    } holds[] = {{"VXN_FI_HOLD", "1-2"}, {"VXN_FI_HOLD_TEX", "123,abc"}, {"VXN_FI_HOLD_SHADER", "7,1e"}};
    // Draw 1 has texture 0xabc and shader entry 0x1e; draws 0 and 3 none of
    // them.
    auto regs = [](size_t i) {
        pica_regs.reg[pica_reg_depth_colour_mask] = depth_3d;
        // Counts of 3, 4 and 5 tell the three draws apart, so each finds its own partner in the
        // frame before.
        pica_regs.reg[pica_reg_vertex_count] = 3 + u32(i);
        // The value that VXN_FI_HOLD_TEX is compared with.
        pica_regs.reg[0x085] = i == 1 ? 0xabc : 0;
        pica_regs.reg[pica_reg_vs_entry] = i == 1 ? 0x1e : 0;
    };
    for (const auto& h : holds) {
        set_switch(h.name, h.value);
        set_switch("VXN_FI_TRACE", "1");
        enable();
        ::testing::internal::CaptureStderr();
        record_frame({p, p, p}, regs);
        record_frame({n, n, n}, regs);
        const Replayed r = run_picture(0.5, {n, n, n}, regs);
        const std::string lines = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.during.size(), 3u);
        EXPECT_EQ(moved(r.during[0], n, p, 0.5), std::vector<int>{5}) << h.name;
        EXPECT_EQ(moved(r.during[1], n, p, 0.5), std::vector<int>{}) << h.name;
        // Draw 2 is held by the range 1-2 alone; the texture and shader lists do not match it, so
        // there it blends.
        const bool held2 = std::string(h.name) == "VXN_FI_HOLD";
        EXPECT_EQ(moved(r.during[2], n, p, 0.5), held2 ? std::vector<int>{} : std::vector<int>{5}) << h.name;
        // Held draws are left out of both counts: holding draws 1 and 2 leaves 1 of 3, holding
        // draw 1 leaves 2 of 3.
        const std::string line = held2 ? "fi: picture 0 at 0.500: 1 of 3 draws run again, 1 blended, 0 with a jump\n"
                                       : "fi: picture 0 at 0.500: 2 of 3 draws run again, 2 blended, 0 with a jump\n";
        EXPECT_NE(lines.find(line), std::string::npos) << h.name << "\n" << lines;
        // Otherwise this hold would still act in the next round and hide what that round's switch
        // does.
        plat::env_unset(h.name);
    }
}

TEST_F(FiTest, AFadeOfTheGameStaysAsInN) {
    // Static, so that the host call's lambda can read it without a capture.
    static bool fade = false;
    const Uniforms p = with({{5, vec(0.3f, 0.2f, 0.5f, 1.1f)}});
    const Uniforms n = with({{5, vec(0.1f, 0.2f, 0.3f, 1.1f)}});
    // The round without a fade shows that this very draw blends, so in the second round the fade
    // alone keeps it.
    for (bool is_fade : {false, true}) {
        fi_test_reset();
        fi_set_clock(test_clock);
        // The third host call is the one that tells of a fade; the other two are not given.
        fi_set_host_calls({nullptr, nullptr, [] { return fade ? 1 : 0; }});
        enable();
        // Set before the first frame, so the answer is the same while recording and while drawing
        // the picture.
        fade = is_fade;
        record_frame({p}, regs_of(depth_3d, 3));
        record_frame({n}, regs_of(depth_3d, 3));
        const Replayed r = run_picture(0.5, {n}, regs_of(depth_3d, 3));
        ASSERT_EQ(r.during.size(), 1u);
        EXPECT_EQ(moved(r.during[0], n, p, 0.5), is_fade ? std::vector<int>{} : std::vector<int>{5});
    }
}

// ---- The draw's buffers

namespace {

constexpr u32 fcram_va = 0x14000000;  // physical 0x20000000
constexpr u32 vertices_va = 0x14100000;

// Virtual and physical addresses of this memory lie a fixed distance apart: 0x14100000 becomes
// 0x20100000. It holds for this window only.
u32 pa_of_fcram(u32 va) {
    return va + 0x0C000000;
}

// One attribute buffer of three 16-byte vertices at the base, read by a
// non-indexed draw of three vertices.
void buffer_regs(size_t) {
    u32* r = pica_regs.reg;
    r[pica_reg_depth_colour_mask] = depth_3d;
    r[pica_reg_vertex_count] = 3;
    // The register counts in units of 8 bytes, so 0x20100000 is stored as 0x04020000, which leaves
    // the top bits free.
    r[pica_reg_attr_base] = pa_of_fcram(vertices_va) / 8;
    r[pica_reg_loader_first] = 0x10000000u;  // offset 0, bits 28-31 the game's
    // The 16 from bit 16 up is the size of a vertex in bytes; three vertices make the 48 bytes
    // that put_vertices fills.
    r[pica_reg_loader_first + 2] = 3u << 28 | 16u << 16;
    // The low part is an offset from the base, so the indices lie at 0x14100040; the top bit is
    // not part of it.
    r[pica_reg_index_buffer] = 0x80000040u;
}

void put_vertices(u8 value) {
    u8* p = guest_mem_range(vertices_va, 48);
    // A failed ASSERT leaves only this helper and not the calling test, but it does keep the
    // memset off a null pointer.
    ASSERT_NE(p, nullptr);
    std::memset(p, value, 48);
}

}  // namespace

// The game's memory takes three values in turn: 0x11 for the partner, 0x22 for frame N and 0x33
// afterwards. Reading 0x22 through the registers proves that the draw uses the copy made with
// frame N and not the live buffer.
TEST_F(FiTest, ADrawRunAgainReadsTheCopyOfItsBuffersAndGivesTheRegistersBack) {
    enable();
    const Uniforms u = filled(0.7f);
    put_vertices(0x11);
    record_frame({u}, buffer_regs);
    put_vertices(0x22);
    record_frame({u}, buffer_regs);
    put_vertices(0x33);  // the game has moved on
    // Refers to the recorded frame itself and not to a copy, so no frame may be recorded after
    // this while d is in use.
    const FiDraw& d = fi_frames[fi_last_closed].draws[0];
    // An address of 0 means that the draw's buffers were not copied.
    ASSERT_NE(d.copy_address, 0u);

    const u8* copies;
    const FiGxRecord* records;
    int count;
    const StateBuffer* state;
    ASSERT_EQ(fi_picture_begin(0.5, &copies, &records, &count, &state), 1);
    // Puts the registers as the game has them just before the draw, since blending starts from
    // those.
    buffer_regs(0);
    pica_regs.reg[pica_reg_attr_base] |= 0x40000000u;  // bits 29-31 are the game's and stay
    // Taken after the extra bit was set, so the restore has to bring it back too. The order is
    // that of fi_saved_vertex_regs: base, index word, first loader word.
    const std::vector<u32> game = {pica_regs.reg[pica_reg_attr_base], pica_regs.reg[pica_reg_index_buffer],
                                   pica_regs.reg[pica_reg_loader_first]};
    // Null while no draw is being blended; it becomes null again after the restore.
    EXPECT_EQ(fi_saved_vertex_regs(), nullptr);
    fi_blend_draw(0);
    const u32* r = pica_regs.reg;
    // Only the address part is exchanged: the copy's address in units of 8 bytes, with the game's
    // bit 30 kept.
    EXPECT_EQ(r[pica_reg_attr_base], 0x40000000u | d.copy_address / 8);
    EXPECT_EQ(r[pica_reg_loader_first], 0x10000000u | d.copy_offsets[0]);
    EXPECT_EQ(r[pica_reg_index_buffer], game[1]) << "a non-indexed draw keeps its index word";
    // Follows the registers the way a vertex loader would, from the base of the copy plus the
    // offset of the buffer.
    const u8* read = guest_mem_range(pica_pa_to_va(d.copy_address) + d.copy_offsets[0], 48);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read[0], 0x22);
    EXPECT_EQ(read[47], 0x22);
    const u32* saved = fi_saved_vertex_regs();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved[0], game[0]);
    EXPECT_EQ(saved[1], game[1]);
    EXPECT_EQ(saved[2], game[2]);
    // Has to follow each fi_blend_draw, or the registers would go on pointing into the copy.
    fi_restore_uniforms();
    EXPECT_EQ(fi_saved_vertex_regs(), nullptr);
    EXPECT_EQ(r[pica_reg_attr_base], game[0]);
    EXPECT_EQ(r[pica_reg_loader_first], game[2]);

    fi_picture_end();

    // Drawn indexed, the index word points into the copy too (its bits
    // 28-31 kept).
    ASSERT_EQ(fi_picture_begin(0.5, &copies, &records, &count, &state), 1);
    // This writes the base without bit 30, so game[0] no longer applies; the index word is the
    // same as before and can still be compared with game[1].
    buffer_regs(0);
    fi_blend_draw(1);
    EXPECT_EQ(r[pica_reg_index_buffer], 0x80000000u | d.copy_index_offset);
    // The offset in the copy differs from the game's 0x40, so the check above could not pass with
    // the word left untouched.
    EXPECT_NE(r[pica_reg_index_buffer], game[1]);
    fi_restore_uniforms();
    EXPECT_EQ(r[pica_reg_index_buffer], game[1]);
    fi_picture_end();
}

// The top bits of register 0x200 are not part of the address: the vertex
// loader reads the same buffers with them set, and so must the copy.
TEST_F(FiTest, TheCopyOfADrawsBuffersIgnoresTheBaseRegistersTopBits) {
    enable();
    const Uniforms u = filled(0.7f);
    const auto high_bits = [](size_t frame) {
        buffer_regs(frame);
        // The address part stays 0x04020000. If bits 29-31 were counted in, the base would lie
        // outside the memory and no copy could be made.
        pica_regs.reg[pica_reg_attr_base] |= 0xE0000000u;
    };
    put_vertices(0x11);
    record_frame({u}, high_bits);
    put_vertices(0x22);
    record_frame({u}, high_bits);
    const FiDraw& d = fi_frames[fi_last_closed].draws[0];
    ASSERT_NE(d.copy_address, 0u) << "the draw's buffers were copied";
    const u8* read = guest_mem_range(pica_pa_to_va(d.copy_address) + d.copy_offsets[0], 48);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read[0], 0x22);
    EXPECT_EQ(read[47], 0x22);
}

TEST_F(FiTest, TheBufferCheckTellsDrawsRunAgainWithChangedBuffers) {
    set_switch("VXN_FI_TRACE", "1");
    set_switch("VXN_FI_VBCHECK", "0");
    // With copies the replay would read the old vertices and notice no change, so they are
    // switched off here.
    set_switch("VXN_FI_NO_VCOPY", "1");
    enable();
    const Uniforms u = filled(0.7f);
    put_vertices(0x11);
    // Both frames hold the same vertices, so a difference can only come from the later write of
    // 0x44.
    record_frame({u}, buffer_regs);
    record_frame({u}, buffer_regs);
    ::testing::internal::CaptureStderr();
    run_picture(0.5, {u}, buffer_regs);  // as recorded
    put_vertices(0x44);                  // not copied: the draw reads what the game has now
    run_picture(0.5, {u}, buffer_regs);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // find gives the first report of changed vertices and rfind the last line about draw 0. Being
    // equal, there is one such report and nothing on draw 0 after it. Both could also be missing
    // and equal, which the next check rules out.
    EXPECT_EQ(lines.find("fi buffers: draw 0 (key 0 10000000 80000040 3) run again with its vertices changed"),
              lines.rfind("fi buffers: draw 0"))
        << lines;
    // The key holds the loader word, the index word and the count. The addresses are virtual:
    // 14100040 is the base plus the index word's 0x40.
    EXPECT_NE(lines.find("fi buffers: draw 0 (key 0 10000000 80000040 3) run again with its vertices changed since its "
                         "frame was recorded (vertices at 14100000, indices at 14100040, not copied)\n"),
              std::string::npos)
        << lines;
}

TEST_F(FiTest, TheAlignmentTraceNamesADrawRunAgainThatIsNotTheRecordedOne) {
    set_switch("VXN_FI_ALIGNLOG", "1");
    enable();
    const Uniforms u = filled(0.7f);
    // Recorded: counts 3, 4, 5; run again: 4, 3, 5 (the first two swapped).
    auto recorded = [](size_t i) { pica_regs.reg[pica_reg_vertex_count] = 3 + u32(i); };
    // Draws 0 and 1 change places and draw 2 stays, so the trace meets both wrong draws and a
    // right one.
    auto swapped = [](size_t i) { pica_regs.reg[pica_reg_vertex_count] = i == 0 ? 4 : i == 1 ? 3 : 5; };
    record_frame({u, u, u}, recorded);
    record_frame({u, u, u}, recorded);
    ::testing::internal::CaptureStderr();
    // This picture takes number 0 although it prints nothing, so the swapped ones are pictures 1
    // and 2.
    run_picture(0.5, {u, u, u}, recorded);  // as recorded: no line
    run_picture(0.5, {u, u, u}, swapped);
    run_picture(0.5, {u, u, u}, swapped);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    // "recorded +1" says that the draw found at place 0, with count 4, was recorded one place
    // later. The lines that follow show the next draws even where they agree, as draw 2 does.
    const std::string first =
        "fi align: picture 1 draw 0 of 3 run again is 0 0 0 4 0 0; recorded there 0 0 0 3 0 0 (= recorded +1)\n"
        "fi align:   then draw 1 run again is 0 0 0 3 0; recorded there 0 0 0 4 0\n"
        "fi align:   then draw 2 run again is 0 0 0 5 0; recorded there 0 0 0 5 0\n";
    // The next picture has a line of its own, not the rest of the first's.
    const std::string second =
        "fi align: picture 2 draw 0 of 3 run again is 0 0 0 4 0 0; recorded there 0 0 0 3 0 0 (= recorded +1)\n";
    // Compared from the very start of the output, so a line from picture 0 would fail it too. What
    // comes after picture 2's first line is left open.
    EXPECT_EQ(lines.substr(0, first.size() + second.size()), first + second) << lines;
}

TEST_F(FiTest, TheBlendsTracesTellWhyADrawOrARunStaysAsInN) {
    const PicaVec4 small_n = vec(0.1f, 0.2f, 0.3f, 1.1f), small_p = vec(0.3f, 0.2f, 0.5f, 1.1f);
    const PicaVec4 jump_n = vec(0.3f, 0.3f, 0.3f, 0.3f), jump_p = vec(20.3f, 0.3f, 0.3f, 0.3f);
    const Uniforms none = filled(0.7f);
    BlendCase effect{"12 quads with 44 changed vectors", depth_test, 72, none, none, none, {}};
    small_run(&effect.n, &effect.partner, 0, 43);
    // Each row pairs a trace switch with a draw that the rule in question keeps as in N. Keys are
    // in hex, so 12 vertices read c and 72 read 48. Changes are written from the partner's value
    // to frame N's. The run's line is given only up to c11, and the rest of it is not checked.
    const struct {
        const char* name;
        BlendCase c;
        const char* line;
    } cases[] = {
        {"VXN_FI_BATCHLOG",
         {"a batch", depth_3d, 12, none, with({{40, vec(21, 30, 40, 0)}}), with({{40, vec(20, 30, 40, 0)}}), {}},
         "fi batch: draw 0 (1 places), key 0 0 0 c 0 0: c40 (20 30 40)\n"},
        {"VXN_FI_BATCHLOG", effect, "fi effect: draw 0 (12 quads, 44 vectors changed), key 0 0 0 48 0\n"},
        {"VXN_FI_RUNLOG",
         {"a run of 4 with 3 jumps",
          depth_3d,
          3,
          none,
          with({{10, jump_p}, {11, jump_p}, {12, jump_p}, {13, small_p}}),
          with({{10, jump_n}, {11, jump_n}, {12, jump_n}, {13, small_n}}),
          {}},
         "fi run: picture 0 t 0.50 draw 0 c10-13: 4 changed, 3 jump, depth 1, kept 1: c10 (20.3 0.3 0.3 0.3)->(0.3 "
         "0.3 0.3 0.3) c11 "},
        {"VXN_FI_LOG_2D",
         {"a flat draw", 0, 3, none, with({{5, small_p}}), with({{5, small_n}}), {}},
         "fi 2d: picture 0 draw 0 <- 0 key 0 0 0 3 0 t 0.50: c5 (0.3 0.2 0.5 1.1)->(0.1 0.2 0.3 1.1)\n"},
    };
    // Recording is done before the capture starts, so a matching line has to come from the
    // picture.
    for (const auto& t : cases) {
        set_switch("VXN_FI_TRACE", "1");
        set_switch(t.name, "1");
        enable();
        const DrawRegs regs = regs_of(t.c.depth, t.c.count);
        record_frame({t.c.before_partner}, regs);
        record_frame({t.c.partner}, regs);
        record_frame({t.c.n}, regs);
        ::testing::internal::CaptureStderr();
        run_picture(0.5, {t.c.n}, regs);
        const std::string lines = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(lines.find(t.line), std::string::npos) << t.name << ": " << t.c.what << "\n" << lines;
        // Only the row's own switch is taken back; the general trace is wanted in each row.
        plat::env_unset(t.name);
    }
}
