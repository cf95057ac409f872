// Render targets: the game's colour and depth buffers in guest memory kept
// as GL textures at the internal resolution (the handheld's times the
// scale), in a table of 64, each brought in step with guest memory only when
// a draw uses it: by content hash, by a pending clear (a memory fill), or by
// uploading the guest bytes. Colour targets drawn in a batch are read back
// into a pixel buffer at the batch's end and written into guest memory later
// (at VBlank once their fence signalled, or at once when the CPU needs the
// bytes); depth targets only when the game reads them, at once.
//
// Guest buffers are 8x8 tiles with a Morton order inside each
// (gpu/pica/tiles.h); GL row r of a target's texture (before scaling) holds
// guest row height - 1 - r, and at scale s each guest pixel covers an s x s
// square.
//
// Also here: the framebuffer cache (96 texture pairs), the texture and blit
// helpers and the cache of the draw's fixed-function state.
//
// Threads: the table belongs to the GX thread. The finishing entries
// (flush, flush all, poll, CPU wrote) may run on another thread while the GX
// thread is idle; they touch only pixel buffers and fences, and only when
// the calling thread has a current GL context.
#pragma once
#include <atomic>

#include "platform/types.h"
#include "render_gl/pica_gl.h"

// ---- The target table

struct PicaGlTarget {
    u32 address;
    u32 width, height;  // guest pixels (unscaled)
    u32 format;         // colour 0 RGBA8, 1 RGB8, 2 RGB5A1, 3 RGB565, 4 RGBA4; depth 0 D16, 1-2 D24, 3 D24S8
    u32 depth;          // 1 for a depth target
    u32 texture;        // width x scale by height x scale
    u32 low_texture;    // unscaled copy read back at scales above 1 (0 until needed)
    u64 hash;           // of the guest bytes when the texture last matched them
    u32 hash_valid;
    u32 drawn_batch;         // batch of the last draw into it
    u32 checked_generation;  // generation it was last brought in step at
    u32 selected_batch;      // batch it was last selected by a draw (the eviction order)
    u32 clear_pending;
    f32 clear_depth;
    u8 clear_stencil;
    u8 clear_colour[4];  // R, G, B, A
    u32 alias;           // a depth target standing for part of a larger one
    u32 depth_read;      // depth read back at each batch end
    u32 use_stamp;
    u32 pixel_buffer;
    void* fence;
    // Read-back pending: cleared by other threads (a state load, a CPU
    // write), through pica_gl_read_back_flag.
    u32 read_back_pending;
};

constexpr u32 pica_gl_target_limit = 64;

struct PicaGlTargetTable {
    PicaGlTarget t[pica_gl_target_limit];
    u32 count;
    PicaGlTarget* colour;  // the current targets (null between batches)
    PicaGlTarget* depth;
    int drawn;  // something drawn since the batch end
    u32 batch;
    u32 generation;  // advanced at each batch end and at the reset
    u32 stamp;       // use-stamp counter
    int scale;       // the scale in effect
    u8* scratch;     // shared upload and depth read-back buffer
    size_t scratch_capacity;
};
extern PicaGlTargetTable pica_gl_tt;

// The shared scratch buffer of at least n bytes (grown to 1.25 times the
// need): null when it cannot be had (its capacity then 0).
u8* pica_gl_scratch(size_t n);

// The read-back-pending flag of a target, as an atomic.
inline std::atomic_ref<u32> pica_gl_read_back_flag(PicaGlTarget* t) {
    return std::atomic_ref<u32>(t->read_back_pending);
}

// The generation: advanced at each batch end and by the deferred reset
// (the texture cache checks its entries once per generation).
u32 pica_gl_generation();

// Guest bytes per pixel of a colour format (above 4: 4) or depth format
// (low two bits), and a target's byte size.
u32 pica_gl_target_bpp(u32 format, u32 depth);
u64 pica_gl_target_bytes(const PicaGlTarget* t);
// The byte offset of pixel (x, y) (y the guest's row order) in a tiled
// buffer of that width.
u32 pica_gl_tiled_offset(u32 x, u32 y, u32 width, u32 bpp);
// The content hash of guest bytes (four lanes over 32-byte blocks, then the
// tail): of nothing (the length's seed) when the range is not in guest
// memory.
u64 pica_gl_mem_hash(u32 address, u32 length);
// One guest colour pixel as R, G, B, A.
void pica_gl_pixel_to_rgba8(u32 format, const u8* pixel, u8 out[4]);

// The target of that key, found or made (null: every record is pinned by
// the current batch).
PicaGlTarget* pica_gl_target_get(u32 address, u32 width, u32 height, u32 format, u32 depth);
// Brings it in step with guest memory, once per generation.
void pica_gl_target_prepare(PicaGlTarget* t);
// Fills its texture from guest memory (counted as a target upload).
void pica_gl_target_upload(PicaGlTarget* t);
// After a memory fill of [start, end) was written: every target wholly
// inside takes its first pixel as a pending clear.
void pica_gl_fill(u32 start, u32 end);

// Selects and prepares the draw's targets from the frame-buffer registers:
// 0, or -1 when the draw is dropped (no colour buffer, or no target to be
// had). At the first draw of a batch a new scale takes effect and the GPU
// timer query starts. A depth buffer lying tile-aligned inside a larger
// depth target of its format gets an alias target filled from the larger
// one's tiles.
int pica_gl_targets_bind();
// The same for the given buffers (has_depth 0: none).
int pica_gl_targets_select(u32 colour_address, u32 width, u32 height, u32 colour_format, int has_depth,
                           u32 depth_address, u32 depth_format);
// The GPU timer query of a batch begun (when none runs and the ring has
// room), or ended unread (the reset).
void pica_gl_query_begin();
void pica_gl_query_abandon();
// Blits made to fill depth aliases so far (tests).
extern u32 pica_gl_alias_blits;
// After a draw into the current targets.
void pica_gl_targets_drawn();
// A new requested scale at the start of a batch: every read-back finished,
// every target, copy and presented screen dropped.
void pica_gl_targets_rescale();
// The deferred reset's part for targets and the timer queries: every target
// dropped (the table empty), the generation advanced.
void pica_gl_targets_reset();
// A state load's drop of every target's pending read-back (any thread).
void pica_gl_targets_drop_read_backs();

// A draw's texture that is a colour target drawn in the current batch:
// 1 with the target's GL texture when the texture is exactly that target
// (same address, size and format) and it is not the current colour target;
// -1 when the texture's bytes [address, address + bytes) overlap such a
// target without being it; 0 otherwise.
int pica_gl_texture_from_target(u32 address, u32 width, u32 height, u32 format, u32 bytes, u32* texture);

// ---- Textures, framebuffers, blits

u32 pica_gl_texture_new(u32 width, u32 height, int depth);
u32 pica_gl_texture_new_mips(u32 width, u32 height, int depth, u32 levels);
// Drops its cached framebuffers and its place in the bound-texture cache,
// deletes it and zeroes the name.
void pica_gl_texture_delete(u32* texture);
// The texture last bound on units 0 to 2 (the draw's cache), and the active
// unit chosen through its cache.
extern u32 pica_gl_unit_texture[3];
// The sampler last bound on units 0 to 2 (the draw's cache; zeroed when the
// samplers are deleted).
extern u32 pica_gl_unit_sampler[3];
void pica_gl_active_unit(u32 unit);

// A cache entry made (or taken) for the pair and bound to both targets.
u32 pica_gl_fbo_make(u32 colour, u32 depth);
// The cached framebuffer of the pair (made when there is none).
u32 pica_gl_fbo_find(u32 colour, u32 depth);
// Binds a framebuffer to both targets unless it is bound already; after
// binding one behind the cache's back, pica_gl_fbo_forget_bound.
void pica_gl_fbo_bind(u32 framebuffer);
void pica_gl_fbo_forget_bound();
// Colour blit of (0, y0)-(x1, y1) between two textures' framebuffers.
void pica_gl_blit(u32 src, i32 src_y0, i32 src_x1, i32 src_y1, u32 dst, i32 dst_y0, i32 dst_x1, i32 dst_y1, u32 filter);

// ---- The fixed-function state of a draw, sent as a whole with only the
// differences from the last one applied.

struct PicaGlDrawState {
    u32 framebuffer;
    u32 program;
    i32 viewport[4];  // x, y, width, height
    i32 scissor[4];
    f32 depth_near, depth_far;
    u8 blend_on;
    u8 colour_mask;  // bit 0 red to bit 3 alpha
    u8 depth_test;
    u8 depth_write;
    u8 stencil_test;
    u8 cull;  // 0 none, 1 back faces, 2 front faces
    u32 blend_src_colour, blend_src_alpha, blend_dst_colour, blend_dst_alpha;
    u32 blend_eq_colour, blend_eq_alpha;
    u32 depth_func;
    u32 stencil_func;
    u32 stencil_fail, stencil_depth_fail, stencil_pass;
    u32 stencil_ref, stencil_mask, stencil_write_mask;
    f32 blend_colour[4];
};
void pica_gl_state_apply(const PicaGlDrawState* s);
// Scissor test off, full colour mask, depth writes on, stencil write mask
// 0xFF (the cache updated to match).
void pica_gl_state_for_clear();

// ---- Write-back

// Ends the batch: read-backs of the colour targets drawn in it (and of the
// depth the game reads), the GPU time, the batch and generation counters.
void pica_gl_batch_end();
// Finishes one target's pending read-back into guest memory.
void pica_gl_target_finish_writeback(PicaGlTarget* t);
// Finishes the pending read-backs overlapping [start, end) (copies first
// when no target is excepted).
void pica_gl_writeback_range(u32 start, u32 end, PicaGlTarget* except);

// The front's entries (each does nothing while the renderer is not active).
void pica_gl_flush(u32 start, u32 end);
void pica_gl_flush_all();
void pica_gl_poll();
void pica_gl_cpu_wrote(u32 start, u32 end);
void pica_gl_depth_read(u32 start, u32 end);

// How a finish waits for a read-back's fence: 1 once it signalled, 0 when it
// did not within the limit (then that write-back is dropped). Tests replace
// it (null: glClientWaitSync with a flush, 5 s).
using PicaGlFenceWait = int (*)(void* fence, u64 timeout_ns);
void pica_gl_set_fence_wait(PicaGlFenceWait wait);
constexpr u64 pica_gl_fence_limit_ns = 5000000000ull;
