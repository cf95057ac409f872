// The GSP service (gsp::Gpu): the GPU I/O register shadow, the shared memory
// the game gets when it registers its interrupt relay queue, the interrupts
// written into that memory with their events, the screens' frame-buffer
// records, and the GSP lock that guards all of it and the GX queue.
//
// Lock order: the GSP lock, then the DSP mutex, then the kernel lock.
//
// Switches (environment, each read once at first use):
//   VXN_GSP_SCREENLOG   a line for each register write below the LCD block and
//                       each SetLcdForceBlack
//   VXN_PICA_LISTLOG    a line for each FlushDataCache and each queued list
//   VXN_GX_MAXLAG=L     a VBlank waits while more than L GX commands are
//                       ahead (queued, and the one running); default 1, 0
//                       never waits
//   VXN_TRACE_WINDOW=S[,L]  the kernel's trace lines from S seconds of
//                       VBlanks on, for L seconds (default 1)
//   VXN_LAND_AFTER_VBLANK   the VBlank is given before the renderer's
//                       finished write-backs are landed, not after
//   VXN_VK_NO_VBLANK_WB the VBlank lands no write-backs
//   VXN_GX_TIMELINE     (gx.h) also a "gxt:" line for each VBlank
//   VXN_HITCH=MS        a "hitch:" line for each gap between game frames
//                       longer than MS milliseconds
//   VXN_HANG_DUMP=A[:L],...  the hang lines also show the guest words at
//                       each hexadecimal address A, L bytes (hexadecimal,
//                       default 0x40)
//   VXN_GX_STATS        (gx.h) the "gx:" lines with each statistics block
#pragma once
#include <atomic>
#include <cstddef>

#include "platform/types.h"

struct GuestThread;
struct KernelObject;
struct StateBuffer;
struct StateObjects;
struct StateReader;

// ---- The shared memory (0x1000 bytes, little-endian)

constexpr u32 gsp_shared_size = 0x1000;
constexpr int gsp_thread_limit = 4;            // interrupt relay queues handed out
constexpr u32 gsp_irq_queue_bytes = 0x40;      // GspInterruptQueue of thread t at 0x40 x t
constexpr u32 gsp_irq_entries_offset = 0x0C;   // its ring of one-byte interrupt ids
constexpr u32 gsp_irq_queue_entries = 52;      // in the ring
constexpr u32 gsp_irq_missed_flag = 1u << 16;  // header bit: an interrupt was dropped
constexpr u32 gsp_fb_info_offset = 0x200;      // GspFrameBufferInfo: + 0x80 x thread + 0x40 x screen
constexpr u32 gsp_gx_queue_offset = 0x800;     // GxQueue of thread t at + 0x200 x t
constexpr u32 gsp_gx_queue_bytes = 0x200;
static_assert(gsp_irq_entries_offset + gsp_irq_queue_entries == gsp_irq_queue_bytes, "the ring fills its queue");
static_assert(gsp_irq_queue_bytes * gsp_thread_limit <= gsp_fb_info_offset,
              "interrupt queues before the frame buffers");
static_assert(gsp_gx_queue_offset + gsp_gx_queue_bytes * gsp_thread_limit == gsp_shared_size, "GX queues fill the end");

// The interrupt ids as this service writes them.
enum GspInterrupt : int {
    gsp_irq_none = -1,
    gsp_irq_fill0 = 0,          // a memory fill of the first fill unit
    gsp_irq_fill1 = 1,          // of the second
    gsp_irq_vblank_top = 2,     // the top screen's VBlank
    gsp_irq_vblank_bottom = 3,  // the bottom screen's
    gsp_irq_transfer = 4,       // a display transfer or a texture copy
    gsp_irq_list = 5,           // a command list
    gsp_irq_dma = 6,            // a DMA copy
};

// ---- The GPU I/O register shadow: one word per register offset / 4

constexpr u32 gsp_reg_limit = 0x41FFFF;  // the last offset stored
constexpr u32 gsp_reg_words = 0x108000;
static_assert(gsp_reg_words * 4 > gsp_reg_limit, "every stored offset has its word");
constexpr u32 gsp_lcd_regs_first = 0x400400;  // a write starting here marks the LCD registers changed
constexpr u32 gsp_lcd_regs_last = 0x4005FF;

// ---- The screens' frame-buffer records (0 top, 1 bottom)

struct ScreenInfo {
    u32 left;  // guest address
    u32 stride;
    u32 format;  // low 3 bits
    u32 set;     // 1 once a frame buffer is known
    u32 right;   // the top screen's right eye in stereo, else 0
};

// The presenter's copy of both records (refreshed from the LCD registers
// when the game wrote them since the last frame-buffer entry): true when
// either screen has a frame buffer. While an in-between picture is current
// and the stereo output is off, the top screen's address is that picture's.
bool gsp_screen_info(ScreenInfo* top, ScreenInfo* bottom);
// With the GSP lock held: the screen's record from the LCD registers of the
// register shadow (nothing without a shadow, or when the address register
// holds no address of VRAM or FCRAM).
void gsp_screen_update(int screen);
// With the GSP lock held: takes the screen's new frame-buffer entry of every
// registered thread that flagged one, and counts the game frames.
void gsp_vblank_swap(int screen);
// Whether a top-screen buffer was last swapped in as the right eye's (1) or
// the left eye's (0); -1 for one never swapped in. Takes the GSP lock.
int gsp_fb_eye(u32 address);

// ---- The lock and the interrupts

// The GSP lock (one process-wide mutex); every taker is noted as its holder.
void gsp_lock();
void gsp_unlock();

// With the GSP lock held and the shared memory mapped: writes the id into
// every registered interrupt queue and signals each registered event.
void gsp_raise_irq(int id);
// With the GSP lock held: raises the id now, or holds it while a trigger runs
// the GX queue (the held ones are raised when the last holder ends).
void gsp_irq(int id);

// ---- The commands, each as the game sends it through gsp::Gpu

// The handler of gsp::Gpu.
void gsp_service(GuestThread* caller, u32* command_buffer, KernelObject* session);

// Typed forms of the commands; each takes the GSP lock itself. The results
// are the guest's result codes (0 success).
// WriteHWRegs(offset, size, data), or WriteHWRegsWithMask with the mask's
// words at mask_address.
u32 gsp_write_hw_regs(u32 offset, u32 size, u32 data_address, bool with_mask, u32 mask_address);
// ReadHWRegs(offset, size) into the guest buffer at destination (0: none).
u32 gsp_read_hw_regs(u32 offset, u32 size, u32 destination);
// The buffer swap: a screen's frame buffer.
void gsp_set_buffer(u32 screen, u32 left, u32 right, u32 stride, u32 format);
// FlushDataCache(address, size): the range counts as written by the CPU.
u32 gsp_flush_data_cache(u32 address, u32 size);

// What RegisterInterruptRelayQueue answers.
struct GspRelayQueue {
    u32 first;   // 0x2A07 when this call made the shared memory, else 0
    u32 thread;  // the queue's index, 0 to 3
    u32 handle;  // a new handle to the shared memory
};
GspRelayQueue gsp_register_interrupt_relay_queue(u32 flags, u32 event_handle);

// ---- What the GSP asks of the program above it, registered at start-up

// What the frame loop tells the frame accounting at each game frame.
struct GspLoopFigures {
    f64 budget_ms;        // the frame period
    u64 vblank_late_ns;   // how late its VBlank passes began, in all
    f64 pass_gap_max_ms;  // its longest pass since the last game frame
    f64 step_max_ms[4];   // ... and longest input, VBlank, features and present steps
};

struct GspHostCalls {
    // The video output presents through OpenGL. Default: false.
    bool (*video_uses_opengl)();
    // The bottom screen is shown this frame: else its display transfers are
    // not converted. Default: true.
    bool (*bottom_screen_wanted)();
    // The value of a memory fill whose first unit is 32 bits wide, as the
    // game view wants it. Default: the value unchanged.
    u32 (*fill_value)(u32 value);
    // The video output's stereoscopic mode (0 off). Default: 0.
    int (*video_stereo_mode)();
    // The frame loop's figures at a game frame (GspLoopFigures); its longest
    // pass and steps start over. Default: a 60 Hz frame period, nothing else.
    void (*loop_figures)(GspLoopFigures* out);
};
void gsp_set_host_calls(const GspHostCalls& calls);
// Tests, before the kernel's reset: the GX thread's command or picture
// finished (10 s at most), then the GSP as at the start: no shared memory
// (its queued commands dropped), registrations, events, screens, held
// interrupts or host copies, the GX side idle, the host calls back to their
// defaults, the VBlank and the figures started over, the switches read
// again at their next use. False, with a line, when the GX thread did not
// finish.
bool gsp_reset_for_test();
// Registers what the GPU emulation's lower parts (frame interpolation, the
// command processor's view, the draw front end and the renderer front) ask
// of the GSP and of each other above them. The program calls it once at
// start-up, as do the GPU's tests.
void gsp_register_calls();

// ---- Frame statistics and hang lines

// The sums a game frame adds to its class, in this order (ms unless named).
enum GspFrameSum : int {
    gsp_sum_at_work,      // the game's thread at work
    gsp_sum_token_wait,   // waiting for its turn (the run token)
    gsp_sum_gx_wait,      // its GX commands and its waits for the GX thread
    gsp_sum_gx_time,      // GX commands
    gsp_sum_vblank_late,  // the VBlank late
    gsp_sum_cpu,          // on the processor
    gsp_sum_svc,          // in svcs
    gsp_sum_ticks,        // the game's code, million cycles
    gsp_sum_scheduler0,   // three host-scheduler figures, always 0: the
    gsp_sum_scheduler1,   // kernel has none to give
    gsp_sum_scheduler2,
    gsp_sum_kernel_lock,  // waiting for the kernel's lock
    gsp_sum_gsp_lock,     // waiting for the GSP's lock
    gsp_frame_sum_count,
};
static_assert(gsp_frame_sum_count == 13, "the statistics read thirteen sums");

// The frames of one class: those that made their VBlank (0) or missed it (1).
struct GspFrameClass {
    std::atomic<u32> count{0};
    std::atomic<f64> sums[gsp_frame_sum_count] = {};
};

// Figures about the game's frames, kept by the GSP at each top-screen frame
// under the GSP lock and read without a lock by the watchdog and the
// statistics. The classes and the hitch counters fill only while the kernel
// knows the frame-limited game thread.
struct GspFrameStats {
    std::atomic<u32> frames{0};          // the game frame counter
    std::atomic<u32> stall_count{0};     // gaps between game frames above 200 ms
    std::atomic<u32> stall_frame{0};     // the game frame that ended the last such gap
    std::atomic<f64> stall_ms{0};        // its length
    std::atomic<f64> frame_start_ms{0};  // when the current game frame began (monotonic ms), 0 until known
    GspFrameClass classes[2];
    std::atomic<u32> hitch_work_over{0};  // missed frames whose work alone took longer than a frame
    std::atomic<u32> hitch_gx_over{0};    // ... whose GX commands did
    // Since the statistics last took them (they set them to 0): the longest
    // gap between game frames and the gaps above 10, 20 and 50 ms.
    std::atomic<f64> gap_max_ms{0};
    std::atomic<u32> over10{0}, over20{0}, over50{0};
};

extern GspFrameStats gsp_frame_stats;

// Main thread, after the statistics' line of missed frames: the figures of
// the longest missed frame not told yet (nothing when there is none).
void gsp_hitch_detail();
// Prints the GSP's lines of a hang report, without taking the GSP lock.
void gsp_hang_dump();

// Tests: where the frame accounting reads the frame-limited thread's figures
// (nullptr puts the kernel's back), and a fresh start of the accounting, its
// figures and its switches (read from the environment again at their next
// use).
struct KernelFrameThread;
void gsp_stats_set_thread_source(bool (*figures)(KernelFrameThread* out));
void gsp_stats_test_reset();

// ---- The save state

// Takes the GSP lock and lets the GX side finish its work, at most that many
// passes of up to 1 ms: 0 once nothing runs, waits or is held (the render
// targets are then written back), -1 after the last pass. The lock stays
// held either way; the save state writes or reads its sections and then
// calls gsp_unlock.
int gsp_state_drain(int passes);
// The body of the "GSP " section, with the GSP lock held (after the
// kernel's KERN section, whose object numbering it shares).
void gsp_state_write(StateBuffer* out);
// Puts it back: 0, or -1 when the section does not hold together (short,
// counts out of range, objects that are not there): the reader is then
// marked damaged and nothing of it is taken.
int gsp_state_read(StateReader* in);
// Whether gsp_state_read would take the section whole, its objects named by
// the state's (0) or not (-1); nothing changes.
int gsp_state_check(const StateReader& in, const StateObjects& objects);

// ---- The VBlank

// The main thread's VBlank, once for each VBlank moment of the frame loop:
// gives the game its VBlank now, or holds it back while the GX thread lags.
void gsp_vblank_tick();
// With the GSP lock held: a VBlank waits for the GX thread to catch up, and
// giving it now (the 3D slider's word, the screens' new frame buffers, the
// interrupts of both screens).
bool gsp_vblank_held();
void gsp_vblank_deliver();
// The main thread's time in the GSP lock at the VBlanks since the last call,
// as the end of the kernel's lock-wait line (an empty text when none was
// counted and size is not 0); the figures start over.
void gsp_vblank_hold_text(char* buffer, size_t size);

// Counters of the VBlank, only ever added to, read without a lock.
struct GspVblankStats {
    std::atomic<u32> ticks{0};       // VBlank moments of the frame loop
    std::atomic<u32> held_ticks{0};  // of them, held back
    std::atomic<u32> given{0};       // VBlanks given
    std::atomic<u32> late{0};        // given late, once the GX thread caught up
    std::atomic<u64> held_ns{0};     // the time VBlanks were held back
};
extern GspVblankStats gsp_vblank_stats;
// VBlanks at which the top screen's frame-buffer address changed (a new game
// picture), and VBlanks that took a new bottom-screen entry.
extern std::atomic<u32> gsp_top_frames;
extern std::atomic<u32> gsp_bottom_frames;

// Tests: the VBlank's clock (monotonic nanoseconds; nullptr puts the
// platform's back), and a fresh start of its state, counters and switches
// (read from the environment again at their next use).
void gsp_vblank_set_clock(i64 (*now_ns)());
void gsp_vblank_test_reset();
