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
#include "render_vk/draw.h"
#include "render_vk/pipelines/table.h"
#include "render_vk/pipelines/translated.h"
#include "render_vk/targets/record.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "render_vk/textures/cache.h"
#include "soft/hw_draw_compare.h"
#include "test_support.h"
#include "vs_cases.h"

namespace {

using namespace sw_fixtures;
using namespace hw_draw;

void vk_forget() {
    pica_vk_wait_idle();
    pica_vk_targets_empty();
    pica_vk_textures_resync();
}

void vk_finish() {
    pica_vk_end_batch();
    pica_vk_flush(colour_va, colour_va + bytes);
}

const Renderer vulkan = {"vk", pica_vk_draw, vk_forget, vk_finish};

void draw_vertices(const std::vector<PicaVertex>& v, u32 topology, bool gpu) {
    hw_draw::draw_vertices(vulkan, v, topology, gpu);
}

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

    // gpu: through the GPU path, which counted must count (the interpreter's
    // count when null).
    void every_fixture(bool gpu, std::atomic<u64>* counted = nullptr) {
        u32 skipped_before = 0;
        for (const Fixture& f : fixtures()) {
            // The pipelines draw logic operations as copies.
            if (std::string(f.name) == "logic_ops") continue;
            const u64 collected = pica_vk_draw_stats.collected.load();
            check_fixture(vulkan, f, gpu, TDW_GOLDEN_DIR);
            EXPECT_GT(pica_vk_draw_stats.collected.load(), collected) << f.name;
            skipped_before = u32(pica_vk_draw_stats.skipped.load());
        }
        for (const LiveScene& scene : live_scenes) check_live_scene(vulkan, scene, gpu);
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

// One combiner stage whose alpha takes all three operands, each of its own
// kind: (1 - primary alpha) x constant alpha + (1 - primary red), in
// multiply-add; the stages after it pass it on. Its picture's alpha is the
// rasteriser's only when the pipeline is made with every operand of the
// stage.
template <u32 S>
void alpha_three_operands(u32* r) {
    const u32 base = S < 4 ? 0x0C0 + 8 * S : 0x0F0 + 8 * (S - 4);
    r[base] = 0xE << 20;              // alpha sources: primary, constant, primary
    r[base + 1] = 1 << 12 | 3 << 20;  // alpha operands: 1 - alpha, alpha, 1 - red
    r[base + 2] = 8 << 16;            // colour replace, alpha multiply-add
    r[base + 3] = 0x40C08020;         // the constant, alpha 0x40
    r[base + 4] = 0;
}
const LiveScene combiner_scenes[] = {
    {"stage 0 alpha from three operands", alpha_three_operands<0>},
    {"stage 1 alpha from three operands", alpha_three_operands<1>},
    {"stage 2 alpha from three operands", alpha_three_operands<2>},
    {"stage 3 alpha from three operands", alpha_three_operands<3>},
    {"stage 4 alpha from three operands", alpha_three_operands<4>},
    {"stage 5 alpha from three operands", alpha_three_operands<5>},
};

TEST_F(PicaVkDrawTest, EachCombinerStagesAlphaFromThreeOperandsAsTheRasteriserDrawsIt) {
    start_at(1);
    for (bool gpu : {false, true}) {
        SCOPED_TRACE(gpu ? "GPU-shaded" : "CPU-shaded");
        for (const LiveScene& scene : combiner_scenes) check_live_scene(vulkan, scene, gpu);
    }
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
