// The draw front end.
#pragma once

// The draw that the PICA register file describes: indexed 1 reads the index
// buffer, 0 draws consecutive vertices (and the immediate-mode vertices).
void pica_draw(int indexed);
