// The eyes of the display transfers: the eye of each top-screen transfer
// in mono and stereo games, with the frame buffers' eyes known and unknown,
// the right eye's draws left out while one eye is shown, the eye log, the
// touch-frame counter, and a stereo frame's commands through the GX command
// executor. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/gsp/gx_exec.h"
#include "pica_view_test_support.h"
#include "platform/system.h"

using namespace view_test;

namespace {

class Eyes : public ViewTest {
protected:
    // n top-screen draws: how many of them were drawn.
    static int top_draws(int n, u32 va = top_va) {
        const int before = draws_drawn;
        for (int i = 0; i < n; i++) top_draw(va);
        return draws_drawn - before;
    }
    static int touch_draws(int n) {
        const int before = draws_drawn;
        for (int i = 0; i < n; i++) touch_draw();
        return draws_drawn - before;
    }
    // A frame with both eyes' transfers, after which a right eye is left out
    // while one eye is shown.
    static void stereo_pair() {
        fb_eye_answer = 0;
        top_transfer();
        fb_eye_answer = 1;
        top_transfer(right_va);
        bottom_transfer();
    }
};

TEST_F(Eyes, AMonoGamesTopTransfersAreAllLeftEyesAndNothingIsLeftOut) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(top_draws(2), 2);
        EXPECT_EQ(top_transfer(), 0);
        EXPECT_EQ(touch_draws(1), 1);
        EXPECT_EQ(bottom_transfer(), -1);
    }
    EXPECT_EQ(pica_touch_frames.load(), 3u);
}

TEST_F(Eyes, AStereoGamesRightEyeIsLeftOutWhileOneEyeIsShown) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        fb_eye_answer = 0;
        EXPECT_EQ(top_draws(2), 2);
        EXPECT_EQ(top_transfer(), 0);
        EXPECT_EQ(top_draws(3, right_va), round == 0 ? 3 : 0) << "the run's first pair had no pair before it";
        fb_eye_answer = 1;
        EXPECT_EQ(top_transfer(right_va), 1);
        EXPECT_EQ(touch_draws(1), 1);
        EXPECT_EQ(bottom_transfer(), -1);
    }
    EXPECT_EQ(pica_touch_frames.load(), 3u);
}

TEST_F(Eyes, AGameThatDrawsOnlyItsTopScreenIntoItsLeftBufferLosesNoPicture) {
    fb_eye_answer = 0;
    for (int picture = 0; picture < 4; picture++) {
        SCOPED_TRACE(picture);
        EXPECT_EQ(top_draws(3), 3);
        EXPECT_EQ(top_transfer(), 0);
    }
}

TEST_F(Eyes, TheFirstDrawOfAnotherViewportEndsTheRightEye) {
    stereo_pair();
    fb_eye_answer = 0;
    top_transfer();
    EXPECT_EQ(top_draws(1), 0);
    EXPECT_EQ(touch_draws(1), 1);
    EXPECT_EQ(top_draws(1), 1);
}

TEST_F(Eyes, TheLeftOutDrawsAreSaidOnceAndLoggedAtTheBottomTransfer) {
    EnvSwitch log("VXN_EYE_LOG");
    stereo_pair();
    testing::internal::CaptureStderr();
    fb_eye_answer = 0;
    top_draws(2);
    top_transfer();
    top_draws(3, right_va);
    fb_eye_answer = 1;
    top_transfer(right_va);
    touch_draws(1);
    bottom_transfer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica: the right eye's draws are left out (the game draws both eyes every frame; no stereoscopic 3D "
              "shown)\n"
              "eyes: frame with 2 top draws drawn, 3 left out as the right eye's\n");
    // The next frame's are counted afresh; as many drawn as left out is no
    // line, and the first line is not said again.
    testing::internal::CaptureStderr();
    fb_eye_answer = 0;
    top_draws(3);
    top_transfer();
    top_draws(3, right_va);
    fb_eye_answer = 1;
    top_transfer(right_va);
    touch_draws(1);
    bottom_transfer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Eyes, ALeftEyeAfterALeftEyeMakesTheNextRightEyeDrawn) {
    stereo_pair();
    fb_eye_answer = 0;
    EXPECT_EQ(top_transfer(), 0);
    EXPECT_EQ(top_draws(1), 0);
    EXPECT_EQ(top_transfer(), 0) << "a left eye again: the game drew no right one";
    EXPECT_EQ(top_draws(1), 1) << "so the draws that follow are drawn";
    fb_eye_answer = 1;
    EXPECT_EQ(top_transfer(right_va), 1);
    bottom_transfer();
    fb_eye_answer = 0;
    EXPECT_EQ(top_transfer(), 0);
    EXPECT_EQ(top_draws(1), 0) << "a pair with a right eye again: left out";
}

TEST_F(Eyes, ABottomTransferWithoutARightEyeSetsMono) {
    stereo_pair();
    fb_eye_answer = 0;
    top_transfer();
    touch_draws(1);
    bottom_transfer();  // the pair never closed by a right eye
    top_transfer();
    EXPECT_EQ(top_draws(1), 1);
}

TEST_F(Eyes, AnUnknownBufferIsTheRightEyeOnlyWithoutATouchFrameSinceTheLeft) {
    fb_eye_answer = -1;
    EXPECT_EQ(top_transfer(), 0) << "the run's first";
    EXPECT_EQ(top_transfer(), 1) << "no touch frame since, the pair open";
    EXPECT_EQ(top_transfer(), 0) << "the pair closed";
    EXPECT_EQ(bottom_transfer(), -1);
    EXPECT_EQ(top_transfer(), 0) << "after a touch frame";
}

TEST_F(Eyes, ByTouchTheBuffersAreNotAsked) {
    EnvSwitch by_touch("VXN_EYES_BY_TOUCH");
    fb_eye_answer = 1;
    EXPECT_EQ(top_transfer(), 0) << "touch seen: a left eye whatever the buffer";
    EXPECT_EQ(top_transfer(), 1);
    EXPECT_FALSE(pica_touch.after_right_eye) << "the right eye does not wait for the touch frame";
    EXPECT_EQ(bottom_transfer(), -1);
    EXPECT_EQ(top_transfer(), 0);
}

TEST_F(Eyes, NothingIsLeftOutWithBothEyesOrStereoOutput) {
    struct Row {
        bool both;
        int stereo;
    } rows[] = {{true, 0}, {false, 1}, {false, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stereo);
        pica_eye_test_reset();
        pica_eye_set_fb_eye([](u32) { return fb_eye_answer; });
        if (row.both) plat::env_set("VXN_BOTH_EYES", "1");
        stereo_mode = row.stereo;
        for (int round = 0; round < 2; round++) {
            fb_eye_answer = 0;
            top_transfer();
            EXPECT_EQ(top_draws(2, right_va), 2);
            fb_eye_answer = 1;
            top_transfer(right_va);
            bottom_transfer();
        }
        plat::env_unset("VXN_BOTH_EYES");
    }
}

TEST_F(Eyes, ATargetNotOfTheScreensWidthIsNoEye) {
    fb_eye_answer = 0;
    top_transfer();
    EXPECT_EQ(pica_eye_at_transfer(screen_top_va, 320 | 240u << 16), -1);
    EXPECT_EQ(pica_eye_current(), -1);
    EXPECT_EQ(pica_eye_at_transfer(screen_top_va, 240 | 100u << 16), -1) << "nor one of another height";
    // The pair stays open: the next unknown buffer is the right eye.
    fb_eye_answer = -1;
    EXPECT_EQ(pica_eye_at_transfer(screen_top_va, top_dims), 1);
}

TEST_F(Eyes, ImmediateModeVerticesAreNeverLeftOut) {
    stereo_pair();
    fb_eye_answer = 0;
    top_transfer();
    // The runtime's own shapes are immediate-mode vertices: they do not pass
    // the eye skip; a draw register does.
    viewport(120, 200);
    pica_reg_write_full(pica_reg_fixed_index, 0xF);
    for (int i = 0; i < 6; i++) pica_reg_write_full(pica_reg_fixed_data_first, 0);
    pica_reg_write_full(pica_reg_imm_draw, 1);
    EXPECT_EQ(draws_drawn, 1);
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    EXPECT_EQ(draws_drawn, 1);
}

// ---- Through the GX command executor

// A command list in guest memory that draws n times into a buffer with a
// viewport, and the display transfer of a screen's picture.
GxCommand list_command(u32 at, u32 va, u32 height, f32 half_h, int n) {
    pica_test::ListBuilder l;
    l.cmd(pica_reg_colour_buffer, {pa_of(va) / 8});
    l.cmd(pica_reg_fb_size, {240 | (height - 1) << 12});
    l.cmd(pica_reg_viewport_half_w, {f24(120)});
    l.cmd(pica_reg_viewport_half_h, {f24(half_h)});
    for (int i = 0; i < n; i++) l.cmd(pica_reg_draw_arrays, {1});
    pica_test::guest_write_list(at, l);
    GxCommand c{};
    c.words[0] = gx_cmd_list;
    c.words[1] = at;
    c.words[2] = l.bytes();
    return c;
}

GxCommand transfer_command(u32 source, u32 output, u32 dims) {
    GxCommand c{};
    c.words[0] = gx_cmd_transfer;
    c.words[1] = source;
    c.words[2] = output;
    c.words[3] = dims;
    c.words[4] = dims;
    c.words[5] = 0x22;  // linear to linear, RGBA8
    return c;
}

TEST_F(Eyes, TheGxCommandsOfAStereoFrameTakeTheirEyesAndCloseItsTouchFrame) {
    // The game never names its buffers: the second top transfer of each
    // frame is the right eye's because no touch frame came since the first.
    constexpr u32 lists = 0x14500000;
    for (u32 round = 1; round <= 3; round++) {
        SCOPED_TRACE(round);
        const int before = draws_drawn;
        gx_execute(list_command(lists, top_va, 400, 200, 2), nullptr);
        gx_execute(transfer_command(top_va, screen_top_va, top_dims), nullptr);
        EXPECT_EQ(pica_eye_current(), 0);
        gx_execute(list_command(lists + 0x1000, right_va, 400, 200, 3), nullptr);
        gx_execute(transfer_command(right_va, screen_top_va, top_dims), nullptr);
        EXPECT_EQ(pica_eye_current(), 1);
        gx_execute(list_command(lists + 0x2000, touch_va, 320, 160, 1), nullptr);
        gx_execute(transfer_command(touch_va, screen_top_va + 0x100000, bottom_dims), nullptr);
        EXPECT_EQ(pica_eye_current(), -1);
        EXPECT_EQ(draws_drawn - before, 2 + (round == 1 ? 3 : 0) + 1)
            << "the right eye's three left out after the first";
        EXPECT_EQ(pica_touch_frames.load(), round);
        EXPECT_EQ(pica_touch.sequence, round);
        EXPECT_EQ(pica_touch.replay.draws, 1u) << "recorded again from the right eye's transfer";
        EXPECT_EQ(pica_fb_address(pica_touch.top.colour_buffer), top_va);
        EXPECT_EQ(pica_fb_address(pica_touch.right.colour_buffer), right_va) << "taken while the left eye armed it";
    }
}

}  // namespace
