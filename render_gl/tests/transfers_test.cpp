// GPU copies, halving transfers and presented screens on llvmpipe
// (surfaceless EGL contexts, the renderer started once per process), made
// from targets filled as a draw leaves them: the copies' write-back against
// the target's own, the halving worked out by hand, the presented screen's
// texture and the bottom screen's rotated read-back.
#include "render_gl/transfers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "egl_contexts.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/targets.h"

using namespace pglfn;

namespace {

constexpr u32 vram = 0x1F000000;  // guest address of VRAM
constexpr u32 fcram = 0x20000000;
bool started = false;

u8* guest(u32 address, u32 n) {
    guest_mem_commit(address, n);
    return guest_mem_range(address, n);
}

std::vector<u8> bytes_at(u32 address, u32 n) {
    const u8* p = guest(address, n);
    return {p, p + n};
}

// A picture whose pixel at guest column x, guest row y (GL row h - 1 - y)
// says where it is: R = x, G = y low byte, B = y high byte plus 16, A = 0xC0.
std::vector<u8> located(u32 w, u32 h) {
    std::vector<u8> px(size_t(w) * h * 4);
    for (u32 row = 0; row < h; row++) {
        const u32 y = h - 1 - row;
        for (u32 x = 0; x < w; x++) {
            u8* p = &px[(size_t(row) * w + x) * 4];
            p[0] = u8(x), p[1] = u8(y), p[2] = u8(16 + (y >> 8)), p[3] = 0xC0;
        }
    }
    return px;
}

void fill_texture(u32 texture, u32 w, u32 h, const std::vector<u8>& px) {
    pica_gl_active_unit(7);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, px.data());
}

std::vector<u8> texture_pixels(u32 texture, u32 w, u32 h) {
    std::vector<u8> px(size_t(w) * h * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_fbo_find(texture, 0));
    pica_gl_fbo_forget_bound();
    glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return px;
}

u32 dims(u32 w, u32 h) {
    return h << 16 | w;
}

class GlTransfers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plat::env_set("MESA_SHADER_CACHE_DISABLE", "true");
        ASSERT_EQ(guest_mem_reserve(), 0);
        if (egl_contexts_make() != 0) return;
        pica_gl_set_host(egl_contexts_host());
        started = pica_gl_init() == 0;
    }
    void SetUp() override {
        if (!started) GTEST_SKIP() << "no OpenGL context on this machine";
        pica_gl_set_scale(1, 1);
        pica_gl_reset();
        ASSERT_EQ(pica_gl_on_gx_thread(), 1);  // the reset runs: no targets, copies or screens
        ASSERT_EQ(pica_gl_tt.count, 0u);
    }
    void TearDown() override {
        if (started) EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // A colour target over zeroed guest bytes, drawn with the located
    // picture (the batch left open).
    static PicaGlTarget* drawn_target(u32 address, u32 w, u32 h, u32 format = 0) {
        std::memset(guest(address, w * h * 4), 0, w * h * 4);
        EXPECT_EQ(pica_gl_targets_select(address, w, h, format, 0, 0, 0), 0);
        PicaGlTarget* t = pica_gl_tt.colour;
        if (!t) return nullptr;
        fill_texture(t->texture, w, h, located(w, h));
        pica_gl_targets_drawn();
        return t;
    }
};

TEST_F(GlTransfers, ATextureCopyOfA240x400TargetGoesToA240x512RecordAndWritesBackItsRows) {
    const u32 w = 240, h = 400, n = w * h * 4, dst = fcram + 0x100000;
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    std::memset(guest(dst, n), 0x77, n);
    ASSERT_EQ(pica_gl_texture_copy(vram, dst, n, 0x1E0, 0x1E0), 1);
    const PicaGlCopy& c = pica_gl_copies[0];
    EXPECT_EQ(c.width, 240u);
    EXPECT_EQ(c.height, 512u);
    EXPECT_EQ(c.region_width, 240u);
    EXPECT_EQ(c.region_height, 400u);
    EXPECT_EQ(c.bytes, n);
    EXPECT_EQ(c.read_back_pending, 1u);
    // A one-byte flush finishes the whole copy: its bytes are the target's own.
    pica_gl_flush(dst, dst + 1);
    EXPECT_EQ(c.read_back_pending, 0u);
    pica_gl_flush_all();
    ASSERT_EQ(bytes_at(dst, n), bytes_at(vram, n));
    // Guest pixel (0, 0): A, B, G, R of column 0, row 0; pixel (1, 0) next.
    const std::vector<u8> got = bytes_at(dst, 8);
    EXPECT_EQ(got, (std::vector<u8>{0xC0, 16, 0, 0, 0xC0, 16, 0, 1}));
    // The texture cache is given the record's texture while its bytes stand.
    EXPECT_EQ(pica_gl_texture_from_copy(dst, 240, 512, 0), c.texture);
    EXPECT_EQ(pica_gl_texture_from_copy(dst, 240, 400, 0), 0u);
}

TEST_F(GlTransfers, AtScaleTwoACopyIsReadBackAtTheGuestSize) {
    const u32 w = 64, h = 24, n = w * h * 4, dst = fcram + 0x180000;
    pica_gl_set_scale(2, 1);
    std::memset(guest(vram, n), 0, n);
    ASSERT_EQ(pica_gl_targets_select(vram, w, h, 0, 0, 0, 0), 0);
    ASSERT_EQ(pica_gl_tt.scale, 2);
    PicaGlTarget* t = pica_gl_tt.colour;
    // Each guest pixel of the located picture as a 2x2 square.
    const std::vector<u8> one = located(w, h);
    std::vector<u8> two(size_t(w) * h * 16);
    for (u32 row = 0; row < 2 * h; row++)
        for (u32 x = 0; x < 2 * w; x++)
            std::memcpy(&two[(size_t(row) * 2 * w + x) * 4], &one[(size_t(row / 2) * w + x / 2) * 4], 4);
    fill_texture(t->texture, 2 * w, 2 * h, two);
    pica_gl_targets_drawn();
    ASSERT_EQ(pica_gl_texture_copy(vram, dst, n, w * 2, w * 2), 1);
    EXPECT_EQ(pica_gl_copies[0].height, 32u);
    pica_gl_flush_all();
    EXPECT_EQ(bytes_at(dst, n), bytes_at(vram, n));
    EXPECT_EQ(bytes_at(dst + pica_gl_tiled_offset(5, 17, w, 4), 4), (std::vector<u8>{0xC0, 16, 17, 5}));
    pica_gl_set_scale(1, 1);
}

TEST_F(GlTransfers, ARecordReusedForALargerCopyReadsAllOfIt) {
    const u32 w = 64, dst = fcram + 0x500000, other = vram + 0x40000;
    ASSERT_NE(drawn_target(vram, w, 16), nullptr);
    ASSERT_EQ(pica_gl_texture_copy(vram, dst, w * 16 * 4, w * 2, w * 2), 1);
    pica_gl_flush_all();
    ASSERT_NE(drawn_target(other, w, 64), nullptr);
    ASSERT_EQ(pica_gl_texture_copy(other, dst, w * 64 * 4, w * 2, w * 2), 1);
    EXPECT_EQ(pica_gl_copies[0].height, 64u);  // the same record, grown
    pica_gl_flush_all();
    EXPECT_EQ(bytes_at(dst, w * 64 * 4), bytes_at(other, w * 64 * 4));
}

TEST_F(GlTransfers, AnOutputGapWidensTheRecordAndSpacesTheTileRows) {
    const u32 w = 64, h = 16, u = w * 4 * 8, gap = 512, dst = fcram + 0x200000;
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    std::memset(guest(dst, (u + gap) * 2), 0x55, (u + gap) * 2);
    ASSERT_EQ(pica_gl_texture_copy(vram, dst, w * h * 4, u / 16, (gap / 16) << 16 | u / 16), 1);
    EXPECT_EQ(pica_gl_copies[0].width, (u + gap) / 32);
    EXPECT_EQ(pica_gl_copies[0].height, 16u);
    pica_gl_flush_all();
    for (u32 r = 0; r < 2; r++)
        EXPECT_EQ(bytes_at(dst + r * (u + gap), u), bytes_at(vram + r * u, u)) << "tile row " << r;
    // Only the target's region is written back: the gap keeps its bytes.
    EXPECT_EQ(bytes_at(dst + u, gap), std::vector<u8>(gap, 0x55));
}

TEST_F(GlTransfers, CopiesThatDoNotMatchATargetAreLeftToTheExecutor) {
    const u32 w = 64, h = 16, n = w * h * 4, u = w * 4 * 8;
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    struct Case {
        u32 src, size, in_dim, out_dim;
    } cases[] = {
        {vram, n, u / 16 | 1u << 16, u / 16},  // an input gap
        {vram, n - 16, u / 16, u / 16},        // not the target's size
        {vram, n, u / 16 - 1, u / 16 - 1},     // not whole tile rows
        {vram + 0x1000, n, u / 16, u / 16},    // no target there
        {vram, n, u / 16, 1u << 16 | u / 16},  // a stride of part tiles
    };
    for (const Case& k : cases)
        EXPECT_EQ(pica_gl_texture_copy(k.src, fcram, k.size, k.in_dim, k.out_dim), 0)
            << std::hex << k.size << " " << k.in_dim << " " << k.out_dim;
    for (const PicaGlCopy& c : pica_gl_copies) EXPECT_EQ(c.valid, 0u);
}

// A copy record standing for a 400x480 RGBA8 picture at src, of 2x2 blocks
// of one colour each.
PicaGlCopy* halving_source(u32 src) {
    const u32 w = 400, h = 480;
    PicaGlCopy* c = pica_gl_copy_slot(src, nullptr);
    c->texture = pica_gl_texture_new(w, h, 0);
    std::vector<u8> px(size_t(w) * h * 4);
    for (u32 row = 0; row < h; row++)
        for (u32 x = 0; x < w; x++) {
            u8* p = &px[(size_t(row) * w + x) * 4];
            p[0] = u8(x / 2), p[1] = u8(row / 2), p[2] = u8(row / 2 >> 8), p[3] = 0xFF;
        }
    fill_texture(c->texture, w, h, px);
    c->address = src, c->width = w, c->height = h, c->format = 0, c->bytes = w * h * 4, c->valid = 1;
    std::memset(guest(src, c->bytes), 0x33, c->bytes);
    c->hash = pica_gl_mem_hash(src, c->bytes);
    c->generation = pica_gl_generation();
    return c;
}

TEST_F(GlTransfers, AHalvingTransferOf400x480Makes200x240AndWritesItBack) {
    const u32 src = fcram, dst = fcram + 0x100000, w = 200, h = 240;
    const PicaGlCopy* from = halving_source(src);
    std::memset(guest(dst, w * h * 4), 0x99, w * h * 4);
    ASSERT_EQ(pica_gl_display_transfer(src, dst, dims(400, 480), dims(400, 480), 0x2000020), 1);
    const PicaGlCopy* c = nullptr;
    for (const PicaGlCopy& k : pica_gl_copies)
        if (k.valid && k.address == dst) c = &k;
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, from);
    EXPECT_EQ(c->width, w);
    EXPECT_EQ(c->height, h);
    EXPECT_EQ(c->bytes, w * h * 4);
    pica_gl_flush(dst, dst + 4);
    // Guest pixel (x, y) is GL row h - 1 - y of the halved picture.
    const u8* g = guest(dst, w * h * 4);
    for (const auto& [x, y] : {std::pair{0u, 0u}, {7u, 3u}, {199u, 0u}, {123u, 201u}, {199u, 239u}}) {
        const u32 row = h - 1 - y;
        const u8* p = g + pica_gl_tiled_offset(x, y, w, 4);
        EXPECT_EQ(std::vector<u8>(p, p + 4), (std::vector<u8>{0xFF, u8(row >> 8), u8(row), u8(x)})) << x << "," << y;
    }
}

TEST_F(GlTransfers, HalvingTransfersOutsideTheirCaseAreLeftToTheExecutor) {
    halving_source(fcram);
    EXPECT_EQ(pica_gl_display_transfer(fcram, fcram + 0x100000, dims(400, 480), dims(400, 480), 0x2001020), 0);
    EXPECT_EQ(pica_gl_display_transfer(fcram, fcram + 0x100000, dims(400, 480), dims(400, 480), 0x20), 0);
    EXPECT_EQ(pica_gl_display_transfer(fcram, fcram + 0x100000, dims(400, 240), dims(400, 480), 0x2000020), 0);
    EXPECT_EQ(pica_gl_display_transfer(fcram + 16, fcram + 0x100000, dims(400, 480), dims(400, 480), 0x2000020), 0);
    // The source's guest bytes changed behind it (seen in a later generation).
    guest(fcram, 4)[0] ^= 1;
    drawn_target(vram, 8, 8);
    ASSERT_EQ(pica_gl_end_list(), 1);
    EXPECT_EQ(pica_gl_display_transfer(fcram, fcram + 0x100000, dims(400, 480), dims(400, 480), 0x2000020), 0);
    EXPECT_EQ(pica_gl_copies[0].valid, 0u);
}

TEST_F(GlTransfers, AScreenTransferToRgb8IsPresentedAndRgb5a1IsLeftToTheExecutor) {
    const u32 w = 240, h = 400, fb = fcram + 0x300000;
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), dims(w, h), 0x1000), 1);
    EXPECT_EQ(pica_gl_tt.drawn, 0);  // the batch ended first
    u32 texture = 0;
    int sw = 0, sh = 0;
    void* fence = nullptr;
    pica_gl_screens_lock(1);
    ASSERT_EQ(pica_gl_screen_find(fb, &texture, &sw, &sh, &fence), 1);
    pica_gl_screens_lock(0);
    EXPECT_EQ(sw, 240);
    EXPECT_EQ(sh, 400);
    EXPECT_NE(fence, nullptr);
    EXPECT_EQ(texture_pixels(texture, w, h), located(w, h));
    // The presenter's fence after sampling is waited for before the next.
    pica_gl_screen_fence(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), dims(w, h), 0x1000), 1);
    // RGB5A1 out: not done, and the screen it overlaps is no longer presented.
    EXPECT_EQ(pica_gl_screen_transfer(vram, fb + 0x100, dims(w, h), dims(w, h), 0x3000), 0);
    EXPECT_EQ(pica_gl_screen_find(fb, &texture, &sw, &sh, &fence), 0);
    // A CPU-side write over the frame buffer likewise.
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), dims(w, h), 0x1000), 1);
    pica_gl_screens_invalidate(fb + w * h * 3 - 1, fb + w * h * 3);
    EXPECT_EQ(pica_gl_screen_find(fb, &texture, &sw, &sh, &fence), 0);
}

// Whether the RGB8 frame buffer of a screen transfer kept on the GPU holds
// the located picture: h lines of w pixels, B, G, R, each the target's
// pixel at the same guest column and row.
bool frame_buffer_holds_located(u32 fb, u32 w, u32 h, std::string* where) {
    const u8* p = guest(fb, w * h * 3);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            const u8* q = p + (size_t(y) * w + x) * 3;
            const u8 want[3] = {u8(16 + (y >> 8)), u8(y), u8(x)};
            if (std::memcmp(q, want, 3) != 0) {
                *where = "column " + std::to_string(x) + ", row " + std::to_string(y) + ": " + std::to_string(q[0]) +
                         " " + std::to_string(q[1]) + " " + std::to_string(q[2]);
                return false;
            }
        }
    return true;
}

TEST_F(GlTransfers, TheFrameBufferOfAPresentedScreenFollowsTheTargetsWriteBack) {
    const u32 w = 240, h = 400, fb = fcram + 0x500000, n = w * h * 3;
    std::string where;
    // The VBlank after the transfer: the target's write-back lands, the
    // frame buffer is made from it.
    std::memset(guest(fb, n), 0x55, n);
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), dims(w, h), 0x1000), 1);
    EXPECT_EQ(bytes_at(fb, n), std::vector<u8>(n, 0x55)) << "owed until the target is in guest memory";
    pica_gl_poll();
    EXPECT_TRUE(frame_buffer_holds_located(fb, w, h, &where)) << where;

    // A target already in guest memory: at once.
    std::memset(guest(fb, n), 0x55, n);
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), dims(w, h), 0x1000), 1);
    EXPECT_TRUE(frame_buffer_holds_located(fb, w, h, &where)) << where;

    // The GX thread's flush of the frame buffer (a GX command reads it).
    std::memset(guest(fb, n), 0x55, n);
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), dims(w, h), 0x1000), 1);
    pica_gl_flush(fb + n - 1, fb + n);
    EXPECT_TRUE(frame_buffer_holds_located(fb, w, h, &where)) << where;

    // Bytes the game wrote over the frame buffer after the transfer win.
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), dims(w, h), 0x1000), 1);
    std::memset(guest(fb, n), 0x77, n);
    guest_mem_mark_written(fb, fb + n);
    pica_gl_poll();
    EXPECT_EQ(bytes_at(fb, n), std::vector<u8>(n, 0x77));
    // And so does a CPU transfer into it (which invalidates the screen).
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), dims(w, h), 0x1000), 1);
    pica_gl_screens_invalidate(fb, fb + n);
    pica_gl_poll();
    EXPECT_EQ(bytes_at(fb, n), std::vector<u8>(n, 0x77));
}

TEST_F(GlTransfers, TheBottomScreenCopyIsEmptyUntilAReadBackThenTheRotatedPicture) {
    const u32 w = 240, h = 400, fb = fcram + 0x400000;
    std::vector<u8> out(320 * 240 * 4, 0x11);
    EXPECT_EQ(pica_gl_screen_copy(fb, out.data()), 0);
    ASSERT_NE(drawn_target(vram, w, h), nullptr);
    ASSERT_EQ(pica_gl_screen_transfer(vram, fb, dims(w, h), 0x014000F0, 0x1000), 1);
    glFinish();
    ASSERT_EQ(pica_gl_screen_copy(fb, out.data()), 1);
    // Output (row y, column x) is guest row x, guest column 239 - y, opaque.
    for (u32 y = 0; y < 240; y += 7) {
        for (u32 x = 0; x < 320; x += 5) {
            const u8* p = &out[(size_t(y) * 320 + x) * 4];
            ASSERT_EQ(std::vector<u8>(p, p + 4), (std::vector<u8>{u8(239 - y), u8(x), u8(16 + (x >> 8)), 255}))
                << "row " << y << " column " << x;
        }
    }
    // Another address with no picture of its own gets the newest.
    EXPECT_EQ(pica_gl_screen_copy(fb + 0x1000, out.data()), 1);
}

}  // namespace
