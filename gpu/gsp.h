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
#pragma once
#include <atomic>
#include <cstddef>

#include "platform/types.h"

struct GuestThread;
struct KernelObject;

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
};
void gsp_set_host_calls(const GspHostCalls& calls);

// ---- Frame statistics and hang lines

// Figures about the game's frames, kept by the GSP at each top-screen frame
// and read without a lock by the watchdog and the statistics.
struct GspFrameStats {
    std::atomic<u32> frames{0};          // the game frame counter
    std::atomic<u32> stall_count{0};     // gaps between game frames above 200 ms
    std::atomic<u32> stall_frame{0};     // the game frame that ended the last such gap
    std::atomic<f64> stall_ms{0};        // its length
    std::atomic<f64> frame_start_ms{0};  // when the current game frame began (monotonic ms), 0 until known
};

extern GspFrameStats gsp_frame_stats;

// Prints the GSP's lines of a hang report.
void gsp_hang_dump();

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
