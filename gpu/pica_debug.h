// Draw debugging: frame signatures, the draw statistic and dumps of chosen
// draws, driven by their switches.
#pragma once
#include "platform/types.h"

// Every draw that gets past the vertex list, before it is handed to a
// renderer: its vertex count, its topology, and whether its vertices were
// shaded on the CPU (1; 0 when the GPU shades them).
void pica_draw_debug(u32 count, u32 topology, int shaded);
