// What the command processor's game-view files share: the touch screen's
// recorded frame with its frame-buffer records and flags, the eyes of the
// display transfers, the runtime's own draws with the placement they are
// drawn at, and the game view's queries as registered.
#pragma once
#include "gpu/pica/pica_regs.h"
#include "gpu/view/pica_view.h"
#include "platform/types.h"

// ---- The touch screen's recorded frame

constexpr u32 pica_touch_first_capacity = 0x4000;    // entries of a recording's first array
constexpr u32 pica_touch_capacity_limit = 0x400000;  // entries (32 MiB): past it the frame is abandoned
constexpr u32 pica_touch_key_limit = 64;             // texture signatures of one frame
constexpr u32 pica_touch_copy_pa = 0x18DE0000;       // copy area i at + i x its size
constexpr u32 pica_touch_copy_size = 0x20000;
constexpr u32 pica_touch_signature_bytes = 0x10000;   // what a texture signature reads at most
constexpr u32 pica_touch_dim_signature = 0xDC38D7A7;  // the game's full-screen dim texture
constexpr u32 pica_touch_row_bytes = 960;             // a row of the top buffer (240 RGBA8 pixels)
constexpr u32 pica_touch_base_row_unknown = 80;
constexpr u32 pica_touch_base_offset_limit = 384960;  // 401 rows: no place in the top buffer
constexpr u32 pica_ovsig_buffer_limit = 8;            // colour buffers the signature line names
static_assert((pica_touch_capacity_limit & (pica_touch_capacity_limit - 1)) == 0 &&
                  pica_touch_capacity_limit % pica_touch_first_capacity == 0,
              "doubling from the first capacity reaches the limit exactly");
static_assert(u64(pica_touch_capacity_limit) * 8 <= 0xFFFFFFFFull, "a recording's bytes fit a u32");
static_assert(pica_touch_copy_pa + 2 * pica_touch_copy_size == 0x18E20000,
              "both copy areas lie below the end of what pica_pa_to_va maps");

// One recorded register write.
struct TouchRecord {
    u16 reg;
    u16 mask;  // 0xF for a whole register
    u32 value;
};
static_assert(sizeof(TouchRecord) == 8, "a recorded write is 8 bytes");

// A growable array of writes in write order; allocated on first use and kept.
struct TouchRecording {
    TouchRecord* entries;
    u32 count;
    u32 capacity;
    u32 draws;  // draws seen while it was recorded
};

// A frame-buffer configuration as a draw had it.
struct PicaFbRecord {
    u32 depth_format;   // 0x116
    u32 colour_format;  // 0x117
    u32 depth_buffer;   // 0x11C
    u32 colour_buffer;  // 0x11D
    u32 dimensions;     // 0x11E
    u32 valid;
};

struct PicaTouchState {
    TouchRecording recording;  // being recorded
    TouchRecording replay;     // the frame that is replayed (never written while replayed)
    u32 sequence;              // +1 each time a recording becomes the replayed frame
    u32 copy_slot;             // the copy area the recording uses
    u32 copy_used;             // bytes used in it
    u32 keys[pica_touch_key_limit];
    u32 key_count;
    u32 previous_keys[pica_touch_key_limit];
    u32 previous_count;
    bool dimmed;
    PicaFbRecord top;    // the last draw outside a recording into a 240 x 400 buffer
    PicaFbRecord right;  // the last such draw inside an armed recording
    bool armed;          // a left-eye top transfer came: the right-eye record may be taken
    bool touch_seen;     // a bottom transfer (or an abandoned frame) came since the last top transfer
    bool after_right_eye;
    bool overlay_shown;  // what the last left-eye top transfer drew
    bool hud_drawn;
    bool right_eye_copy;  // the picture is being drawn into the right-eye record's buffer
    bool drawn_under[2];  // the picture went under the top screen's dim (normal frame, in-between picture)
    f32 previous_fade;    // the strongest fade probe of the previous top frame
    u32 base_row;         // the top buffer's row at which the bottom transfer's source lies
    u32 ovsig_buffers[pica_ovsig_buffer_limit];  // distinct values written to 0x11D while recording
    u32 ovsig_count;
};
// Written on the thread that runs lists and GX commands, under
// pica_list_mutex in the display-transfer step.
extern PicaTouchState pica_touch;

// The texture signature of unit 0's texture (without asking whether the
// unit is on): FNV-1a over at most its first 64 KiB, seeded with its size
// and format; 0 for no size or an address outside VRAM and FCRAM, never 0
// otherwise.
u32 pica_tex_signature();
// Whether the register file's frame buffer is 240 x 400 (the top screen's).
bool pica_fb_is_top();
// The guest address of a colour-buffer register value (0 none).
u32 pica_fb_address(u32 colour_buffer);

// ---- The eyes

// The eye of the current display transfer: -1 not a screen's, 0 left, 1 right.
int pica_eye_current();
// VXN_EYES_BY_TOUCH and VXN_EYE_LOG, read once.
bool pica_eyes_by_touch();
bool pica_eye_log();

// ---- The runtime's own draws

// The placement in force (offsets 0, scales 1 at start); the shapes in
// touch coordinates are drawn at it.
extern TouchPlacement pica_placement;

// One immediate-mode attribute of four floats (as float24) through
// 0x233-0x235.
void pica_imm_attr(f32 a, f32 b, f32 c, f32 d);
// n vertices as a triangle list with the own-draw state: positions are
// (x, y) pairs in clip units, colours RGBA, one per vertex when per_vertex,
// else one for all.
void pica_own_triangles(const f32* positions, u32 n, const f32* colours, bool per_vertex);
// A ring from radius r1 to r2 around (cu, cv) in touch coordinates, in
// segments pieces of six vertices, one colour; nothing when its alpha is not
// above 0.
void pica_own_ring(f32 cu, f32 cv, f32 r1, f32 r2, u32 segments, const f32 colour[4]);

// The shapes. Backdrop: the whole view darkened by alpha (nothing at 0).
void pica_own_backdrop(f32 alpha);
// The pull-up control's three rings around circle {u, v, radius}.
void pica_own_pull_ring(const f32 circle[3]);
// The soft-cornered backdrop behind the title's prompt: box {u0, u1, v0, v1}.
void pica_own_title_backdrop(const f32 box[4], const f32 colour[4]);
// The pulsing ring at the last touch point {u, v, radius}, moved as the game
// view moves elements there.
void pica_own_touch_marker(const f32 point[3]);
// The HUD's depth reset: a quad over the whole view that writes its depth
// everywhere and no colour.
void pica_own_depth_clear();

// Segments of the shapes' rings, and vertices of a title backdrop.
constexpr u32 pica_pull_ring_segments = 48;
constexpr u32 pica_marker_ring_segments = 40;
constexpr u32 pica_title_outline_points = 28;

// ---- The runtime's picture of the touch screen and HUD in the top view

// Both are called by the display-transfer step with pica_list_mutex held:
// they write registers themselves and never run a list through the list
// runner, which takes that lock.
// Draws the replayed touch frame into the top record's buffer.
void pica_ov_draw();
// Draws the replayed frame's HUD items into the top record's buffer: 1
// when drawn.
int pica_hud_draw();

// ---- The game view's queries, as registered (every entry set)

const PicaViewCalls& pica_view();
// What it asks of the GPU above it, as registered (every entry set).
const PicaViewGpuCalls& pica_view_gpu();

// ---- Tests

// The state as at start: recordings emptied (their arrays kept), records,
// flags and counters cleared, the switches read again at their next use, the
// once-only lines armed again.
void pica_touch_test_reset();
void pica_eye_test_reset();
// The frame-buffer eye query in place of the registered one (null puts it
// back).
void pica_eye_set_fb_eye(int (*fb_eye)(u32 address));
// The own draws' clock (monotonic seconds; null puts the host's back), and
// the placement back to offsets 0 and scales 1.
void pica_own_set_clock(f64 (*now)());
void pica_own_test_reset();
