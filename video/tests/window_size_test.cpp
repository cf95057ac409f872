// The window's size from the layout, the no-driver message and the display
// names, without a window.
#include <gtest/gtest.h>

#include <string>

#include "video/video.h"

namespace {

// One row of the table: what is asked for, the usable area of the display, and the size wanted
// back.
struct SizeCase {
    int layout, scale;
    float aspect;
    int usable_w, usable_h;
    int want_w, want_h;
};

TEST(WindowSize, FollowsTheLayoutAndFitsTheUsableArea) {
    // The heights show the rule: a twentieth of the usable height is kept free, 720 / 20 = 36, and
    // the scale drops until both sides fit. It never drops below 1, as the large layout on 200 x
    // 100 shows. In the last row 800 is one pixel wider than 799, so scale 2 gives way to 1.
    const SizeCase cases[] = {
        // 1200 + 36 > 720 and 960 + 36 > 720: scale 1.
        {layout_stacked, 3, 16.0f / 9.0f, 1280, 720, 400, 480},
        // The single layout ignores the usable area.
        {layout_single, 2, 16.0f / 9.0f, 1280, 720, 853, 480},
        {layout_single, 3, 4.0f / 3.0f, 100, 100, 960, 720},
        // Unknown bounds: the scale as asked.
        {layout_stacked, 3, 16.0f / 9.0f, 0, 0, 1200, 1440},
        // 720 x 2 = 1440 > 1280: scale 1; at 1920 x 1080, 2 fits (480 + 54 <= 1080).
        {layout_side, 2, 16.0f / 9.0f, 1280, 720, 720, 240},
        {layout_side, 2, 16.0f / 9.0f, 1920, 1080, 1440, 480},
        // 240 x 4 + 54 = 1014 fits 1080; 5 would be 1200 + 54.
        {layout_top, 5, 16.0f / 9.0f, 1920, 1080, 1600, 960},
        {layout_large, 1, 16.0f / 9.0f, 200, 100, 560, 240},
        {layout_bottom, 2, 16.0f / 9.0f, 1920, 1080, 640, 480},
        {layout_auto, 2, 16.0f / 9.0f, 1920, 1080, 800, 960},
        // Exactly fitting: 480 x 2 + 1000 / 20 = 1010 <= 1010.
        {layout_stacked, 2, 16.0f / 9.0f, 800, 1010, 800, 960},
        {layout_stacked, 2, 16.0f / 9.0f, 799, 1010, 400, 480},
    };
    for (const SizeCase& c : cases) {
        // Cleared for each row, so a size left unwritten fails instead of passing with the row
        // before's.
        int w = 0, h = 0;
        video_window_size(c.layout, c.scale, c.aspect, c.usable_w, c.usable_h, &w, &h);
        EXPECT_EQ(w, c.want_w) << "layout " << c.layout << " scale " << c.scale;
        EXPECT_EQ(h, c.want_h) << "layout " << c.layout << " scale " << c.scale;
    }
}

// The comparisons below are exact: a change of the message's wording has to be made here and in
// window_test.cpp's copy too.
const char* const message_head =
    "Tidewell could not open its window: it needs a graphics driver\n"
    "with Vulkan or OpenGL 3.3, and this computer has none that can show one.\n\n"
    "Update the graphics driver from AMD, NVIDIA or Intel. Graphics older\n"
    "than OpenGL 3.3 (Intel's before its 3rd-generation processors, for\n"
    "example) cannot run tidewell.\n\n";

TEST(NoDriverMessage, NamesTheReasonsAndWhereDetailsAre) {
    // The arguments are Vulkan's reason, OpenGL's failure and the place of the details. Null and
    // empty count alike: a missing reason reads "unknown", a missing OpenGL failure drops its
    // part, and a missing place becomes "the log".
    EXPECT_EQ(video_no_driver_text("VXN_NO_VULKAN=1", "", "user/logs/tidewell.log"),
              std::string(message_head) + "Reason: VXN_NO_VULKAN=1\nDetails: user/logs/tidewell.log");
    EXPECT_EQ(video_no_driver_text("", "no GL 3.3", nullptr),
              std::string(message_head) + "Reason: unknown; OpenGL: no GL 3.3\nDetails: the log");
    EXPECT_EQ(video_no_driver_text(nullptr, nullptr, ""),
              std::string(message_head) + "Reason: unknown\nDetails: the log");
    // A failure text as long as the buffer ends cut, not overrun.
    std::string big(3000, 'x');
    // The three texts alone would need 9000 characters.
    std::string t = video_no_driver_text(big.c_str(), big.c_str(), big.c_str());
    EXPECT_EQ(t.size(), 1535u);
}

// The second argument counts the displays of the same name that came before, so 0 adds nothing and
// 1 adds "(2)". An empty or null name becomes "Display" first and is then numbered the same way.
TEST(DisplayNames, AlikeNamesAreNumberedAndTestDisplaysFollow) {
    EXPECT_EQ(video_display_name_counted("DELL U2720Q", 0), "DELL U2720Q");
    EXPECT_EQ(video_display_name_counted("DELL U2720Q", 1), "DELL U2720Q (2)");
    EXPECT_EQ(video_display_name_counted("DELL U2720Q", 2), "DELL U2720Q (3)");
    EXPECT_EQ(video_display_name_counted("", 0), "Display");
    EXPECT_EQ(video_display_name_counted(nullptr, 1), "Display (2)");
    EXPECT_EQ(video_test_display_name(0), "Test display");
    EXPECT_EQ(video_test_display_name(1), "Test display (2)");
    EXPECT_EQ(video_test_display_name(9), "Test display (10)");
}

}  // namespace
