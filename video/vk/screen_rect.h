// One screen's place in the window, shared by the layouts and the
// presenters' drawing.
#pragma once
#include "platform/types.h"

// Pixels from the top left, not rounded; shown 0 when the screen is not
// drawn.
struct ScreenRect {
    f32 x, y, w, h;
    i32 shown;
};
