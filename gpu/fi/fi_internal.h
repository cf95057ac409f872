// What frame interpolation's files share: the frame records and their ring,
// fi_lock with the closed records it guards, the period estimate, the
// module's switches, its statistics and the matcher.
#pragma once
#include <atomic>
#include <mutex>

#include "gpu/fi/fi.h"
#include "gpu/gx_command.h"
#include "gpu/pica/pica_regs.h"
#include "platform/types.h"
#include "state/state_buffer.h"

constexpr int fi_frame_count = 3;             // the ring of frame records
constexpr u32 fi_write_range_limit = 64;      // VRAM ranges a frame remembers
constexpr u32 fi_uniform_count = 96;          // float uniform vectors of a draw
constexpr u32 fi_attr_buffer_count = 12;      // attribute buffers of a draw
constexpr u32 fi_copy_max = 0x800000;         // the longest list or jumped-to buffer copied
constexpr u32 fi_vcopy_area_pa = 0x18C60000;  // frame record i's vertex copies at + area size x i
constexpr u32 fi_vcopy_area_size = 0x80000;   // 512 KiB each
constexpr u32 fi_vcopy_draw_max = 0x40000;    // one draw's copy at most
constexpr u32 fi_vcopy_full_mark = 0x7F000;   // a failed copy past this counts the area as filled
constexpr u32 fi_vram_start = 0x1F000000;     // guest addresses of VRAM
constexpr u32 fi_vram_end = 0x1F600000;
static_assert(fi_vcopy_area_pa + fi_vcopy_area_size * fi_frame_count <= 0x18DE0000,
              "the copy areas end where the touch screen's vertex copies begin");
static_assert(fi_uniform_count <= 32 * 3, "the own-row mask has three words");

// Bounds on a record's arrays: past them a growth fails as if memory ran out,
// so that the counts, capacities and the copy offsets (u32) never overflow.
constexpr i32 fi_gx_limit = 1 << 20;
constexpr i32 fi_jump_limit = 1 << 20;
constexpr i32 fi_draw_limit = 1 << 16;
constexpr u64 fi_copy_limit = 256ull << 20;
static_assert(fi_copy_limit <= 0xFFFFFFFFull, "copy offsets are u32");

// A jump into another command buffer, with its copy.
struct FiJumpRecord {
    u32 address;
    u32 length;
    u32 copy_offset;
};
static_assert(sizeof(FiJumpRecord) == 12, "a jump record");

// Where in VRAM a frame wrote (guest addresses, end exclusive).
struct FiWriteRange {
    u32 start;
    u32 end;
};

// What tells a draw: compared bytewise.
struct FiDrawKey {
    u32 shader;    // vertex-shader entry point (register 0x2BA bits 0-15)
    u32 vertices;  // attribute buffer 0's offset (0x203)
    u32 indices;   // index buffer word (0x227: offset, bit 31 16-bit indices)
    u32 count;     // vertex count (0x228)
    u32 texture;   // texture unit 0's address (0x085)
    u32 target;    // colour buffer's address (0x11D)
    bool operator==(const FiDrawKey&) const = default;
};
static_assert(sizeof(FiDrawKey) == 24, "a padding-free key of six words");

struct FiDraw {
    FiDrawKey key;
    PicaVec4 uniforms[fi_uniform_count];  // as they were at the draw
    PicaVec4 deltas[fi_uniform_count];    // minus the partner's (matched draws only)
    u32 matched;
    u32 own_rows[3];  // bit i: vector i differs from the previous draw's
    u32 index_hash;
    u32 vertex_hash;
    u32 copy_address;  // physical address of the buffers' copy, 0 none
    u32 copy_offsets[fi_attr_buffer_count];
    u32 copy_index_offset;
};
static_assert(sizeof(FiDraw) == 3176, "a draw record");

// One game frame's record. The arrays grow by doubling and keep their storage
// when the record is opened again.
struct FiFrame {
    FiGxRecord* gx;
    i32 gx_count, gx_capacity;
    u8* copy;
    u64 copy_used, copy_capacity;
    FiJumpRecord* jumps;
    i32 jump_count, jump_capacity;
    FiDraw* draws;
    i32 draw_count, draw_capacity;
    i32* match;  // per draw: the partner's index in the record closed before, -1 none
    i32 match_capacity;
    StateBuffer state;  // the PICA state at the record's first GX command
    f64 close_time;
    f64 smoothed_time;
    u32 valid;  // held a GX command when it was closed
    u32 overlay_shown;
    u32 hud_drawn;
    u32 frame_number;  // the GSP's game frame count at the close
    u32 no_pictures;   // the matcher gave up on it: shown without pictures in between
    FiWriteRange ranges[fi_write_range_limit];
    u32 range_count;
    u32 vcopy_used;  // bytes of the record's copy area in use
};

// A possible pair of the matcher: draw j of frame N with draw k of N-1.
struct FiCandidate {
    i32 draw;
    i32 partner;
    f32 distance;
};

// ---- Module state

// The ring; fi_lock guards the closed indices, the period estimate and each
// close. Records are written without it, and never the two closed ones.
extern FiFrame fi_frames[fi_frame_count];
extern std::mutex fi_lock;
extern std::atomic<int> fi_previous_closed;  // -1 none
extern std::atomic<int> fi_last_closed;      // -1 none
extern f64 fi_period;                        // seconds between two closes, smoothed
// The record being written (or the next to open).
int fi_record_index();

// What the frame loop needs of the newest closed record, copied under a
// short lock of its own at each change (fi_lock held there), so that the
// frame loop never waits behind the GX thread's matching or pictures.
struct FiNewest {
    bool valid;        // a closed record holding a GX command
    bool no_pictures;  // the matcher gave up on it
    f64 close_time;
    f64 smoothed_time;
    f64 period;
    u32 frame_number;
};
// With fi_lock held: copies the newest closed record's figures.
void fi_publish_newest();
FiNewest fi_newest();

// Counters for the statistics (reset by the statistics' summary).
struct FiStats {
    std::atomic<u32> draws_copied{0};
    std::atomic<u64> bytes_copied{0};
    std::atomic<u32> area_filled{0};
    std::atomic<u32> frames_matched{0};
    std::atomic<u32> frames_drawn_again{0};
    std::atomic<u32> partial_matches{0};
    std::atomic<u32> far_unpaired{0};
};
extern FiStats fi_stats;

constexpr u32 fi_hold_limit = 8;          // texture addresses and shader entries held
constexpr u32 fi_moment_list_limit = 16;  // moments of VXN_FI_MOMENTS

// The switches, read once at first use.
struct FiSwitches {
    f64 trace;  // -1 unset
    bool no_vcopy;
    bool vbcheck;
    i32 vbcheck_first, vbcheck_last;
    bool eyes_by_touch;
    bool test_from_load;
    bool match_all;
    bool match_part;  // the partial phase runs
    bool match_far;   // the far check runs
    int far_mode;     // 0 w components, 1 all four, 2 plain distances
    bool drawlog;
    i32 drawlog_first, drawlog_last;
    // The pictures and their draws.
    bool raw_times;
    bool hold;
    i32 hold_first, hold_last;
    u32 hold_tex[fi_hold_limit];
    u32 hold_tex_count;
    u32 hold_shader[fi_hold_limit];
    u32 hold_shader_count;
    bool batches;  // batches of objects are told and drawn as in N
    bool batchlog;
    bool effects;  // effects are told and drawn as in N
    bool blend_2d;
    bool log_2d;
    bool jumps;
    bool runlog;
    bool shifted;  // the shifted-table test runs
    bool steps;    // step values are left as in N
    bool alignlog;
    f64 moments[fi_moment_list_limit];
    u32 moment_count;
    char dump[256];  // the picture files' prefix, empty: none
};
const FiSwitches& fi_switches();

// The module's messages: one line each on standard error.
void fi_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The host's answer: the current draw is one of the game's fades.
int fi_draw_is_fade();

// The monotonic clock in seconds (tests put their own in; null puts the
// host's back).
f64 fi_now();
void fi_set_clock(f64 (*now)());

// ---- The pictures

// The picture being made: written on the GX thread between fi_picture_begin
// and fi_picture_end, with fi_lock held throughout.
struct FiPicture {
    FiFrame* frame;    // frame N, the last closed record
    FiFrame* partner;  // frame N-1, the one closed before it (null none)
    f64 moment;
    i32 draws;  // the draw cursor: draws seen in this picture
    i32 jump_cursor;
    u32 run_again, blended, with_jump, unmatched;
    FiDrawKey first_unmatched;
};
extern FiPicture fi_picture;

// The summary's counters of the picture being made (fi_lock); each
// picture's end adds them to the totals that fi_perf_summary takes and
// resets under a short lock of its own.
struct FiSummary {
    u32 pictures;
    f64 moments;
    f64 ms;  // on the GX thread
    u32 matched, blended, with_jump, batches, tables;
    u32 jumps_run, jumps_changed;
};
extern FiSummary fi_summary;

// ---- The matcher

// Pairs the draws of n with those of before (null: none): 1 when n drew the
// one before again. Runs with fi_lock held.
int fi_match_frames(FiFrame* n, FiFrame* before);
f32 fi_draw_distance(const FiDraw* a, const FiDraw* b);
f32 fi_masked_distance(const FiDraw* a, const FiDraw* b, const u32 mask[3], int w_only);
int fi_candidate_order(const FiCandidate* a, const FiCandidate* b);

// Tests: the module as at start (records emptied, switches read again at
// their next use, message limits and counters back to 0, the host's clock and
// calls).
void fi_test_reset();
void fi_match_test_reset();
void fi_picture_test_reset();
void fi_blend_test_reset();
