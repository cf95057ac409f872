// What the tests of the touch screen's picture, the HUD items and the draw
// queries share: a game view of the test's own behind PicaViewCalls, a
// draw call that notes the registers each draw reached it with and asks
// pica_ov_skip_draw about a box the test gave the draw (by the value its
// draw register was written with), and touch frames built as a game writes
// them between a top-screen and a bottom-screen display transfer.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "gpu/view/pica_ov_internal.h"
#include "pica_view_test_support.h"

namespace overlay_test {

using namespace view_test;

// The game view of the test.
struct FakeOverlay {
    int placed = 1;
    TouchPlacement placement = {0, 0, 1, 1};
    f32 alpha = 0;
    int begins = 0, ends = 0;
    std::vector<std::array<f32, 5>> elements;  // signature, u from, u to, v from, v to
    std::vector<std::pair<u32, f32>> alphas;
    std::function<int(u32, const f32*, f32*)> dialog_line;  // signature, touch box, out line
    std::function<int(u32, const f32*)> skip;               // signature, touch box
    int dimmed = 0;
    u32 top_dim_tag = 0;  // the draw (by its draw value) that is the top view's dim; 0 none
    int banded = 1;
    f32 band[4] = {0, 0.15833333f, 0, 0};
    std::function<int(u32, const f32*)> slot;  // signature, clip box
    int slot_calls = 0;
    f32 factors[4] = {0, 0, 0, 0};
    std::function<void(int, f32*, f32*)> place;  // group, corner x, y
    f32 hud_sx = 1, hud_sy = 1;
    u32 neighbour_from = 0, neighbour_to = 0;  // guest addresses of the terrain slots
};
inline FakeOverlay overlay;

// The view tests' game view with the overlay's answers added.
inline PicaViewCalls fake_overlay_calls() {
    PicaViewCalls c = fake_view_calls();
    c.opacity = [](TouchPlacement* p, f32* alpha) {
        *p = overlay.placement;
        *alpha = overlay.alpha;
        return overlay.placed;
    };
    c.frame_begin = [] { overlay.begins++; };
    c.frame_end = [] { overlay.ends++; };
    c.note_element = [](u32 s, f32 u0, f32 u1, f32 v0, f32 v1) {
        overlay.elements.push_back({f32(s), u0, u1, v0, v1});
    };
    c.note_alpha = [](u32 s, f32 a) { overlay.alphas.push_back({s, a}); };
    c.dialog_line = [](u32 s, f32 u0, f32 u1, f32 v0, f32 v1, f32* line) {
        const f32 box[4] = {u0, u1, v0, v1};
        return overlay.dialog_line ? overlay.dialog_line(s, box, line) : 0;
    };
    c.skip = [](u32 s, f32 u0, f32 u1, f32 v0, f32 v1) {
        const f32 box[4] = {u0, u1, v0, v1};
        return overlay.skip ? overlay.skip(s, box) : 0;
    };
    c.dimmed = [] { return overlay.dimmed; };
    c.top_dim = [](int) {
        return overlay.top_dim_tag != 0 && pica_regs.reg[pica_reg_draw_arrays] == overlay.top_dim_tag ? 1 : 0;
    };
    c.hud_band = [](f32 band[4]) {
        for (int i = 0; i < 4; i++) band[i] = overlay.band[i];
        return overlay.banded;
    };
    c.hud_item_slot = [](u32 s, const f32* box) {
        overlay.slot_calls++;
        return overlay.slot ? overlay.slot(s, box) : -1;
    };
    c.hud_item_factor = [](int group) { return overlay.factors[group]; };
    c.hud_place_item = [](int group, const f32*, f32, f32, f32* x, f32* y) {
        if (overlay.place) overlay.place(group, x, y);
    };
    c.view_hud_scale = [](f32* sx, f32* sy) {
        *sx = overlay.hud_sx;
        *sy = overlay.hud_sy;
    };
    c.neighbours_in_slots = [](u32 va) { return va >= overlay.neighbour_from && va < overlay.neighbour_to ? 1 : 0; };
    return c;
}

// A draw as it reached the draw call.
struct Drawn {
    u32 tag;  // the value the draw register was written with; 0 for the runtime's own shapes
    bool own, capture, placement, skipped, mirrored;
    f32 mirror_offset;
    u32 half_w, half_h, offset, scissor[3], colour_buffer, depth_mask, cull;
    u32 reg112[4];  // 0x112-0x115
};
inline std::vector<Drawn> drawn;
// Each tagged draw's clip box {x from, x to, y from, y to}: the draw call
// asks pica_ov_skip_draw with its four corners (w 1).
inline std::map<u32, std::array<f32, 4>> boxes;

inline void note_draw(int) {
    const u32* r = pica_regs.reg;
    Drawn d{};
    d.tag = pica_input.imm_draw ? 0 : r[pica_reg_draw_arrays];
    d.own = pica_own_draws_active() != 0;
    d.capture = pica_hud.capture_pass;
    d.placement = pica_hud.placement_pass;
    if (d.tag && boxes.count(d.tag)) {
        const auto& b = boxes[d.tag];
        PicaVertex v[4]{};
        const f32 corners[4][2] = {{b[0], b[2]}, {b[1], b[2]}, {b[1], b[3]}, {b[0], b[3]}};
        for (int i = 0; i < 4; i++) {
            v[i].pos[0] = corners[i][0];
            v[i].pos[1] = corners[i][1];
            v[i].pos[3] = 1;
        }
        const u32 slots[4] = {0, 1, 2, 3};
        d.skipped = pica_ov_skip_draw(v, slots, 4) != 0;
    }
    d.mirrored = pica_ov_mirror(&d.mirror_offset) != 0;
    d.half_w = r[pica_reg_viewport_half_w];
    d.half_h = r[pica_reg_viewport_half_h];
    d.offset = r[0x068];
    for (int i = 0; i < 3; i++) d.scissor[i] = r[0x065 + i];
    d.colour_buffer = r[pica_reg_colour_buffer];
    d.depth_mask = r[pica_reg_depth_colour_mask];
    d.cull = r[0x040];
    for (int i = 0; i < 4; i++) d.reg112[i] = r[0x112 + i];
    drawn.push_back(d);
}

// The replayed draws of a game's touch frame (tag given), in order.
inline std::vector<Drawn> replayed_draws() {
    std::vector<Drawn> out;
    for (const Drawn& d : drawn)
        if (d.own && d.tag) out.push_back(d);
    return out;
}

class OverlayTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        pica_ov_test_reset();
        pica_hud_test_reset();
        pica_query_test_reset();
        overlay = FakeOverlay{};
        drawn.clear();
        boxes.clear();
        pica_view_set_calls(fake_overlay_calls());
        PicaCalls calls = pica_calls();
        calls.draw = note_draw;
        calls.own_draws_active = pica_own_draws_active;
        calls.under_dim = pica_under_dim;
        pica_set_calls(calls);
    }
    void TearDown() override {
        pica_ov_test_reset();
        pica_hud_test_reset();
        pica_query_test_reset();
        ViewTest::TearDown();
    }

    // A fresh start within a test: the recorded frames, the eyes, the
    // replay and the HUD as at start, the game views of the test kept.
    static void fresh() {
        pica_touch_test_reset();
        pica_eye_test_reset();
        pica_ov_test_reset();
        pica_hud_test_reset();
        pica_view_set_calls(fake_overlay_calls());
        pica_eye_set_fb_eye([](u32) { return fb_eye_answer; });
    }
    // The top screen's frame as the game draws it before the touch screen's:
    // its draw makes the top record.
    static void top_frame(u32 tag = 1) {
        target(top_va, 400);
        viewport(120, 200);
        pica_reg_write_full(pica_reg_draw_arrays, tag);
    }
    // The touch screen's frame: writes run between the top transfer and the
    // bottom one, which makes it the frame that is replayed.
    template <typename Writes>
    static void touch_frame(Writes writes) {
        top_frame();
        top_transfer();
        target(touch_va, 320);
        viewport(120, 160);
        writes();
        bottom_transfer();
        top_frame();
        drawn.clear();
    }
    // One draw of the touch frame, with its clip box.
    static void box_draw(u32 tag, std::array<f32, 4> box) {
        boxes[tag] = box;
        pica_reg_write_full(pica_reg_draw_arrays, tag);
    }
};

}  // namespace overlay_test
