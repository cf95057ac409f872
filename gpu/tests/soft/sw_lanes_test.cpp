// The rasteriser's 8-lane path (AVX2) and its 4-lane one give the same
// bytes: the benchmark's scene of 2,000 blended, depth-tested triangles,
// untextured and with a texture sampled nearest and bilinear, drawn both
// ways on the worker pool, and into targets whose edges cut the 8-lane
// path's blocks. (The golden fixtures are drawn both ways too.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
};

Frame draw_scene(int lanes, sw_scene::Texturing tex, u32 width, u32 height, Way way = {}) {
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
    const std::vector<Corner> scene = make_scene();
    put_texture();
    std::vector<PicaVertex> v;
    for (const Corner& c : scene) v.push_back(pica_vertex(c, f32(width) / f32(base_width), width, height));
    std::vector<u32> index(per_draw * 3);
    for (u32 i = 0; i < index.size(); i++) index[i] = i;
    clear_pica(width, height);
    if (way.parts > 1) {
        // One draw of every triangle, its parts run one after another.
        EXPECT_TRUE(sw_draw_begin(regs));
        for (size_t i = 0; i + 2 < v.size(); i += 3) sw_clip_triangle(v[i], v[i + 1], v[i + 2]);
        for (int part = 0; part < way.parts; part++) sw_raster_job(part, way.parts);
        sw_draw_begin(regs);  // forgets the open draw
    } else {
        sw_raster_set_parts(way.parts);
        draw_pica(regs, v, index);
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
// parts of window rows.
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

}  // namespace
