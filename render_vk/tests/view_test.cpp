// The game view's adjustments of a Vulkan draw over a fake game view: each
// step of the decision, the copied vertices' adjustment, the HUD clip's
// arithmetic, and the lines of the three switches on a test clock.
#include "render_vk/view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gpu/gsp/gsp.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "platform/system.h"

namespace {

// A game view whose answers the tests set, and that logs what it was asked.
struct FakeView {
    // Answers handed back by the functions below. The tests use `place` with 0 for not interface,
    // 1 for placed and HUD-clipped, 2 for placed only and 3 for dropped.
    static inline int active, copy_scaled, is_ui, place, follow;
    static inline f32 copy_scale, ui_sx, ui_sy, off_x, off_y, area_x, area_y, aspect, follow_dx, follow_dy;
    // Records the factor handed to panel_follow. The reset value -1 is none a test expects, so it
    // shows when the call did not happen.
    static inline f32 follow_factor;
    // Nearly every fake function appends its name and a space, so comparing the whole string
    // checks which questions were asked, in what order, and that no others were.
    static inline std::string log;
    static inline PicaVkView placed;  // what place_ui writes
    static inline f32 panel_saw_x;    // the first copied vertex's x when the clamp ran

    // The state is static and outlives a test, so the fixture calls this before each one. The
    // defaults describe an active view that finds nothing to adjust.
    static void reset() {
        active = 1;
        copy_scaled = is_ui = place = follow = 0;
        copy_scale = 1;
        // Deliberately not 1: a draw that wrongly takes the interface scale, or wrongly misses it,
        // ends with a visibly different scale_x and scale_y.
        ui_sx = 0.8f;
        ui_sy = 1.25f;
        off_x = off_y = 0;
        area_x = area_y = 1;
        aspect = 0;
        follow_dx = follow_dy = 0;
        follow_factor = -1;
        log.clear();
        placed = PicaVkView{};
        panel_saw_x = 0;
    }
    static int view_active() {
        log += "active ";
        return active;
    }
    static int scaled() {
        log += "copy ";
        return copy_scaled;
    }
    static f32 scale() {
        log += "copy_scale ";
        return copy_scale;
    }
    static f32 ui_scale(f32* sx, f32* sy) {
        log += "ui_scale ";
        *sx = ui_sx;
        *sy = ui_sy;
        return 2;
    }
    static void ui_offset(f32* ox, f32* oy) {
        log += "ui_offset ";
        *ox = off_x;
        *oy = off_y;
    }
    // Unlike the other entries this one leaves no log entry, so the HUD clip test checks its
    // arithmetic only. An area of 1 by 1 is the whole view.
    static f32 hud_area(f32* x, f32* y) {
        *x = area_x;
        *y = area_y;
        return 2;
    }
    static f32 find_projection() {
        log += "projection ";
        return aspect;
    }
    // The game view's widening of an aspect, in the widescreen setting.
    static void wide_factor(f32 a, f32* fx, f32* fy, i32* shift) {
        // Aspects from 1.6566666 to 1.6766666 keep the factors (1, 1), as do those up to 1 and
        // from 8 on. An aspect of 2 gives fy = 1.2; 1.5 gives fx = 1.185 and fy = 1.067.
        log += "factor ";
        *fx = *fy = 1;
        *shift = 0;
        if (a > 1.6766666f && a < 8)
            *fy = a / 1.6666666f;
        else if (a > 1 && a < 1.6566666f) {
            *fx = 1.7777778f / a;
            *fy = 1.7777778f / 1.6666666f;
        }
    }
    static int panel_follow(const PicaVertex*, const u32*, u32, f32 factor, f32* dx, f32* dy) {
        log += "follow ";
        // The shift is written even when the answer is 0, so a test can prove that the caller
        // ignores it unless the answer says there is one.
        follow_factor = factor;
        *dx = follow_dx;
        *dy = follow_dy;
        return follow;
    }
    static int ui_draw() {
        log += "is_ui ";
        return is_ui;
    }
    static int place_ui(const PicaVertex*, const u32*, u32 count, f32* sx, f32* sy, f32* ox, f32* oy,
                        PanelClamp* clamp) {
        // Logged before the outputs are overwritten, so the entry holds the scale the caller
        // passed in. The tests expect 1.000000, which means the view is already neutral when
        // placement is asked.
        log += "place(" + std::to_string(count) + "," + std::to_string(*sx) + ") ";
        *sx = placed.scale_x;
        *sy = placed.scale_y;
        *ox = placed.offset_x;
        *oy = placed.offset_y;
        *clamp = placed.panel;
        // The outputs are filled whatever this answer is, so the tests can check that a refused
        // placement leaves no trace in the draw's view.
        return place;
    }
    static void apply_panel(PicaVertex* v, u32 count, const PanelClamp* clamp) {
        log += "panel(" + std::to_string(count) + ") ";
        // Taken before the clamp below changes the vertex. It lets a test tell clamping before the
        // scale from clamping after it. Reading v[0] needs a count of at least 1.
        panel_saw_x = v[0].pos[0];
        if (clamp->clamp)
            for (u32 k = 0; k < count; k++) v[k].pos[0] = std::min(std::max(v[k].pos[0], clamp->x_min), clamp->x_max);
    }
};

// The entries are matched by position, so they must follow the member order of PicaVkViewCalls.
// ui_scale and hud_area share a signature, as do scale and find_projection, so swapping such a
// pair would still compile.
const PicaVkViewCalls fake = {FakeView::view_active,     FakeView::scaled,      FakeView::scale,
                              FakeView::ui_scale,        FakeView::ui_offset,   FakeView::hud_area,
                              FakeView::find_projection, FakeView::wide_factor, FakeView::panel_follow,
                              FakeView::ui_draw,         FakeView::place_ui,    FakeView::apply_panel};

// Seconds. The tests set it by hand, so the intervals between printed lines are exact and no test
// has to wait.
f64 g_now = 0;
f64 test_clock() {
    return g_now;
}

class PicaVkViewTest : public ::testing::Test {
protected:
    // Indexed by register number. All registers start at zero, so a draw has no depth test and is
    // no shadow draw until a test says otherwise.
    std::vector<u32> regs = std::vector<u32>(0x300);
    std::vector<PicaVertex> verts = std::vector<PicaVertex>(4);
    // Maps each of the draw's four elements to the vertex of the same index, so verts can be read
    // as the draw's vertices in order.
    u32 slots[4] = {0, 1, 2, 3};

    // The view's calls, clock and kept state, as well as the shader uniforms, live outside the
    // fixture. They are set afresh here so that a test does not depend on which one ran before it.
    void SetUp() override {
        FakeView::reset();
        pica_vk_set_view_calls(fake);
        pica_vk_view_forget_for_test();
        g_now = 0;
        pica_vk_view_set_clock(test_clock);
        std::memset(pica_shader.uniforms, 0, sizeof pica_shader.uniforms);
        // Half sizes of the top screen's 240x400 picture, which lies on its side: y runs along the
        // 400 pixels. This is the viewport that gets adjusted.
        viewport(120, 200);
        for (PicaVertex& v : verts) {
            v = PicaVertex{};
            // With w = 1 a position equals its value after the divide, so the tests can write clip
            // coordinates directly.
            v.pos[3] = 1;
        }
    }
    // Puts the globals back to empty calls, no test clock and zero uniforms, so that the fakes do
    // not reach tests outside this fixture.
    void TearDown() override {
        pica_vk_set_view_calls({});
        pica_vk_view_set_clock(nullptr);
        pica_vk_view_forget_for_test();
        std::memset(pica_shader.uniforms, 0, sizeof pica_shader.uniforms);
    }
    // The two registers hold half the width and half the height as the GPU's 24-bit floats, hence
    // the conversion.
    void viewport(f32 half_w, f32 half_h) {
        regs[0x041] = pica_f32_to_f24(half_w);
        regs[0x043] = pica_f32_to_f24(half_h);
    }
    // Bit 0 of this register enables the depth test. The view takes a draw with it for a world
    // draw, and one without it for a possible interface draw.
    void world() { regs[0x107] = 1; }
    void flat() { regs[0x107] = 0; }
    void shadow(bool on) { regs[0x100] = on ? 3 : 0; }
    // Passing cpu = false hands over null vertices and slots, which is how a GPU-shaded draw looks
    // to the view; the count stays 4. The result is nonzero when the draw is to be dropped.
    int adjust(PicaVkView* v, bool cpu = true) {
        return pica_vk_view_adjust(regs.data(), cpu ? verts.data() : nullptr, cpu ? slots : nullptr, 4, v);
    }
    // Leaves hud_clip out, because some callers expect it set or cleared on its own. They check it
    // separately.
    static void expect_neutral(const PicaVkView& v) {
        EXPECT_EQ(v.scale_x, 1);
        EXPECT_EQ(v.scale_y, 1);
        EXPECT_EQ(v.offset_x, 0);
        EXPECT_EQ(v.offset_y, 0);
        EXPECT_FALSE(v.panel.on);
    }
    // The positions' y/w of the four vertices (w = 1).
    void ys(f32 a, f32 b, f32 c, f32 d) {
        // Only y is set because the picture lies on its side: clip y runs along the long edge, so
        // a draw beside the view to the left or right has y/w outside -1 to 1.
        const f32 y[4] = {a, b, c, d};
        for (int k = 0; k < 4; k++) verts[k].pos[1] = y[k];
    }
};

TEST_F(PicaVkViewTest, WithTheViewOffEveryDrawKeepsItsView) {
    FakeView::active = 0;
    // Answers that would change or clip the draw if they were asked for, so a neutral result shows
    // the decision stopped at the first step.
    FakeView::copy_scaled = FakeView::is_ui = FakeView::place = 1;
    for (int d = 0; d < 2; d++)
        for (int s = 0; s < 2; s++) {
            regs[0x107] = u32(d);
            shadow(s != 0);
            PicaVkView v;
            // Stale values on purpose: adjust must write the whole view, not just leave it alone,
            // or a reused PicaVkView would carry the last draw's scale.
            v.scale_x = 7;
            v.hud_clip = true;
            EXPECT_EQ(adjust(&v), 0);
            expect_neutral(v);
            EXPECT_FALSE(v.hud_clip);
        }
    // One question for each of the four combinations of depth test and shadow, and nothing after
    // it.
    EXPECT_EQ(FakeView::log, "active active active active ");
}

TEST_F(PicaVkViewTest, OnlyTheTopScreensViewportIsAdjusted) {
    FakeView::copy_scaled = FakeView::is_ui = FakeView::place = 1;
    FakeView::aspect = 2.0f;
    // 120 by 199.5 is just short of the accepted size, and 200 by 120 has the right numbers on the
    // wrong axes.
    const f32 viewports[][2] = {{120, 160}, {160, 120}, {120, 199.5f}, {200, 120}};  // the touch screen's first
    for (const auto& vp : viewports)
        for (int d = 0; d < 2; d++) {
            viewport(vp[0], vp[1]);
            regs[0x107] = u32(d);
            FakeView::log.clear();
            PicaVkView v;
            EXPECT_EQ(adjust(&v), 0);
            expect_neutral(v);
            EXPECT_FALSE(v.hud_clip);
            // The viewport is judged right after view_active, before any question that could have
            // effects in the game view.
            EXPECT_EQ(FakeView::log, "active ") << vp[0] << "x" << vp[1];
        }
}

TEST_F(PicaVkViewTest, AShadowDrawWithDepthTestIsNeverAdjusted) {
    world();
    shadow(true);
    FakeView::copy_scaled = FakeView::is_ui = 1;
    FakeView::place = 1;
    FakeView::aspect = 2.0f;
    PicaVkView v;
    EXPECT_EQ(adjust(&v), 0);
    expect_neutral(v);
    EXPECT_FALSE(v.hud_clip);
    EXPECT_EQ(FakeView::log, "active ");
}

TEST_F(PicaVkViewTest, AShadowDrawWithoutDepthTestIsAnInterfaceCandidateNotACopy) {
    flat();
    shadow(true);
    FakeView::copy_scaled = 1;  // not asked: shadow draws skip the copy step
    FakeView::copy_scale = 3;
    FakeView::is_ui = 1;
    // 2 means placed without the HUD clip, so the scale arrives while hud_clip stays false.
    FakeView::place = 2;
    FakeView::placed.scale_x = 0.5f;
    PicaVkView v;
    EXPECT_EQ(adjust(&v), 0);
    EXPECT_EQ(v.scale_x, 0.5f);
    EXPECT_FALSE(v.hud_clip);
    EXPECT_EQ(FakeView::log, "active is_ui place(4,1.000000) ");
}

TEST_F(PicaVkViewTest, AFullViewCopyTakesTheFrontEndsScale) {
    FakeView::copy_scaled = 1;
    FakeView::copy_scale = 1.25f;
    // Would place and clip the flat draw if it were asked. The copy answer comes first and ends
    // the decision.
    FakeView::is_ui = 1;
    FakeView::place = 1;
    // The copy step needs no vertices, so CPU-shaded and GPU-shaded draws must come out the same.
    for (bool cpu : {true, false}) {
        flat();
        FakeView::log.clear();
        PicaVkView v;
        EXPECT_EQ(adjust(&v, cpu), 0);
        EXPECT_EQ(v.scale_x, 1.25f);
        EXPECT_EQ(v.scale_y, 1.25f);
        EXPECT_EQ(v.offset_x, 0);
        EXPECT_FALSE(v.hud_clip);
        EXPECT_EQ(FakeView::log, "active copy copy_scale ");
        // A world draw the front end took as a copy: the same scale, not
        // widened.
        world();
        FakeView::aspect = 2.5f;
        FakeView::log.clear();
        v = PicaVkView{};
        EXPECT_EQ(adjust(&v, cpu), 0);
        EXPECT_EQ(v.scale_x, 1.25f);
        EXPECT_EQ(v.scale_y, 1.25f);
        EXPECT_FALSE(v.hud_clip);
        EXPECT_EQ(FakeView::log, "active copy copy_scale ");
    }
}

// The result is the interface scale times the widening factor, on each axis. For aspect 2 that is
// 0.8 * 1 and 1.25 * 1.2 = 1.5. The interface offset is taken as it is.
TEST_F(PicaVkViewTest, WorldDrawsAreWidenedByTheirProjection) {
    world();
    FakeView::off_x = 0.125f;
    FakeView::off_y = -0.25f;
    struct Case {
        f32 aspect, sx, sy;
    } cases[] = {
        {0, 0.8f, 1.25f},                                                   // no projection: the interface scale alone
        {400.0f / 240, 0.8f, 1.25f},                                        // the 3DS's own 5:3: factors (1, 1)
        {2.0f, 0.8f, 1.25f * 2.0f / 1.6666666f},                            // wider: y widened
        {1.5f, 0.8f * 1.7777778f / 1.5f, 1.25f * 1.7777778f / 1.6666666f},  // narrower
        {9.0f, 0.8f, 1.25f},                                                // beyond 8: not a projection to widen
    };
    for (const Case& c : cases) {
        FakeView::aspect = c.aspect;
        FakeView::log.clear();
        PicaVkView v;
        EXPECT_EQ(adjust(&v), 0);
        EXPECT_FLOAT_EQ(v.scale_x, c.sx) << c.aspect;
        EXPECT_FLOAT_EQ(v.scale_y, c.sy) << c.aspect;
        EXPECT_EQ(v.offset_x, 0.125f);
        EXPECT_EQ(v.offset_y, -0.25f);
        EXPECT_FALSE(v.hud_clip);
        // follow is asked last, once the scale and offset are known. Its answer is 0 here, so the
        // offset stays.
        EXPECT_EQ(FakeView::log, "active copy ui_scale projection factor ui_offset follow ");
    }
}

TEST_F(PicaVkViewTest, WorldDrawsFollowTheirPanelWhenCpuShaded) {
    world();
    FakeView::off_x = 0.5f;
    FakeView::off_y = 0.25f;
    FakeView::follow_dx = 0.125f;
    FakeView::follow_dy = -1;
    // No shift written: the offsets stay the interface offset.
    PicaVkView v;
    EXPECT_EQ(adjust(&v), 0);
    EXPECT_EQ(v.offset_x, 0.5f);
    EXPECT_EQ(v.offset_y, 0.25f);
    // The aspect is 0 here, so the widening is (1, 1) and a factor of 1 reaches panel_follow.
    EXPECT_EQ(FakeView::follow_factor, 1.0f);
    FakeView::follow = 1;
    EXPECT_EQ(adjust(&v), 0);
    // The shift is added to the interface offset: 0.5 + 0.125 = 0.625, and 0.25 - 1 = -0.75 for y.
    EXPECT_EQ(v.offset_x, 0.625f);
    EXPECT_EQ(v.offset_y, -0.75f);
    // GPU-shaded: no vertices to follow with.
    FakeView::log.clear();
    EXPECT_EQ(adjust(&v, false), 0);
    // Back to the plain offset although v still held 0.625: each call starts anew and does not
    // build on the previous result.
    EXPECT_EQ(v.offset_x, 0.5f);
    EXPECT_EQ(FakeView::log, "active copy ui_scale projection factor ui_offset ");
}

TEST_F(PicaVkViewTest, InterfaceCandidatesByPlacement) {
    flat();
    FakeView::placed.scale_x = 0.5f;
    FakeView::placed.scale_y = 0.75f;
    FakeView::placed.offset_x = -0.25f;
    FakeView::placed.offset_y = 0.125f;
    FakeView::placed.panel.on = 1;
    FakeView::placed.panel.clamp = true;
    FakeView::placed.panel.x_max = 0.5f;
    struct Case {
        int is_ui, place;
        int dropped;
        bool placed, hud_clip;
    } cases[] = {
        {0, 1, 0, false, false},  // not a candidate: placement not asked
        {1, 0, 0, false, false},  // not interface: neutral (no projection)
        {1, 1, 0, true, true},    // placed and HUD-clipped
        {1, 2, 0, true, false},   // placed, not clipped
        {1, 3, 1, false, false},  // dropped
        {1, 7, 0, false, false},  // an unknown answer counts as not interface
    };
    for (const Case& c : cases) {
        FakeView::is_ui = c.is_ui;
        FakeView::place = c.place;
        PicaVkView v;
        // Set beforehand so that the cases expecting false prove that adjust clears it.
        v.hud_clip = true;
        EXPECT_EQ(adjust(&v), c.dropped) << c.place;
        // A dropped draw is not drawn, so what its view holds is left unchecked.
        if (c.dropped) continue;
        EXPECT_EQ(v.hud_clip, c.hud_clip) << c.place;
        if (c.placed) {
            EXPECT_EQ(v.scale_x, 0.5f);
            EXPECT_EQ(v.scale_y, 0.75f);
            EXPECT_EQ(v.offset_x, -0.25f);
            EXPECT_EQ(v.offset_y, 0.125f);
            EXPECT_TRUE(v.panel.on);
            EXPECT_EQ(v.panel.x_max, 0.5f);
        } else {
            // Neutral even though the fake interface scale is 0.8 by 1.25: without a projection to
            // widen, a flat draw does not take that scale.
            expect_neutral(v);
        }
    }
    // A GPU-shaded flat draw is no candidate: nothing asked.
    FakeView::is_ui = 1;
    FakeView::place = 1;
    FakeView::log.clear();
    PicaVkView v;
    EXPECT_EQ(adjust(&v, false), 0);
    expect_neutral(v);
    EXPECT_FALSE(v.hud_clip);
    EXPECT_EQ(FakeView::log, "active copy ");
}

// Such a draw ends as a world draw would, with interface scale times factor plus the offset, but
// the order differs: the interface scale is asked for only after the factors turn out not to be
// (1, 1), and no panel is followed.
TEST_F(PicaVkViewTest, AFlatDrawThatIsNotInterfaceIsWidenedByItsProjection) {
    flat();
    FakeView::is_ui = 1;
    FakeView::place = 0;
    FakeView::placed.scale_x = 9;  // written, but not used for r = 0
    FakeView::off_x = 0.25f;
    FakeView::aspect = 2.0f;
    PicaVkView v;
    EXPECT_EQ(adjust(&v), 0);
    EXPECT_FLOAT_EQ(v.scale_x, 0.8f);
    EXPECT_FLOAT_EQ(v.scale_y, 1.25f * 2.0f / 1.6666666f);
    EXPECT_EQ(v.offset_x, 0.25f);
    EXPECT_FALSE(v.hud_clip);
    EXPECT_EQ(FakeView::log, "active copy is_ui place(4,1.000000) projection factor ui_scale ui_offset ");
    // 5:3: factors (1, 1), the draw stays neutral.
    FakeView::aspect = 400.0f / 240;
    FakeView::log.clear();
    EXPECT_EQ(adjust(&v), 0);
    expect_neutral(v);
    EXPECT_EQ(FakeView::log, "active copy is_ui place(4,1.000000) projection factor ");
}

TEST_F(PicaVkViewTest, CopiedVerticesAreClampedThenAdjusted) {
    PicaVkView v;
    v.scale_x = 2;
    v.scale_y = 0.5f;
    v.offset_x = 0.25f;
    v.offset_y = -1;
    v.panel.on = 1;
    v.panel.clamp = true;
    v.panel.x_min = -0.5f;
    v.panel.x_max = 0.5f;
    // The first vertex has w = 2 to show that offsets are multiplied by w, which makes the shift
    // the same after the divide. Its x is clamped to 0.5, then 0.5 * 2 + 2 * 0.25 = 1.5, or 0.75
    // on screen.
    std::vector<PicaVertex> c(2);
    c[0].pos[0] = 0.75f;  // clamped to 0.5 first
    c[0].pos[1] = 1;
    c[0].pos[3] = 2;
    c[1].pos[0] = -0.25f;
    c[1].pos[1] = 0.5f;
    c[1].pos[3] = 1;
    pica_vk_view_apply(v, c.data(), 2);
    EXPECT_EQ(FakeView::log, "panel(2) ");
    EXPECT_EQ(FakeView::panel_saw_x, 0.75f);  // the clamp saw the game's positions
    EXPECT_EQ(c[0].pos[0], 0.5f * 2 + 2 * 0.25f);
    EXPECT_EQ(c[0].pos[1], 1 * 0.5f + 2 * -1.0f);
    EXPECT_EQ(c[1].pos[0], -0.25f * 2 + 0.25f);
    EXPECT_EQ(c[1].pos[1], 0.5f * 0.5f - 1);
    // w must stay as it was, since the scale and offset are meant for x and y alone.
    EXPECT_EQ(c[0].pos[3], 2);
    // No clamp asked and a neutral view: nothing changes, nothing is asked.
    FakeView::log.clear();
    const std::vector<PicaVertex> before = c;
    pica_vk_view_apply(PicaVkView{}, c.data(), 2);
    EXPECT_EQ(std::memcmp(c.data(), before.data(), sizeof(PicaVertex) * 2), 0);
    EXPECT_EQ(FakeView::log, "");
}

// Scissors are x, y, width and height in scaled pixels. The HUD area is centred in the viewport,
// scaled, rounded outwards and intersected with the scissor. For 0.5625 of 400 at scale 3 it runs
// from 262.5 to 937.5, so from 262 to 938, a height of 676.
TEST_F(PicaVkViewTest, TheHudClipNarrowsTheScissorToTheHudArea) {
    PicaVkView v;
    v.hud_clip = true;
    struct Case {
        f32 ax, ay;
        u32 scale;
        i32 vx, vy;
        i32 in[4], out[4];
    } cases[] = {
        // The whole area: the scissor is left.
        {1, 1, 2, 0, 0, {0, 0, 480, 800}, {0, 0, 480, 800}},
        // y from floor(87.5 * 3) to ceil(312.5 * 3); x over the viewport.
        {1, 0.5625f, 3, 0, 0, {0, 0, 720, 1200}, {0, 262, 720, 676}},
        // The viewport's origin moves the area (signed fields).
        {1, 0.5625f, 3, -3, 5, {0, 0, 720, 1200}, {0, 277, 711, 676}},
        {0.5f, 1, 1, 0, 0, {0, 0, 240, 400}, {60, 0, 120, 400}},
        // An already narrower scissor keeps its own edge.
        {0.5f, 1, 1, 0, 0, {100, 10, 100, 20}, {100, 10, 80, 20}},
        // No overlap: an empty height.
        {1, 0.5f, 1, 0, 0, {0, 0, 240, 90}, {0, 0, 240, 0}},
        {0.5f, 1, 1, 0, 0, {200, 0, 40, 400}, {200, 0, 0, 400}},
    };
    for (const Case& c : cases) {
        FakeView::area_x = c.ax;
        FakeView::area_y = c.ay;
        // The viewport origin is two signed 10-bit fields, y from bit 16. -3 is stored as 0x3FD
        // and must be sign-extended: at scale 3 the right edge then falls at (240 - 3) * 3 = 711.
        regs[0x068] = (u32(c.vx) & 0x3FF) | (u32(c.vy) & 0x3FF) << 16;
        i32 s[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        pica_vk_view_hud_clip(v, regs.data(), c.scale, s);
        for (int i = 0; i < 4; i++) EXPECT_EQ(s[i], c.out[i]) << c.ax << " " << c.ay << " " << c.vx << " @" << i;
    }
    // Not asked for: unchanged whatever the area.
    FakeView::area_y = 0.25f;
    v.hud_clip = false;
    // Were the clip applied, an area_y of 0.25 would turn this into y 150 with height 100.
    i32 s[4] = {0, 0, 240, 400};
    pica_vk_view_hud_clip(v, regs.data(), 1, s);
    EXPECT_EQ(s[1], 0);
    EXPECT_EQ(s[3], 400);
}

TEST_F(PicaVkViewTest, NullEntriesAnswerAsAViewThatFindsNothing) {
    // With view_active itself null the view counts as off, so the world draw stays neutral.
    pica_vk_set_view_calls({});
    PicaVkView v;
    world();
    EXPECT_EQ(adjust(&v), 0);
    expect_neutral(v);
    // Active but otherwise empty: a world draw gets the neutral interface
    // scale (1, 1), a candidate is no interface draw.
    PicaVkViewCalls only_active{};
    only_active.view_active = FakeView::view_active;
    pica_vk_set_view_calls(only_active);
    EXPECT_EQ(adjust(&v), 0);
    expect_neutral(v);
    EXPECT_FALSE(v.hud_clip);
    flat();
    EXPECT_EQ(adjust(&v), 0);
    expect_neutral(v);
    EXPECT_FALSE(v.hud_clip);
    // Even with the clip asked for, a null hud_area leaves the scissor whole.
    v.hud_clip = true;
    i32 s[4] = {0, 0, 240, 400};
    pica_vk_view_hud_clip(v, regs.data(), 1, s);
    EXPECT_EQ(s[2], 240);
    EXPECT_EQ(s[3], 400);
}

// ---- The switches' lines

std::string run_captured(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// A draw is beside the view when all its vertices have y/w beyond the same edge, and partly beside
// when only some do. Totals are printed and restarted once two seconds have passed.
TEST_F(PicaVkViewTest, CullCheckCountsWorldDrawsBesideTheView) {
    plat::env_set("VXN_EMBR_CULLCHECK", "1");
    world();
    PicaVkView v;
    const std::string first = run_captured([&] {
        ys(0, 0.5f, -0.5f, 0.9f);  // inside
        adjust(&v);
        ys(1.5f, 2, 3, 1.1f);  // wholly beside
        adjust(&v);
        ys(-3, -2, -1.5f, -1.01f);  // wholly, the other side
        adjust(&v);
        ys(0, 0.5f, 1.5f, 0);  // partly
        adjust(&v);
        ys(5, 5, 5, 5);
        verts[2].pos[3] = 0;  // w 0: uncounted
        adjust(&v);
        verts[2].pos[3] = 1;
        adjust(&v, false);  // GPU-shaded: not looked at
        // Still under two seconds, so this draw is counted but prints nothing. It is the fifth
        // counted one.
        g_now = 1.9;
        ys(0, 0, 0, 0);
        adjust(&v);
    });
    EXPECT_EQ(first, "");
    const std::string second = run_captured([&] {
        g_now = 2.0;
        // The draw that reaches the interval is counted before the line is printed, which makes
        // six. The next two, at 3.0 and 4.1, form the second line.
        adjust(&v);
        g_now = 3.0;
        adjust(&v);
        g_now = 4.1;
        adjust(&v);
    });
    // TearDown does not touch the environment, so the switch has to be unset here or it would stay
    // on for later tests.
    plat::env_unset("VXN_EMBR_CULLCHECK");
    EXPECT_EQ(second,
              "cullcheck: 6 world draws, 2 wholly beside the game's view, 1 partly\n"
              "cullcheck: 2 world draws, 0 wholly beside the game's view, 0 partly\n");
}

TEST_F(PicaVkViewTest, CfDumpPrintsLargeWorldDrawsNTimesAtMostOnceASecond) {
    // The value is the number of dumps to print, not just an on switch.
    plat::env_set("VXN_EMBR_CFDUMP", "2");
    world();
    // The upper half is filled to show that only the low 16 bits are printed, as hexadecimal 42.
    regs[0x2BA] = 0x7FFF0000u | 0x42;
    regs[0x228] = 300;
    // Only these two uniforms are nonzero, and only they appear in the dump: rows of zeros are
    // left out.
    pica_shader.uniforms[5] = {{1, 2.5f, 0, 0}};
    pica_shader.uniforms[90] = {{0, 0, 0, -1}};
    PicaVkView v;
    const std::string out = run_captured([&] {
        adjust(&v);
        g_now = 0.5;
        adjust(&v);  // within the second
        g_now = 1.0;
        regs[0x228] = 200;  // not more than 200 elements
        adjust(&v);
        // 201 is the smallest count that prints. The refused draw of 200 at the same instant did
        // not use up the second or one of the two dumps.
        regs[0x228] = 201;
        adjust(&v);
        g_now = 5;
        adjust(&v);  // the two are used up
    });
    plat::env_unset("VXN_EMBR_CFDUMP");
    const std::string one = "cfdump: c5 1 2.5 0 0\ncfdump: c90 0 0 0 -1\n";
    EXPECT_EQ(out,
              "cfdump: shader 42 entry 42, 300 vertices\n" + one + "cfdump: shader 42 entry 42, 201 vertices\n" + one);
}

TEST_F(PicaVkViewTest, ProjLogCountsPrintsUniformsAndTheProjectionsMoves) {
    plat::env_set("VXN_EMBR_PROJLOG", "1");
    regs[0x2BA] = 0x21;
    pica_shader.uniforms[84] = {{1, 0, 0, 0}};
    PicaVkView v;
    world();
    const std::string none_line =
        "projlog: none, shader 21, c84-c91: (1 0 0 0) (0 0 0 0) (0 0 0 0) (0 0 0 0) (0 0 0 0) (0 0 0 0) (0 0 0 0) (0 0 "
        "0 0)\n";
    std::string out = run_captured([&] {
        FakeView::aspect = 0;
        for (int i = 0; i < 3; i++) adjust(&v);  // two lines in the half second
        FakeView::aspect = 1.6666666f;
        adjust(&v);
        // The log's tolerance around 5:3 is wider than that of wide_factor above, which does widen
        // 1.7.
        FakeView::aspect = 1.7f;  // still the 3DS's
        adjust(&v);
        FakeView::aspect = 2.0f;
        adjust(&v);
        g_now = 0.5;
        FakeView::aspect = 0;
        adjust(&v);  // a new half second: one more none line, then the counts
    });
    // The third draw without a projection prints no line of its own but is still counted: three at
    // time 0 and one at 0.5 make 4.
    EXPECT_EQ(out, none_line + none_line + none_line + "projlog: 4 none, 2 the 3DS's, 1 widened\n");
    // A projection in the uniforms: 60 degrees, 5:3, at rows 86-89.
    const f32 p11 = 1.7320508f;
    // Builds the rows of a perspective projection turned on its side: clip x comes from view y,
    // clip y from view x. The aspect is p divided by the size of row 87's x, and the field of view
    // is 2 * atan(1 / p), so p = 1 gives 90 degrees.
    auto put_projection = [&](f32 p, f32 aspect) {
        pica_shader.uniforms[86] = {{0, p, 0.01f, 0}};
        pica_shader.uniforms[87] = {{-p / aspect, 0, -0.02f, 0}};
        pica_shader.uniforms[88] = {{0, 0, 5, 6}};
        pica_shader.uniforms[89] = {{0, 0, -1, 0}};
    };
    put_projection(p11, 1.6666666f);
    FakeView::aspect = 1.6666666f;
    // The number of the top screen's picture, which the log uses to print a moved projection at
    // most once per picture.
    gsp_top_frames.store(10);
    out = run_captured([&] {
        adjust(&v);
        put_projection(1.0f, 2.0f);
        adjust(&v);  // the same picture: no second line
        gsp_top_frames.store(11);
        put_projection(1.0f, 2.0f);
        adjust(&v);  // moved, a new picture
        gsp_top_frames.store(12);
        // A change of 0.00005 from the last printed value is taken as noise, so even a new picture
        // gets no line.
        put_projection(1.00005f, 2.0f);
        adjust(&v);  // moved too little
    });
    EXPECT_EQ(out,
              "projlog: frame 10 P11 1.7321 aspect 1.6667 (field of view 60.00)\n"
              "projlog: frame 11 P11 1.0000 aspect 2.0000 (field of view 90.00)\n");
    // Flat draws (interface candidates that are not interface) are counted
    // apart, every second.
    flat();
    // With place still 0 these draws are candidates that turn out not to be interface, so they go
    // on to the projection step and get logged there.
    FakeView::is_ui = 1;
    out = run_captured([&] {
        FakeView::aspect = 0;
        adjust(&v);
        FakeView::aspect = 2.5f;
        adjust(&v);
        // One second after the flat draws began at 0.5. This draw is included in the totals,
        // giving one without a projection and two widened.
        g_now = 1.5;
        adjust(&v);
    });
    plat::env_unset("VXN_EMBR_PROJLOG");
    EXPECT_EQ(out, "projlog: no depth: 1 none, 0 the 3DS's, 2 widened\n");
}

TEST_F(PicaVkViewTest, SwitchesOffPrintNothing) {
    world();
    // Together with the y of 5 and the clock's steps, this draw would meet the conditions of all
    // three switches if they were on.
    regs[0x228] = 1000;
    PicaVkView v;
    const std::string out = run_captured([&] {
        for (int i = 0; i < 10; i++) {
            g_now = i;
            ys(5, 5, 5, 5);
            adjust(&v);
        }
    });
    EXPECT_EQ(out, "");
}

}  // namespace
