// Clipping and set-up, the traversal of a triangle with its bands of rows,
// and the fragment operations, on the 64x64 target against values worked
// out by hand.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "gpu/pica/pool.h"
#include "gpu/soft/sw_clip.h"
#include "gpu/soft/sw_fragment.h"
#include "platform/system.h"
#include "sw_test_support.h"

using namespace sw_test;

namespace {

// Every draw of this program runs on a pool of four parts.
class Pool4 : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(gpu_pool_start(4), 4); }
};
const testing::Environment* const pool4 = testing::AddGlobalTestEnvironment(new Pool4);

struct Stats {
    u64 covered, zfail, afail, written;
};

Stats stats_now() {
    return {raster_count(sw_raster_stats.covered), raster_count(sw_raster_stats.zfail),
            raster_count(sw_raster_stats.afail), raster_count(sw_raster_stats.written)};
}

Stats stats_since(const Stats& before) {
    const Stats now = stats_now();
    return {now.covered - before.covered, now.zfail - before.zfail, now.afail - before.afail,
            now.written - before.written};
}

PicaVertex clip(f32 x, f32 y, f32 z, f32 w, f32 r = 0) {
    PicaVertex v{};
    v.pos[0] = x;
    v.pos[1] = y;
    v.pos[2] = z;
    v.pos[3] = w;
    v.colour[0] = r;
    return v;
}

// The whole target in one colour at one depth, as two triangles.
std::vector<PicaVertex> full(f32 depth, f32 r, f32 g, f32 b, f32 a) {
    return {at(0, 0, depth, r, g, b, a), at(64, 0, depth, r, g, b, a),  at(64, 64, depth, r, g, b, a),
            at(0, 0, depth, r, g, b, a), at(64, 64, depth, r, g, b, a), at(0, 64, depth, r, g, b, a)};
}

constexpr u32 rgba(u32 r, u32 g, u32 b, u32 a) {
    return r | g << 8 | b << 16 | a << 24;
}

// ---- Clipping and set-up

class SwClip : public SwTest {
protected:
    void SetUp() override {
        SwTest::SetUp();
        sw_clip_begin(sw_viewport_from_regs(pica_regs));
    }
};

TEST_F(SwClip, ATriangleInsideIsOneTriangleInItsOrder) {
    const u64 offered = sw_clip_stats.offered, produced = sw_clip_stats.produced;
    PicaVertex a = clip(-0.5f, -0.5f, -0.5f, 1, 0.1f), b = clip(0.5f, -0.5f, -0.25f, 1, 0.2f),
               c = clip(0, 0.5f, 0, 1, 0.3f);
    EXPECT_EQ(sw_clip_triangle(a, b, c), 1u);
    const SwTriangle& t = sw_triangles()[0];
    const f32 expect[3][4] = {{16, 16, 0.5f, 1}, {48, 16, 0.25f, 1}, {32, 48, 0, 1}};
    for (int k = 0; k < 3; k++) {
        for (int i = 0; i < 4; i++) EXPECT_EQ(t.v[k].pos[i], expect[k][i]) << "vertex " << k << " float " << i;
        EXPECT_EQ(t.v[k].colour[0], 0.1f * f32(k + 1)) << k;
    }
    EXPECT_EQ(sw_clip_stats.offered - offered, 1u);
    EXPECT_EQ(sw_clip_stats.produced - produced, 1u);
}

// Triangles written past the caches (for the pool's other threads) are the
// bytes written plainly, inside the planes or clipped; and the corners kept
// beside the list are their window positions either way.
TEST_F(SwClip, StreamedTrianglesAndTheirCornersAreThoseWrittenPlainly) {
    u32 seed = 99;
    auto random = [&](f32 lo, f32 hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * f32(seed >> 8) / 16777216.0f;
    };
    std::vector<PicaVertex> in;
    for (int i = 0; i < 3 * 300; i++) {
        PicaVertex v{};
        f32 floats[22];
        for (f32& f : floats) f = random(-4, 4);
        std::memcpy(&v, floats, sizeof v);
        v.pos[3] = random(0.5f, 2);
        // A fifth of the corners past x = w, so that some triangles are cut.
        v.pos[0] = random(-0.9f, i % 5 == 0 ? 1.6f : 0.9f) * v.pos[3];
        v.pos[1] = random(-0.9f, 0.9f) * v.pos[3];
        v.pos[2] = random(-0.9f, -0.1f) * v.pos[3];
        in.push_back(v);
    }
    struct List {
        std::vector<SwTriangle> tri;
        bool corners_agree = true;
    };
    auto clip_all = [&](bool streaming) {
        sw_clip_begin(sw_viewport_from_regs(pica_regs));
        sw_clip_set_streaming(streaming);
        for (size_t i = 0; i < in.size(); i += 3) sw_clip_triangle(in[i], in[i + 1], in[i + 2]);
        sw_clip_publish();
        sw_clip_set_streaming(false);
        List out;
        out.tri.assign(sw_triangles(), sw_triangles() + sw_triangle_count());
        for (u32 i = 0; i < sw_triangle_count(); i++)
            for (int k = 0; k < 3; k++)
                out.corners_agree &= sw_triangle_corners()[i].x[k] == sw_triangles()[i].v[k].pos[0] &&
                                     sw_triangle_corners()[i].y[k] == sw_triangles()[i].v[k].pos[1];
        return out;
    };
    const List plain = clip_all(false), streamed = clip_all(true);
    EXPECT_GT(plain.tri.size(), in.size() / 3) << "some triangles are cut into two or more";
    ASSERT_EQ(streamed.tri.size(), plain.tri.size());
    EXPECT_EQ(std::memcmp(streamed.tri.data(), plain.tri.data(), plain.tri.size() * sizeof(SwTriangle)), 0);
    EXPECT_TRUE(plain.corners_agree);
    EXPECT_TRUE(streamed.corners_agree);
}

TEST_F(SwClip, OneVertexPastXEqualsWMakesTwoTriangles) {
    EXPECT_EQ(sw_clip_triangle(clip(-0.5f, -0.5f, -0.5f, 1), clip(1.5f, 0, -0.5f, 1), clip(-0.5f, 0.5f, -0.5f, 1)), 2u);
    // The fan's corners are cut at x = w: window x 64.
    for (u32 i = 0; i < 2; i++)
        for (int k = 0; k < 3; k++) EXPECT_LE(sw_triangles()[i].v[k].pos[0], 64.0f);
}

TEST_F(SwClip, RejectionsAreCountedByPlane) {
    struct Case {
        const char* name;
        PicaVertex v[3];
        int plane;
    };
    const f32 tiny = 1e-6f;
    const Case cases[] = {
        {"right", {clip(2, 0, -0.5f, 1), clip(3, 0, -0.5f, 1), clip(2, 1, -0.5f, 1)}, 0},
        {"left", {clip(-2, 0, -0.5f, 1), clip(-3, 0, -0.5f, 1), clip(-2, 1, -0.5f, 1)}, 1},
        {"top", {clip(0, 2, -0.5f, 1), clip(1, 2, -0.5f, 1), clip(0, 3, -0.5f, 1)}, 2},
        {"bottom", {clip(0, -2, -0.5f, 1), clip(1, -2, -0.5f, 1), clip(0, -3, -0.5f, 1)}, 3},
        {"in front", {clip(0, 0, 0.5f, 1), clip(0.5f, 0, 0.5f, 1), clip(0, 0.5f, 0.5f, 1)}, 4},
        {"behind", {clip(0, 0, -2, 1), clip(0.5f, 0, -2, 1), clip(0, 0.5f, -2, 1)}, 5},
        // Inside the first six planes, but w below 0.00001.
        {"w near 0", {clip(0, 0, 0, tiny), clip(0, 0, 0, tiny), clip(0, 0, 0, tiny)}, 6},
    };
    for (const Case& c : cases) {
        u64 before[sw_clip_plane_count];
        for (int p = 0; p < sw_clip_plane_count; p++) before[p] = sw_clip_stats.rejected[p];
        const u64 offered = sw_clip_stats.offered, produced = sw_clip_stats.produced;
        EXPECT_EQ(sw_clip_triangle(c.v[0], c.v[1], c.v[2]), 0u) << c.name;
        for (int p = 0; p < sw_clip_plane_count; p++)
            EXPECT_EQ(sw_clip_stats.rejected[p] - before[p], p == c.plane ? 1u : 0u) << c.name << " plane " << p;
        EXPECT_EQ(sw_clip_stats.offered - offered, 1u) << c.name;
        EXPECT_EQ(sw_clip_stats.produced - produced, 0u) << c.name;
    }
    EXPECT_STREQ(sw_clip_plane_names[6], "w>0");
}

// A vertex on a plane is inside: nothing is cut, nothing is added.
TEST_F(SwClip, AVertexOnAPlaneCountsAsInside) {
    EXPECT_EQ(sw_clip_triangle(clip(1, 0, -0.5f, 1), clip(0, 1, 0, 1), clip(-1, -1, -1, 1)), 1u);
    const SwTriangle& t = sw_triangles()[0];
    EXPECT_EQ(t.v[0].pos[0], 64.0f);
    EXPECT_EQ(t.v[1].pos[1], 64.0f);
    EXPECT_EQ(t.v[2].pos[0], 0.0f);
    EXPECT_EQ(t.v[2].pos[2], 1.0f);
}

// Set-up divides every attribute by w and keeps 1/w.
TEST_F(SwClip, AttributesAreDividedByW) {
    PicaVertex v = clip(1, 1, -1, 2);
    v.colour[0] = 0.5f;
    v.tc2[1] = 3;
    v.view[2] = -4;
    EXPECT_EQ(sw_clip_triangle(v, clip(0, 0, -0.5f, 1), clip(0.5f, 0, -0.5f, 1)), 1u);
    const PicaVertex& s = sw_triangles()[0].v[0];
    EXPECT_EQ(s.pos[0], 48.0f);
    EXPECT_EQ(s.pos[1], 48.0f);
    EXPECT_EQ(s.pos[2], 0.5f);
    EXPECT_EQ(s.pos[3], 0.5f);
    EXPECT_EQ(s.colour[0], 0.25f);
    EXPECT_EQ(s.tc2[1], 1.5f);
    EXPECT_EQ(s.view[2], -2.0f);
}

// VXN_SW_SAMPLE: the first six triangles' first two positions and the
// first eight rejections, then nothing.
TEST_F(SwClip, SampleLinesAreLimited) {
    plat::env_set("VXN_SW_SAMPLE", "1");
    pica_sw_sample_forget();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; i++)
        sw_clip_triangle(clip(0, 0, -0.5f, 1), clip(0.5f, 0, -0.5f, 1), clip(0, 0.5f, -0.5f, 1));
    for (int i = 0; i < 10; i++) sw_clip_triangle(clip(2, 0, -0.5f, 1), clip(3, 0, -0.5f, 1), clip(2, 1, -0.5f, 1));
    const std::string err = testing::internal::GetCapturedStderr();
    plat::env_unset("VXN_SW_SAMPLE");
    pica_sw_sample_forget();
    const std::string pos = "sw: pos (0 0 -0.5 1) (0.5 0 -0.5 1)\n";
    const std::string rejected = "sw: rejected p0 (2 0 -0.5 1) (3 0 -0.5 1)\n";
    std::string want;
    for (int i = 0; i < 6; i++) want += pos;
    for (int i = 0; i < 8; i++) want += rejected;
    EXPECT_EQ(err, want);
}

TEST_F(SwClip, TheViewportOffsetIsSigned) {
    pica_regs.reg[0x068] = (0x3FFu - 9) | 20u << 16;  // x -10, y +20
    sw_clip_begin(sw_viewport_from_regs(pica_regs));
    sw_clip_triangle(clip(0, 0, -0.5f, 1), clip(0.5f, 0, -0.5f, 1), clip(0, 0.5f, -0.5f, 1));
    EXPECT_EQ(sw_triangles()[0].v[0].pos[0], 22.0f);
    EXPECT_EQ(sw_triangles()[0].v[0].pos[1], 52.0f);
}

TEST_F(SwClip, The4097thTriangleGrowsTheListTo8192) {
    const PicaVertex a = clip(0, 0, -0.5f, 1), b = clip(0.5f, 0, -0.5f, 1), c = clip(0, 0.5f, -0.5f, 1);
    for (u32 i = 0; i < 4096; i++) sw_clip_triangle(a, b, c);
    EXPECT_EQ(sw_triangle_capacity(), 4096u);
    EXPECT_EQ(sw_clip_triangle(a, b, c), 4097u);
    EXPECT_EQ(sw_triangle_capacity(), 8192u);
    EXPECT_EQ(sw_triangles()[4096].v[1].pos[0], 48.0f);
    // The next draw starts empty and keeps the room.
    sw_clip_begin(sw_viewport_from_regs(pica_regs));
    EXPECT_EQ(sw_triangle_count(), 0u);
    EXPECT_EQ(sw_triangle_capacity(), 8192u);
}

// ---- Traversal

class SwRaster : public SwTest {};

TEST_F(SwRaster, CollinearAndRepeatedVerticesDrawNothing) {
    const Stats before = stats_now();
    EXPECT_EQ(draw_list(pica_regs, {at(2, 2, 0, 1, 1, 1, 1), at(30, 30, 0, 1, 1, 1, 1), at(60, 60, 0, 1, 1, 1, 1),
                                    at(5, 9, 0, 1, 1, 1, 1), at(5, 9, 0, 1, 1, 1, 1), at(40, 9, 0, 1, 1, 1, 1)}),
              2);
    EXPECT_EQ(stats_since(before).covered, 0u);
    for (u32 px : upright(colour_va)) ASSERT_EQ(px, 0u);
}

TEST_F(SwRaster, CullModes) {
    // Counter-clockwise (area > 0) and clockwise, each over its own half.
    const std::vector<PicaVertex> ccw = {at(2, 2, 0, 1, 0, 0, 1), at(30, 2, 0, 1, 0, 0, 1), at(2, 30, 0, 1, 0, 0, 1)};
    const std::vector<PicaVertex> cw = {at(34, 2, 0, 0, 1, 0, 1), at(34, 30, 0, 0, 1, 0, 1), at(62, 2, 0, 0, 1, 0, 1)};
    struct Case {
        u32 mode;
        bool ccw_drawn, cw_drawn;
    };
    const Case cases[] = {{0, true, true}, {1, false, true}, {2, true, false}, {3, true, true}};
    for (const Case& c : cases) {
        clear();
        pica_regs.reg[0x040] = c.mode;
        draw_list(pica_regs, ccw);
        draw_list(pica_regs, cw);
        EXPECT_EQ(rgba_at(5, 5) != 0, c.ccw_drawn) << "mode " << c.mode;
        EXPECT_EQ(rgba_at(37, 5) != 0, c.cw_drawn) << "mode " << c.mode;
    }
}

// Two triangles of a square, both adding a quarter: every pixel of the
// square gets exactly one quarter, along the shared diagonal too, whose
// pixel centres lie exactly on it.
TEST_F(SwRaster, TrianglesSharingAnEdgeDrawEachPixelOnce) {
    pica_regs.reg[0x100] = 1 << 8;
    pica_regs.reg[0x101] = 1 << 16 | 1 << 20 | 1 << 24 | 1 << 28;  // one + one
    const f32 q = 0.25f;
    struct Square {
        f32 lo, hi;
    };
    // On pixel centres (x.5) and off them.
    for (Square s : {Square{4.5f, 40.5f}, Square{3.3f, 47.9f}}) {
        clear();
        draw_list(pica_regs,
                  {at(s.lo, s.lo, 0, q, q, q, q), at(s.hi, s.lo, 0, q, q, q, q), at(s.hi, s.hi, 0, q, q, q, q),
                   at(s.lo, s.lo, 0, q, q, q, q), at(s.hi, s.hi, 0, q, q, q, q), at(s.lo, s.hi, 0, q, q, q, q)});
        int once = 0;
        for (u32 y = 0; y < size; y++)
            for (u32 x = 0; x < size; x++) {
                const f32 cx = f32(x) + 0.5f, cy = f32(y) + 0.5f;
                // The left and bottom edges own their centres.
                const bool inside = cx >= s.lo && cx < s.hi && cy >= s.lo && cy < s.hi;
                const u32 got = rgba_at(x, y);
                ASSERT_EQ(got, inside ? rgba(64, 64, 64, 64) : 0u) << x << "," << y << " of " << s.lo;
                once += inside;
            }
        EXPECT_GT(once, 0);
    }
}

// Random convex quads cut along a diagonal and fans about a point, corners
// anywhere (not on any grid): every pixel centre strictly inside is drawn
// exactly once and none outside, as the stencil's increments count.
TEST_F(SwRaster, SharedEdgesAtAnyCoordinatesDrawEachPixelOnce) {
    pica_regs.reg[pica_reg_stencil_test] = 1 | 1 << 4 | 0xFF << 8 | 0xFFu << 24;  // always, all bits written
    pica_regs.reg[pica_reg_stencil_op] = 6 << 8;                                  // increment on pass
    u32 seed = 99;
    auto next = [&](f32 lo, f32 hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * f32(seed >> 8) / 16777216.0f;
    };
    for (int round = 0; round < 40; round++) {
        clear();
        // A fan of five to eight triangles about a centre, corners on a
        // circle at increasing angles: a convex polygon.
        const f32 cx = next(20, 44), cy = next(20, 44), r = next(8, 19);
        const int n = 5 + round % 4;
        std::vector<std::array<f32, 2>> ring;
        for (int k = 0; k < n; k++) {
            const f32 a = 6.2831853f * (f32(k) + next(0.1f, 0.9f)) / f32(n);
            ring.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
        }
        std::vector<PicaVertex> fan = {at(cx, cy, 0, 1, 1, 1, 1)};
        for (int k = 0; k <= n; k++) fan.push_back(at(ring[k % n][0], ring[k % n][1], 0, 1, 1, 1, 1));
        draw_list(pica_regs, fan, sw_topology_fan);
        for (u32 y = 0; y < size; y++)
            for (u32 x = 0; x < size; x++) {
                const u32 count = depth_at(x, y) >> 24;
                ASSERT_LE(count, 1u) << "round " << round << " pixel " << x << "," << y << " drawn twice";
                // Inside every edge of the ring by a margin: must be drawn.
                const f32 px = f32(x) + 0.5f, py = f32(y) + 0.5f;
                bool well_inside = true, outside = false;
                for (int k = 0; k < n; k++) {
                    const auto& a = ring[k];
                    const auto& b = ring[(k + 1) % n];
                    const f32 e = (b[0] - a[0]) * (py - a[1]) - (b[1] - a[1]) * (px - a[0]);
                    const f32 len = std::hypot(b[0] - a[0], b[1] - a[1]);
                    well_inside &= e > 1e-3f * len;
                    outside |= e < -1e-3f * len;
                }
                if (well_inside) {
                    ASSERT_EQ(count, 1u) << "round " << round << " pixel " << x << "," << y << " missed";
                }
                if (outside) {
                    ASSERT_EQ(count, 0u) << "round " << round << " pixel " << x << "," << y << " outside";
                }
            }
    }
}

TEST_F(SwRaster, ScissorModesAllDrawInsideTheRectangle) {
    for (u32 mode = 0; mode < 4; mode++) {
        clear();
        pica_regs.reg[0x065] = mode;
        pica_regs.reg[0x066] = 10 | 20 << 16;
        pica_regs.reg[0x067] = 30 | 40 << 16;  // corners inclusive
        const Stats before = stats_now();
        draw_list(pica_regs, full(0, 1, 1, 1, 1));
        u64 drawn = 0;
        for (u32 y = 0; y < size; y++)
            for (u32 x = 0; x < size; x++) {
                const bool in = mode == 0 || (x >= 10 && x <= 30 && y >= 20 && y <= 40);
                EXPECT_EQ(rgba_at(x, y) != 0, in) << "mode " << mode << " at " << x << "," << y;
                drawn += rgba_at(x, y) != 0;
            }
        EXPECT_EQ(stats_since(before).covered, mode == 0 ? 64u * 64 : 21u * 21) << mode;
        EXPECT_EQ(drawn, mode == 0 ? 64u * 64 : 21u * 21);
    }
}

// With four parts, part k draws the bands of eight rows k, k + 4, ...
TEST_F(SwRaster, RowsAreOwnedInBandsOfEight) {
    ASSERT_TRUE(sw_draw_begin(pica_regs));
    const std::vector<PicaVertex> q = full(0, 1, 1, 1, 1);
    sw_clip_triangle(q[0], q[1], q[2]);
    sw_clip_triangle(q[3], q[4], q[5]);
    for (int part = 0; part < 4; part++) {
        clear();
        for (u32 i = 0; i < sw_triangle_count(); i++) sw_raster_rows(sw_triangles()[i], part, 4);
        for (u32 y = 0; y < size; y++)
            EXPECT_EQ(rgba_at(20, y) != 0, int((y / 8) % 4) == part) << "part " << part << " row " << y;
    }
    // Rows 0-7 and 32-39 are part 0's, rows 8-15 part 1's.
    clear();
    for (u32 i = 0; i < sw_triangle_count(); i++) sw_raster_rows(sw_triangles()[i], 0, 4);
    EXPECT_NE(rgba_at(3, 0), 0u);
    EXPECT_NE(rgba_at(3, 39), 0u);
    EXPECT_EQ(rgba_at(3, 8), 0u);
}

// Draws whose boxes hold fewer than 1024 pixels stay on the calling thread;
// larger ones go to the pool.
TEST_F(SwRaster, SmallDrawsStayOnTheCallingThread) {
    const u32 start = gpu_pool_generation();
    draw_list(pica_regs, {at(1, 1, 0, 1, 1, 1, 1), at(31, 1, 0, 1, 1, 1, 1), at(1, 31, 0, 1, 1, 1, 1)});  // 31 x 31
    EXPECT_EQ(gpu_pool_generation(), start);
    EXPECT_NE(rgba_at(5, 5), 0u);
    draw_list(pica_regs, {at(1, 1, 0, 1, 1, 1, 1), at(34, 1, 0, 1, 1, 1, 1), at(1, 34, 0, 1, 1, 1, 1)});  // 34 x 34
    EXPECT_EQ(gpu_pool_generation(), start + 1);
    // The box counts within the scissor.
    pica_regs.reg[0x065] = 1;
    pica_regs.reg[0x066] = 0;
    pica_regs.reg[0x067] = 9 | 9 << 16;
    draw_list(pica_regs, full(0, 1, 1, 1, 1));
    EXPECT_EQ(gpu_pool_generation(), start + 1);
}

TEST_F(SwRaster, StripsAndFansTakeTheirOrder) {
    const std::vector<PicaVertex> v = {at(0, 0, 0, 0.1f, 0, 0, 1), at(8, 0, 0, 0.2f, 0, 0, 1),
                                       at(0, 8, 0, 0.3f, 0, 0, 1), at(8, 8, 0, 0.4f, 0, 0, 1),
                                       at(16, 8, 0, 0.5f, 0, 0, 1)};
    struct Case {
        u32 topology;
        std::vector<std::array<int, 3>> order;
    };
    const Case cases[] = {
        {sw_topology_strip, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
        {sw_topology_fan, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
        {sw_topology_list, {{0, 1, 2}}},  // the last two vertices make no triangle
        {sw_topology_shader, {{0, 1, 2}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(draw_list(pica_regs, v, c.topology), int(c.order.size())) << c.topology;
        for (size_t i = 0; i < c.order.size(); i++)
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(sw_triangles()[i].v[k].colour[0], v[c.order[i][k]].colour[0])
                    << "topology " << c.topology << " triangle " << i << " vertex " << k;
    }
}

// Depths beyond 0..1 are clamped before the test and the write.
TEST_F(SwRaster, DepthIsClampedToZeroToOne) {
    pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 << 12 | 1 | 1 << 4;  // always, written
    // A depth scale of -2 and offset of -0.5 take the clip depths 0..1 to
    // -0.5..1.5.
    pica_regs.reg[0x04D] = f24(-2.0f);
    pica_regs.reg[0x04E] = f24(-0.5f);
    clear(0, 0x12345678);
    draw_list(pica_regs, {at(0, 0, 0, 1, 1, 1, 1), at(64, 0, 1, 1, 1, 1, 1), at(0, 64, 0, 1, 1, 1, 1)});
    EXPECT_EQ(depth_at(0, 0), 0x12000000u);      // -0.5 and a little: 0
    EXPECT_EQ(depth_at(60, 1), 0x12FFFFFFu);     // 1.5 and a little less: 1
    const u32 mid = depth_at(32, 1) & 0xFFFFFF;  // about 2 * 0.5 - 0.5
    EXPECT_NEAR(f64(mid) / 16777215, 2 * (32.5 / 64) - 0.5, 1e-4);
}

// Without register 0x06D bit 0 the depth is z / w times the interpolated w:
// a triangle at one z / w but varying w writes varying depths.
TEST_F(SwRaster, DepthFollowsWWhenNotLinear) {
    pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 << 12 | 1 | 1 << 4;
    pica_regs.reg[0x06D] = 0;
    draw_list(pica_regs,
              {at(0, 0, 0.25f, 1, 1, 1, 1, 1), at(64, 0, 0.25f, 1, 1, 1, 1, 3), at(0, 64, 0.25f, 1, 1, 1, 1, 1)});
    const f64 near_corner = f64(depth_at(1, 1) & 0xFFFFFF) / 16777215;
    const f64 far_corner = f64(depth_at(60, 1) & 0xFFFFFF) / 16777215;
    EXPECT_GT(far_corner, near_corner * 2);
    // At (60.5, 1.5) the perspective-correct w is 1 / (l0 + l1 / 3 + l2).
    const f64 l1 = 60.5 / 64, l2 = 1.5 / 64, w = 1 / ((1 - l1 - l2) + l1 / 3 + l2);
    EXPECT_NEAR(far_corner, 0.25 * w, 1e-3);
    pica_regs.reg[0x06D] = 1;
    draw_list(pica_regs,
              {at(0, 0, 0.25f, 1, 1, 1, 1, 1), at(64, 0, 0.25f, 1, 1, 1, 1, 3), at(0, 64, 0.25f, 1, 1, 1, 1, 1)});
    EXPECT_EQ(depth_at(1, 1) & 0xFFFFFF, depth_at(60, 1) & 0xFFFFFF);
}

// A colour buffer in RGB8 takes the draw in its three bytes a pixel.
TEST_F(SwRaster, AnRgb8BufferIsDrawnInto) {
    pica_regs.reg[pica_reg_colour_format] = sw_colour_rgb8 << 16;
    std::memset(colour_bytes(), 0x5A, bytes);
    const Stats before = stats_now();
    draw_list(pica_regs, full(0, 1, 0.5f, 0.25f, 1));
    EXPECT_EQ(stats_since(before).written, 64u * 64);
    SwTarget t;
    ASSERT_TRUE(sw_target_from_regs(pica_regs, &t));
    for (u32 y = 0; y < size; y += 7)
        for (u32 x = 0; x < size; x += 5) {
            const u8* p = colour_bytes() + 3 * sw_pixel_index(x, y, size, size);
            ASSERT_EQ(p[0], 64) << x << "," << y;
            ASSERT_EQ(p[1], 128);
            ASSERT_EQ(p[2], 255);
            f32 c[4];
            sw_fb_read_colour(t, x, y, c);
            ASSERT_EQ(c[0], 1.0f);
            ASSERT_EQ(c[3], 1.0f);
        }
    // Exactly the buffer's bytes: the ones after it are untouched.
    EXPECT_EQ(colour_bytes()[3 * 64 * 64], 0x5A);
}

TEST_F(SwRaster, ABadTargetDrawsNothing) {
    pica_regs.reg[pica_reg_fb_size] = 0;
    EXPECT_EQ(draw_list(pica_regs, full(0, 1, 1, 1, 1)), -1);
    plain_regs(&pica_regs);
    pica_regs.reg[pica_reg_colour_buffer] = 0x10000000 / 8;  // neither VRAM nor FCRAM
    EXPECT_EQ(draw_list(pica_regs, full(0, 1, 1, 1, 1)), -1);
    for (u32 px : upright(colour_va)) ASSERT_EQ(px, 0u);
}

// A depth buffer outside VRAM and FCRAM is no depth buffer: the colour is
// drawn, and neither the test nor the write touches memory.
TEST_F(SwRaster, ADepthBufferOutsideGuestAreasIsNone) {
    pica_regs.reg[pica_reg_depth_buffer] = 0x10000000 / 8;
    pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 << 12 | 1 | 4 << 4;  // less, written
    clear(0, 0x77777777);
    draw_list(pica_regs, full(0.5f, 1, 1, 1, 1));
    EXPECT_EQ(rgba_at(9, 9), rgba(255, 255, 255, 255));
    EXPECT_EQ(depth_at(9, 9), 0x77777777u);
}

// ---- Fragment operations

class SwFragment : public SwTest {};

TEST_F(SwFragment, AlphaTest) {
    struct Case {
        u32 func, ref;
        f32 alpha;
        bool passes;
    };
    const Case cases[] = {
        {4, 128, 127.5f / 255, false},  // 127.5 rounds to 128, not below 128
        {4, 128, 127.4f / 255, true},  {0, 0, 1, false},          {1, 255, 0, true},          {2, 64, 64 / 255.f, true},
        {3, 64, 64 / 255.f, false},    {5, 64, 64 / 255.f, true}, {6, 64, 64 / 255.f, false}, {7, 64, 64 / 255.f, true},
    };
    for (const Case& c : cases) {
        clear();
        pica_regs.reg[0x104] = 1 | c.func << 4 | c.ref << 8;
        const Stats before = stats_now();
        draw_list(pica_regs, full(0, 1, 1, 1, c.alpha));
        const Stats s = stats_since(before);
        EXPECT_EQ(rgba_at(7, 7) != 0, c.passes) << "function " << c.func << " alpha " << c.alpha * 255;
        EXPECT_EQ(s.afail, c.passes ? 0u : 64u * 64) << c.func;
        EXPECT_EQ(s.written, c.passes ? 64u * 64 : 0u) << c.func;
    }
}

// The stored depth is 0.5 exactly as D24 holds it.
TEST_F(SwFragment, DepthFunctions) {
    struct Case {
        u32 func;
        bool at_quarter, at_half, at_three_quarters;
    };
    const Case cases[] = {{0, false, false, false}, {1, true, true, true},   {2, false, true, false},
                          {3, true, false, true},   {4, true, false, false}, {5, true, true, false},
                          {6, false, false, true},  {7, false, true, true}};
    for (const Case& c : cases) {
        const bool expect[3] = {c.at_quarter, c.at_half, c.at_three_quarters};
        const f32 depths[3] = {0.25f, 0.5f, 0.75f};
        for (int i = 0; i < 3; i++) {
            clear(0, 0x00800000);
            pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 | c.func << 4;
            const Stats before = stats_now();
            draw_list(pica_regs, full(depths[i], 1, 1, 1, 1));
            EXPECT_EQ(rgba_at(11, 50) != 0, expect[i]) << "function " << c.func << " depth " << depths[i];
            EXPECT_EQ(stats_since(before).zfail, expect[i] ? 0u : 64u * 64);
        }
    }
}

// A second pass over the same triangle with the depth test "equal" draws
// every pixel of it: the fragment's depth is compared as the buffer stores
// it.
TEST_F(SwFragment, ASecondPassWithEqualDepthDrawsEverywhere) {
    const std::vector<PicaVertex> a = {at(1, 1, 0.1f, 1, 0, 0, 1), at(63, 5, 0.77f, 1, 0, 0, 1),
                                       at(20, 62, 0.43f, 1, 0, 0, 1)};
    std::vector<PicaVertex> b = a;
    for (PicaVertex& v : b) v.colour[0] = 0, v.colour[1] = 1;
    for (u32 format : {u32(sw_depth_d16), u32(sw_depth_d24), u32(sw_depth_d24s8)}) {
        clear();
        pica_regs.reg[pica_reg_depth_format] = format;
        pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 << 12 | 1 | 1 << 4;
        const Stats first = stats_now();
        draw_list(pica_regs, a);
        const u64 covered = stats_since(first).covered;
        pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 | 2 << 4;
        const Stats second = stats_now();
        draw_list(pica_regs, b);
        const Stats s = stats_since(second);
        EXPECT_EQ(s.zfail, 0u) << "format " << format;
        EXPECT_EQ(s.written, covered) << "format " << format;
    }
}

TEST_F(SwFragment, DepthWritesByFormat) {
    struct Case {
        u32 format, expect;
    };
    for (const Case c : {Case{sw_depth_d24, 0xFFFFFF}, Case{sw_depth_d16, 0xFFFF}, Case{sw_depth_d24s8, 0xFFFFFF}}) {
        clear();
        pica_regs.reg[pica_reg_depth_format] = c.format;
        pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 << 12;
        draw_list(pica_regs, full(1, 1, 1, 1, 1));
        SwTarget t;
        ASSERT_TRUE(sw_target_from_regs(pica_regs, &t));
        EXPECT_EQ(sw_fb_read_depth_bits(t, 13, 13), c.expect) << c.format;
    }
    // Without the write bit nothing is written, and likewise when the
    // depth buffer is in use for neither reading nor writing.
    clear();
    pica_regs.reg[pica_reg_depth_format] = sw_depth_d24s8;
    pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00;
    draw_list(pica_regs, full(1, 1, 1, 1, 1));
    EXPECT_EQ(depth_at(13, 13), 0u);
    pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 << 12;
    pica_regs.reg[0x114] = pica_regs.reg[0x115] = 0;
    draw_list(pica_regs, full(1, 1, 1, 1, 1));
    EXPECT_EQ(depth_at(13, 13), 0u);
}

TEST_F(SwFragment, StencilTestAndOperations) {
    struct Case {
        const char* name;
        u32 stored;  // the stencil byte beforehand
        u32 func, ref, input_mask, write_mask;
        bool depth_test;  // "less" against the stored 0.5; the fragment is at 0.25 or 0.75
        f32 depth;
        bool drawn;
        u32 stencil_after;
    };
    // Operations: fail 1 (zero), depth fail 3 (increment), depth pass 2 (replace).
    const Case cases[] = {
        {"equal passes", 0x42, 2, 0x42, 0xFF, 0xFF, false, 0.25f, true, 0x42},
        {"equal fails: zeroed", 0x41, 2, 0x42, 0xFF, 0xFF, false, 0.25f, false, 0x00},
        {"the input mask", 0x4F, 2, 0x42, 0xF0, 0xFF, false, 0.25f, true, 0x42},
        {"depth fails: incremented", 0x42, 2, 0x42, 0xFF, 0xFF, true, 0.75f, false, 0x43},
        {"depth passes: replaced", 0x10, 1, 0x42, 0xFF, 0xFF, true, 0.25f, true, 0x42},
        {"the write mask", 0x10, 1, 0x42, 0xFF, 0x0F, true, 0.25f, true, 0x12},
        {"never", 0x42, 0, 0x42, 0xFF, 0xFF, false, 0.25f, false, 0x00},
        {"reference less", 0x50, 4, 0x42, 0xFF, 0xFF, false, 0.25f, true, 0x42},
    };
    for (const Case& c : cases) {
        clear(0, 0x00800000 | c.stored << 24);
        pica_regs.reg[pica_reg_stencil_test] = 1 | c.func << 4 | c.write_mask << 8 | c.ref << 16 | c.input_mask << 24;
        pica_regs.reg[pica_reg_stencil_op] = 1 | 3 << 4 | 2 << 8;
        pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | (c.depth_test ? 1 | 4 << 4 : 0);
        const Stats before = stats_now();
        draw_list(pica_regs, full(c.depth, 1, 1, 1, 1));
        EXPECT_EQ(rgba_at(30, 30) != 0, c.drawn) << c.name;
        EXPECT_EQ(depth_at(30, 30) >> 24, c.stencil_after) << c.name;
        EXPECT_EQ(depth_at(30, 30) & 0xFFFFFF, 0x800000u) << c.name;
        EXPECT_EQ(stats_since(before).zfail, c.depth_test && !c.drawn ? 64u * 64 : 0u) << c.name;
    }
}

// With register 0x115 clear the stencil is tested but never written.
TEST_F(SwFragment, WithoutDepthWritesTheStencilStays) {
    clear(0, 0x41000000);
    pica_regs.reg[0x115] = 0;
    pica_regs.reg[pica_reg_stencil_test] = 1 | 2 << 4 | 0xFF << 8 | 0x42 << 16 | 0xFFu << 24;
    pica_regs.reg[pica_reg_stencil_op] = 1;
    draw_list(pica_regs, full(0, 1, 1, 1, 1));
    EXPECT_EQ(rgba_at(3, 3), 0u);
    EXPECT_EQ(depth_at(3, 3), 0x41000000u);
}

// Only D24S8 has a stencil: with D24 the stencil test is not made and the
// depth test runs before shading.
TEST_F(SwFragment, NoStencilTestWithoutAStencilByte) {
    pica_regs.reg[pica_reg_depth_format] = sw_depth_d24;
    pica_regs.reg[pica_reg_stencil_test] = 1 | 0 << 4 | 0xFF << 8;  // "never" would drop everything
    pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 | 5 << 4;
    draw_list(pica_regs, full(0, 1, 1, 1, 1));
    EXPECT_EQ(rgba_at(3, 3), rgba(255, 255, 255, 255));
}

TEST_F(SwFragment, BlendEquations) {
    struct Case {
        u32 eq;
        u32 expect_r, expect_a;
    };
    // Source (0.5, _, _, 0.5) with factor source alpha, destination (0.25,
    // _, _, 1) with factor one minus source alpha; alpha takes the same.
    const Case cases[] = {
        {0, 96, 191},   // 0.25 + 0.125, 0.25 + 0.5
        {1, 32, 0},     // 0.25 - 0.125, 0.25 - 0.5 clamped
        {2, 0, 64},     // 0.125 - 0.25 clamped, 0.5 - 0.25
        {3, 64, 128},   // min ignores the factors
        {4, 128, 255},  // max
        {6, 96, 191},   // 5 to 7 add
    };
    for (const Case& c : cases) {
        clear(0x400000FF);  // (0.25, 0, 0, 1)
        pica_regs.reg[0x100] = 1 << 8;
        pica_regs.reg[0x101] = c.eq | c.eq << 8 | 6 << 16 | 7 << 20 | 6 << 24 | 7 << 28;
        draw_list(pica_regs, full(0, 0.5f, 0, 0, 0.5f));
        const u32 got = rgba_at(20, 20);
        EXPECT_NEAR(int(got & 0xFF), int(c.expect_r), 1) << "equation " << c.eq;
        EXPECT_NEAR(int(got >> 24), int(c.expect_a), 1) << "equation " << c.eq;
    }
}

// Each factor as the source factor of colour and alpha (the destination's
// zero), and as the destination's (the source's zero), against the factor
// worked out on its own.
TEST_F(SwFragment, BlendFactorsOfADraw) {
    const f32 src[4] = {0.8f, 0.4f, 0.2f, 0.6f};
    const f32 dst[4] = {64 / 255.f, 128 / 255.f, 1, 0.75f};  // as the buffer holds them
    const u32 dst_bytes = 0x4080FFBF;
    pica_regs.reg[0x100] = 1 << 8;
    pica_regs.reg[0x103] = 0x40C08020;
    const f32 k[4] = {0x20 / 255.f, 0x80 / 255.f, 0xC0 / 255.f, 0x40 / 255.f};
    for (int as_dst = 0; as_dst < 2; as_dst++)
        for (u32 f = 0; f < 16; f++) {
            clear(dst_bytes);
            pica_regs.reg[0x101] = as_dst ? f << 20 | f << 28 : f << 16 | f << 24;
            draw_list(pica_regs, full(0, src[0], src[1], src[2], src[3]));
            const u32 got = rgba_at(40, 9);
            for (int ch = 0; ch < 4; ch++) {
                const f32 term = as_dst ? dst[ch] : src[ch];
                const f32 want = std::min(1.0f, term * sw_blend_factor(f, src, dst, k, ch));
                EXPECT_NEAR(int(got >> (8 * ch) & 0xFF), int(want * 255 + 0.5f), 1)
                    << (as_dst ? "destination" : "source") << " factor " << f << " channel " << ch;
            }
        }
}

TEST_F(SwFragment, LogicOpsAndTheWriteMask) {
    // Clear with R and B written: those become 0, G and A stay.
    clear(0x11223344);
    pica_regs.reg[0x102] = 0;
    pica_regs.reg[pica_reg_depth_colour_mask] = 0x500;
    draw_list(pica_regs, full(0, 1, 1, 1, 1));
    EXPECT_EQ(rgba_at(1, 1), rgba(0, 0x22, 0, 0x44));
    // No-op keeps the buffer, yet the fragments count as written.
    clear(0x11223344);
    pica_regs.reg[0x102] = 6;
    pica_regs.reg[pica_reg_depth_colour_mask] = 0xF00;
    const Stats before = stats_now();
    draw_list(pica_regs, full(0, 1, 1, 1, 1));
    EXPECT_EQ(rgba_at(1, 1), rgba(0x11, 0x22, 0x33, 0x44));
    EXPECT_EQ(stats_since(before).written, 64u * 64);
    // Any other op is drawn as a copy, said once.
    clear();
    pica_regs.reg[0x102] = 5;
    testing::internal::CaptureStderr();
    draw_list(pica_regs, full(0, 1, 0.5f, 0, 1));
    draw_list(pica_regs, full(0, 1, 0.5f, 0, 1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pica: logic op 5 drawn as Copy\n");
    EXPECT_EQ(rgba_at(1, 1), rgba(255, 128, 0, 255));
    // Colour writes off: nothing is written or counted.
    clear();
    pica_regs.reg[0x113] = 0;
    const Stats off = stats_now();
    draw_list(pica_regs, full(0, 1, 1, 1, 1));
    EXPECT_EQ(rgba_at(1, 1), 0u);
    EXPECT_EQ(stats_since(off).written, 0u);
}

TEST_F(SwFragment, Fog) {
    pica_regs.reg[pica_reg_fog_mode] = 5;
    pica_regs.reg[pica_reg_fog_colour] = 0x0000FF;   // red
    for (u32& e : pica_tables.fog) e = 2047u << 13;  // no fog
    // About depth 0.5 half fog; from depth 0.25 on half falling by two an
    // entry; about depth 0.375 all fog.
    pica_tables.fog[63] = pica_tables.fog[64] = 1024u << 13;
    pica_tables.fog[32] = 1024u << 13 | (u32(-4095) & 0x1FFF);
    pica_tables.fog[47] = pica_tables.fog[48] = 0;
    draw_list(pica_regs, full(0.5f, 0, 0, 1, 1));
    const u32 half = rgba_at(5, 5);
    EXPECT_NEAR(int(half & 0xFF), 127, 1);
    EXPECT_NEAR(int((half >> 16) & 0xFF), 128, 1);
    EXPECT_EQ(half >> 24, 255u) << "alpha is untouched";
    // Half way to entry 33 the factor is 0.5 - 1: below 0, so pure fog.
    draw_list(pica_regs, full(32.5f / 128, 0, 0, 1, 1));
    EXPECT_EQ(rgba_at(5, 5), rgba(255, 0, 0, 255));
    draw_list(pica_regs, full(0.625f, 0, 0, 1, 1));
    EXPECT_EQ(rgba_at(5, 5), rgba(0, 0, 255, 255));
    // Bit 16 takes the index from 1 - depth.
    pica_regs.reg[pica_reg_fog_mode] = 5 | 1 << 16;
    draw_list(pica_regs, full(0.625f, 0, 0, 1, 1));
    EXPECT_EQ(rgba_at(5, 5), rgba(255, 0, 0, 255));
}

}  // namespace
