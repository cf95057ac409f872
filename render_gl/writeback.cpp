// Write-back of render targets to guest memory: each colour target drawn in
// a batch is read into its pixel buffer at the batch's end behind a fence,
// and written into guest memory in the handheld's tiled formats later (once
// the fence signalled at VBlank, or at once when the CPU needs the bytes).
// Depth targets the game reads are read back at the batch's end at once.
// Also the batch's end itself: the GPU timer queries and the counters.
#include <algorithm>
#include <cstring>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"
#include "platform/thread.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/targets.h"
#include "render_gl/transfers.h"

using namespace pglfn;

namespace {

// The GPU timer queries: a ring of 64 with a write and a read index.
struct Queries {
    // Both indexes wrap at 64. Equal indexes mean that no result is outstanding, so the ring can
    // hold at most 63 finished queries whose times are still to be read.
    u32 write = 0, read = 0;
    bool running = false;
} queries;

// Null selects gl_fence_wait below. A replacement keeps the same contract: nonzero once the fence
// has signalled, 0 when the time ran out.
PicaGlFenceWait fence_wait = nullptr;

constexpr int dropped_line_limit = 20;
std::atomic<int> dropped_lines{0};

// The flush bit pushes the fence itself to the GPU; without it, a fence still sitting in the
// command queue could be waited for until the timeout. A timeout and a failed wait both give 0.
int gl_fence_wait(void* fence, u64 timeout_ns) {
    const GLenum r = glClientWaitSync(static_cast<GLsync>(fence), GL_SYNC_FLUSH_COMMANDS_BIT, timeout_ns);
    return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED ? 1 : 0;
}

// The GX thread counts as having the context. Other threads are asked through the host's callback,
// and a host without that callback is taken to have one current.
bool context_current() {
    if (plat::thread_id() == pgl.thread) return true;
    return !pgl.host.has_context || pgl.host.has_context() != 0;
}

// Both ranges are half-open, so a target that ends exactly at start does not overlap. The sum is
// 64-bit because a target near the top of the address space would wrap to a small end in 32 bits.
bool overlaps(const PicaGlTarget& t, u32 start, u32 end) {
    return t.address < end && start < u64(t.address) + pica_gl_target_bytes(&t);
}

bool inside(const PicaGlTarget& t, u32 start, u32 end) {
    return t.address >= start && u64(t.address) + pica_gl_target_bytes(&t) <= end;
}

// Buffer rows bottom up (GL's order) into the guest's tiled format.
void store_colour(const PicaGlTarget& t, const u8* in, u8* guest) {
    const u32 w = t.width, h = t.height, bpp = pica_gl_target_bpp(t.format, 0);
    // Whole 8 by 8 tiles in the two byte-per-channel formats go through the bulk routine. Other
    // formats, and sizes such as 100 by 60 that leave part tiles, take the pixel loop.
    if ((t.format == 0 || t.format == 1) && w % 8 == 0 && h % 8 == 0) {
        pica_store_rgba_tiles(in, w, h, t.format == 1 ? 3 : 4, guest);
        return;
    }
    const u64 bytes = pica_gl_target_bytes(&t);
    for (u32 y = 0; y < h; y++) {
        // Guest row 0 is the top, which is the last row in the buffer: with h = 240, y = 0 reads
        // row 239.
        const u8* row = in + u64(h - 1 - y) * w * 4;
        for (u32 x = 0; x < w; x++) {
            const u32 at = pica_gl_tiled_offset(x, y, w, bpp);
            if (u64(at) + bpp > bytes) continue;  // a part tile's pixels past the buffer's end
            const u8* p = row + x * 4;
            u8* o = guest + at;
            const u32 r = p[0], g = p[1], b = p[2], a = p[3];
            u32 v = 0;
            switch (t.format) {
            // Formats 0 and 1 store whole bytes in reverse channel order. Their continue goes to
            // the next pixel, past the two-byte store after the switch.
            case 0: o[0] = u8(a), o[1] = u8(b), o[2] = u8(g), o[3] = u8(r); continue;
            case 1: o[0] = u8(b), o[1] = u8(g), o[2] = u8(r); continue;
            // Five bits each for red, green and blue and one for alpha: opaque pure red gives 31
            // << 11 | 1 = 0xF801, stored as the bytes 01 F8.
            case 2: v = (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | (a >> 7); break;
            case 3: v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3); break;
            // Four bits a channel: r 0x12, g 0x34, b 0x56, a 0x78 pack to 0x1357. Blue is only
            // masked, as its high four bits already sit in the right place.
            default: v = (r >> 4) << 12 | (g >> 4) << 8 | (b & 0xF0) | (a >> 4); break;
            }
            o[0] = u8(v), o[1] = u8(v >> 8);
        }
    }
}

// After guest bytes of a target were written from the GPU: the pages count
// as written for the caches that follow them, and the hash is the new bytes'.
void after_write(PicaGlTarget* t) {
    const u64 bytes = pica_gl_target_bytes(t);
    const u64 end = u64(t->address) + bytes;
    guest_mem_mark_written(t->address, u32(std::min<u64>(end, 0xFFFFFFFFull)));
    // The hash has to be taken after the guest bytes are in place, since it is computed from guest
    // memory and not from the GL buffer.
    t->hash = pica_gl_mem_hash(t->address, u32(bytes));
    t->hash_valid = 1;
}

// Only queues the read: the pixels land in the pixel buffer when the GPU gets there, and
// pica_gl_target_finish_writeback later waits on the fence and copies them out. A second call
// before that replaces the pending picture with the newer one.
void read_back_colour(PicaGlTarget* t) {
    const u32 s = u32(pica_gl_tt.scale), w = t->width, h = t->height;
    u32 source = t->texture;
    // Guest memory holds the unscaled picture, so a scaled target is shrunk first: at scale 2, a
    // 240 by 400 target is blitted from 480 by 800. The small texture is made once and kept for
    // later batches.
    if (s > 1) {
        if (!t->low_texture) t->low_texture = pica_gl_texture_new(w, h, 0);
        pica_gl_blit(t->texture, 0, i32(w * s), i32(h * s), t->low_texture, 0, i32(w), i32(h), GL_LINEAR);
        source = t->low_texture;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_fbo_find(source, 0));
    pica_gl_fbo_forget_bound();
    glBindBuffer(GL_PIXEL_PACK_BUFFER, t->pixel_buffer);
    // The first read-back makes the buffer, sized for four bytes a pixel whatever the guest
    // format. It is reused afterwards, so it relies on the target keeping its width and height.
    if (!t->pixel_buffer) {
        glGenBuffers(1, &t->pixel_buffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, t->pixel_buffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(u64(w) * h * 4), nullptr, GL_STREAM_READ);
    }
    // With a pack buffer bound, the null pointer means offset 0 in that buffer, and the call need
    // not wait for the GPU.
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // Left bound, the buffer would turn the client pointer that read_back_depth passes to
    // glReadPixels into a buffer offset.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (t->fence) glDeleteSync(static_cast<GLsync>(t->fence));
    t->fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    pica_gl_read_back_flag(t).store(1);
}

// Unlike colour, this reads into client memory, so glReadPixels waits for the GPU and the guest
// bytes are written before the function returns. No fence or pending flag is involved.
void read_back_depth(PicaGlTarget* t) {
    const u32 s = u32(pica_gl_tt.scale), w = t->width, h = t->height;
    pica_gl_state_for_clear();
    u32 source = t->texture;
    if (s > 1) {
        if (!t->low_texture) t->low_texture = pica_gl_texture_new(w, h, 1);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, pgl.read_fbo);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, t->texture, 0);
        glReadBuffer(GL_NONE);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, pgl.draw_fbo);
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, t->low_texture, 0);
        glDrawBuffer(GL_NONE);
        // GL accepts only nearest filtering when a blit includes depth or stencil.
        glBlitFramebuffer(0, 0, GLint(w * s), GLint(h * s), 0, 0, GLint(w), GLint(h),
                          GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
        source = t->low_texture;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pgl.read_fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, source, 0);
    glReadBuffer(GL_NONE);
    pica_gl_fbo_forget_bound();
    const u64 bytes = pica_gl_target_bytes(t);
    u8* guest = guest_mem_range(t->address, bytes);
    u8* buffer = guest ? pica_gl_scratch(size_t(w) * h * 8) : nullptr;
    // Without guest memory or scratch space nothing is written, but the texture is still detached
    // from the shared read framebuffer.
    if (!buffer) {
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
        return;
    }
    // Each pixel takes eight bytes: a 32-bit float depth, then a word with the stencil in its low
    // eight bits. This is why the scratch size and row steps use 8.
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, buffer);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    const u32 bpp = pica_gl_target_bpp(t->format, 1);
    for (u32 y = 0; y < h; y++) {
        const u8* row = buffer + size_t(h - 1 - y) * w * 8;
        for (u32 x = 0; x < w; x++) {
            f32 d;
            u32 stencil;
            std::memcpy(&d, row + size_t(x) * 8, 4);
            std::memcpy(&stencil, row + size_t(x) * 8 + 4, 4);
            d = std::clamp(d, 0.0f, 1.0f);  // a NaN stays NaN and gives 0 below
            const f32 scaled = d * (t->format == 0 ? 65535.0f : 16777215.0f) + 0.5f;
            const u32 v = scaled >= 0 ? u32(scaled) : 0;
            const u32 at = pica_gl_tiled_offset(x, y, w, bpp);
            if (u64(at) + bpp > bytes) continue;
            u8* o = guest + at;
            o[0] = u8(v), o[1] = u8(v >> 8);
            // Two-byte formats stop after the low 16 bits; only four-byte ones also carry stencil,
            // in the top byte.
            if (bpp >= 3) o[2] = u8(v >> 16);
            if (bpp == 4) o[3] = u8(stencil);
        }
    }
    after_write(t);
}

void collect_queries() {
    if (!queries.running) return;
    glEndQuery(GL_TIME_ELAPSED);
    queries.running = false;
    // The slot just ended joins the pending ones before the loop, which then reads results oldest
    // first and stops at the first one not ready, so it never stalls on the GPU.
    queries.write = (queries.write + 1) % 64;
    while (queries.read != queries.write) {
        GLint available = 0;
        glGetQueryObjectiv(pgl.queries[queries.read], GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available) break;
        GLuint64 ns = 0;
        glGetQueryObjectui64v(pgl.queries[queries.read], GL_QUERY_RESULT, &ns);
        gx_times.gpu_busy_us.fetch_add(ns / 1000, std::memory_order_relaxed);
        pica_gl_counts.gpu_us.fetch_add(ns / 1000, std::memory_order_relaxed);
        queries.read = (queries.read + 1) % 64;
    }
}

void finish_timed(PicaGlTarget* t) {
    const double start = pgl.profiling ? pica_gl_now_ms() : 0;
    pica_gl_target_finish_writeback(t);
    if (pgl.profiling) pica_gl_profile_add(pica_gl_prof_write_backs, pica_gl_now_ms() - start);
}

}  // namespace

void pica_gl_set_fence_wait(PicaGlFenceWait wait) {
    fence_wait = wait;
}

void pica_gl_query_begin() {
    if (queries.running || (queries.write + 1) % 64 == queries.read) return;
    glBeginQuery(GL_TIME_ELAPSED, pgl.queries[queries.write]);
    queries.running = true;
}

// The write index stays put, so this query's time is never counted and the next begin reuses its
// slot.
void pica_gl_query_abandon() {
    if (!queries.running) return;
    glEndQuery(GL_TIME_ELAPSED);
    queries.running = false;
}

// Must run after the batch's last draw: it queues the read-backs of the targets drawn, closes the
// timer query after them so that their GPU time is included, and only then advances the batch
// number that drawn_batch is compared with.
void pica_gl_batch_end() {
    PicaGlTargetTable& tt = pica_gl_tt;
    bool read_back = false;
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        if (t.drawn_batch != tt.batch || !t.texture) continue;
        if (!t.depth) {
            read_back_colour(&t);
            read_back = true;
        } else if (t.depth_read && !t.alias) {
            read_back_depth(&t);
        }
    }
    collect_queries();
    // pica_gl_poll only looks at fence status and does not flush, so the queued reads and fences
    // are sent to the GPU here.
    if (read_back) glFlush();
    tt.batch++;
    tt.generation++;
    pica_gl_counts.batches.fetch_add(1, std::memory_order_relaxed);
    tt.drawn = 0;
    // No target stays bound across batches.
    tt.colour = tt.depth = nullptr;
}

// Blocks until the fence signals or the limit passes, so callers that must not wait check the
// fence first, as pica_gl_poll does. The pending flag is cleared up front, so a timed-out picture
// is not tried again.
void pica_gl_target_finish_writeback(PicaGlTarget* t) {
    pica_gl_read_back_flag(t).store(0);
    if (t->fence) {
        const int done = (fence_wait ? fence_wait : gl_fence_wait)(t->fence, pica_gl_fence_limit_ns);
        glDeleteSync(static_cast<GLsync>(t->fence));
        t->fence = nullptr;
        // The GPU may still be writing the buffer: its bytes are not the
        // picture, so this write-back is dropped rather than copied.
        if (!done) {
            const int n = dropped_lines.fetch_add(1);
            if (n < dropped_line_limit)
                pica_printf("pica_gl: target %08x not read back in 5 s: not written back%s\n", t->address,
                            n + 1 == dropped_line_limit ? " (no more of these)" : "");
            return;
        }
    }
    if (!t->pixel_buffer) return;
    const u64 size = u64(t->width) * t->height * 4;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, t->pixel_buffer);
    const auto* in =
        static_cast<const u8*>(glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(size), GL_MAP_READ_BIT));
    u8* guest = in ? guest_mem_range(t->address, pica_gl_target_bytes(t)) : nullptr;
    if (guest) store_colour(*t, in, guest);
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (!guest) return;
    after_write(t);
    // Comes last because the owed frame buffers are made from this target's guest bytes, which are
    // complete only now.
    pica_gl_screens_target_written(t->address);
}

// With a null except, the GPU copies in the range are finished too; otherwise only targets are,
// leaving out the one given. Without a current context nothing happens and the pending flags stay
// set.
void pica_gl_writeback_range(u32 start, u32 end, PicaGlTarget* except) {
    if (!context_current()) return;
    if (!except) pica_gl_copies_writeback_range(start, end);
    PicaGlTargetTable& tt = pica_gl_tt;
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        if (&t == except || !pica_gl_read_back_flag(&t).load() || !overlaps(t, start, end)) continue;
        pica_gl_target_finish_writeback(&t);
    }
}

void pica_gl_flush(u32 start, u32 end) {
    if (!pica_gl_active() || pica_gl_reset_is_pending()) return;
    pica_gl_writeback_range(start, end, nullptr);
    pica_gl_screens_pay(start, end);
}

void pica_gl_flush_all() {
    pica_gl_flush(0, 0xFFFFFFFFu);
}

void pica_gl_poll() {
    if (!pica_gl_active() || pica_gl_reset_is_pending() || !context_current()) return;
    PicaGlTargetTable& tt = pica_gl_tt;
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        if (!pica_gl_read_back_flag(&t).load() || !t.fence) continue;
        GLint status = GL_UNSIGNALED;
        glGetSynciv(static_cast<GLsync>(t.fence), GL_SYNC_STATUS, 1, nullptr, &status);
        if (status == GL_SIGNALED) finish_timed(&t);
    }
    // A frame buffer a screen transfer kept on the GPU holds its picture by
    // the VBlank after it, as the game may read it then: its source's
    // write-back is waited for.
    pica_gl_screens_pay(0, 0xFFFFFFFFu);
}

// A pending picture whose target lies wholly in the range is discarded rather than copied over the
// bytes there. The drop comes before the write-back at the end, which therefore skips those
// targets.
void pica_gl_cpu_wrote(u32 start, u32 end) {
    if (!pica_gl_active()) return;
    pica_gl_copies_drop_inside(start, end);
    const bool context = context_current();
    PicaGlTargetTable& tt = pica_gl_tt;
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        if (!pica_gl_read_back_flag(&t).load() || !inside(t, start, end)) continue;
        pica_gl_read_back_flag(&t).store(0);
        // Deleting a fence needs the context. On a thread without one it stays in the target, and
        // the next read_back_colour deletes it.
        if (context && t.fence) {
            glDeleteSync(static_cast<GLsync>(t.fence));
            t.fence = nullptr;
        }
    }
    if (!pica_gl_reset_is_pending()) pica_gl_writeback_range(start, end, nullptr);
}

// Reads nothing itself: it marks the depth targets, and pica_gl_batch_end then reads them back at
// the end of each batch that draws them, aliases excepted.
void pica_gl_depth_read(u32 start, u32 end) {
    if (!pica_gl_active()) return;
    PicaGlTargetTable& tt = pica_gl_tt;
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        if (t.depth && overlaps(t, start, end)) t.depth_read = 1;
    }
}
