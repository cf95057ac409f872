// Where the player is: the area of the last stage file the game read whole
// (embr_area_note_file, game/view.h), the game's scene record, and the
// presence phase and texts made from them with the screen state.
//
// The area lock guards the current area for the comparison, its log line and
// the copy; it is taken inside the RomFS read log's table lock. The phase
// and the opening cutscene's flag are single atomics.
#pragma once
#include "game/view/state.h"
#include "platform/types.h"

// The place kind and the scene number of the game's scene record: 1 when
// the record is there and mapped, else 0 (nothing written).
int embr_scene_read(u8* kind, i32* scene);

// The opening cutscene plays: the current area is "Demo1".
bool embr_opening_cutscene();

// The presence phase: 0 the title screen, 1 choosing a file, 2 playing.
enum : i32 { embr_phase_title = 0, embr_phase_files = 1, embr_phase_playing = 2 };
i32 embr_presence_phase();
// The state line's step while the screen state holds.
void embr_presence_phase_from_state(EmbrScreenState state);

// Tests: no area, the title screen's phase.
void embr_area_reset_for_test();
