// Fills, GPU copies, halving transfers and the presented screens on
// lavapipe, through the renderer's record of operations: targets are made
// straight from guest bytes through the target functions (no draw), the
// results read back from the images and, once written back, from guest
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "guest/cpu/guest_mem.h"
#include "render_vk/device/hash.h"
#include "render_vk/pica_vk.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/screens.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "render_vk/textures/cache.h"
#include "test_support.h"

namespace {

using Colour = std::function<std::array<u8, 4>(u32 x, u32 y)>;  // R, G, B, A of guest pixel (x, y)

// A picture whose every pixel differs from its neighbours in RGBA8.
std::array<u8, 4> busy(u32 x, u32 y) {
    return {u8(x * 7 + y), u8(y * 3 + 1), u8(x ^ y), u8(200 + (x + y) % 50)};
}

// 2 x 2 blocks of one colour, so that halving them is exact.
std::array<u8, 4> blocks(u32 x, u32 y) {
    return busy(x / 2, y / 2);
}

// Guest bytes of a colour format: tiled, each pixel in its format's bytes.
std::vector<u8> guest_picture(u32 w, u32 h, i32 format, const Colour& c) {
    const u32 bpp = pica_vk_target_bpp(format, false);
    std::vector<u8> out(size_t(w) * h * bpp);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            const auto p = c(x, y);
            u8* o = &out[pica_vk_tiled_offset(x, y, w, bpp)];
            if (format == 0) {
                o[0] = p[3], o[1] = p[2], o[2] = p[1], o[3] = p[0];
            } else if (format == 1) {
                o[0] = p[2], o[1] = p[1], o[2] = p[0];
            } else {  // RGB565
                const u32 v = (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3);
                o[0] = u8(v), o[1] = u8(v >> 8);
            }
        }
    return out;
}

class PicaVkCopies : public PicaVkDeviceTest {
public:
    const PicaRendererOps* ops = nullptr;
    u32 s = 1;

    void SetUp() override {
        PicaVkDeviceTest::SetUp();
        if (IsSkipped()) return;
        begin(1);
    }
    void begin(int scale) {
        pica_hw_test_reset();
        pica_hw_set_scale(scale, 1);
        ASSERT_EQ(start_quiet(), 0);
        s = u32(pica_vk_scale);
        ops = pica_vk_renderer();
    }
    void TearDown() override {
        plat::env_unset("VXN_VK_NO_GPUCOPY");
        pica_hw_test_reset();
        PicaVkDeviceTest::TearDown();
    }

    static void guest_write(u32 addr, const std::vector<u8>& bytes) {
        std::memcpy(guest_mem_range(addr, bytes.size()), bytes.data(), bytes.size());
        guest_mem_mark_written(addr, addr + u32(bytes.size()));
    }
    static std::vector<u8> guest_read(u32 addr, u32 n) {
        const u8* p = guest_mem_range(addr, n);
        return std::vector<u8>(p, p + n);
    }
    // A colour target made from its guest bytes (uploaded), its batch
    // submitted.
    PicaVkTarget* target(u32 addr, u32 w, u32 h, i32 format, const Colour& c = busy) {
        guest_write(addr, guest_picture(w, h, format, c));
        PicaVkTarget* t = pica_vk_get_target(addr, w, h, format, false);
        EXPECT_NE(t, nullptr);
        if (!t) return nullptr;
        pica_vk_sync_target(t);
        EXPECT_EQ(t->synced, 1);
        pica_vk_end_batch();
        return t;
    }
    // An image's RGBA texels (w x h of the guest, times the scale).
    std::vector<u8> pixels(VkImage image, u32 w, u32 h) {
        if (pica_vk_batch.open) pica_vk_end_batch();
        return read_image(image, w * s, h * s, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    }
    // What an image standing for a guest picture of height h holds at image
    // texel (ix, iy): row 0 is the guest's last row.
    static std::array<u8, 4> texel(const std::vector<u8>& px, u32 image_w, u32 ix, u32 iy) {
        const u8* p = &px[(size_t(iy) * image_w + ix) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    // Targets and aliases retired, after the open batch went out (the idle
    // wait frees what the current set keeps).
    static void empty() {
        if (pica_vk_batch.open) pica_vk_end_batch();
        pica_vk_targets_empty();
        pica_vk_aliases_drop();
    }
    PicaVkAlias* alias_at(u32 addr) {
        for (PicaVkAlias& a : pica_vk_aliases)
            if (a.valid && a.addr == addr) return &a;
        return nullptr;
    }
};

// ---- Fills

struct FillCase {
    const char* name;
    i32 format;
    u32 w, h;
    i32 start_off;  // from the target's address
    i32 end_off;    // from its end
    u32 value, width;
    bool fill_pending;  // else hashed at once
    u32 phase;
    std::array<u8, 4> clear;
};

const FillCase fill_cases[] = {
    // The whole 240 x 240 RGBA8 buffer [0x1F000000, 0x1F038400).
    {"whole RGBA8 buffer", 0, 240, 240, 0, 0, 0x11223344, 4, true, 0, {0x11, 0x22, 0x33, 0x44}},
    // Its last whole unit ends two bytes before the target's end.
    {"from two bytes before", 0, 240, 240, -2, 0, 0x11223344, 4, false, 0, {0x33, 0x44, 0x11, 0x22}},
    {"RGB565 red", 3, 64, 64, 0, 0, 0xF800, 2, true, 0, {255, 0, 0, 255}},
    {"RGB8 a byte into its units", 1, 64, 64, -1, 2, 0x302010, 3, true, 1, {0x10, 0x30, 0x20, 255}},
};

TEST_F(PicaVkCopies, FillsBecomeClearsWithTheirPhase) {
    for (const FillCase& c : fill_cases) {
        SCOPED_TRACE(c.name);
        const u32 addr = 0x1F000000;
        PicaVkTarget* t = target(addr, c.w, c.h, c.format);
        ASSERT_NE(t, nullptr);
        const u32 bytes = u32(pica_vk_target_bytes(*t));
        const u32 start = u32(i64(addr) + c.start_off), end = u32(i64(addr) + bytes + c.end_off);
        // The GX executor writes the fill into guest memory first.
        std::vector<u8> filled(end - start);
        for (u32 i = 0; i < filled.size(); i++) filled[i] = u8(c.value >> (8 * (i % c.width)));
        guest_write(start, filled);
        const u64 hashed = pica_vk_stats.hashed_bytes.load();
        ops->fill(start, end, c.value, c.width);
        EXPECT_EQ(t->clear_pending, 1);
        EXPECT_EQ(t->fill_pending, c.fill_pending ? 1 : 0);
        if (c.fill_pending) {
            EXPECT_EQ(t->fill_phase, c.phase);
            EXPECT_EQ(t->fill_value, c.value);
            EXPECT_EQ(pica_vk_stats.hashed_bytes.load(), hashed);
        } else {
            EXPECT_EQ(pica_vk_stats.hashed_bytes.load(), hashed + bytes);
            EXPECT_EQ(t->hash, pica_vk_hash(guest_mem_range(addr, bytes), bytes));
        }
        EXPECT_EQ(std::vector<u8>(t->clear, t->clear + 4), std::vector<u8>(c.clear.begin(), c.clear.end()));
        // The next sync clears the image on the GPU, without an upload.
        const u64 uploads = pica_vk_stats.target_uploads.load();
        pica_vk_begin_batch();
        pica_vk_sync_target(t);
        EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads);
        const std::vector<u8> px = pixels(t->image, c.w, c.h);
        EXPECT_EQ(texel(px, c.w * s, 0, 0), c.clear);
        EXPECT_EQ(texel(px, c.w * s, c.w * s - 1, c.h * s - 1), c.clear);
        empty();
    }
}

// ---- Texture copies

struct CopyCase {
    const char* name;
    i32 format;
    u32 w, h, size, in_line, out_line;
    bool done;
    u32 alias_w, alias_h;
};

const CopyCase copy_cases[] = {
    {"256x128 RGBA8", 0, 256, 128, 131072, 0x200, 0x200, true, 256, 128},
    {"240x400 RGBA8 into 512 rows", 0, 240, 400, 384000, 0x1E0, 0x1E0, true, 240, 512},
    {"an output gap of two tiles", 0, 240, 400, 384000, 0x1E0, 0x1E0 | 0x20 << 16, true, 256, 512},
    {"64x64 RGB565", 3, 64, 64, 8192, 0x40, 0x40, true, 64, 64},
    {"an input gap", 0, 256, 128, 131072, 0x200 | 1 << 16, 0x200, false, 0, 0},
    {"a size not the target's", 0, 256, 128, 131072 - 16, 0x200, 0x200, false, 0, 0},
    {"lines not a tile row", 0, 256, 128, 131072, 0x100, 0x100, false, 0, 0},
    {"an output stride off the tiles", 0, 256, 128, 131072, 0x200, 0x200 | 1 << 16, false, 0, 0},
};

void copy_cases_run(PicaVkCopies* f) {
    for (const CopyCase& c : copy_cases) {
        SCOPED_TRACE(c.name);
        const u32 in = 0x14000000, out = 0x14200000;
        PicaVkTarget* t = f->target(in, c.w, c.h, c.format);
        ASSERT_NE(t, nullptr);
        const std::vector<u8> source = PicaVkCopies::guest_read(in, c.size);
        PicaVkCopies::guest_write(out, std::vector<u8>(0x80000, 0xEE));
        ASSERT_EQ(f->ops->texture_copy(in, out, c.size, c.in_line, c.out_line), c.done ? 1 : 0);
        PicaVkAlias* a = f->alias_at(out);
        if (!c.done) {
            EXPECT_EQ(a, nullptr);
            PicaVkCopies::empty();
            continue;
        }
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->width, c.alias_w);
        EXPECT_EQ(a->height, c.alias_h);
        EXPECT_EQ(a->format, c.format);
        EXPECT_EQ(a->pending, 1);
        const u32 stride = c.alias_w * 8 * pica_vk_target_bpp(c.format, false);
        EXPECT_EQ(a->size, stride * (c.h / 8));
        // The image: the target's picture in the guest's first rows, zero in
        // the rows past it.
        const u32 s = f->s;
        const std::vector<u8> want = f->pixels(t->image, c.w, c.h);
        const std::vector<u8> got = f->pixels(a->image, c.alias_w, c.alias_h);
        const u32 skip = (c.alias_h - c.h) * s;
        for (u32 iy = 0; iy < c.alias_h * s; iy++)
            for (u32 ix = 0; ix < c.alias_w * s; ix++) {
                const auto g = PicaVkCopies::texel(got, c.alias_w * s, ix, iy);
                const auto w = iy >= skip && ix < c.w * s ? PicaVkCopies::texel(want, c.w * s, ix, iy - skip)
                                                          : std::array<u8, 4>{0, 0, 0, 0};
                ASSERT_EQ(g, w) << "texel " << ix << ", " << iy;
            }
        // Written back when the CPU reads it: each tile row of the target at
        // the output's stride, the gaps as they were.
        f->ops->flush(out, out + 4);
        EXPECT_EQ(a->pending, 0);
        const std::vector<u8> back = PicaVkCopies::guest_read(out, a->size);
        const u32 row = c.w * 8 * pica_vk_target_bpp(c.format, false);
        for (u32 k = 0; k < c.h / 8; k++) {
            ASSERT_EQ(std::vector<u8>(back.begin() + k * stride, back.begin() + k * stride + row),
                      std::vector<u8>(source.begin() + k * row, source.begin() + (k + 1) * row))
                << "tile row " << k;
            for (u32 i = row; i < stride; i++) ASSERT_EQ(back[k * stride + i], 0xEE) << "tile row " << k;
        }
        PicaVkCopies::empty();
    }
}

TEST_F(PicaVkCopies, TextureCopiesOutOfTargets) {
    copy_cases_run(this);
}

TEST_F(PicaVkCopies, TextureCopiesOutOfTargetsAtTwiceTheResolution) {
    stop();
    begin(2);
    ASSERT_EQ(s, 2u);
    copy_cases_run(this);
}

TEST_F(PicaVkCopies, NoGpuCopyLeavesBothCopiesToGuestMemory) {
    const u32 in = 0x14000000, out = 0x14200000;
    ASSERT_NE(target(in, 256, 128, 0), nullptr);
    plat::env_set("VXN_VK_NO_GPUCOPY", "1");
    pica_vk_copies_forget_for_test();
    EXPECT_EQ(ops->texture_copy(in, out, 131072, 0x200, 0x200), 0);
    EXPECT_EQ(ops->display_transfer(out, out + 0x40000, 128 << 16 | 256, 128 << 16 | 256, 0x2000020), 0);
    plat::env_unset("VXN_VK_NO_GPUCOPY");
    pica_vk_copies_forget_for_test();
    EXPECT_EQ(ops->texture_copy(in, out, 131072, 0x200, 0x200), 1);
}

TEST_F(PicaVkCopies, ACopyOverAnAliasDropsItAndTheNinthOutputReusesTheRing) {
    const u32 in = 0x14000000, out = 0x14200000;
    ASSERT_NE(target(in, 64, 64, 0), nullptr);
    for (u32 i = 0; i < 8; i++) ASSERT_EQ(ops->texture_copy(in, out + i * 0x10000, 16384, 0x80, 0x80), 1) << i;
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(pica_vk_aliases[i].addr, out + i * 0x10000);
    const VkImage first = pica_vk_aliases[0].image;
    guest_write(out, std::vector<u8>(16384, 0xEE));
    ASSERT_EQ(ops->texture_copy(in, out + 8 * 0x10000, 16384, 0x80, 0x80), 1);
    EXPECT_EQ(pica_vk_aliases[0].addr, out + 8 * 0x10000);
    EXPECT_EQ(pica_vk_aliases[0].image, first);  // the same size: its image stays
    // The first copy's picture reached guest memory before its alias was
    // taken.
    EXPECT_EQ(guest_read(out, 16384), guest_read(in, 16384));
    for (u32 i = 1; i < 8; i++) EXPECT_EQ(pica_vk_aliases[i].addr, out + i * 0x10000);
    // A copy whose output overlaps the third alias's bytes drops it; the
    // ring goes on with the second.
    ASSERT_EQ(ops->texture_copy(in, out + 0x21000, 16384, 0x80, 0x80), 1);
    EXPECT_EQ(pica_vk_aliases[2].valid, 0);
    EXPECT_EQ(pica_vk_aliases[1].addr, out + 0x21000);
    EXPECT_EQ(pica_vk_aliases[1].valid, 1);
}

// A texture at a copy's output, of the copy's size and format and one
// level, is sampled from the copy's image: no upload of guest bytes that
// may not hold the picture yet. Other keys, or the alias's bytes written
// since by the CPU, take the guest bytes.
TEST_F(PicaVkCopies, ATextureAtACopysOutputIsSampledFromItsAlias) {
    const u32 in = 0x14000000, out = 0x14200000, bytes = 64 * 64 * 4;
    ASSERT_NE(target(in, 64, 64, 0), nullptr);
    guest_write(out, std::vector<u8>(bytes, 0xEE));
    ASSERT_EQ(ops->texture_copy(in, out, bytes, 0x80, 0x80), 1);
    PicaVkAlias* a = alias_at(out);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->pending, 1);
    PicaVkTexView v;
    ASSERT_EQ(pica_vk_texture_lookup(out, 64, 64, 0, 1, bytes, &v), 0);
    EXPECT_EQ(v.view, a->view);
    EXPECT_TRUE(v.keepable);
    EXPECT_FALSE(v.from_target);
    EXPECT_TRUE(pica_vk_textures.empty()) << "nothing uploaded from guest memory";
    EXPECT_EQ(a->pending, 1) << "and nothing written back for it";
    // The next submission looks again: unchanged, the alias still.
    pica_vk_end_batch();
    ASSERT_EQ(pica_vk_texture_lookup(out, 64, 64, 0, 1, bytes, &v), 0);
    EXPECT_EQ(v.view, a->view);
    EXPECT_TRUE(pica_vk_textures.empty());
    // Two levels, or another format: guest bytes (the alias written back first).
    ASSERT_EQ(pica_vk_texture_lookup(out, 64, 64, 0, 2, bytes + bytes / 4, &v), 0);
    EXPECT_NE(v.view, a->view);
    ASSERT_EQ(pica_vk_texture_lookup(out, 64, 64, 3, 1, bytes / 2, &v), 0);
    EXPECT_NE(v.view, a->view);
    EXPECT_EQ(pica_vk_textures.size(), 2u);
    EXPECT_EQ(guest_read(out, bytes), guest_read(in, bytes));
    // The CPU writes into the alias's bytes: seen at the next submission.
    pica_vk_end_batch();
    guest_write(out + 100, {1, 2, 3});
    ASSERT_EQ(pica_vk_texture_lookup(out, 64, 64, 0, 1, bytes, &v), 0);
    EXPECT_NE(v.view, a->view);
    EXPECT_EQ(a->valid, 0);
    EXPECT_EQ(pica_vk_textures.size(), 3u);
}

TEST_F(PicaVkCopies, AnAliasUnderChangedGuestBytesIsNotHalved) {
    const u32 in = 0x14000000, out = 0x14200000, half = 0x14300000;
    ASSERT_NE(target(in, 64, 64, 0), nullptr);
    ASSERT_EQ(ops->texture_copy(in, out, 16384, 0x80, 0x80), 1);
    pica_vk_end_batch();  // the next submission compares it again
    guest_write(out + 100, {1, 2, 3});
    EXPECT_EQ(ops->display_transfer(out, half, 64 << 16 | 64, 64 << 16 | 64, 0x2000020), 0);
    EXPECT_EQ(alias_at(out), nullptr);
}

// A fill after the target's last upload or drawing is only a pending clear
// until its next sync: a copy of it takes the fill, not the old picture.
TEST_F(PicaVkCopies, ACopyOfAFilledTargetHoldsTheFill) {
    const u32 in = 0x14000000, out = 0x14200000, bytes = 64 * 64 * 4;
    ASSERT_NE(target(in, 64, 64, 0), nullptr);
    guest_write(in, std::vector<u8>(bytes, 0x5A));
    ops->fill(in, in + bytes, 0x5A5A5A5A, 4);
    ASSERT_EQ(ops->texture_copy(in, out, bytes, 0x80, 0x80), 1);
    PicaVkAlias* a = alias_at(out);
    ASSERT_NE(a, nullptr);
    const std::vector<u8> px = pixels(a->image, 64, 64);
    EXPECT_EQ(std::count(px.begin(), px.end(), 0x5A), long(px.size()));
}

// ---- Halving transfers

struct HalveCase {
    const char* name;
    bool from_alias;
    u32 flags, in_size, out_size;
    bool done;
};

const HalveCase halve_cases[] = {
    {"an input that is no alias", false, 0x2000020, 128 << 16 | 256, 128 << 16 | 256, false},
    {"both axes halved", true, 0x2000020, 128 << 16 | 256, 128 << 16 | 256, true},
    {"an odd output width", true, 0x2000020, 128 << 16 | 256, 129 << 16 | 257, true},
    {"only across", true, 0x1000020, 128 << 16 | 256, 128 << 16 | 256, false},
    {"flipped", true, 0x2000021, 128 << 16 | 256, 128 << 16 | 256, false},
    {"RGB8 out", true, 0x2001020, 128 << 16 | 256, 128 << 16 | 256, false},
    {"without the swizzle bit", true, 0x2000000, 128 << 16 | 256, 128 << 16 | 256, false},
    {"other sizes", true, 0x2000020, 128 << 16 | 256, 128 << 16 | 254, false},
};

TEST_F(PicaVkCopies, HalvingTransfersBetweenAliases) {
    for (const HalveCase& c : halve_cases) {
        SCOPED_TRACE(c.name);
        pica_vk_screens_forget_for_test();  // the scaled-output list emptied
        const u32 in = 0x14000000, copy = 0x14100000, out = 0x14200000;
        ASSERT_NE(target(in, 256, 128, 0, blocks), nullptr);
        if (c.from_alias) {
            ASSERT_EQ(ops->texture_copy(in, copy, 131072, 0x200, 0x200), 1);
        }
        guest_write(out, std::vector<u8>(0x8000, 0xEE));
        const u32 from = c.from_alias ? copy : in;
        ASSERT_EQ(ops->display_transfer(from, out, c.in_size, c.out_size, c.flags), c.done ? 1 : 0);
        PicaVkAlias* a = alias_at(out);
        if (!c.done) {
            EXPECT_EQ(a, nullptr);
            EXPECT_FALSE(pica_vk_scaled_output(out));
        } else {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->width, 128u);
            EXPECT_EQ(a->height, 64u);
            EXPECT_EQ(a->format, 0);
            EXPECT_EQ(a->size, 128u * 64 * 4);
            EXPECT_TRUE(pica_vk_scaled_output(out));
            ASSERT_NE(alias_at(copy), nullptr);  // the source stays
            const std::vector<u8> px = pixels(a->image, 128, 64);
            for (u32 iy = 0; iy < 64 * s; iy += s)
                for (u32 ix = 0; ix < 128 * s; ix += s)
                    ASSERT_EQ(texel(px, 128 * s, ix, iy), busy(ix / s, 63 - iy / s)) << ix << ", " << iy;
            // Written back as the CPU's halving would have left it.
            ops->flush(out, out + 1);
            EXPECT_EQ(guest_read(out, 128 * 64 * 4), guest_picture(128, 64, 0, busy));
        }
        empty();
    }
}

// ---- Depth reads

TEST_F(PicaVkCopies, ADepthReadTouchingTheLastByteMarksTheTarget) {
    const u32 a = 0x1F100000, b = 0x1F200000, bytes = 64 * 64 * 4;
    pica_vk_begin_batch();
    PicaVkTarget* d = pica_vk_get_target(a, 64, 64, 3, true);
    PicaVkTarget* e = pica_vk_get_target(b, 64, 64, 3, true);
    ASSERT_TRUE(d && e);
    pica_vk_end_batch();
    ops->depth_read(a + bytes - 1, a + bytes);
    EXPECT_EQ(d->depth_read, 1);
    ops->depth_read(a + bytes, b);  // between the two: neither
    EXPECT_EQ(e->depth_read, 0);
}

// ---- Presented screens

constexpr u32 screen_in = 0x14000000, screen_out = 0x14400000;

struct ScreenCase {
    const char* name;
    i32 target_format;
    u32 target_h, in_h, out_h, flags;
    bool no_565;  // VXN_VK_NO_565_SCAN
    bool done;
};

const ScreenCase screen_cases[] = {
    {"RGBA8 to RGB8", 0, 400, 400, 400, 0x1000, false, true},
    {"RGBA8 to RGB8, fewer rows out", 0, 400, 400, 320, 0x1000, false, true},
    {"RGBA8 to RGB8 from a shorter target", 0, 320, 400, 320, 0x1000, false, true},
    {"RGBA8 to RGBA8", 0, 400, 400, 400, 0x0000, false, false},
    {"RGBA8 to RGB565", 0, 400, 400, 400, 0x2000, false, true},
    {"RGBA8 to RGB565, fewer rows out", 0, 400, 400, 320, 0x2000, false, false},
    {"RGB565 to RGB565", 3, 400, 400, 400, 0x2200, false, true},
    {"RGB565 to RGB565 without the scan", 3, 400, 400, 400, 0x2200, true, false},
    {"RGB8 to RGB8", 1, 400, 400, 400, 0x1100, false, false},
    {"flipped", 0, 400, 400, 400, 0x1001, false, false},
    {"linear input", 0, 400, 400, 400, 0x1002, false, false},
    {"the copy mode", 0, 400, 400, 400, 0x1008, false, false},
    {"scaled", 0, 400, 400, 400, 0x1001000, false, false},
    {"a target of another format", 3, 400, 400, 400, 0x1000, false, false},
    {"a target taller than the input", 0, 400, 320, 320, 0x1000, false, false},
    {"a target shorter than the output", 0, 320, 400, 400, 0x1000, false, false},
};

class PicaVkScreens : public PicaVkCopies {
public:
    int image(u32 addr, u64* view = nullptr, int* w = nullptr, int* h = nullptr) {
        u64 v = 0;
        int iw = 0, ih = 0;
        ops->screens_lock(1);
        const int found = ops->screen_image(addr, &v, &iw, &ih);
        ops->screens_lock(0);
        if (view) *view = v;
        if (w) *w = iw;
        if (h) *h = ih;
        return found;
    }
    int transfer(u32 out, u32 in_h, u32 out_h, u32 flags = 0x1000) {
        return ops->screen_transfer(screen_in, out, in_h << 16 | 240, out_h << 16 | 240, flags);
    }
    const PresentedScreen* slot(u32 addr) {
        for (const PresentedScreen& p : pica_vk_screens)
            if (p.image.image && p.addr == addr) return &p;
        return nullptr;
    }
    void TearDown() override {
        plat::env_unset("VXN_VK_NO_565_SCAN");
        PicaVkCopies::TearDown();
    }
};

void screen_cases_run(PicaVkScreens* f) {
    for (const ScreenCase& c : screen_cases) {
        SCOPED_TRACE(c.name);
        if (c.no_565) plat::env_set("VXN_VK_NO_565_SCAN", "1");
        pica_vk_screens_forget_for_test();
        PicaVkTarget* t = f->target(screen_in, 240, c.target_h, c.target_format);
        ASSERT_NE(t, nullptr);
        PicaVkCopies::guest_write(screen_out, std::vector<u8>(240 * 400 * 4, 0xEE));
        ASSERT_EQ(f->ops->screen_transfer(screen_in, screen_out, c.in_h << 16 | 240, c.out_h << 16 | 240, c.flags),
                  c.done ? 1 : 0);
        EXPECT_EQ(pica_vk_scaled_output(screen_out), (c.flags >> 24) != 0);
        plat::env_unset("VXN_VK_NO_565_SCAN");
        u64 view = 0;
        int w = 0, h = 0;
        if (!c.done) {
            // Left to the executor, which does it on guest memory.
            EXPECT_EQ(PicaVkCopies::guest_read(screen_out, 240 * 400 * 4), std::vector<u8>(240 * 400 * 4, 0xEE));
            EXPECT_EQ(f->image(screen_out), 0);
            PicaVkCopies::empty();
            continue;
        }
        ASSERT_EQ(f->image(screen_out, &view, &w, &h), 1);
        const u32 s = f->s;
        EXPECT_EQ(w, int(240 * s));
        EXPECT_EQ(h, int(c.out_h * s));
        const PresentedScreen* p = f->slot(screen_out);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(u64(reinterpret_cast<uintptr_t>(p->image.view)), view);
        const u32 bpp = (c.flags >> 12 & 7) == 1 ? 3 : 2;
        EXPECT_EQ(p->end, screen_out + 240 * c.out_h * bpp);
        // The image: the target's guest rows 0 .. out_h - 1, stored upside
        // down as the target's are.
        const std::vector<u8> want = f->pixels(t->image, 240, c.target_h);
        const std::vector<u8> got = f->pixels(p->image.image, 240, c.out_h);
        const u32 skip = (c.target_h - c.out_h) * s;
        ASSERT_EQ(got, std::vector<u8>(want.begin() + size_t(skip) * 240 * s * 4, want.end()));
        // Guest memory holds the target's picture (uploaded from it): the
        // frame buffer's bytes are made at once, linear, as the executor
        // would have made them; the bytes past the output stay.
        const std::vector<u8> fb = PicaVkCopies::guest_read(screen_out, 240 * 400 * 4);
        const std::vector<u8> rows = guest_picture(240, c.target_h, c.target_format, busy);
        size_t wrong = 0;
        for (u32 y = 0; y < c.out_h; y++)
            for (u32 x = 0; x < 240; x++) {
                const u8* o = &fb[(size_t(y) * 240 + x) * bpp];
                if (bpp == 3) {
                    const auto p = busy(x, y);
                    wrong += o[0] != p[2] || o[1] != p[1] || o[2] != p[0];
                } else if (c.target_format == 3) {
                    wrong += std::memcmp(o, &rows[pica_vk_tiled_offset(x, y, 240, 2)], 2) != 0;
                } else {
                    const auto p = busy(x, y);
                    const u32 v = (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3);
                    wrong += o[0] != u8(v) || o[1] != u8(v >> 8);
                }
            }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(fb[240 * c.out_h * bpp], 0xEE);
        PicaVkCopies::empty();
        EXPECT_EQ(f->image(screen_out), 0);  // dropped with the targets
    }
}

TEST_F(PicaVkScreens, TheAcceptedTransfersStayOnTheGpu) {
    screen_cases_run(this);
}

TEST_F(PicaVkScreens, TheAcceptedTransfersStayOnTheGpuAtTwiceTheResolution) {
    stop();
    begin(2);
    screen_cases_run(this);
}

TEST_F(PicaVkScreens, ASecondTransferReusesTheSlotUntilGuestMemoryIsWritten) {
    ASSERT_NE(target(screen_in, 240, 400, 0), nullptr);
    ASSERT_EQ(transfer(screen_out, 400, 400), 1);
    const PresentedScreen* p = slot(screen_out);
    ASSERT_NE(p, nullptr);
    const VkImage im = p->image.image;
    ASSERT_EQ(transfer(screen_out, 400, 400), 1);
    EXPECT_EQ(slot(screen_out), p);
    EXPECT_EQ(p->image.image, im);
    // A write over the last byte of the range (a DMA, say) makes it stale.
    ops->screens_invalidate(screen_out + 240 * 400 * 3 - 1, screen_out + 240 * 400 * 3);
    EXPECT_EQ(image(screen_out), 0);
    ops->screens_invalidate(screen_out + 240 * 400 * 3, screen_out + 0x100000);  // past it: nothing
    ASSERT_EQ(transfer(screen_out, 400, 400), 1);
    EXPECT_EQ(image(screen_out), 1);
    EXPECT_EQ(p->image.image, im);
    // A refused transfer to it (RGBA8 out) leaves it stale too.
    ASSERT_EQ(transfer(screen_out, 400, 400, 0x0000), 0);
    EXPECT_EQ(image(screen_out), 0);
}

TEST_F(PicaVkScreens, AFilledTargetIsShownWithItsFill) {
    PicaVkTarget* t = target(screen_in, 240, 400, 0);
    ASSERT_NE(t, nullptr);
    const u32 bytes = 240 * 400 * 4;
    guest_write(screen_in, std::vector<u8>(bytes, 0x33));
    ops->fill(screen_in, screen_in + bytes, 0x33333333, 4);
    ASSERT_EQ(transfer(screen_out, 400, 400), 1);
    const PresentedScreen* p = slot(screen_out);
    ASSERT_NE(p, nullptr);
    const std::vector<u8> px = pixels(p->image.image, 240, 400);
    EXPECT_EQ(std::count(px.begin(), px.end(), 0x33), long(px.size()));
}

// A target drawn in the batch the transfer ends has its picture on the GPU
// alone: the frame buffer's bytes follow once its write-back lands, unless
// guest memory over them was written meanwhile.
TEST_F(PicaVkScreens, TheFrameBufferFollowsTheTargetsWriteBack) {
    const u32 other = screen_out + 0x80000, fb_bytes = 240 * 400 * 3;
    PicaVkTarget* t = target(screen_in, 240, 400, 0);
    ASSERT_NE(t, nullptr);
    for (u32 out : {screen_out, other}) {
        guest_write(out, std::vector<u8>(fb_bytes, 0xEE));
        pica_vk_begin_batch();
        t->drawn_batch = pica_vk_batch.number;  // as a draw into it would
        ASSERT_EQ(transfer(out, 400, 400), 1);
        EXPECT_EQ(t->wb_pending, 1);
        EXPECT_EQ(guest_read(out, fb_bytes), std::vector<u8>(fb_bytes, 0xEE));
        if (out == other) guest_write(other + 1000, {1, 2, 3});  // the game's own write
        pica_vk_wait_idle();                                     // the write-back lands
        EXPECT_EQ(t->wb_pending, 0);
    }
    const std::vector<u8> fb = guest_read(screen_out, fb_bytes);
    const auto p = busy(5, 7);
    EXPECT_EQ(std::vector<u8>(fb.begin() + (7 * 240 + 5) * 3, fb.begin() + (7 * 240 + 5) * 3 + 3),
              (std::vector<u8>{p[2], p[1], p[0]}));
    std::vector<u8> left(fb_bytes, 0xEE);
    left[1000] = 1, left[1001] = 2, left[1002] = 3;
    EXPECT_EQ(guest_read(other, fb_bytes), left);
    // Both stay on the GPU.
    EXPECT_EQ(image(screen_out), 1);
    EXPECT_EQ(image(other), 1);
}

TEST_F(PicaVkScreens, TheNinthScreenAddressIsRefusedWhileEightHoldImages) {
    ASSERT_NE(target(screen_in, 240, 400, 0), nullptr);
    for (u32 i = 0; i < 8; i++) ASSERT_EQ(transfer(screen_out + i * 0x80000, 400, 400), 1) << i;
    EXPECT_EQ(transfer(screen_out + 8 * 0x80000, 400, 400), 0);
    EXPECT_EQ(image(screen_out + 8 * 0x80000), 0);
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(image(screen_out + i * 0x80000), 1) << i;
    // Another size at a known address is another screen: refused as well.
    EXPECT_EQ(transfer(screen_out, 400, 320), 0);
}

TEST_F(PicaVkScreens, TheTouchScreensReadBackComesOutUpright) {
    u8 out[320 * 240 * 4];
    EXPECT_EQ(ops->screen_copy(screen_out, out), 0);  // none read back yet
    ASSERT_NE(target(screen_in, 240, 400, 0), nullptr);
    // As tall as the input: no read-back.
    ASSERT_EQ(transfer(screen_out, 320, 320), 0);  // the target is taller than that input
    ASSERT_EQ(transfer(screen_out, 400, 320), 1);
    pica_vk_wait_idle();  // the copy takes finished read-backs only
    ASSERT_EQ(ops->screen_copy(screen_out, out), 1);
    // Output (x, y) is the frame buffer's line x, pixel 239 - y: its first
    // pixel (guest row 0, column 0) at (0, 239).
    const auto first = busy(0, 0);
    EXPECT_EQ(std::vector<u8>(out + (239 * 320 + 0) * 4, out + (239 * 320 + 0) * 4 + 3),
              std::vector<u8>(first.begin(), first.begin() + 3));
    int wrong = 0;
    for (u32 y = 0; y < 240; y++)
        for (u32 x = 0; x < 320; x++) {
            const auto want = busy(239 - y, x);
            const u8* got = out + (y * 320 + x) * 4;
            wrong += got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || got[3] != 255;
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(PicaVkScreens, TheReadBackForAnAddressOrElseTheNewest) {
    const u32 a = screen_out, b = screen_out + 0x80000;
    ASSERT_NE(target(screen_in, 240, 400, 0, busy), nullptr);
    ASSERT_EQ(transfer(a, 400, 320), 1);
    pica_vk_end_batch();
    pica_vk_targets_empty();
    ASSERT_NE(target(screen_in, 240, 400, 0, blocks), nullptr);
    ASSERT_EQ(transfer(b, 400, 320), 1);
    pica_vk_wait_idle();  // the copy takes finished read-backs only
    u8 out[320 * 240 * 4];
    auto first = [&](u32 addr) {
        EXPECT_EQ(ops->screen_copy(addr, out), 1);
        return std::vector<u8>(out + (239 * 320 + 3) * 4, out + (239 * 320 + 3) * 4 + 3);
    };
    const auto pa = busy(0, 3), pb = blocks(0, 3);
    ASSERT_NE(pa, pb);
    EXPECT_EQ(first(a), std::vector<u8>(pa.begin(), pa.begin() + 3));
    EXPECT_EQ(first(b), std::vector<u8>(pb.begin(), pb.begin() + 3));
    EXPECT_EQ(first(0x14000000), std::vector<u8>(pb.begin(), pb.begin() + 3));  // the newest
}

// The GX thread's transfers (with their read-backs) beside the presenter's
// lookups and copies on another thread: each side only waits for the
// presented-screens lock, never for the other's work.
TEST_F(PicaVkScreens, TransfersOnTheGxThreadBesideThePresentersLookups) {
    ASSERT_NE(target(screen_in, 240, 400, 0), nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> kept{0};
    std::thread gx([&] {
        for (int i = 0; i < 40; i++)
            kept += ops->screen_transfer(screen_in, screen_out + u32(i % 2) * 0x80000, 400 << 16 | 240, 320 << 16 | 240,
                                         0x1000);
        done = true;
    });
    std::vector<u8> out(320 * 240 * 4);
    int found = 0, copied = 0;
    while (!done) {
        ops->screens_lock(1);
        u64 view = 0;
        int w = 0, h = 0;
        found += ops->screen_image(screen_out, &view, &w, &h);
        ops->screens_lock(0);
        copied += ops->screen_copy(screen_out, out.data());
    }
    gx.join();
    EXPECT_EQ(kept.load(), 40);
    EXPECT_EQ(image(screen_out), 1);
    pica_vk_wait_idle();
    EXPECT_EQ(ops->screen_copy(screen_out, out.data()), 1);
    std::printf("lookups that found the image: %d, copies: %d\n", found, copied);
}

TEST_F(PicaVkScreens, TheScaledOutputListKeepsTheLastSixteen) {
    for (u32 i = 0; i < 17; i++) EXPECT_EQ(transfer(screen_out + i * 0x1000, 400, 400, 0x1001000), 0);
    EXPECT_FALSE(pica_vk_scaled_output(screen_out));
    for (u32 i = 1; i < 17; i++) EXPECT_TRUE(pica_vk_scaled_output(screen_out + i * 0x1000)) << i;
    // One already in the list is not put in again.
    EXPECT_EQ(transfer(screen_out + 0x1000, 400, 400, 0x2001000), 0);
    EXPECT_TRUE(pica_vk_scaled_output(screen_out + 2 * 0x1000));
}

}  // namespace
