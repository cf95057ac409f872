// The rasteriser's 8-lane path (AVX2) and its 4-lane one give the same
// bytes: the benchmark's scene of 2,000 blended, depth-tested triangles,
// untextured and with a texture sampled nearest and bilinear, drawn both
// ways on the worker pool, and into targets whose edges cut the 8-lane
// path's blocks. (The golden fixtures are drawn both ways too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/pica/pool.h"
#include "gpu/soft/sw_clip.h"
#include "gpu/soft/sw_raster.h"
#include "guest/cpu/guest_mem.h"
#include "sw_bench_scene.h"
#include "sw_test_support.h"

using namespace sw_test;

namespace {

struct Frame {
    std::vector<u8> colour, depth;
};

// How a frame is drawn besides its size: with the scissor (corners inside
// blocks of four columns and two rows), and by whom: the queue's way (0),
// the calling thread alone (1), or sw_raster_job's parts of window rows
// (more than 1).
struct Way {
    bool scissor = false;
    int parts = 0;
    bool at_once = false;  // the parts of window rows run on the pool together
};

// The bench's scene, or the corners given (window positions in units of
// the 400x240 frame).
Frame draw_scene(int lanes, sw_scene::Texturing tex, u32 width, u32 height, Way way = {},
                 const std::vector<sw_scene::Corner>* corners = nullptr) {
    using namespace sw_scene;
    EXPECT_EQ(sw_raster_set_lanes(lanes), lanes);
    static PicaRegs regs;
    set_regs(&regs, width, height, tex);
    if (way.scissor) {
        regs.reg[0x065] = 1;
        regs.reg[0x066] = 5 | 3 << 16;
        regs.reg[0x067] = (width - 7) | (height - 4) << 16;
    }
    g_seed = 12345;
    const std::vector<Corner> scene = corners ? *corners : make_scene();
    put_texture();
    std::vector<PicaVertex> v;
    for (const Corner& c : scene) v.push_back(pica_vertex(c, f32(width) / f32(base_width), width, height));
    std::vector<u32> index(per_draw * 3);
    for (u32 i = 0; i < index.size(); i++) index[i] = i;
    clear_pica(width, height);
    if (way.parts > 1) {
        // One draw of every triangle, its parts run one after another (or
        // on the pool at once).
        EXPECT_TRUE(sw_draw_begin(regs));
        for (size_t i = 0; i + 2 < v.size(); i += 3) sw_clip_triangle(v[i], v[i + 1], v[i + 2]);
        if (way.at_once) {
            EXPECT_EQ(gpu_pool_size(), way.parts);
            gpu_pool_run(sw_raster_job, true);
        } else {
            for (int part = 0; part < way.parts; part++) sw_raster_job(part, way.parts);
        }
        sw_draw_begin(regs);  // forgets the open draw
    } else {
        // Draws of per_draw triangles (the bench's 100), queued and flushed.
        sw_raster_set_parts(way.parts);
        for (size_t first = 0; first + 2 < v.size(); first += per_draw * 3) {
            const u32 n = u32(std::min<size_t>(per_draw * 3, (v.size() - first) / 3 * 3));
            sw_draw_queue(regs, &v[first], index.data(), n, sw_topology_list);
        }
        sw_draw_flush();
        sw_raster_set_parts(0);
    }
    sw_raster_set_lanes(0);
    const u64 n = u64(width) * height * 4;
    const u8* colour = guest_mem_range(pica_pa_to_va(sw_scene::colour_pa), n);
    const u8* depth = guest_mem_range(pica_pa_to_va(sw_scene::depth_pa), n);
    return {std::vector<u8>(colour, colour + n), std::vector<u8>(depth, depth + n)};
}

// The first byte where two buffers differ, as text ("" when they agree).
std::string first_difference(const std::vector<u8>& a, const std::vector<u8>& b) {
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " against " + std::to_string(b[i]);
    return "";
}

class SwLanes : public SwTest {};

TEST_F(SwLanes, TheBenchSceneGivesTheSameBytesOnEitherPath) {
    if (!sw_lanes_wide_host()) GTEST_SKIP() << "this host has no AVX2: the draws only take the 4-lane path";
    using namespace sw_scene;
    const u32 width = base_width, height = base_height;
    guest_mem_commit(pica_pa_to_va(sw_scene::colour_pa), u64(width) * height * 4);
    guest_mem_commit(pica_pa_to_va(sw_scene::depth_pa), u64(width) * height * 4);
    guest_mem_commit(pica_pa_to_va(texture_pa), u64(tex_side) * tex_side * 4);
    for (Texturing tex : {untextured, nearest, bilinear}) {
        const Frame wide = draw_scene(8, tex, width, height);
        const Frame narrow = draw_scene(4, tex, width, height);
        // The scene draws most of the target: a path that drew nothing would
        // agree with the other only if both did.
        size_t drawn = 0;
        for (size_t i = 0; i < wide.colour.size(); i += 4) drawn += wide.colour[i] != 0;
        EXPECT_GT(drawn, wide.colour.size() / 8) << texturing_name[tex];
        EXPECT_EQ(first_difference(wide.colour, narrow.colour), "") << texturing_name[tex] << " colour";
        EXPECT_EQ(first_difference(wide.depth, narrow.depth), "") << texturing_name[tex] << " depth";
    }
}

// Targets whose edges cut the 8-lane path's blocks: an odd height (a
// block's two rows then lie in two bands of window rows), the scissor's
// corners inside blocks, drawn by the queue, on the calling thread, and in
// parts of window rows (one after another, and at once: a part reads no
// depth of the other part's row of a block).
TEST_F(SwLanes, BlocksCutByTheTargetsEdgesGiveTheSameBytesOnEitherPath) {
    if (!sw_lanes_wide_host()) GTEST_SKIP() << "this host has no AVX2: the draws only take the 4-lane path";
    using namespace sw_scene;
    struct Shape {
        const char* name;
        u32 width, height;
        Way way;
    };
    const Shape shapes[] = {
        {"odd height", 400, 237, {}},
        {"scissor", 400, 240, {true, 0}},
        {"odd height and scissor, calling thread", 248, 131, {true, 1}},
        {"odd height, three parts of window rows", 400, 237, {false, 3}},
        {"odd height, the pool's four parts of window rows at once", 400, 237, {false, 4, true}},
        {"scissor, two parts of window rows", 248, 131, {true, 2}},
    };
    guest_mem_commit(pica_pa_to_va(sw_scene::colour_pa), u64(base_width) * base_height * 4);
    guest_mem_commit(pica_pa_to_va(sw_scene::depth_pa), u64(base_width) * base_height * 4);
    guest_mem_commit(pica_pa_to_va(texture_pa), u64(tex_side) * tex_side * 4);
    for (const Shape& shape : shapes) {
        for (Texturing tex : {untextured, nearest}) {
            const std::string where = std::string(shape.name) + ", " + texturing_name[tex];
            const Frame wide = draw_scene(8, tex, shape.width, shape.height, shape.way);
            const Frame narrow = draw_scene(4, tex, shape.width, shape.height, shape.way);
            size_t drawn = 0;
            for (size_t i = 0; i < wide.colour.size(); i += 4) drawn += wide.colour[i] != 0;
            EXPECT_GT(drawn, wide.colour.size() / 8) << where;
            EXPECT_EQ(first_difference(wide.colour, narrow.colour), "") << where << " colour";
            EXPECT_EQ(first_difference(wide.depth, narrow.depth), "") << where << " depth";
        }
    }
}

// Triangles of the 64x64 target whose edges run through pixel centres
// (corners on centres), along pixel borders (corners on whole numbers), as
// slivers near flat and upright, past the target's edges and across the
// scissor's, large enough that most of their blocks lie wholly inside (the
// 8-lane path takes those without testing their edges).
std::vector<PicaVertex> edge_scene(u32 seed, f32 depth_step) {
    auto next = [&](f32 lo, f32 hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * f32(seed >> 8) / 16777216.0f;
    };
    std::vector<PicaVertex> v;
    f32 depth = 0.9f;
    auto tri = [&](f32 x0, f32 y0, f32 x1, f32 y1, f32 x2, f32 y2) {
        const f32 c = 0.125f;
        v.push_back(at(x0, y0, depth, c, c, c, c));
        v.push_back(at(x1, y1, depth + depth_step, c, c, c, c));
        v.push_back(at(x2, y2, depth - depth_step, c, c, c, c));
        depth -= 0.01f;
    };
    // Squares split along a diagonal, corners on centres and on whole
    // numbers, both windings.
    for (f32 offset : {0.5f, 0.0f}) {
        for (f32 lo = 2; lo < 40; lo += 17) {
            const f32 a = lo + offset, b = lo + 23 + offset;
            tri(a, a, b, a, b, b);
            tri(a, a, a, b, b, b);
            tri(a, b + 1, b, b + 1, a, b + 20);  // flat edges on a row of centres
        }
    }
    // Slivers: long and thin, near flat and near upright.
    tri(-3.5f, 10.5f, 70.25f, 12.0f, 70.5f, 14.5f);
    tri(20.5f, -4, 22.0f, 68.5f, 25.5f, 68.25f);
    // Past the target's edges (every edge of the target cuts a block).
    tri(-20, -15, 90, 20.5f, 30.5f, 85);
    // Random corners over and past the target.
    for (int k = 0; k < 12; k++)
        tri(next(-8, 72), next(-8, 72), next(-8, 72), next(-8, 72), next(-8, 72), next(-8, 72));
    return v;
}

// Those triangles drawn on the 8-lane path and on the 4-lane one (which
// tests every pixel's edges) give the same bytes: added colours and a
// stencil count of each pixel's draws, or a LESS depth test with writes
// over depths that slope; with and without the scissor, whose corners lie
// inside blocks.
TEST_F(SwLanes, BlocksWhollyInsideTrianglesGiveTheSameBytesOnEitherPath) {
    if (!sw_lanes_wide_host()) GTEST_SKIP() << "this host has no AVX2: the draws only take the 4-lane path";
    struct Case {
        const char* name;
        bool depth_test, scissor;
    };
    for (const Case c : {Case{"stencil count", false, false}, Case{"stencil count, scissor", false, true},
                         Case{"depth test", true, false}, Case{"depth test, scissor", true, true}}) {
        for (u32 seed : {7u, 1234u}) {
            const std::vector<PicaVertex> v = edge_scene(seed, c.depth_test ? 0.2f : 0);
            PicaRegs regs = pica_regs;
            regs.reg[0x100] = 1 << 8;
            regs.reg[0x101] = 1 << 16 | 1 << 20 | 1 << 24 | 1 << 28;  // one + one
            if (c.depth_test) {
                regs.reg[pica_reg_depth_colour_mask] = 0xF00 | 1 | 4 << 4 | 1 << 12;  // less, depth written
            } else {
                regs.reg[pica_reg_stencil_test] = 1 | 1 << 4 | 0xFF << 8 | 0xFFu << 24;  // always
                regs.reg[pica_reg_stencil_op] = 6 << 8;                                  // increment on pass
            }
            if (c.scissor) {
                regs.reg[0x065] = 1;
                regs.reg[0x066] = 5 | 3 << 16;
                regs.reg[0x067] = 58 | 61 << 16;
            }
            std::vector<u8> colour[2], depth[2];
            for (int path = 0; path < 2; path++) {
                ASSERT_EQ(sw_raster_set_lanes(path ? 4 : 8), path ? 4 : 8);
                clear(0, 0x00FFFFFF);
                draw_list(regs, v);
                sw_raster_set_lanes(0);
                colour[path].assign(colour_bytes(), colour_bytes() + bytes);
                depth[path].assign(depth_bytes(), depth_bytes() + bytes);
            }
            size_t drawn = 0;
            for (size_t i = 0; i < bytes; i += 4) drawn += colour[0][i] != 0;
            const std::string where = std::string(c.name) + ", seed " + std::to_string(seed);
            EXPECT_GT(drawn, size_t(size * size / 2)) << where;
            EXPECT_EQ(first_difference(colour[0], colour[1]), "") << where << " colour";
            EXPECT_EQ(first_difference(depth[0], depth[1]), "") << where << " depth";
        }
    }
}

}  // namespace
