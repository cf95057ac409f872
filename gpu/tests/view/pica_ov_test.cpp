// The touch screen's picture in the top view: each replayed draw's viewport
// and scissor placed, the frame-buffer registers the replay keeps, the
// whole-screen rule, the elements reported and moved, the bar's mirrored
// copy, the picture drawn under the top screen's dim, and the game's state
// given back after the replay. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pica_overlay_test_support.h"
#include "platform/system.h"

using namespace overlay_test;
using pica_test::guest_write;

namespace {

constexpr u32 textures_va = 0x14400000;
// A 1 x 1 RGBA8 texture word whose signature is the full-screen dim's.
constexpr u32 dim_word = 0xED7A72D8;
constexpr std::array<f32, 4> inside = {-0.5f, 0.5f, -0.25f, 0.75f};
constexpr std::array<f32, 4> whole = {-1, 1, -1, 1};

u32 scissor_box(u32 x, u32 y) {
    return x | y << 16;
}

void scissor(u32 mode, u32 pos, u32 size) {
    pica_reg_write_full(0x065, mode);
    pica_reg_write_full(0x066, pos);
    pica_reg_write_full(0x067, size);
}

void texture(u32 word) {
    guest_write(textures_va, &word, 4);
    pica_reg_write_full(pica_reg_tex_enable, 1);
    pica_reg_write_full(0x082, 1 | 1u << 16);
    pica_reg_write_full(0x08E, 0);
    pica_reg_write_full(0x085, pa_of(textures_va) / 8);
}

class Picture : public OverlayTest {
protected:
    // The left eye's top transfer with the picture wanted: the replay.
    static void show() {
        view.wanted = 1;
        top_transfer();
    }
};

// ---- Placing the viewport and the scissor

struct PlaceCase {
    const char* name;
    u32 mode, pos, size, offset;  // as recorded
    TouchPlacement placement;
    f32 half_w, half_h;  // placed
    u32 want_offset, want_mode, want_pos, want_size;
};

// Placement {30, 60, 0.75, 0.625}: the touch buffer's x 0..240 lands at
// 30..210 and y 0..320 at 60..260.
constexpr TouchPlacement place = {30, 60, 0.75f, 0.625f};

const PlaceCase place_cases[] = {
    // Scissor off: an including box over the whole placed touch screen.
    {"off", 0, 0, 0, 0, place, 90, 100, 30 | 60u << 16, 3, scissor_box(30, 60), scissor_box(209, 259)},
    // An including box 10..100 x 20..200: floor of the near corner, ceil of
    // the far one, the size one below it.
    {"including", 3, scissor_box(10, 20), scissor_box(99, 199), 0, place, 90, 100, 30 | 60u << 16, 3,
     scissor_box(37, 72), scissor_box(104, 184)},
    // A box reaching the buffer's far edges is the whole touch screen.
    {"including to the edges", 2, 0, scissor_box(239, 319), 0, place, 90, 100, 30 | 60u << 16, 3, scissor_box(30, 60),
     scissor_box(209, 259)},
    // An excluding box keeps its mode with both corners rounded.
    {"excluding", 1, scissor_box(10, 20), scissor_box(99, 199), 0, place, 90, 100, 30 | 60u << 16, 1,
     scissor_box(38, 73), scissor_box(104, 184)},
    // A box of no width stays empty: its size one below its position.
    {"of no width",
     3,
     scissor_box(50, 20),
     scissor_box(49, 199),
     0,
     {30, 60, 1, 0.625f},
     120,
     100,
     30 | 60u << 16,
     3,
     scissor_box(80, 72),
     scissor_box(79, 184)},
    // A viewport offset of 0x3FF is x = -1: rnd(-0.75 + 30) = 29; the bits
    // beside the offsets are kept.
    {"offset -1", 0, 0, 0, 0x040803FF, place, 90, 100, 29 | 0x04000000u | 65u << 16, 3, scissor_box(30, 60),
     scissor_box(209, 259)},
    // A half rounds away from zero, and a negative offset wraps to 10 bits:
    // rnd(2 x 0.75 - 40) = -39; the scissor's near corner stops at 0.
    {"offset wrapped",
     0,
     0,
     0,
     2,
     {-40, 60, 0.75f, 0.625f},
     90,
     100,
     0x3D9 | 60u << 16,
     3,
     scissor_box(0, 60),
     scissor_box(139, 259)},
};

TEST_F(Picture, EveryReplayedDrawHasItsViewportAndScissorPlaced) {
    for (const PlaceCase& c : place_cases) {
        SCOPED_TRACE(c.name);
        fresh();
        overlay.placement = c.placement;
        touch_frame([&] {
            scissor(c.mode, c.pos, c.size);
            pica_reg_write_full(0x068, c.offset);
            box_draw(7, inside);
        });
        show();
        const std::vector<Drawn> d = replayed_draws();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].half_w, f24(c.half_w));
        EXPECT_EQ(d[0].half_h, f24(c.half_h));
        EXPECT_EQ(d[0].offset, c.want_offset);
        EXPECT_EQ(d[0].scissor[0], c.want_mode);
        EXPECT_EQ(d[0].scissor[1], c.want_pos);
        EXPECT_EQ(d[0].scissor[2], c.want_size);
        EXPECT_FALSE(d[0].skipped);
    }
}

TEST_F(Picture, ViewportAndScissorWritesMergeWithTheirByteMasks) {
    overlay.placement = {0, 0, 1, 1};
    touch_frame([] {
        scissor(3, scissor_box(10, 20), scissor_box(99, 199));
        // Only the low half of the position: x becomes 40, y stays 20.
        pica_reg_write(0x066, 0xAAAA0028, 0x3);
        box_draw(7, inside);
    });
    show();
    const std::vector<Drawn> d = replayed_draws();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].scissor[1], scissor_box(40, 20));
    EXPECT_EQ(d[0].scissor[2], scissor_box(99, 199));
}

TEST_F(Picture, TheReplayKeepsTheTopBuffersRegistersAndGivesTheGameItsStateBack) {
    touch_frame([] {
        pica_reg_write_full(pica_reg_colour_format, 2);
        for (u32 r = 0x112; r <= 0x115; r++) pica_reg_write_full(r, 0x10 + r - 0x112);
        box_draw(7, inside);
    });
    // The game's state before the transfer.
    pica_reg_write_full(0x112, 0xF);
    pica_reg_write_full(pica_reg_viewport_half_h, f24(200));
    const PicaRegs before = pica_regs;
    show();
    const std::vector<Drawn> d = replayed_draws();
    ASSERT_EQ(d.size(), 1u);
    // 0x11D (and the other buffer registers) of the touch frame never
    // reached the register file; 0x112-0x115 did.
    EXPECT_EQ(d[0].colour_buffer, pa_of(top_va) / 8);
    EXPECT_EQ(d[0].reg112[0], 0x10u);
    EXPECT_EQ(d[0].reg112[3], 0x13u);
    EXPECT_EQ(std::memcmp(&before, &pica_regs, sizeof before), 0) << "the register file as the game left it";
    EXPECT_EQ(pica_own_draws_active(), 0);
}

TEST_F(Picture, NoPlacementDrawsNothingAndAnAlphaOfNoneNoBackdrop) {
    touch_frame([] { box_draw(7, inside); });
    overlay.placed = 0;
    show();
    EXPECT_TRUE(drawn.empty());
    EXPECT_EQ(overlay.begins, 0);

    struct Row {
        f32 alpha;
        size_t shapes;
    };
    for (const Row& row : {Row{0, 0}, Row{0.5f, 1}}) {
        SCOPED_TRACE(row.alpha);
        drawn.clear();
        overlay.placed = 1;
        overlay.alpha = row.alpha;
        bottom_transfer();  // no touch draws: the frame before stays
        top_frame();
        drawn.clear();
        show();
        ASSERT_EQ(replayed_draws().size(), 1u);
        size_t shapes = 0;
        for (const Drawn& d : drawn) shapes += d.own && d.tag == 0;
        EXPECT_EQ(shapes, row.shapes);
        // The backdrop goes under the picture.
        if (row.shapes) EXPECT_EQ(drawn[0].tag, 0u);
    }
}

// ---- What is left out

struct WholeCase {
    const char* name;
    std::array<f32, 4> box;
    u32 mode, pos, size;
    bool left_out;
};

const WholeCase whole_cases[] = {
    {"backdrop", whole, 0, 0, 0, true},
    {"in a panel 227 wide", whole, 3, 0, scissor_box(226, 319), false},
    {"in a box 228 x 304", whole, 3, scissor_box(4, 8), scissor_box(231, 311), true},
    {"in a box 240 x 303", whole, 3, 0, scissor_box(239, 302), false},
    {"outside an excluding box", whole, 1, scissor_box(10, 10), scissor_box(20, 20), true},
    {"not to the edges", {-0.96f, 1, -1, 1}, 0, 0, 0, false},
    {"inside", inside, 0, 0, 0, false},
};

TEST_F(Picture, WholeScreenDrawsAreLeftOutButPanelsOfThem) {
    touch_frame([] {
        u32 tag = 1;
        for (const WholeCase& c : whole_cases) {
            scissor(c.mode, c.pos, c.size);
            box_draw(tag++, c.box);
        }
    });
    show();
    const std::vector<Drawn> d = replayed_draws();
    ASSERT_EQ(d.size(), std::size(whole_cases));
    for (size_t i = 0; i < d.size(); i++) EXPECT_EQ(d[i].skipped, whole_cases[i].left_out) << whole_cases[i].name;
}

TEST_F(Picture, TheGameViewLeavesElementsOutByTheirTouchBoxes) {
    // A box inside: u 40..200, v 60..180 on the touch screen.
    std::vector<std::array<f32, 4>> asked;
    overlay.skip = [&](u32, const f32* b) {
        asked.push_back({b[0], b[1], b[2], b[3]});
        return pica_regs.reg[pica_reg_draw_arrays] == 8 ? 1 : 0;
    };
    touch_frame([] {
        box_draw(7, inside);
        box_draw(8, inside);
    });
    show();
    const std::vector<Drawn> d = replayed_draws();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_FALSE(d[0].skipped);
    EXPECT_TRUE(d[1].skipped);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FLOAT_EQ(asked[0][0], 40);
    EXPECT_FLOAT_EQ(asked[0][1], 200);
    EXPECT_FLOAT_EQ(asked[0][2], 60);
    EXPECT_FLOAT_EQ(asked[0][3], 180);
}

TEST_F(Picture, AVertexBehindTheEyeIsDrawnUnchanged) {
    overlay.skip = [](u32, const f32*) { return 1; };
    touch_frame([] { box_draw(7, inside); });
    pica_ov.own_draws = true;
    PicaVertex v[2]{};
    v[0].pos[3] = 1;
    v[1].pos[3] = 0;
    const u32 slots[2] = {0, 1};
    EXPECT_EQ(pica_ov_skip_draw(v, slots, 2), 0);
    EXPECT_EQ(pica_ov_skip_draw(v, slots, 1), 1) << "the game view's rule for a projected one";
    // The HUD's passes cannot place it: left out, and no box captured.
    pica_hud.capture_pass = true;
    pica_hud.draw_number = 0;
    EXPECT_EQ(pica_ov_skip_draw(v, slots, 2), 1);
    EXPECT_FALSE(pica_hud.draws[0].box_valid);
    EXPECT_EQ(pica_ov_skip_draw(v, slots, 1), 1);
    EXPECT_TRUE(pica_hud.draws[0].box_valid) << "a projected one's box is";
    pica_hud.capture_pass = false;
    pica_hud.placement_pass = true;
    pica_hud.draws[0].slot = 0;
    EXPECT_EQ(pica_ov_skip_draw(v, slots, 2), 1);
    EXPECT_EQ(pica_ov_skip_draw(v, slots, 1), 0) << "a draw of a group is drawn";
    EXPECT_EQ(pica_ov_skip_draw(nullptr, slots, 4), 0) << "also when the GPU shades it";
    pica_hud.draw_number = i32(pica_hud_draw_limit);
    EXPECT_EQ(pica_ov_skip_draw(nullptr, slots, 4), 1) << "past the capture's room";
    pica_hud.placement_pass = false;
    // Outside the runtime's replays, and for its own shapes, nothing is asked.
    pica_ov.own_geometry = true;
    EXPECT_EQ(pica_ov_skip_draw(v, slots, 1), 0);
    pica_ov = PicaOvState{};
    EXPECT_EQ(pica_ov_skip_draw(v, slots, 1), 0);
}

// ---- Elements reported and moved

TEST_F(Picture, TheLeftEyesReplayReportsEachElementOnce) {
    touch_frame([] {
        pica_reg_write_full(0x0DB, 0x80000000);  // combiner stage 3's constant alpha 128
        box_draw(7, inside);
    });
    show();
    EXPECT_EQ(overlay.begins, 1);
    EXPECT_EQ(overlay.ends, 1);
    ASSERT_EQ(overlay.elements.size(), 1u);
    const std::array<f32, 5> want = {0, 40, 200, 60, 180};
    for (int i = 0; i < 5; i++) EXPECT_FLOAT_EQ(overlay.elements[0][i], want[i]) << i;
    ASSERT_EQ(overlay.alphas.size(), 1u);
    EXPECT_FLOAT_EQ(overlay.alphas[0].second, 128.0f / 255.0f);
}

TEST_F(Picture, AnElementOffsetMovesTheViewportAndAnIncludingScissor) {
    overlay.placement = {0, 0, 1, 1};
    view.dx = 3.4f;
    view.dy = -12.6f;
    touch_frame([] {
        scissor(3, scissor_box(10, 20), scissor_box(99, 199));
        pica_reg_write_full(0x068, 5 | 6u << 16);
        box_draw(7, inside);
        scissor(0, 0, 0);
        box_draw(8, inside);
    });
    show();
    const std::vector<Drawn> d = replayed_draws();
    ASSERT_EQ(d.size(), 2u);
    // dx 3, dy -13 on the placed offset (5, 6) and on the scissor's corners.
    EXPECT_EQ(d[0].offset, 8 | u32(0x3FF & -7) << 16);
    EXPECT_EQ(d[0].scissor[1], scissor_box(13, 7));
    EXPECT_EQ(d[0].scissor[2], scissor_box(102, 186));
    // An off scissor is placed as the whole touch screen and moved too.
    EXPECT_EQ(d[1].scissor[0], 3u);
    EXPECT_EQ(d[1].scissor[1], scissor_box(3, 0));
}

// ---- The bar's mirrored copy

TEST_F(Picture, ABarTheBottomEdgeCutsIsCompletedByItsMirroredCopy) {
    overlay.placement = place;
    // The bar's box: v 190..250 on the touch screen, past its bottom edge.
    overlay.dialog_line = [](u32, const f32* b, f32* line) {
        if (b[2] < 189.9f || b[2] > 190.1f) return 0;
        *line = 200;
        return 1;
    };
    touch_frame([] {
        pica_reg_write_full(0x040, 2);
        box_draw(9, {-1.0833334f, -0.5833333f, -0.5f, 0.5f});
    });
    testing::internal::CaptureStderr();
    show();
    const std::string said = testing::internal::GetCapturedStderr();
    const std::vector<Drawn> d = replayed_draws();
    ASSERT_EQ(d.size(), 2u);
    // The bar itself, cut at its line: (240 - 200) x 0.75 + 30 = 60.
    EXPECT_FALSE(d[0].mirrored);
    EXPECT_EQ(d[0].scissor[0], 3u);
    EXPECT_EQ(d[0].scissor[1], 60u);
    EXPECT_EQ(d[0].scissor[2], 0x3FF03FFu);
    EXPECT_EQ(d[0].cull, 2u);
    // The copy: reflected about buffer x 60 (offset (60 - 30 - 90) x 2 / 90),
    // culling off, from floor((240 - (400 - 190)) x 0.75 + 30) = 52 to 59.
    EXPECT_TRUE(d[1].mirrored);
    EXPECT_NEAR(d[1].mirror_offset, -4.0f / 3.0f, 1e-5f);
    EXPECT_EQ(d[1].cull, 0u);
    EXPECT_EQ(d[1].scissor[0], 3u);
    EXPECT_EQ(d[1].scissor[1], 52u);
    EXPECT_EQ(d[1].scissor[2], 0x3FF0000u | 59);
    EXPECT_EQ(said,
              "pica: a bar the touch screen's bottom cuts (00000000, lines 190 to 250): mirrored below line 200\n");
    EXPECT_EQ(pica_regs.reg[0x040], 2u) << "the game's own culling given back";
    f32 offset = 0;
    EXPECT_EQ(pica_ov_mirror(&offset), 0);
}

// ---- Under the top screen's dim

TEST_F(Picture, WithTheTouchFrameDimmedThePictureGoesUnderTheTopScreensDim) {
    touch_frame([] {
        scissor(3, 0, scissor_box(199, 319));
        texture(dim_word);
        box_draw(3, whole);  // the touch screen's own dim, in a narrow box
        pica_reg_write_full(pica_reg_tex_enable, 0);
        box_draw(4, inside);
    });
    view.wanted = 1;
    overlay.dimmed = 1;
    overlay.top_dim_tag = 5;
    testing::internal::CaptureStderr();
    top_frame(2);
    top_frame(5);  // the top screen's dim
    top_frame(6);
    const std::string said = testing::internal::GetCapturedStderr();
    std::vector<u32> order;
    for (const Drawn& d : drawn) order.push_back(d.tag * 10 + d.own + d.skipped * 2);
    // 2, then the picture (its dim left out: 33, the other: 41), then the dim
    // and 6.
    EXPECT_EQ(order, (std::vector<u32>{20, 33, 41, 50, 60}));
    EXPECT_EQ(said, "pica: the touch screen's menu drawn under the top screen's dim\n");
    // The transfer does not draw it again; the next frame may.
    drawn.clear();
    top_transfer();
    EXPECT_TRUE(replayed_draws().empty());
    EXPECT_EQ(view.shown, (std::vector<int>{0, 1}));
    // At the transfer (not under the dim) the touch screen's dim in its
    // narrow box is a panel like any other.
    overlay.dimmed = 0;
    bottom_transfer();
    top_frame(5);
    drawn.clear();
    top_transfer();
    const std::vector<Drawn> d = replayed_draws();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_FALSE(d[0].skipped);
}

TEST_F(Picture, InStereoTheRightEyesDimGetsItsCopyInTheRightEyesBuffer) {
    for (const int stereo : {1, 0}) {
        SCOPED_TRACE(stereo);
        fresh();
        stereo_mode = stereo;
        touch_frame([] { box_draw(4, inside); });
        view.wanted = 1;
        fb_eye_answer = 0;
        top_transfer();  // the left eye shows the picture
        const int begins = overlay.begins;
        drawn.clear();
        overlay.dimmed = 1;
        overlay.top_dim_tag = 5;
        fb_eye_answer = 1;
        top_frame(2);
        target(right_va, 400);
        pica_reg_write_full(pica_reg_draw_arrays, 5);  // the right eye's dim
        const std::vector<Drawn> d = replayed_draws();
        if (stereo) {
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0].colour_buffer, pa_of(right_va) / 8);
            EXPECT_EQ(overlay.begins, begins) << "a copy reports no elements";
            EXPECT_TRUE(pica_touch.drawn_under[0]);
        } else {
            EXPECT_TRUE(d.empty());
        }
        EXPECT_EQ(pica_touch.top.colour_buffer, pa_of(top_va) / 8) << "the top record put back";
    }
}

// Lines of one kind in what was said.
std::vector<std::string> lines_of(const std::string& said, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < said.size()) {
        const size_t end = said.find('\n', at);
        const std::string line = said.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end == std::string::npos ? said.size() : end + 1;
    }
    return out;
}

TEST_F(Picture, TheTraceAndKeyLinesKeepTheirCounts) {
    plat::env_set("VXN_EMBR_OVTRACE", "1");
    plat::env_set("VXN_EMBR_OVKEYS", "0");
    overlay.placement = place;
    touch_frame([] {
        box_draw(1, whole);
        for (u32 tag = 2; tag <= 14; tag++) box_draw(tag, inside);
    });
    testing::internal::CaptureStderr();
    show();
    bottom_transfer();  // the next frame's replay of the same touch frame: the counts go on
    top_frame();
    show();
    const std::string said = testing::internal::GetCapturedStderr();
    const std::vector<std::string> trace = lines_of(said, "ovtrace: ");
    ASSERT_EQ(trace.size(), 12u);
    EXPECT_EQ(trace[0],
              "ovtrace: draw vp 120.0 x 160.0 off 00000000 scissor 00000000 00000000 00000000 -> vp 90.0 x 100.0 off "
              "003c001e (base 80, place 30.0 60.0 0.750 0.625)");
    const std::vector<std::string> whole_lines = lines_of(said, "ovkeys: whole ");
    ASSERT_EQ(whole_lines.size(), 2u);
    EXPECT_EQ(whole_lines[0],
              "ovkeys: whole 00000000 box x -1.00..1.00 y -1.00..1.00 (4 vertices) tex 00000000 0x0 fmt 0 scissor "
              "00000003 003c001e 010300d1");
    const std::vector<std::string> keys = lines_of(said, "ovkeys: 00000000 box");
    ASSERT_EQ(keys.size(), 26u);
    EXPECT_EQ(keys[0],
              "ovkeys: 00000000 box x -0.50..0.50 y -0.25..0.75, touch x 40..200 y 60..180 (4 vertices) tex 00000000 "
              "0x0 fmt 0 units 0 stencil 00000000");
    plat::env_unset("VXN_EMBR_OVTRACE");
    plat::env_unset("VXN_EMBR_OVKEYS");
}

TEST_F(Picture, TheAtPointLineNamesEachNewDrawOverThePointOnce) {
    plat::env_set("VXN_EMBR_OVAT", "100,100");
    touch_frame([] {
        box_draw(1, inside);                     // u 40..200, v 60..180: over the point
        box_draw(2, inside);                     // the same key: not again
        box_draw(3, {-0.5f, 0.5f, 0.5f, 0.9f});  // u 16..80: not over it
    });
    testing::internal::CaptureStderr();
    show();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(said, "ovat: "),
              std::vector<std::string>{"ovat: 00000000 touch x 40.0..200.0 y 60.0..180.0 (4 vertices) tex 00000000 0x0 "
                                       "fmt 0 (hash 0000000000000000), units 0, tev0 00000000 00000000"});
    plat::env_unset("VXN_EMBR_OVAT");
}

TEST_F(Picture, TheUnderLogNamesEachTopViewDim) {
    plat::env_set("VXN_EMBR_UNDERLOG", "1");
    touch_frame([] { box_draw(4, inside); });
    view.wanted = 1;
    overlay.top_dim_tag = 5;
    testing::internal::CaptureStderr();
    top_frame(2);
    top_frame(5);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(said, "under: dim"), std::vector<std::string>{"under: dim, fi 0, left eye's 1, menu 0/1"});
    plat::env_unset("VXN_EMBR_UNDERLOG");
}

TEST_F(Picture, NothingGoesUnderTheDimWithoutItsSwitchOrTheMenu) {
    struct Row {
        const char* name;
        int wanted, dimmed;
        bool switched_off;
    };
    for (const Row& row :
         {Row{"not wanted", 0, 1, false}, Row{"not dimmed", 1, 0, false}, Row{"switched off", 1, 1, true}}) {
        SCOPED_TRACE(row.name);
        fresh();
        if (row.switched_off)
            plat::env_set("VXN_EMBR_NO_UNDER_DIM", "1");
        else
            plat::env_unset("VXN_EMBR_NO_UNDER_DIM");
        touch_frame([] { box_draw(4, inside); });
        view.wanted = row.wanted;
        overlay.dimmed = row.dimmed;
        overlay.top_dim_tag = 5;
        top_frame(5);
        EXPECT_EQ(replayed_draws().size(), 0u);
        EXPECT_FALSE(pica_touch.drawn_under[0]);
    }
    plat::env_unset("VXN_EMBR_NO_UNDER_DIM");
}

}  // namespace
