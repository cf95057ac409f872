// The two switches, read once: this program sets them before any test runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system.h"
#include "video/layout.h"
#include "video/options.h"

namespace {

const bool switches_set = [] {
    plat::env_set("VXN_DEBUG_LAYOUT", "1");
    plat::env_set("VXN_SEQ", "1");
    return true;
}();

// VXN_DEBUG_LAYOUT: the own layouts apply without the original view, so a
// layout option is stored and places the screens.
TEST(VideoSwitches, DebugLayout) {
    ASSERT_TRUE(switches_set);
    video_set_view_calls({});
    video_options_reset();
    EXPECT_TRUE(video_own_layouts());
    EXPECT_EQ(video_set_option("layout", "side"), 0);
    EXPECT_EQ(video_options.layout.load(), layout_side);
    EXPECT_EQ(video_effective_layout(), layout_side);
    ScreenRect top, bottom;
    EXPECT_EQ(video_layout_rects(720, 240, &top, &bottom), 1);
    EXPECT_FLOAT_EQ(bottom.x, 400);
}

// VXN_SEQ: the bottom screen is wanted even in the single layout.
TEST(VideoSwitches, SeqWantsTheBottomScreen) {
    video_options_reset();
    EXPECT_EQ(video_options.layout.load(), layout_single);
    EXPECT_TRUE(video_bottom_screen_wanted());
}

}  // namespace
