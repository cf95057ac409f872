// The HUD items in the top view: the capture pass once per touch frame, the
// groups' slots and placements, the depth reset, the placed viewport and
// scissor, the draws beyond the capture's room and the HUD log. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pica_overlay_test_support.h"
#include "platform/system.h"

using namespace overlay_test;

namespace {

constexpr std::array<f32, 4> inside = {-0.5f, 0.5f, -0.2f, 0.2f};
constexpr std::array<f32, 4> corner = {0.6f, 0.9f, -0.9f, -0.6f};
constexpr std::array<f32, 4> whole = {-1, 1, -1, 1};

class Hud : public OverlayTest {
protected:
    void SetUp() override {
        OverlayTest::SetUp();
        view.hud = 1;
        // Draws to the right are group 1, others group 0.
        overlay.slot = [](u32, const f32* box) { return box[0] > 0.5f ? 1 : 0; };
    }
    // The left eye's top transfer with the HUD wanted.
    static void show() {
        drawn.clear();
        top_transfer();
    }
    // The next frame's top transfer for the same touch frame.
    static void again() {
        bottom_transfer();  // no touch draws: the frame stays
        top_frame();
        show();
    }
    static int count(bool Drawn::*pass) {
        int n = 0;
        for (const Drawn& d : drawn) n += d.tag && d.*pass;
        return n;
    }
    static std::vector<u32> placed_tags() {
        std::vector<u32> tags;
        for (const Drawn& d : drawn)
            if (d.tag && d.placement && !d.skipped) tags.push_back(d.tag);
        return tags;
    }
};

TEST_F(Hud, TheCaptureRunsOncePerTouchFrame) {
    const auto frame = [] {
        box_draw(1, corner);
        box_draw(2, inside);
    };
    touch_frame(frame);
    overlay.slot = [](u32, const f32* box) { return box[0] > 0.5f ? 1 : -1; };
    show();
    EXPECT_EQ(count(&Drawn::capture), 2);
    for (const Drawn& d : drawn)
        if (d.capture) EXPECT_TRUE(d.skipped) << "the capture draws nothing";
    EXPECT_EQ(placed_tags(), std::vector<u32>{1});
    EXPECT_EQ(pica_hud_drawn(), 1);
    EXPECT_EQ(pica_hud.captured_count, 2u);

    again();
    EXPECT_EQ(count(&Drawn::capture), 0);
    EXPECT_EQ(placed_tags(), std::vector<u32>{1});

    touch_frame(frame);
    show();
    EXPECT_EQ(count(&Drawn::capture), 2);
    EXPECT_EQ(pica_own_draws_active(), 0);
    EXPECT_EQ(pica_hud_pass_active(), 0);
}

TEST_F(Hud, TheRightEyesCopyInStereoReusesTheCapture) {
    stereo_mode = 1;
    touch_frame([] { box_draw(1, inside); });
    fb_eye_answer = 0;
    show();
    EXPECT_EQ(count(&Drawn::capture), 1);
    target(right_va, 400);
    pica_reg_write_full(pica_reg_draw_arrays, 7);  // the right eye's draw: its record
    drawn.clear();
    fb_eye_answer = 1;
    top_transfer(right_va);
    EXPECT_EQ(count(&Drawn::capture), 0);
    ASSERT_EQ(placed_tags(), std::vector<u32>{1});
    EXPECT_EQ(drawn.back().colour_buffer, pa_of(right_va) / 8);
}

TEST_F(Hud, AGroupIsScaledToTheBandAndPlacedAtItsCorner) {
    // The group's box is 1 wide and 0.4 high; the band 0.15833333 wide:
    // n = m = 0.15833333, so its height is 0.4 x 160 x n / 200 = 0.05066667.
    struct Row {
        const char* name;
        bool moved;  // the game view puts its corner at (-0.9, 0.5)
        f32 offset_x, offset_y;
        u32 placed_offset;
    };
    const Row rows[] = {
        // Corner (-0.15833333, -0.02533333): (px + 1) x 120 - 0.5 x 120 x n
        // and (py + 1) x 200 - 0.8 x 160 x m.
        {"at the band's edge", false, 91.5f, 174.66667f, 92 | 175u << 16},
        {"moved", true, 2.5f, 279.73333f, 3 | 280u << 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        if (row.moved) {
            overlay.place = [](int, f32* x, f32* y) {
                *x = -0.9f;
                *y = 0.5f;
            };
        }
        touch_frame([] { box_draw(1, inside); });
        show();
        const TouchPlacement& g = pica_hud.groups[0];
        EXPECT_NEAR(g.scale_x, 0.15833333f, 1e-6f);
        EXPECT_NEAR(g.scale_y, 0.15833333f, 1e-6f);
        EXPECT_NEAR(g.offset_x, row.offset_x, 1e-3f);
        EXPECT_NEAR(g.offset_y, row.offset_y, 1e-3f);
        EXPECT_EQ(pica_hud.groups[1].scale_x, 0.0f) << "a group without draws is not drawn";
        std::vector<Drawn> placed;
        for (const Drawn& d : drawn)
            if (d.placement && d.tag) placed.push_back(d);
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_NEAR(pica_f24_to_f32(placed[0].half_w), 19.0f, 1e-3f);
        EXPECT_NEAR(pica_f24_to_f32(placed[0].half_h), 25.333333f, 1e-3f);
        EXPECT_EQ(placed[0].offset, row.placed_offset);
    }
}

TEST_F(Hud, AFixedFactorIsTheScaleWhateverTheWidth) {
    overlay.factors[1] = 0.6f;
    overlay.hud_sx = 2;  // the view's HUD scale: y follows as 0.6 x 1 / 2
    for (const f32 width : {0.2f, 0.35f}) {
        SCOPED_TRACE(width);
        fresh();
        touch_frame([&] { box_draw(1, {0.6f, 0.6f + width, -0.9f, -0.6f}); });
        show();
        EXPECT_FLOAT_EQ(pica_hud.groups[1].scale_x, 0.6f);
        EXPECT_FLOAT_EQ(pica_hud.groups[1].scale_y, 0.3f);
    }
}

TEST_F(Hud, AWholeScreenDrawNeverGetsASlot) {
    overlay.slot = [](u32, const f32*) { return 0; };
    touch_frame([] {
        box_draw(1, whole);
        box_draw(2, inside);
        pica_reg_write_full(pica_reg_draw_arrays, 3);  // no box: never projected
    });
    show();
    EXPECT_EQ(placed_tags(), std::vector<u32>{2});
    EXPECT_EQ(pica_hud.draws[0].slot, -1);
    EXPECT_EQ(pica_hud.draws[1].slot, 0);
    EXPECT_EQ(pica_hud.draws[2].slot, -1);
    EXPECT_EQ(overlay.slot_calls, 1) << "only the draw with a box of its own is asked";
}

TEST_F(Hud, TheItemsGoOverADepthResetOrWithoutDepth) {
    struct Row {
        bool no_depth;
        int resets;
        u32 depth_mask;
    };
    for (const Row& row : {Row{false, 1, 0x1F71}, Row{true, 0, 0x1F71 & ~0x1001u}}) {
        SCOPED_TRACE(row.no_depth);
        fresh();
        if (row.no_depth)
            plat::env_set("VXN_EMBR_HUD_NO_DEPTH", "1");
        else
            plat::env_unset("VXN_EMBR_HUD_NO_DEPTH");
        touch_frame([] {
            pica_reg_write_full(pica_reg_depth_colour_mask, 0x1F71);
            box_draw(1, inside);
        });
        show();
        // The runtime's own shapes are the only draws without a tag.
        int resets = 0;
        for (const Drawn& d : drawn) resets += d.own && d.tag == 0;
        EXPECT_EQ(resets, row.resets);
        ASSERT_FALSE(drawn.empty());
        if (row.resets) EXPECT_EQ(drawn[drawn.size() - 2].tag, 0u) << "the reset just before the items";
        EXPECT_EQ(drawn.back().tag, 1u);
        EXPECT_TRUE(drawn.back().placement);
        EXPECT_EQ(drawn.back().depth_mask, row.depth_mask);
    }
    plat::env_unset("VXN_EMBR_HUD_NO_DEPTH");
}

TEST_F(Hud, APlacedDrawKeepsItsScissorsModeWithTheCornersMapped) {
    overlay.factors[0] = 0.5f;
    overlay.place = [](int, f32* x, f32* y) {
        *x = -1;
        *y = -1;
    };
    // Group box x -0.5..0.5, y -0.2..0.2 at scale 0.5: offsets
    // 0 - 0.5 x 120 x 0.5 = -30 and 0 - 0.8 x 160 x 0.5 = -64.
    touch_frame([] {
        pica_reg_write_full(0x065, 0);
        pica_reg_write_full(0x066, 100 | 100u << 16);
        pica_reg_write_full(0x067, 200 | 300u << 16);
        box_draw(1, inside);
        pica_reg_write_full(0x065, 3);
        box_draw(2, inside);
    });
    show();
    std::vector<Drawn> placed;
    for (const Drawn& d : drawn)
        if (d.placement && d.tag) placed.push_back(d);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].scissor[0], 0u);
    EXPECT_EQ(placed[1].scissor[0], 3u);
    // (100 x 0.5 - 30, 100 x 0.5 - 64) clamped at 0, (200 x 0.5 - 30, 300 x 0.5 - 64).
    EXPECT_EQ(placed[1].scissor[1], 20u | 0u << 16);
    EXPECT_EQ(placed[1].scissor[2], 70u | 86u << 16);
}

TEST_F(Hud, WithoutABandNothingIsDrawn) {
    overlay.banded = 0;
    touch_frame([] { box_draw(1, inside); });
    show();
    EXPECT_TRUE(drawn.empty());
    EXPECT_EQ(pica_hud_drawn(), 0);
    EXPECT_FALSE(pica_hud.band_saved);
}

TEST_F(Hud, DrawsPastTheCapturesRoomAreNeitherCapturedNorDrawn) {
    touch_frame([] {
        for (u32 tag = 1; tag <= pica_hud_draw_limit + 2; tag++) box_draw(tag, inside);
    });
    show();
    EXPECT_EQ(pica_hud.captured_count, pica_hud_draw_limit);
    const std::vector<u32> tags = placed_tags();
    ASSERT_EQ(tags.size(), size_t(pica_hud_draw_limit));
    EXPECT_EQ(tags.back(), pica_hud_draw_limit);
}

TEST_F(Hud, TheFrameLogShowsEachCapturesDrawsWhenTheyChange) {
    plat::env_set("VXN_EMBR_HUDLOG", "2");
    overlay.slot = [](u32, const f32* box) { return box[0] > 0.5f ? 0 : -1; };
    const auto frame = [] {
        box_draw(1, corner);
        box_draw(2, inside);
        pica_reg_write_full(pica_reg_draw_arrays, 3);
    };
    touch_frame(frame);
    testing::internal::CaptureStderr();
    show();
    std::string said = testing::internal::GetCapturedStderr();
    const std::string frame_lines =
        "hud frame 1: R.u\n"
        "  draw 0: x 0.600..0.900 y -0.900..-0.600 tex 00000000 cb 18200000 -> ring\n"
        "  draw 1: x -0.500..0.500 y -0.200..0.200 tex 00000000 cb 18200000 -> none\n"
        "  draw 2: no box (a vertex at w <= 0, or none), tex 00000000 cb 18200000\n";
    ASSERT_GE(said.size(), frame_lines.size());
    EXPECT_EQ(said.substr(said.size() - frame_lines.size()), frame_lines);
    EXPECT_EQ(said.rfind("hud: timer x 0.000..0.158 y 0.000..0.000; 3 draws; ring x 0.60..0.90", 0), 0u) << said;
    // The same draws in the next touch frame: no frame line.
    touch_frame(frame);
    testing::internal::CaptureStderr();
    show();
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("hud frame"), std::string::npos) << said;
    plat::env_unset("VXN_EMBR_HUDLOG");
}

TEST_F(Hud, TheSummaryLineIsCutAtItsEndWhateverItsNumbers) {
    plat::env_set("VXN_EMBR_HUDLOG", "1");
    // Boxes of vertices near w 0 in every group: a height of many digits and
    // a width so small that the scales have as many.
    overlay.slot = [](u32, const f32* box) { return int(box[0] / 1e-30f + 0.5f) - 1; };
    touch_frame([] {
        for (u32 k = 1; k <= 4; k++) box_draw(k, {f32(k) * 1e-30f, f32(k) * 1e-30f + 1e-30f, -3e38f, 3e38f});
    });
    testing::internal::CaptureStderr();
    show();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(said.rfind("hud: timer x ", 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line, cut: " << said;
    EXPECT_EQ(said.size(), 640u) << "the line's room, its end included";
    plat::env_unset("VXN_EMBR_HUDLOG");
}

}  // namespace
