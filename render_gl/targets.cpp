// Render targets: the table with its lookup and eviction, the content hash,
// bringing a target in step with guest memory (clear or upload), fills, the
// binding of a draw's targets, the change of scale, and the lookup of a
// draw's texture among the targets drawn in the batch.
#include "render_gl/targets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/tiles.h"
#include "guest/cpu/guest_mem.h"
#include "platform/thread.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/transfers.h"

using namespace pglfn;

// Keeps guest colour and depth buffers as GL textures in a fixed table and decides when their
// contents must come from guest memory again. pica_gl_targets_bind turns registers into a
// selection, pica_gl_targets_select finds or makes the two targets, and pica_gl_target_prepare
// compares a hash of guest memory with the stored one, then clears, uploads or leaves the texture.
// pica_gl_targets_drawn must follow a draw: its batch stamp guards a target against eviction and
// lets pica_gl_texture_from_target find it. They share pica_gl_tt, whose generation limits the
// hash check to once per target and generation.
PicaGlTargetTable pica_gl_tt{{}, 0, nullptr, nullptr, 0, 1, 1, 0, 1, nullptr, 0};
PicaGlCounts pica_gl_counts;

namespace {

constexpr u64 hash_prime = 0x100000001B3ull;

inline u64 load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;  // the hosts are little-endian
}

inline u64 mix(u64 x, u64 w) {
    x = (x ^ w) * hash_prime;
    return x ^ (x >> 29);
}

}  // namespace

// Contents are lost when the buffer grows and earlier pointers become invalid, so callers must
// fetch the pointer each time. A quarter is added to spare repeated growth: 1000 bytes allocate
// 1250. After a failure the capacity is 0 and the next call tries again.
u8* pica_gl_scratch(size_t n) {
    PicaGlTargetTable& tt = pica_gl_tt;
    if (tt.scratch_capacity >= n && tt.scratch) return tt.scratch;
    std::free(tt.scratch);
    const size_t want = n + n / 4;
    tt.scratch = static_cast<u8*>(std::malloc(want));
    tt.scratch_capacity = tt.scratch ? want : 0;
    return tt.scratch;
}

namespace {

// A memory address register's value (x 8) as a guest address: VRAM and
// FCRAM only, else 0.
u32 guest_address(u32 reg) {
    return pica_pa_to_va((reg * 8) & 0x7FFFFFF8u);
}

// The renderer thread counts as having the context; on another thread the host is asked, and a
// host without the callback counts as yes.
bool context_current() {
    if (plat::thread_id() == pgl.thread) return true;
    return !pgl.host.has_context || pgl.host.has_context() != 0;
}

// Without a context the buffer and fence are forgotten, not deleted. The read-back flag is cleared
// either way, as nothing is left to read from.
void delete_objects(PicaGlTarget* t, bool with_context) {
    if (with_context) {
        pica_gl_texture_delete(&t->texture);
        pica_gl_texture_delete(&t->low_texture);
        if (t->pixel_buffer) glDeleteBuffers(1, &t->pixel_buffer);
        if (t->fence) glDeleteSync(static_cast<GLsync>(t->fence));
    }
    t->pixel_buffer = 0;
    t->fence = nullptr;
    pica_gl_read_back_flag(t).store(0);
}

void make_texture(PicaGlTarget* t) {
    const u32 s = static_cast<u32>(pica_gl_tt.scale);
    t->texture = pica_gl_texture_new(t->width * s, t->height * s, t->depth ? 1 : 0);
}

}  // namespace

u32 pica_gl_generation() {
    return pica_gl_tt.generation;
}

u32 pica_gl_target_bpp(u32 format, u32 depth) {
    if (depth) {
        static const u32 bpp[4] = {2, 3, 3, 4};
        return bpp[format & 3];
    }
    static const u32 bpp[5] = {4, 3, 2, 2, 2};
    return format < 5 ? bpp[format] : 4;
}

u64 pica_gl_target_bytes(const PicaGlTarget* t) {
    return u64(t->width) * t->height * pica_gl_target_bpp(t->format, t->depth);
}

u32 pica_gl_tiled_offset(u32 x, u32 y, u32 width, u32 bpp) {
    return u32(pica_tiled_index(x, y, width) * bpp);
}

// Four chains each take 8 of every 32 bytes and are joined at the end; leftover bytes go in
// singly, so 70 bytes are 2 blocks and 6 bytes. For a range that is not guest memory the result
// depends on the length alone.
u64 pica_gl_mem_hash(u32 address, u32 length) {
    u64 h = length ^ 0x9E3779B97F4A7C15ull;
    const u8* p = guest_mem_range(address, length);
    if (!p) return h;
    u64 l1 = 0x27D4EB2F165667C5ull, l2 = 0x165667B19E3779F9ull, l3 = 0xC2B2AE3D27D4EB4Full;
    const u32 blocks = length / 32;
    for (u32 b = 0; b < blocks; b++, p += 32) {
        h = mix(h, load64(p));
        l3 = mix(l3, load64(p + 8));
        l2 = mix(l2, load64(p + 16));
        l1 = mix(l1, load64(p + 24));
    }
    h ^= (l3 * 0x9E3779B97F4A7C15ull) ^ (l2 * 0xC2B2AE3D27D4EB4Full) ^ (l1 * 0x165667B19E3779F9ull);
    for (u32 i = blocks * 32; i < length; i++, p++) h = (h ^ *p) * hash_prime;
    return h;
}

// Narrow channels are stretched to the full range: a 5-bit 16 gives 16 * 255 / 31 = 131, a 4-bit
// 15 gives 15 * 17 = 255. Formats without alpha come out opaque.
void pica_gl_pixel_to_rgba8(u32 format, const u8* b, u8 out[4]) {
    const u32 v = u32(b[0]) | u32(b[1]) << 8;
    switch (format) {
    case 0: out[0] = b[3], out[1] = b[2], out[2] = b[1], out[3] = b[0]; return;
    case 1: out[0] = b[2], out[1] = b[1], out[2] = b[0], out[3] = 255; return;
    case 2:
        out[0] = u8((v >> 11) * 255 / 31), out[1] = u8(((v >> 6) & 31) * 255 / 31);
        out[2] = u8(((v >> 1) & 31) * 255 / 31), out[3] = (v & 1) ? 255 : 0;
        return;
    case 3:
        out[0] = u8((v >> 11) * 255 / 31), out[1] = u8(((v >> 5) & 63) * 255 / 63);
        out[2] = u8((v & 31) * 255 / 31), out[3] = 255;
        return;
    default:
        out[0] = u8((v >> 12) * 17), out[1] = u8(((v >> 8) & 15) * 17);
        out[2] = u8(((v >> 4) & 15) * 17), out[3] = u8((v & 15) * 17);
        return;
    }
}

PicaGlTarget* pica_gl_target_get(u32 address, u32 width, u32 height, u32 format, u32 depth) {
    PicaGlTargetTable& tt = pica_gl_tt;
    // Aliases are passed over: their pixels are a copy of part of another target, made by
    // depth_target.
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        if (t.address == address && t.width == width && t.height == height && t.format == format && t.depth == depth &&
            !t.alias)
            return &t;
    }
    PicaGlTarget* t = nullptr;
    if (tt.count < pica_gl_target_limit) {
        t = &tt.t[tt.count++];
    } else {
        for (u32 i = 0; i < pica_gl_target_limit; i++) {
            PicaGlTarget& c = tt.t[i];
            // A target selected now or drawn in this batch must keep its texture; of the rest, the
            // one selected longest ago goes. With none left the caller gets null.
            if (&c == tt.colour || &c == tt.depth || c.drawn_batch == tt.batch) continue;
            if (!t || c.selected_batch < t->selected_batch) t = &c;
        }
        if (!t) return nullptr;
        // The read-back is finished first, because delete_objects throws away its pixel buffer and
        // clears the flag.
        if (context_current() && pica_gl_read_back_flag(t).load()) pica_gl_target_finish_writeback(t);
        delete_objects(t, true);
    }
    *t = PicaGlTarget{};
    t->address = address, t->width = width, t->height = height, t->format = format, t->depth = depth;
    make_texture(t);
    return t;
}

void pica_gl_target_upload(PicaGlTarget* t) {
    const double start = pgl.profiling ? pica_gl_now_ms() : 0;
    const u32 s = static_cast<u32>(pica_gl_tt.scale), w = t->width, h = t->height;
    const u32 sw = w * s, sh = h * s, bpp = pica_gl_target_bpp(t->format, t->depth);
    const u64 bytes = pica_gl_target_bytes(t);
    const u8* guest = guest_mem_range(t->address, bytes);
    const size_t texel = t->depth ? 8 : 4;
    u8* out = guest ? pica_gl_scratch(size_t(sw) * sh * texel) : nullptr;
    // Texture and hash stay unchanged when the range is not guest memory or the scratch cannot
    // grow.
    if (!out) return;
    // One GL row of guest pixels, then that row copied to the s - 1 rows above.
    for (u32 r = 0; r < h; r++) {
        u8* row = out + size_t(r) * s * sw * texel;
        // GL rows run from the bottom, guest rows from the top: with height 240, GL row 0 takes
        // guest row 239.
        const u32 y = h - 1 - r;
        for (u32 x = 0; x < w; x++) {
            const u8* p = guest + pica_gl_tiled_offset(x, y, w, bpp);
            u8 v[8];
            if (t->depth) {
                const u32 raw =
                    t->format == 0 ? u32(p[0]) | u32(p[1]) << 8 : u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16;
                const f32 d = t->format == 0 ? f32(raw) / 65535.0f : f32(raw) / 16777215.0f;
                const u32 stencil = t->format == 3 ? p[3] : 0;
                std::memcpy(v, &d, 4);
                std::memcpy(v + 4, &stencil, 4);
            } else {
                pica_gl_pixel_to_rgba8(t->format, p, v);
            }
            for (u32 k = 0; k < s; k++) std::memcpy(row + (size_t(x) * s + k) * texel, v, texel);
        }
        for (u32 k = 1; k < s; k++) std::memcpy(row + size_t(k) * sw * texel, row, size_t(sw) * texel);
    }
    pica_gl_active_unit(7);
    glBindTexture(GL_TEXTURE_2D, t->texture);
    if (t->depth)
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(sw), GLsizei(sh), GL_DEPTH_STENCIL,
                        GL_FLOAT_32_UNSIGNED_INT_24_8_REV, out);
    else
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(sw), GLsizei(sh), GL_RGBA, GL_UNSIGNED_BYTE, out);
    // Taken from the guest bytes just uploaded, so the next check finds a match unless that memory
    // changes.
    t->hash = pica_gl_mem_hash(t->address, u32(bytes));
    t->hash_valid = 1;
    pica_gl_counts.target_uploads.fetch_add(1, std::memory_order_relaxed);
    if (pgl.profiling) pica_gl_profile_add(pica_gl_prof_target_uploads, pica_gl_now_ms() - start);
}

void pica_gl_target_prepare(PicaGlTarget* t) {
    PicaGlTargetTable& tt = pica_gl_tt;
    // One check per generation: later calls within it return here without hashing.
    if (t->checked_generation == tt.generation) return;
    t->checked_generation = tt.generation;
    const u64 bytes = pica_gl_target_bytes(t);
    const u64 end = u64(t->address) + bytes;
    // Comes before the hash, which must see the memory after any write-back. The end is clamped
    // because a target near the top of the address space can reach past 32 bits.
    pica_gl_writeback_range(t->address, end > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(end), t);
    // On a match the texture stands, or a fill recorded by pica_gl_fill is carried out as a GL
    // clear. Memory written after the fill gives a mismatch, and the upload then replaces the
    // clear.
    if (t->hash_valid && pica_gl_mem_hash(t->address, u32(bytes)) == t->hash) {
        if (!t->clear_pending) return;
        t->clear_pending = 0;
        pica_gl_state_for_clear();
        if (t->depth) {
            glBindFramebuffer(GL_FRAMEBUFFER, pgl.draw_fbo);
            pica_gl_fbo_forget_bound();
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, t->texture, 0);
            glDrawBuffer(GL_NONE);
            glClearDepth(t->clear_depth);
            glClearStencil(t->clear_stencil);
            glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            // Detached again so that draw_fbo does not hold on to a texture that may be deleted
            // later.
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
        } else {
            pica_gl_fbo_bind(pica_gl_fbo_find(t->texture, 0));
            glClearColor(t->clear_colour[0] / 255.0f, t->clear_colour[1] / 255.0f, t->clear_colour[2] / 255.0f,
                         t->clear_colour[3] / 255.0f);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        return;
    }
    // Guest memory differs from what the texture was made from, so a pending read-back is dropped;
    // finishing it would overwrite the newer data.
    if (t->fence && context_current()) glDeleteSync(static_cast<GLsync>(t->fence));
    t->fence = nullptr;
    pica_gl_read_back_flag(t).store(0);
    pica_gl_target_upload(t);
    t->clear_pending = 0;
}

// Takes the clear value from the first pixel of each target, so guest memory must already hold the
// fill. The GL clear waits for pica_gl_target_prepare; storing the hash of the filled memory is
// what makes that check match and choose the clear.
void pica_gl_fill(u32 start, u32 end) {
    if (!pica_gl_active()) return;
    PicaGlTargetTable& tt = pica_gl_tt;
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        const u64 bytes = pica_gl_target_bytes(&t);
        // Filling 0x1000 to 0x5000 skips a target at 0x2000 with 0x4000 bytes, which ends at
        // 0x6000: one clear value cannot describe a partly filled target.
        if (t.address < start || u64(t.address) + bytes > end) continue;
        const u8* p = guest_mem_range(t.address, bytes);
        if (!p) continue;
        if (t.depth) {
            const u32 raw = t.format == 0 ? u32(p[0]) | u32(p[1]) << 8 : u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16;
            t.clear_depth = t.format == 0 ? f32(raw) / 65535.0f : f32(raw) / 16777215.0f;
            t.clear_stencil = t.format == 3 ? p[3] : 0;
        } else {
            pica_gl_pixel_to_rgba8(t.format, p, t.clear_colour);
        }
        t.clear_pending = 1;
        t.hash = pica_gl_mem_hash(t.address, u32(bytes));
        t.hash_valid = 1;
    }
}

// ---- Binding a draw's targets

void pica_gl_targets_rescale() {
    // Textures are sized by the scale, so all targets are dropped and made anew when next
    // selected. Pending read-backs are finished first, or the drawn pixels would be lost with the
    // textures.
    PicaGlTargetTable& tt = pica_gl_tt;
    if (pgl.scale == tt.scale) return;
    if (context_current())
        for (u32 i = 0; i < tt.count; i++)
            if (pica_gl_read_back_flag(&tt.t[i]).load()) pica_gl_target_finish_writeback(&tt.t[i]);
    for (u32 i = 0; i < tt.count; i++) delete_objects(&tt.t[i], true);
    tt.count = 0;
    tt.colour = tt.depth = nullptr;
    tt.drawn = 0;
    pica_gl_copies_reset();
    pica_gl_screens_reset();
    tt.scale = pgl.scale;
    pica_printf("pica_gl: 3D resolution %dx\n", tt.scale);
}

namespace {

// The depth target (not an alias) that holds this depth buffer as a
// tile-aligned part of itself, the most recently used of several.
PicaGlTarget* containing(u32 address, u32 width, u32 height, u32 format) {
    PicaGlTargetTable& tt = pica_gl_tt;
    const u32 bpp = pica_gl_target_bpp(format, 1);
    const u64 end = u64(address) + u64(width) * height * bpp;
    PicaGlTarget* best = nullptr;
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        if (!t.depth || t.alias || t.format != format || !t.texture) continue;
        if (!(t.width > width || t.height > height) || t.address >= address) continue;
        if (u64(t.address) + pica_gl_target_bytes(&t) < end || t.width % 8) continue;
        // A tile is 8 x 8 pixels, so 64 * bpp bytes: with 4 bytes a pixel a distance of 0x300 is 3
        // tiles, while 0x310 is refused.
        if ((address - t.address) % (bpp * 64)) continue;
        if (!best || t.use_stamp > best->use_stamp) best = &t;
    }
    return best;
}

// The alias's tiles blitted from the containing target: alias tile row r
// holds the container's tiles t0 + r * (w / 8) onwards in its row-major
// tile order, one blit per run within one of the container's tile rows.
void copy_tiles(PicaGlTarget* alias, const PicaGlTarget* from) {
    const u32 s = u32(pica_gl_tt.scale), bpp = pica_gl_target_bpp(from->format, 1);
    const u32 t0 = (alias->address - from->address) / (bpp * 64);
    const u32 cols = alias->width / 8, rows = alias->height / 8, W = from->width / 8, H = from->height;
    pica_gl_state_for_clear();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pgl.read_fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, from->texture, 0);
    glReadBuffer(GL_NONE);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, pgl.draw_fbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, alias->texture, 0);
    glDrawBuffer(GL_NONE);
    pica_gl_fbo_forget_bound();
    for (u32 r = 0; r < rows; r++) {
        for (u32 j = 0; j < cols;) {
            const u32 tile = t0 + r * cols + j;
            // With 32 container tiles a row, t0 at 30 and 8 alias tiles a row, the first row takes
            // a run of 2 (tiles 30 and 31), then one of 6 from tile 32.
            const u32 run = std::min(cols - j, W - tile % W);
            // Tile rows count from the top and GL from the bottom: with H 256 and scale 1, tile
            // row 1 starts at y 240.
            const i32 sx = i32((tile % W) * 8 * s), sy = i32((H - 8 * (tile / W) - 8) * s);
            const i32 dx = i32(j * 8 * s), dy = i32((alias->height - 8 - 8 * r) * s), len = i32(run * 8 * s);
            const i32 side = i32(8 * s);
            glBlitFramebuffer(sx, sy, sx + len, sy + side, dx, dy, dx + len, dy + side,
                              GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
            pica_gl_alias_blits++;
            j += run;
        }
    }
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
}

// A draw's depth target: an alias over part of a larger depth target when
// one holds the buffer, else the ordinary one.
PicaGlTarget* depth_target(u32 address, u32 width, u32 height, u32 format) {
    PicaGlTargetTable& tt = pica_gl_tt;
    if (width % 8 || height % 8 || !containing(address, width, height, format))
        return pica_gl_target_get(address, width, height, format, 1);
    PicaGlTarget* alias = nullptr;
    // Matched by size and format, not by address: one alias can serve different parts in turn,
    // since its pixels are copied again on each call.
    for (u32 i = 0; i < tt.count && !alias; i++) {
        PicaGlTarget& t = tt.t[i];
        if (t.depth && t.alias && t.width == width && t.height == height && t.format == format) alias = &t;
    }
    if (!alias) {
        alias = pica_gl_target_get(address, width, height, format, 1);
        if (!alias) return pica_gl_target_get(address, width, height, format, 1);
        alias->alias = 1;
    }
    // Making the alias may have evicted the container.
    PicaGlTarget* from = containing(address, width, height, format);
    // The alias flag hides the entry from pica_gl_target_get, so this finds or makes an ordinary
    // target.
    if (!from) return pica_gl_target_get(address, width, height, format, 1);
    alias->address = address;
    alias->hash = pica_gl_mem_hash(address, u32(pica_gl_target_bytes(alias)));
    alias->hash_valid = 1;
    // Counts as checked, so that the pica_gl_target_prepare in pica_gl_targets_select does not
    // upload guest memory over the copied tiles.
    alias->checked_generation = tt.generation;
    alias->clear_pending = 0;
    // The container's own clear or upload has to be in its texture before tiles are taken from it.
    pica_gl_target_prepare(from);
    copy_tiles(alias, from);
    return alias;
}

}  // namespace

u32 pica_gl_alias_blits = 0;

int pica_gl_targets_select(u32 colour_address, u32 width, u32 height, u32 colour_format, int has_depth,
                           u32 depth_address, u32 depth_format) {
    PicaGlTargetTable& tt = pica_gl_tt;
    if (!width || !height || !colour_address) return -1;
    if (colour_format > 4) colour_format = 0;
    depth_format &= 3;
    // The scale may change only before the batch has selected targets; later it would delete
    // textures already drawn to.
    if (!tt.drawn) {
        pica_gl_targets_rescale();
        pica_gl_query_begin();
    } else if (tt.colour && tt.colour->address == colour_address && tt.colour->width == width &&
               tt.colour->height == height && tt.colour->format == colour_format &&
               (has_depth ? tt.depth && tt.depth->address == depth_address && tt.depth->format == depth_format
                          : !tt.depth)) {
        // Same pair as before: no lookup, no hash check and no new alias copy, which would replace
        // the depth drawn so far.
        return 0;
    }
    tt.drawn = 1;
    PicaGlTarget* colour = pica_gl_target_get(colour_address, width, height, colour_format, 0);
    if (!colour) {
        // Cleared so that pica_gl_targets_drawn does not stamp the earlier pair after this failed
        // selection.
        tt.colour = tt.depth = nullptr;
        return -1;
    }
    // Kept from eviction while the depth target is looked up.
    tt.colour = colour;
    PicaGlTarget* depth = nullptr;
    if (has_depth) {
        depth = depth_target(depth_address, width, height, depth_format);
        if (!depth) {
            tt.colour = tt.depth = nullptr;
            return -1;
        }
    }
    tt.depth = depth;
    // selected_batch orders the eviction, while use_stamp decides between several containers.
    colour->selected_batch = tt.batch;
    colour->use_stamp = ++tt.stamp;
    if (depth) {
        depth->selected_batch = tt.batch;
        depth->use_stamp = ++tt.stamp;
    }
    pica_gl_target_prepare(colour);
    if (depth) pica_gl_target_prepare(depth);
    pica_gl_counts.passes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int pica_gl_targets_bind() {
    const u32* r = pica_regs.reg;
    const u32 dim = r[pica_reg_fb_size];
    // The height is stored less one: 0x18F0F0 is width 240 and height 0x18F + 1 = 400.
    const u32 width = dim & 0x7FF, height = ((dim >> 12) & 0x3FF) + 1;
    const u32 colour = guest_address(r[pica_reg_colour_buffer]);
    const u32 depth = guest_address(r[pica_reg_depth_buffer]);
    const u32 colour_format = (r[pica_reg_colour_format] >> 16) & 7;
    return pica_gl_targets_select(colour, width, height, colour_format, depth != 0, depth,
                                  r[pica_reg_depth_format] & 3);
}

void pica_gl_targets_drawn() {
    PicaGlTargetTable& tt = pica_gl_tt;
    if (tt.colour) tt.colour->drawn_batch = tt.batch;
    // The depth target too, or the depth the game reads would never be
    // written back.
    if (tt.depth) tt.depth->drawn_batch = tt.batch;
}

// 1 hands over a texture, 0 means no colour target drawn in this batch overlaps the range, and -1
// means one does but does not match. The first overlapping target decides. The current colour
// target gives -1 as well, since sampling a texture while drawing to it is undefined in GL.
int pica_gl_texture_from_target(u32 address, u32 width, u32 height, u32 format, u32 bytes, u32* texture) {
    PicaGlTargetTable& tt = pica_gl_tt;
    if (!tt.drawn) return 0;
    const u64 end = u64(address) + bytes;
    for (u32 i = 0; i < tt.count; i++) {
        PicaGlTarget& t = tt.t[i];
        if (t.depth || t.drawn_batch != tt.batch) continue;
        if (!(t.address < end && address < u64(t.address) + pica_gl_target_bytes(&t))) continue;
        if (t.address == address && t.width == width && t.height == height && t.format == format && &t != tt.colour) {
            if (texture) *texture = t.texture;
            return 1;
        }
        return -1;
    }
    return 0;
}

// ---- Dropping them

void pica_gl_targets_reset() {
    // Unlike the change of scale this finishes no read-backs, so drawn pixels not yet in guest
    // memory are dropped with their targets.
    PicaGlTargetTable& tt = pica_gl_tt;
    pica_gl_query_abandon();
    for (u32 i = 0; i < tt.count; i++) delete_objects(&tt.t[i], true);
    tt.count = 0;
    tt.colour = tt.depth = nullptr;
    tt.drawn = 0;
    tt.generation++;
}

void pica_gl_targets_drop_read_backs() {
    // Just the flags are cleared; textures, pixel buffers and fences stay with their targets.
    PicaGlTargetTable& tt = pica_gl_tt;
    for (u32 i = 0; i < tt.count; i++) pica_gl_read_back_flag(&tt.t[i]).store(0);
}
