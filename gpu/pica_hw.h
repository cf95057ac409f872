// The renderer front: the active hardware renderer's operations.
#pragma once

// Switches the renderer's shader and pipeline cache files on or off (kept
// for the renderer that starts later).
void pica_hw_set_cache_files(bool on);

// Returns once the renderer's cache saver is idle.
void pica_hw_wait_saver();

// Chooses and starts the renderer on first use; whether a hardware renderer
// is active.
bool pica_hw_select();
// Ends (submits) the hardware renderer's current batch of work.
void pica_hw_end_list();
