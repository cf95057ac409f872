// Stand-ins for the game view until it is built: no hook is installed.
#include "game/view.h"

void embr_trace_gxq_install() {}
void embr_trace_hooklog_install() {}
void embr_trace_snd_install() {}
void embr_trace_vsync_install() {}
void embr_cheats_install() {}
void embr_stream_hold_install() {}
void embr_view_hooks_install() {}
void embr_camera_frame(double) {}
float embr_wide_probe_fade(int) {
    return 0;
}

// The game view is never in use yet: no draw is adapted to it.
int embr_view_active() {
    return 0;
}

int embr_wide_is_ui_draw() {
    return 0;
}

float embr_camera_zoom_scale() {
    return 1;
}

// The touch screen's picture is never placed in the view.
int embr_overlay_shown() {
    return 0;
}

// The touch screen's frame is never placed in the view: no draw is its dim,
// neither the picture nor the HUD is wanted, notes go nowhere and no element
// moves.
int embr_wide_probe_touch_dim(int) {
    return 0;
}

int embr_overlay_wanted() {
    return 0;
}

int embr_hud_on_top() {
    return 0;
}

void embr_overlay_set_shown(int) {}

void embr_wide_frame_reset(int) {}

void embr_state_set_frame_keys(const u32*, int, bool) {}

f32 embr_overlay_element_offset(u32, f32, f32, f32, f32, f32* dx) {
    *dx = 0;
    return 0;
}

// No draw is told as one of the game's fades.
int embr_draw_is_fade() {
    return 0;
}

// This game's fills keep their value.
u32 embr_fill_value(u32 value) {
    return value;
}

// Stand-ins for the presentation extras.
#include "game/extras.h"

void embr_font_glyphs_frame() {}
void embr_rumble_frame() {}
