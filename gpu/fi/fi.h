// Frame interpolation: between two game frames the GX thread draws the newest
// frame again with its vertex-shader constants blended towards the frame
// before. For that the module keeps records of the last three top-screen
// frames (their GX commands, copies of their command lists and jumped-to
// command buffers, their draws with the uniforms and copies of the vertex
// data) and pairs each draw of a closed frame with the draw of the frame
// before that drew the same object.
//
// Lock order: fi_lock, then pica_list_mutex.
//
// Switches (environment, each read once at first use):
//   VXN_NO_INTERP          frame interpolation stays off at every rate (the frame loop)
//   VXN_FI_TRACE=N         trace pacing: unset no traces; at most 1 the first calls of each
//                          trace; T the traces during [T, T + 1.5) s
//   VXN_FI_NO_VCOPY        draws' vertex and index data are not copied into the record's area
//   VXN_FI_VBCHECK=a[-b]   those draws' buffers are hashed when recorded and compared when run again
//   VXN_EYES_BY_TOUCH      a right-eye top-screen transfer does not restart the recording
//   VXN_TEST_FROM_LOAD     trace times count from the test clock's start
//   VXN_FI_MATCH_ALL       draw distances always over all 96 vectors
//   VXN_FI_MATCH_PART=0..  a value beginning with '0' turns the partial matching off
//   VXN_FI_MATCH_FAR       set: no check for draws paired far out of line
//   VXN_FI_FAR_MODE        "old": plain distances; "full": all four components; else w only
//   VXN_FI_DRAWLOG=a[-b]   one match line for each of those draws of every frame
//   VXN_FI_RAW_TIMES       moments from raw close times instead of smoothed ones
//   VXN_FI_WRITE_GAME_MEM  pictures may make GX commands that write game memory outside VRAM
//   VXN_FI_HOLD=a[-b]      those draws of each picture keep frame N's uniforms
//   VXN_FI_HOLD_TEX=..     up to 8 hexadecimal texture addresses (comma-separated): draws
//                          with them keep frame N's uniforms
//   VXN_FI_HOLD_SHADER=..  up to 8 hexadecimal shader entry points, the same way
//   VXN_FI_BATCHES         set: no batch detection
//   VXN_FI_BATCHLOG        batch and effect lines
//   VXN_FI_BLEND_EFFECTS   set: no effect detection
//   VXN_FI_BLEND_2D        set: draws without the depth test are blended too
//   VXN_FI_LOG_2D          lines for draws without the depth test
//   VXN_FI_JUMPS           jump counts per uniform vector, printed every 2000 jumps
//   VXN_FI_RUNLOG          lines for runs of vectors with jumps
//   VXN_FI_BLEND_SHIFTED   set: no shifted-table test
//   VXN_FI_BLEND_STEPS     set: step values are blended too
//   VXN_FI_ALIGNLOG        lines for draws run again whose key differs from the recorded one
//   VXN_FI_MOMENTS=a,b,..  (tests) the pictures are made at these moments in turn (at most 16),
//                          whenever there is a picture to make
//   VXN_FI_DUMP=<prefix>   (tests) each picture's top-screen image goes to "<prefix>_<moment>.bin"
//                          (a later picture at the same moment writes over it)
#pragma once
#include "gpu/gx_command.h"
#include "platform/types.h"

struct StateBuffer;

// One GX command of a frame as it ran, with its command list's copy in the
// frame record's copy buffer (length 0: none).
struct FiGxRecord {
    GxCommand command;
    u32 copy_offset;
    u32 copy_length;
};
static_assert(sizeof(FiGxRecord) == 40, "a GX record");

// Turns the recording of frames and the in-between pictures on or off. A
// change starts over with no closed record; every call prints the
// "[settings]" line.
void fi_set_enabled(bool on);

bool fi_enabled();
// Where between the last two game frames the next picture lies (0 as the
// frame before, 1 as the newest), -1 when there is none to make. Main thread.
double fi_moment();

// On the GX thread: 1 with fi_lock held and the outputs set to the newest
// closed frame's record (its copy buffer, GX records, their count and its
// PICA state); 0 (the lock not held) when there is nothing to draw again.
int fi_picture_begin(f64 moment, const u8** copies, const FiGxRecord** records, int* count, const StateBuffer** state);
// Finishes the picture and releases fi_lock.
void fi_picture_end();
// Pictures finished so far (read without a lock).
u32 fi_pictures_made();
// The statistics since the last summary, with the frame loop's counts of
// its asks (asked for, not made in time, begun but late, behind the one
// before), printed as "[perf]" lines (nothing while the module is off), then
// reset.
void fi_perf_summary(u32 asked, u32 late, u32 begun_late, u32 behind);

// An in-between picture is being made (the GX commands that run now are a
// frame's, run again into the shadow of VRAM).
bool fi_picture_active();
// The newest in-between picture is the one to show: finished less than a
// quarter of a second ago, and the game at most one frame further.
bool fi_picture_current();
// During a picture: a VRAM address the command writes, moved into the
// shadow; any other address, or outside a picture, unchanged.
u32 fi_vram_shift(u32 address);
// During a picture: a VRAM address the command reads, moved into the shadow
// when the frame wrote it there; else unchanged.
u32 fi_vram_shift_recorded(u32 address);
// Outside a picture, before each GX command runs: the frame's record takes
// it, with a command list's bytes (else null).
void fi_record_gx(const GxCommand* command, const u8* list);
// Outside a picture, after each display transfer: its output size word and
// the eye it was (-1 not a screen's, 0 left or the only one, 1 right).
void fi_frame_close(u32 output_size, int eye);

// The value to store in a PICA register during an in-between picture (VRAM
// addresses of textures and frame buffers move into the shadow area).
u32 fi_redirect_reg(u32 reg, u32 value);
// A command list's jump into another command buffer, outside a picture: the
// frame record keeps a copy of the buffer.
void fi_record_jump(u32 address, u32 length);
// During a picture: the recorded copy of the buffer a replayed list jumps
// to, or null (the list reads guest memory).
const u8* fi_jump_copy(u32 address, u32 length);
// Around every draw: before it (recording outside pictures, blending the
// uniforms during one) and right after it (giving back what was changed).
void fi_blend_draw(int indexed);
void fi_restore_uniforms();
// While a draw of a picture reads the copies of its buffers: the game's own
// registers 0x200, 0x227 and the twelve attribute offsets; else null.
const u32* fi_saved_vertex_regs();
// The recording side of fi_blend_draw: the draw the register file describes
// goes into the frame's record.
void fi_record_draw(int indexed);

// Copies the current draw's index and vertex data to the physical address
// dest (room bytes there): 1 with the bytes used, each attribute buffer's
// offset inside the copy (a buffer the draw does not use keeps its
// register's offset) and the indices' offset; 0 when it cannot be copied.
int fi_copy_draw_buffers(int indexed, u32 dest, u32 room, u32* used, u32 offsets[12], u32* index_offset);
// FNV-1a hashes of the current draw's index data (through index_hash) and
// of attribute buffer 0's vertex data (the result).
u32 fi_draw_buffer_hashes(u32* index_hash);

// The last closed frame's flags (0 when there is none): the touch screen's
// picture was in the view, the runtime drew the HUD onto the top screen.
int fi_frame_overlay_shown();
int fi_frame_hud_drawn();

// Whether one of the module's trace lines may print now (VXN_FI_TRACE):
// counter counts the trace's calls, limit of them are due.
int fi_log_due(int* counter, int limit);

// What the module asks of the program above it, registered at start-up.
struct FiHostCalls {
    // The touch screen's picture is in the view in this frame. Default: 0.
    int (*overlay_shown)();
    // The test drivers' clock in seconds less base. Default: -1.
    f64 (*test_seconds)(f64 base);
    // The current draw is one of the game's full-view fades or dims.
    // Default: 0.
    int (*draw_is_fade)();
};
void fi_set_host_calls(const FiHostCalls& calls);

// What the module asks of the GPU emulation above it (the GSP's game frame
// counter and the command processor's view), registered at start-up
// (gsp_register_calls). An entry left null answers 0.
struct FiGpuCalls {
    u32 (*game_frame)();
    int (*own_draws_active)();
    int (*hud_drawn)();
    int (*touch_viewport)();
};
void fi_set_gpu_calls(const FiGpuCalls& calls);
const FiGpuCalls& fi_gpu();
