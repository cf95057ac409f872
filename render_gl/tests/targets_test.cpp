// Render targets and their write-back on llvmpipe (surfaceless EGL contexts,
// the renderer started once per process) with guest-memory fixtures: fills
// as GPU clears, uploads, CPU writes and flushes against pending read-backs,
// the scales, depth bytes, the table's limit, every colour format's bytes
// worked out by hand, and a fence that never signals.
#include "render_gl/targets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "egl_contexts.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"

using namespace pglfn;

namespace {

constexpr u32 vram = 0x1F000000;  // guest address of VRAM
// Set once for the suite when the renderer has come up. While it is false, SetUp skips each test
// instead of failing it.
bool started = false;

// The pages are committed before the pointer is handed out, so a test may touch any of the n bytes
// at once.
u8* guest(u32 address, u32 n) {
    guest_mem_commit(address, n);
    return guest_mem_range(address, n);
}

// Takes a copy of memory as it stands and finishes no read-back, so a test can see whether a
// target's bytes have arrived yet.
std::vector<u8> bytes_at(u32 address, u32 n) {
    const u8* p = guest(address, n);
    return {p, p + n};
}

// A GL picture: w x h RGBA8, row 0 the bottom (GL's order).
struct Picture {
    u32 w, h;
    std::vector<u8> px;
    // The colour's low byte is the red one: 0xFF0000FF is stored as ff 00 00 ff, opaque red.
    Picture(u32 width, u32 height, u32 rgba = 0) : w(width), h(height), px(size_t(width) * height * 4) {
        for (size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], &rgba, 4);
    }
    u8* at(u32 x, u32 row) { return &px[(size_t(row) * w + x) * 4]; }
    void set(u32 x, u32 row, const u8 (&c)[4]) { std::memcpy(at(x, row), c, 4); }
};

// What a draw leaves: the picture in the target's texture (whole, at the
// texture's size), the targets marked drawn.
void draw(PicaGlTarget* t, const Picture& p) {
    // A texture is bound to the active unit only, so unit 7 is chosen first and the bindings of
    // the other units stay as they are.
    pica_gl_active_unit(7);
    glBindTexture(GL_TEXTURE_2D, t->texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(p.w), GLsizei(p.h), GL_RGBA, GL_UNSIGNED_BYTE, p.px.data());
    // The upload alone is not seen as a draw. Without this mark the end of the list would start no
    // read-back for the target.
    pica_gl_targets_drawn();
}

// A depth target's texture filled with one depth and stencil.
void draw_depth(PicaGlTarget* t, u32 w, u32 h, f32 depth, u8 stencil) {
    std::vector<u8> texels(size_t(w) * h * 8);
    const u32 s = stencil;
    // Each texel is eight bytes: the depth as a float, then a 32-bit word with the stencil in its
    // low eight bits.
    for (size_t i = 0; i < texels.size(); i += 8) {
        std::memcpy(&texels[i], &depth, 4);
        std::memcpy(&texels[i + 4], &s, 4);
    }
    pica_gl_active_unit(7);
    glBindTexture(GL_TEXTURE_2D, t->texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV,
                    texels.data());
    pica_gl_targets_drawn();
}

// The colour texture's pixels as GL holds them (w x h at its own size).
Picture texture_of(const PicaGlTarget* t, u32 w, u32 h) {
    Picture p(w, h);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_fbo_find(t->texture, 0));
    // The binding above went straight to GL. The renderer keeps its own note of the bound
    // framebuffer, which is now out of date and must be dropped, or a later bind could be left
    // out.
    pica_gl_fbo_forget_bound();
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, p.px.data());
    return p;
}

// Writes two digits and a space for each byte, so the expected strings in the tests end with a
// space too.
std::string hex(const u8* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x ", p[i]);
        s += b;
    }
    return s;
}

// The GX executor's memory fill: the CPU write announced, the bytes, the fill.
void gx_fill(u32 start, u32 end, const std::vector<u8>& pattern) {
    // The announcement has to come before the bytes, because it may finish a pending read-back
    // into this very memory and would then overwrite them. The fill is reported last, once memory
    // holds the pattern.
    pica_gl_cpu_wrote(start, end);
    u8* p = guest(start, end - start);
    for (u32 i = 0; i < end - start; i++) p[i] = pattern[i % pattern.size()];
    pica_gl_fill(start, end);
}

// Starts the read-backs of the targets drawn in the batch. The assertion leaves only this helper;
// the calling test goes on after a failure.
void end_batch() {
    ASSERT_EQ(pica_gl_end_list(), 1);
}

// Stands in for the wait on a fence and answers at once that it has not signalled, so no test has
// to sit through the real time limit.
int timed_out(void*, u64) {
    return 0;
}

// The tests share one renderer and one context on the test's thread. Each starts with no targets,
// scale 1 and the real fence wait, so none depends on what an earlier one left.
class GlTargets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before the context is made, so that Mesa neither takes shaders from its cache on
        // disk nor puts any there.
        plat::env_set("MESA_SHADER_CACHE_DISABLE", "true");
        ASSERT_EQ(guest_mem_reserve(), 0);
        // Returning without a failure leaves started false: a machine without a suitable context
        // skips the tests.
        if (egl_contexts_make() != 0) return;
        pica_gl_set_host(egl_contexts_host());
        started = pica_gl_init() == 0;  // the renderer's context is current here from now on
    }
    void SetUp() override {
        if (!started) GTEST_SKIP() << "no OpenGL context on this machine";
        pica_gl_set_fence_wait(nullptr);
        pica_gl_set_scale(1, 1);
        // The call drops pending read-backs, but the targets stay in the table until the thread's
        // guard below carries out the reset. Both are needed to start empty.
        pica_gl_reset();
        ASSERT_EQ(pica_gl_on_gx_thread(), 1);  // the reset runs: no targets
        ASSERT_EQ(pica_gl_tt.count, 0u);
    }
    void TearDown() override {
        // TearDown also runs for a skipped test, when no context is current and GL must not be
        // called.
        if (started) {
            pica_gl_set_fence_wait(nullptr);
            // GL keeps an error until it is asked for, so this one check catches a faulty call
            // made earlier in the test.
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        }
    }
    // Selects a colour target (no depth) and answers it.
    static PicaGlTarget* colour(u32 address, u32 w, u32 h, u32 format = 0) {
        // EXPECT is used because ASSERT can't stand in a function that returns a value. The three
        // zeros at the end mean no depth buffer.
        EXPECT_EQ(pica_gl_targets_select(address, w, h, format, 0, 0, 0), 0);
        return pica_gl_tt.colour;
    }
};

TEST_F(GlTargets, ContentHashOfKnownBytes) {
    u8* p = guest(vram, 70);
    for (u32 i = 0; i < 70; i++) p[i] = u8(i);
    // Worked out by an independent implementation of the same hash.
    EXPECT_EQ(pica_gl_mem_hash(vram, 70), 0x5619af351ced72efull);
    EXPECT_EQ(pica_gl_mem_hash(vram, 31), 0x35d299ce8fa976c6ull);
    EXPECT_EQ(pica_gl_mem_hash(vram, 0), 0x9123fedc202dd024ull);
    // Byte 69 lies in the last six of the 70, behind the last full group of eight, so this shows
    // that the tail counts as well.
    p[69] ^= 1;
    EXPECT_NE(pica_gl_mem_hash(vram, 70), 0x5619af351ced72efull);
}

TEST_F(GlTargets, AWholeFillBecomesAGpuClear) {
    const u32 w = 16, h = 8, n = w * h * 4;
    std::memset(guest(vram, n), 0x11, n);
    PicaGlTarget* t = colour(vram, w, h);
    ASSERT_NE(t, nullptr);
    // Red is put in the texture first, so a clear that was not made would show as the old colour.
    draw(t, Picture(w, h, 0xFF0000FFu));
    end_batch();
    gx_fill(vram, vram + n, {0x40, 0x30, 0x20, 0x10});  // RGBA8 bytes A, B, G, R
    // Taken after the fill and before the select: the select must bring the texture up to date
    // without raising the upload count.
    const u64 uploads = pica_gl_counts.target_uploads.load();
    ASSERT_EQ(colour(vram, w, h), t);
    EXPECT_EQ(pica_gl_counts.target_uploads.load(), uploads);
    // The select has carried out the clear, so nothing is left to be applied a second time over
    // later draws.
    EXPECT_EQ(t->clear_pending, 0u);
    const Picture got = texture_of(t, w, h);
    for (size_t i = 0; i < got.px.size(); i += 4) ASSERT_EQ(hex(&got.px[i], 4), "10 20 30 40 ") << "pixel " << i / 4;
}

TEST_F(GlTargets, AFillOverPartOfATargetUploads) {
    const u32 w = 8, h = 8, n = w * h * 4;
    std::memset(guest(vram, n), 0, n);
    PicaGlTarget* t = colour(vram, w, h);
    end_batch();
    // Half of 256 bytes is 32 pixels. In the 8 x 8 tile's Morton order the top bit of the index is
    // the top bit of y, so the first 32 pixels are exactly rows 0 to 3.
    gx_fill(vram, vram + n / 2, {0xFF, 0x00, 0x00, 0xFF});  // the first four guest rows
    // A fill that doesn't cover the target is not kept as a clear; the changed bytes are noticed
    // at the next select.
    EXPECT_EQ(t->clear_pending, 0u);
    const u64 uploads = pica_gl_counts.target_uploads.load();
    ASSERT_EQ(colour(vram, w, h), t);
    EXPECT_EQ(pica_gl_counts.target_uploads.load(), uploads + 1);
    // Guest rows 0-3 are GL rows 7-4: red with alpha; the rest stays zero.
    Picture got = texture_of(t, w, h);
    EXPECT_EQ(hex(got.at(0, 7), 4), "ff 00 00 ff ");
    EXPECT_EQ(hex(got.at(5, 4), 4), "ff 00 00 ff ");
    EXPECT_EQ(hex(got.at(5, 3), 4), "00 00 00 00 ");
}

TEST_F(GlTargets, ACpuWriteBetweenFillAndDrawUploadsInstead) {
    const u32 w = 8, h = 8, n = w * h * 4;
    colour(vram, w, h);
    end_batch();
    gx_fill(vram, vram + n, {0xFF, 0, 0, 0});
    // Changes one byte without telling the renderer. Memory no longer holds what the fill left, so
    // clearing to the fill's colour would lose this write and the select has to upload.
    guest(vram, n)[8] = 0x7F;
    const u64 uploads = pica_gl_counts.target_uploads.load();
    colour(vram, w, h);
    EXPECT_EQ(pica_gl_counts.target_uploads.load(), uploads + 1);
}

TEST_F(GlTargets, ACpuWriteOverTheWholeTargetDropsItsReadBack) {
    const u32 w = 8, h = 8, n = w * h * 4;
    std::memset(guest(vram, n), 0, n);
    PicaGlTarget* t = colour(vram, w, h);
    draw(t, Picture(w, h, 0xFFFFFFFFu));
    end_batch();
    ASSERT_EQ(pica_gl_read_back_flag(t).load(), 1u);
    // The write will replace every byte of the target, so its read-back is dropped instead of
    // being finished.
    pica_gl_cpu_wrote(vram, vram + n);
    EXPECT_EQ(bytes_at(vram, n), std::vector<u8>(n, 0));  // nothing written back for nothing
    std::memset(guest(vram, n), 0x5A, n);
    EXPECT_EQ(pica_gl_read_back_flag(t).load(), 0u);
    // A read-back that had survived would now put 0xFF over the 0x5A bytes.
    pica_gl_flush_all();
    EXPECT_EQ(bytes_at(vram, n), std::vector<u8>(n, 0x5A));
}

TEST_F(GlTargets, ACpuWriteOverPartFinishesTheReadBackFirst) {
    const u32 w = 8, h = 8, n = w * h * 4;
    std::memset(guest(vram, n), 0, n);
    PicaGlTarget* t = colour(vram, w, h);
    draw(t, Picture(w, h, 0x04030201u));
    end_batch();
    // Only the second pixel is about to be written, so the rest of the picture must reach memory
    // first. The test writes nothing itself, which lets it find the drawn colour in every pixel,
    // the second included.
    pica_gl_cpu_wrote(vram + 4, vram + 8);
    EXPECT_EQ(pica_gl_read_back_flag(t).load(), 0u);
    const std::vector<u8> b = bytes_at(vram, n);
    // The picture's bytes are R = 01, G = 02, B = 03, A = 04, and guest memory holds them in the
    // order A, B, G, R.
    for (u32 i = 0; i < n; i += 4) ASSERT_EQ(hex(&b[i], 4), "04 03 02 01 ") << "byte " << i;
}

TEST_F(GlTargets, AOneByteFlushFinishesTheWholeTarget) {
    const u32 w = 64, h = 32, n = w * h * 4;
    std::memset(guest(vram, n), 0, n);
    PicaGlTarget* t = colour(vram, w, h);
    draw(t, Picture(w, h, 0xC0B0A090u));
    end_batch();
    // Read-backs are finished by whole targets: one byte in the middle brings all n bytes to
    // memory.
    pica_gl_flush(vram + n / 2, vram + n / 2 + 1);
    EXPECT_EQ(pica_gl_read_back_flag(t).load(), 0u);
    const std::vector<u8> b = bytes_at(vram, n);
    for (u32 i = 0; i < n; i += 4) ASSERT_EQ(hex(&b[i], 4), "c0 b0 a0 90 ") << "byte " << i;
    // A range beside it finishes nothing.
    draw(colour(vram, w, h), Picture(w, h, 0));
    end_batch();
    // The end of a range is exclusive, so vram + n is the first byte outside the target and its
    // read-back stays pending.
    pica_gl_flush(vram + n, vram + n + 64);
    EXPECT_EQ(pica_gl_read_back_flag(t).load(), 1u);
}

TEST_F(GlTargets, ScaleTwoReadsBackAtTheGuestSize) {
    testing::internal::CaptureStderr();
    pica_gl_set_scale(2, 1);
    const u32 w = 240, h = 400, n = w * h * 4;
    std::memset(guest(vram, n), 0, n);
    PicaGlTarget* t = colour(vram, w, h);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("pica_gl: 3D resolution 2x\n"), std::string::npos) << said;
    // Guest pixel (x, y) is the 2 x 2 square at (2x, 2(h - 1 - y)) of the texture.
    Picture p(2 * w, 2 * h);
    for (u32 r = 0; r < 2 * h; r++)
        for (u32 x = 0; x < 2 * w; x++) {
            // The four texels of a guest pixel get one colour, so the result doesn't depend on how
            // they are brought down to one. Rows go up to 399 and need two bytes, the low one in
            // green and the high one in blue.
            const u8 c[4] = {u8(x / 2), u8(r / 2), u8((r / 2) >> 8), 255};
            p.set(x, r, c);
        }
    draw(t, p);
    end_batch();
    pica_gl_flush_all();
    const std::vector<u8> b = bytes_at(vram, n);
    // Takes the first and last rows and columns, and both sides of the tile border between x = 7
    // and x = 8.
    for (u32 y : {0u, 1u, 200u, 399u})
        for (u32 x : {0u, 7u, 8u, 239u}) {
            const u32 r = h - 1 - y;
            const u32 at = pica_gl_tiled_offset(x, y, w, 4);
            // In guest order A, B, G, R. For y = 0 the row is 399 = 0x18F, so the pixel at x = 7
            // reads ff 01 8f 07.
            const u8 want[4] = {255, u8(r >> 8), u8(r), u8(x)};
            ASSERT_EQ(hex(&b[at], 4), hex(want, 4)) << x << ", " << y;
        }
}

TEST_F(GlTargets, ScaleThreeUploadsEachPixelAsASquare) {
    pica_gl_set_scale(3, 1);
    const u32 w = 400, h = 240;
    u8* g = guest(vram, w * h * 2);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            // Red counts the columns, green the rows and blue is always 7, so a shifted or flipped
            // picture gives other colours.
            const u16 v = u16(((x & 31) << 11) | ((y & 63) << 5) | 7);  // RGB565
            std::memcpy(g + pica_gl_tiled_offset(x, y, w, 2), &v, 2);
        }
    PicaGlTarget* t = colour(vram, w, h, 3);
    const Picture got = texture_of(t, 3 * w, 3 * h);
    for (u32 R : {0u, 1u, 2u, 3u, 400u, 719u})
        for (u32 X : {0u, 2u, 3u, 100u, 1199u}) {
            // Three texture rows share one guest row, counted from the other end: rows 0 to 2 are
            // guest row 239, row 3 is 238, and row 400 is 239 - 133 = 106.
            const u32 x = X / 3, y = h - 1 - R / 3;
            // Components are widened to eight bits by value x 255 / 31 (or 63), rounded down: blue
            // is 7 x 255 / 31 = 57. The format has no alpha, so it reads as 255.
            const u8 want[4] = {u8((x & 31) * 255 / 31), u8((y & 63) * 255 / 63), u8(7 * 255 / 31), 255};
            ASSERT_EQ(hex(&got.px[(size_t(R) * 3 * w + X) * 4], 4), hex(want, 4)) << X << ", " << R;
        }
}

TEST_F(GlTargets, D24S8DepthIsWrittenBackAsThreeDepthBytesAndTheStencil) {
    const u32 w = 8, h = 16, n = w * h * 4, depth = vram + 0x100000;
    for (u32 scale : {1u, 2u}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        pica_gl_set_scale(int(scale), 1);
        // Both passes use the same addresses; clearing them keeps the first pass's bytes from
        // passing for the second's.
        std::memset(guest(depth, n), 0, n);
        ASSERT_EQ(pica_gl_targets_select(vram, w, h, 0, 1, depth, 3), 0);
        PicaGlTarget* d = pica_gl_tt.depth;
        ASSERT_NE(d, nullptr);
        // One byte inside the buffer is enough to mark the whole depth target as read by someone.
        // A marked target is in memory right after the end of the list, which is why no flush
        // follows.
        pica_gl_depth_read(depth + 10, depth + 11);
        EXPECT_EQ(d->depth_read, 1u);
        draw_depth(d, w * scale, h * scale, 0.5f, 0xA7);
        end_batch();
        // 0.5 x 16777215 + 0.5 = 8388608 = 0x800000.
        const std::vector<u8> b = bytes_at(depth, n);
        for (u32 i = 0; i < n; i += 4) ASSERT_EQ(hex(&b[i], 4), "00 00 80 a7 ") << "byte " << i;
    }
}

TEST_F(GlTargets, D16DepthIsWrittenBackAsTwoBytes) {
    const u32 w = 8, h = 8, n = w * h * 2, depth = vram + 0x100000;
    // Twice the buffer's size is set to 0xEE, so a write running past its two bytes per pixel
    // would show behind it.
    std::memset(guest(depth, 2 * n), 0xEE, 2 * n);
    ASSERT_EQ(pica_gl_targets_select(vram, w, h, 0, 1, depth, 0), 0);
    pica_gl_depth_read(depth, depth + n);
    // This format has no room for a stencil: the 0x55 must not turn up in memory.
    draw_depth(pica_gl_tt.depth, w, h, 0.25f, 0x55);
    end_batch();
    // 0.25 x 65535 + 0.5 = 16384.25: 0x4000.
    const std::vector<u8> b = bytes_at(depth, n);
    for (u32 i = 0; i < n; i += 2) ASSERT_EQ(hex(&b[i], 2), "00 40 ") << "byte " << i;
    EXPECT_EQ(guest(depth + n, 1)[0], 0xEE);  // nothing past its bytes
}

TEST_F(GlTargets, ADepthFillBecomesADepthClear) {
    const u32 w = 8, h = 8, n = w * h * 4, depth = vram + 0x100000;
    ASSERT_EQ(pica_gl_targets_select(vram, w, h, 0, 1, depth, 3), 0);
    PicaGlTarget* d = pica_gl_tt.depth;
    pica_gl_depth_read(depth, depth + n);
    end_batch();
    gx_fill(depth, depth + n, {0xFF, 0xFF, 0x3F, 0x12});  // 0x3FFFFF, stencil 0x12
    const u64 uploads = pica_gl_counts.target_uploads.load();
    ASSERT_EQ(pica_gl_targets_select(vram, w, h, 0, 1, depth, 3), 0);
    EXPECT_EQ(pica_gl_counts.target_uploads.load(), uploads);
    // Wiped after the select, so the bytes checked below can come from the cleared texture alone.
    // Wiped before it, memory would no longer match the fill and the select would upload zeros.
    std::memset(guest(depth, n), 0, n);
    // Nothing is drawn; the mark alone makes the end of the list write the cleared texture back.
    pica_gl_targets_drawn();
    end_batch();
    const std::vector<u8> b = bytes_at(depth, n);
    for (u32 i = 0; i < n; i += 4) ASSERT_EQ(hex(&b[i], 4), "ff ff 3f 12 ") << "byte " << i;
    EXPECT_EQ(d->clear_pending, 0u);
}

// The depth texture's float depths and stencils (w x h, GL rows).
std::vector<u8> depth_of(const PicaGlTarget* t, u32 w, u32 h) {
    std::vector<u8> texels(size_t(w) * h * 8);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pgl.read_fbo);
    // The depth texture is attached to the renderer's own read framebuffer just for this read, and
    // detached below so that the framebuffer doesn't keep it.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, t->texture, 0);
    pica_gl_fbo_forget_bound();
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, texels.data());
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    return texels;
}

TEST_F(GlTargets, ADepthBufferInsideALargerOneIsAnAliasFilledFromItsTiles) {
    const u32 depth = vram + 0x100000, n = 16 * 16 * 4;
    u8* g = guest(depth, n);
    // A tile is 256 bytes, and i * 7 alone repeats after 256. The second term adds 4 for each
    // further tile, so no two of the four tiles are alike and a copy from the wrong one is
    // noticed.
    for (u32 i = 0; i < n; i++) g[i] = u8(i * 7 + i / 64);
    ASSERT_EQ(pica_gl_targets_select(vram, 16, 16, 0, 1, depth, 3), 0);
    PicaGlTarget* big = pica_gl_tt.depth;
    // Tile 1 is the larger one's (8, 0), tile 2 its (0, 8): the alias's one
    // tile row crosses a row of the larger one's tiles.
    struct Case {
        u32 offset, w, h, blits;
    };
    // At offset 256 the alias covers tiles 1 and 2, which are not side by side in the larger
    // buffer, so two copies are needed. Tile 3 by itself takes one.
    for (const Case c : {Case{256, 16, 8, 2}, Case{3 * 256, 8, 8, 1}}) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        const u32 blits = pica_gl_alias_blits;
        // The colour buffer gets an address of its own in each case and the same size as the
        // alias.
        ASSERT_EQ(pica_gl_targets_select(vram + 0x10000 + c.offset * 4, c.w, c.h, 0, 1, depth + c.offset, 3), 0);
        PicaGlTarget* alias = pica_gl_tt.depth;
        ASSERT_NE(alias, big);
        EXPECT_EQ(alias->alias, 1u);
        EXPECT_EQ(pica_gl_alias_blits - blits, c.blits);
        // Its bytes are a c.w x c.h depth buffer of their own at the offset.
        const std::vector<u8> texels = depth_of(alias, c.w, c.h);
        for (u32 r = 0; r < c.h; r++)
            for (u32 x = 0; x < c.w; x++) {
                const u8* p = g + c.offset + pica_gl_tiled_offset(x, c.h - 1 - r, c.w, 4);
                // The 24-bit value is divided by its maximum, 0xFFFFFF, and compared exactly:
                // copying between the textures must not change a depth.
                const f32 want = f32(u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16) / 16777215.0f;
                f32 got;
                std::memcpy(&got, &texels[(size_t(r) * c.w + x) * 8], 4);
                ASSERT_EQ(got, want) << x << ", " << r;
                ASSERT_EQ(texels[(size_t(r) * c.w + x) * 8 + 4], p[3]) << x << ", " << r;
            }
    }
    // Ordinary lookups never return an alias.
    EXPECT_NE(pica_gl_target_get(depth + 256, 16, 8, 3, 1)->alias, 1u);
}

TEST_F(GlTargets, ADrawToA65thBufferGetsNoTarget) {
    const u32 w = 8, h = 8, n = w * h * 4;
    for (u32 i = 0; i < 64; i++) {
        ASSERT_NE(colour(vram + i * n, w, h), nullptr) << i;
        // Being drawn in the current batch is what protects a target: with all 64 marked there is
        // none to evict, and the select below has to fail.
        pica_gl_targets_drawn();
    }
    EXPECT_EQ(pica_gl_targets_select(vram + 64 * n, w, h, 0, 0, 0, 0), -1);
    end_batch();
    // In the next batch the least recently selected one makes room.
    PicaGlTarget* t = colour(vram + 64 * n, w, h);
    ASSERT_NE(t, nullptr);
    // The first target was selected longest ago, so its slot, the table's first, is used again and
    // the count stays at 64.
    EXPECT_EQ(t, pica_gl_tt.t);
    EXPECT_EQ(pica_gl_tt.count, 64u);
}

TEST_F(GlTargets, AnEvictedTargetIsWrittenBackFirst) {
    const u32 w = 8, h = 8, n = w * h * 4;
    std::memset(guest(vram, n), 0, n);
    draw(colour(vram, w, h), Picture(w, h, 0x66666666u));
    end_batch();
    // Targets 1 to 63 fill the table up to its 64 entries; number 64 then pushes out the one at
    // vram. No flush is called, so its bytes can reach memory only through the eviction.
    for (u32 i = 1; i < 65; i++) colour(vram + i * n, w, h);
    EXPECT_EQ(bytes_at(vram, n), std::vector<u8>(n, 0x66));
}

// Every colour format against bytes worked out by hand: two pixels on a
// zero picture, A = (12 34 56 78) and B = (ff 80 08 ff) as R, G, B, A.
struct FormatCase {
    // Pictures are square, w x w, so one number gives both sizes.
    u32 format, w;
    u32 a_x, a_row, a_at;  // GL position of A and its guest byte offset
    u32 b_x, b_row, b_at;
    // The pixel's bytes in the order they lie in guest memory. The 16-bit formats have their low
    // byte first, so 0x1194 is written "94 11".
    const char* a_bytes;
    const char* b_bytes;
};
// 8 x 8: A at GL (1, 0) is guest (1, 7): Morton 1 + 42 = 43; B at GL (2, 7)
// is guest (2, 0): Morton 4. 16 x 16: A at GL (9, 0) is guest (9, 15): tile
// row 1 (8 x 16 = 128 pixels), tile 1 (64), Morton 1 + 42: 235; B at GL
// (2, 15) is guest (2, 0): 4.
// RGB5A1 of A: 2 << 11 | 6 << 6 | 10 << 1 | 0 = 0x1194; of B: 0xFC03.
// RGB565 of A: 2 << 11 | 13 << 5 | 10 = 0x11AA; of B: 0xFC01.
// RGBA4 of A: 1 << 12 | 3 << 8 | 0x50 | 7 = 0x1357; of B: 0xF80F.
const FormatCase format_cases[] = {
    {0, 8, 1, 0, 43 * 4, 2, 7, 4 * 4, "78 56 34 12 ", "ff 08 80 ff "},
    {1, 8, 1, 0, 43 * 3, 2, 7, 4 * 3, "56 34 12 ", "08 80 ff "},
    {2, 8, 1, 0, 43 * 2, 2, 7, 4 * 2, "94 11 ", "03 fc "},
    {3, 8, 1, 0, 43 * 2, 2, 7, 4 * 2, "aa 11 ", "01 fc "},
    {4, 8, 1, 0, 43 * 2, 2, 7, 4 * 2, "57 13 ", "0f f8 "},
    {0, 16, 9, 0, 235 * 4, 2, 15, 4 * 4, "78 56 34 12 ", "ff 08 80 ff "},
    {1, 16, 9, 0, 235 * 3, 2, 15, 4 * 3, "56 34 12 ", "08 80 ff "},
    {2, 16, 9, 0, 235 * 2, 2, 15, 4 * 2, "94 11 ", "03 fc "},
    {3, 16, 9, 0, 235 * 2, 2, 15, 4 * 2, "aa 11 ", "01 fc "},
    {4, 16, 9, 0, 235 * 2, 2, 15, 4 * 2, "57 13 ", "0f f8 "},
};

TEST_F(GlTargets, EveryColourFormatIsWrittenBackTiledAndFlipped) {
    for (const FormatCase& c : format_cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + ", width " + std::to_string(c.w));
        const u32 bpp = pica_gl_target_bpp(c.format, 0), n = c.w * c.w * bpp;
        // Memory starts as 0xEE and the picture around the two pixels is zero, so a byte that was
        // not written back is seen.
        std::memset(guest(vram, n), 0xEE, n);
        PicaGlTarget* t = colour(vram, c.w, c.w, c.format);
        Picture p(c.w, c.w);
        p.set(c.a_x, c.a_row, {0x12, 0x34, 0x56, 0x78});
        p.set(c.b_x, c.b_row, {0xFF, 0x80, 0x08, 0xFF});
        draw(t, p);
        end_batch();
        pica_gl_flush(vram, vram + 1);
        std::vector<u8> want(n, 0);
        const std::vector<u8> got = bytes_at(vram, n);
        EXPECT_EQ(hex(&got[c.a_at], bpp), c.a_bytes);
        EXPECT_EQ(hex(&got[c.b_at], bpp), c.b_bytes);
        // Everything else is the zero picture.
        std::vector<u8> rest = got;
        // The two pixels already checked are blanked, which lets the rest be compared with zeros
        // in one go.
        std::memset(&rest[c.a_at], 0, bpp);
        std::memset(&rest[c.b_at], 0, bpp);
        EXPECT_EQ(rest, want);
        // The next case uses the same address with another format or size. The reset and the guard
        // that carries it out remove this target first.
        pica_gl_reset();
        pica_gl_on_gx_thread();
    }
}

TEST_F(GlTargets, EveryColourFormatSurvivesUploadAndWriteBack) {
    std::mt19937 rng(59);
    for (u32 format = 0; format < 5; format++)
        for (u32 w : {8u, 24u}) {
            SCOPED_TRACE("format " + std::to_string(format) + ", width " + std::to_string(w));
            const u32 h = 16, n = w * h * pica_gl_target_bpp(format, 0);
            std::vector<u8> bytes(n);
            // Any bytes will do, as each format must give back exactly what was uploaded. A 5-bit
            // 7, for example, becomes 57 in the texture, and 57 >> 3 is 7 again.
            for (u8& b : bytes) b = u8(rng());
            std::memcpy(guest(vram, n), bytes.data(), n);
            PicaGlTarget* t = colour(vram, w, h, format);
            pica_gl_targets_drawn();
            end_batch();
            // Memory is wiped while the read-back is pending, so the bytes found after the flush
            // must come from the texture.
            std::memset(guest(vram, n), 0, n);
            pica_gl_flush_all();
            std::vector<u8> got = bytes_at(vram, n);
            EXPECT_EQ(got, bytes);
            // The target's hash must follow its own write-back. Otherwise the next select would
            // take those bytes for a change by the CPU and upload them again.
            EXPECT_EQ(t->hash, pica_gl_mem_hash(vram, n));
        }
}

TEST_F(GlTargets, AFenceThatNeverSignalsDropsThatWriteBack) {
    const u32 w = 8, h = 8, n = w * h * 4;
    std::memset(guest(vram, n), 0x33, n);
    PicaGlTarget* t = colour(vram, w, h);
    draw(t, Picture(w, h, 0xFFFFFFFFu));
    end_batch();
    // Set after the end of the list, so the fence is a real one and only the wait for it in the
    // flush gives up.
    pica_gl_set_fence_wait(timed_out);
    testing::internal::CaptureStderr();
    pica_gl_flush(vram, vram + n);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "pica_gl: target 1f000000 not read back in 5 s: not written back\n");
    EXPECT_EQ(bytes_at(vram, n), std::vector<u8>(n, 0x33));
    // The read-back and its fence are both given up, so a later flush doesn't wait for the same
    // fence again.
    EXPECT_EQ(pica_gl_read_back_flag(t).load(), 0u);
    EXPECT_EQ(t->fence, nullptr);
    // Drawn again, it is written back once the GPU has finished.
    pica_gl_set_fence_wait(nullptr);
    draw(colour(vram, w, h), Picture(w, h, 0xFFFFFFFFu));
    end_batch();
    pica_gl_flush(vram, vram + n);
    EXPECT_EQ(bytes_at(vram, n), std::vector<u8>(n, 0xFF));
}

TEST_F(GlTargets, PollFinishesSignalledReadBacksOnlyWithAContext) {
    const u32 w = 8, h = 8, n = w * h * 4;
    std::memset(guest(vram, n), 0, n);
    PicaGlTarget* t = colour(vram, w, h);
    draw(t, Picture(w, h, 0x01010101u));
    end_batch();
    // Makes sure that the fence has signalled. Without it the poll on this thread might rightly
    // leave the read-back pending, and the test would depend on timing.
    glFinish();
    // The read-back is finished by now, but GL can't be used on a thread without a current
    // context: the poll has to leave everything as it is.
    std::thread([] { pica_gl_poll(); }).join();  // no context there
    EXPECT_EQ(pica_gl_read_back_flag(t).load(), 1u);
    EXPECT_EQ(bytes_at(vram, n), std::vector<u8>(n, 0));
    pica_gl_poll();
    EXPECT_EQ(pica_gl_read_back_flag(t).load(), 0u);
    EXPECT_EQ(bytes_at(vram, n), std::vector<u8>(n, 1));
}

TEST_F(GlTargets, AStateLoadDropsReadBacksAndTheNextDrawRebuildsTargets) {
    const u32 w = 8, h = 8, n = w * h * 4;
    std::memset(guest(vram, n), 0x21, n);
    draw(colour(vram, w, h), Picture(w, h, 0xFFFFFFFFu));
    end_batch();
    // Memory is taken to hold newly loaded contents, so the white picture drawn before must not
    // reach it, not even through the flush of everything that follows.
    pica_gl_reset();
    pica_gl_flush_all();
    EXPECT_EQ(bytes_at(vram, n), std::vector<u8>(n, 0x21));
    const u64 uploads = pica_gl_counts.target_uploads.load();
    ASSERT_EQ(pica_gl_on_gx_thread(), 1);  // the next draw's guard runs the reset
    EXPECT_EQ(pica_gl_tt.count, 0u);
    PicaGlTarget* t = colour(vram, w, h);
    EXPECT_EQ(pica_gl_counts.target_uploads.load(), uploads + 1);
    EXPECT_EQ(hex(texture_of(t, w, h).at(3, 3), 4), "21 21 21 21 ");
}

TEST_F(GlTargets, ATextureIsFoundAmongTheTargetsDrawnInTheBatch) {
    const u32 w = 16, h = 16, n = w * h * 4, other = vram + 0x10000;
    PicaGlTarget* t = colour(vram, w, h);
    u32 tex = 0;
    // The answers: 1 gives the texture of a target drawn in this batch, 0 says that no such target
    // holds these bytes, and -1 that one overlaps them but can't be sampled as asked.
    EXPECT_EQ(pica_gl_texture_from_target(vram, w, h, 0, n, &tex), 0);  // not drawn yet
    pica_gl_targets_drawn();
    EXPECT_EQ(pica_gl_texture_from_target(vram, w, h, 0, n, &tex), -1);  // the current target
    // With another target selected the first one is no longer being drawn to, so its texture may
    // now be sampled.
    colour(other, w, h);
    EXPECT_EQ(pica_gl_texture_from_target(vram, w, h, 0, n, &tex), 1);
    EXPECT_EQ(tex, t->texture);
    EXPECT_EQ(pica_gl_texture_from_target(vram + 256, 8, 8, 0, 256, &tex), -1);  // inside it
    EXPECT_EQ(pica_gl_texture_from_target(vram, w, h, 3, n / 2, &tex), -1);      // another format
    EXPECT_EQ(pica_gl_texture_from_target(vram + n, w, h, 0, n, &tex), 0);       // beside it
    end_batch();
    EXPECT_EQ(pica_gl_texture_from_target(vram, w, h, 0, n, &tex), 0);  // an earlier batch's
}

TEST_F(GlTargets, TheSameBuffersInOneBatchAreSelectedOnce) {
    const u32 w = 8, h = 8;
    const u64 passes = pica_gl_counts.passes.load();
    colour(vram, w, h);
    colour(vram, w, h);
    EXPECT_EQ(pica_gl_counts.passes.load(), passes + 1);
    // The address and size are the same, but another format makes it a different target and so a
    // new pass.
    colour(vram, w, h, 1);
    EXPECT_EQ(pica_gl_counts.passes.load(), passes + 2);
}

// Random draws, batch ends, CPU writes (announced or, as the game's own,
// not) and flushes over three adjacent targets against a model of what
// guest memory and each texture hold.
TEST_F(GlTargets, RandomSequencesKeepGuestMemoryAsTheModelSays) {
    // The targets lie side by side without a gap, so a random range can cover one, cross a border
    // or touch all three.
    constexpr u32 w = 8, h = 8, n = w * h * 4, count = 3;
    struct Model {
        // texture is what the GPU holds, hashed the guest bytes it was last known to match, and
        // pending the picture read back at a batch's end and not yet in memory.
        std::vector<u8> texture, hashed, pending;  // guest-order bytes
        bool drawn = false, has_pending = false;
        u32 generation = 0;
    };
    std::mt19937 rng(1059);
    for (int round = 0; round < 20; round++) {
        pica_gl_reset();
        ASSERT_EQ(pica_gl_on_gx_thread(), 1);
        std::vector<u8> mem(count * n);
        for (u8& b : mem) b = u8(rng());
        std::memcpy(guest(vram, count * n), mem.data(), mem.size());
        Model m[count];
        // Batches count from 1, so a target's 0 means that it was not checked in this round. A
        // current of count means that none is selected.
        u32 generation = 1, current = count;
        auto range = [&](u32 k) { return std::vector<u8>(mem.begin() + k * n, mem.begin() + (k + 1) * n); };
        // Besides filling memory, a finished read-back becomes the contents the target is compared
        // with, so it causes no upload at the next select.
        auto finish = [&](u32 k) {
            std::copy(m[k].pending.begin(), m[k].pending.end(), mem.begin() + k * n);
            m[k].hashed = m[k].pending;
            m[k].has_pending = false;
        };
        std::string trace;
        for (int step = 0; step < 40; step++) {
            const u32 op = rng() % 5, k = rng() % count;
            if (op == 0) {  // a draw of one colour into target k
                const u8 c = u8(rng());
                trace += "draw " + std::to_string(k) + "; ";
                // Selecting the same target again does nothing, and memory is compared once per
                // batch. A poke between two draws of one batch is therefore not taken up before
                // the next batch.
                if (current != k) {
                    current = k;
                    if (m[k].generation != generation) {
                        m[k].generation = generation;
                        // Memory differs from what the target last matched: its bytes win,
                        // replacing the texture and dropping a read-back still pending.
                        if (m[k].hashed != range(k)) {
                            m[k].texture = m[k].hashed = range(k);
                            m[k].has_pending = false;
                        }
                    }
                }
                PicaGlTarget* t = colour(vram + k * n, w, h);
                // All four channels get the same byte, so the model needs neither the channel
                // order nor the tiling.
                draw(t, Picture(w, h, c * 0x01010101u));
                m[k].texture.assign(n, c);
                m[k].drawn = true;
            } else if (op == 1) {
                trace += "end; ";
                end_batch();
                // The read-back keeps the picture as it was at the end of the batch; later draws
                // don't change it until the next end.
                for (Model& x : m)
                    if (x.drawn) x.pending = x.texture, x.has_pending = true, x.drawn = false;
                generation++;
                current = count;
            } else if (op == 4) {  // the game's own write: no one is told
                const u32 a = rng() % (count * n);
                trace += "poke " + std::to_string(a) + "; ";
                // Adding 1 makes sure that the byte really changes, and the same value goes into
                // the model and into guest memory.
                mem[a] = guest(vram + a, 1)[0] = u8(mem[a] + 1);
            } else {
                // The end lies between a + 1 and the end of the three targets, so a range is never
                // empty and never leaves them.
                const u32 a = rng() % (count * n), b = a + 1 + rng() % (count * n - a);
                trace += (op == 2 ? "write " : "flush ") + std::to_string(a) + "-" + std::to_string(b) + "; ";
                for (u32 j = 0; j < count; j++) {
                    if (!m[j].has_pending || !(j * n < b && a < (j + 1) * n)) continue;
                    // Only a write over the whole target makes its read-back useless. Any other
                    // overlap, and a flush in every case, finishes it first.
                    if (op == 2 && a <= j * n && (j + 1) * n <= b)
                        m[j].has_pending = false;
                    else
                        finish(j);
                }
                if (op == 2) {
                    // Announced before the bytes are changed, since finishing a read-back
                    // afterwards would write over them.
                    pica_gl_cpu_wrote(vram + a, vram + b);
                    const u8 v = u8(rng());
                    std::memset(guest(vram + a, b - a), v, b - a);
                    std::memset(&mem[a], v, b - a);
                } else {
                    pica_gl_flush(vram + a, vram + b);
                }
            }
            // All three targets are compared after every step, so a failure points to the step
            // that caused it, and the trace lists what led there.
            ASSERT_EQ(bytes_at(vram, count * n), mem) << trace;
        }
    }
}

TEST_F(GlTargets, TheStateCacheSendsTheScissorAndMask) {
    const u32 w = 16, h = 16;
    PicaGlTarget* t = colour(vram, w, h);
    draw(t, Picture(w, h, 0));
    PicaGlDrawState s{};
    s.framebuffer = pica_gl_fbo_find(t->texture, 0);
    s.viewport[2] = w, s.viewport[3] = h;
    // The scissor covers x and y from 4 to 7: it starts at 4 and is 4 wide and high, so 8 is
    // already outside.
    s.scissor[0] = 4, s.scissor[1] = 4, s.scissor[2] = 4, s.scissor[3] = 4;
    s.depth_far = 1;
    s.colour_mask = 0x3;  // red and green
    s.blend_src_colour = s.blend_src_alpha = GL_ONE;
    s.blend_eq_colour = s.blend_eq_alpha = GL_FUNC_ADD;
    s.depth_func = s.stencil_func = GL_ALWAYS;
    s.stencil_fail = s.stencil_depth_fail = s.stencil_pass = GL_KEEP;
    pica_gl_state_apply(&s);
    // A clear obeys the scissor and the colour mask, so it shows whether they reached GL without
    // any shader or vertices.
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    pica_gl_state_apply(&s);  // nothing changed: nothing sent, the same state holds
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Reading the texture binds the read framebuffer alone; the target stays bound for drawing and
    // the last clear below still goes to it.
    Picture got = texture_of(t, w, h);
    EXPECT_EQ(hex(got.at(5, 5), 4), "ff ff 00 00 ");
    // Pixel (3, 5) lies just left of the scissor and (8, 8) just beyond its far corner, so a box
    // one pixel too large would be caught.
    EXPECT_EQ(hex(got.at(3, 5), 4), "00 00 00 00 ");
    EXPECT_EQ(hex(got.at(8, 8), 4), "00 00 00 00 ");
    // Lifts the scissor and the mask for a clear, so this one reaches the corner pixel and all
    // four channels.
    pica_gl_state_for_clear();
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(hex(texture_of(t, w, h).at(0, 0), 4), "ff ff ff ff ");
}

}  // namespace
