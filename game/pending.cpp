// Stand-ins for the rumble the game hooks and the frame loop start.
#include "game/extras.h"
#include "game/hooks/hooks.h"
#include "game/view.h"

// No rumble engine yet: no rumble hook, no per-frame step, and the
// controller is not followed.
void embr_rumble_install() {}
void embr_rumble_frame() {}
void embr_rumble_controller(struct _SDL_GameController*) {}
