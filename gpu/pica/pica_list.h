// The command processor: runs PICA command lists (following their jumps into
// further command buffers) as register writes, and carries out each register
// write: the byte-masked store into the register file, its side effect, and
// for the two draw registers the draw.
//
// A list is a run of 8-byte-aligned commands, little-endian: the first
// parameter (u32), the header (u32: bits 0-15 register id, 16-19 byte-enable
// mask, 20-27 the number n of further parameters, 31 consecutive registers),
// the n further parameters and one padding word when n is odd. Without the
// consecutive flag every parameter goes to the register; with it parameter k
// goes to register id + k.
//
// Debug switches (environment variables, read once at first use):
//   VXN_PICA_LISTLOG                a line for every list run and every jump taken
//   VXN_PICA_REGLOG=<ids>           up to 8 hexadecimal register ids, each followed by one
//                                   separator: a line for every write to one of them
//   VXN_PICA_DUMP=<N>               list N's register writes into "pica_dump.txt"
//   VXN_PICA_DUMP_AT=<seconds>      the first list that starts that long after the first list
//                                   run into "pica_dump.txt"
//   VXN_PICA_DUMP_FB=<lo>[-<hi>]    a list that sets a colour buffer in [lo, hi) (guest
//                                   addresses, hexadecimal) into "pica_dump_fb_<list>.txt",
//                                   at most 16 such files
//   VXN_PICA_DUMP_JUMP=<lo>[-<hi>][,<delay>[,<count>]]
//                                   a list that jumps into [lo, hi), after delay seconds, into
//                                   "pica_dump_jump_<list>.txt", count files (default 4)
//   VXN_TEST_FOG                    every draw with the depth test gets fog (test pictures)
//   VXN_TEST_STENCIL                every draw gets a stencil test (test pictures)
#pragma once
#include <atomic>
#include <mutex>

#include "platform/types.h"

// What the command processor calls in the parts above it (the draw front end,
// the renderer front, frame interpolation, the game view's bookkeeping and
// the command-processor logs). Registered once at start-up; an entry left null
// does nothing (and answers 0 or the value it was given; a flag left null
// reads 0). The recorder's flag is read on every register write, so that an
// idle recorder costs no call.
struct PicaCalls {
    // The draw front end: the draw that the register file describes
    // (indexed 1 for 0x22F, 0 for 0x22E and immediate-mode vertices).
    void (*draw)(int indexed);
    // The draw front end again, at the end of every list (before its
    // interrupt): the draws it keeps waiting are finished.
    void (*draw_flush)();
    // The renderer front: whether a hardware renderer is active (choosing it
    // on first use), and the end of its batch at the end of every list.
    bool (*hw_select)();
    void (*hw_end_list)();
    // Frame interpolation: whether an in-between picture is being made now;
    // during one, every written value passes redirect_reg and jumps read
    // the recorded copies (jump_copy, null for none); outside, every jump
    // taken is recorded. blend_draw runs before each draw, restore_uniforms
    // right after it.
    bool (*fi_picture_active)();
    u32 (*fi_redirect_reg)(u32 reg, u32 value);
    void (*fi_record_jump)(u32 address, u32 length);
    const u8* (*fi_jump_copy)(u32 address, u32 length);
    void (*fi_blend_draw)(int indexed);
    void (*fi_restore_uniforms)();
    // The touch-screen frame recorder: every write before it is stored
    // while its recording flag is set; a write to a draw register before it
    // is stored (the recorder decides whether its frame is abandoned); every
    // draw after its first-use notes.
    const i32* touch_recording;
    void (*touch_record)(u32 reg, u32 value, u32 mask);
    void (*touch_abandon)();
    void (*touch_draw)(int indexed);
    // The command-processor logs: the sequence log sees writes to 0x11C,
    // 0x11D, 0x22E and 0x22F; the order log every draw.
    void (*seq_write)(u32 reg, u32 value);
    void (*order_draw)();
    // Whether the runtime's own draws are running.
    int (*own_draws_active)();
    // Non-zero when this draw is a right eye's top-screen draw that is left
    // out (the eyes' bookkeeping counts drawn and left-out top draws itself).
    int (*eye_skip_draw)();
    // Before each draw that is drawn: the touch screen's menu under the top
    // screen's dim.
    void (*under_dim)(int indexed);
    // The game view's fade probe for an untextured six-vertex top-screen draw.
    f32 (*wide_probe_fade)(int indexed);
};
void pica_set_calls(const PicaCalls& calls);
// The calls in force, every entry set.
const PicaCalls& pica_calls();

constexpr u32 pica_jump_limit = 4096;       // jumps taken in one list run
constexpr int pica_refusal_line_limit = 5;  // refused-jump and overrun lines of the whole run
constexpr u32 pica_fb_dump_limit = 16;      // "pica_dump_fb_%u.txt" files
constexpr int pica_reglog_limit = 8;        // registers VXN_PICA_REGLOG names

// Held for a whole list run, and by whoever replays register writes outside
// one (the display-transfer step). Not recursive; none of its holders runs a
// list.
extern std::mutex pica_list_mutex;
// The guest address of the command buffer being read (the list's own, then
// each jump target's).
extern u32 pica_list_addr;
// This game frame's strongest fade probe result (the display-transfer step
// moves it on at each top-screen transfer).
extern f32 pica_frame_fade;
// Nanoseconds spent running lists, only ever added to (the GX statistics).
extern std::atomic<u64> pica_list_ns;

// Runs one command list, timed: data is the list's bytes (a host copy) or
// null to read the list from guest memory at address; size in bytes. Adds the
// elapsed nanoseconds to pica_list_ns and returns them.
i64 pica_run_list_at(const u8* data, u32 address, u32 size);
// The list runner itself, under pica_list_mutex.
void pica_run_list(const u8* data, u32 address, u32 size);

// One register write with the header's 4-bit byte-enable mask (bit n
// enables byte n); the _full form enables all four bytes.
void pica_reg_write(u32 reg, u32 value, u32 mask);
void pica_reg_write_full(u32 reg, u32 value);

// Lists run and draws handed to the draw front end so far.
void pica_list_counts(u32* lists, u32* draws);

// A renderer that draws a logic operation (0-15) as a plain copy says so
// here: one line for each operation, once in the run.
void pica_logic_op_note(u32 op);

// Tests: the clock of the dump delays (seconds, monotonic), and a fresh
// start of the counters, notes, message limits and debug switches (read from
// the environment again at their next use).
void pica_list_set_clock(f64 (*now)());
void pica_list_test_reset();
