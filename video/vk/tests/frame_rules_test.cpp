// The Vulkan frame's rules that need no device: what a present's result
// counts as, and the present-hold average that turns parking on.
#include <gtest/gtest.h>

#include "video/vk/frame.h"

namespace {

struct PresentCase {
    VkResult result;
    bool presented, failure, remake, surface_lost;
};

TEST(FrameRules, WhatEachPresentResultCountsAs) {
    const PresentCase cases[] = {
        {VK_SUCCESS, true, false, false, false},
        // The picture was shown: counted as shown, and the swapchain is
        // made again to fit the window.
        {VK_SUBOPTIMAL_KHR, true, false, true, false},
        {VK_ERROR_OUT_OF_DATE_KHR, false, true, true, false},
        {VK_ERROR_SURFACE_LOST_KHR, false, true, false, true},
        {VK_ERROR_DEVICE_LOST, false, true, false, false},
        {VK_ERROR_OUT_OF_HOST_MEMORY, false, true, false, false},
    };
    for (const PresentCase& c : cases) {
        const VideoPresentOutcome o = video_present_outcome(c.result);
        EXPECT_EQ(o.presented, c.presented) << c.result;
        EXPECT_EQ(o.failure, c.failure) << c.result;
        EXPECT_EQ(o.remake, c.remake) << c.result;
        EXPECT_EQ(o.surface_lost, c.surface_lost) << c.result;
    }
}

// Presents holding the queue `hold` seconds each: the present at which the
// average first passes 2 ms (0 when it never does within 100).
int present_that_parks(double hold) {
    double average = 0;
    for (int n = 1; n <= 100; n++) {
        average = video_hold_step(average, hold);
        if (average > 0.002) return n;
    }
    return 0;
}

TEST(FrameRules, TheHoldAverageParksOnlyAfterSeveralSlowPresents) {
    EXPECT_EQ(present_that_parks(0.005), 10);  // 5 x (1 - 0.95^10) = 2.006 ms
    EXPECT_EQ(present_that_parks(0.0021), 60);
    EXPECT_EQ(present_that_parks(0.002), 0);
    EXPECT_EQ(present_that_parks(0.050), 1);
    // Back to 2 ms or below after a few fast presents.
    double average = 0.0025;
    int fast = 0;
    while (average > 0.002) {
        average = video_hold_step(average, 0.0001);
        fast++;
    }
    EXPECT_EQ(fast, 5);
}

}  // namespace
