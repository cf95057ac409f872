// The renderer front: every GPU operation that a hardware renderer may do
// better than guest memory goes through one entry here. The renderers
// (OpenGL beside the OpenGL presenter, Vulkan beside the Vulkan one) register
// a record of their operations with a record of what they can do; the front
// chooses one of them once and passes each entry to it. With none active an
// entry does nothing and one with a result answers 0 ("not done"), so that
// the caller does the work on guest memory and the software rasteriser draws.
//
// Every entry runs on the thread that runs GX commands and command lists,
// except pica_hw_poll (the main thread's VBlank, under the GSP lock, while
// the GX thread is idle), the presented-screen entries (the presenter),
// pica_hw_starting and pica_hw_set_scale, which only touch atomic words.
//
// Ranges are guest addresses [start, end).
//
// Switches (environment, read once by pica_hw_select):
//   VXN_RENDERER=sw   no hardware renderer: the software rasteriser draws
//                     everything
//   VXN_VK_TRACE      the Vulkan renderer's trace lines ("vk:"), see
//                     pica_hw_vk_trace
#pragma once
#include <atomic>

#include "platform/types.h"

struct PicaVertex;

constexpr int pica_hw_scale_limit = 10;  // the internal resolution's largest scale

// What a renderer can do, for the front and the draw front end to branch on.
struct PicaRendererCaps {
    // It may run the game's vertex programs itself (then its gpu_vs says
    // whether it does so now).
    bool gpu_vertex_shading;
    // Every draw it is offered with GPU shading can be drawn at once:
    // draw_ready is not asked.
    bool draws_always_ready;
};

// One renderer's operations, each as the front entry of the same name. Any
// entry may be null: it does nothing and answers 0 (draw_ready: 1).
struct PicaRendererOps {
    const char* prefix;  // its log lines' prefix ("pica_gl", "pica_vk")
    PicaRendererCaps caps;
    // Starts it: 0 when it runs, else it is never tried again.
    int (*init)();
    // Called whether or not the renderer runs (it keeps them for its start).
    void (*set_scale)(int scale, int aniso);
    void (*set_cache_files)(int on);
    // Called only while it runs.
    void (*fill)(u32 start, u32 end, u32 value, u32 width);
    void (*flush)(u32 start, u32 end);
    void (*flush_all)();
    void (*poll)();
    void (*cpu_wrote)(u32 start, u32 end);
    void (*invalidate)(u32 start, u32 end);
    int (*texture_copy)(u32 in, u32 out, u32 size, u32 in_line, u32 out_line);
    int (*display_transfer)(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags);
    int (*pipelines_built)();
    void (*wait_saver)();
    int (*gpu_vs)();
    void (*end_list)();
    void (*reset)();
    void (*depth_read)(u32 start, u32 end);
    void (*screens_invalidate)(u32 start, u32 end);
    int (*screen_transfer)(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags);
    void (*screens_lock)(int lock);
    int (*screen_copy)(u32 address, u8* out);
    int (*screen_image)(u32 address, u64* view, int* width, int* height);
    int (*draw_ready)();
    void (*draw)(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                 u32 count, u32 topology);
};

// The renderers the program has, registered at start-up: the one that goes
// with the OpenGL presenter and the one that goes with the Vulkan presenter
// (null: none). Which presenter runs is the draw front end's registered
// video_uses_opengl (pica_draw_set_gpu_calls).
struct PicaHwRenderers {
    const PicaRendererOps* opengl;
    const PicaRendererOps* vulkan;
};
void pica_hw_set_renderers(const PicaHwRenderers& renderers);

// Process-wide nanoseconds of the GX work, only ever added to, in the order
// the statistics print them (the command lists' own time is pica_list_ns):
// the GPU profile that the GSP's figures take differences of.
struct GxTimes {
    std::atomic<u64> drawing{0};     // pica_hw_draw
    std::atomic<u64> textures{0};    // of it, textures
    std::atomic<u64> submitting{0};  // pica_hw_end_list, screen transfers
    std::atomic<u64> hashing{0};
    std::atomic<u64> write_backs{0};
    std::atomic<u64> gpu_waits{0};
    // Added by a hardware renderer: the GPU's own busy time (microseconds),
    // and its waits for the GPU by cause: textures and targets, GX commands,
    // descriptor sets to be reused (two kinds).
    std::atomic<u64> gpu_busy_us{0};
    std::atomic<u64> wait_targets{0};
    std::atomic<u64> wait_gx{0};
    std::atomic<u64> wait_set_reuse[2] = {};
};
extern GxTimes gx_times;

// ---- Choosing the renderer

// Chooses and starts the renderer on the first call (the one of the running
// presenter unless VXN_RENDERER is "sw"; one that fails to start says so and
// leaves the software rasteriser); whether a hardware renderer is active.
bool pica_hw_select();
// Whether the active renderer takes draws: one without a draw entry leaves
// them to the software rasteriser (and its vertices to the CPU).
bool pica_hw_draws();
// 1 while the first pica_hw_select chooses and starts the renderer.
int pica_hw_starting();
// VXN_VK_TRACE, as pica_hw_select read it.
bool pica_hw_vk_trace();

// ---- Settings kept for the renderer

// The internal resolution's scale (clamped to 1..10) and the anisotropy (at
// least 1) asked for; every renderer is told, running or not.
void pica_hw_set_scale(int scale, int aniso);
int pica_hw_scale();
int pica_hw_aniso();
// Switches the renderer's shader and pipeline cache files on or off (kept
// for the renderer that starts later).
void pica_hw_set_cache_files(bool on);
bool pica_hw_cache_files();
// Marks the shader cache as changed: whether it was marked before.
int pica_hw_shaders_dirty();
// Whether it was marked, clearing the mark (the renderer's cache saver).
int pica_hw_shaders_dirty_take();

// ---- GX commands on guest memory

// The monotonic clock in nanoseconds, whatever the renderer (the GX
// command timings use it).
i64 pica_hw_now();

// After a memory fill of [start, end) was written into guest memory with a
// value of width bytes (2, 3 or 4): render targets inside take it as a clear.
void pica_hw_fill(u32 start, u32 end, u32 value, u32 width);
// Before the CPU reads or writes [start, end): whatever the renderer holds
// newer than guest memory there is written back.
void pica_hw_flush(u32 start, u32 end);
// Every render target written back (before a save state is written).
void pica_hw_flush_all();
// The write-backs whose GPU work is done are finished (the VBlank).
void pica_hw_poll();
// Before a memory fill writes [start, end): what the GPU holds there goes
// stale.
void pica_hw_cpu_wrote(u32 start, u32 end);
// Before a texture copy writes [start, end): copies kept on the GPU that lie
// wholly inside are forgotten.
void pica_hw_invalidate(u32 start, u32 end);
// Before a transfer or copy reads [start, end): depth buffers there are
// written back from now on.
void pica_hw_depth_read(u32 start, u32 end);
// After guest memory in [start, end) was written: screens kept on the GPU
// for that range no longer hold its picture.
void pica_hw_screens_invalidate(u32 start, u32 end);

// The GX texture copy between render targets on the GPU (line words: width
// in bits 0-15, gap in bits 16-31, both in 16-byte units): non-zero when done.
int pica_hw_texture_copy(u32 in, u32 out, u32 size, u32 in_line, u32 out_line);
// The GX display transfer that halves a render target, on the GPU (sizes:
// width in bits 0-15, height in bits 16-31): non-zero when done.
int pica_hw_display_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags);
// A display transfer of a render target into a screen's frame buffer: the
// GPU image is kept as that screen's picture instead: non-zero when done.
int pica_hw_screen_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags);

// ---- The renderer's work

// Ends (submits) the renderer's current batch of work: the submitting time
// so far, 0 with no renderer.
i64 pica_hw_end_list();
// Everything the GPU holds is dropped (after a state load).
void pica_hw_reset();
// Pipelines (or programs) built so far.
int pica_hw_pipelines_built();
// Returns once the renderer's cache saver is idle.
void pica_hw_wait_saver();
// Whether the renderer shades vertices on the GPU now.
int pica_hw_gpu_vs();
// Whether a draw that the GPU is to shade can be drawn now (else it is
// shaded on the CPU this time).
int pica_hw_draw_ready();
// Hands a draw to the renderer: the shaded vertices by slot (null when the
// GPU shades them from the fetch list), the unique vertices' fetch and slot
// lists, every vertex's slot in draw order, the count and the topology.
// Draws the runtime's own draw logic leaves out are not drawn.
void pica_hw_draw(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                  u32 count, u32 topology);

// ---- Presented screens (the presenter)

// Takes (non-zero) or gives back the presented-screens lock.
void pica_hw_screens_lock(int lock);
// The touch screen's picture read back for the address, upright 320 x 240
// RGBA: 1 written, 0 none.
int pica_hw_screen_copy(u32 address, u8* out);
// The GPU image kept for the address (a renderer's image view) and its size:
// 1 found, 0 none. With the lock held.
int pica_hw_screen_image(u32 address, u64* view, int* width, int* height);

// Tests: the renderer is chosen again at the next pica_hw_select, with the
// switches read again; the requests and marks start over.
void pica_hw_test_reset();
