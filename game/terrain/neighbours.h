// The neighbouring terrain's driver: the hook on the game's frame function
// that picks the areas near what the view shows, has the worker thread
// prepare their terrain models (game/terrain/model.h) and makes the game
// create and place them, one a frame, in eight slots of a block of guest
// memory of the port's own; and the slots' game side (set-up, release, the
// check after a state load).
//
// Threads: the hooks run on the game's thread that calls the hooked
// functions; the area table's reader (one pass) and the model worker are
// detached threads started when first needed. The areas lock
// (game/terrain/areas.h) is taken before the work lock, never the other
// way round; game calls run with the areas lock held and the work lock free.
//
// Switches (environment, each read once):
//   VXN_EMBR_NEIGHBOURS=0      no neighbouring terrain
//   VXN_EMBR_NEIGHBOUR_LOG     the feature's lines of each set-up, release and state
//   VXN_EMBR_NEIGHBOUR_CUT=0   models go into the game whole (game/terrain/model.h)
#pragma once
#include <vector>

#include "platform/types.h"

struct CpuContext;
struct GuestCall;

// The guest block: its header with the slot records, then the slots.
constexpr u32 embr_neighbours_block_at = 0x18800000;
constexpr u32 embr_neighbours_block_size = 0x3800000;
constexpr u32 embr_neighbours_slots_at = 0x18810000;
constexpr u32 embr_neighbours_slot_size = 0x680000;
constexpr int embr_neighbours_slot_count = 8;
static_assert(embr_neighbours_slots_at + embr_neighbours_slot_count * embr_neighbours_slot_size <=
                  embr_neighbours_block_at + embr_neighbours_block_size,
              "the slots lie inside the block");

// A slot's record in guest memory (little-endian, 20 bytes).
struct NeighbourSlot {
    i32 area = -1;  // index in the area table, -1 while free
    u32 heap = 0;
    u32 resource = 0;  // R
    u32 model = 0;     // O
    u32 released = 0;  // the frame of its last release
};

// The hooks the installer registers (game/hooks/hooks.h has the installer).
void embr_neighbours_find_frame(CpuContext* ctx);
void embr_neighbours_frame(CpuContext* ctx);
// The worker thread's body: serves the queue of areas until the process ends.
void embr_neighbours_worker();
// Removes the slot's model from the game (nothing for a free slot). Called
// from the frame hook with the areas lock held.
void embr_neighbours_release_slot(const CpuContext* hook, int slot, const char* reason);
// A slot's record as guest memory holds it (a free one when the block is not there).
NeighbourSlot embr_neighbours_slot(int slot);

// What the driver asks of the program around it, registered at start-up;
// an entry left null keeps its default.
struct NeighbourCalls {
    // The synchronous guest call. Default: native_call.
    u32 (*guest_call)(const CpuContext* ctx, const GuestCall& call, CpuContext* out);
    // The previous top-screen frame's strongest fade to black, 0 to 1. Default: 0.
    f32 (*previous_fade)();
    // The steady clock in seconds, for the set-up's timing. Default: the monotonic clock.
    f64 (*now)();
};
void embr_neighbours_set_calls(const NeighbourCalls& calls);

// Tests, with no guest code running: the driver's state as at the start
// (frame counter, switches, block state, retries; the worker keeps running
// and is idle first), the calls back to their defaults.
void embr_neighbours_reset_for_test();
// The next frame hook's call is frame last + 1.
void embr_neighbours_set_frame_for_test(u32 last);
// Waits until the worker has prepared every queued area: false after seconds.
bool embr_neighbours_wait_idle_for_test(f64 seconds);
// The areas pending and ready now, and every area ever queued, in order.
struct NeighbourWorkSeen {
    std::vector<i32> pending, ready, queued;
};
NeighbourWorkSeen embr_neighbours_work_for_test();
