// The GX command queue and the GX thread. The game puts 32-byte GX commands
// into its queue in the GSP shared memory and triggers them through
// gsp::Gpu; they run in queue order on the GX thread, or for a small batch
// inline on the triggering thread. A hook on the game's own enqueue function
// keeps a host copy of every command list as it was when it was queued.
//
// Switches (environment, each read once at first use):
//   VXN_GX_NO_SNAPSHOT   no host copies: lists run from guest memory
//   VXN_GX_ENQ_LAG=L     after a copied list, the enqueue waits while more
//                        than L commands are ahead of it
//   VXN_GX_ENQ_MAX=N     ... for lists of at most N bytes (default 0x4000)
//   VXN_GX_SYNC_MAX=N    the largest list of a batch run inline or waited
//                        for (default 0x4000, 0: never)
//   VXN_GX_NO_INLINE     batches never run on the triggering thread
//   VXN_GX_WAIT_HOLDS    a trigger waiting for the GX thread keeps the run token
//   VXN_GX_SPIN_US=N     the GX thread polls N microseconds before it sleeps
//   VXN_GX_TIMELINE      "gxt:" lines for triggers, inline runs, held VBlanks and
//                        in-between pictures
//   VXN_GX_GAME_FIRST    the GX thread runs the game's queued commands before an
//                        in-between picture asked (by default the picture first)
//   VXN_GX_STATS         the "gx:" lines of gx_stats_print
#pragma once
#include <atomic>
#include <memory>

#include "gpu/gx_command.h"
#include "guest/cpu.h"
#include "platform/types.h"

struct GuestThread;

// The queue in the shared memory: header (byte 0 the next command's index,
// byte 1 the count), then a ring of 15 slots from + 0x20.
constexpr u32 gx_queue_slots = 15;
constexpr u32 gx_queue_slot_offset = 0x20;
static_assert(gx_queue_slot_offset + gx_queue_slots * sizeof(GxCommand) <= 0x200, "the ring fits its queue");

// The interrupts a command owes (gsp_irq_none for none).
struct GxIrqPair {
    int first;
    int second;
    bool operator==(const GxIrqPair&) const = default;
};

// With the GSP lock held: takes the next command, every one of thread 0's
// before any of thread 1's; false when every queue is empty.
bool gx_next_command(GxCommand* command, int* thread, u32* slot);

// Once at boot with the game's code loaded: finds the game's GX enqueue
// function and hooks it.
void gsp_hook_gx_enqueue();
// The hook, before the game's enqueue: r0 points to the word holding the
// queue's guest address, r1 to the command being queued.
void gx_enqueue_hook(CpuContext* ctx);

// The trigger command of gsp::Gpu, on the calling thread (a guest thread or,
// in tests, any other); takes the GSP lock itself.
void gx_trigger();

// The GX thread's body (started by the first trigger).
void gx_thread(void*);

// With the GSP lock held, after each command taken from a queue: its time
// and its interrupts.
void gx_command_done(u32 id, i64 start_ns, GxIrqPair irqs);

// What runs each command: gx_execute unless a test puts its own in (nullptr
// puts gx_execute back). The copy is the list's bytes as queued, or none.
using GxExecuteFn = GxIrqPair (*)(const GxCommand& command, std::unique_ptr<u8[]> copy);
void gx_set_executor(GxExecuteFn fn);

// Asks the GX thread for an in-between picture at the moment (0..1) and
// waits for it: 1 made, 0 not in time, -1 late, -2 behind the one before.
int gx_ask_picture(double moment, int first_ms, int extra_ms);
// Tests: the clock of the ask's waits (nanoseconds; nullptr puts kernel time
// back). The waits still end when the picture is made.
void gx_picture_set_clock(i64 (*now_ns)());

// Figures for the statistics, only ever added to (relaxed atomics).
struct GxStats {
    std::atomic<u64> busy_ns{0};   // time in GX commands
    std::atomic<u64> commands{0};  // commands executed (the hitch line's count)
    std::atomic<u64> kind_count[8] = {};
    std::atomic<u64> kind_ns[8] = {};
    std::atomic<u64> trigger_to_start_count{0}, trigger_to_start_ns{0};
    std::atomic<u64> irq_to_trigger_count{0}, irq_to_trigger_ns{0};
    std::atomic<u64> game_wait_ns{0};  // the game's threads waiting for room, inline runs, trigger waits
};
extern GxStats gx_stats;

// Main thread, with each statistics block (only with VXN_GX_STATS): the GX
// commands by kind, the trigger and interrupt waits, the VBlanks and the GPU
// profile per game frame since the last call, then the run token's figures;
// the per-kind and wait figures start over.
void gx_stats_print();
