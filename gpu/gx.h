// The GX command queue and the GX thread.
#pragma once

// Hooks the game's own GX enqueue function so that command lists are copied
// as the game queues them.
void gsp_hook_gx_enqueue();
