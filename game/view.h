// The game view and the game hooks through which game features attach.
#pragma once
#include "platform/types.h"

void embr_trace_gxq_install();
void embr_trace_hooklog_install();
void embr_trace_snd_install();
void embr_trace_vsync_install();
void embr_cheats_install();
void embr_stream_hold_install();
void embr_view_hooks_install();
// Per frame-loop pass.
void embr_camera_frame(double now);
// The value of a GX memory fill whose first unit is 32 bits wide.
u32 embr_fill_value(u32 value);
// The fade probe of an untextured six-vertex draw on the top screen: how
// strongly it fades the picture (0 none).
float embr_wide_probe_fade(int indexed);
// Whether the touch screen's picture is in the view in the current frame.
int embr_overlay_shown();
