// Stand-ins for the parts of the input path not built yet: the held input.
#include "video/input/state.h"

// No held input yet: there is nothing to release.
void input_release_all() {}

void input_clear_right_stick_dpad() {}
