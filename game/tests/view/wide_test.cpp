// The per-draw wide adaptation: the projection among the float uniforms and
// its widening, the view's interface scales and HUD area, the interface
// candidates, the per-draw sequence's world, shadow and flat branches, the
// camera zoom's scale, the draw front end's full-view layer handed back, and
// the CPU probes of small draws on the wideview game's vertex program.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gpu/draw/pica_draw.h"
#include "wide_fixture.h"

namespace {

using WideViewTest = WideTest;

// One float step at 1 is about 1.2e-7, so this leaves room for a few roundings; the checks that
// need more write 2e-6 themselves.
constexpr f32 near = 1e-6f;

// ---- The projection and its widening

struct ProjectionCase {
    const char* name;
    // Rows (row, x, y, z, w) written over zeros.
    std::vector<std::array<f32, 5>> rows;
    // What embr_wide_find_projection() has to answer: minus y of row r over x of row r + 1, as in
    // 1.5 / 0.9 = 1.6666666. A 0 means that no projection was found.
    f32 aspect;
    // Factors for an aspect p with the 16:9 base. Below 5:3, fx is 1.7777778 / p and fy is 16:9
    // over 5:3, so 1.6 gives 1.1111112 and 1.0666667. Above it, fx is 1 and fy is p / 1.6666666,
    // so 2.4 gives 1 and 1.44.
    f32 fx, fy;
};

// The three refused projections each differ from an accepted one in a single element that counts,
// so a failure points at that check. In row r a z of 0.1 passes and -0.25 does not. Row 92 is the
// last start because r + 3 must stay within the 96 float uniforms, 0 to 95.
const ProjectionCase projection_cases[] = {
    {"the handheld's 5:3 at row 10",
     {{10, 0, 1.5f, 0.1f, 0}, {11, -0.9f, 0, 0, 0}, {13, 0, 0, -1, 0}},
     1.6666666f,
     1,
     1},
    {"widened to 2.4 by the camera", {{10, 0, 2.4f, 0.1f, 0}, {11, -1.0f, 0, 0, 0}, {13, 0, 0, -1, 0}}, 2.4f, 1, 1.44f},
    {"row r + 1 with z 0.25 is no projection",
     {{10, 0, 1.5f, 0.1f, 0}, {11, -0.9f, 0, 0.25f, 0}, {13, 0, 0, -1, 0}},
     0,
     1,
     1},
    {"row r with z -0.25 is none", {{10, 0, 1.5f, -0.25f, 0}, {11, -0.9f, 0, 0, 0}, {13, 0, 0, -1, 0}}, 0, 1, 1},
    {"row r + 3 must be (0, 0, -1, 0) exactly",
     {{10, 0, 1.5f, 0, 0}, {11, -0.9f, 0, 0, 0}, {13, 0, 0, -1, 0.001f}},
     0,
     1,
     1},
    {"row r + 2 is not looked at",
     {{10, 0, 1.5f, 0, 0}, {11, -0.9f, 0, 0, 0}, {12, 7, 7, 7, 7}, {13, 0, 0, -1, 0}},
     1.6666666f,
     1,
     1},
    {"the last row it can start at, 92",
     {{92, 0, 3.2f, 0, 0}, {93, -2, 0, 0, 0}, {95, 0, 0, -1, 0}},
     1.6f,
     1.1111112f,
     1.0666667f},
    {"nothing", {}, 0, 1, 1},
};

TEST_F(WideViewTest, TheProjectionIsFoundAmongTheUniformsAndWidenedByItsAspect) {
    for (const ProjectionCase& c : projection_cases) {
        SCOPED_TRACE(c.name);
        // Clears the rows of the case before; the last case, which writes none, would otherwise
        // still find the projection at row 92.
        SetUp();
        for (const auto& r : c.rows) uniform(u32(r[0]), r[1], r[2], r[3], r[4]);
        const f32 p = embr_wide_find_projection();
        EXPECT_NEAR(p, c.aspect, near);
        f32 fx = 0, fy = 0;
        // Not a value the call gives, so the 0 expected below shows that f was written and not
        // left alone.
        i32 f = 9;
        embr_wide_factor(p, &fx, &fy, &f);
        EXPECT_NEAR(fx, c.fx, near);
        EXPECT_NEAR(fy, c.fy, near);
        EXPECT_EQ(f, 0) << "the shift term is 0 in this game";
    }
}

TEST_F(WideViewTest, TheRememberedRowIsTriedFirst) {
    // At the start the remembered row is 86: a projection there wins over
    // one at an earlier row.
    projection(2, 3.0f);
    projection(86, 2.0f);
    // Row 2 also holds a projection, of aspect 3, so a plain search upwards from row 0 would
    // answer 3 here.
    EXPECT_NEAR(embr_wide_find_projection(), 2.0f, near);
    // Once row 86 holds none the search finds row 2 and remembers it...
    std::memset(&pica_shader.uniforms[86], 0, 4 * sizeof(PicaVec4));
    EXPECT_NEAR(embr_wide_find_projection(), 3.0f, near);
    // ...so that row 2 now wins over a projection at row 40.
    projection(40, 1.9f);
    EXPECT_NEAR(embr_wide_find_projection(), 3.0f, near);
    // Clears rows 2 to 5, the four that a projection at row 2 spans. The remembered row then fails
    // and the search has to go on to row 40.
    std::memset(&pica_shader.uniforms[2], 0, 4 * sizeof(PicaVec4));
    EXPECT_NEAR(embr_wide_find_projection(), 1.9f, near);
}

struct FactorCase {
    const char* name;
    f32 p;
    // Picks the base used when p is narrower than 5:3: 16:9 with it, 5:3 without. For 1.5 that
    // makes fx 1.7777778 / 1.5 = 1.1851852 or 1.6666666 / 1.5 = 1.1111112.
    bool widescreen;
    f32 fx, fy;
};

// The limits are tried from both sides. 7.99 is still followed, 7.99 / 1.6666666 = 4.794, while 8
// gives 1. 1.6766666 lies just within 0.01 of 5:3, while 1.68 is 0.0133 away and gives 1.008.
const FactorCase factor_cases[] = {
    {"8 is too wide to follow", 8.0f, true, 1, 1},
    {"just under 8", 7.99f, true, 1, 4.794f},
    {"narrower than 5:3, widescreen", 1.5f, true, 1.1851852f, 1.0666667f},
    {"narrower than 5:3, the 5:3 view", 1.5f, false, 1.1111112f, 1},
    {"within 0.01 of 5:3 counts as 5:3", 1.6766666f, true, 1, 1},
    {"just wider", 1.68f, true, 1, 1.008f},
    {"just narrower", 1.6566f, true, 1.0731485f, 1.0666667f},
    {"1 is no projection", 1.0f, true, 1, 1},
    {"none", 0, true, 1, 1},
};

TEST_F(WideViewTest, TheWideningFactorsFollowTheProjectionsAspect) {
    for (const FactorCase& c : factor_cases) {
        SCOPED_TRACE(c.name);
        apply_settings([&](EMBR::Settings& s) { s.widescreen = c.widescreen; });
        f32 fx = 0, fy = 0;
        i32 f = 9;
        embr_wide_factor(c.p, &fx, &fy, &f);
        EXPECT_NEAR(fx, c.fx, 2e-6f);
        EXPECT_NEAR(fy, c.fy, 2e-6f);
        EXPECT_EQ(f, 0);
    }
}

struct ScaleCase {
    const char* name;
    f32 aspect;
    bool widescreen, within_16_9;
    // ui_x is the view's aspect over the base, at most 1; ui_y is 5:3 over the wider of view and
    // base. For a 1.5 view on the 16:9 base: 1.5 / 1.7777778 = 0.84375 and 1.6666666 / 1.7777778 =
    // 0.9375.
    f32 ui_x, ui_y, area_y;
};

const ScaleCase scale_cases[] = {
    {"2.4 wide", 2.4f, true, false, 1, 0.6944444f, 1},
    {"2.4 wide with the HUD within 16:9", 2.4f, true, true, 1, 0.6944444f, 0.7407407f},
    {"1.7 with the HUD within 16:9", 1.7f, true, true, 0.95625f, 0.9375f, 1},
    {"16:9", 1.7777778f, true, true, 1, 0.9375f, 1},
    {"1.5, narrower than the base", 1.5f, true, false, 0.84375f, 0.9375f, 1},
    {"5:3 without widescreen", 1.6666666f, false, false, 1, 1, 1},
    {"4:3", 1.3333334f, false, false, 0.8f, 1, 1},
};

TEST_F(WideViewTest, TheInterfaceScaleFitsTheFiveThreePictureIntoTheViewAndTheHudAreaItsLimit) {
    for (const ScaleCase& c : scale_cases) {
        SCOPED_TRACE(c.name);
        apply_settings([&](EMBR::Settings& s) {
            s.widescreen = c.widescreen;
            s.hud_within_16_9 = c.within_16_9;
        });
        aspect(c.aspect);
        f32 sx = 0, sy = 0;
        // Compared exactly, since the aspect must come back just as it was stored, while the
        // scales are rounded quotients.
        EXPECT_EQ(embr_view_ui_scale(&sx, &sy), c.aspect);
        EXPECT_NEAR(sx, c.ui_x, 2e-6f);
        EXPECT_NEAR(sy, c.ui_y, 2e-6f);
        f32 hx = 0, hy = 0;
        embr_view_hud_scale(&hx, &hy);
        // The HUD takes the interface's scale unchanged even when it is held within 16:9; that
        // setting shows only in the area checked next.
        EXPECT_EQ(hx, sx);
        EXPECT_EQ(hy, sy);
        f32 ax = 0, ay = 0;
        EXPECT_EQ(embr_view_hud_area(&ax, &ay), c.aspect);
        EXPECT_EQ(ax, 1);
        EXPECT_NEAR(ay, c.area_y, 2e-6f);
        f32 ox = 7, oy = 7;
        embr_view_ui_offset(&ox, &oy);
        EXPECT_EQ(ox, 0);
        EXPECT_EQ(oy, 0);
        EXPECT_EQ(embr_view_ui_base(), c.widescreen ? 1.7777778f : 1.6666666f);
    }
}

// ---- The per-draw sequence

void expect_adjust(const ViewAdjust& a, f32 sx, f32 sy, f32 ox, f32 oy) {
    // Clip y runs along the top screen's long side, half height 200 against half width 120, so a
    // wider view shows up in scale_y and not in scale_x.
    EXPECT_NEAR(a.scale_x, sx, 2e-6f);
    EXPECT_NEAR(a.scale_y, sy, 2e-6f);
    EXPECT_NEAR(a.offset_x, ox, 2e-6f);
    EXPECT_NEAR(a.offset_y, oy, 2e-6f);
}

// With the depth test on, the draw takes the world branch. Its scale is the interface's at 2.4, 1
// by 0.6944444, times the factors of the projection found, and the answer stays 0 because the draw
// is not placed as interface.
TEST_F(WideViewTest, AWorldDrawGetsTheInterfaceScaleWidenedByItsProjection) {
    aspect(2.4f);
    depth_test(true);
    const ShadedDraw d = quad(-0.5f, 0.5f, -1, 1);
    ViewAdjust a;
    PanelClamp clamp;
    // Without a projection: the 5:3 picture in its place in the view.
    EXPECT_EQ(adjust(&d, &a, &clamp), 0);
    expect_adjust(a, 1, 0.6944444f, 0, 0);
    EXPECT_EQ(clamp.on, 0);
    // GPU-shaded: the same.
    EXPECT_EQ(adjust(nullptr, &a, &clamp), 0);
    expect_adjust(a, 1, 0.6944444f, 0, 0);
    // Widened to the view's aspect by the camera: the world fills it.
    projection(86, 2.4f);
    EXPECT_EQ(adjust(&d, &a, &clamp), 0);
    // The factor 2.4 / 1.6666666 = 1.44 times 0.6944444 is 1: a projection as wide as the view
    // cancels the interface's scale.
    expect_adjust(a, 1, 1.0f, 0, 0);
    // Narrower than 5:3.
    projection(86, 1.5f);
    EXPECT_EQ(adjust(&d, &a, &clamp), 0);
    expect_adjust(a, 1.1851852f, 0.6944444f * 1.0666667f, 0, 0);
}

// One variable carries the term through the successive draws, so each check also shows whether a
// later draw overwrote it.
TEST_F(WideViewTest, TheCameraTermIsKeptFromWorldDrawsAndShadowsFromTheSameCameraStayAsDrawn) {
    depth_test(true);
    uniform(1, -0.75f, 0, 0, 0);
    uniform(3, 0, 0, -1, 0);
    ViewAdjust a;
    PanelClamp clamp;
    f32 term = 0;
    EXPECT_EQ(adjust(nullptr, &a, &clamp, &term), 0);
    EXPECT_EQ(term, 0.75f) << "-(row 1 x) of a draw under the camera";
    expect_adjust(a, 1, 0.9375f, 0, 0);
    // A world draw whose row 3 is not the camera's leaves the term alone.
    uniform(3, 0, 0, -1, 1);
    // If this draw were taken for one under the camera, the term would become 0.5.
    uniform(1, -0.5f, 0, 0, 0);
    adjust(nullptr, &a, &clamp, &term);
    EXPECT_EQ(term, 0.75f);
    // Shadow mode with depth test: as drawn, near the term or not.
    pica_regs.reg[0x100] = 3;
    // One x equals the kept term, one is 0.0004 off and one 0.15 off. Row 3 is the camera's again,
    // so the unchanged term shows that a shadow draw does not update it.
    for (f32 x : {-0.75f, -0.7504f, -0.9f}) {
        uniform(1, x, 0, 0, 0);
        uniform(3, 0, 0, -1, 0);
        EXPECT_EQ(adjust(nullptr, &a, &clamp, &term), 0);
        expect_adjust(a, 1, 1, 0, 0);
        EXPECT_EQ(term, 0.75f);
    }
}

// The depth test is on, so the same draw in the active view on the top screen would get a scale_y
// of 0.9375; a scale of 1 therefore comes from the condition being tested.
TEST_F(WideViewTest, NothingIsAdjustedOutsideTheActiveViewOrTheTopScreensViewport) {
    depth_test(true);
    ViewAdjust a;
    PanelClamp clamp;
    embr_view_set_active(0);
    EXPECT_EQ(adjust(nullptr, &a, &clamp), 0);
    expect_adjust(a, 1, 1, 0, 0);
    embr_view_set_active(1);
    touch_viewport();
    EXPECT_EQ(adjust(nullptr, &a, &clamp), 0);
    expect_adjust(a, 1, 1, 0, 0);
}

struct CandidateCase {
    const char* name;
    bool textured;
    // Guest address of the texels, used only when textured is set; texture0() turns it into the
    // physical address over 8 that the register holds.
    u32 texture_va;
    bool depth, active, touch;
    int ui;
};

// The texture's start decides, not its extent: from 0x5FFFF8 the 16 by 16 texels run on past 6
// MiB, yet the draw still counts as sampling a rendered picture. Eight bytes is the smallest step
// the address register can express.
const CandidateCase candidate_cases[] = {
    {"untextured", false, 0, false, true, false, 1},
    {"a texture in FCRAM", true, fcram_va + 0x40000, false, true, false, 1},
    {"a texture 3 MiB into VRAM: a rendered picture", true, vram_va + 0x300000, false, true, false, 0},
    {"the last 8 bytes of the first 6 MiB", true, vram_va + 0x5FFFF8, false, true, false, 0},
    {"just past the first 6 MiB", true, vram_va + 0x600000, false, true, false, 1},
    {"depth test on", false, 0, true, true, false, 0},
    {"the view not active", false, 0, false, false, false, 0},
    {"the touch screen's viewport", false, 0, false, true, true, 0},
};

TEST_F(WideViewTest, InterfaceCandidatesAreTopScreenFlatDrawsThatDoNotSampleARenderedPicture) {
    for (const CandidateCase& c : candidate_cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left texture unit 0 on or the view inactive, which would change
        // the answer for the untextured cases.
        SetUp();
        // The fixture commits only 1 MiB of VRAM, while the texels of these cases start as far in
        // as 6 MiB.
        guest_mem_commit(vram_va, 0x700000);
        if (c.textured) texture0(16, 16, 0, 0x12345678, 0, c.texture_va);
        depth_test(c.depth);
        embr_view_set_active(c.active ? 1 : 0);
        if (c.touch) touch_viewport();
        EXPECT_EQ(embr_wide_is_ui_draw(), c.ui);
        // A flat draw that is no candidate stays as drawn.
        if (!c.ui && !c.depth) {
            // The depth-tested case is kept out because it takes the world branch, where scale_y
            // is 0.9375 and not 1.
            const ShadedDraw d = quad(0.6f, 0.9f, 0.6f, 0.9f);
            ViewAdjust a;
            PanelClamp clamp;
            EXPECT_EQ(adjust(&d, &a, &clamp), 0);
            expect_adjust(a, 1, 1, 0, 0);
        }
    }
}

TEST_F(WideViewTest, AFlatDrawThatIsNotTheInterfaceGoesWithAWidenedWorld) {
    aspect(2.4f);
    // Taken for a layer but not a copy or a panel: a large texture drawn
    // within its edges over the whole view. Without a projection: as drawn.
    texture0(64, 64, 0, 0x12345678);
    const ShadedDraw d = quad(-1, 1, -1, 1, {1, 1, 1, 1}, 0.1f, 0.9f, 0.1f, 0.9f);
    ViewAdjust a;
    PanelClamp clamp;
    EXPECT_EQ(adjust(&d, &a, &clamp), 1) << "the interface";
    // Far from the camera without the layout camera: not the interface.
    ShadedDraw far = quad(-1, 1, -1, 1, {2, 2, 2, 2}, 0.1f, 0.9f, 0.1f, 0.9f);
    // Only w differs from the draw before. shaded() multiplies x and y by w, so the quad covers
    // the same area after the divide, and w alone makes the answer 0.
    EXPECT_EQ(adjust(&far, &a, &clamp), 0);
    expect_adjust(a, 1, 1, 0, 0);
    EXPECT_EQ(clamp.on, 0);
    projection(86, 2.4f);
    EXPECT_EQ(adjust(&far, &a, &clamp), 0);
    expect_adjust(a, 1, 1.0f, 0, 0);
    // Without CPU-shaded vertices a flat draw is never placed.
    EXPECT_EQ(adjust(nullptr, &a, &clamp), 0);
    expect_adjust(a, 1, 1, 0, 0);
}

// The draw front end's full-view layer reaches the sequence through its
// record of the current draw.
TEST_F(WideViewTest, ALayerTheDrawFrontEndLaidAcrossTheViewKeepsItsOneScale) {
    pica_draw_test_reset();
    // Lets the front end ask the view whether it is active, whether a draw is an interface
    // candidate and what the zoom's scale is.
    pica_draw_set_view_calls({embr_view_active, embr_wide_is_ui_draw, embr_camera_zoom_scale});
    // A rasteriser that draws nothing, as only the front end's decision matters here. It is static
    // because it is handed over by address.
    static const PicaSoftRaster none = {[](const PicaRegs&) { return false; },
                                        [](const PicaVertex&, const PicaVertex&, const PicaVertex&) { return 0u; },
                                        [] {}};
    pica_draw_set_raster(&none);
    program();
    // A flat quad, centred and square, over 0.6 of the viewport: stretched
    // across the view by 2 / (0.6 + 0.6).
    buffer(strip(-0.6f, 0.6f, -0.6f, 0.6f, 1, 1, 1, 1));
    // The colour buffer's address in units of 8 bytes, then its size, 240 by 400 with the height
    // stored less one, then the triangle strip as primitive, which is the order strip() gives its
    // corners in.
    pica_regs.reg[0x11D] = vram_pa / 8;
    pica_regs.reg[0x11E] = 240 | 399 << 12;
    pica_regs.reg[0x25E] = 1 << 8;
    pica_draw(0);
    ASSERT_EQ(embr_wide_copy_scaled(), 1);
    const f32 c = embr_wide_copy_scale();
    EXPECT_NEAR(c, 2 / 1.2f, 1e-5f);
    ViewAdjust a;
    PanelClamp clamp;
    const PicaDrawList& l = pica_draw_list();
    // Takes the vertices and slots that pica_draw() left in its list, so it has to follow that
    // draw. The camera term may be null.
    EXPECT_EQ(embr_wide_adjust_draw(l.shaded, l.slots, l.unique, nullptr, &a, &clamp), 0);
    // The same factor on both axes keeps the layer's proportions, where the interface's scale in
    // this 16:9 view would be 1 by 0.9375.
    expect_adjust(a, c, c, 0, 0);
    // A shadow draw is never taken for one: here the interface's, in the
    // middle of the view.
    pica_regs.reg[0x100] = 3;
    // The depth test is off, so this shadow draw is placed as interface, unlike the depth-tested
    // shadow draws that stay as drawn.
    EXPECT_EQ(embr_wide_adjust_draw(l.shaded, l.slots, l.unique, nullptr, &a, &clamp), 1);
    expect_adjust(a, 1, 0.9375f, 0, 0);
    // The calls and the rasteriser are global and would otherwise still be in force for the next
    // test.
    pica_draw_set_view_calls({});
    pica_draw_set_raster(nullptr);
    pica_draw_test_reset();
}

TEST_F(WideViewTest, TheCameraZoomScalesCurvedLayersOnlyBetweenItsLimits) {
    // Strictly between 0.3 and 3 the scale is 1 / zoom, as in 1 / 1.25 = 0.8. At the limits
    // themselves it is 1, so it jumps from about 3.23 at 0.31 to 1 at 0.3.
    struct {
        f32 zoom;
        f32 scale;
    } cases[] = {{0.3f, 1}, {3.0f, 1}, {0.5f, 2}, {2.0f, 0.5f}, {1.25f, 0.8f}, {0.31f, 1 / 0.31f}, {2.99f, 1 / 2.99f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoom);
        embr_view_zoom.store(c.zoom);
        EXPECT_NEAR(embr_camera_zoom_scale(), c.scale, 1e-6f);
    }
    // A zoom of 2 would give 0.5, so the 1 in both checks below comes from the inactive view and
    // then from the 3DS mode.
    embr_view_zoom.store(2.0f);
    embr_view_set_active(0);
    EXPECT_EQ(embr_camera_zoom_scale(), 1);
    embr_view_set_active(1);
    embr_3ds_mode = true;
    EXPECT_EQ(embr_camera_zoom_scale(), 1);
}

// ---- The probes, on the wideview game's vertex program

struct ProbeCase {
    const char* name;
    std::vector<WvVertex> vertices;
    int covers;
    // Taken over the shaded vertices, the colour over all three channels: (0.2, 0.4, 0.1) with
    // alpha 0.6 gives 0.6 and 0.4.
    f32 lowest_alpha, highest_colour;
};

// Repeats the last vertex, so the count grows while the covered area, alpha and colour stay the
// same. v must not be empty, as back() needs an element.
std::vector<WvVertex> with_extra(std::vector<WvVertex> v, u32 extra) {
    for (u32 i = 0; i < extra; i++) v.push_back(v.back());
    return v;
}

TEST_F(WideViewTest, TheDrawProbeShadesThreeToSixVerticesAndTellsWhetherTheyCoverTheViewport) {
    // buffer() stores x * w. With w 2 the corners are stored as -2 and 2 and divide back to -1 and
    // 1; with w 0 the whole position is 0 and there is nothing to divide by.
    const ProbeCase cases[] = {
        {"a covering quad", strip(-1, 1, -1, 1, 0.2f, 0.4f, 0.1f, 0.6f), 1, 0.6f, 0.4f},
        {"beyond the edges", strip(-1.5f, 1.5f, -1.2f, 1.2f, 0, 0, 0, 1), 1, 1, 0},
        {"x/w reaching only 0.98", strip(-0.98f, 0.98f, -1, 1, 0, 0, 0, 1), 0, 1, 0},
        {"y/w reaching only 0.98 on one side", strip(-1, 1, -1, 0.98f, 0, 0, 0, 1), 0, 1, 0},
        {"six vertices", with_extra(strip(-1, 1, -1, 1, 0, 0, 0, 0.5f), 2), 1, 0.5f, 0},
        {"seven vertices are never probed", with_extra(strip(-1, 1, -1, 1, 0, 0, 0, 1), 3), 0, 1, 0},
        {"two are not either", {{-1, -1, 0.5f, 1, 0, 0, 0, 1, 0, 0}, {1, 1, 0.5f, 1, 0, 0, 0, 1, 0, 0}}, 0, 1, 0},
        {"a w of 0 on the way", strip(-1, 1, -1, 1, 0, 0, 0, 1, 0), 0, 1, 0},
        {"w 2: x/w measured", strip(-1, 1, -1, 1, 0, 0, 0, 1, 2), 1, 1, 0},
    };
    program();
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        buffer(c.vertices);
        // Neither is a possible result, so the checks show that both are written even when the
        // answer is 0, as for seven vertices.
        f32 alpha = -1, colour = -1;
        EXPECT_EQ(embr_wide_probe_draw(0, 200, &alpha, &colour), c.covers);
        EXPECT_NEAR(alpha, c.lowest_alpha, 1e-6f);
        EXPECT_NEAR(colour, c.highest_colour, 1e-6f);
        // Another half height, or an immediate-mode draw: not probed.
        EXPECT_EQ(embr_wide_probe_draw(0, 160, &alpha, &colour), 0);
        pica_input.imm_draw = 1;
        EXPECT_EQ(embr_wide_probe_draw(0, 200, &alpha, &colour), 0);
        // Put back by hand: the cases share one setup, and the next one would be refused as an
        // immediate-mode draw.
        pica_input.imm_draw = 0;
    }
}

TEST_F(WideViewTest, AnIndexedProbeTakesEachVertexOnceFromTheIndexListInFcramOrVram) {
    program();
    // Vertices 0-3 a black quad over the viewport with alpha 0.8, vertex 4
    // bright and far outside it: only the indices name what is shaded.
    std::vector<WvVertex> v = strip(-1, 1, -1, 1, 0, 0, 0, 0.8f);
    v.push_back({5, 5, 0.5f, 1, 1, 1, 1, 0.1f, 0, 0});
    buffer(v);
    // Has to follow buffer(), since both write the vertex count register: 5 vertices there, 6
    // indices here.
    indices({0, 1, 2, 2, 1, 3});
    f32 alpha = 0, colour = 0;
    EXPECT_EQ(embr_wide_probe_draw(1, 200, &alpha, &colour), 1);
    EXPECT_EQ(alpha, 0.8f);
    EXPECT_EQ(colour, 0);
    EXPECT_NEAR(embr_wide_probe_fade(1), 0.8f, 1e-6f);
    // Now the list is 8-bit and names vertex 4, so the lowest alpha is 0.1 and the highest colour
    // 1, while the other four still cover the viewport.
    indices({0, 1, 4, 2, 3, 3}, false);
    EXPECT_EQ(embr_wide_probe_draw(1, 200, &alpha, &colour), 1);
    EXPECT_NEAR(alpha, 0.1f, 1e-6f);
    EXPECT_EQ(colour, 1);
    EXPECT_EQ(embr_wide_probe_fade(1), 0) << "a bright vertex is no fade to black";

    // The buffer and its index list in VRAM: the list read there.
    buffer_va = vram_va + 0x80000;
    // Must move together with buffer_va: vertices and indices are written through the guest
    // address, while the register list names the physical one. program() then runs again to load
    // it.
    buffer_pa = vram_pa + 0x80000;
    program();
    buffer(v);
    // FCRAM still holds the earlier list at the same offset, and that one names vertex 4; reading
    // it would give alpha 0.1 and colour 1.
    indices({3, 2, 1, 1, 2, 0}, false);
    EXPECT_EQ(embr_wide_probe_draw(1, 200, &alpha, &colour), 1);
    EXPECT_EQ(alpha, 0.8f);
    EXPECT_EQ(colour, 0);
}

TEST_F(WideViewTest, TheFadeProbeAnswersTheOpacityOfADrawOfBlackOverTheViewport) {
    program();
    buffer(with_extra(strip(-1, 1, -1, 1, 0.04f, 0.02f, 0, 0.35f), 2));
    EXPECT_NEAR(embr_wide_probe_fade(0), 0.35f, 1e-6f);
    buffer(with_extra(strip(-1, 1, -1, 1, 0.05f, 0, 0, 0.35f), 2));
    EXPECT_EQ(embr_wide_probe_fade(0), 0) << "colour 0.05 is not below 0.05";
    buffer(with_extra(strip(-0.9f, 1, -1, 1, 0, 0, 0, 0.35f), 2));
    EXPECT_EQ(embr_wide_probe_fade(0), 0) << "not over the viewport";
    // A draw that would answer 0.35, so that only the inactive view explains the 0.
    buffer(with_extra(strip(-1, 1, -1, 1, 0, 0, 0, 0.35f), 2));
    embr_view_set_active(0);
    EXPECT_EQ(embr_wide_probe_fade(0), 0) << "the view not active";
}

TEST_F(WideViewTest, TheDimProbesKnowTheGamesDimTextureOnEachScreen) {
    program();
    buffer(strip(-1, 1, -1, 1, 0, 0, 0, 1));
    // The size, format and signature the probe accepts; the checks below change one thing at a
    // time.
    texture0(8, 8, 10, 0xdc38d7a7);
    EXPECT_EQ(embr_wide_probe_top_dim(0), 1);
    EXPECT_EQ(embr_wide_probe_touch_dim(0), 0) << "the top screen's viewport";
    texture0(8, 8, 10, 0xdc38d7a8);
    EXPECT_EQ(embr_wide_probe_top_dim(0), 0) << "another signature";
    texture0(8, 8, 11, 0xdc38d7a7);
    EXPECT_EQ(embr_wide_probe_top_dim(0), 0) << "another format";
    // Puts the accepted texture back, so that the shorter quad alone makes the next check fail.
    texture0(8, 8, 10, 0xdc38d7a7);
    buffer(strip(-1, 1, -1, 0.9f, 0, 0, 0, 1));
    EXPECT_EQ(embr_wide_probe_top_dim(0), 0) << "not over the viewport";
    buffer(with_extra(strip(-1, 1, -1, 1, 0, 0, 0, 1), 3));
    EXPECT_EQ(embr_wide_probe_top_dim(0), 0) << "seven vertices";

    // The touch screen's dim at full opacity, with combiner stage 3's
    // constant alpha 255.
    touch_viewport();
    // The accepted texture is still bound. program() is not run again here, because it ends by
    // setting the top screen's viewport.
    buffer(strip(-1, 1, -1, 1, 0, 0, 0, 1));
    // The alpha is the top byte: 0xFF is 255, and 0xFE below is 254.
    pica_regs.reg[0x0DB] = 0xFF000000u;
    EXPECT_EQ(embr_wide_probe_touch_dim(0), 1);
    EXPECT_EQ(embr_wide_probe_top_dim(0), 0);
    pica_regs.reg[0x0DB] = 0xFE000000u;
    EXPECT_EQ(embr_wide_probe_touch_dim(0), 0) << "constant alpha 254";
    pica_regs.reg[0x0DB] = 0xFF000000u;
    buffer(strip(-1, 1, -1, 1, 0, 0, 0, 0.995f));
    EXPECT_EQ(embr_wide_probe_touch_dim(0), 0) << "alpha 0.995 is not above it";
    buffer(strip(-1, 1, -1, 1, 0, 0, 0, 1));
    embr_view_set_active(0);
    EXPECT_EQ(embr_wide_probe_touch_dim(0), 0);
}

TEST_F(WideViewTest, FadesForFrameInterpolationAreTheDimOfTwentyFourVerticesAndTheWorldsCircle) {
    // This test is decided by registers and texels, so no program or vertex buffer is set up.
    texture0(8, 8, 10, 0xdc38d7a7);
    pica_regs.reg[pica_reg_vertex_count] = 24;
    EXPECT_EQ(embr_draw_is_fade(), 1);
    pica_regs.reg[pica_reg_vertex_count] = 6;
    EXPECT_EQ(embr_draw_is_fade(), 0);
    // The vertex count is still 6 here, so these textures count as a fade without the 24 vertices
    // the dim needs.
    for (u32 s : {0xed7fc8edu, 0x0d7b4b9fu}) {
        texture0(128, 128, 11, s);
        EXPECT_EQ(embr_draw_is_fade(), 1) << std::hex << s;
    }
    texture0(128, 128, 10, 0xed7fc8ed);
    EXPECT_EQ(embr_draw_is_fade(), 0) << "I4, not A4";
    texture0(128, 128, 11, 0xed7fc8ed);
    // Clears only the unit's enable bit; address, size and format stay in the registers and must
    // not be enough.
    no_texture();
    EXPECT_EQ(embr_draw_is_fade(), 0) << "the unit off";
    // Turns the unit on again, leaving the inactive view as the only reason for the 0.
    texture0(128, 128, 11, 0xed7fc8ed);
    embr_view_set_active(0);
    EXPECT_EQ(embr_draw_is_fade(), 0);
}

}  // namespace
