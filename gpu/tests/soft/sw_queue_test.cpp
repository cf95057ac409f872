// Draws that wait in the rasteriser's queue and are rasterised together
// give the bytes of the same draws rasterised one at a time: each keeps the
// registers it was handed over with, and a draw that samples the target
// sees the draws queued before it. Queues long enough to be handed to the
// workers while the next draws are queued, on the calling thread alone, on
// the pool always, and as the rasteriser chooses.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/pica/pool.h"
#include "gpu/pica/tex.h"
#include "sw_test_support.h"
#include "sw_texture_support.h"

using namespace sw_test;

namespace {

class Pool4 : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(gpu_pool_start(4), 4); }
};
const testing::Environment* const pool4 = testing::AddGlobalTestEnvironment(new Pool4);

constexpr u32 texture_pa = 0x18020000;  // VRAM, past both buffers
constexpr u32 texture_va = texture_pa + 0x07000000;

u32 g_seed = 1;
f32 random01() {
    g_seed = g_seed * 1664525u + 1013904223u;
    return f32(g_seed >> 8) / 16777216.0f;
}

// A draw: its registers and its shaded vertices.
struct Draw {
    PicaRegs regs;
    std::vector<PicaVertex> v;
};

// Draws of small to medium triangles over the target and a little past it,
// in colours of every alpha, each with state of its own: blending over the
// buffer by one equation or another, or a logic op; a depth test with
// writes; now and then culling, the scissor, or texture unit 0 on.
std::vector<Draw> make_scene(u32 seed, u32 draws, u32 per_draw) {
    g_seed = seed;
    std::vector<Draw> out(draws);
    for (u32 d = 0; d < draws; d++) {
        Draw& draw = out[d];
        plain_regs(&draw.regs);
        u32* g = draw.regs.reg;
        g[pica_reg_depth_colour_mask] = 0xF00 | 1 << 12 | 1 | (d % 3 == 0 ? 5 : 4) << 4;
        if (d % 5 != 4) {
            g[0x100] = 1 << 8;
            g[0x101] = (d % 4 == 3 ? 1 : 0) | 6 << 16 | 7 << 20 | 1 << 24 | 7 << 28;
        } else {
            g[0x102] = d % 16;
        }
        g[0x103] = 0x10203040 * (d % 7);
        if (d % 6 == 1) g[0x040] = 1 + d % 2;
        if (d % 9 == 2) {
            g[0x065] = 1;
            g[0x066] = 8 | 4 << 16;
            g[0x067] = 50 | 60 << 16;
        }
        if (d % 4 == 1) {
            set_unit(&draw.regs, 0, texture_pa, pica_tex_rgba8, 16, 16, param_of(2, 3, d % 8 == 1));
            g[0x0C0] = 0x3 | 0x0 << 4 | 0x3 << 16 | 0x0 << 20;
            g[0x0C2] = 1 | 1 << 16;
        }
        for (u32 t = 0; t < per_draw; t++) {
            const f32 radius = 2 + 14 * random01() * random01();
            const f32 cx = -4 + 72 * random01(), cy = -4 + 72 * random01(), depth = random01();
            for (int k = 0; k < 3; k++) {
                const f32 angle = 6.2831853f * (random01() + f32(k) / 3);
                PicaVertex v = at(cx + radius * std::cos(angle), cy + radius * std::sin(angle), depth, random01(),
                                  random01(), random01(), random01(), 1 + random01());
                v.tc0[0] = random01() * 2 - 0.5f;
                v.tc0[1] = random01() * 2 - 0.5f;
                draw.v.push_back(v);
            }
        }
    }
    return out;
}

// The colour buffer's clear, as upright() gives a pixel.
constexpr u32 clear_rgba = 0x102030FF, clear_word = 0x102030FF;

struct Bytes {
    std::vector<u32> colour, depth;
};

Bytes buffers() {
    return {upright(colour_va), upright(depth_va)};
}

void put_texture() {
    put_rgba8(texture_va, 16, 16, [](u32 x, u32 y) { return rgba(16 * x, 255 - 16 * y, 40 * ((x + y) % 7), 200); });
}

// The scene drawn one draw at a time on the calling thread.
Bytes one_by_one(const std::vector<Draw>& scene) {
    clear(clear_rgba, 0x00FFFFFF);
    sw_raster_set_parts(1);
    for (const Draw& d : scene) draw_list(d.regs, d.v);
    sw_raster_set_parts(0);
    return buffers();
}

// The scene queued through one register file that is rewritten for the next
// draw as soon as a draw is queued, then flushed; with parts as
// sw_raster_set_parts takes them.
Bytes queued(const std::vector<Draw>& scene, int parts) {
    clear(clear_rgba, 0x00FFFFFF);
    sw_raster_set_parts(parts);
    static PicaRegs regs;
    for (const Draw& d : scene) {
        regs = d.regs;
        std::vector<u32> index(d.v.size());
        for (u32 i = 0; i < index.size(); i++) index[i] = i;
        EXPECT_GE(sw_draw_queue(regs, d.v.data(), index.data(), u32(d.v.size()), sw_topology_list), 0);
        std::memset(&regs, 0xA5, sizeof regs);  // what the queued draw must not read
    }
    EXPECT_GT(sw_draw_queued(), 0u);
    sw_draw_flush();
    EXPECT_EQ(sw_draw_queued(), 0u);
    sw_raster_set_parts(0);
    return buffers();
}

// Where two pictures differ: how many pixels, and the first.
std::string difference(const std::vector<u32>& a, const std::vector<u32>& b) {
    int count = 0;
    std::string first;
    for (u32 i = 0; i < a.size(); i++) {
        if (a[i] == b[i]) continue;
        if (count++ == 0)
            first = "first at column " + std::to_string(i % size) + ", row " + std::to_string(i / size) +
                    " from the top: " + std::to_string(a[i]) + " against " + std::to_string(b[i]);
    }
    return count ? std::to_string(count) + " pixels differ, " + first : "";
}

class SwQueue : public SwTest {};

TEST_F(SwQueue, QueuedDrawsGiveTheBytesOfDrawsDrawnOneByOne) {
    put_texture();
    struct Case {
        u32 draws, per_draw;
        int parts;
        const char* name;
    };
    // 600 triangles are handed to the workers in several turns while later
    // draws are queued; 40 stay in one queue.
    const Case cases[] = {
        {60, 10, -1, "600 triangles on the pool"},
        {60, 10, 0, "600 triangles, the rasteriser's choice"},
        {60, 10, 1, "600 triangles on the calling thread"},
        {8, 5, -1, "40 triangles on the pool"},
    };
    for (const Case& c : cases) {
        const std::vector<Draw> scene = make_scene(7 + c.draws, c.draws, c.per_draw);
        const Bytes want = one_by_one(scene);
        const Bytes got = queued(scene, c.parts);
        EXPECT_EQ(difference(got.colour, want.colour), "") << c.name << ": colour";
        EXPECT_EQ(difference(got.depth, want.depth), "") << c.name << ": depth";
        int drawn = 0;
        for (u32 p : want.colour) drawn += p != clear_word;
        EXPECT_GT(drawn, 200) << c.name << ": the scene draws too little to compare";
    }
}

// A draw that samples the colour buffer as its texture (the bottom half,
// drawn by the queued draws before it, into the top half) sees what they
// drew.
TEST_F(SwQueue, ADrawSamplingTheTargetSeesTheDrawsQueuedBeforeIt) {
    std::vector<Draw> scene = make_scene(3, 30, 12);
    for (Draw& d : scene) {
        d.regs.reg[0x065] = 1;  // the bottom half only
        d.regs.reg[0x066] = 0;
        d.regs.reg[0x067] = 63 | 31 << 16;
    }
    Draw reader;
    plain_regs(&reader.regs);
    set_unit(&reader.regs, 0, colour_pa, pica_tex_rgba8, size, size, param_of(0, 0, false));
    reader.regs.reg[0x0C0] = 0x3 | 0x3 << 16;
    // Window x, y and texture s, t of the corners.
    const f32 corners[6][4] = {{0, 32, 0, 0}, {64, 32, 1, 0},    {64, 64, 1, 0.5f},
                               {0, 32, 0, 0}, {64, 64, 1, 0.5f}, {0, 64, 0, 0.5f}};  // t 0..0.5: the bottom half
    for (const auto& c : corners) {
        PicaVertex v = at(c[0], c[1], 0, 1, 1, 1, 1);
        v.tc0[0] = c[2];
        v.tc0[1] = c[3];
        reader.v.push_back(v);
    }
    scene.push_back(reader);
    const Bytes want = one_by_one(scene);
    const Bytes got = queued(scene, -1);
    EXPECT_EQ(difference(got.colour, want.colour), "");
    // The top half shows the bottom half's drawing, not the clear.
    int copied = 0;
    for (u32 y = 32; y < size; y++)
        for (u32 x = 0; x < size; x++) copied += rgba_at(x, y) == rgba_at(x, y - 32);
    EXPECT_GT(copied, int(size * 32 * 9 / 10));
}

}  // namespace

// What a texture read asks before it reads guest bytes: whether a waiting
// draw's colour or depth buffer meets them, in the queue being filled and
// in the one handed to the workers and not joined yet.
TEST_F(SwQueue, TheBytesOfTheWaitingDrawsBuffersAreKnownUntilTheFlush) {
    constexpr u32 other_pa = 0x18030000, other_va = other_pa + 0x07000000;
    struct Range {
        u32 address;
        u64 length;
        bool waiting;
        const char* name;
    };
    const Range ranges[] = {
        {colour_va, 4, true, "the colour buffer's first pixel"},
        {colour_va + bytes - 1, 1, true, "the colour buffer's last byte"},
        {colour_va + bytes, 4, false, "just past the colour buffer"},
        {colour_va - 4, 4, false, "just before the colour buffer"},
        {depth_va + 8, 4, true, "inside the depth buffer"},
        {colour_va - 16, 0x100000, true, "a range over both"},
        {texture_va, 1024, false, "a texture elsewhere"},
        {other_va, 4, false, "another target, not drawn"},
    };
    for (const Range& r : ranges) EXPECT_FALSE(sw_draw_queued_over(r.address, r.length)) << "nothing waits: " << r.name;

    const std::vector<Draw> scene = make_scene(5, 4, 6);
    sw_raster_set_parts(-1);
    std::vector<u32> index(scene[0].v.size());
    for (u32 i = 0; i < index.size(); i++) index[i] = i;
    for (const Draw& d : scene)
        ASSERT_GE(sw_draw_queue(d.regs, d.v.data(), index.data(), u32(d.v.size()), sw_topology_list), 0);
    for (const Range& r : ranges) EXPECT_EQ(sw_draw_queued_over(r.address, r.length), r.waiting) << r.name;

    // A draw into another colour buffer hands the first ones to the workers
    // and waits on its own: both count until the flush.
    Draw other = scene[0];
    other.regs.reg[pica_reg_colour_buffer] = other_pa / 8;
    ASSERT_GE(sw_draw_queue(other.regs, other.v.data(), index.data(), u32(other.v.size()), sw_topology_list), 0);
    EXPECT_TRUE(sw_draw_queued_over(colour_va, 4)) << "the draws handed to the workers";
    EXPECT_TRUE(sw_draw_queued_over(other_va + 16, 4)) << "the draw into the other target";

    sw_draw_flush();
    sw_raster_set_parts(0);
    for (const Range& r : ranges)
        EXPECT_FALSE(sw_draw_queued_over(r.address, r.length)) << "after the flush: " << r.name;
    EXPECT_FALSE(sw_draw_queued_over(other_va, 4));
}
