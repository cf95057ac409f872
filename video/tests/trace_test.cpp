// VXN_INPUT_TRACE, read once: this program sets it before any test runs.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/system.h"
#include "video/events.h"
#include "video/input/controls.h"
#include "video/input/state.h"
#include "video/status.h"

namespace {

const bool trace_set = [] {
    plat::env_set("VXN_INPUT_TRACE", "1");
    return true;
}();

f64 now = 50;

// Pad A and B presses name their control; touches are logged as they are
// asked for; the pointer's changes with the idle time.
TEST(InputTrace, PadTouchAndPointer) {
    ASSERT_TRUE(trace_set);
    plat::env_set("SDL_VIDEODRIVER", "dummy");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    input_bindings_reset();
    input_state_reset_for_test();
    video_events_reset_for_test();
    video_set_clock([] { return now; });
    testing::internal::CaptureStderr();
    input_pad_button(0, true);  // A drives a
    input_pad_button(0, false);
    input_set_pad_binding(HID_X, 1);  // B now drives x
    input_pad_button(1, true);
    input_set_pad_binding(HID_X, -1);
    input_pad_button(1, true);
    input_set_touch(true, 12, 34);
    input_set_touch(true, 320, 5);
    video_auto_layout_step();
    now += 10.5;
    video_auto_layout_step();
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"input: pad A -> 3DS A\n", "input: pad B -> 3DS another button\n",
                             "input: pad B -> 3DS nothing\n", "input: touch down 12,34\n", "input: touch down 320,5\n",
                             "native: the pointer shows (0.0 s after the mouse last moved)\n",
                             "native: the pointer hides (10.5 s after the mouse last moved)\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "in:\n" << err;
    EXPECT_EQ(err.find("input: pad A -> 3DS A\ninput: pad A"), std::string::npos) << "a release is not logged";
    EXPECT_FALSE(input_state_snapshot().touch_down);
    video_set_clock(nullptr);
    video_events_reset_for_test();
    input_state_reset_for_test();
    input_bindings_reset();
    SDL_Quit();
}

}  // namespace
