// What the GX queue's and the GX executor's files share: the GX state behind
// the GSP lock and its conditions, and the executor's topic files.
#pragma once
#include <condition_variable>
#include <memory>

#include "gpu/gsp/gx.h"
#include "platform/types.h"

struct GxState {
    bool busy = false;     // a command runs outside the GSP lock
    bool pending = false;  // a trigger asked the GX thread to look
    bool started = false;  // the GX thread exists
    bool outside = false;  // the GX thread runs a command or a picture outside the GSP lock
    i64 spin_deadline = 0;
    i64 trigger_ns = 0;               // a trigger's time, for the trigger-to-start figure (0 none)
    i64 last_irq_ns = 0;              // the last command's end, for the interrupt-to-trigger figure (0 none)
    std::condition_variable work;     // wakes the GX thread
    std::condition_variable gx_done;  // after every command
    // In-between pictures: numbered by the asks (wrapping), the newest
    // asked is made; its moment.
    u32 pictures_asked = 0, pictures_begun = 0, pictures_done = 0;
    // A picture was made since the game's queue was last empty: the game's
    // commands go first until it is (a picture slower than the frame loop's
    // pass would otherwise hold the game's frames back for ever).
    bool game_owed = false;
    double picture_moment = 0;
    std::condition_variable picture_done;  // after every picture
};

// With the GSP lock held for every field. Never freed: the GX thread may
// still wait on it at the process's end.
GxState& gx_state();

// With the GSP lock held: the host copy queued for that thread and slot,
// taken out; none when there is none or it is of another list.
std::unique_ptr<u8[]> gx_take_copy(const GxCommand& command, int thread, u32 slot);
// The host copies kept (read without the lock by the hang lines), and, with
// the GSP lock held, every one of them freed (a state load).
int gx_snapshot_count();
void gx_drop_copies();
// With the GSP lock held: the commands queued in all threads' queues.
u32 gx_queued_commands();
// With the GSP lock held: the GX thread exists (started on the first call).
void gx_start_thread();
// With the GSP lock held: an in-between picture is asked and not made yet.
bool gx_picture_wanted();
// With the GSP lock held, on the GX thread: makes the newest picture asked,
// the lock released meanwhile (gx_picture.cpp).
void gx_make_picture();
// Runs one command through the executor in force.
GxIrqPair gx_run(const GxCommand& command, std::unique_ptr<u8[]> copy);
// Kernel time, never 0 (0 means none in the state's times).
i64 gx_now();
// With VXN_GX_TIMELINE: "gxt: <seconds> " and the text.
void gx_timeline(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- The executor's topic files

// The end of [start, start + length) as the renderer front and the write
// generations take it: at most the last guest address (nothing wraps).
inline u32 gx_span_end(u32 start, u64 length) {
    u64 end = u64(start) + length;
    return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(end);
}

// A display transfer (sizes: width in bits 0-15, height in bits 16-31),
// offered to the renderer, else converted by the CPU (gx_transfer.cpp).
void gx_display_transfer(u32 input, u32 output, u32 input_size, u32 output_size, u32 flags);
// A texture copy with its line widths and gaps, offered to the renderer,
// else copied by the CPU.
void gx_texture_copy(const GxCommand& command);
