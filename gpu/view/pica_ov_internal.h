// What the touch screen's picture in the top view and the HUD items share:
// the replay's state (the runtime's own draws, the passes, the viewport and
// scissor of the draw being replayed, the bar's mirrored copy), the HUD's
// capture, the replay's copies of the viewport and scissor registers, and
// the game view's calls as registered.
#pragma once
#include "gpu/view/pica_view_internal.h"
#include "platform/types.h"
#include "state/state_buffer.h"

constexpr u32 pica_hud_draw_limit = 256;  // draws of one touch frame the HUD capture keeps
constexpr u32 pica_hud_group_count = 4;
constexpr f32 pica_whole_screen_edge = 0.97f;  // a clip box beyond it in both axes covers the screen

// The replay's state. Set and cleared only inside pica_ov_draw,
// pica_under_dim and pica_hud_draw, on the list thread under
// pica_list_mutex.
struct PicaOvState {
    bool own_draws;       // the runtime's own draws are running
    bool own_geometry;    // its own shapes are being drawn: never left out
    bool element_pass;    // this replay reports its elements to the game view
    bool under_dim_pass;  // this replay runs before the top screen's dim draw
    // The draw being replayed as it was recorded: viewport half sizes and
    // offsets, and its scissor registers 0x065-0x067.
    f32 half_w, half_h;
    i32 offset_x, offset_y;
    u32 scissor[3];
    u32 placed_offset;  // the viewport offset register written for it
    // The bar's mirrored copy: asked for by pica_ov_skip_draw (its line and
    // top in touch coordinates), and being drawn (the renderers read the
    // offset).
    bool mirror_wanted;
    f32 mirror_line, mirror_top;
    bool mirror_draw;
    f32 mirror_offset;
};
extern PicaOvState pica_ov;

// One draw of the HUD's capture.
struct PicaHudDraw {
    bool box_valid;
    f32 box[4];  // x from, x to, y from, y to, clip units of the touch screen
    u32 tex_address, tex_size, colour_buffer, tex_format, signature;
    i32 slot;  // 0-3, -1 none
};

struct PicaHudState {
    f32 band[4];
    bool band_saved;
    u32 captured_sequence;  // the touch sequence captured (0: none yet)
    u32 captured_count;
    bool capture_pass, placement_pass;
    i32 draw_number;  // of the draw being replayed, -1 before the first
    PicaHudDraw draws[pica_hud_draw_limit];
    TouchPlacement groups[pica_hud_group_count];
};
extern PicaHudState pica_hud;

// The replay's copies of the registers that only feed the viewport and the
// scissor: recorded writes merge into them with their byte mask, and each
// draw writes them placed.
struct PicaReplayRegs {
    u32 half_w, half_h;  // 0x041, 0x043
    u32 scissor[3];      // 0x065-0x067
    u32 offset;          // 0x068
};
// The copies at the start of a replay: the touch screen's viewport, and the
// scissor as the register file has it.
PicaReplayRegs pica_replay_start();
// Merges a recorded write into the copies: false when it writes another
// register.
bool pica_replay_merge(PicaReplayRegs* copies, const TouchRecord& entry);
// The frame-buffer registers that no replay writes (the top record's are in
// force).
bool pica_replay_keeps_fb(u32 reg);
// Nearest integer, halves away from zero.
i32 pica_round(f32 v);
// A 10-bit signed field.
i32 pica_s10(u32 bits);
// The viewport offset register with both offsets placed.
u32 pica_place_offset(u32 recorded, const TouchPlacement& p);
// Writes the top record's frame-buffer registers where they differ.
void pica_write_top_fb();
// Saves the whole PICA state, and puts a saved one back.
void pica_state_save(StateBuffer* saved);
void pica_state_restore(const StateBuffer& saved);

// The clock of the command processor's logs and their delays (monotonic
// seconds).
f64 pica_log_now();

// One pass of the HUD over the replayed frame: the capture (1) or the
// placement (0).
void pica_hud_replay(int capture);
// HUD capture's half of pica_ov_skip_draw: -1 outside the HUD passes, else
// the result (with the capture pass storing the box).
int pica_hud_skip(const f32* box);

// Tests: everything as at start, the switches read again at their next use;
// the logs' clock (monotonic seconds; null puts the host's back).
void pica_ov_test_reset();
void pica_hud_test_reset();
void pica_query_test_reset();
void pica_query_set_clock(f64 (*now)());
