// GPU copies, halving transfers and presented screens (transfers.h).
#include "render_gl/transfers.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gpu/gsp/gx_exec.h"
#include "gpu/pica/pica_regs.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "render_gl/functions.h"
#include "render_gl/pica_gl.h"
#include "render_gl/state.h"
#include "render_gl/targets.h"

using namespace pglfn;

// Carries out guest texture copies, halving transfers and screen transfers on GL textures, and
// brings guest memory up to date later. Copies and halvings fill copy records and start a read
// into a pixel buffer, which becomes tiled guest bytes when the range is needed or the record
// moves to another address. A screen transfer blits a target into a presented screen and owes
// guest memory the frame buffer until the target's own write-back has landed. The transfer
// functions return 0 when they did not take the work. Screens are shared with the presenter under
// screens_mutex, while copy records have no lock.
PicaGlCopy pica_gl_copies[pica_gl_copy_limit];
PicaGlScreen pica_gl_screens[pica_gl_screen_limit];

namespace {

// The bottom screen is kept on its side, 240 wide and 320 high, which makes 307,200 bytes.
// pica_gl_screen_copy turns it upright.
constexpr u32 bottom_w = 240, bottom_h = 320, bottom_bytes = bottom_w * bottom_h * 4;

int no_copy = -1, no_565 = -1;  // the switches, -1 until read
u32 ring = 0;                   // the copy record reused next when all have textures

constexpr int dropped_line_limit = 20;
int dropped_lines = 0;

// Not recursive, so a holder must not call a function that takes it. pica_gl_screen_find and
// pica_gl_screen_fence take no lock themselves and count on the caller for it, through
// pica_gl_screens_lock.
std::mutex screens_mutex;
void* presenter_fence = nullptr;  // the presenter's, after it sampled the screens

// One read of the bottom screen on its way from the GPU. The buffer is kept for the next use and
// the fence tells when its bytes have arrived.
struct BottomSlot {
    u32 pixel_buffer;
    void* fence;
    u32 address;
    u32 pending;
};
// Used in turn, so a transfer waits only if the read begun four bottom transfers earlier is still
// unfinished.
BottomSlot bottom_slots[4];
u32 bottom_next = 0;
u32 bottom_texture = 0;
// A finished bottom picture in ordinary memory. A higher sequence means a newer one.
struct BottomPicture {
    u8 px[bottom_bytes];
    u32 sequence;  // 0: empty
    u32 address;
};
BottomPicture bottom_pictures[2];
u32 bottom_sequence = 0;

bool switch_on(int* cached, const char* name) {
    // Being set is what counts: even a value of 0 turns the switch on.
    if (*cached < 0) *cached = plat::env_get(name) != nullptr;
    return *cached != 0;
}

// The renderer's own thread is taken to have the context. Other threads ask the host, and a host
// without that call is taken to have one current.
bool context_current() {
    if (plat::thread_id() == pgl.thread) return true;
    return !pgl.host.has_context || pgl.host.has_context() != 0;
}

// The flush bit sends the fence to the GPU, without which the wait might not end before its limit.
// A timeout and an error both give false.
bool wait_fence(void* fence) {
    const GLenum r = glClientWaitSync(static_cast<GLsync>(fence), GL_SYNC_FLUSH_COMMANDS_BIT, pica_gl_fence_limit_ns);
    return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
}

void delete_fence(void** fence) {
    // GL may be called only with a current context. The handle is cleared in either case, so it
    // cannot be used again.
    if (*fence && context_current()) glDeleteSync(static_cast<GLsync>(*fence));
    *fence = nullptr;
}

bool overlaps(const PicaGlCopy& c, u32 start, u64 end) {
    // Both ranges leave out their end, so a record of 0x100 bytes at 0x1000 does not overlap a
    // range starting at 0x1100. The sums are 64-bit so that they cannot wrap.
    return c.address < end && start < u64(c.address) + c.bytes;
}

void drop_overlapping(u32 start, u64 end, const PicaGlCopy* keep) {
    // Only the match is given up. The GL texture stays, and pica_gl_copy_slot can hand the record
    // out again.
    for (PicaGlCopy& c : pica_gl_copies)
        if (&c != keep && c.valid && overlaps(c, start, end)) c.valid = 0;
}

void delete_textures(PicaGlCopy* c) {
    pica_gl_texture_delete(&c->texture);
    pica_gl_texture_delete(&c->low_texture);
}

// The record's texture of w x h (at the scale), kept when it has one.
void copy_texture(PicaGlCopy* c, u32 w, u32 h, bool clear) {
    if (c->texture && c->width == w && c->height == h) return;
    delete_textures(c);
    const u32 s = u32(pica_gl_tt.scale);
    c->texture = pica_gl_texture_new(w * s, h * s, 0);
    c->width = w, c->height = h;
    // Needed where the blit that follows does not cover the whole texture, since new storage has
    // no defined contents.
    if (clear) {
        pica_gl_fbo_bind(pica_gl_fbo_find(c->texture, 0));
        pica_gl_state_for_clear();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
}

// Stores one RGBA8 pixel in a guest colour format.
void store_pixel(u32 format, const u8* p, u8* o) {
    const u32 r = p[0], g = p[1], b = p[2], a = p[3];
    u32 v = 0;
    // Formats 0 and 1 are stored with their channels in reverse byte order, the others as 16 bits
    // with the low byte first. In format 3, red 255, green 128 and blue 0 give 0xF800 | 0x0400 =
    // 0xFC00, stored as 00 FC.
    switch (format) {
    case 0: o[0] = u8(a), o[1] = u8(b), o[2] = u8(g), o[3] = u8(r); return;
    case 1: o[0] = u8(b), o[1] = u8(g), o[2] = u8(r); return;
    case 2: v = (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | (a >> 7); break;
    case 3: v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3); break;
    default: v = (r >> 4) << 12 | (g >> 4) << 8 | (b & 0xF0) | (a >> 4); break;
    }
    o[0] = u8(v), o[1] = u8(v >> 8);
}

// Takes the guest bytes as they are now for the record's reference. This runs when a copy is made
// and again after its read-back, whose writes would otherwise look like a change by the guest and
// end the record.
void stamp(PicaGlCopy* c) {
    c->hash = pica_gl_mem_hash(c->address, c->bytes);
    c->generation = pica_gl_generation();
}

// The copy's hash compared once per generation: false (the record invalid)
// when its guest bytes changed.
bool still_same(PicaGlCopy* c) {
    if (c->generation == pica_gl_generation()) return true;
    c->generation = pica_gl_generation();
    if (pica_gl_mem_hash(c->address, c->bytes) == c->hash) return true;
    c->valid = 0;
    return false;
}

void finish_bottom_if_pending(u32 i, bool wait) {
    BottomSlot& b = bottom_slots[i];
    if (!b.pending || !b.fence || !context_current()) return;
    if (wait) {
        // The result is not needed: on a timeout the mapping in pica_gl_bottom_readback_finish
        // still waits for the read.
        wait_fence(b.fence);
    } else {
        GLint status = GL_UNSIGNALED;
        // Asks without blocking, and an unfinished read is left for a later call.
        glGetSynciv(static_cast<GLsync>(b.fence), GL_SYNC_STATUS, 1, nullptr, &status);
        if (status != GL_SIGNALED) return;
    }
    pica_gl_bottom_readback_finish(i);
}

// Makes an owed frame buffer (the presented-screens lock held).
void pay(PicaGlScreen* p) {
    // The generation passed on is that of the transfer, not of this moment, as the payment may
    // come much later.
    p->owed = 0;
    gx_transfer_owed(p->from, p->from_height, p->address, p->width, p->height, p->flags, p->generation);
}

}  // namespace

PicaGlCopy* pica_gl_copy_slot(u32 dst, const PicaGlCopy* skip) {
    // A record already at this address comes first, as it may have the right size, then an unused
    // one, then the next in the ring. skip is the source of a halving and must not be overwritten
    // by its own result.
    PicaGlCopy* chosen = nullptr;
    for (PicaGlCopy& c : pica_gl_copies)
        if (!chosen && &c != skip && c.texture && c.address == dst) chosen = &c;
    for (PicaGlCopy& c : pica_gl_copies)
        if (!chosen && &c != skip && !c.texture) chosen = &c;
    for (u32 k = 0; k < pica_gl_copy_limit && !chosen; k++) {
        PicaGlCopy* c = &pica_gl_copies[ring++ % pica_gl_copy_limit];
        if (c != skip) chosen = c;
    }
    // The record is about to lose its address and buffer, so pixels still owed to another address
    // are written out first. For the same address they are left, because the new copy replaces
    // them.
    if (chosen && chosen->read_back_pending && chosen->address != dst && context_current())
        pica_gl_copy_finish_readback(chosen);
    return chosen;
}

void pica_gl_copy_start_readback(PicaGlCopy* c) {
    const u32 s = u32(pica_gl_tt.scale), w = c->width, h = c->height;
    u32 from = c->texture;
    // Guest memory holds unscaled pixels, so an enlarged texture is first brought down to its
    // guest size.
    if (s > 1) {
        if (!c->low_texture) c->low_texture = pica_gl_texture_new(w, h, 0);
        pica_gl_blit(c->texture, 0, i32(w * s), i32(h * s), c->low_texture, 0, i32(w), i32(h), GL_LINEAR);
        from = c->low_texture;
    }
    const GLsizeiptr size = GLsizeiptr(u64(w) * h * 4);
    // Sized afresh each time (the record's size may have changed).
    if (!c->pixel_buffer) glGenBuffers(1, &c->pixel_buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, c->pixel_buffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, size, nullptr, GL_STREAM_READ);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_fbo_find(from, 0));
    // The framebuffer was bound directly, so the remembered binding no longer holds.
    pica_gl_fbo_forget_bound();
    // With a pack buffer bound the null pointer is offset 0 in it, and the call returns without
    // waiting for the pixels. The buffer is unbound right after, or later reads to memory would
    // land in it.
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // A fence from an earlier read would say nothing about this one, so it is replaced.
    delete_fence(&c->fence);
    c->fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    c->read_back_pending = 1;
}

void pica_gl_copy_finish_readback(PicaGlCopy* c) {
    // Cleared before the wait, so a read that times out is given up and not waited for at each
    // later use.
    c->read_back_pending = 0;
    if (c->fence) {
        const bool done = wait_fence(c->fence);
        delete_fence(&c->fence);
        if (!done) {
            if (dropped_lines < dropped_line_limit)
                pica_printf("pica_gl: copy %08x not read back in 5 s: not written back%s\n", c->address,
                            ++dropped_lines == dropped_line_limit ? " (no more of these)" : "");
            return;
        }
    }
    if (!c->pixel_buffer) return;
    const u32 w = c->width, h = c->height, bpp = pica_gl_target_bpp(c->format, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, c->pixel_buffer);
    const auto* in =
        static_cast<const u8*>(glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(u64(w) * h * 4), GL_MAP_READ_BIT));
    u8* guest = in ? guest_mem_range(c->address, c->bytes) : nullptr;
    if (guest) {
        // Limited to the part that was copied. The padding to the right and below is blank in the
        // texture and must not overwrite guest bytes.
        const u32 rows = std::min(c->region_height, h), cols = std::min(c->region_width, w);
        for (u32 y = 0; y < rows; y++) {
            // GL rows run from the bottom up, so guest row 0 is the last GL row. For a picture of
            // 96 rows in a texture of 128, guest rows 0 to 95 come from GL rows 127 down to 32,
            // where pica_gl_texture_copy put them.
            const u8* row = in + u64(h - 1 - y) * w * 4;
            for (u32 x = 0; x < cols; x++) {
                const u32 at = pica_gl_tiled_offset(x, y, w, bpp);
                // The texture can be taller than the copied bytes reach, so offsets past the
                // record's end are skipped.
                if (u64(at) + bpp > c->bytes) continue;
                store_pixel(c->format, row + x * 4, guest + at);
            }
        }
    }
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (guest) {
        guest_mem_mark_written(c->address, u32(std::min<u64>(u64(c->address) + c->bytes, 0xFFFFFFFFull)));
        stamp(c);
    }
}

int pica_gl_texture_copy(u32 src, u32 dst, u32 size, u32 in_dim, u32 out_dim) {
    if (!pica_gl_on_gx_thread() || switch_on(&no_copy, "VXN_VK_NO_GPUCOPY")) return 0;
    // Done before the copy is matched, since the destination is overwritten even when this
    // function returns 0.
    drop_overlapping(dst, u64(dst) + size, nullptr);
    PicaGlTargetTable& tt = pica_gl_tt;
    PicaGlTarget* t = nullptr;
    for (u32 i = 0; i < tt.count && !t; i++) {
        PicaGlTarget& c = tt.t[i];
        // The copy must take in the target exactly, from its first byte and with its full size.
        // Parts of a target are not handled.
        if (!c.depth && !c.alias && c.texture && c.address == src && c.hash_valid && pica_gl_target_bytes(&c) == size)
            t = &c;
    }
    if (!t) return 0;
    // u is the bytes of one strip of 8 pixel rows, the unit in which tiled memory runs. The
    // dimension words count in 16 bytes, with the line length in the low half and the gap after it
    // in the high half. The source must have no gap and both lines must be one strip long.
    const u32 bpp = pica_gl_target_bpp(t->format, 0), u = bpp * t->width * 8;
    const u32 stride = u + (out_dim >> 16) * 16;
    if ((in_dim & 0xFFFF) * 16 != u || (in_dim >> 16) != 0 || (out_dim & 0xFFFF) * 16 != u || stride % (bpp * 8))
        return 0;
    // The gap becomes extra width. A 240-wide target of 4 bytes has u = 7,680, and a gap of 32
    // units makes the stride 8,192 and the width 256. The height is rounded up to a power of two,
    // so 400 becomes 512, giving sides a later texture lookup can match.
    const u32 v = stride / (bpp * 8);
    u32 b = 8;
    while (b < t->height) b *= 2;
    // Draws still waiting in the list have to reach the target before it is read.
    if (tt.drawn) pica_gl_end_list();
    PicaGlCopy* c = pica_gl_copy_slot(dst, nullptr);
    if (!c) return 0;
    copy_texture(c, v, b, true);
    const i32 s = tt.scale;
    // The picture goes to the top GL rows, which hold the first guest rows. The size is unchanged,
    // so nearest sampling keeps the texels exact.
    pica_gl_blit(t->texture, 0, i32(t->width) * s, i32(t->height) * s, c->texture, i32(b - t->height) * s,
                 i32(t->width) * s, i32(b) * s, GL_NEAREST);
    c->address = dst;
    c->format = t->format;
    // Covers the strips copied, gaps included, but not the rows added by rounding up the height.
    c->bytes = stride * (t->height / 8);
    c->valid = 1;
    c->region_width = t->width, c->region_height = t->height;
    pica_gl_copy_start_readback(c);
    glFlush();
    stamp(c);
    return 1;
}

int pica_gl_display_transfer(u32 src, u32 dst, u32 in_dim, u32 out_dim, u32 flags) {
    if (!pica_gl_on_gx_thread() || switch_on(&no_copy, "VXN_VK_NO_GPUCOPY")) return 0;
    const u32 in_w = in_dim & 0xFFFF, in_h = in_dim >> 16, out_w = out_dim & 0xFFFF, out_h = out_dim >> 16;
    // The flags are compared under a mask, so bits outside it do not matter. out_dim holds the
    // size before halving: 512x256 in both words makes a 256x128 result.
    if ((flags & 0x3007723u) != 0x2000020u || (out_w & 0xFFFE) != in_w || (out_h >> 1) * 2 != in_h) return 0;
    const u32 w = out_w >> 1, h = out_h >> 1;
    PicaGlCopy* from = nullptr;
    for (PicaGlCopy& c : pica_gl_copies)
        if (c.valid && c.texture && c.address == src && c.width == in_w && c.height == in_h && c.format == 0) from = &c;
    // The source record must still agree with guest memory, or the result would be made from an
    // old picture.
    if (!from || !still_same(from)) return 0;
    // The source is kept valid even where the destination overlaps it.
    drop_overlapping(dst, u64(dst) + u64(w) * h * 4, from);
    PicaGlCopy* c = pica_gl_copy_slot(dst, from);
    if (!c || w == 0 || h == 0) return 0;
    copy_texture(c, w, h, false);
    const i32 s = pica_gl_tt.scale;
    // At exactly half size a linear sample falls between four texels and averages them.
    pica_gl_blit(from->texture, 0, i32(in_w) * s, i32(in_h) * s, c->texture, 0, i32(w) * s, i32(h) * s, GL_LINEAR);
    c->address = dst;
    c->format = 0;
    c->bytes = w * h * 4;
    c->valid = 1;
    c->region_width = w, c->region_height = h;
    pica_gl_copy_start_readback(c);
    glFlush();
    stamp(c);
    return 1;
}

void pica_gl_copies_writeback_range(u32 start, u32 end) {
    if (!context_current()) return;
    for (PicaGlCopy& c : pica_gl_copies)
        if (c.read_back_pending && overlaps(c, start, end)) pica_gl_copy_finish_readback(&c);
}

void pica_gl_copies_drop_inside(u32 start, u32 end) {
    for (PicaGlCopy& c : pica_gl_copies) {
        // A record only partly inside still owes bytes outside the range, so its read-back stays.
        // The texture remains valid in either case.
        if (!c.read_back_pending || c.address < start || u64(c.address) + c.bytes > end) continue;
        c.read_back_pending = 0;
        delete_fence(&c.fence);
    }
}

void pica_gl_copies_reset() {
    for (PicaGlCopy& c : pica_gl_copies) {
        delete_textures(&c);
        delete_fence(&c.fence);
        if (c.pixel_buffer) glDeleteBuffers(1, &c.pixel_buffer);
        c = PicaGlCopy{};
    }
    ring = 0;
}

u32 pica_gl_texture_from_copy(u32 address, u32 width, u32 height, u32 format) {
    for (PicaGlCopy& c : pica_gl_copies) {
        if (!c.valid || !c.texture || c.address != address || c.width != width || c.height != height ||
            c.format != format)
            continue;
        // The first record that fits decides. If its guest bytes have changed, the result is 0 and
        // the caller goes on to guest memory.
        return still_same(&c) ? c.texture : 0;
    }
    return 0;
}

// ---- Presented screens

int pica_gl_screen_transfer(u32 src, u32 dst, u32 in_dim, u32 out_dim, u32 flags) {
    const u32 in_w = in_dim & 0xFFFF, in_h = in_dim >> 16, out_w = out_dim & 0xFFFF, out_h = out_dim >> 16;
    const u32 o = (flags >> 12) & 7, i = (flags >> 8) & 7;
    static constexpr u32 out_bytes[8] = {4, 3, 2, 2, 2, 4, 4, 4};
    const u64 end = u64(dst) + u64(out_h) * out_w * out_bytes[o];
    // Runs whether or not the transfer is taken, as the old picture at this address is out of
    // date. It takes and releases screens_mutex, so it must come before the lock below.
    pica_gl_screens_invalidate(dst, u32(std::min<u64>(end, 0xFFFFFFFFull)));
    if (!pica_gl_on_gx_thread()) return 0;
    const bool accepted = (i == 0 && o == 1) || (i == 0 && o == 2 && in_h == out_h) ||
                          (i == 2 && o == 2 && in_h == out_h && !switch_on(&no_565, "VXN_VK_NO_565_SCAN"));
    PicaGlTargetTable& tt = pica_gl_tt;
    if (!accepted || (flags & 0x300000Bu) || in_w != out_w || in_h < out_h || out_h == 0 || tt.count == 0) return 0;
    // Transfers and targets number their formats differently: transfer format 2 is target format
    // 3, the 5-6-5 layout of store_pixel. The accepted test leaves i at 0 or 2, within the table.
    static constexpr u32 colour_of[5] = {0, 1, 3, 2, 4};
    PicaGlTarget* t = nullptr;
    for (u32 k = 0; k < tt.count; k++) {
        PicaGlTarget& c = tt.t[k];
        if (c.depth || c.alias || !c.texture || c.address != src || c.width != in_w || c.format != colour_of[i] ||
            !c.hash_valid || c.height < out_h || c.height > in_h)
            continue;
        // Several targets can share the address and width, and the one used last holds the newest
        // picture.
        if (!t || c.use_stamp > t->use_stamp) t = &c;
    }
    if (!t) return 0;
    if (tt.drawn) pica_gl_end_list();
    const u32 s = u32(tt.scale);
    std::lock_guard<std::mutex> lock(screens_mutex);
    // A screen of the same address and size is reused, else an empty one is taken. With neither,
    // the transfer is not handled.
    PicaGlScreen* r = nullptr;
    for (PicaGlScreen& p : pica_gl_screens)
        if (!r && p.texture && p.address == dst && p.width == out_w && p.height == out_h) r = &p;
    for (PicaGlScreen& p : pica_gl_screens)
        if (!r && !p.texture) r = &p;
    if (!r) return 0;
    if (!r->texture || r->scaled_width != out_w * s || r->scaled_height != out_h * s) {
        pica_gl_texture_delete(&r->texture);
        r->texture = pica_gl_texture_new(out_w * s, out_h * s, 0);
        r->address = dst, r->width = out_w, r->height = out_h;
        r->scaled_width = out_w * s, r->scaled_height = out_h * s;
        r->end = u32(std::min<u64>(end, 0xFFFFFFFFull));
    }
    if (presenter_fence) {
        // The GPU waits here, not this thread, so the blit cannot overwrite a picture the
        // presenter is still sampling.
        glWaitSync(static_cast<GLsync>(presenter_fence), 0, GL_TIMEOUT_IGNORED);
        delete_fence(&presenter_fence);
    }
    // The first guest rows are at the top in GL, so spare rows are skipped at the bottom. A target
    // of 336 rows shown as 320 at scale 2 starts at row 32.
    const i32 y0 = i32((t->height - out_h) * s);
    pica_gl_blit(t->texture, y0, i32(r->scaled_width), i32(r->scaled_height) + y0, r->texture, 0, i32(r->scaled_width),
                 i32(r->scaled_height), GL_NEAREST);
    delete_fence(&r->fence);
    r->fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // The word is 320 in the high half and 240 in the low half, the size of the bottom screen.
    if (out_dim == 0x014000F0u && in_h > out_h) {
        const u32 k = bottom_next++ % 4;
        BottomSlot& b = bottom_slots[k];
        // The slot's buffer is about to be reused, so an older picture still in it is collected
        // first.
        finish_bottom_if_pending(k, true);
        if (!bottom_texture) bottom_texture = pica_gl_texture_new(bottom_w, bottom_h, 0);
        pica_gl_blit(r->texture, 0, i32(r->scaled_width), i32(r->scaled_height), bottom_texture, 0, i32(bottom_w),
                     i32(bottom_h), GL_LINEAR);
        if (!b.pixel_buffer) {
            glGenBuffers(1, &b.pixel_buffer);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, b.pixel_buffer);
            glBufferData(GL_PIXEL_PACK_BUFFER, bottom_bytes, nullptr, GL_STREAM_READ);
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, b.pixel_buffer);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_fbo_find(bottom_texture, 0));
        pica_gl_fbo_forget_bound();
        glReadPixels(0, 0, bottom_w, bottom_h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        delete_fence(&b.fence);
        b.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        b.address = dst;
        b.pending = 1;
    }
    // Another context can wait on these fences only once they have been flushed here.
    glFlush();
    r->valid = 1;
    // The frame buffer's guest bytes: now when guest memory holds the
    // target's picture, else once its write-back lands.
    r->from = src, r->from_height = in_h, r->flags = flags, r->generation = guest_mem_generation();
    r->owed = 1;
    if (!pica_gl_read_back_flag(t).load()) pay(r);
    return 1;
}

void pica_gl_bottom_readback_finish(u32 slot) {
    BottomSlot& b = bottom_slots[slot % 4];
    delete_fence(&b.fence);
    b.pending = 0;
    BottomPicture* to = nullptr;
    for (BottomPicture& p : bottom_pictures)
        if (!to && p.sequence && p.address == b.address) to = &p;
    // With no picture of this address the older one is overwritten. An empty one has sequence 0
    // and so goes first.
    if (!to) to = bottom_pictures[1].sequence < bottom_pictures[0].sequence ? &bottom_pictures[1] : &bottom_pictures[0];
    glBindBuffer(GL_PIXEL_PACK_BUFFER, b.pixel_buffer);
    const void* in = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, bottom_bytes, GL_MAP_READ_BIT);
    // If the mapping fails, the picture keeps its earlier contents and sequence.
    if (in) {
        std::memcpy(to->px, in, bottom_bytes);
        to->address = b.address;
        to->sequence = ++bottom_sequence;
    }
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

void pica_gl_screens_invalidate(u32 start, u32 end) {
    std::lock_guard<std::mutex> lock(screens_mutex);
    for (PicaGlScreen& p : pica_gl_screens)
        if (start < p.end && p.address < end) p.valid = p.owed = 0;  // newer bytes are on their way
}

void pica_gl_screens_target_written(u32 target_address) {
    std::lock_guard<std::mutex> lock(screens_mutex);
    // Several screens can be owed from one target, and all are made here. The caller must not hold
    // the lock.
    for (PicaGlScreen& p : pica_gl_screens)
        if (p.owed && p.from == target_address) pay(&p);
}

void pica_gl_screens_pay(u32 start, u32 end) {
    // The addresses are gathered under the lock but written back after it is released, because a
    // finished write-back reaches pica_gl_screens_target_written, which takes the same lock.
    u32 sources[pica_gl_screen_limit];
    u32 n = 0;
    {
        std::lock_guard<std::mutex> lock(screens_mutex);
        for (const PicaGlScreen& p : pica_gl_screens)
            if (p.owed && start < p.end && p.address < end) sources[n++] = p.from;
    }
    // Each finished write-back makes the frame buffers owed from it.
    for (u32 k = 0; k < n; k++) pica_gl_writeback_range(sources[k], sources[k] + 1, nullptr);
}

void pica_gl_screens_lock(int lock) {
    if (lock)
        screens_mutex.lock();
    else
        screens_mutex.unlock();
}

int pica_gl_screen_find(u32 address, u32* texture, int* width, int* height, void** fence) {
    for (const PicaGlScreen& p : pica_gl_screens) {
        // The texture and fence remain this code's own and can be replaced by the next transfer,
        // so they may be used only while the caller holds the lock.
        if (!p.valid || p.address != address) continue;
        if (texture) *texture = p.texture;
        if (width) *width = int(p.scaled_width);
        if (height) *height = int(p.scaled_height);
        if (fence) *fence = p.fence;
        return 1;
    }
    return 0;
}

void pica_gl_screen_fence(void* fence) {
    // Takes over the presenter's fence and deletes the one before it.
    delete_fence(&presenter_fence);
    presenter_fence = fence;
}

int pica_gl_screen_copy(unsigned address, unsigned char* out) {
    if (!pica_gl_active() || !out) return 0;
    std::lock_guard<std::mutex> lock(screens_mutex);
    // Collects the reads that have finished and waits for none, so the picture may be a little
    // behind.
    for (u32 k = 0; k < 4; k++) finish_bottom_if_pending(k, false);
    const BottomPicture* from = nullptr;
    for (const BottomPicture& p : bottom_pictures)
        if (!from && p.sequence && p.address == address) from = &p;
    // With nothing for this address, the newest picture of any address is given instead.
    if (!from) {
        for (const BottomPicture& p : bottom_pictures)
            if (p.sequence && (!from || p.sequence > from->sequence)) from = &p;
    }
    if (!from) return 0;
    for (u32 y = 0; y < bottom_w; y++) {
        for (u32 x = 0; x < bottom_h; x++) {
            // Turns the sideways picture into 320 wide by 240 high. The first output pixel comes
            // from row 319, column 239, and a step to the right goes one stored row down. Alpha is
            // set to 255.
            const u8* p = from->px + (u64(bottom_h - 1 - x) * bottom_w + (bottom_w - 1 - y)) * 4;
            u8* o = out + (u64(y) * bottom_h + x) * 4;
            o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = 255;
        }
    }
    return 1;
}

void pica_gl_screens_reset() {
    std::lock_guard<std::mutex> lock(screens_mutex);
    for (PicaGlScreen& p : pica_gl_screens) {
        pica_gl_texture_delete(&p.texture);
        delete_fence(&p.fence);
        p = PicaGlScreen{};
    }
    delete_fence(&presenter_fence);
    for (BottomSlot& b : bottom_slots) {
        delete_fence(&b.fence);
        if (b.pixel_buffer && context_current()) glDeleteBuffers(1, &b.pixel_buffer);
        b = BottomSlot{};
    }
    pica_gl_texture_delete(&bottom_texture);
    // A sequence of 0 is enough to mark a picture as empty, so the pixels need no clearing.
    for (BottomPicture& p : bottom_pictures) p.sequence = 0, p.address = 0;
    bottom_next = 0;
}

void pica_gl_transfers_forget_switches() {
    // At -1 the environment is read again at the next use.
    no_copy = -1;
    no_565 = -1;
}
