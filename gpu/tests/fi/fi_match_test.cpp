// Frame interpolation's matcher on frames of draws made by hand: the
// distances, the candidates' order and the greedy pairing with its
// tie-breaks, the exact phase's window and its stop at a distance of 0, the
// partial phase beyond the window, the far check in its three modes with its
// limited line, the deltas, the draw log, and frames that drew the one
// before again. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fi_test_support.h"

using namespace fit;

namespace {

// Draw j's uniform vector v.
void set_vec(FiDraw* d, u32 v, f32 x, f32 y, f32 z, f32 w) {
    d->uniforms[v] = {{x, y, z, w}};
}

std::vector<i32> matches(const TestFrame& t) {
    return std::vector<i32>(t.f.match, t.f.match + t.f.draw_count);
}

}  // namespace

TEST_F(FiTest, DistancesSumTheVectorsEitherDrawSetItself) {
    FiDraw a = draw_of(1), b = draw_of(1);
    set_vec(&a, 3, 1, 2, 3, 4);
    set_vec(&b, 3, 0, 0, 0, 0);
    set_vec(&a, 40, 10, 0, 0, 0);
    set_vec(&a, 90, 0, 0, 0, -100);
    own_only(&a, {3});
    own_only(&b, {40});
    EXPECT_EQ(fi_draw_distance(&a, &b), 10.0f + 10.0f);  // vectors 3 and 40
    own_only(&a, {});
    own_only(&b, {});
    EXPECT_EQ(fi_draw_distance(&a, &b), 120.0f);  // none set: all 96

    const u32 mask[3] = {1u << 3, 0, 1u << (90 - 64)};
    EXPECT_EQ(fi_masked_distance(&a, &b, mask, 0), 110.0f);
    EXPECT_EQ(fi_masked_distance(&a, &b, mask, 1), 104.0f);  // w only: 4 and 100
}

TEST_F(FiTest, WithMatchAllDistancesTakeAll96Vectors) {
    set_switch("VXN_FI_MATCH_ALL", "1");
    FiDraw a = draw_of(1), b = draw_of(1);
    set_vec(&a, 3, 1, 0, 0, 0);
    set_vec(&a, 40, 10, 0, 0, 0);
    own_only(&a, {3});
    own_only(&b, {3});
    EXPECT_EQ(fi_draw_distance(&a, &b), 11.0f);
}

TEST_F(FiTest, CandidatesGoByDistanceThenDrawThenPartner) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const struct {
        FiCandidate a, b;
        int order;
    } cases[] = {
        {{5, 5, 1.0f}, {0, 0, 2.0f}, -1}, {{0, 0, 2.0f}, {5, 5, 1.0f}, 1},  {{1, 9, 1.0f}, {2, 0, 1.0f}, -1},
        {{2, 0, 1.0f}, {1, 9, 1.0f}, 1},  {{1, 3, 1.0f}, {1, 4, 1.0f}, -1}, {{1, 4, 1.0f}, {1, 3, 1.0f}, 1},
        {{1, 4, 1.0f}, {1, 4, 1.0f}, 0},  {{0, 0, nan}, {9, 9, 1e30f}, 1},  // a game's NaN goes after every number
        {{9, 9, 1e30f}, {0, 0, nan}, -1}, {{0, 1, nan}, {0, 2, nan}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fi_candidate_order(&c.a, &c.b), c.order) << c.a.distance << " " << c.a.draw << " " << c.a.partner;
}

TEST_F(FiTest, TwoDrawsForOnePartnerGoByDistanceThenByIndex) {
    set_switch("VXN_FI_MATCH_PART", "0");
    {
        TestFrame n, before;
        before.draws = {draw_of(1)};
        n.draws = {draw_of(1), draw_of(1)};
        set_vec(&n.draws[0], 0, 3, 0, 0, 0);
        set_vec(&n.draws[1], 0, 2, 0, 0, 0);  // the later one is closer
        fi_match_frames(n.get(), before.get());
        EXPECT_EQ(matches(n), (std::vector<i32>{-1, 0}));
    }
    {
        TestFrame n, before;
        before.draws = {draw_of(1)};
        n.draws = {draw_of(1), draw_of(1)};
        set_vec(&n.draws[0], 0, 2, 0, 0, 0);
        set_vec(&n.draws[1], 0, -2, 0, 0, 0);  // as close: the smaller index wins
        fi_match_frames(n.get(), before.get());
        EXPECT_EQ(matches(n), (std::vector<i32>{0, -1}));
    }
    {
        TestFrame n, before;
        before.draws = {draw_of(1), draw_of(1)};
        set_vec(&before.draws[0], 0, 1, 0, 0, 0);
        set_vec(&before.draws[1], 0, -1, 0, 0, 0);
        n.draws = {draw_of(1)};  // as close to both: the smaller partner
        fi_match_frames(n.get(), before.get());
        EXPECT_EQ(matches(n), (std::vector<i32>{0}));
    }
}

// j0 matches k0 at distance 0 and its scan ends there; k0 is then j0's, so
// j1 (the same draw again) scans on and the exact phase pairs it with k1 at
// 7: nothing is left for the partial phase.
TEST_F(FiTest, APartnerTakenAtDistanceZeroIsPassedByTheNextDraw) {
    for (const char* part : {"1", "0"}) {
        set_switch("VXN_FI_MATCH_PART", part);
        TestFrame n, before;
        before.draws = {draw_of(1), draw_of(1)};
        set_vec(&before.draws[1], 0, 7, 0, 0, 0);
        n.draws = {draw_of(1), draw_of(1)};
        fi_match_frames(n.get(), before.get());
        EXPECT_EQ(matches(n), (std::vector<i32>{0, 1}));
        EXPECT_EQ(fi_stats.partial_matches.load(), 0u);
    }
}

// A frame of the same draw many times over (a list that draws one object
// again and again): the exact phase pairs them one to one, in order, and
// the partial phase has nothing to do.
TEST_F(FiTest, IdenticalDrawsPairOneToOneInOrder) {
    for (int count : {2, 100, 4096}) {
        SCOPED_TRACE(count);
        TestFrame n, before;
        before.draws.assign(size_t(count), draw_of(1));
        n.draws.assign(size_t(count), draw_of(1));
        fi_match_frames(n.get(), before.get());
        std::vector<i32> in_order(static_cast<size_t>(count), 0);
        for (int j = 0; j < count; j++) in_order[size_t(j)] = j;
        EXPECT_EQ(matches(n), in_order);
        EXPECT_EQ(fi_stats.partial_matches.load(), 0u);
        EXPECT_EQ(n.f.no_pictures, 0u);
        fi_stats.partial_matches = 0;
    }
}

// Past its bound of work the partial phase gives up: the frame keeps the
// exact phase's pairs, is shown without pictures in between, and says so in
// a line (three in the run at most).
TEST_F(FiTest, APartialPhasePastItsBoundLeavesTheFrameWithoutPictures) {
    std::string err;
    for (int frame = 0; frame < 4; frame++) {
        TestFrame n, before;
        // 3000 draws of one mesh in parts, none of whose keys agree whole
        // with a part of the frame before: 9 million looks, too many.
        for (u32 k = 0; k < 3000; k++) {
            FiDraw d = draw_of(1);
            d.key.indices = 0x1000 + k;
            before.draws.push_back(d);
            d.key.indices = 0x800000 + k;
            n.draws.push_back(d);
        }
        n.draws[0] = before.draws[0];
        ::testing::internal::CaptureStderr();
        fi_match_frames(n.get(), before.get());
        err += ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(n.f.no_pictures, 1u);
        EXPECT_EQ(n.f.match[0], 0) << "the exact phase's pair stays";
        EXPECT_EQ(n.f.match[1], -1);
    }
    const std::string line =
        "fi: a frame of 3000 draws left 2999 unpaired, too many to pair by their parts: it is shown without pictures "
        "in "
        "between";
    EXPECT_EQ(err, line + "\n" + line + "\n" + line + " (no more of these)\n");
    // Within the bound the phase runs whole.
    TestFrame n, before;
    for (u32 k = 0; k < 100; k++) {
        FiDraw d = draw_of(1);
        d.key.indices = 0x1000 + k;
        before.draws.push_back(d);
        d.key.indices = 0x800000 + k;
        n.draws.push_back(d);
    }
    fi_match_frames(n.get(), before.get());
    EXPECT_EQ(n.f.no_pictures, 0u);
    EXPECT_EQ(fi_stats.partial_matches.load(), 100u);
}

// The window: j0 pairs with k40 at distance 0, so the window starts at 41
// and the exact phase looks at k9 to k104 only; beyond that only the
// partial phase pairs (a key that differs only in its index buffer and
// vertex count is paired only there too).
TEST_F(FiTest, TheExactPhaseLooksOnlyInsideItsWindow) {
    for (const char* part : {"1", "0"}) {
        set_switch("VXN_FI_MATCH_PART", part);
        TestFrame n, before;
        for (u32 k = 0; k < 120; k++) before.draws.push_back(draw_of(1000 + 10 * k));
        const auto like = [&](u32 k) { return before.draws[k]; };
        FiDraw partial = like(60);
        partial.key.indices ^= 0x100;
        partial.key.count = 99;
        n.draws = {like(40), like(8), like(9), like(105), like(104), partial};
        fi_match_frames(n.get(), before.get());
        if (part[0] == '1') {
            EXPECT_EQ(matches(n), (std::vector<i32>{40, 8, 9, 105, 104, 60}));
            EXPECT_EQ(fi_stats.partial_matches.load(), 3u);
        } else {
            EXPECT_EQ(matches(n), (std::vector<i32>{40, -1, 9, -1, 104, -1}));
            EXPECT_EQ(fi_stats.partial_matches.load(), 0u);
        }
    }
}

// The window follows the pairs: a frame that draws its objects in the same
// order pairs each with its own, far past the first 96.
TEST_F(FiTest, TheWindowMovesAlongAFrameInOrder) {
    set_switch("VXN_FI_MATCH_PART", "0");
    TestFrame n, before;
    for (u32 k = 0; k < 500; k++) {
        before.draws.push_back(draw_of(k % 7));  // seven keys over and over
        before.draws.back().uniforms[0].c[0] = f32(k);
        n.draws.push_back(draw_of(k % 7));
        n.draws.back().uniforms[0].c[0] = f32(k) + 0.5f;
    }
    fi_match_frames(n.get(), before.get());
    for (u32 j = 0; j < 500; j++) ASSERT_EQ(n.match(int(j)), i32(j)) << j;
}

// ---- The far check

namespace {

// Four draws of one key, each paired with its own partner; the partners'
// vector 10 is 0 and each draw's moved by (0, 0, 0, 2); j3 moves otherwise
// as the case says. Every draw owns vector 10 only, j3 also what the case
// gives it.
struct FarFrames {
    TestFrame n, before;
    FarFrames() {
        for (int i = 0; i < 4; i++) {
            before.draws.push_back(draw_of(1));
            n.draws.push_back(draw_of(1));
            own_only(&before.draws.back(), {10});
            own_only(&n.draws.back(), {10});
            n.draws.back().uniforms[10] = {{0, 0, 0, 2}};
            // Each pair apart from the others, so that the exact phase pairs j with k.
            before.draws.back().uniforms[50].c[0] = f32(i * 1000);
            n.draws.back().uniforms[50].c[0] = f32(i * 1000);
        }
    }
};

}  // namespace

TEST_F(FiTest, TheFarCheckUnpairsADrawFarOutOfLineWithItsAlikesByMode) {
    enum Move { x_at_10, elsewhere, w_at_10 };
    const struct {
        Move move;
        const char* mode;  // VXN_FI_FAR_MODE, null unset
        bool unpaired;
    } cases[] = {
        {x_at_10, nullptr, false},   {x_at_10, "full", true},    {x_at_10, "old", true},
        {elsewhere, nullptr, false}, {elsewhere, "full", false}, {elsewhere, "old", true},
        {w_at_10, nullptr, true},    {w_at_10, "full", true},    {w_at_10, "other", true},
    };
    for (const auto& c : cases) {
        for (const std::string& name : set_names) plat::env_unset(name.c_str());
        set_names.clear();
        if (c.mode) set_switch("VXN_FI_FAR_MODE", c.mode);
        fi_test_reset();
        FarFrames f;
        FiDraw& j3 = f.n.draws[3];
        if (c.move == x_at_10) j3.uniforms[10].c[0] = 50;
        if (c.move == w_at_10) j3.uniforms[10].c[3] = 50;
        if (c.move == elsewhere) {
            own_only(&j3, {10, 20});
            j3.uniforms[20].c[1] = 100;
        }
        ::testing::internal::CaptureStderr();
        fi_match_frames(f.n.get(), f.before.get());
        ::testing::internal::GetCapturedStderr();
        const std::vector<i32> want = c.unpaired ? std::vector<i32>{0, 1, 2, -1} : std::vector<i32>{0, 1, 2, 3};
        EXPECT_EQ(matches(f.n), want) << c.move << " " << (c.mode ? c.mode : "unset");
        EXPECT_EQ(fi_stats.far_unpaired.load(), c.unpaired ? 1u : 0u);
        EXPECT_EQ(j3.matched, c.unpaired ? 0u : 1u);
    }
}

TEST_F(FiTest, TheFarChecksLineSaysWhyAndComesThreeTimesARun) {
    set_switch("VXN_FI_FAR_MODE", "old");
    std::string lines;
    for (int frame = 0; frame < 5; frame++) {
        FarFrames f;
        own_only(&f.n.draws[3], {10, 20});
        f.n.draws[3].uniforms[20].c[1] = 100;
        ::testing::internal::CaptureStderr();
        fi_match_frames(f.n.get(), f.before.get());
        lines += ::testing::internal::GetCapturedStderr();
    }
    const std::string line =
        "fi: a draw paired far out of line with 3 alike (102 against 2 over 96 vectors all set): drawn as in N";
    EXPECT_EQ(lines, line + "\n" + line + "\n" + line + " (no more of these)\n");
    EXPECT_EQ(fi_stats.far_unpaired.load(), 5u);
}

TEST_F(FiTest, TheFarCheckKeepsCloseDrawsAndDrawsWithoutAlikes) {
    {
        // Distance 1 at most: kept, though four times the alikes' 0.1.
        FarFrames f;
        for (int i = 0; i < 3; i++) f.n.draws[i].uniforms[10].c[3] = 0.1f;
        f.n.draws[3].uniforms[10].c[3] = 1;
        fi_match_frames(f.n.get(), f.before.get());
        EXPECT_EQ(matches(f.n), (std::vector<i32>{0, 1, 2, 3}));
    }
    {
        // No alike of its key: kept whatever its distance.
        TestFrame n, before;
        before.draws = {draw_of(1), draw_of(2)};
        n.draws = {draw_of(1), draw_of(2)};
        n.draws[0].uniforms[10].c[3] = 1e6f;
        fi_match_frames(n.get(), before.get());
        EXPECT_EQ(matches(n), (std::vector<i32>{0, 1}));
    }
    {
        // Switched off: even the far draw stays paired.
        set_switch("VXN_FI_MATCH_FAR", "1");
        FarFrames f;
        f.n.draws[3].uniforms[10].c[3] = 50;
        fi_match_frames(f.n.get(), f.before.get());
        EXPECT_EQ(matches(f.n), (std::vector<i32>{0, 1, 2, 3}));
    }
    EXPECT_EQ(fi_stats.far_unpaired.load(), 0u);
}

// ---- Deltas, the draw log and frames drawn again

TEST_F(FiTest, MatchedDrawsGetTheirDeltas) {
    TestFrame n, before;
    before.draws = {draw_of(1), draw_of(2)};
    n.draws = {draw_of(1), draw_of(3)};
    set_vec(&before.draws[0], 7, 1, 2, 3, 4);
    set_vec(&n.draws[0], 7, 1.5f, 0, 3, -4);
    n.draws[1].matched = 1;  // left over from earlier: cleared
    EXPECT_EQ(fi_match_frames(n.get(), before.get()), 0);
    EXPECT_EQ(n.draws[0].matched, 1u);
    EXPECT_EQ(n.draws[1].matched, 0u);
    const PicaVec4& d = n.draws[0].deltas[7];
    EXPECT_EQ(d.c[0], 0.5f);
    EXPECT_EQ(d.c[1], -2.0f);
    EXPECT_EQ(d.c[2], 0.0f);
    EXPECT_EQ(d.c[3], -8.0f);
    EXPECT_EQ(fi_stats.frames_matched.load(), 1u);
}

TEST_F(FiTest, WithoutAFrameBeforeEveryDrawIsUnmatched) {
    TestFrame n;
    n.draws = {draw_of(1), draw_of(2)};
    EXPECT_EQ(fi_match_frames(n.get(), nullptr), 0);
    EXPECT_EQ(matches(n), (std::vector<i32>{-1, -1}));
    EXPECT_EQ(fi_stats.frames_matched.load(), 0u);
}

TEST_F(FiTest, AFrameDrewTheOneBeforeAgainOnlyWhenEveryDrawIsTheSame) {
    const auto frame = [](TestFrame* t, int count) {
        for (int k = 0; k < count; k++) {
            t->draws.push_back(draw_of(u32(k)));
            t->draws.back().uniforms[5].c[1] = f32(k);
        }
    };
    {
        TestFrame n, before;
        frame(&before, 3);
        frame(&n, 3);
        EXPECT_EQ(fi_match_frames(n.get(), before.get()), 1);
    }
    {
        TestFrame n, before;
        frame(&before, 3);
        frame(&n, 2);  // the first two, as they were
        EXPECT_EQ(fi_match_frames(n.get(), before.get()), 0);
    }
    {
        TestFrame n, before;
        frame(&before, 3);
        frame(&n, 3);
        n.draws[2].uniforms[90].c[0] = 1e-30f;
        EXPECT_EQ(fi_match_frames(n.get(), before.get()), 0);
    }
    {
        TestFrame n, before;  // no draws: never drawn again
        EXPECT_EQ(fi_match_frames(n.get(), before.get()), 0);
    }
    EXPECT_EQ(fi_stats.frames_drawn_again.load(), 1u);
    EXPECT_EQ(fi_stats.frames_matched.load(), 4u);
}

TEST_F(FiTest, TheDrawLogPrintsALineForEachDrawItNames) {
    set_switch("VXN_FI_TRACE", "1");
    set_switch("VXN_FI_DRAWLOG", "1-5");
    TestFrame n, before;
    before.draws = {draw_of(0x10), draw_of(0x20), draw_of(0x20)};
    n.draws = {draw_of(0x10), draw_of(0x20), draw_of(0x30)};
    own_only(&n.draws[1], {2, 3, 4, 90});
    own_only(&before.draws[1], {0});
    set_vec(&n.draws[1], 3, 1, 2, 3, 4);
    set_vec(&n.draws[1], 35, 7, 8, 9, 1);
    set_vec(&before.draws[2], 0, 0.5f, 0, 0, 0);
    ::testing::internal::CaptureStderr();
    fi_match_frames(n.get(), before.get());
    const std::string places =
        "; places: c35 (0 0 0) c44 (0 0 0) c53 (0 0 0) c62 (0 0 0) c71 (0 0 0) c80 (0 0 0) "
        "c89 (0 0 0)";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "fi draw 1 of 3, key 20 21 22 3 24 25: <- 1 (distance 35); own rows c2-4 c90-90; its match's own rows "
              "c0-0; places: c35 (7 8 9) c44 (0 0 0) c53 (0 0 0) c62 (0 0 0) c71 (0 0 0) c80 (0 0 0) c89 (0 0 0); "
              "alike in N-1: 1 (35) 2 (35.5) c3 (0 0 0 0)->(1 2 3 4) c35 (0 0 0 0)->(7 8 9 1)\n"
              "fi draw 2 of 3, key 30 31 32 3 34 35: unmatched; own rows c0-95" +
                  places + "; alike in N-1:\n");
}
