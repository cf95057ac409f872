// The Vulkan draw on a started renderer (lavapipe): the software
// rasteriser's register-write fixtures drawn through it, their colour
// buffers written back into guest memory and held against the rasteriser's
// recorded pictures within 2 per channel away from edges, with vertices
// shaded on the CPU and by the GPU interpreter, at scale 1 and 3; the
// uniform blocks placed once per batch; a draw that does not fit going to
// the next batch, one that fits no batch dropped with its line.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "golden_support.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "render_vk/pica_vk_pipeline.h"
#include "render_vk/vk_draw.h"
#include "render_vk/vk_record.h"
#include "render_vk/vk_targets.h"
#include "render_vk/vk_textures.h"
#include "render_vk/vk_writeback.h"
#include "render_vk/vsgen_modules.h"
#include "soft/sw_fixtures.h"
#include "vk_test_support.h"
#include "vs_cases.h"

namespace {

using namespace sw_fixtures;

constexpr u32 attr_pa = 0x20200000, attr_va = attr_pa - 0x0C000000;  // FCRAM
constexpr u32 attr_vectors = 7;

// The vertex as the pass-through program's seven input attributes.
void put_attributes(const std::vector<PicaVertex>& v) {
    const u32 bytes = u32(v.size()) * attr_vectors * 16;
    guest_mem_commit(attr_va, bytes);
    f32* out = reinterpret_cast<f32*>(guest_mem_range(attr_va, bytes));
    ASSERT_NE(out, nullptr);
    for (const PicaVertex& p : v) {
        const f32 a[attr_vectors][4] = {
            {p.pos[0], p.pos[1], p.pos[2], p.pos[3]},
            {p.colour[0], p.colour[1], p.colour[2], p.colour[3]},
            {p.tc0[0], p.tc0[1], p.tc0_w, 0},
            {p.tc1[0], p.tc1[1], 0, 0},
            {p.tc2[0], p.tc2[1], 0, 0},
            {p.quat[0], p.quat[1], p.quat[2], p.quat[3]},
            {p.view[0], p.view[1], p.view[2], 0},
        };
        std::memcpy(out, a, sizeof a);
        out += attr_vectors * 4;
    }
}

// The program o0-o6 = v0-v6 with its loader and output map, beside the
// fixture's registers.
void put_pass_through_program() {
    using namespace vs_cases;
    u32 program[attr_vectors + 1];
    for (u32 i = 0; i < attr_vectors; i++) program[i] = arith(MOV, o(i), v(i), 0, 0);
    program[attr_vectors] = flow(END);
    const u32 descriptor = desc("xyzw");
    // A new generation only when the program changes, as its uploads make.
    if (std::memcmp(pica_shader.program, program, sizeof program) != 0 || pica_shader.descriptors[0] != descriptor) {
        std::memset(pica_shader.program, 0, sizeof pica_shader.program);
        std::memcpy(pica_shader.program, program, sizeof program);
        pica_shader.descriptors[0] = descriptor;
        pica_shader.generation++;
    }
    u32* r = pica_regs.reg;
    r[0x200] = attr_pa / 8;
    r[0x201] = 0x0FFFFFFF;  // seven float x 4 attributes
    r[0x202] = (attr_vectors - 1) << 28;
    r[0x203] = 0;
    r[0x204] = 0x06543210;
    r[0x205] = (attr_vectors * 16) << 16 | attr_vectors << 28;
    r[pica_reg_bool_uniforms] = 0;
    r[pica_reg_vs_entry] = 0x7FFF0000;
    r[pica_reg_vs_input_map_low] = 0x76543210;
    r[pica_reg_vs_input_map_high] = 0xFEDCBA98;
    r[pica_reg_vs_output_mask] = 0x7F;
    r[pica_reg_output_count] = 7;
    const u32 map[7] = {0x03020100, 0x0B0A0908, 0x1F100D0C, 0x1F1F0F0E, 0x1F1F1716, 0x07060504, 0x1F141312};
    for (u32 i = 0; i < 7; i++) r[0x050 + i] = map[i];
}

Player* g_player = nullptr;
size_t g_next_draw = 0;
bool g_gpu_path = false;

// Hands vertices to the draw: shaded (the CPU path) or as attributes the
// GPU interpreter shades.
void draw_vertices(const std::vector<PicaVertex>& v, u32 topology, bool gpu) {
    const u32 n = u32(v.size());
    std::vector<u32> ids(n);
    for (u32 i = 0; i < n; i++) ids[i] = i;
    if (gpu) {
        put_attributes(v);
        put_pass_through_program();
        pica_vk_draw(nullptr, ids.data(), ids.data(), n, ids.data(), n, topology);
    } else {
        pica_vk_draw(v.data(), ids.data(), ids.data(), n, ids.data(), n, topology);
    }
}

void draw_from_fixture(int) {
    ASSERT_LT(g_next_draw, g_player->draws.size());
    const std::vector<PicaVertex>& v = g_player->draws[g_next_draw++];
    draw_vertices(v, (pica_regs.reg[pica_reg_topology] >> 8) & 3, g_gpu_path);
}

// The colour buffer upright as R, G, B, A bytes (R lowest).
std::vector<u32> colour_picture() {
    std::vector<u32> c = upright(colour_va);
    for (u32& p : c) p = __builtin_bswap32(p);
    return c;
}

int channel_difference(u32 a, u32 b) {
    int d = 0;
    for (int k = 0; k < 4; k++) d = std::max(d, std::abs(int((a >> (8 * k)) & 0xFF) - int((b >> (8 * k)) & 0xFF)));
    return d;
}

// Pixels beside a step of more than 32 in either picture: an edge.
std::vector<bool> edges(const std::vector<u32>& a, const std::vector<u32>& b) {
    std::vector<bool> e(size * size, false);
    for (u32 y = 0; y < size; y++)
        for (u32 x = 0; x < size; x++)
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const i32 nx = i32(x) + dx, ny = i32(y) + dy;
                    if (nx < 0 || ny < 0 || nx >= i32(size) || ny >= i32(size)) continue;
                    const u32 i = y * size + x, j = u32(ny) * size + u32(nx);
                    if (channel_difference(a[i], a[j]) > 32 || channel_difference(b[i], b[j]) > 32) e[i] = true;
                }
    return e;
}

// "" when every pixel away from edges is within 2 per channel, else where
// they differ; *compared counts those pixels.
std::string near(const std::vector<u32>& got, const std::vector<u32>& want, u32* compared) {
    const std::vector<bool> e = edges(got, want);
    u32 bad = 0;
    std::string first;
    *compared = 0;
    for (u32 i = 0; i < size * size; i++) {
        if (e[i]) continue;
        ++*compared;
        if (channel_difference(got[i], want[i]) > 2 && bad++ == 0) {
            char text[96];
            std::snprintf(text, sizeof text, "(%u, row %u from the top): %08x against %08x", i % size, i / size, got[i],
                          want[i]);
            first = text;
        }
    }
    return bad ? std::to_string(bad) + " pixels away from edges differ by more than 2, the first at " + first : "";
}

// ---- Fog and lighting against the rasteriser drawing the same now

// The lighting tables as ramps of four shapes (each entry's difference the
// step to the next) and a falling fog table.
void ramp_tables() {
    for (u32 t = 0; t < pica_light_table_count; t++) {
        for (u32 i = 0; i < 256; i++) {
            auto f = [&](u32 k) {
                const f32 x = f32(k) / 255.0f;
                return t % 4 == 0 ? x : t % 4 == 1 ? x * x : t % 4 == 2 ? 1 - 0.5f * x : 0.25f + 0.5f * x;
            };
            const u32 value = u32(std::lround(f(i) * 4095));
            const f32 diff = (f(std::min(i + 1, 255u)) - f(i)) * 2047;
            const u32 mag = std::min(u32(std::lround(std::fabs(diff))), 2047u);
            pica_tables.lighting[t][i] = value | mag << 12 | (diff < 0 ? 1u << 23 : 0);
        }
    }
    for (u32 i = 0; i < 128; i++) pica_tables.fog[i] = (2047 - i * 16) << 13 | (u32(-16) & 0x1FFF);
    pica_tables.generation++;
}

// The full target as two triangles with depths, quaternions and view
// vectors that vary across it.
std::vector<PicaVertex> shaded_quad() {
    PicaVertex c[4] = {at(0, 0, 0.1f, 0.9f, 0.1f, 0.2f, 1.0f), at(64, 0, 0.5f, 0.2f, 0.8f, 0.3f, 0.75f),
                       at(64, 64, 0.9f, 0.1f, 0.3f, 0.9f, 0.5f), at(0, 64, 0.5f, 0.6f, 0.6f, 0.6f, 0.25f)};
    const f32 q[4][4] = {{0.3f, 0, 0, 0.95f}, {0, 0.3f, 0, 0.95f}, {-0.2f, -0.2f, 0, 0.96f}, {0, 0, 0.1f, 1}};
    for (int i = 0; i < 4; i++) {
        for (int k = 0; k < 4; k++) c[i].quat[k] = q[i][k];
        c[i].view[0] = 0.2f * f32(i) - 0.3f;
        c[i].view[1] = 0.1f;
        c[i].view[2] = 2.0f;
    }
    return {c[0], c[1], c[2], c[0], c[2], c[3]};
}

// Light 0: colours, a position in float16, spot (0, 1, 0), distance bias
// 1/16 and scale 1/4.
void light0(u32* r) {
    u32* l = &r[0x140];
    l[0] = 0x30u << 20 | 0x18u << 10 | 0x10;
    l[1] = 0x10u << 20 | 0x28u << 10 | 0x20;
    l[2] = 0x48u << 20 | 0x38u << 10 | 0x28;
    l[3] = 0x08u << 20 | 0x04u << 10 | 0x0C;
    l[4] = 0x3800 | 0x3800u << 16;  // x 0.5, y 0.5
    l[5] = 0x3C00;                  // z 1
    l[6] = 0x07FF0000;
    l[9] = 0;
    l[0xA] = 0x3B000;
    l[0xB] = 0x3D000;
}

struct LiveScene {
    const char* name;
    void (*regs)(u32* r);
};
const LiveScene live_scenes[] = {
    {"fog", [](u32* r) { r[0x0E0] = 5, r[0x0E1] = 0x00C08040; }},
    {"fog with the flip bit", [](u32* r) { r[0x0E0] = 0x00010005, r[0x0E1] = 0x002080F0; }},
    {"one light with distance attenuation and spot",
     [](u32* r) {
         r[0x08F] = 1;
         r[0x1C0] = 0x02008020;
         r[0x1C2] = 0;
         r[0x1C3] = 0x00000040;
         r[0x1D1] = 0x2000012;
         light0(r);
         r[0x0C0] = 0x00120012;  // stage 0: primary plus secondary lighting colour
         r[0x0C2] = 0x00020002;
     }},
};

class PicaVkDrawTest : public PicaVkDeviceTest {
protected:
    void SetUp() override {
        PicaVkDeviceTest::SetUp();
        if (IsSkipped()) return;
        std::memset(&pica_tables, 0, sizeof pica_tables);
        pica_list_test_reset();
        plain_regs(&pica_regs);
        pica_vk_draw_forget_for_test();
        plat::env_set("VXN_VK_NO_VSGEN", "1");  // the GPU path is the interpreter's
    }
    void TearDown() override {
        plat::env_unset("VXN_VK_NO_VSGEN");
        pica_hw_set_scale(1, 1);
        PicaVkDeviceTest::TearDown();
    }
    void start_at(int scale) {
        pica_hw_set_scale(scale, 1);
        ASSERT_EQ(start_quiet(), 0);
        if (started) vsgen_modules_reset_for_test(pica_vk_dev.dev);
    }

    // Plays a fixture through the Vulkan draw and gives the colour buffer
    // written back into guest memory.
    std::vector<u32> play(const Fixture& f, bool gpu) {
        Player player;
        f.play(player);
        pica_vk_wait_idle();
        pica_vk_targets_empty();
        pica_vk_textures_resync();
        clear(0, 0);
        guest_mem_mark_all_written();
        std::memset(&pica_regs, 0, sizeof pica_regs);
        pica_list_test_reset();
        PicaCalls calls{};
        calls.draw = draw_from_fixture;
        pica_set_calls(calls);
        g_player = &player;
        g_next_draw = 0;
        g_gpu_path = gpu;
        pica_test::guest_write_list(list_va, player.list);
        pica_run_list(nullptr, list_va, player.list.bytes());
        pica_set_calls(PicaCalls{});
        EXPECT_EQ(g_next_draw, player.draws.size()) << f.name;
        pica_vk_end_batch();
        pica_vk_flush(colour_va, colour_va + bytes);
        return colour_picture();
    }

    // gpu: through the GPU path, which counted must count (the interpreter's
    // count when null).
    void every_fixture(bool gpu, std::atomic<u64>* counted = nullptr) {
        u32 skipped_before = 0;
        for (const Fixture& f : fixtures()) {
            // The pipelines draw logic operations as copies.
            if (std::string(f.name) == "logic_ops") continue;
            const u64 collected = pica_vk_draw_stats.collected.load();
            const std::vector<u32> got = play(f, gpu);
            std::vector<u32> want;
            const std::string path = std::string(TDW_GOLDEN_DIR) + "/sw_" + f.name + "_colour.png";
            ASSERT_TRUE(golden_read_png(path, &want, size, size)) << path;
            u32 compared = 0;
            const std::string diff = near(got, want, &compared);
            EXPECT_EQ(diff, "") << f.name;
            EXPECT_GT(compared, size * size / 4) << f.name << ": most of the picture is compared";
            if (!diff.empty()) {
                const std::string seen = std::string("vk_") + f.name + (gpu ? "_gpu" : "_cpu") + ".png";
                golden_write_png(seen, got, size, size);
                std::printf("%s: the Vulkan picture is %s\n", f.name, seen.c_str());
            }
            EXPECT_GT(pica_vk_draw_stats.collected.load(), collected) << f.name;
            skipped_before = u32(pica_vk_draw_stats.skipped.load());
        }
        for (const LiveScene& scene : live_scenes) {
            ramp_tables();
            const std::vector<PicaVertex> v = shaded_quad();
            PicaRegs r;
            plain_regs(&r);
            scene.regs(r.reg);
            // The rasteriser's picture, then the same draw through Vulkan.
            pica_vk_wait_idle();
            pica_vk_targets_empty();
            clear(0, 0);
            draw_list(r, v);
            sw_draw_flush();
            const std::vector<u32> want = colour_picture();
            clear(0, 0);
            guest_mem_mark_all_written();
            pica_regs = r;
            draw_vertices(v, 0, gpu);
            pica_vk_end_batch();
            pica_vk_flush(colour_va, colour_va + bytes);
            u32 compared = 0;
            EXPECT_EQ(near(colour_picture(), want, &compared), "") << scene.name;
            EXPECT_GT(compared, size * size / 2) << scene.name;
            EXPECT_NE(want[32 * size + 32] & 0xFFFFFF, 0u) << scene.name << ": the scene draws";
        }
        EXPECT_EQ(skipped_before, 0u) << "no draw left out for want of a pipeline or target";
        if (gpu) {
            EXPECT_EQ(pica_vk_draw_stats.cpu_shaded.load(), 0u);
            EXPECT_GT((counted ? counted : &pica_vk_draw_stats.interpreted)->load(), 0u);
        } else {
            EXPECT_EQ(pica_vk_draw_stats.interpreted.load(), 0u);
        }
    }
};

TEST_F(PicaVkDrawTest, TheRasterisersFixturesWithVerticesShadedOnTheCpu) {
    start_at(1);
    every_fixture(false);
}

TEST_F(PicaVkDrawTest, TheRasterisersFixturesWithVerticesShadedByTheGpuInterpreter) {
    start_at(1);
    every_fixture(true);
}

TEST_F(PicaVkDrawTest, TheRasterisersFixturesAtScale3WrittenBackAtTheGuestsSize) {
    start_at(3);
    ASSERT_EQ(pica_vk_scale, 3);
    every_fixture(false);
}

TEST_F(PicaVkDrawTest, TheRasterisersFixturesAtScale3ShadedByTheGpuInterpreter) {
    start_at(3);
    every_fixture(true);
}

// The translated program (compiled at once, its pipelines too) with the
// guest's attribute bytes as they are, then with the CPU fetch.
TEST_F(PicaVkDrawTest, TheRasterisersFixturesThroughTheTranslatedProgramWithRawAndCpuFetch) {
    plat::env_unset("VXN_VK_NO_VSGEN");
    plat::env_set("VXN_VSGEN_SYNC", "1");
    plat::env_set("VXN_VK_SYNC_PIPES", "1");
    start_at(1);
    pica_vk_draw_forget_for_test();
    pica_vk_key_forget_for_test();
    if (!vsgen_shaderc_ready() && (vsgen_module_vulkan(pica_vk_dev.dev), !vsgen_shaderc_ready())) {
        plat::env_unset("VXN_VSGEN_SYNC");
        plat::env_unset("VXN_VK_SYNC_PIPES");
        GTEST_SKIP() << "no shaderc";
    }
    every_fixture(true, &pica_vk_draw_stats.raw_fetches);
    EXPECT_EQ(pica_vk_draw_stats.interpreted.load(), 0u);
    EXPECT_EQ(pica_vk_draw_stats.cpu_fetches.load(), 0u);
    plat::env_set("VXN_VK_CPU_FETCH", "1");
    pica_vk_draw_forget_for_test();
    every_fixture(true, &pica_vk_draw_stats.cpu_fetches);
    EXPECT_EQ(pica_vk_draw_stats.raw_fetches.load(), 0u);
    EXPECT_GT(pica_vk_draw_stats.translated.load(), 0u);
    plat::env_unset("VXN_VK_CPU_FETCH");
    plat::env_unset("VXN_VSGEN_SYNC");
    plat::env_unset("VXN_VK_SYNC_PIPES");
}

// A triangle over the target's middle, vertex colour.
std::vector<PicaVertex> middle_triangle(u32 n = 3) {
    std::vector<PicaVertex> v = {at(8, 8, 0, 1, 0, 0, 1), at(56, 8, 0, 0, 1, 0, 1), at(32, 56, 0, 0, 0, 1, 1)};
    v.resize(n, v[0]);
    return v;
}

TEST_F(PicaVkDrawTest, TwoElementsBindTheTargetAndDrawNothing) {
    start_at(1);
    pica_vk_end_batch();
    draw_vertices(middle_triangle(2), 0, false);
    EXPECT_EQ(pica_vk_batch.open, 1);
    ASSERT_NE(pica_vk_colour_target, nullptr);
    EXPECT_EQ(pica_vk_colour_target->addr, colour_va);
    EXPECT_EQ(pica_vk_collected_draws(), 0u);
    EXPECT_EQ(pica_vk_draw_stats.collected.load(), 0u);
    draw_vertices(middle_triangle(3), 0, false);
    EXPECT_EQ(pica_vk_collected_draws(), 1u);
    pica_vk_end_batch();
}

TEST_F(PicaVkDrawTest, IdenticalBlocksArePlacedOncePerBatchAndAgainAfterItsEnd) {
    start_at(1);
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU-shaded" : "CPU-shaded");
        pica_vk_end_batch();
        pica_vk_draw_forget_for_test();
        plain_regs(&pica_regs);
        draw_vertices(middle_triangle(), 0, gpu);
        draw_vertices(middle_triangle(), 0, gpu);
        EXPECT_EQ(pica_vk_draw_stats.collected.load(), 2u);
        EXPECT_EQ(pica_vk_draw_stats.draw_blocks.load(), 1u);
        EXPECT_EQ(pica_vk_draw_stats.vs_blocks.load(), gpu ? 1u : 0u);
        EXPECT_EQ(pica_vk_draw_stats.lut_blocks.load(), 1u);
        EXPECT_EQ(pica_vk_draw_stats.prog_blocks.load(), gpu ? 1u : 0u);
        // Another combiner constant: another Draw block, the same VsDraw.
        pica_regs.reg[0x0C3] = 0x12345678;
        draw_vertices(middle_triangle(), 0, gpu);
        EXPECT_EQ(pica_vk_draw_stats.draw_blocks.load(), 2u);
        EXPECT_EQ(pica_vk_draw_stats.vs_blocks.load(), gpu ? 1u : 0u);
        // A uniform changed: another VsDraw block.
        pica_shader.uniforms[5].c[0] += 1;
        draw_vertices(middle_triangle(), 0, gpu);
        EXPECT_EQ(pica_vk_draw_stats.draw_blocks.load(), 2u);
        EXPECT_EQ(pica_vk_draw_stats.vs_blocks.load(), gpu ? 2u : 0u);
        // A new batch places the uniform blocks again; the table and
        // program blocks are kept while their words stay the same, even
        // when they were uploaded again (the generations moved).
        pica_vk_end_batch();
        pica_tables.generation++;
        pica_shader.generation++;
        draw_vertices(middle_triangle(), 0, gpu);
        EXPECT_EQ(pica_vk_draw_stats.draw_blocks.load(), 3u);
        EXPECT_EQ(pica_vk_draw_stats.vs_blocks.load(), gpu ? 3u : 0u);
        EXPECT_EQ(pica_vk_draw_stats.lut_blocks.load(), 1u);
        EXPECT_EQ(pica_vk_draw_stats.prog_blocks.load(), gpu ? 1u : 0u);
        // Other words: placed again, in the same batch too.
        pica_tables.fog[3] ^= 0x10;
        pica_tables.generation++;
        pica_shader.program[pica_program_words - 2] ^= 1;
        pica_shader.generation++;
        draw_vertices(middle_triangle(), 0, gpu);
        EXPECT_EQ(pica_vk_draw_stats.lut_blocks.load(), 2u);
        EXPECT_EQ(pica_vk_draw_stats.prog_blocks.load(), gpu ? 2u : 0u);
        pica_tables.fog[3] ^= 0x10;
        pica_tables.generation++;
        pica_shader.program[pica_program_words - 2] ^= 1;
        pica_shader.generation++;
        EXPECT_EQ(pica_vk_draw_stats.collected.load(), 6u);
    }
    pica_vk_end_batch();
}

// A kept slot is written again only once the batch that used it is known
// done: tables changing in every one of many batches in flight take new
// slots, then the batches' own stream buffers, never a slot still in use.
TEST_F(PicaVkDrawTest, KeptTableSlotsAreNotWrittenWhileTheirBatchesMayRun) {
    start_at(1);
    pica_vk_end_batch();
    pica_vk_wait_idle();
    pica_vk_draw_forget_for_test();
    plain_regs(&pica_regs);
    std::vector<int> slots;
    std::vector<u32> batches, dones;
    for (int i = 0; i < 11; i++) {
        pica_tables.fog[7] = u32(i + 1);
        pica_tables.generation++;
        draw_vertices(middle_triangle(), 0, false);
        slots.push_back(pica_vk_draw_lut_slot_for_test());
        batches.push_back(pica_vk_batch.number);
        dones.push_back(pica_vk_batch.done);
        pica_vk_end_batch();
    }
    for (int i = 0; i < 11; i++) {
        if (slots[i] < 0) continue;
        // No later batch took the same slot before this one was done: the
        // sets rotate, so at most 11 batches were ahead of the fence.
        for (int j = i + 1; j < 11; j++)
            if (slots[j] == slots[i]) EXPECT_LE(batches[i], dones[j]) << i << " " << j;
    }
    EXPECT_EQ(pica_vk_draw_stats.lut_blocks.load(), 11u);
    int kept = 0;
    for (int s : slots) kept += s >= 0;
    EXPECT_GE(kept, 8);
    pica_vk_wait_idle();
    // After the wait every slot is free again: the next change is kept.
    pica_tables.fog[7] = 99;
    pica_tables.generation++;
    draw_vertices(middle_triangle(), 0, false);
    EXPECT_GE(pica_vk_draw_lut_slot_for_test(), 0);
    pica_vk_end_batch();
    pica_tables.fog[7] = 0;
    pica_tables.generation++;
}

TEST_F(PicaVkDrawTest, ADrawThatDoesNotFitTheRoomLeftIsDrawnInTheNextBatch) {
    start_at(1);
    draw_vertices(middle_triangle(), 0, false);
    const u32 batch = pica_vk_batch.number;
    // Leave 8 bytes of the index stream: the next draw's 12 do not fit.
    StreamBuffer& s = pica_vk_batch.streams[stream_index];
    VkDeviceSize offset = 0;
    ASSERT_NE(pica_vk_stream_alloc(stream_index, s.size - s.pos - 8, 4, &offset), nullptr);
    testing::internal::CaptureStderr();
    draw_vertices(middle_triangle(), 0, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("dropped"), std::string::npos);
    EXPECT_EQ(pica_vk_batch.number, batch + 1);
    EXPECT_EQ(pica_vk_draw_stats.retried.load(), 1u);
    EXPECT_EQ(pica_vk_draw_stats.collected.load(), 2u);
    EXPECT_EQ(pica_vk_collected_draws(), 1u);  // the new batch's
    EXPECT_EQ(pica_vk_draw_stats.dropped_room.load(), 0u);
    // And it is drawn: the triangle's middle is in guest memory.
    pica_vk_end_batch();
    pica_vk_flush(colour_va, colour_va + bytes);
    EXPECT_EQ(rgba_at(32, 24) >> 24, 0xFFu);   // alpha 1
    EXPECT_GT(rgba_at(32, 24) & 0xFF, 0x20u);  // red from the first corner
}

TEST_F(PicaVkDrawTest, ADrawThatFitsNoBatchIsDroppedWithItsLineEachTime) {
    start_at(1);
    // 65,536 vertices of 88 bytes do not fit the 4 MiB vertex stream.
    std::vector<PicaVertex> many(65536, at(8, 8, 0, 1, 1, 1, 1));
    for (u32 i = 0; i < many.size(); i++) many[i].pos[0] += f32(i % 3) * 0.5f;
    for (int k = 0; k < 2; k++) {
        testing::internal::CaptureStderr();
        draw_vertices(many, 0, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: draw does not fit an empty batch, dropped\n");
    }
    EXPECT_EQ(pica_vk_draw_stats.dropped_room.load(), 2u);
    EXPECT_EQ(pica_vk_draw_stats.collected.load(), 0u);
    // The renderer goes on.
    draw_vertices(middle_triangle(), 0, false);
    EXPECT_EQ(pica_vk_draw_stats.collected.load(), 1u);
    pica_vk_end_batch();
}

}  // namespace

namespace {

TEST_F(PicaVkDrawTest, TheKickAsksForAFlushAtItsCountAndFlushesAtFourTimesIt) {
    plat::env_set("VXN_VK_KICK", "2");
    start_at(1);
    pica_vk_draw_forget_for_test();
    draw_vertices(middle_triangle(), 0, false);
    EXPECT_FALSE(pica_vk_batch.flush_wanted);
    draw_vertices(middle_triangle(), 0, false);
    EXPECT_TRUE(pica_vk_batch.flush_wanted);
    EXPECT_EQ(pica_vk_batch.pair, 0u);
    for (int i = 0; i < 6; i++) draw_vertices(middle_triangle(), 0, false);
    EXPECT_EQ(pica_vk_batch.pair, 1u) << "flushed at 8 draws";
    EXPECT_EQ(pica_vk_batch.draws_since_flush, 0u);
    EXPECT_FALSE(pica_vk_batch.flush_wanted);
    pica_vk_end_batch();
    plat::env_unset("VXN_VK_KICK");
}

u32 g_frame = 0;

TEST_F(PicaVkDrawTest, TheMsLogPrintsAFramesTopScreenDrawsAtTheNextFramesFirst) {
    plat::env_set("VXN_MSLOG", "1");
    start_at(1);
    pica_vk_draw_forget_for_test();
    PicaDrawGpuCalls calls{};
    calls.game_frame = [] { return g_frame; };
    pica_draw_set_gpu_calls(calls);
    g_frame = 7;
    testing::internal::CaptureStderr();
    draw_vertices(middle_triangle(), 0, false);  // not the top screen's viewport
    pica_regs.reg[pica_reg_viewport_half_w] = f24(120);
    pica_regs.reg[pica_reg_viewport_half_h] = f24(200);
    pica_regs.reg[pica_reg_vs_entry] = 0x7FFF0012;
    draw_vertices(middle_triangle(), 0, false);
    draw_vertices(middle_triangle(6), 0, false);
    const std::string quiet = testing::internal::GetCapturedStderr();
    g_frame = 8;
    testing::internal::CaptureStderr();
    draw_vertices(middle_triangle(), 0, false);
    const std::string said = testing::internal::GetCapturedStderr();
    pica_draw_set_gpu_calls(PicaDrawGpuCalls{});
    plat::env_unset("VXN_MSLOG");
    EXPECT_EQ(quiet.find("ms "), std::string::npos);
    EXPECT_NE(said.find("ms 7: 1.0000,1.0000,0.0000,0.0000/12/0/3/0 1.0000,1.0000,0.0000,0.0000/12/0/6/0\n"),
              std::string::npos)
        << said;
    pica_vk_end_batch();
}

}  // namespace

namespace {

// Random fragment, raster, scissor and viewport registers (the frame
// buffer's kept, texture units off) and random vertices: every draw is
// collected or skipped, nothing crashes and the validation layer stays
// silent (checked at the renderer's stop).
TEST_F(PicaVkDrawTest, RandomRegistersAndVerticesDrawOrAreSkippedCleanly) {
    start_at(1);
    u64 state = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return u32(state >> 17);
    };
    auto real = [&](f32 lo, f32 hi) { return lo + (hi - lo) * f32(next() % 10001) / 10000.0f; };
    for (int round = 0; round < 40; round++) {
        plain_regs(&pica_regs);
        u32* r = pica_regs.reg;
        for (u32 reg = 0x040; reg < 0x110; reg++)
            if (next() % 6 == 0) r[reg] = next() | next() << 15;
        r[0x080] = 0;  // texture units off
        for (u32 reg : {0x100u, 0x101u, 0x102u, 0x103u, 0x104u, 0x105u, 0x106u, 0x107u, 0x112u, 0x113u})
            if (next() % 2) r[reg] = next() | next() << 15;
        if (next() % 3 == 0) r[pica_reg_viewport_half_w] = next() & 0xFFFFFF;
        if (next() % 3 == 0) r[pica_reg_viewport_half_h] = next() & 0xFFFFFF;
        r[pica_reg_colour_format] = (next() % 5) << 16;
        r[pica_reg_depth_format] = next() % 4;
        std::vector<PicaVertex> v(3 + next() % 10);
        for (PicaVertex& p : v) {
            p = at(real(-40, 100), real(-40, 100), real(-0.5f, 1.5f), real(0, 1), real(0, 1), real(0, 1), real(0, 1),
                   next() % 8 == 0 ? real(-1, 1) : real(0.1f, 3));
            for (f32& q : p.quat) q = real(-1, 1);
        }
        draw_vertices(v, next() % 4, next() % 2 == 0);
        if (next() % 4 == 0) pica_vk_end_batch();
    }
    pica_vk_end_batch();
    pica_vk_flush(colour_va, colour_va + bytes);
    EXPECT_GT(pica_vk_draw_stats.collected.load(), 10u);
}

}  // namespace
