#include "platform/display.h"

namespace plat {

bool display_hdr_from(const DisplayHdrReport& report, f32* peak, f32* sdr_white) {
    *peak = 1000.0f;
    *sdr_white = 200.0f;
    if (!report.found) return false;
    if (report.max_luminance > 100.0f) *peak = report.max_luminance;
    const f32 white = f32(report.sdr_white_level) / 1000.0f * 80.0f;
    if (white >= 80.0f) *sdr_white = white;
    return report.hdr_on;
}

// No display interface here reports HDR (X11 and Wayland give no HDR
// colour space or luminances): HDR off with the default levels.
bool display_hdr_info(const void*, f32* peak, f32* sdr_white) {
    return display_hdr_from(DisplayHdrReport{}, peak, sdr_white);
}

}  // namespace plat
