// Stand-ins for what the game hooks start of the presentation extras and the
// neighbouring terrain.
#include "game/extras.h"
#include "game/hooks/hooks.h"
#include "game/view.h"

// No rumble engine and no button prompts yet: no rumble hook, and the
// delete prompt's message set-up is left as the game has it.
void embr_rumble_install() {}
void embr_delete_prompt_buttons(CpuContext*) {}

// No neighbouring terrain yet: its installer hooks nothing.
void embr_neighbours_install() {}

int embr_neighbours_in_slots(u32) {
    return 0;
}

// Stand-ins for the presentation extras.

void embr_font_glyphs_frame() {}
void embr_rumble_frame() {}
// No rumble engine yet: the controller is not followed.
void embr_rumble_controller(struct _SDL_GameController*) {}
