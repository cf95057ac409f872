// What the tests of the command processor's game-view files share: a clean
// PICA whose register writes reach the real touch recorder and eye skip,
// a draw call of the test's own that counts what reaches it, a game view
// and a frame-buffer eye query of the test's own, and the three steps of a
// display transfer in the GX command executor's order.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <vector>

#include "gpu/gsp/gsp.h"
#include "gpu/view/pica_cp.h"
#include "gpu/view/pica_view_internal.h"
#include "pica/pica_test_support.h"
#include "platform/system.h"

namespace view_test {

constexpr u32 top_va = 0x1F000000;         // the top screen's buffer (240 x 400 RGBA8)
constexpr u32 right_va = 0x1F100000;       // the right eye's
constexpr u32 touch_va = 0x1F200000;       // the touch screen's (240 x 320)
constexpr u32 screen_top_va = 0x1F300000;  // where the transfers put the top picture
constexpr u32 top_dims = 240 | 400u << 16;
constexpr u32 bottom_dims = 240 | 320u << 16;

inline u32 pa_of(u32 va) {
    return pica_test::ListBuilder::va_to_pa(va);
}

inline u32 f24(f32 v) {
    return pica_f32_to_f24(v);
}

// The game view of the test: what it answers and what it was told.
struct FakeView {
    std::deque<int> touch_dims;  // the dim probe's answers, one a dim draw (then 0)
    int wanted = 0, hud = 0;
    std::vector<int> shown, resets;
    std::vector<std::vector<u32>> keys;
    std::vector<bool> dimmed;
    f32 dx = 0, dy = 0;
    std::vector<std::vector<f32>> offsets_asked;  // signature, u from, u to, v from, v to
};
inline FakeView view;

// The eye the game gave each buffer, and the output's stereo mode.
inline int fb_eye_answer = -1;
inline int stereo_mode = 0;
inline int draws_drawn = 0;

inline PicaViewCalls fake_view_calls() {
    PicaViewCalls c{};
    c.touch_dim = [](int) {
        if (view.touch_dims.empty()) return 0;
        const int v = view.touch_dims.front();
        view.touch_dims.pop_front();
        return v;
    };
    c.overlay_wanted = [] { return view.wanted; };
    c.hud_on_top = [] { return view.hud; };
    c.overlay_set_shown = [](int shown) { view.shown.push_back(shown); };
    c.frame_reset = [](int which) { view.resets.push_back(which); };
    c.set_frame_keys = [](const u32* keys, int count, bool dimmed) {
        view.keys.emplace_back(keys, keys + count);
        view.dimmed.push_back(dimmed);
    };
    c.element_offset = [](u32 s, f32 u0, f32 u1, f32 v0, f32 v1, f32* dx) {
        view.offsets_asked.push_back({f32(s), u0, u1, v0, v1});
        *dx = view.dx;
        return view.dy;
    };
    return c;
}

class ViewTest : public pica_test::PicaTest {
protected:
    void SetUp() override {
        PicaTest::SetUp();
        pica_touch_test_reset();
        pica_eye_test_reset();
        pica_own_test_reset();
        view = FakeView{};
        fb_eye_answer = -1;
        stereo_mode = 0;
        draws_drawn = 0;
        pica_view_set_calls(fake_view_calls());
        pica_eye_set_fb_eye([](u32) { return fb_eye_answer; });
        GspHostCalls host{};
        host.video_stereo_mode = [] { return stereo_mode; };
        gsp_set_host_calls(host);
        PicaCalls calls{};
        calls.draw = [](int) { draws_drawn++; };
        calls.touch_recording = &pica_touch_recording;
        calls.touch_record = pica_touch_record;
        calls.touch_abandon = pica_touch_abandon;
        calls.touch_draw = pica_touch_draw;
        calls.eye_skip_draw = pica_eye_skip_draw;
        pica_set_calls(calls);
    }
    void TearDown() override {
        pica_touch_test_reset();
        pica_eye_test_reset();
        pica_view_set_calls({});
        gsp_set_host_calls({});
        PicaTest::TearDown();
    }

    // The frame buffer the draws go into: 240 wide, height rows.
    static void target(u32 va, u32 height) {
        pica_reg_write_full(pica_reg_colour_buffer, pa_of(va) / 8);
        pica_reg_write_full(pica_reg_depth_buffer, pa_of(va + 0x80000) / 8);
        pica_reg_write_full(pica_reg_fb_size, 240 | (height - 1) << 12);
    }
    static void viewport(f32 half_w, f32 half_h) {
        pica_reg_write_full(pica_reg_viewport_half_w, f24(half_w));
        pica_reg_write_full(pica_reg_viewport_half_h, f24(half_h));
    }
    // A draw of the top screen, and one of the touch screen.
    static void top_draw(u32 va = top_va) {
        target(va, 400);
        viewport(120, 200);
        pica_reg_write_full(pica_reg_draw_arrays, 1);
    }
    static void touch_draw() {
        target(touch_va, 320);
        viewport(120, 160);
        pica_reg_write_full(pica_reg_draw_arrays, 1);
    }

    // A display transfer as the GX command executor makes it: its eye, the
    // touch frame's step, and after the transfer the eye's decision.
    static int transfer(u32 source, u32 source_dims, u32 output, u32 output_dims) {
        const int eye = pica_eye_at_transfer(output, output_dims);
        pica_on_transfer(source, source_dims, output_dims);
        pica_eye_after_transfer(output_dims);
        return eye;
    }
    static int top_transfer(u32 source = top_va) { return transfer(source, top_dims, screen_top_va, top_dims); }
    static int bottom_transfer(u32 source = touch_va) {
        return transfer(source, bottom_dims, screen_top_va + 0x100000, bottom_dims);
    }
};

// Sets a switch for the test (read again at its next use after a reset).
struct EnvSwitch {
    const char* name;
    explicit EnvSwitch(const char* n, const char* value = "1") : name(n) { plat::env_set(n, value); }
    ~EnvSwitch() { plat::env_unset(name); }
};

}  // namespace view_test
