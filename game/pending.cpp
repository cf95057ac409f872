// Stand-ins for what the game view and the game hooks start of the
// presentation extras and the neighbouring terrain.
#include <atomic>

#include "base/log.h"
#include "game/extras.h"
#include "game/hooks/hooks.h"
#include "game/view.h"

// No rumble engine and no button prompts yet: no rumble hook, and the
// delete prompt's message set-up is left as the game has it.
void embr_rumble_install() {}
void embr_delete_prompt_buttons(CpuContext*) {}

// No neighbouring terrain yet: its installer hooks nothing.
void embr_neighbours_install() {}

// No address holds neighbouring terrain, and no texture is told apart for
// the debug lines.
u64 embr_texture_data_hash(const u8*, u32, u32, u32) {
    return 0;
}

int embr_neighbours_in_slots(u32) {
    return 0;
}

// Stand-ins for the presentation extras.

void embr_font_glyphs_frame() {}
void embr_rumble_frame() {}
// No rumble engine yet: the controller is not followed.
void embr_rumble_controller(struct _SDL_GameController*) {}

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
