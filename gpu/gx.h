// The GX command queue and the GX thread.
#pragma once

// Hooks the game's own GX enqueue function so that command lists are copied
// as the game queues them.
void gsp_hook_gx_enqueue();

// Asks the GX thread for an in-between picture at the moment (0..1) and
// waits for it: 1 made, 0 not in time, -1 late, -2 behind the one before.
int gx_ask_picture(double moment, int first_ms, int extra_ms);
