// What the driver's two files share: the frame hook's state that the slots
// read, the synchronous game calls, and the slots' game side.
#pragma once
#include <vector>

#include "game/terrain/areas.h"
#include "game/terrain/neighbours.h"
#include "platform/types.h"

// The frame counter's value in the frame hook's current call.
u32 neighbours_now();

// A game call on a copy of the hook's context, its stack 512 bytes below
// the hook's: the function at target (Thumb state in bit 0), r0 of the copy.
u32 neighbours_call(const CpuContext* hook, u32 target, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0);
// The same for the game's function at a first-release address.
u32 neighbours_game_call(const CpuContext* hook, u32 first_release, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0);

// The block, made sure of once a frame: whether it is there to use (the
// first use asks the kernel whether the game has memory in its range).
bool neighbours_block_ready();
// After a state load: slots whose models the loaded game does not have are
// forgotten without game calls.
void neighbours_after_load();

// The game-side set-up of a model in a free slot, with the areas lock held.
enum NeighbourSetUp { neighbours_set_up_done, neighbours_set_up_no_heap, neighbours_set_up_failed };
NeighbourSetUp neighbours_set_up(const CpuContext* hook, int slot, int area, const NeighbourArea& a,
                                 const std::vector<u8>& bytes);

// The slots' part of the reset for tests: the block's state unknown.
void neighbours_slots_reset();
