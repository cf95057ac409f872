// The HDR facts of the display a window is on, as the system's display
// interfaces report them (the output's description and the display
// configuration's SDR white level on Windows).
#pragma once
#include "platform/types.h"

namespace plat {

// What the system reports about one display.
struct DisplayHdrReport {
    bool found;           // the window's display was found among the outputs
    bool hdr_on;          // it runs in HDR (BT.2020 with the ST 2084 curve)
    f32 max_luminance;    // nits, 0 when not reported
    u32 sdr_white_level;  // thousandths of 80 nits, 0 when not reported
};

// The facts a report gives: peak and SDR white start at 1000 and 200 nits;
// a peak above 100 and an SDR white of at least 80 nits replace them. True
// when the display runs in HDR.
bool display_hdr_from(const DisplayHdrReport& report, f32* peak, f32* sdr_white);

// The display of a window (an SDL window; null for none): true when it runs
// in HDR, with its peak and SDR white in nits. This system has no display
// interface that reports HDR, so it answers HDR off with 1000 and 200 nits.
bool display_hdr_info(const void* window, f32* peak, f32* sdr_white);

}  // namespace plat
