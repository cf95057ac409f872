// One sequence for both renderers: the Vulkan draw's game-view step
// (render_vk/view.*) runs its own copy of the per-draw sequence over the
// game view's answers, registered as the program registers them; the
// OpenGL draw asks embr_wide_adjust_draw. On every draw of the adaptation's
// and the placement's tables both give the same adjustment, the same drop
// and HUD clip (placement results 3 and 1), the same panel clamp, and the
// same copied vertices once the renderer has applied them; the HUD clip
// narrows the Vulkan scissor to the HUD area.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "render_vk/view.h"
#include "wide_fixture.h"

namespace {

// One row of the table. set_up puts the registers, uniforms and settings in place, then draw
// builds the shaded vertices, and placement is the result both renderers must reach. A null draw
// makes agree() pass null vertices and slots with a count of 0, so the copied-vertex comparison is
// left out for that row.
struct AgreeCase {
    const char* name;
    std::function<void(WideTest&)> set_up;
    std::function<ShadedDraw()> draw;  // null: GPU-shaded
    int placement;                     // what embr_wide_adjust_draw answers
};

// Registers the game view's functions with the Vulkan step for each test, so that agree() can put
// one draw through both sequences and compare their answers. The two sequences read the same
// global registers and view state, which a test has to set before it calls agree().
class AgreeTest : public WideTest {
protected:
    void SetUp() override {
        WideTest::SetUp();
        // The functions are matched to the calls by position, so this order has to follow the
        // order the struct declares them in.
        pica_vk_set_view_calls({embr_view_active, embr_wide_copy_scaled, embr_wide_copy_scale, embr_view_ui_scale,
                                embr_view_ui_offset, embr_view_hud_area, embr_wide_find_projection, embr_wide_factor,
                                embr_wide_panel_follow, embr_wide_is_ui_draw, embr_wide_place_ui,
                                embr_wide_apply_panel});
        pica_vk_view_forget_for_test();
    }
    void TearDown() override {
        // The calls are emptied before the base fixture goes down, so the Vulkan step does not
        // keep these functions registered for a later test in the same process.
        pica_vk_set_view_calls({});
        WideTest::TearDown();
    }

    // Both sequences on the draw as it stands; the Vulkan one first.
    void agree(const ShadedDraw* d, int placement) {
        const PicaVertex* v = d ? d->vertices.data() : nullptr;
        const u32* slots = d ? d->slots.data() : nullptr;
        const u32 n = d ? d->count() : 0;
        PicaVkView vk;
        // The Vulkan step answers only whether the draw is dropped (1) or kept (0), and everything
        // else comes back through vk. The OpenGL sequence answers with the placement number
        // itself, so the checks below translate: 3 must match a drop and 1 must match hud_clip,
        // while 0 and 2 show in neither.
        const int dropped = pica_vk_view_adjust(pica_regs.reg, v, slots, n, &vk);
        ViewAdjust gl;
        PanelClamp clamp;
        f32 term = 0;
        const int r = embr_wide_adjust_draw(v, slots, n, &term, &gl, &clamp);
        EXPECT_EQ(r, placement);
        EXPECT_EQ(dropped, r == 3 ? 1 : 0);
        // A dropped draw is not drawn, so its adjustment and clamp have no meaning to compare.
        if (dropped) return;
        EXPECT_EQ(vk.hud_clip, r == 1);
        // The numbers are compared exactly, without a tolerance: both sides have to do the same
        // arithmetic in the same order, as a rounding difference in the last bit fails here. This
        // holds for result 0 too, where a draw left alone must still leave equal values on both
        // sides.
        EXPECT_EQ(vk.scale_x, gl.scale_x);
        EXPECT_EQ(vk.scale_y, gl.scale_y);
        EXPECT_EQ(vk.offset_x, gl.offset_x);
        EXPECT_EQ(vk.offset_y, gl.offset_y);
        const PanelClamp& p = vk.panel;
        EXPECT_EQ(p.on, clamp.on);
        EXPECT_EQ(p.stretch, clamp.stretch);
        EXPECT_EQ(p.clamp, clamp.clamp);
        EXPECT_EQ(p.origin_x, clamp.origin_x);
        EXPECT_EQ(p.origin_y, clamp.origin_y);
        EXPECT_EQ(p.stretch_x, clamp.stretch_x);
        EXPECT_EQ(p.stretch_y, clamp.stretch_y);
        EXPECT_EQ(std::memcmp(p.tc_per_x, clamp.tc_per_x, sizeof p.tc_per_x), 0);
        EXPECT_EQ(std::memcmp(p.tc_per_y, clamp.tc_per_y, sizeof p.tc_per_y), 0);
        EXPECT_EQ(p.x_min, clamp.x_min);
        EXPECT_EQ(p.x_max, clamp.x_max);
        EXPECT_EQ(p.y_min, clamp.y_min);
        EXPECT_EQ(p.y_max, clamp.y_max);
        if (!d) return;
        // The copies as each renderer draws them: the clamp, then the view
        // adjustment (the OpenGL draw data's order).
        std::vector<PicaVertex> a(n), b(n);
        // The slots index the shaded vertices, so this unrolls the draw into one vertex per slot.
        // Both copies start out identical and the draw itself stays untouched.
        for (u32 k = 0; k < n; k++) a[k] = b[k] = d->vertices[d->slots[k]];
        // One call applies both the clamp and the adjustment on the Vulkan side; the OpenGL side's
        // two steps are spelled out below.
        pica_vk_view_apply(vk, a.data(), n);
        if (clamp.on) embr_wide_apply_panel(b.data(), n, &clamp);
        for (PicaVertex& q : b) {
            // The offset is multiplied by w because the division by w comes later. With x 1, w 2,
            // scale 0.5 and offset 0.25 this gives 1.0, and 1.0 / 2 = 0.5 is the same as 0.5 * 0.5
            // + 0.25.
            q.pos[0] = q.pos[0] * gl.scale_x + q.pos[3] * gl.offset_x;
            q.pos[1] = q.pos[1] * gl.scale_y + q.pos[3] * gl.offset_y;
        }
        // A comparison of bytes, stricter than one of values: 0 and -0 count as different here.
        EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(PicaVertex) * n), 0) << "the copied vertices";
    }
};

// A small quad toward one corner, 0.4 along each side. On its own it is placed as a HUD piece (1),
// so a row that expects 0 or 3 for it shows what its set-up changed.
ShadedDraw piece() {
    return quad(0.55f, 0.95f, 0.55f, 0.95f);
}

void world(WideTest&) {
    WideTest::depth_test(true);
}

// The set-ups ignore their argument, since the fixture's helpers are static and write global
// state. Several rows sit on either side of a limit: the quad to 0.98 spans 1.96 and gets 2, while
// the one to 0.97 spans 1.94 and gets 1. Where neighbours expect the same number, as with 8.0 and
// 7.99, only the compared scales and offsets can tell them apart.
const AgreeCase cases[] = {
    // The adaptation's table.
    {"rows 10, 11 and 13: the handheld's 5:3",
     [](WideTest&) {
         WideTest::depth_test(true);
         // The aspect is the ratio of the two rows' leading values: 1.5 / 0.9 = 1.667, which is
         // 5:3. The next row has 2.4 / 1.0 = 2.4.
         WideTest::uniform(10, 0, 1.5f, 0.1f, 0);
         WideTest::uniform(11, -0.9f, 0, 0, 0);
         WideTest::uniform(13, 0, 0, -1, 0);
     },
     nullptr, 0},
    {"widened to 2.4",
     [](WideTest&) {
         WideTest::depth_test(true);
         WideTest::uniform(10, 0, 2.4f, 0.1f, 0);
         WideTest::uniform(11, -1.0f, 0, 0, 0);
         WideTest::uniform(13, 0, 0, -1, 0);
     },
     [] { return quad(-0.5f, 0.5f, -1, 1); }, 0},
    {"row r + 1 with z 0.25",
     [](WideTest&) {
         WideTest::depth_test(true);
         WideTest::uniform(10, 0, 2.4f, 0.1f, 0);
         WideTest::uniform(11, -1.0f, 0, 0.25f, 0);
         WideTest::uniform(13, 0, 0, -1, 0);
     },
     nullptr, 0},
    {"a projection at row 0, the camera's row 3",
     [](WideTest&) {
         WideTest::depth_test(true);
         WideTest::aspect(2.4f);
         WideTest::projection(0, 2.0f, -0.9f);
     },
     [] { return quad(-0.5f, 0.5f, -1, 1); }, 0},
    {"P 8.0",
     [](WideTest&) {
         WideTest::depth_test(true);
         WideTest::projection(86, 8.0f);
     },
     nullptr, 0},
    {"P 7.99",
     [](WideTest&) {
         WideTest::depth_test(true);
         WideTest::projection(86, 7.99f);
     },
     nullptr, 0},
    {"P 1.5",
     [](WideTest&) {
         WideTest::depth_test(true);
         WideTest::projection(86, 1.5f);
     },
     nullptr, 0},
    {"a world draw in a 2.4 view",
     [](WideTest&) {
         WideTest::depth_test(true);
         WideTest::aspect(2.4f);
     },
     [] { return quad(-0.5f, 0.5f, -1, 1); }, 0},
    {"a world draw in a 1.5 view",
     [](WideTest&) {
         WideTest::depth_test(true);
         WideTest::aspect(1.5f);
     },
     nullptr, 0},
    {"the HUD within 16:9 at 2.4",
     [](WideTest&) {
         apply_settings([](EMBR::Settings& s) { s.hud_within_16_9 = true; });
         WideTest::aspect(2.4f);
     },
     piece, 1},
    {"the HUD within 16:9 at 1.7",
     [](WideTest&) {
         // 1.7 is narrower than 16:9 (1.778) and 2.4 is wider, yet both rows expect 1: the result
         // marks a HUD piece, whether or not the area is smaller than the view.
         apply_settings([](EMBR::Settings& s) { s.hud_within_16_9 = true; });
         WideTest::aspect(1.7f);
     },
     piece, 1},
    {"a world draw without a projection", world, [] { return quad(-0.5f, 0.5f, -1, 1); }, 0},
    {"a flat draw sampling 3 MiB into VRAM",
     [](WideTest&) {
         // Four MiB are committed first, so that the texture three MiB in lies within committed
         // memory.
         guest_mem_commit(vram_va, 0x400000);
         WideTest::texture0(16, 16, 0, 0x1234, 0, vram_va + 0x300000);
     },
     piece, 0},
    {"a flat draw of seven vertices", [](WideTest&) {}, [] { return corners(7, 0.5f, 0.9f, 0.5f, 0.9f); }, 1},
    {"a span of 1.96 is the whole axis", [](WideTest&) {}, [] { return quad(-0.98f, 0.98f, -0.98f, 0.98f); }, 2},
    {"a quad to 0.97", [](WideTest&) {}, [] { return quad(-0.97f, 0.97f, -0.97f, 0.97f); }, 1},
    {"shadow mode with depth test",
     [](WideTest&) {
         WideTest::depth_test(true);
         pica_regs.reg[0x100] = 3;
         WideTest::projection(86, 2.4f);
     },
     nullptr, 0},
    {"shadow mode without depth test: a candidate", [](WideTest&) { pica_regs.reg[0x100] = 3; }, piece, 1},
    {"a flat draw, not the interface, with a widened projection", [](WideTest&) { WideTest::projection(86, 2.4f); },
     [] {
         return quad(0.5f, 0.9f, 0.5f, 0.9f, {2, 2, 2, 2});
     },
     0},
    {"the view not active", [](WideTest&) { embr_view_set_active(0); }, piece, 0},
    // The placement's table.
    {"w 1.0 and 1.2", [](WideTest&) {},
     [] {
         // Unequal w across the corners gives 0, though the quad lies where others are placed as
         // HUD pieces.
         return quad(0.5f, 0.9f, 0.5f, 0.9f, {1.0f, 1.2f, 1.0f, 1.2f});
     },
     0},
    {"a tall panel from -1.2 to 0.9", [](WideTest&) { WideTest::aspect(2.4f); },
     [] { return quad(0.2f, 0.6f, -1.2f, 0.9f); }, 2},
    {"a tall panel from -0.98 to 0.985", [](WideTest&) { WideTest::aspect(2.4f); },
     [] { return quad(0.2f, 0.6f, -0.98f, 0.985f); }, 2},
    {"a layer from -1.5 to 1.5", [](WideTest&) { WideTest::aspect(2.4f); },
     [] { return quad(-1.5f, 1.5f, -1.5f, 1.5f); }, 2},
    {"the screen copy",
     [](WideTest&) {
         WideTest::aspect(2.4f);
         WideTest::texture0(256, 512, 3, 0x1111);
     },
     [] {
         // The coordinates cover just the screen within the larger texture: 0.9375 * 256 = 240 and
         // 0.78125 * 512 = 400.
         return quad(-1, 1, -1, 1, {1, 1, 1, 1}, 0, 0.9375f, 0, 0.78125f);
     },
     2},
    {"the black round the world's circle",
     [](WideTest&) {
         WideTest::aspect(2.4f);
         WideTest::texture0(8, 8, 10, 0xdc38d7a7);
     },
     [] {
         ShadedDraw ring = corners(24, -1.2f, 1.3f, -1.1f, 1.4f);
         // This vertex lies 0.002 inside the corner (-1.2, 1.4) on both axes and the row still
         // expects 2, so the corners need not match exactly.
         ring.vertices[5] = shaded(-1.198f, 1.398f);
         return ring;
     },
     2},
    {"the world's circle", [](WideTest&) { WideTest::texture0(128, 128, 11, 0xed7fc8ed); },
     [] { return quad(-0.5f, 0.5f, -0.5f, 0.5f); }, 2},
    {"a dropped piece", [](WideTest&) { WideTest::texture0(64, 32, 11, 0x64a44b66); },
     [] { return quad(-0.9f, -0.1f, 0.4f, 0.9f); }, 3},
    {"a stretch with repeat in v, clamp to edge in u",
     [](WideTest&) {
         WideTest::aspect(2.4f);
         WideTest::texture0(16, 16, 0, 0x3333, 0x0200);
     },
     [] {
         // v runs to 2.1, past two whole repeats, while u stays within the texture.
         return quad(0.2f, 0.6f, -1.2f, 0.9f, {1, 1, 1, 1}, 0.1f, 0.3f, 0, 2.1f);
     },
     2},
    {"a stretch with every coordinate clamped to the edge",
     [](WideTest&) {
         WideTest::aspect(2.4f);
         WideTest::texture0(16, 16, 0, 0x3333, 0);
     },
     [] {
         return quad(-1, 1, 0.2f, 0.9f, {1, 1, 1, 1}, 0, 1, 0.25f, 0.6f);
     },
     2},
    {"the HUD hidden in play",
     [](WideTest&) {
         apply_settings([](EMBR::Settings& s) { s.show_hud = false; });
         set_keys({embr_key_play});
     },
     piece, 3},
};

TEST_F(AgreeTest, TheVulkanDrawAndTheSequenceAgreeOnEveryDrawOfTheTables) {
    for (const AgreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called SetUp once and calls TearDown once more after the loop,
        // so both must bear being run twice in a row. Doing it per row keeps one row's registers
        // and settings out of the next.
        SetUp();
        c.set_up(*this);
        if (c.draw) {
            const ShadedDraw d = c.draw();
            agree(&d, c.placement);
        } else {
            agree(nullptr, c.placement);
        }
        TearDown();
    }
}

TEST_F(AgreeTest, TheyAgreeOnABarOverTwoFramesAndOnEveryBoxOfAFullFrame) {
    aspect(2.4f);
    texture0(32, 16, 9, 0xf8de320e);
    const ShadedDraw bar = quad(0.3f, 0.5f, 0.5f, 0.9f);
    agree(&bar, 1);
    // Starts a new frame between the two draws of the bar, so the second is judged with whatever
    // the first frame left behind.
    embr_wide_frame_reset(0);
    agree(&bar, 1);
    no_texture();
    for (u32 i = 0; i < 257; i++) {
        SCOPED_TRACE(i);
        // Boxes of 0.01 on a grid of sixteen to a row, with steps of 0.12 and 0.11, so no two
        // touch. The last, i = 256, opens a seventeenth row at y 0.80. No frame reset comes
        // between them, so they all fall in one frame.
        const f32 x = -0.96f + 0.12f * f32(i % 16), y = -0.96f + 0.11f * f32(i / 16);
        const ShadedDraw d = quad(x, x + 0.01f, y, y + 0.01f);
        agree(&d, 1);
    }
}

TEST_F(AgreeTest, TheHudClipNarrowsTheVulkanScissorToTheHudArea) {
    apply_settings([](EMBR::Settings& s) { s.hud_within_16_9 = true; });
    aspect(2.4f);
    const ShadedDraw d = piece();
    PicaVkView vk;
    ASSERT_EQ(pica_vk_view_adjust(pica_regs.reg, d.vertices.data(), d.slots.data(), d.count(), &vk), 0);
    ASSERT_TRUE(vk.hud_clip);
    // The area's 0.7407407 of the 400 rows, centred: rows 51.85 .. 348.15,
    // widened to whole pixels at scale 1 and 2.
    i32 scissor[4] = {0, 0, 240, 400};
    // The scissor is changed in place and holds an origin and a size, not two corners, hence the
    // subtraction in the expected length. Only the 400 side is narrowed.
    pica_vk_view_hud_clip(vk, pica_regs.reg, 1, scissor);
    EXPECT_EQ(scissor[0], 0);
    EXPECT_EQ(scissor[2], 240);
    EXPECT_EQ(scissor[1], 51);
    EXPECT_EQ(scissor[3], 349 - 51);
    i32 twice[4] = {0, 0, 480, 800};
    pica_vk_view_hud_clip(vk, pica_regs.reg, 2, twice);
    // At scale 2 the edges are 103.7 and 696.3, rounded outward to 103 and 697. Doubling the
    // result for scale 1 would give 102 and 698 instead.
    EXPECT_EQ(twice[1], 103);
    EXPECT_EQ(twice[3], 697 - 103);
    // At 16:9 the area is the whole view: nothing narrowed.
    aspect(1.7777778f);
    // vk is filled again because the aspect has changed since the first call.
    ASSERT_EQ(pica_vk_view_adjust(pica_regs.reg, d.vertices.data(), d.slots.data(), d.count(), &vk), 0);
    i32 whole[4] = {0, 0, 240, 400};
    pica_vk_view_hud_clip(vk, pica_regs.reg, 1, whole);
    EXPECT_EQ(whole[1], 0);
    EXPECT_EQ(whole[3], 400);
}

}  // namespace
