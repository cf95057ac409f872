// A neighbouring area's terrain model made ready for a slot: read out of the
// area's archive and cut to the area's square, in place, so that it stays a
// model file of the same layout and size that the game's own model code
// loads. Small separate pieces are kept or removed whole by where their
// middle lies; the triangles of large pieces are kept where they touch the
// square, and their corners that stick out are pulled back onto its edge.
//
// Switch (environment, read once by the first preparation):
//   VXN_EMBR_NEIGHBOUR_CUT=0   models are handed on whole
#pragma once
#include <vector>

#include "game/terrain/areas.h"
#include "platform/types.h"

struct NeighbourModel {
    std::vector<u8> bytes;  // the model file, cut; empty when it could not be prepared
    i32 cut = 0;            // triangles removed; 0 with the cut off; -1 when the file was refused (bytes uncut)
    f64 ms = 0;             // reading and cutting; 0 when it could not be prepared
};

// The area's model from "Archive/<name>.szs" through the RomFS with mods,
// cut unless the switch says otherwise. Any thread; no lock held.
NeighbourModel embr_neighbours_load_model(const NeighbourArea& area);

// Cuts the model file in place to the area's square [-hx, hx] x [-hz, hz]:
// the triangles removed, or -1 (bytes unchanged) after saying why the BCH
// reader refused it. The bytes keep their size.
i32 embr_neighbours_cut_model(std::vector<u8>& bytes, const NeighbourArea& area);

// The preparations' clock in seconds (tests); nullptr puts the steady clock
// back. The cut switch is read again at the next preparation.
void embr_neighbours_model_set_clock(f64 (*now)());
void embr_neighbours_model_reset_for_test();
