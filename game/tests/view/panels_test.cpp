// The interface placement in the wide view: flat draws only, the game's
// fixed drops, the world's circle and its black surround with the edge
// clamp, the screen copy, edge panels fitted by axis with their texture
// stretch by wrap mode, the layout camera, the interface's place by thirds,
// the boxes one frame records for the next (flagged bars, the 256 limit, the
// panels, groups and tall boxes) and the logging switch.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/system.h"
#include "wide_fixture.h"

namespace {

using PanelTest = WideTest;

constexpr f32 hs_y_24 = 0.6944444f;  // the HUD's y scale at 2.4 with widescreen on

void expect_adjust(const ViewAdjust& a, f32 sx, f32 sy, f32 ox, f32 oy, f32 tolerance = 2e-6f) {
    EXPECT_NEAR(a.scale_x, sx, tolerance);
    EXPECT_NEAR(a.scale_y, sy, tolerance);
    EXPECT_NEAR(a.offset_x, ox, tolerance);
    EXPECT_NEAR(a.offset_y, oy, tolerance);
}

TEST_F(PanelTest, OnlyFlatDrawsAreTheInterface) {
    ViewAdjust a;
    PanelClamp clamp;
    EXPECT_EQ(place(quad(0.5f, 0.9f, 0.5f, 0.9f, {1.0f, 1.2f, 1.0f, 1.2f}), &a, &clamp), 0) << "1.2 > 1.15 x 1.0";
    EXPECT_EQ(place(quad(0.5f, 0.9f, 0.5f, 0.9f, {1.0f, 1.1f, 1.0f, 1.15f}), &a, &clamp), 1);
    EXPECT_EQ(place(quad(0.5f, 0.9f, 0.5f, 0.9f, {1.0f, 1.0f, 0.0f, 1.0f}), &a, &clamp), 0) << "a w of 0";
    EXPECT_EQ(place(ShadedDraw{}, &a, &clamp), 0) << "no vertices";
}

struct FitCase {
    const char* name;
    f32 lo, hi, s;
    bool panel_edge;
    f32 scale, offset, origin;
};

const FitCase fit_cases[] = {
    {"past -1, short of +1", -1.2f, 0.9f, hs_y_24, false, 0.9708995f, 0.0261905f, 0.9f},
    {"short of both edges: never enlarged", -0.98f, 0.985f, hs_y_24, false, 1, 0, -0.98f},
    {"over both edges", -1.5f, 1.5f, hs_y_24, false, 0.8981481f, 0, 0},
    {"over both edges, off centre", -1.1f, 1.3f, hs_y_24, false, 0.9490741f, -0.0254629f, -0.5f},
    {"edge to edge", -1, 1, hs_y_24, false, 1, 0, -1},
    {"the +1 edge nearer", -0.5f, 1.1f, hs_y_24, false, 0.9809027f, -0.0095486f, -0.5f},
    {"a small piece on the +1 side", 0.4f, 0.6f, hs_y_24, false, 1, 0, 0.4f},
    {"over both edges with VXN_PANEL_EDGE", -1.5f, 1.5f, hs_y_24, true, 0.9490741f, -0.0763889f, -1.5f},
};

TEST_F(PanelTest, AnEdgePanelIsFittedToTheNearerEdgeOrBothAndNeverEnlarged) {
    for (const FitCase& c : fit_cases) {
        SCOPED_TRACE(c.name);
        if (c.panel_edge) plat::env_set("VXN_PANEL_EDGE", "1");
        embr_wide_panels_reset_for_test();
        f32 scale = 0, offset = 0, origin = 0;
        embr_wide_panel_fit(c.lo, c.hi, c.s, &scale, &offset, &origin);
        EXPECT_NEAR(scale, c.scale, 2e-6f);
        EXPECT_NEAR(offset, c.offset, 2e-6f);
        EXPECT_NEAR(origin, c.origin, 2e-6f);
        plat::env_unset("VXN_PANEL_EDGE");
    }
    embr_wide_panels_reset_for_test();
    // The worked panel: its overhang past -1 shrinks to 0.1388889 and its
    // far side stays at 0.9.
    f32 scale = 0, offset = 0, origin = 0;
    embr_wide_panel_fit(-1.2f, 0.9f, hs_y_24, &scale, &offset, &origin);
    EXPECT_NEAR(-1 - (-1.2f * scale + offset), 0.1388889f, 2e-6f);
    EXPECT_NEAR(0.9f * scale + offset, 0.9f, 2e-6f);
    // The layer over both edges spans -1.3472222 .. 1.3472222.
    embr_wide_panel_fit(-1.5f, 1.5f, hs_y_24, &scale, &offset, &origin);
    EXPECT_NEAR(-1.5f * scale + offset, -1.3472222f, 2e-6f);
    EXPECT_NEAR(1.5f * scale + offset, 1.3472222f, 2e-6f);
}

TEST_F(PanelTest, ALayerOverTheWholeViewIsAPanelFittedOnBothAxes) {
    aspect(2.4f);
    ViewAdjust a;
    PanelClamp clamp;
    EXPECT_EQ(place(quad(-1.5f, 1.5f, -1.5f, 1.5f), &a, &clamp), 2);
    expect_adjust(a, 1, 0.8981481f, 0, 0);
    EXPECT_EQ(clamp.on, 0) << "untextured: nothing to stretch";
    // Tall only, in the upper third: its x at the HUD scale, its offset to
    // the HUD area's top.
    aspect(1.5f);
    EXPECT_EQ(place(quad(0.5f, 0.9f, -1.0f, 1.0f), &a, &clamp), 2);
    expect_adjust(a, 0.84375f, 1, 1 - 0.84375f, 0);
    // Wide only, left of the middle: y at the HUD scale about its centre.
    aspect(2.4f);
    EXPECT_EQ(place(quad(-1.0f, 1.0f, 0.4f, 0.8f), &a, &clamp), 2);
    expect_adjust(a, 1, hs_y_24, 0, (1 - hs_y_24) * 0.6f);
    // A strip of more than 17 vertices, tall and narrow: not a panel.
    EXPECT_EQ(place(corners(18, -0.2f, 0.2f, -1, 1), &a, &clamp), 1);
}

TEST_F(PanelTest, AScreenCopyIsDrawnUnscaledAndALargeTextureOtherwiseIsNoPanel) {
    aspect(2.4f);
    texture0(256, 512, 3, 0x1111);
    ViewAdjust a;
    PanelClamp clamp;
    EXPECT_EQ(place(quad(-1, 1, -1, 1, {1, 1, 1, 1}, 0, 0.9375f, 0, 0.78125f), &a, &clamp), 2);
    expect_adjust(a, 1, 1, 0, 0);
    EXPECT_EQ(clamp.on, 0);
    // The same texture read across its whole height: no copy, no panel, the
    // interface in the middle third.
    EXPECT_EQ(place(quad(-1, 1, -1, 1, {1, 1, 1, 1}, 0, 0.9375f, 0, 1), &a, &clamp), 1);
    expect_adjust(a, 1, hs_y_24, 0, 0);
    // Read past its edges (repeating): a panel.
    EXPECT_EQ(place(quad(-1, 1, -1, 1, {1, 1, 1, 1}, 0, 0.9375f, 0, 1.5f), &a, &clamp), 2);
    // A small texture: a panel too.
    texture0(32, 32, 0, 0x2222);
    EXPECT_EQ(place(quad(-1, 1, -1, 1, {1, 1, 1, 1}, 0, 0.9375f, 0, 0.78125f), &a, &clamp), 2);
}

TEST_F(PanelTest, TheWorldsCircleTakesTheHudScaleAndItsBlackSurroundIsClampedToTheEdges) {
    aspect(2.4f);
    ViewAdjust a;
    PanelClamp clamp;
    for (u32 s : {0xed7fc8edu, 0x0d7b4b9fu}) {
        texture0(128, 128, 11, s);
        EXPECT_EQ(place(quad(-0.5f, 0.5f, -0.5f, 0.5f), &a, &clamp), 2);
        expect_adjust(a, 1, hs_y_24, 0, 0);
        EXPECT_EQ(clamp.on, 0);
    }
    texture0(8, 8, 10, 0xdc38d7a7);
    // The ring with w 2 throughout, one vertex 0.002 inside the edges.
    ShadedDraw ring = corners(24, -1.2f, 1.3f, -1.1f, 1.4f);
    ring.vertices[5] = shaded(-1.198f, 1.398f);
    for (PicaVertex& v : ring.vertices)
        for (f32& p : v.pos) p *= 2;
    ASSERT_EQ(place(ring, &a, &clamp), 2);
    expect_adjust(a, 1, hs_y_24, 0, 0);
    ASSERT_EQ(clamp.on, 1);
    EXPECT_TRUE(clamp.clamp);
    EXPECT_FALSE(clamp.stretch);
    EXPECT_NEAR(clamp.x_min, -1.2f, 1e-6f);
    EXPECT_NEAR(clamp.x_max, 1.3f, 1e-6f);
    EXPECT_NEAR(clamp.y_min, -1.1f, 1e-6f);
    EXPECT_NEAR(clamp.y_max, 1.4f, 1e-6f);
    std::vector<PicaVertex> copied = ring.vertices;
    embr_wide_apply_panel(copied.data(), u32(copied.size()), &clamp);
    EXPECT_NEAR(copied[0].pos[0], (-1.2f - 20) * 2, 1e-4f) << "x_min - 20, times w";
    EXPECT_NEAR(copied[0].pos[1], (-1.1f - 20) * 2, 1e-4f);
    EXPECT_NEAR(copied[3].pos[0], (1.3f + 20) * 2, 1e-4f);
    EXPECT_NEAR(copied[3].pos[1], (1.4f + 20) * 2, 1e-4f);
    EXPECT_EQ(copied[5].pos[0], ring.vertices[5].pos[0]) << "0.002 inside the edge";
    EXPECT_EQ(copied[5].pos[1], ring.vertices[5].pos[1]);
    // 23 vertices, or a box inside the edges: no clamp.
    EXPECT_EQ(place(corners(23, -1.2f, 1.3f, -1.1f, 1.4f), &a, &clamp), 2);
    EXPECT_EQ(clamp.clamp, false);
    // A vertex whose w is 0 is left alone.
    PanelClamp on = clamp;
    on.clamp = true;
    on.x_min = -1;
    PicaVertex zero = shaded(-1, 0, 0);
    embr_wide_apply_panel(&zero, 1, &on);
    EXPECT_EQ(zero.pos[0], 0);
}

struct DropCase {
    const char* name;
    u32 width, height, format, signature;
    ShadedDraw draw;
    int result;
};

TEST_F(PanelTest, TheGamesPiecesWithoutAPlaceInTheWideViewAreDropped) {
    const DropCase cases[] = {
        {"the twelve-vertex ring beyond 1.1", 64, 64, 11, 0x93b139ce, corners(12, -1.2f, 1.2f, -1.2f, 1.2f), 3},
        {"the ring with eleven vertices", 64, 64, 11, 0x93b139ce, corners(11, -1.2f, 1.2f, -1.2f, 1.2f), 1},
        {"the ring inside 1.1", 64, 64, 11, 0x93b139ce, corners(12, -1.05f, 1.2f, -1.2f, 1.2f), 1},
        {"the bar low and left", 64, 32, 11, 0x64a44b66, quad(-0.9f, -0.1f, 0.4f, 0.9f), 3},
        {"the IA8 badge low and left", 32, 32, 5, 0x257f31fa, quad(-0.9f, -0.1f, 0.4f, 0.9f), 3},
        {"the dim low and left", 8, 8, 10, 0xdc38d7a7, quad(-0.9f, -0.1f, 0.4f, 0.9f), 3},
        {"the badge reaching x 0", 32, 32, 5, 0x257f31fa, quad(-0.9f, 0.0f, 0.4f, 0.9f), 1},
        {"the badge from y 0.3", 32, 32, 5, 0x257f31fa, quad(-0.9f, -0.1f, 0.3f, 0.9f), 1},
        {"another badge", 32, 32, 5, 0x257f31fb, quad(-0.9f, -0.1f, 0.4f, 0.9f), 1},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        texture0(c.width, c.height, c.format, c.signature);
        ViewAdjust a;
        PanelClamp clamp;
        EXPECT_EQ(place(c.draw, &a, &clamp), c.result);
    }
}

TEST_F(PanelTest, APanelsTextureStretchIsFittedForRepeatingCoordinatesOnly) {
    aspect(2.4f);
    ViewAdjust a;
    PanelClamp clamp;
    // A panel across the whole short side, y from 0.2 to 0.9: u along x, v
    // along y.
    auto panel = [] { return quad(-1, 1, 0.2f, 0.9f, {1, 1, 1, 1}, 0, 1, 0.25f, 0.6f); };
    struct WrapCase {
        const char* name;
        u32 param;  // unit 0: wrap T bits 8-10 (v), wrap S bits 12-14 (u)
        bool u_fitted, v_fitted;
    } cases[] = {
        {"clamp to edge", 0x0000, false, false},
        {"repeat", 0x2200, true, true},
        {"mirrored repeat in u, clamp in v", 0x3000, true, false},
        {"border in u, repeat in v", 0x1200, false, true},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        texture0(16, 16, 0, 0x3333, c.param);
        ASSERT_EQ(place(panel(), &a, &clamp), 2);
        // Wide only: y at the HUD scale about the box's centre, x fitted.
        expect_adjust(a, 1, hs_y_24, 0, (1 - hs_y_24) * 0.55f);
        EXPECT_EQ(clamp.stretch, c.u_fitted || c.v_fitted);
        EXPECT_EQ(clamp.on, clamp.stretch ? 1 : 0);
        EXPECT_NEAR(clamp.tc_per_x[0], c.u_fitted ? 0.5f : 0, 1e-5f);
        EXPECT_NEAR(clamp.tc_per_y[0], 0, 1e-5f);
        EXPECT_NEAR(clamp.tc_per_x[1], 0, 1e-5f);
        EXPECT_NEAR(clamp.tc_per_y[1], c.v_fitted ? 0.5f : 0, 1e-5f);
        if (!clamp.stretch) continue;
        EXPECT_NEAR(clamp.stretch_x, 1, 1e-6f);
        EXPECT_NEAR(clamp.stretch_y, 1, 1e-6f);
    }
    // A tall panel at the view's left: its y fitted to the edge, so the
    // texture repeats on over the wider panel (v stretched about the far
    // side, u untouched since x keeps the HUD scale).
    texture0(16, 16, 0, 0x3333, 0x2200);
    ShadedDraw tall = quad(0.2f, 0.6f, -1.2f, 0.9f, {1, 1, 1, 1}, 0.1f, 0.3f, 0, 2.1f);
    ASSERT_EQ(place(tall, &a, &clamp), 2);
    EXPECT_NEAR(a.scale_y, 0.9708995f, 2e-6f);
    ASSERT_TRUE(clamp.stretch);
    EXPECT_NEAR(clamp.origin_y, 0.9f, 1e-6f);
    EXPECT_NEAR(clamp.stretch_y, 0.9708995f / hs_y_24, 1e-5f);
    EXPECT_NEAR(clamp.tc_per_y[1], 1, 1e-5f);
    std::vector<PicaVertex> copied = tall.vertices;
    embr_wide_apply_panel(copied.data(), u32(copied.size()), &clamp);
    const f32 dy = (-1.2f - 0.9f) * (clamp.stretch_y - 1);
    EXPECT_NEAR(copied[0].tc0[1], 0 + dy * 1, 1e-5f);
    EXPECT_NEAR(copied[3].tc0[1], 2.1f, 1e-5f) << "the far side's coordinate stays";
    EXPECT_NEAR(copied[0].tc0[0], 0.1f, 1e-6f);
    // Units 1 and 2 count only when enabled.
    pica_regs.reg[0x080] |= 2;
    pica_regs.reg[0x093] = 0x2200;
    ShadedDraw two = panel();
    for (PicaVertex& v : two.vertices) {
        v.tc1[0] = v.tc0[1] * 2;
        v.tc1[1] = v.tc0[0];
    }
    ASSERT_EQ(place(two, &a, &clamp), 2);
    EXPECT_NEAR(clamp.tc_per_y[2], 1, 1e-5f);
    EXPECT_NEAR(clamp.tc_per_x[3], 0.5f, 1e-5f);
    EXPECT_NEAR(clamp.tc_per_x[4], 0, 1e-6f) << "unit 2 off";
    pica_regs.reg[0x080] = 2;  // unit 1 alone
    ASSERT_EQ(place(two, &a, &clamp), 2);
    EXPECT_NEAR(clamp.tc_per_x[0], 0, 1e-6f);
    EXPECT_NEAR(clamp.tc_per_y[2], 1, 1e-5f);
}

TEST_F(PanelTest, FarFromTheCameraOnlyTheLayoutCameraDrawsTheInterface) {
    ViewAdjust a;
    PanelClamp clamp;
    const ShadedDraw far = quad(0.5f, 0.9f, 0.5f, 0.9f, {2, 2, 2, 2});
    EXPECT_EQ(place(far, &a, &clamp), 0);
    uniform(0, 0, 0, 0.5f, 0);
    uniform(3, 0.3f, -1, 0, 0);
    EXPECT_EQ(place(far, &a, &clamp), 1);
    uniform(3, 0.3f, -1, 0, 1);
    EXPECT_EQ(place(far, &a, &clamp), 0);
    plat::env_set("VXN_EMBR_UI_ANYCAM", "1");
    embr_wide_panels_reset_for_test();
    EXPECT_EQ(place(far, &a, &clamp), 1);
    plat::env_unset("VXN_EMBR_UI_ANYCAM");
    embr_wide_panels_reset_for_test();
    EXPECT_EQ(place(quad(0.5f, 0.9f, 0.5f, 0.9f, {1.5f, 1.5f, 1.5f, 1.5f}), &a, &clamp), 1) << "w 1.5 is near";
}

struct ThirdCase {
    const char* name;
    f32 x0, x1, y0, y1;
    f32 ox, oy;  // at aspect 1.5 with the HUD within 16:9 off: hs (0.84375, 0.9375), ha (1, 1)
};

const ThirdCase third_cases[] = {
    {"upper left", 0.5f, 0.9f, 0.5f, 0.9f, 0.15625f, 0.0625f},
    {"upper middle", 0.5f, 0.9f, -0.2f, 0.2f, 0.15625f, 0},
    {"upper right", 0.5f, 0.9f, -0.9f, -0.5f, 0.15625f, -0.0625f},
    {"middle left", -0.2f, 0.2f, 0.5f, 0.9f, 0, 0.0625f},
    {"the middle", -0.2f, 0.2f, -0.2f, 0.2f, 0, 0},
    {"lower right", -0.9f, -0.5f, -0.9f, -0.5f, -0.15625f, -0.0625f},
    {"just past the third's line", -0.2f, 0.88f, -0.2f, 0.2f, 0.15625f, 0},
};

TEST_F(PanelTest, TheInterfaceKeepsItsPlaceInItsThirdWithTheOuterThirdsAtTheHudAreasEdges) {
    aspect(1.5f);
    for (const ThirdCase& c : third_cases) {
        SCOPED_TRACE(c.name);
        ViewAdjust a;
        PanelClamp clamp;
        EXPECT_EQ(place(quad(c.x0, c.x1, c.y0, c.y1), &a, &clamp), 1);
        expect_adjust(a, 0.84375f, 0.9375f, c.ox, c.oy);
        EXPECT_EQ(clamp.on, 0);
    }
    // The HUD within 16:9 in a 2.4 view: the left third meets the area's
    // edge at 0.7407407.
    apply_settings([](EMBR::Settings& s) { s.hud_within_16_9 = true; });
    aspect(2.4f);
    ViewAdjust a;
    PanelClamp clamp;
    EXPECT_EQ(place(quad(-0.2f, 0.2f, 0.5f, 0.9f), &a, &clamp), 1);
    expect_adjust(a, 1, hs_y_24, 0, 0.7407407f - hs_y_24);
    // The player hid the HUD in play: the outer thirds are dropped, the
    // middle stays.
    apply_settings([](EMBR::Settings& s) { s.show_hud = false; });
    set_keys({embr_key_play});
    EXPECT_EQ(place(quad(-0.2f, 0.2f, 0.5f, 0.9f), &a, &clamp), 3);
    EXPECT_EQ(place(quad(-0.2f, 0.2f, -0.2f, 0.2f), &a, &clamp), 1);
    set_keys({embr_key_play, embr_key_dim});
    EXPECT_EQ(place(quad(-0.2f, 0.2f, 0.5f, 0.9f), &a, &clamp), 1) << "under the dim";
}

// One interface draw of the frame.
int draw_in_frame(const ShadedDraw& d, ViewAdjust* a) {
    PanelClamp clamp;
    return embr_wide_place_ui(d.vertices.data(), d.slots.data(), d.count(), &a->scale_x, &a->scale_y, &a->offset_x,
                              &a->offset_y, &clamp);
}

TEST_F(PanelTest, ABarRecordedInOneFrameMakesItsPanelCountAsTheMiddleThirdInTheNext) {
    aspect(2.4f);
    const ShadedDraw bar = quad(0.3f, 0.5f, 0.5f, 0.9f);
    for (u32 s : {0xf8de320eu, 0xd941b182u}) {
        SCOPED_TRACE(s);
        SetUp();
        aspect(2.4f);
        texture0(32, 16, 9, s);
        ViewAdjust a;
        EXPECT_EQ(draw_in_frame(bar, &a), 1);
        EXPECT_NEAR(a.offset_y, 1 - hs_y_24, 2e-6f) << "the first frame: its own place, the left third";
        embr_wide_frame_reset(0);
        EXPECT_EQ(draw_in_frame(bar, &a), 1);
        EXPECT_NEAR(a.offset_y, 0, 2e-6f) << "the next: the middle third";
        const PanelLists l = embr_wide_panel_lists();
        ASSERT_EQ(l.panel_count, 1u);
        EXPECT_TRUE(l.panels[0].flag);
    }
    // Another texture of that size, or the bar's signature at another size:
    // no bar.
    for (auto t : {std::array<u32, 3>{32, 16, 0x12345678}, std::array<u32, 3>{32, 32, 0xf8de320e}}) {
        SetUp();
        aspect(2.4f);
        texture0(t[0], t[1], 9, t[2]);
        ViewAdjust a;
        draw_in_frame(bar, &a);
        embr_wide_frame_reset(0);
        EXPECT_EQ(draw_in_frame(bar, &a), 1);
        EXPECT_NEAR(a.offset_y, 1 - hs_y_24, 2e-6f);
    }
    // An in-between picture's frame reset does not start a new frame.
    SetUp();
    aspect(2.4f);
    texture0(32, 16, 9, 0xf8de320e);
    ViewAdjust a;
    draw_in_frame(bar, &a);
    embr_wide_frame_reset(1);
    draw_in_frame(bar, &a);
    EXPECT_NEAR(a.offset_y, 1 - hs_y_24, 2e-6f);
}

TEST_F(PanelTest, AFrameRecordsAtMost256BoxesAndTheNextFrameMergesThem) {
    // 257 small boxes on a grid, none near another.
    auto box = [](u32 i) {
        const f32 x = -0.96f + 0.12f * f32(i % 16), y = -0.96f + 0.11f * f32(i / 16);
        return quad(x, x + 0.01f, y, y + 0.01f);
    };
    ViewAdjust a;
    for (u32 i = 0; i < 257; i++) ASSERT_EQ(draw_in_frame(box(i), &a), 1) << i;
    PanelLists l = embr_wide_panel_lists();
    ASSERT_EQ(l.recorded_count, embr_panel_box_limit);
    const PanelBox last = l.recorded[255];
    EXPECT_NEAR(last.x0, box(255).vertices[0].pos[0], 1e-6f);
    EXPECT_NEAR(last.y0, box(255).vertices[0].pos[1], 1e-6f);
    embr_wide_frame_reset(0);
    draw_in_frame(box(0), &a);
    l = embr_wide_panel_lists();
    EXPECT_EQ(l.panel_count, 256u);
    EXPECT_EQ(l.group_count, 256u);
    EXPECT_EQ(l.tall_count, 0u);
    EXPECT_EQ(l.recorded_count, 1u) << "the new frame's first box";
    const ShadedDraw missing = box(256);
    const f32 cx = missing.vertices[0].pos[0] + 0.005f, cy = missing.vertices[0].pos[1] + 0.005f;
    for (u32 i = 0; i < l.panel_count; i++) {
        const PanelBox& p = l.panels[i];
        EXPECT_FALSE(cx >= p.x0 && cx <= p.x1 && cy >= p.y0 && cy <= p.y1) << "the 257th box was recorded: " << i;
    }
}

TEST_F(PanelTest, PanelsJoinBoxesSideBySideGroupsOverlappingOnesAndTallBoxesAreKept) {
    // Frame 1's boxes: A and B side by side along y (one panel, apart as
    // groups); C over a quarter of D (one group; their x overlap too small
    // for a panel); E tall.
    const ShadedDraw boxes[] = {
        quad(0.5f, 0.7f, -0.9f, -0.6f),     // A
        quad(0.55f, 0.75f, -0.57f, -0.3f),  // B: 0.03 from A along y
        quad(-0.6f, -0.3f, -0.2f, 0.6f),    // C
        quad(-0.42f, 0.0f, 0.4f, 0.6f),     // D
        quad(-0.05f, 0.15f, -0.7f, 0.7f),   // E: 1.4 tall, overlapping D too little
    };
    ViewAdjust a;
    for (const ShadedDraw& b : boxes) draw_in_frame(b, &a);
    embr_wide_frame_reset(0);
    draw_in_frame(quad(0.9f, 0.95f, 0.9f, 0.95f), &a);
    const PanelLists l = embr_wide_panel_lists();
    ASSERT_EQ(l.panel_count, 4u);
    EXPECT_NEAR(l.panels[0].x0, 0.5f, 1e-6f);
    EXPECT_NEAR(l.panels[0].x1, 0.75f, 1e-6f);
    EXPECT_NEAR(l.panels[0].y0, -0.9f, 1e-6f);
    EXPECT_NEAR(l.panels[0].y1, -0.3f, 1e-6f);
    ASSERT_EQ(l.group_count, 4u);
    EXPECT_NEAR(l.groups[0].y1, -0.6f, 1e-6f) << "A alone";
    EXPECT_NEAR(l.groups[2].x0, -0.6f, 1e-6f) << "C and D";
    EXPECT_NEAR(l.groups[2].x1, 0.0f, 1e-6f);
    ASSERT_EQ(l.tall_count, 1u);
    EXPECT_NEAR(l.tall[0].y0, -0.7f, 1e-6f);
}

TEST_F(PanelTest, TheClassValuesComeFromTheLastFramesPanelsAndGroups) {
    // At 1.5 an upper piece moves to the HUD area's top by 0.15625, a left
    // one by 0.0625.
    aspect(1.5f);
    const ShadedDraw big = quad(0.0f, 0.3f, -0.2f, 0.6f);     // a group's centre (0.15, 0.2)
    const ShadedDraw piece = quad(0.18f, 0.58f, 0.4f, 0.6f);  // centre (0.38, 0.5): upper, left
    ViewAdjust a;
    // Alone: its own thirds.
    draw_in_frame(piece, &a);
    embr_wide_frame_reset(0);
    EXPECT_EQ(draw_in_frame(piece, &a), 1);
    expect_adjust(a, 0.84375f, 0.9375f, 0.15625f, 0.0625f);
    // With the big box in the frame before: the group holding both is taller
    // and its centre is in the middle third, along both axes.
    embr_wide_frame_reset(0);
    draw_in_frame(big, &a);
    draw_in_frame(piece, &a);
    embr_wide_frame_reset(0);
    EXPECT_EQ(draw_in_frame(piece, &a), 1);
    expect_adjust(a, 0.84375f, 0.9375f, 0, 0);
    // With VXN_EMBR_UI_OWN_UP the vertical class is the piece's own.
    plat::env_set("VXN_EMBR_UI_OWN_UP", "1");
    embr_wide_panels_reset_for_test();
    draw_in_frame(big, &a);
    draw_in_frame(piece, &a);
    embr_wide_frame_reset(0);
    EXPECT_EQ(draw_in_frame(piece, &a), 1);
    expect_adjust(a, 0.84375f, 0.9375f, 0.15625f, 0);
    plat::env_unset("VXN_EMBR_UI_OWN_UP");
}

TEST_F(PanelTest, ACornerPanelCarriesAPointOnItToTheHudAreasCorner) {
    aspect(1.5f);
    ViewAdjust a;
    draw_in_frame(quad(0.5f, 0.9f, -0.9f, -0.5f), &a);  // the top-right corner
    draw_in_frame(quad(0.5f, 0.9f, 0.5f, 0.9f), &a);    // the top-left one
    embr_wide_frame_reset(0);
    f32 dx = 7, dy = 7;
    EXPECT_EQ(embr_wide_panel_edges(0.7f, 0.7f, -0.7f, -0.7f, &dx, &dy), 0) << "no merge yet";
    draw_in_frame(quad(0, 0.1f, 0, 0.1f), &a);
    EXPECT_EQ(embr_wide_panel_edges(0.7f, 0.7f, -0.7f, -0.7f, &dx, &dy), 1);
    EXPECT_NEAR(dx, 1 - 0.84375f, 1e-6f);
    EXPECT_NEAR(dy, 0.9375f - 1, 1e-6f);
    EXPECT_EQ(embr_wide_panel_edges(0.485f, 0.915f, -0.915f, -0.485f, &dx, &dy), 1) << "within 0.02";
    dx = dy = 7;
    EXPECT_EQ(embr_wide_panel_edges(0.47f, 0.9f, -0.9f, -0.5f, &dx, &dy), 0);
    EXPECT_EQ(embr_wide_panel_edges(0.7f, 0.7f, 0.7f, 0.7f, &dx, &dy), 0) << "the top-left panel";
    EXPECT_EQ(dx, 7) << "untouched when not on a corner panel";
    EXPECT_EQ(dy, 7);
    EXPECT_EQ(embr_wide_panels_tracked(), 0);
}

TEST_F(PanelTest, TheFullViewDimIsNotedPerPictureAndClearedAtItsEnd) {
    texture0(8, 8, 10, 0xdc38d7a7);
    ViewAdjust a;
    PanelClamp clamp;
    EXPECT_EQ(embr_wide_full_view_dim(0), 0);
    place(quad(-1, 1, -1, 1), &a, &clamp);
    EXPECT_EQ(embr_wide_full_view_dim(0), 1);
    EXPECT_EQ(embr_wide_full_view_dim(1), 0);
    embr_wide_frame_reset(1);
    EXPECT_EQ(embr_wide_full_view_dim(0), 1);
    embr_wide_frame_reset(0);
    EXPECT_EQ(embr_wide_full_view_dim(0), 0);
    place(quad(-1, 1, -1, 0.98f), &a, &clamp);
    EXPECT_EQ(embr_wide_full_view_dim(0), 0) << "not over the viewport";
    place(corners(7, -1, 1, -1, 1), &a, &clamp);
    EXPECT_EQ(embr_wide_full_view_dim(0), 0) << "seven vertices";
}

TEST_F(PanelTest, TheHudRulesDropTheFileSelectsPiecesAndThoseACoveringPieceHides) {
    ViewAdjust a;
    PanelClamp clamp;
    // The file select.
    set_keys({embr_key_file_select, 0x11111111});
    texture0(16, 16, 0, 0x4f417f91);
    EXPECT_EQ(place(quad(0.2f, 0.4f, 0.2f, 0.4f), &a, &clamp), 3);
    texture0(16, 16, 0, 0x7a9729cc);
    EXPECT_EQ(place(quad(0.8f, 0.9f, 0.2f, 0.4f), &a, &clamp), 3);
    EXPECT_EQ(place(quad(0.7f, 0.9f, 0.2f, 0.4f), &a, &clamp), 1);
    // In play: the covering piece, then the pieces under it that frame and
    // the next, not the one after.
    set_keys({embr_key_play});
    texture0(16, 16, 0, 0xb0f2a040);
    EXPECT_EQ(place(quad(0.5f, 0.9f, -0.9f, -0.5f), &a, &clamp), 3);
    texture0(16, 16, 0, 0xf897ddec);
    EXPECT_EQ(place(quad(0.52f, 0.92f, -0.88f, -0.52f), &a, &clamp), 3);
    EXPECT_EQ(place(quad(0.52f, 0.95f, -0.88f, -0.52f), &a, &clamp), 1) << "0.05 past its box";
    embr_wide_frame_reset(0);
    EXPECT_EQ(place(quad(0.52f, 0.92f, -0.88f, -0.52f), &a, &clamp), 3);
    embr_wide_frame_reset(0);
    EXPECT_EQ(place(quad(0.52f, 0.92f, -0.88f, -0.52f), &a, &clamp), 1);
    // A hiding screen's piece, then the dim low on the picture.
    texture0(16, 16, 0, 0x0aaa61d5);
    EXPECT_EQ(place(quad(0.1f, 0.2f, 0.1f, 0.2f), &a, &clamp), 3);
    texture0(8, 8, 10, 0xdc38d7a7);
    EXPECT_EQ(place(quad(-0.9f, -0.6f, -0.9f, 0.2f), &a, &clamp), 3);
    EXPECT_EQ(place(quad(-0.9f, -0.4f, -0.9f, 0.2f), &a, &clamp), 1);
    // The 3DS view: no rules.
    embr_3ds_mode = true;
    texture0(16, 16, 0, 0xb0f2a040);
    EXPECT_EQ(place(quad(0.5f, 0.9f, -0.9f, -0.5f), &a, &clamp), 1);
}

TEST_F(PanelTest, TheUidbgSwitchLogsTheCandidatesItNames) {
    plat::env_set("VXN_EMBR_UIDBG", "1,2");
    embr_wide_panels_reset_for_test();
    aspect(2.4f);
    ViewAdjust a;
    PanelClamp clamp;
    testing::internal::CaptureStderr();
    place(quad(-1.5f, 1.5f, -1.5f, 1.5f), &a, &clamp);  // 0: not logged
    texture0(256, 512, 3, 0x1111);
    place(quad(-1, 1, -1, 1, {1, 1, 1, 1}, 0, 0.9375f, 0, 0.78125f), &a, &clamp);  // 1: the copy
    no_texture();
    place(quad(0.5f, 0.9f, 0.5f, 0.9f, {2, 2, 2, 2}), &a, &clamp);  // 2: no layout camera
    place(quad(-1.5f, 1.5f, -1.5f, 1.5f), &a, &clamp);              // 3: not logged
    std::string log = testing::internal::GetCapturedStderr();
    plat::env_unset("VXN_EMBR_UIDBG");
    char copy[160];
    std::snprintf(copy, sizeof copy,
                  "uidbg: a copy of the screen, x -1.000..1.000 y -1.000..1.000 (tex %08x)\n"
                  "uidbg: not the interface (no layout camera), x 0.500..0.900 y 0.500..0.900 w 2.0\n",
                  fcram_pa + 0x40000);
    EXPECT_EQ(lines_of(log, "uidbg:"), copy);

    // Counted from 0.5 s after the first candidate on the view's clock: the
    // panel's line.
    plat::env_set("VXN_EMBR_UIDBG", "0,1");
    plat::env_set("VXN_EMBR_UIDBG_FROM", "0.5");
    embr_wide_panels_reset_for_test();
    testing::internal::CaptureStderr();
    place(quad(0.5f, 0.9f, 0.5f, 0.9f, {2, 2, 2, 2}), &a, &clamp);
    fake_now += 0.6;
    place(quad(-1.5f, 1.5f, -1.5f, 1.5f), &a, &clamp);
    place(quad(0.5f, 0.9f, 0.5f, 0.9f, {2, 2, 2, 2}), &a, &clamp);
    log = testing::internal::GetCapturedStderr();
    plat::env_unset("VXN_EMBR_UIDBG");
    plat::env_unset("VXN_EMBR_UIDBG_FROM");
    EXPECT_EQ(lines_of(log, "uidbg:"),
              "uidbg: panel x -1.500..1.500 y -1.500..1.500 -> scale 1.000 0.898 off 0.000 0.000, pattern 0 (4 "
              "vertices, tex 20040000 256x512 key 00000000 fmt 3, param 00000000)\n");
}

}  // namespace
