// Frame interpolation.
#pragma once

// Turns the recording of frames and the in-between pictures on or off.
void fi_set_enabled(bool on);

bool fi_enabled();
// Where between the last two game frames the next picture lies, -1 none.
double fi_moment();
