// Input in the game view: the mouse over the touch screen's picture in the
// view, and the pad, which pulls the touch screen up into the view, steers a
// touch marker over it and presses its buttons (game/view.h declares what
// the presenter and the input path ask). All of it runs on the main thread
// (the input pass and the window events); what it shares with the picture's
// decisions on the GX thread (the pulled-up flag, the marker) are single
// atomics.
#pragma once

// Tests: the pad's touch state, the marker's place and the registered calls
// as at the start.
void embr_input_reset_for_test();
