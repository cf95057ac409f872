// Stand-ins for the parts of the game view not built yet: no draw is
// adapted and the touch screen's picture is never in the view; and for what
// the game hooks start of the presentation extras.
#include <atomic>

#include "base/log.h"
#include "game/extras.h"
#include "game/hooks/hooks.h"
#include "game/view.h"
#include "game/view/state.h"
#include "gpu/view/pica_view.h"

// No rumble engine and no button prompts yet: no rumble hook, and the
// delete prompt's message set-up is left as the game has it.
void embr_rumble_install() {}
void embr_delete_prompt_buttons(CpuContext*) {}

float embr_wide_probe_fade(int) {
    return 0;
}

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

// No draw is adapted to the view yet.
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

// No wide view yet: no draw is a full-view copy, the interface keeps the
// 5:3 picture's scale and place, the HUD has the whole viewport, no
// projection is found or widened, no draw is placed, clamped or follows a
// panel.
int embr_wide_copy_scaled() {
    return 0;
}

f32 embr_wide_copy_scale() {
    return 1;
}

f32 embr_view_ui_scale(f32* scale_x, f32* scale_y) {
    *scale_x = *scale_y = 1;
    return 400.0f / 240.0f;
}

void embr_view_ui_offset(f32* offset_x, f32* offset_y) {
    *offset_x = *offset_y = 0;
}

f32 embr_view_hud_area(f32* x, f32* y) {
    *x = *y = 1;
    return 400.0f / 240.0f;
}

f32 embr_wide_find_projection() {
    return 0;
}

void embr_wide_factor(f32, f32* factor_x, f32* factor_y, i32* shift) {
    *factor_x = *factor_y = 1;
    *shift = 0;
}

int embr_wide_place_ui(const PicaVertex*, const u32*, u32, f32*, f32*, f32*, f32*, PanelClamp*) {
    return 0;
}

void embr_wide_apply_panel(PicaVertex*, u32, const PanelClamp*) {}

int embr_wide_panel_follow(const PicaVertex*, const u32*, u32, f32, f32* dx, f32* dy) {
    *dx = *dy = 0;
    return 0;
}

// No draw is adapted: the neutral adjustment, not interface, no clamp.
int embr_wide_adjust_draw(const PicaVertex*, const u32*, u32, f32*, ViewAdjust* adjust, PanelClamp* clamp) {
    *adjust = ViewAdjust{};
    *clamp = PanelClamp{};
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

f32 embr_overlay_element_offset(u32, f32, f32, f32, f32, f32* dx) {
    *dx = 0;
    return 0;
}

// Nothing of the touch screen goes into the view: no placement, no band, no
// element left out, moved or drawn of the runtime's own, notes go nowhere,
// and no draw is a dim.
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

int embr_wide_probe_top_dim(int) {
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

void embr_view_hud_scale(f32*, f32*) {}

u64 embr_texture_data_hash(const u8*, u32, u32, u32) {
    return 0;
}

// No draw is told as one of the game's fades.
int embr_draw_is_fade() {
    return 0;
}

// Stand-ins for the presentation extras.

void embr_font_glyphs_frame() {}
void embr_rumble_frame() {}
// No rumble engine and no button prompts yet: the device is not followed.
void embr_rumble_controller(struct _SDL_GameController*) {}
void embr_buttons_device_changed(int, int) {}
int embr_buttons_is_pad_style() {
    return 0;
}

// No button prompts yet: the game view's word on the menus is only kept.
namespace {
std::atomic<int> g_menus_layout{-1}, g_menus_icons{-1};
}  // namespace

void embr_buttons_set_menus(int layout, int icons) {
    g_menus_layout.store(layout);
    g_menus_icons.store(icons);
}

void embr_buttons_menus_told(int* layout, int* icons) {
    *layout = g_menus_layout.load();
    *icons = g_menus_icons.load();
}

// No button prompts or tunic colours yet: no texture is recognised, so none
// is redrawn, filled, tinted or noted.
ButtonIconId embr_buttons_recognise(const u8*, u32, u32, u32) {
    return 0;
}

i32 embr_buttons_generation(ButtonIconId) {
    return 0;
}

void embr_buttons_draw(ButtonIconId, u8*, u32, u32) {}

void embr_buttons_fill_replacement(ButtonIconId, const u8*, u32, u32, const u8*, u8*, u32, u32) {}

i32 embr_buttons_font_cells(ButtonIconId, u32, u32, FontCellWriteFn, void*) {
    return 0;
}

TunicCode embr_tunic_identify(const u8*, u32, u32, u32) {
    return 0;
}

i32 embr_tunic_color_key(TunicCode) {
    return 0;
}

void embr_tunic_tint(TunicCode, u32, u32, u32, u32, const u8*, u8*, u32, u32) {}

void embr_tunic_note_worn(TunicCode, u32) {}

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
