// The game view's profile: the questions the runtime asks at fixed points
// whose answer is fixed for this game, so that the features behind another
// answer stay off. None keeps state or touches anything.
#include "game/view.h"

int embr_view_bottom_apart() {
    return 0;
}

int embr_view_bottom_cut() {
    return 0;
}

int embr_view_bottom_hold() {
    return 0;
}

u32 embr_view_extra_layer(int, const u8**, u32*, u32*) {
    return 0;
}

void embr_view_target_note() {}

int embr_view_skip_touch_draw() {
    return 0;
}

int embr_input_pad_menu() {
    return 0;
}

void embr_input_menu_move(int, int) {}

void embr_input_menu_press(int) {}

void embr_input_menu_back() {}

void embr_view_key_t() {}

int embr_view_wheel_input() {
    return 0;
}

int embr_input_pad_first(u32, u32, i32*, i32*) {
    return 0;
}

int embr_input_circle_as_dpad() {
    return 0;
}

int embr_overlay_key_flag(u32) {
    return 0;
}

int embr_overlay_keep_whole(u32) {
    return 0;
}

int embr_overlay_extra_draw(f32*, u32*) {
    return 0;
}

u32 embr_fill_value(u32 value) {
    return value;
}

void embr_hooks_frame(f64) {}

void embr_hooks_after_load() {}

int embr_hooks_trap(CpuContext*) {
    return -1;
}
