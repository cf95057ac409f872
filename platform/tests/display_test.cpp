// The display's HDR facts from what the system reports, and this system's
// answer.
#include "platform/display.h"

#include <gtest/gtest.h>

namespace {

struct ReportCase {
    plat::DisplayHdrReport report;
    bool hdr;
    f32 peak, sdr_white;
};

TEST(DisplayHdr, FactsFromAReport) {
    const ReportCase cases[] = {
        {{false, true, 1500, 3000}, false, 1000, 200},  // not the window's display: the defaults
        {{true, true, 1500, 3000}, true, 1500, 240},    // the cap at 1000 is the check's
        {{true, false, 100, 0}, false, 1000, 200},      // 100 nits or less is no peak
        {{true, false, 100.5f, 0}, false, 100.5f, 200},
        {{true, true, 0, 1000}, true, 1000, 80},   // exactly 80 nits is taken
        {{true, true, 600, 999}, true, 600, 200},  // below 80 nits is ignored
    };
    for (const ReportCase& c : cases) {
        f32 peak = -1, white = -1;
        EXPECT_EQ(plat::display_hdr_from(c.report, &peak, &white), c.hdr);
        EXPECT_FLOAT_EQ(peak, c.peak) << c.report.max_luminance;
        EXPECT_FLOAT_EQ(white, c.sdr_white) << c.report.sdr_white_level;
    }
}

TEST(DisplayHdr, ThisSystemReportsNoHdr) {
    f32 peak = 0, white = 0;
    int window = 0;
    EXPECT_FALSE(plat::display_hdr_info(&window, &peak, &white));
    EXPECT_EQ(peak, 1000.0f);
    EXPECT_EQ(white, 200.0f);
    EXPECT_FALSE(plat::display_hdr_info(nullptr, &peak, &white));
}

}  // namespace
