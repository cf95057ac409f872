// Frame interpolation.
#pragma once

// Turns the recording of frames and the in-between pictures on or off.
void fi_set_enabled(bool on);
