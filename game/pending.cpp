// Stand-ins for the parts of the game view not built yet: the touch
// screen's picture is never in the view; and for what the game hooks start
// of the presentation extras and the neighbouring terrain.
#include <atomic>

#include "base/log.h"
#include "game/extras.h"
#include "game/hooks/hooks.h"
#include "game/view.h"
#include "game/view/state.h"
#include "gpu/view/pica_view.h"

// No button prompts yet: the delete prompt's message set-up is left as the
// game has it.
void embr_delete_prompt_buttons(CpuContext*) {}

// No neighbouring terrain yet: its installer hooks nothing.
void embr_neighbours_install() {}

std::atomic<bool> embr_input_hold{false};

namespace {
int (*overlay_shown)() = nullptr;
}  // namespace

void embr_input_set_overlay_shown(int (*shown)()) {
    overlay_shown = shown;
}

// The controls come back once the settings are closed and every input is
// let go, so that a button still held from the menu never reaches the game.
void embr_input_give_back(f32, f32, int anything_held) {
    if (!embr_input_hold.load() || anything_held || (overlay_shown && overlay_shown())) return;
    if (embr_input_hold.exchange(false))
        log_printf("[input] the game has the controls again (the settings closed, nothing held)\n");
}

// The touch screen's picture is never placed in the view.
int embr_overlay_shown() {
    return 0;
}

// The touch screen's frame is never placed in the view: neither the picture
// nor the HUD is wanted, notes go nowhere and no element moves.
int embr_overlay_wanted() {
    return 0;
}

int embr_hud_on_top() {
    return 0;
}

void embr_overlay_set_shown(int) {}

f32 embr_overlay_element_offset(u32, f32, f32, f32, f32, f32* dx) {
    *dx = 0;
    return 0;
}

// Nothing of the touch screen goes into the view: no placement, no band, no
// element left out, moved or drawn of the runtime's own, notes go nowhere,
// and no address holds neighbouring terrain.
int embr_overlay_opacity(TouchPlacement*, f32*) {
    return 0;
}

void embr_overlay_frame_begin() {}

void embr_overlay_note_element(u32, f32, f32, f32, f32) {}

void embr_overlay_note_alpha(u32, f32) {}

void embr_overlay_frame_end() {}

int embr_overlay_dialog_line(u32, f32, f32, f32, f32, f32*) {
    return 0;
}

int embr_overlay_skip(u32, f32, f32, f32, f32) {
    return 0;
}

int embr_overlay_pull_button(f32*) {
    return 0;
}

int embr_overlay_title_backdrop(f32*, f32*) {
    return 0;
}

int embr_overlay_touch_marker(f32*) {
    return 0;
}

int embr_hud_band(f32*) {
    return 0;
}

int embr_hud_item_slot(u32, const f32*) {
    return -1;
}

f32 embr_hud_item_factor(int) {
    return 0;
}

void embr_hud_place_item(int, const f32*, f32, f32, f32*, f32*) {}

int embr_neighbours_in_slots(u32) {
    return 0;
}

// Stand-ins for the presentation extras.

void embr_font_glyphs_frame() {}

// The touch screen is never pulled up: the pad does not map to it yet.
std::atomic<bool> embr_touch_pulled_up{false};

// No game view yet: the handheld's own view, in which the mouse never acts
// on the game and the touch screen's picture is never in the view; the
// controls are held back only after the settings, and the touch-from-pad
// step only takes the port's own bits out of the word.
int embr_touch_mouse_allowed() {
    return 0;
}

int embr_input_touch_mode() {
    return 0;
}

int embr_input_held_back() {
    return embr_input_hold.load() ? 1 : 0;
}

void embr_input_release_touch() {}

int embr_input_touch_from_pad(u32* pad_word, i32*, i32*) {
    *pad_word &= ~u32(0x2000 | 0x4000 | 0x8000);  // Gear, ZL, ZR
    return 0;
}
