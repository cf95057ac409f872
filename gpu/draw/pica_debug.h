// Draw debugging: a signature of every game frame's draws (to compare two
// runs frame by frame), a statistic of draws per shader, and dumps of chosen
// draws, each line on standard error. With none of its switches set a draw
// costs one test of a cached word.
//
// Hashes are 32-bit FNV-1a; a register, a table word or a float enters one
// as its four bytes, least significant first. Addresses shown are guest
// addresses (the PICA's physical address, register value times 8, moved into
// the guest space; 0 outside VRAM and FCRAM). Bytes that the game's
// registers point at are read only where guest memory holds the whole range
// (a vertex at base + index * stride, wrapping in 32 bits, that would run
// past the top of the space is left out of a hash and a dump).
//
// Switches (environment, all read once at the first draw; a value that does
// not parse is named in a "pica:" line and the switch stays off):
//   VXN_FRAMESIG               a "framesig <frame>:" line for each game frame
//                              that drew, printed when the next frame draws;
//                              one entry a draw: colour buffer bits 12-23,
//                              shader entry, texture 0, vertex count and the
//                              hashes of the uniforms, the chosen registers,
//                              registers 0x040-0x1FF, the lighting and fog
//                              tables and the vertex data
//   VXN_FRAMESIG_UNI=<entry>[,<n>]  with VXN_FRAMESIG: a "frameuni" line of
//                              the uniforms at the first draw of each frame
//                              with that shader entry (hex) and n vertices
//                              (decimal; 0 or none: any count)
//   VXN_DRAWSTAT               "drawstat:" draws per list region, geometry
//                              mode and shader entry, at most every 0.1 s
//                              (64 keys between two lines)
//   VXN_DRAWDBG=<target>,<entry>,<delay>,<count>
//                              dumps of the draws into that colour buffer
//                              (guest address, hex; 0 any) with that shader
//                              entry (hex; -1 any), from delay seconds after
//                              the first draw on, count of them (400); any
//                              field may be left empty or out
//   VXN_DRAWDBG_TEX=<from>[-<to>]   only draws with a texture unit at a guest
//                              address in [from, to) (hex; alone: from only)
//   VXN_DRAWDBG_LIST=<from>[-<to>]  only draws of a command list in [from, to)
//   VXN_DRAWDBG_BOX            one "box:" line instead of each dump (for
//                              draws shaded on the CPU)
//   VXN_DRAWDBG_UNI=<first>,<last>   uniforms after each "box:" line
//   VXN_DRAWDBG_UNIL=<first>,<last>  uniforms in each dump (a number alone:
//                              that uniform; both decimal, at most c95)
//   VXN_DRAWDBG_RAW=<n>        attribute buffer 0 in each dump: its hash and
//                              the words of its first n vertices
//   VXN_DRAWDBG_VS             shader words, descriptors, c0-c9 and the
//                              output map in each dump
// and the draw front end's VXN_SKIP_DUMP (pica_draw.h): the draws it marks
// are dumped as well.
#pragma once
#include "platform/types.h"

constexpr u32 pica_sig_buffer_size = 32768;  // one frame's "framesig" text
constexpr u32 pica_sig_entry_room = 80;      // an entry is appended while this much is left
constexpr int pica_drawstat_key_limit = 64;  // keys between two "drawstat:" lines
constexpr u32 pica_drawdbg_default_count = 400;

// Every draw that gets past the vertex list, before it is handed to a
// renderer: its vertex count, its topology, and whether its vertices were
// shaded on the CPU (1; 0 when the GPU shades them, and then no line needs
// the shaded vertices). Runs on the thread that runs command lists.
void pica_draw_debug(u32 count, u32 topology, int shaded);

// An address range [from, to) of a filter.
struct PicaDebugRange {
    bool on;
    u32 from;
    u64 to;  // from + 1 for a single address, so 0xFFFFFFFF has one too
};

// The switches as they were read.
struct PicaDebugSwitches {
    bool framesig;
    bool frameuni;
    u32 frameuni_entry;
    u32 frameuni_count;  // 0: any
    bool drawstat;
    bool drawdbg;
    u32 target;  // 0: any
    i64 entry;   // -1: any
    f64 delay;
    u32 count;
    PicaDebugRange tex, list;
    bool box;
    bool box_uni;
    u32 box_uni_first, box_uni_last;
    bool dump_uni;
    u32 dump_uni_first, dump_uni_last;
    bool raw;
    u32 raw_count;
    bool vs;
    bool marks;  // VXN_SKIP_DUMP: the draw front end marks draws to dump
};
// Reads the switches first when they were not read yet.
const PicaDebugSwitches& pica_debug_switches();

// Tests: the clock of the statistic and the dump delay (seconds, monotonic;
// null puts the system's back), and a fresh start of every buffer, count and
// switch (read from the environment again at the next draw).
void pica_debug_set_clock(f64 (*now)());
void pica_debug_test_reset();
