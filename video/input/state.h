// The held input (the state of every input source) and its lock.
#pragma once

// Clears everything held by the keyboard, the controllers and the mouse
// touch, so that nothing stays held under a binding that changed.
void input_release_all();
// Clears the right stick's D-pad bits (under the input lock).
void input_clear_right_stick_dpad();
