// SDL events made in a test for the overlay's event hook, and the input the
// hook queued for the overlay so far (taken: the queue starts over).
#pragma once
#include <SDL.h>

#include <mutex>
#include <vector>

#include "overlay/overlay.h"

inline SDL_Event key_event(Uint32 type, SDL_Keycode key, Uint16 mod = 0, Uint8 repeat = 0) {
    SDL_Event e{};
    e.type = type;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat;
    return e;
}

inline SDL_Event pad_event(Uint32 type, Uint8 button) {
    SDL_Event e{};
    e.type = type;
    e.cbutton.button = button;
    return e;
}

inline SDL_Event axis_event(Uint8 axis, Sint16 value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.axis = axis;
    e.caxis.value = value;
    return e;
}

inline SDL_Event motion_event(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

inline std::vector<EMBR::OverlayInputEvent> queued() {
    EMBR::Overlay& o = EMBR::Overlay::Get();
    std::lock_guard<std::mutex> lock(o.mutex);
    std::vector<EMBR::OverlayInputEvent> out;
    out.swap(o.input_queue);
    return out;
}
