// The draw front end on a small vertex program (the position straight
// through, x numbering the vertex), with a rasteriser of the test's own that
// notes the triangles it is given and a renderer of the test's own behind
// the renderer front: the primitive orders, the target and count checks,
// the vertex cache, the GPU and CPU shading paths, the full-view layer
// test and the debug skips. Each test starts from the modules' test resets,
// with none of the switches the tests before it set.
#include "gpu/draw/pica_draw.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/draw/pica_debug.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "pica/pica_test_support.h"
#include "platform/system.h"
#include "vs_cases.h"

using namespace pica_test;
using namespace vs_cases;

namespace {

constexpr u32 vertex_at = 0x14200000;  // FCRAM: physical + 0x0C000000
// The index buffer starts 0x10000 bytes after the vertices, which at 16 bytes each is where vertex
// 4096 would be. A test that loads more vertices than that and then calls elements() overwrites
// part of them.
constexpr u32 index_offset = 0x10000;  // the index buffer, from the attribute base
constexpr u32 colour_at = 0x1F000000;  // VRAM

using Tri = std::array<int, 3>;

// Triangles since the last clear, each as the x of its three corners. While x numbers the vertex,
// these are the numbers of the vertices fetched, in winding order, so a test can compare order as
// well as content.
std::vector<Tri> g_tris;
int g_begins = 0;

// The first entry accepts every draw and counts it, so g_begins still at 0 shows that a draw was
// dropped before it reached the rasteriser, which an empty g_tris alone would not.
const PicaSoftRaster recorder{
    [](const PicaRegs&) {
        g_begins++;
        return true;
    },
    [](const PicaVertex& a, const PicaVertex& b, const PicaVertex& c) {
        g_tris.push_back({int(a.pos[0]), int(b.pos[0]), int(c.pos[0])});
        return u32(g_tris.size());
    },
    [] {},
};

// What the test's renderer was handed.
struct HwDraw {
    bool shaded;  // vertices given (shaded on the CPU)
    u32 unique, count, topology;
    std::vector<u32> index;
};
std::vector<HwDraw> g_hw;
// Both are read at the time of the call, so a test can change the renderer's answers between two
// draws without selecting it again.
int g_gpu_vs = 1, g_ready = 1;

const PicaRendererOps test_renderer = [] {
    PicaRendererOps o{};
    o.prefix = "test";
    o.caps.gpu_vertex_shading = true;
    o.init = [] { return 0; };
    o.gpu_vs = [] { return g_gpu_vs; };
    o.draw_ready = [] { return g_ready; };
    o.draw = [](const PicaVertex* v, const u32*, const u32*, u32 unique, const u32* index, u32 count, u32 topology) {
        // The indices are copied out, so a record stays good when a later draw reuses the caller's
        // buffer.
        g_hw.push_back({v != nullptr, unique, count, topology, std::vector<u32>(index, index + count)});
    };
    return o;
}();

// SetUp of Draw installs a call that reads this but does not reset it. A fixture that sets it to 1
// has to put it back to 0 in its TearDown.
int g_view_active = 0;

class Draw : public PicaTest {
protected:
    // The switches go first, so that nothing read during the resets comes from an earlier test.
    // The recorder, the view calls and the renderers are then put in place on the reset modules,
    // and the registers last. A test may still set a switch in its body before its first draw.
    void SetUp() override {
        for (const char* name : {"VXN_RENDERER", "VXN_SKIP", "VXN_SKIP_TEX", "VXN_SKIP_DUMP", "VXN_VK_TRACE"})
            plat::env_unset(name);
        PicaTest::SetUp();
        pica_draw_test_reset();
        pica_debug_test_reset();
        pica_hw_test_reset();
        pica_hw_set_renderers({nullptr, nullptr});
        pica_draw_set_raster(&recorder);
        pica_draw_set_view_calls({[] { return g_view_active; }, nullptr, nullptr});
        // Immediate-mode vertices come through the command processor's call.
        PicaCalls calls = recording_calls();
        calls.draw = pica_draw;
        calls.draw_flush = pica_draw_flush;
        pica_set_calls(calls);
        g_gpu_vs = 1;
        g_ready = 1;
        g_tris.clear();
        g_begins = 0;
        g_hw.clear();
        // MOV o0, v0; END: the position as loaded.
        pica_shader.program[0] = arith(MOV, o(0), v(0), 0, 0);
        pica_shader.program[1] = flow(END);
        pica_shader.descriptors[0] = desc("xyzw");
        u32* r = pica_regs.reg;
        // Nibble k holds k, so attribute 0 arrives in v0, the register the program reads. In the
        // output map byte k holds k in the same way, which keeps x, y, z and w in their order.
        r[pica_reg_vs_input_map_low] = 0x76543210;
        r[pica_reg_output_count] = 1;
        r[pica_reg_vs_output_mask] = 1;
        r[pica_reg_output_map] = 0x03020100;
        // Attribute 0: four floats from loader 0, 16 bytes a vertex.
        r[pica_reg_attr_base] = (vertex_at + 0x0C000000) / 8;
        r[pica_reg_attr_format_low] = 0xF;
        r[pica_reg_attr_format_high] = 0;
        r[pica_reg_loader_first + 1] = 0;
        r[pica_reg_loader_first + 2] = 16u << 16 | 1u << 28;
        r[pica_reg_colour_buffer] = (colour_at - 0x07000000) / 8;
        // The width is stored as it is, the height less one from bit 12 up: 400 by 240 gives
        // 0x000EF190.
        r[pica_reg_fb_size] = 400 | (240 - 1) << 12;
        // 256 vertices cover the indices and offsets of the ordinary tests, the highest being 201.
        // A test that reaches further loads its own.
        numbered(256);
    }
    void TearDown() override {
        pica_draw_set_raster(nullptr);
        pica_hw_set_renderers({nullptr, nullptr});
        PicaTest::TearDown();
    }

    // Vertex i at (i, 0, 0, 1).
    static void numbered(u32 n) {
        std::vector<PicaVec4> v(n);
        for (u32 i = 0; i < n; i++) v[i] = {{f32(i), 0, 0, 1}};
        positions(v);
    }
    // Writes from vertex 0 on and leaves whatever lies beyond the new vertices. After a call with
    // positions of another kind, x no longer numbers the vertex.
    static void positions(const std::vector<PicaVec4>& v) {
        guest_write(vertex_at, v.data(), u32(v.size() * sizeof(PicaVec4)));
    }
    // Sets the registers of a consecutive draw and calls the front end directly, with 0 for "not
    // indexed". The topology sits from bit 8 up.
    static void arrays(u32 count, u32 topology, u32 offset = 0) {
        pica_regs.reg[pica_reg_vertex_count] = count;
        pica_regs.reg[pica_reg_vertex_offset] = offset;
        pica_regs.reg[pica_reg_topology] = topology << 8;
        pica_draw(0);
    }
    // Stores the indices low byte first, so a wide 200 becomes C8 00, and marks the wide format in
    // bit 31 of the index buffer register. Without wide only the low byte is kept, so the indices
    // must be below 256.
    static void elements(const std::vector<u32>& indices, bool wide, u32 topology = pica_topology_list) {
        std::vector<u8> bytes;
        for (u32 k : indices) {
            bytes.push_back(u8(k));
            if (wide) bytes.push_back(u8(k >> 8));
        }
        guest_write(vertex_at + index_offset, bytes.data(), u32(bytes.size()));
        pica_regs.reg[pica_reg_index_buffer] = index_offset | (wide ? 1u << 31 : 0);
        pica_regs.reg[pica_reg_vertex_count] = u32(indices.size());
        // 555 lies past the 256 vertices loaded, so an offset applied by mistake would show in the
        // fetch list and in the triangles.
        pica_regs.reg[pica_reg_vertex_offset] = 555;  // an indexed draw has none
        pica_regs.reg[pica_reg_topology] = topology << 8;
        pica_draw(1);
    }
    // A failed ASSERT returns from this helper only; the test that called it runs on.
    static void use_test_renderer() {
        pica_hw_set_renderers({nullptr, &test_renderer});
        ASSERT_TRUE(pica_hw_select());
    }
    // The vertex numbers read from guest memory, in the order they were queued. Entry i here
    // belongs to entry i of slot_list(), which says where in the shaded array that vertex goes:
    // with offset 100 the first pair is fetch 100, slot 0.
    static std::vector<u32> fetch_list() {
        const PicaDrawList& l = pica_draw_list();
        return std::vector<u32>(l.fetch, l.fetch + l.unique);
    }
    static std::vector<u32> slot_list() {
        const PicaDrawList& l = pica_draw_list();
        return std::vector<u32>(l.slots, l.slots + l.unique);
    }
};

}  // namespace

TEST_F(Draw, WithTheSoftwareRendererEachTopologyGivesItsTriangles) {
    // A renderer that would start: the switch alone keeps it out.
    plat::env_set("VXN_RENDERER", "sw");
    pica_hw_set_renderers({nullptr, &test_renderer});
    // In a strip every second triangle has its first two corners swapped to keep the winding:
    // vertices 1, 2, 3 come out as 2, 1, 3, while 2, 3, 4 stay in order. A fan keeps vertex 0 in
    // each triangle.
    struct Row {
        u32 topology, count;
        std::vector<Tri> want;
    } rows[] = {
        {pica_topology_strip, 4, {{0, 1, 2}, {2, 1, 3}}},
        {pica_topology_strip, 5, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
        {pica_topology_list, 7, {{0, 1, 2}, {3, 4, 5}}},  // the seventh vertex fills no triangle
        {pica_topology_fan, 5, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
        {pica_topology_shader, 6, {{0, 1, 2}, {3, 4, 5}}},  // drawn as a list
        {pica_topology_strip, 2, {}},
        {pica_topology_list, 0, {}},
    };
    for (const Row& row : rows) {
        g_tris.clear();
        arrays(row.count, row.topology);
        EXPECT_EQ(g_tris, row.want) << "topology " << row.topology << ", " << row.count << " vertices";
    }
    EXPECT_FALSE(pica_hw_select());
    EXPECT_TRUE(g_hw.empty());
}

// A renderer that runs but takes no draws yet (no draw entry): the
// software rasteriser still draws, with vertices shaded on the CPU, while
// the renderer's other entries are offered the work.
TEST_F(Draw, ARendererWithoutADrawEntryLeavesTheDrawsToTheSoftwareRasteriser) {
    // Static, because a lambda without captures can only reach variables of static storage.
    static int ends = 0;
    static const PicaRendererOps no_draws = [] {
        PicaRendererOps o{};
        o.prefix = "test";
        o.caps.gpu_vertex_shading = true;
        o.init = [] { return 0; };
        o.gpu_vs = [] { return 1; };
        o.end_list = [] { ends++; };
        return o;
    }();
    pica_hw_set_renderers({nullptr, &no_draws});
    ASSERT_TRUE(pica_hw_select());
    EXPECT_FALSE(pica_hw_draws());
    arrays(3, pica_topology_list);
    EXPECT_EQ(g_tris, (std::vector<Tri>{{0, 1, 2}}));
    pica_hw_end_list();
    EXPECT_EQ(ends, 1);
    // The same checks with a renderer that has a draw entry. The reset stands between the two
    // selections so that the second one starts afresh.
    pica_hw_set_renderers({nullptr, &test_renderer});
    pica_hw_test_reset();
    ASSERT_TRUE(pica_hw_select());
    EXPECT_TRUE(pica_hw_draws());
}

TEST_F(Draw, AnIndexedDrawAssemblesByTheIndexBuffer) {
    elements({3, 1, 4, 4, 1, 5}, false, pica_topology_list);
    EXPECT_EQ(g_tris, (std::vector<Tri>{{3, 1, 4}, {4, 1, 5}}));
    g_tris.clear();
    // Wide indices in a strip: the second triangle is made of 7, 201, 9 and, being the odd one, is
    // given as 201, 7, 9.
    elements({200, 7, 201, 9}, true, pica_topology_strip);
    EXPECT_EQ(g_tris, (std::vector<Tri>{{200, 7, 201}, {201, 7, 9}}));
}

TEST_F(Draw, ADrawIntoNoTargetIsDroppedWithOneLineForTheRun) {
    pica_regs.reg[pica_reg_fb_size] = 0 | (240 - 1) << 12;
    testing::internal::CaptureStderr();
    arrays(3, pica_topology_list);
    arrays(3, pica_topology_list);
    // A colour buffer outside VRAM and FCRAM: dropped too, without a line.
    pica_regs.reg[pica_reg_fb_size] = 400 | (240 - 1) << 12;
    pica_regs.reg[pica_reg_colour_buffer] = 0x10000000 / 8;
    arrays(3, pica_topology_list);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two bad draws, one line. The values are the registers as set: 0x18000000 / 8 = 0x03000000
    // for the colour buffer, and 239 << 12 = 0x000EF000 for a size whose width is 0.
    EXPECT_EQ(err, "pica: draw dropped, bad target 0x11D=03000000 0x11E=000ef000\n");
    EXPECT_EQ(g_begins, 0);
    // With the good address back the next draw goes through, so a dropped draw does not block
    // those after it.
    pica_regs.reg[pica_reg_colour_buffer] = (colour_at - 0x07000000) / 8;
    arrays(3, pica_topology_list);
    EXPECT_EQ(g_tris.size(), 1u);
}

TEST_F(Draw, ADrawOfMoreThan65536VerticesIsDroppedWithItsLine) {
    // SetUp loads only 256 vertices; the last triangle's numbers below need the whole range.
    numbered(65536);
    testing::internal::CaptureStderr();
    arrays(65537, pica_topology_list);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pica: a draw of 65537 vertices dropped (at most 65536)\n");
    EXPECT_EQ(g_begins, 0);
    EXPECT_TRUE(g_tris.empty());
    // The largest draw is drawn whole.
    arrays(65536, pica_topology_list);
    EXPECT_EQ(pica_draw_list().unique, 65536u);
    // 65536 / 3 is 21845 with one left over, so the last triangle ends at vertex 65534 and vertex
    // 65535 fills none.
    ASSERT_EQ(g_tris.size(), 21845u);
    EXPECT_EQ(g_tris.back(), (Tri{65532, 65533, 65534}));
}

TEST_F(Draw, TheVertexCacheShadesEachDistinctIndexOnceAtItsOwnSlot) {
    // Six indices with three distinct values: 5, 3 and 7 are queued where they first appear, and
    // the repeats reuse the shaded result. The index list itself is passed on unchanged, since
    // slots and indices are the same numbers.
    elements({5, 3, 5, 7, 3, 5}, false);
    const PicaDrawList& l = pica_draw_list();
    EXPECT_EQ(l.unique, 3u);
    EXPECT_EQ(fetch_list(), (std::vector<u32>{5, 3, 7}));
    EXPECT_EQ(slot_list(), (std::vector<u32>{5, 3, 7})) << "slots are the raw indices, the offset ignored";
    EXPECT_EQ(std::vector<u32>(l.index, l.index + 6), (std::vector<u32>{5, 3, 5, 7, 3, 5}));
    for (u32 k : {3u, 5u, 7u}) EXPECT_EQ(l.shaded[k].pos[0], f32(k));
}

TEST_F(Draw, AConsecutiveDrawFetchesFromItsOffsetIntoSlotsFromZero) {
    arrays(6, pica_topology_list, 100);
    const PicaDrawList& l = pica_draw_list();
    EXPECT_EQ(fetch_list(), (std::vector<u32>{100, 101, 102, 103, 104, 105}));
    EXPECT_EQ(slot_list(), (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    // Slot 0 holds vertex 100: a consecutive draw's slots count from zero, whatever the offset.
    EXPECT_EQ(l.shaded[0].pos[0], 100.0f);
    EXPECT_EQ(g_tris, (std::vector<Tri>{{100, 101, 102}, {103, 104, 105}}));
}

TEST_F(Draw, ImmediateVerticesAreDrawnWithoutTheRegistersOffset) {
    pica_regs.reg[pica_reg_imm_attr_count] = 0;
    for (u32 i = 0; i < 3; i++) pica_input.imm[i][0] = {{f32(40 + i), 0, 0, 1}};
    pica_input.imm_count = 3;
    // The count of 99 and the offset of 100 are left there to be ignored: the draw has to take its
    // three vertices from the immediate input.
    pica_regs.reg[pica_reg_vertex_count] = 99;
    pica_regs.reg[pica_reg_vertex_offset] = 100;
    // This reaches pica_draw through the calls installed in SetUp, not directly as arrays() does.
    pica_flush_immediate();
    EXPECT_EQ(fetch_list(), (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(g_tris, (std::vector<Tri>{{40, 41, 42}}));
    EXPECT_EQ(pica_input.imm_count, 0u);
}

// A vertex counts as queued when its tag equals the current generation, which goes up by one with
// each draw. From 0xFFFFFFFF it wraps and ends at 1, the value the first draw left on vertices
// 0-3. Were those tags not cleared, the second draw would find all four queued already and shade
// none.
TEST_F(Draw, WhenTheGenerationWrapsNoVertexCountsAsQueuedAlready) {
    pica_draw_set_generation(0);
    arrays(4, pica_topology_list);  // generation 1 tags vertices 0-3
    pica_draw_set_generation(0xFFFFFFFF);
    arrays(4, pica_topology_list);
    EXPECT_EQ(pica_draw_list().generation, 1u);
    EXPECT_EQ(pica_draw_list().unique, 4u) << "tags of the old generation 1 were cleared";
    EXPECT_EQ(g_tris, (std::vector<Tri>{{0, 1, 2}, {0, 1, 2}}));
}

TEST_F(Draw, TheGpuShadesWhenTheRendererCanDrawAtOnceElseTheCpuDoes) {
    use_test_renderer();
    struct Row {
        int gpu_vs, ready;
        // Either answer being 0 is enough to move the shading to the CPU. The renderer is handed
        // the draw in all three rows, with the same unique count and indices; only the vertex
        // pointer differs.
        bool want_shaded;
    } rows[] = {{1, 1, false}, {1, 0, true}, {0, 1, true}};
    for (const Row& row : rows) {
        g_gpu_vs = row.gpu_vs;
        g_ready = row.ready;
        g_hw.clear();
        elements({2, 9, 4, 9}, false, pica_topology_strip);
        ASSERT_EQ(g_hw.size(), 1u);
        EXPECT_EQ(g_hw[0].shaded, row.want_shaded) << "gpu_vs " << row.gpu_vs << " ready " << row.ready;
        EXPECT_EQ(g_hw[0].unique, 3u);
        EXPECT_EQ(g_hw[0].count, 4u);
        EXPECT_EQ(g_hw[0].topology, u32(pica_topology_strip));
        EXPECT_EQ(g_hw[0].index, (std::vector<u32>{2, 9, 4, 9}));
    }
    EXPECT_TRUE(g_tris.empty()) << "the renderer draws, not the software rasteriser";
    // The renderer gets draws of fewer than three vertices unchanged.
    g_hw.clear();
    arrays(2, pica_topology_strip);
    EXPECT_EQ(g_hw.size(), 1u);
}

TEST_F(Draw, TheDebugSkipsCountTheDrawsOfEachGameFrame) {
    plat::env_set("VXN_SKIP", "1-2");
    // Makes four draws and returns the numbers of those that reached the rasteriser. The range
    // "1-2" includes both ends and counts from 0, so 0 and 3 remain.
    auto drawn = [] {
        std::vector<int> out;
        for (int d = 0; d < 4; d++) {
            g_tris.clear();
            arrays(3, pica_topology_list);
            if (!g_tris.empty()) out.push_back(d);
        }
        return out;
    };
    EXPECT_EQ(drawn(), (std::vector<int>{0, 3}));
    // Without a new frame the next four draws would be numbers 4 to 7, outside the range, and all
    // would be drawn.
    gsp_frame_stats.frames.fetch_add(1);
    EXPECT_EQ(drawn(), (std::vector<int>{0, 3})) << "the count starts again with the frame";

    plat::env_set("VXN_SKIP_TEX", "abc");
    plat::env_unset("VXN_SKIP");
    // Earlier draws in this test ran with the old switches, so the reset comes after the change.
    // It leaves the recorder installed, as the begin counted below shows.
    pica_draw_test_reset();
    g_begins = 0;
    // The switch is read as hexadecimal and compared with this register; a value one higher is
    // drawn.
    pica_regs.reg[0x085] = 0xABC;
    arrays(3, pica_topology_list);
    EXPECT_EQ(g_begins, 0);
    pica_regs.reg[0x085] = 0xABD;
    arrays(3, pica_topology_list);
    EXPECT_EQ(g_begins, 1);
}

TEST_F(Draw, TheSkipDumpDrawsTheRangeAndMarksItInItsFrame) {
    plat::env_set("VXN_SKIP", "1");
    plat::env_set("VXN_SKIP_DUMP", "5");
    // Frame 4 is not the frame to dump: its draw 1 is in the range, yet is neither skipped nor
    // marked.
    gsp_frame_stats.frames.store(4);
    arrays(3, pica_topology_list);
    arrays(3, pica_topology_list);
    EXPECT_EQ(pica_draw_dump_marked(), 0);
    EXPECT_EQ(g_begins, 2) << "not skipped in any frame";
    gsp_frame_stats.frames.store(5);
    testing::internal::CaptureStderr();
    arrays(3, pica_topology_list);
    // The mark tells of the latest draw only, so it is checked after each one: 0 for draw 0, 1 for
    // draw 1, and 0 again for draw 2.
    EXPECT_EQ(pica_draw_dump_marked(), 0);
    arrays(3, pica_topology_list);
    EXPECT_EQ(pica_draw_dump_marked(), 1);
    arrays(3, pica_topology_list);
    EXPECT_EQ(pica_draw_dump_marked(), 0);
    // The marked draw is dumped by the draw debugging, after its line.
    const std::string out = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches at the start only, so the marker must be the first output. The
    // two checks after it make sure that neither line comes a second time.
    EXPECT_EQ(out.rfind("skipdump: frame 5 draw 1\ndrawdbg: n=3 topo=0 ", 0), 0u) << out;
    EXPECT_EQ(out.find("skipdump:", 1), std::string::npos) << out;
    EXPECT_EQ(out.find("drawdbg:", out.find("drawdbg:") + 1), std::string::npos) << out;
}

TEST_F(Draw, AGeometryShaderDrawIsCountedAndDrawnWithOneTraceLine) {
    plat::env_set("VXN_VK_TRACE", "1");
    pica_regs.reg[0x229] = 0x102;
    testing::internal::CaptureStderr();
    arrays(3, pica_topology_shader);
    arrays(3, pica_topology_shader);
    // Two draws give one line, while the counter below goes up for both. Three vertices each,
    // taken as a list, make the two triangles.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sw: geometry-shader draw: 0x229=00000102 topo=3 n=3\n");
    EXPECT_EQ(pica_gs_draw_count(), 2u);
    EXPECT_EQ(g_tris.size(), 2u);
}

// ---- The full-view layer test, on the top screen's viewport with the game
// view active.

class Layer : public Draw {
protected:
    // The base SetUp has to run first, as it resets the modules and fills the registers these
    // lines add to. The viewport registers take 24-bit floats, hence the conversion; the half
    // sizes 120 and 200 stand for 240 by 400.
    void SetUp() override {
        Draw::SetUp();
        g_view_active = 1;
        pica_regs.reg[pica_reg_viewport_half_w] = pica_f32_to_f24(120);
        pica_regs.reg[pica_reg_viewport_half_h] = pica_f32_to_f24(200);
    }
    void TearDown() override {
        g_view_active = 0;
        Draw::TearDown();
    }
    // Writes the whole register: bit 0 carries the depth test and the other bits become 0.
    static void depth_test(bool on) { pica_regs.reg[pica_reg_depth_colour_mask] = on ? 1 : 0; }
    // A quad of four corners at x, y = +-h times w, each with its w.
    static void quad(f32 h, const f32 w[4]) {
        positions({{{-h * w[0], -h * w[0], 0, w[0]}},
                   {{h * w[1], -h * w[1], 0, w[1]}},
                   {{-h * w[2], h * w[2], 0, w[2]}},
                   {{h * w[3], h * w[3], 0, w[3]}}});
        arrays(4, pica_topology_strip);
    }
    // n vertices about the centre at radius 0.5 (of the screen), w from w0
    // rising to w1.
    static void ring(u32 n, f32 w0, f32 w1, f32 shift = 0) {
        std::vector<PicaVec4> v(n);
        for (u32 i = 0; i < n; i++) {
            const f32 a = 6.2831853f * f32(i) / f32(n);
            const f32 w = w0 + (w1 - w0) * f32(i) / f32(n - 1);
            v[i] = {{(0.5f * std::cos(a) + shift) * w, 0.5f * std::sin(a) * w, 0, w}};
        }
        positions(v);
        arrays(n, pica_topology_list);
    }
};

TEST_F(Layer, AFlatScreenCoveringQuadWithDepthTestIsLaidAcrossTheView) {
    depth_test(true);
    const f32 flat[4] = {1, 1, 1, 1};
    testing::internal::CaptureStderr();
    quad(1, flat);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica: a flat quad over the whole top screen with depth test (x -1.00..1.00 y -1.00..1.00, 4 vertices): "
              "laid across the view\n");
    EXPECT_EQ(pica_draw_full_view(), 1);
    EXPECT_EQ(pica_draw_full_view_scale(), 1.0f);
    EXPECT_EQ(g_tris.size(), 2u) << "and drawn";

    // The corners are still at +-1 after the division by w; only the spread of w separates this
    // quad from the flat one.
    const f32 leaning[4] = {1, 1.05f, 1, 1.05f};
    quad(1, leaning);
    EXPECT_EQ(pica_draw_full_view(), 0) << "w varying by 5 %: the normal path";

    g_view_active = 0;
    quad(1, flat);
    EXPECT_EQ(pica_draw_full_view(), 0) << "only while the game view is active";
}

TEST_F(Layer, ACentredHalfSizeQuadWithoutDepthTestIsStretchedTwice) {
    depth_test(false);
    // Sets c0 to a value that does not rule the layer out, so that the size and the flat w decide.
    // The scale of 2 is 1 / 0.5.
    pica_shader.uniforms[0] = {{1, 0, 0, 0}};
    const f32 flat[4] = {2, 2, 2, 2};
    testing::internal::CaptureStderr();
    quad(0.5f, flat);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica: a flat quad over the camera's whole picture, 0.500 of the screen (4 vertices, no depth test): "
              "stretched across the view\n");
    EXPECT_EQ(pica_draw_full_view(), 1);
    EXPECT_EQ(pica_draw_full_view_scale(), 2.0f);

    // A c0 of (0, 0, z > 0, 0) without depth test is never a layer.
    pica_shader.uniforms[0] = {{0, 0, 0.5f, 0}};
    quad(0.5f, flat);
    EXPECT_EQ(pica_draw_full_view(), 0);
    // Nor a draw on another viewport.
    pica_shader.uniforms[0] = {{1, 0, 0, 0}};
    // 160 in place of 200 is the only change from the draw that was recognised.
    pica_regs.reg[pica_reg_viewport_half_h] = pica_f32_to_f24(160);
    quad(0.5f, flat);
    EXPECT_EQ(pica_draw_full_view(), 0);
}

TEST_F(Layer, TheMemoSkipsALayerThatFailedAndKeepsOneThatWasRecognised) {
    // Draws the layer test turns down go to the GPU path: nothing shades them.
    use_test_renderer();
    depth_test(true);
    ring(32, 1, 2);  // w doubling: no layer
    EXPECT_EQ(pica_draw_full_view(), 0);
    const PicaDrawList& l = pica_draw_list();
    // Vertex 0 lies at angle 0 with w 1, so its x is 0.5. In the shifted ring it would be 10.5,
    // and l refers to the same list after the next draw, so shading it again would change slot 0.
    const f32 first = l.shaded[0].pos[0];
    ring(32, 1, 2, 10);  // moved: a vertex shaded again would show it
    EXPECT_EQ(l.shaded[0].pos[0], first) << "the memo ruled it out before any vertex was shaded";
    EXPECT_FALSE(g_hw.back().shaded);

    // Another draw (another texture): recognised, then a failure, then
    // recognised again; the memo never rules it out.
    pica_regs.reg[0x085] = 0x1234;
    testing::internal::CaptureStderr();
    // A w rising by 20 % passes for this ring of 32 vertices as a curved layer, though 5 % was too
    // much for the quad of four.
    ring(32, 1, 1.2f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "pica: a curved layer about the camera, 0.500 of the screen (32 vertices): 2.00 times larger, "
              "across the view\n");
    EXPECT_EQ(pica_draw_full_view(), 1);
    EXPECT_NEAR(pica_draw_full_view_scale(), 2.0f, 1e-5);
    // The renderer could shade this draw itself, but a recognised layer is handed over with
    // vertices shaded on the CPU.
    EXPECT_TRUE(g_hw.back().shaded);
    // The same shape that got the first draw ruled out for good. Here a success came before it, so
    // the next good ring is tested again and recognised.
    ring(32, 1, 2);
    EXPECT_EQ(pica_draw_full_view(), 0);
    ring(32, 1, 1.2f);
    EXPECT_EQ(pica_draw_full_view(), 1);
}

TEST_F(Layer, TheCameraZoomScalesACurvedLayer) {
    // Replaces the view calls from SetUp, whose zoom entry is null, with ones that report an
    // active view and a zoom of 1.5.
    pica_draw_set_view_calls({[] { return 1; }, nullptr, [] { return 1.5f; }});
    depth_test(true);
    ring(16, 1, 1.1f);
    EXPECT_EQ(pica_draw_full_view(), 1);
    // The radius is the 0.5 that gave a scale of 2 in the test before. With the zoom call present
    // the result is the zoom itself, neither 2 nor 2 times 1.5.
    EXPECT_EQ(pica_draw_full_view_scale(), 1.5f);
}
