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

// The draw front end's questions while it draws: whether the game-view
// layout is in use, whether the current draw is an interface candidate
// (the top screen's viewport without depth test, not sampling VRAM), and
// 1 / the camera's zoom (1 outside the view or for a zoom outside 0.3..3).
int embr_view_active();
int embr_wide_is_ui_draw();
float embr_camera_zoom_scale();
// Whether the touch screen's picture is in the view in the current frame.
int embr_overlay_shown();
