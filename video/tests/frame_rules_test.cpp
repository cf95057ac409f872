// The pass's accounting of the gaps between presented pictures.
#include <gtest/gtest.h>

#include "video/frame.h"
#include "video/video.h"

namespace {

TEST(FrameGaps, TheShortestAndTheLongestGapAreKept) {
    video_stats.gap_min_s = 0;
    video_stats.gap_max_s = 0;
    const double gaps[] = {0.0167, 0.0333, 0.0166, 0.1, 0.02};
    for (double g : gaps) video_account_gap(g);
    EXPECT_DOUBLE_EQ(video_stats.gap_min_s.load(), 0.0166);
    EXPECT_DOUBLE_EQ(video_stats.gap_max_s.load(), 0.1);
    // After the report sets them back to 0, the next gap is both.
    video_stats.gap_min_s = 0;
    video_stats.gap_max_s = 0;
    video_account_gap(0.05);
    EXPECT_DOUBLE_EQ(video_stats.gap_min_s.load(), 0.05);
    EXPECT_DOUBLE_EQ(video_stats.gap_max_s.load(), 0.05);
}

}  // namespace
