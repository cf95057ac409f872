// Batches and render targets on lavapipe: set rotation and its waits, a
// failed submission, the slow-list line on a fake clock, mid-batch flushes;
// targets bound from the frame-buffer registers, uploads with their format
// conversions read back from the images, fills as GPU clears, the pinned
// table, depth windows and the resolution change.
#include "render_vk/targets/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "guest/cpu/guest_mem.h"
#include "render_vk/device/functions.h"
#include "render_vk/device/hash.h"
#include "render_vk/device/modes.h"
#include "render_vk/pica_vk.h"
#include "render_vk/targets/record.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "test_support.h"
#include "video/vk/queue.h"

namespace {

// Moves on by a microsecond at every look, so that a wait takes time.
u64 g_fake_ns = 0;
u64 fake_now() {
    return g_fake_ns += 1000;
}

int g_submits = 0;
VkResult g_submit_result = VK_SUCCESS;
std::vector<VkCommandBuffer> g_submitted;  // the last submission's buffers
VkResult counting_submit(u32 count, const VkCommandBuffer* buffers, VkFence fence) {
    g_submits++;
    g_submitted.assign(buffers, buffers + count);
    if (g_submit_result != VK_SUCCESS) return g_submit_result;
    return video_queue_submit(count, buffers, fence);
}

class PicaVkBatches : public PicaVkDeviceTest {
protected:
    void SetUp() override {
        PicaVkDeviceTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(start_quiet(), 0);
        g_submits = 0;
        g_submit_result = VK_SUCCESS;
        pica_vk_batch_set_submit(counting_submit);
        std::memset(pica_regs.reg, 0, sizeof pica_regs.reg);
    }
    void TearDown() override {
        pica_vk_batch_set_submit(nullptr);
        pica_vk_batch_set_clock(nullptr);
        PicaVkDeviceTest::TearDown();
    }
    // The frame-buffer registers of a draw (physical addresses).
    static void frame_buffer(u32 colour, u32 w, u32 h, u32 colour_format, u32 depth = 0, u32 depth_format = 0) {
        pica_regs.reg[pica_reg_colour_buffer] = colour / 8;
        pica_regs.reg[pica_reg_depth_buffer] = depth / 8;
        pica_regs.reg[pica_reg_fb_size] = w | (h - 1) << 12;
        pica_regs.reg[pica_reg_colour_format] = colour_format << 16;
        pica_regs.reg[pica_reg_depth_format] = depth_format;
    }
    // Guest bytes at a guest address, marked written as a CPU write would.
    static void guest_write(u32 addr, const std::vector<u8>& bytes) {
        std::memcpy(guest_mem_range(addr, bytes.size()), bytes.data(), bytes.size());
        guest_mem_mark_written(addr, addr + u32(bytes.size()));
    }
};

TEST_F(PicaVkBatches, AnEndWithNoBatchOpenDoesNothing) {
    const u32 before = pica_vk_batch.submissions;
    pica_vk_end_batch();
    EXPECT_EQ(pica_vk_batch.submissions, before);
    EXPECT_EQ(g_submits, 0);
}

// A pair submits its upload command buffer only when something was
// recorded into it, and then before its draw command buffer; after a
// mid-batch flush the next pair's upload buffer is the next one's.
TEST_F(PicaVkBatches, APairWithoutUploadsSubmitsItsDrawBufferAlone) {
    pica_vk_begin_batch();
    const BatchSet& s = pica_vk_sets[pica_vk_batch.set];
    pica_vk_end_batch();
    ASSERT_EQ(g_submitted.size(), 1u);
    EXPECT_EQ(g_submitted[0], s.cmd[1]);

    pica_vk_begin_batch();
    const BatchSet& t = pica_vk_sets[pica_vk_batch.set];
    const VkCommandBuffer up = pica_vk_upload_cmd();
    EXPECT_EQ(up, t.cmd[0]);
    EXPECT_EQ(pica_vk_upload_cmd(), up);  // begun once
    pica_vk_flush_pair();
    ASSERT_EQ(g_submitted.size(), 2u);
    EXPECT_EQ(g_submitted[0], t.cmd[0]);
    EXPECT_EQ(g_submitted[1], t.cmd[1]);
    pica_vk_flush_pair();  // pair 1 had no uploads
    ASSERT_EQ(g_submitted.size(), 1u);
    EXPECT_EQ(g_submitted[0], t.cmd[3]);
    EXPECT_EQ(pica_vk_upload_cmd(), t.cmd[4]);
    pica_vk_end_batch();
    ASSERT_EQ(g_submitted.size(), 2u);
    EXPECT_EQ(g_submitted[0], t.cmd[4]);
    EXPECT_EQ(g_submitted[1], t.cmd[5]);
    pica_vk_wait_idle();
}

TEST_F(PicaVkBatches, TheTwelfthEndWaitsForTheFirstBatch) {
    pica_vk_wait_idle();
    pica_vk_batch_set_clock(fake_now);
    const u32 first = pica_vk_batch.set;
    for (int i = 1; i <= 12; i++) {
        const u64 waited = gx_times.wait_set_reuse[1].load();
        pica_vk_begin_batch();
        g_fake_ns += 1000000;
        pica_vk_end_batch();
        // Every set but the current one in flight only after the twelfth.
        if (i < 12) {
            EXPECT_EQ(gx_times.wait_set_reuse[1].load(), waited) << i;
            EXPECT_EQ(pica_vk_sets[first].in_flight, 1) << i;
        } else {
            EXPECT_GT(gx_times.wait_set_reuse[1].load(), waited);
            EXPECT_EQ(pica_vk_batch.set, first);
            EXPECT_EQ(pica_vk_sets[first].in_flight, 0);  // waited for and free again
        }
    }
    EXPECT_EQ(g_submits, 12);
}

TEST_F(PicaVkBatches, AFailedSubmissionCountsAndLeavesItsTargetsUnsynced) {
    frame_buffer(0x18000000, 64, 64, 0);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    PicaVkTarget* t = pica_vk_colour_target;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->synced, 1);
    t->drawn_batch = pica_vk_batch.number;  // as the draw stamps it
    const u32 before = pica_vk_batch.submissions;
    const u32 set = pica_vk_batch.set;
    g_submit_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    testing::internal::CaptureStderr();
    pica_vk_end_batch();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pica_vk: submit failed (-2)\n");
    EXPECT_EQ(pica_vk_batch.submissions, before + 1);
    EXPECT_EQ(t->synced, 0);
    EXPECT_EQ(pica_vk_sets[set].in_flight, 0);
    EXPECT_FALSE(pica_vk_batch.open);
    // The next bind uploads it again.
    g_submit_result = VK_SUCCESS;
    const u64 uploads = pica_vk_stats.target_uploads.load();
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads + 1);
    EXPECT_EQ(t->synced, 1);
    pica_vk_end_batch();
}

TEST_F(PicaVkBatches, SlowListLineFromFiftyMillisecondsAtMostAHundredTimes) {
    pica_vk_batch_set_clock(fake_now);
    auto batch_of = [](u64 ms) {
        testing::internal::CaptureStderr();
        pica_vk_begin_batch();
        g_fake_ns += ms * 1000000;
        pica_vk_end_batch();
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(batch_of(49), "");
    EXPECT_EQ(batch_of(50),
              "pica_vk: slow list 50 ms: new pipelines 0 (0 ms), vertex shaders 0 (0 ms), texture uploads 0 (0 ms), "
              "target uploads 0 (0 ms), draws 0, passes 0\n");
    for (int i = 2; i <= 100; i++) EXPECT_NE(batch_of(60), "") << i;
    EXPECT_EQ(batch_of(60), "");
}

TEST_F(PicaVkBatches, MidBatchFlushesGoOnInTheNextPairUpToTheLast) {
    pica_vk_begin_batch();
    for (u32 i = 0; i < pica_vk_pair_count + 3; i++) pica_vk_flush_pair();
    EXPECT_EQ(pica_vk_batch.pair, pica_vk_pair_count - 1);
    EXPECT_EQ(g_submits, int(pica_vk_pair_count - 1));
    pica_vk_end_batch();
    EXPECT_EQ(g_submits, int(pica_vk_pair_count));
    pica_vk_wait_idle();
}

TEST_F(PicaVkBatches, WithoutTimestampsBatchesRunAndAddNoGpuTime) {
    pica_vk_wait_idle();
    for (BatchSet& s : pica_vk_sets) {
        if (s.timestamps) pvk::vkDestroyQueryPool(pica_vk_dev.dev, s.timestamps, nullptr);
    }
    pica_vk_make_timestamps(false);
    const u64 gpu = pica_vk_stats.gpu_us.load();
    for (int i = 0; i < 14; i++) {
        pica_vk_begin_batch();
        pica_vk_end_batch();
    }
    pica_vk_wait_idle();
    EXPECT_EQ(pica_vk_stats.gpu_us.load(), gpu);
}

// ---- Targets

TEST_F(PicaVkBatches, GuestAddressesOfTheFrameBufferRegisters) {
    EXPECT_EQ(pica_vk_guest_address(0x18000000 / 8), 0x1F000000u);
    EXPECT_EQ(pica_vk_guest_address((0x18000000 + 0xE1FFF8) / 8), 0x1FE1FFF8u);
    EXPECT_EQ(pica_vk_guest_address((0x18000000 + 0xE20000) / 8), 0u);
    EXPECT_EQ(pica_vk_guest_address(0x20000000 / 8), 0x14000000u);
    EXPECT_EQ(pica_vk_guest_address(0x27FFFFF8 / 8), 0x1BFFFFF8u);
    EXPECT_EQ(pica_vk_guest_address(0x28000000 / 8), 0u);
    EXPECT_EQ(pica_vk_guest_address(0x10000000 / 8), 0u);

    frame_buffer(0x18000000, 64, 32, 0);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_colour_target->addr, 0x1F000000u);
    EXPECT_EQ(pica_vk_colour_target->width, 64u);
    EXPECT_EQ(pica_vk_colour_target->height, 32u);
    frame_buffer(0x20000000, 64, 32, 6);  // formats above 4 are RGBA8
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_colour_target->addr, 0x14000000u);
    EXPECT_EQ(pica_vk_colour_target->format, 0);
    frame_buffer(0x10000000, 64, 32, 0);
    EXPECT_EQ(pica_vk_bind_target(), -1);
    pica_regs.reg[pica_reg_fb_size] = 0;  // no width: no colour buffer
    pica_regs.reg[pica_reg_colour_buffer] = 0x18000000 / 8;
    EXPECT_EQ(pica_vk_bind_target(), -1);
    pica_vk_end_batch();
}

TEST_F(PicaVkBatches, AnUnchangedBindDoesNothingAndTheNextBatchSyncsOnce) {
    frame_buffer(0x18000000, 64, 64, 0);
    const u64 uploads = pica_vk_stats.target_uploads.load();
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads + 1);
    const u64 hashed = pica_vk_stats.hashed_bytes.load(), passed = pica_vk_stats.hashed_unneeded_bytes.load();
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_stats.hashed_bytes.load(), hashed);
    EXPECT_EQ(pica_vk_stats.hashed_unneeded_bytes.load(), passed);
    pica_vk_end_batch();
    // Unchanged memory: let through by the generations, not hashed or
    // uploaded.
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads + 1);
    EXPECT_EQ(pica_vk_stats.hashed_bytes.load(), hashed);
    EXPECT_EQ(pica_vk_stats.hashed_unneeded_bytes.load(), passed + 64 * 64 * 4);
    pica_vk_end_batch();
    // Written memory: uploaded again.
    guest_write(0x1F000000, std::vector<u8>(64, 9));
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads + 2);
    pica_vk_end_batch();
}

// Each colour format's guest pixel as the image holds it (R, G, B, A).
TEST_F(PicaVkBatches, ColourUploadsConvertEachFormat) {
    struct Case {
        i32 format;
        std::vector<u8> pixel;  // guest bytes in address order
        std::vector<u8> texel;
    } cases[] = {
        {0, {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44}},
        {1, {0x30, 0x20, 0x10}, {0x10, 0x20, 0x30, 0xFF}},
        {2, {0x01, 0xF8}, {0xFF, 0x00, 0x00, 0xFF}},  // RGB5A1: R 31, alpha bit
        {2, {0x3E, 0x00}, {0x00, 0x00, 0xFF, 0x00}},  // B 31, no alpha
        {3, {0xE0, 0x07}, {0x00, 0xFF, 0x00, 0xFF}},  // RGB565: G 63
        {3, {0x00, 0x84}, {0x84, 0x00, 0x00, 0xFF}},  // R 16 -> 131? see below
        {4, {0x78, 0x56}, {0x55, 0x66, 0x77, 0x88}},  // RGBA4 nibbles x 17
    };
    // RGB565 0x8400: R = 16 -> 16 * 255 / 31 = 131, G = 32 -> 32 * 255 / 63 = 129.
    cases[5].texel = {131, 129, 0, 255};
    u32 addr = 0x1F100000;
    for (const Case& c : cases) {
        const u32 bpp = u32(c.pixel.size());
        std::vector<u8> bytes(8 * 8 * bpp);
        for (u32 i = 0; i < 64; i++) std::memcpy(&bytes[i * bpp], c.pixel.data(), bpp);
        guest_write(addr, bytes);
        frame_buffer(addr - 0x07000000, 8, 8, u32(c.format));
        ASSERT_EQ(pica_vk_bind_target(), 0);
        PicaVkTarget* t = pica_vk_colour_target;
        pica_vk_end_batch();
        const std::vector<u8> px = read_image(t->image, 8, 8, VK_IMAGE_ASPECT_COLOR_BIT, 4);
        EXPECT_EQ(std::vector<u8>(px.begin(), px.begin() + 4), c.texel) << "format " << c.format;
        addr += 0x1000;
    }
}

// Row 0 of the image is the guest buffer's last row; tiles in Morton order.
TEST_F(PicaVkBatches, UploadsUntileAndTurnTheBufferUpsideDown) {
    const u32 w = 16, h = 16;
    std::vector<u8> bytes(w * h * 4, 0);
    // Guest pixel (x, y) = (3, 1) in tile 0: Morton 5 + 2 = 7; (9, 10) in
    // tile 3: offset 3 * 64 + 1 + 8 = 201.
    bytes[7 * 4 + 3] = 0xAA;    // R of (3, 1)
    bytes[201 * 4 + 3] = 0xBB;  // R of (9, 10)
    guest_write(0x1F200000, bytes);
    frame_buffer(0x18200000, w, h, 0);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    PicaVkTarget* t = pica_vk_colour_target;
    pica_vk_end_batch();
    const std::vector<u8> px = read_image(t->image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    EXPECT_EQ(px[((h - 1 - 1) * w + 3) * 4], 0xAA);
    EXPECT_EQ(px[((h - 1 - 10) * w + 9) * 4], 0xBB);
    int set = 0;
    for (size_t i = 0; i < px.size(); i += 4) set += px[i] != 0;
    EXPECT_EQ(set, 2);
}

TEST_F(PicaVkBatches, AFillBecomesAGpuClearWithoutHashing) {
    const u32 addr = 0x1F300000, w = 32, h = 32;
    guest_write(addr, std::vector<u8>(w * h * 4, 0));
    frame_buffer(addr - 0x07000000, w, h, 0);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    PicaVkTarget* t = pica_vk_colour_target;
    pica_vk_end_batch();
    // The GX fill writes guest memory (marking it), then tells the renderer.
    std::vector<u8> filled(w * h * 4);
    for (size_t i = 0; i < filled.size(); i += 4) std::memcpy(&filled[i], "\x40\x30\x20\x10", 4);
    guest_write(addr, filled);
    pica_vk_fill(addr, addr + w * h * 4, 0x10203040, 4);
    EXPECT_EQ(t->fill_pending, 1);
    EXPECT_EQ(t->fill_phase, 0u);
    EXPECT_EQ(t->clear_pending, 1);
    const u64 hashed = pica_vk_stats.hashed_bytes.load(), uploads = pica_vk_stats.target_uploads.load();
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_stats.hashed_bytes.load(), hashed);
    EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads);
    EXPECT_EQ(t->clear_pending, 0);
    pica_vk_end_batch();
    const std::vector<u8> px = read_image(t->image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    EXPECT_EQ(std::vector<u8>(px.begin(), px.begin() + 4), (std::vector<u8>{0x10, 0x20, 0x30, 0x40}));
    EXPECT_EQ(std::vector<u8>(px.end() - 4, px.end()), (std::vector<u8>{0x10, 0x20, 0x30, 0x40}));
}

TEST_F(PicaVkBatches, AFillEndingInAPartUnitHashesAtOnce) {
    const u32 addr = 0x1F340000, w = 8, h = 8;
    guest_write(addr, std::vector<u8>(w * h * 4, 0));
    frame_buffer(addr - 0x07000000, w, h, 0);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    PicaVkTarget* t = pica_vk_colour_target;
    pica_vk_end_batch();
    // From two bytes before the target to its end: the last whole unit ends
    // two bytes early.
    const u64 hashed = pica_vk_stats.hashed_bytes.load();
    pica_vk_fill(addr - 2, addr + w * h * 4, 0, 4);
    EXPECT_EQ(t->fill_pending, 0);
    EXPECT_EQ(t->clear_pending, 1);
    EXPECT_EQ(pica_vk_stats.hashed_bytes.load(), hashed + w * h * 4);
}

TEST_F(PicaVkBatches, SixtyFourPinnedTargetsRefuseTheNext) {
    pica_vk_begin_batch();
    for (u32 i = 0; i < pica_vk_target_limit; i++) {
        PicaVkTarget* t = pica_vk_get_target(0x1F400000 + i * 0x1000, 8, 8, 0, false);
        ASSERT_NE(t, nullptr) << i;
        t->bound_batch = 100 + i;
        if (i != 7) t->drawn_batch = pica_vk_batch.number;
    }
    EXPECT_EQ(pica_vk_target_count, pica_vk_target_limit);
    // The one not drawn in this batch is replaced in place.
    PicaVkTarget* fresh = pica_vk_get_target(0x1F500000, 8, 8, 0, false);
    ASSERT_EQ(fresh, &pica_vk_targets[7]);
    EXPECT_EQ(fresh->addr, 0x1F500000u);
    fresh->drawn_batch = pica_vk_batch.number;
    fresh->bound_batch = 200;
    // Now every target is pinned: the bind fails and its draw is dropped.
    EXPECT_EQ(pica_vk_get_target(0x1F600000, 8, 8, 0, false), nullptr);
    frame_buffer(0x18600000, 8, 8, 0);
    EXPECT_EQ(pica_vk_bind_target(), -1);
    EXPECT_EQ(pica_vk_colour_target, nullptr);
    pica_vk_end_batch();
    // In the next batch none is drawn: the least recently bound goes.
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_colour_target, &pica_vk_targets[0]);
    pica_vk_end_batch();
}

TEST_F(PicaVkBatches, DepthUploadsIntoEachDepthFormat) {
    stop();
    struct Case {
        const char* depth;
        i32 format;
        std::vector<u8> pixel;
        u32 word;  // the depth aspect's texel
    } cases[] = {
        {"d24s8", 0, {0x00, 0x80}, 0x800080},
        {"d24s8", 0, {0xFF, 0xFF}, 0xFFFFFF},
        {"d24s8", 3, {0x56, 0x34, 0x12, 0x9A}, 0x123456},
        {"d32s8", 0, {0x00, 0x80}, 0},
        {"d32s8", 0, {0xFF, 0xFF}, 0},
    };
    f32 half = 32768.0f / 65535.0f, one = 1.0f;
    std::memcpy(&cases[3].word, &half, 4);
    std::memcpy(&cases[4].word, &one, 4);
    for (const Case& c : cases) {
        plat::env_set("VXN_VK_DEPTH", c.depth);
        const int r = start_quiet();
        plat::env_unset("VXN_VK_DEPTH");
        if (r != 0) {
            stop();
            continue;  // lavapipe without the format
        }
        const u32 bpp = u32(c.pixel.size());
        std::vector<u8> bytes(64 * bpp);
        for (u32 i = 0; i < 64; i++) std::memcpy(&bytes[i * bpp], c.pixel.data(), bpp);
        guest_write(0x1F700000, bytes);
        guest_write(0x1F710000, std::vector<u8>(64 * 4, 0));
        frame_buffer(0x18710000, 8, 8, 0, 0x18700000, u32(c.format));
        ASSERT_EQ(pica_vk_bind_target(), 0);
        PicaVkTarget* d = pica_vk_depth_target;
        ASSERT_NE(d, nullptr);
        pica_vk_end_batch();
        const std::vector<u8> px = read_image(d->image, 8, 8, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
        u32 word;
        std::memcpy(&word, px.data(), 4);
        if (pica_vk_depth_packed) word &= 0xFFFFFF;
        EXPECT_EQ(word, c.word) << c.depth << " format " << c.format;
        if (c.format == 3) {
            const std::vector<u8> st = read_image(d->image, 8, 8, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
            EXPECT_EQ(st[0], 0x9A);
        }
        stop();
    }
}

TEST_F(PicaVkBatches, ADepthBufferInsideALargerOneIsServedByAWindow) {
    // A 128 x 128 D24S8 depth buffer whose every 8x8 tile holds its own
    // index, then a 32 x 32 one 0x4B00 bytes (75 tiles of 256 bytes: tile
    // row 4, column 11 of 16) into it: its second tile row crosses a row of
    // the larger buffer.
    const u32 big = 0x1F800000, colour = 0x1F900000, bpp = 4, tiles = 16 * 16;
    std::vector<u8> bytes(128 * 128 * bpp);
    for (u32 t = 0; t < tiles; t++)
        for (u32 i = 0; i < 64; i++) std::memcpy(&bytes[(t * 64 + i) * bpp], &t, 4);
    guest_write(big, bytes);
    guest_write(colour, std::vector<u8>(128 * 128 * 4, 0));
    frame_buffer(colour - 0x07000000, 128, 128, 0, big - 0x07000000, 3);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    PicaVkTarget* source = pica_vk_depth_target;
    pica_vk_end_batch();
    frame_buffer(colour - 0x07000000, 32, 32, 0, big + 0x4B00 - 0x07000000, 3);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    PicaVkTarget* w = pica_vk_depth_target;
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w, source);
    EXPECT_EQ(w->is_window, 1);
    EXPECT_EQ(w->addr, big + 0x4B00);
    pica_vk_end_batch();
    const std::vector<u8> src = read_image(source->image, 128, 128, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    const std::vector<u8> win = read_image(w->image, 32, 32, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
    auto texel = [](const std::vector<u8>& px, u32 width, u32 x, u32 y) {
        u32 v;
        std::memcpy(&v, &px[(y * width + x) * 4], 4);
        return v;
    };
    for (u32 k = 0; k < 4; k++) {
        for (u32 c = 0; c < 4; c++) {
            const u32 t = 75 + k * 4 + c;
            const u32 want = texel(src, 128, (t % 16) * 8 + 3, 128 - 8 * (t / 16) - 8 + 5);
            EXPECT_EQ(texel(win, 32, c * 8 + 3, 32 - 8 - 8 * k + 5), want) << "tile row " << k << " column " << c;
        }
    }
    // Without windows: a target of its own, uploaded from guest memory.
    stop();
    plat::env_set("VXN_VK_NO_DEPTH_WINDOW", "1");
    ASSERT_EQ(start_quiet(), 0);
    frame_buffer(colour - 0x07000000, 128, 128, 0, big - 0x07000000, 3);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    pica_vk_end_batch();
    frame_buffer(colour - 0x07000000, 32, 32, 0, big + 0x4B00 - 0x07000000, 3);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_depth_target->is_window, 0);
    EXPECT_EQ(pica_vk_depth_target->addr, big + 0x4B00);
    pica_vk_end_batch();
    plat::env_unset("VXN_VK_NO_DEPTH_WINDOW");
}

// Two depth targets contain a smaller depth buffer's bytes: the window is
// copied from the one bound last, whose image holds the latest depth. Here
// each was uploaded from other bytes within one submission (the second's
// bytes written after the first's sync), so the window's texels tell which.
TEST_F(PicaVkBatches, ADepthWindowIsCopiedFromTheMostRecentlyBoundOfTwoThatContainIt) {
    const u32 base = 0x1F800000, colour = 0x1F900000;
    // A: 128 x 128 at base; B: 128 x 128 from 64 tiles after it (neither
    // inside the other). Both hold the 32 x 32 window at base + 0x4B00.
    struct Depth {
        u32 addr, width, height;
    } const a{base, 128, 128}, b{base + 0x4000, 128, 128};
    const u32 window = base + 0x4B00;
    for (bool a_last : {true, false}) {
        SCOPED_TRACE(a_last ? "A bound last" : "B bound last");
        stop();
        ASSERT_EQ(start_quiet(), 0);
        pica_vk_batch_set_submit(counting_submit);
        const Depth first = a_last ? b : a, last = a_last ? a : b;
        guest_write(colour, std::vector<u8>(128 * 128 * 4, 0));
        guest_write(a.addr, std::vector<u8>(128 * 192 * 4, 0x11));
        frame_buffer(colour - 0x07000000, first.width, first.height, 0, first.addr - 0x07000000, 3);
        ASSERT_EQ(pica_vk_bind_target(), 0);
        ASSERT_EQ(pica_vk_depth_target->addr, first.addr);
        ASSERT_EQ(pica_vk_depth_target->is_window, 0);
        guest_write(a.addr, std::vector<u8>(128 * 192 * 4, 0x22));
        frame_buffer(colour - 0x07000000, last.width, last.height, 0, last.addr - 0x07000000, 3);
        ASSERT_EQ(pica_vk_bind_target(), 0);
        ASSERT_EQ(pica_vk_depth_target->addr, last.addr);
        ASSERT_EQ(pica_vk_depth_target->is_window, 0);
        frame_buffer(colour - 0x07000000, 32, 32, 0, window - 0x07000000, 3);
        ASSERT_EQ(pica_vk_bind_target(), 0);
        PicaVkTarget* w = pica_vk_depth_target;
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(w->is_window, 1);
        pica_vk_end_batch();
        const std::vector<u8> px = read_image(w->image, 32, 32, VK_IMAGE_ASPECT_DEPTH_BIT, 4);
        // The depth aspect's texel of 0x222222: packed D24 or a float.
        u32 want = 0x222222;
        if (!pica_vk_depth_packed) {
            const f32 f = f32(0x222222) / f32(0xFFFFFF);
            std::memcpy(&want, &f, 4);
        }
        for (u32 i = 0; i < 32 * 32; i++) {
            u32 d;
            std::memcpy(&d, &px[i * 4], 4);
            if (pica_vk_depth_packed) d &= 0xFFFFFF;
            ASSERT_EQ(d, want) << "texel " << i << ": copied from the target bound first";
        }
    }
}

TEST_F(PicaVkBatches, ANewScaleTakesEffectAtTheNextBind) {
    frame_buffer(0x18000000, 400, 240, 0);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_colour_target->low_image, VK_NULL_HANDLE);
    pica_hw_set_scale(4, 1);
    // Not inside the open batch.
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_scale, 1);
    pica_vk_end_batch();
    testing::internal::CaptureStderr();
    ASSERT_EQ(pica_vk_bind_target(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    pica_hw_set_scale(1, 1);
    EXPECT_EQ(pica_vk_scale, 4);
    EXPECT_NE(err.find("pica_vk: 3D resolution 4x"), std::string::npos) << err;
    EXPECT_EQ(pica_vk_target_count, 1u);  // the table was emptied
    EXPECT_NE(pica_vk_colour_target->low_image, VK_NULL_HANDLE);
    PicaVkTarget* t = pica_vk_colour_target;
    pica_vk_end_batch();
    // The image is 1600 x 960: its last texel can be read.
    const std::vector<u8> px = read_image(t->image, 1600, 960, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    EXPECT_EQ(px.size(), 1600u * 960u * 4u);
}

}  // namespace

namespace {

// The GX thread records, binds and submits batches while the main thread
// holds the shared queue in turns as the presenter does and reads the
// renderer's counters: the queue is the only lock between them.
TEST_F(PicaVkBatches, BatchesOnTheGxThreadBesideThePresenter) {
    pica_vk_batch_set_submit(nullptr);
    guest_write(0x1F000000, std::vector<u8>(64 * 64 * 4, 3));
    frame_buffer(0x18000000, 64, 64, 0);
    std::atomic<bool> done{false};
    std::thread gx([&] {
        for (int i = 0; i < 40; i++) {
            EXPECT_EQ(pica_vk_bind_target(), 0);
            if (i % 3 == 0) guest_mem_mark_written(0x1F000000, 0x1F000010);
            pica_vk_end_batch();
        }
        pica_vk_wait_idle();
        done = true;
    });
    u64 seen = 0;
    while (!done) {
        video_queue_lock();
        seen = std::max<u64>(seen, pica_vk_stats.batches.load());
        video_queue_unlock();
    }
    gx.join();
    EXPECT_GE(pica_vk_stats.batches.load(), seen);
    EXPECT_GE(seen, 1u);
}

}  // namespace

// ---- Write-back

namespace {

// A target bound from its registers and drawn in the open batch, as the
// draw stamps it.
PicaVkTarget* bind_drawn() {
    EXPECT_EQ(pica_vk_bind_target(), 0);
    PicaVkTarget* t = pica_vk_colour_target;
    if (t) t->drawn_batch = pica_vk_batch.number;
    return t;
}

// Guest pixels distinct by position in each format's bytes (every channel
// value one the format keeps).
std::vector<u8> pattern(u32 w, u32 h, u32 bpp) {
    std::vector<u8> out(w * h * bpp);
    for (size_t i = 0; i < out.size(); i++) out[i] = u8(i * 37 + i / 7);
    return out;
}

// Each colour format's pixels go up to the GPU and come back into guest
// memory in the tiled layout, unchanged: the upload's expansion and the
// write-back's reduction undo each other.
TEST_F(PicaVkBatches, EveryColourFormatComesBackTiledAsItWent) {
    const u32 w = 24, h = 16;  // three tiles by two
    for (i32 f = 0; f <= 4; f++) {
        const u32 bpp = pica_vk_target_bpp(f, false), addr = 0x1FA00000 + u32(f) * 0x4000;
        const std::vector<u8> want = pattern(w, h, bpp);
        guest_write(addr, want);
        frame_buffer(addr - 0x07000000, w, h, u32(f));
        PicaVkTarget* t = bind_drawn();
        ASSERT_NE(t, nullptr);
        pica_vk_end_batch();
        EXPECT_EQ(t->wb_pending, 1) << "format " << f;
        EXPECT_EQ(t->wb_size, u64(w) * h * 4);
        std::memset(guest_mem_range(addr, want.size()), 0, want.size());
        pica_vk_write_back_range(addr, addr + 1, nullptr);
        EXPECT_EQ(t->wb_pending, 0);
        EXPECT_EQ(std::vector<u8>(guest_mem_range(addr, want.size()), guest_mem_range(addr, want.size()) + want.size()),
                  want)
            << "format " << f;
        // Its own write does not count as a change.
        EXPECT_EQ(pica_vk_range_changed(addr, u32(want.size()), &t->hash, &t->generation, "target"), 0);
    }
}

// A clear of (0x12, 0x34, 0x56, 0x78) stored in each format by hand.
TEST_F(PicaVkBatches, AClearComesBackInEachFormatsBytes) {
    const std::vector<u8> per_format[5] = {
        {0x78, 0x56, 0x34, 0x12}, {0x56, 0x34, 0x12}, {0x94, 0x11}, {0xAA, 0x11}, {0x57, 0x13}};
    for (i32 f = 0; f <= 4; f++) {
        const u32 addr = 0x1FB00000 + u32(f) * 0x1000, bpp = pica_vk_target_bpp(f, false);
        guest_write(addr, std::vector<u8>(8 * 8 * bpp, 0));
        frame_buffer(addr - 0x07000000, 8, 8, u32(f));
        PicaVkTarget* t = bind_drawn();
        pica_vk_end_batch();
        pica_vk_collect_writebacks(-1);
        // As the fill entry leaves it: in step, a clear pending.
        const u8 clear[4] = {0x12, 0x34, 0x56, 0x78};
        std::memcpy(t->clear, clear, 4);
        t->clear_pending = 1;
        t = bind_drawn();
        EXPECT_EQ(t->clear_pending, 0);
        pica_vk_end_batch();
        pica_vk_write_back_range(addr, addr + 1, nullptr);
        const u8* g = guest_mem_range(addr, 64 * bpp);
        for (u32 i = 0; i < 64; i++)
            ASSERT_EQ(std::vector<u8>(g + i * bpp, g + (i + 1) * bpp), per_format[f])
                << "format " << f << " pixel " << i;
    }
}

TEST_F(PicaVkBatches, AFillComesBackAsTheFillsValue) {
    const u32 addr = 0x1FB10000;
    guest_write(addr, std::vector<u8>(16 * 16 * 2, 0));
    frame_buffer(addr - 0x07000000, 16, 16, 3);  // RGB565
    bind_drawn();
    pica_vk_end_batch();
    pica_vk_collect_writebacks(-1);
    std::vector<u8> red(16 * 16 * 2);
    for (size_t i = 0; i < red.size(); i += 2) red[i] = 0x00, red[i + 1] = 0xF8;
    guest_write(addr, red);
    pica_vk_fill(addr, addr + u32(red.size()), 0xF800, 2);
    std::memset(guest_mem_range(addr, red.size()), 0, red.size());  // a change no mark tells of
    bind_drawn();
    pica_vk_end_batch();
    pica_vk_write_back_range(addr, addr + 1, nullptr);
    EXPECT_EQ(std::vector<u8>(guest_mem_range(addr, red.size()), guest_mem_range(addr, red.size()) + red.size()), red);
}

TEST_F(PicaVkBatches, DepthIsWrittenBackOnlyOnceTheGameReadsIt) {
    const u32 colour = 0x1FC00000, depth = 0x1FC20000;
    guest_write(colour, std::vector<u8>(16 * 16 * 4, 0));
    std::vector<u8> d(16 * 16 * 4);
    for (size_t i = 0; i < d.size(); i += 4) d[i] = u8(i), d[i + 1] = u8(i >> 8), d[i + 2] = 0x40, d[i + 3] = 0x5A;
    guest_write(depth, d);
    frame_buffer(colour - 0x07000000, 16, 16, 0, depth - 0x07000000, 3);
    bind_drawn()->drawn_batch = pica_vk_batch.number;
    pica_vk_depth_target->drawn_batch = pica_vk_batch.number;
    PicaVkTarget* z = pica_vk_depth_target;
    pica_vk_end_batch();
    EXPECT_EQ(z->wb_pending, 0);  // never read: never downloaded
    pica_vk_depth_read(depth + 8, depth + 12);
    EXPECT_EQ(z->depth_read, 1);
    bind_drawn();
    z->drawn_batch = pica_vk_batch.number;
    pica_vk_end_batch();
    ASSERT_EQ(z->wb_pending, 1);
    EXPECT_EQ(z->wb_size, 5u * 16 * 16);
    std::memset(guest_mem_range(depth, d.size()), 0, d.size());
    pica_vk_flush_all();
    const u8* g = guest_mem_range(depth, d.size());
    // D24S8 through D24_UNORM_S8_UINT or a float format: the 24 bits and
    // the stencil byte come back as they went.
    EXPECT_EQ(std::vector<u8>(g, g + d.size()), d) << pica_vk_depth_format;
}

TEST_F(PicaVkBatches, AScaledTargetIsDownloadedAtTheGuestResolution) {
    pica_hw_set_scale(3, 1);
    guest_write(0x1F000000, std::vector<u8>(400 * 240 * 4, 0));
    frame_buffer(0x18000000, 400, 240, 0);
    PicaVkTarget* t = bind_drawn();
    pica_hw_set_scale(1, 1);
    ASSERT_EQ(pica_vk_scale, 3);
    ASSERT_NE(t->low_image, VK_NULL_HANDLE);
    pica_vk_end_batch();
    EXPECT_EQ(t->wb_pending, 1);
    EXPECT_EQ(t->wb_size, 384000u);
    pica_vk_flush_all();
    EXPECT_EQ(t->wb_pending, 0);
}

// A drawing whose download found the ring full stays wanted: the next batch
// end downloads it though the target was not drawn again.
TEST_F(PicaVkBatches, ADownloadThatFoundNoRoomIsMadeAtTheNextBatchEnd) {
    guest_write(0x1F000000, std::vector<u8>(64 * 64 * 4, 0));
    frame_buffer(0x18000000, 64, 64, 0);
    PicaVkTarget* t = bind_drawn();
    StreamBuffer& ring = pica_vk_batch.streams[stream_download];
    ring.pos = ring.size - 16;
    testing::internal::CaptureStderr();
    pica_vk_end_batch();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_vk: download ring full, target 1f000000 not written back\n");
    EXPECT_EQ(t->wb_pending, 0);
    EXPECT_EQ(t->wb_missed, 1);
    pica_vk_begin_batch();
    pica_vk_end_batch();
    EXPECT_EQ(t->wb_pending, 1);
    EXPECT_EQ(t->wb_missed, 0);
    pica_vk_flush_all();
}

TEST_F(PicaVkBatches, AFailedSubmissionMakesNothingPending) {
    guest_write(0x1F000000, std::vector<u8>(64 * 64 * 4, 0));
    frame_buffer(0x18000000, 64, 64, 0);
    PicaVkTarget* t = bind_drawn();
    g_submit_result = VK_ERROR_DEVICE_LOST;
    testing::internal::CaptureStderr();
    pica_vk_end_batch();
    testing::internal::GetCapturedStderr();
    g_submit_result = VK_SUCCESS;
    EXPECT_EQ(t->wb_pending, 0);
    EXPECT_EQ(t->synced, 0);
}

// The main thread polls for finished write-backs at VBlank while the GX
// thread binds, draws and ends batches through the renderer's entries.
TEST_F(PicaVkBatches, ThePollAndTheGxThreadHandOverTheTable) {
    pica_vk_batch_set_submit(nullptr);
    guest_write(0x1F000000, std::vector<u8>(64 * 64 * 4, 0));
    frame_buffer(0x18000000, 64, 64, 0);
    const PicaRendererOps* ops = pica_vk_renderer();
    std::atomic<bool> done{false};
    std::thread gx([&] {
        for (int i = 0; i < 60; i++) {
            {
                std::lock_guard<std::mutex> g(pica_vk_entry_mutex);  // as the draw entry holds it
                bind_drawn();
            }
            ops->end_list();
            if (i % 5 == 0) ops->flush(0x1F000000, 0x1F000004);
        }
        ops->flush_all();
        done = true;
    });
    int polls = 0;
    while (!done) {
        ops->poll();
        polls++;
    }
    gx.join();
    ops->poll();
    EXPECT_GT(polls, 0);
    EXPECT_EQ(pica_vk_targets[0].wb_pending, 0);
    pica_vk_wait_idle();
}

}  // namespace

// ---- Pass and draw recording

namespace {

class PicaVkPasses : public PicaVkBatches {
protected:
    void SetUp() override {
        PicaVkBatches::SetUp();
        if (IsSkipped()) return;
        VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        ASSERT_EQ(vkfn::vkCreateSampler(pica_vk_dev.dev, &si, nullptr, &sampler), VK_SUCCESS);
        pica_vk_dbg_mode = 2;  // nodraw: no pipeline is needed to record the passes
        pica_hw_test_reset();
        plat::env_set("VXN_VK_TRACE", "1");
        pica_hw_set_renderers({nullptr, nullptr});
        pica_hw_select();
        plat::env_unset("VXN_VK_TRACE");
        ASSERT_TRUE(pica_hw_vk_trace());
    }
    void TearDown() override {
        pica_hw_test_reset();
        if (sampler) {
            pica_vk_wait_idle();
            vkfn::vkDestroySampler(pica_vk_dev.dev, sampler, nullptr);
        }
        PicaVkBatches::TearDown();
    }
    // Binds a colour target (and depth target) and collects a draw into it.
    void draw_into(u32 colour, u32 depth = 0, bool depth_test = false) {
        frame_buffer(colour - 0x07000000, 32, 32, 0, depth ? depth - 0x07000000 : 0, 3);
        ASSERT_EQ(pica_vk_bind_target(), 0);
        DrawRecord r{};
        r.colour = pica_vk_colour_target;
        r.depth = pica_vk_depth_target;
        r.viewport[2] = r.viewport[3] = 32, r.viewport[5] = 1;
        r.scissor_w = r.scissor_h = 32;
        r.depth_test = depth_test;
        r.depth_op = VK_COMPARE_OP_LESS;
        const StreamBuffer* s = pica_vk_batch.streams;
        r.buffers[0] = {s[stream_uniform].buffer, 0, 256};
        r.buffers[1] = {s[stream_storage_a].buffer, 0, 256};
        for (PicaVkImageDesc& im : r.images) im = {sampler, pica_vk_dummy_image.view, VK_IMAGE_LAYOUT_GENERAL};
        r.index_count = 3;
        pica_vk_collect_draw(r);
    }
    static std::vector<std::string> pass_lines(const std::string& err) {
        std::vector<std::string> out;
        size_t at = 0;
        while ((at = err.find("vk: pass ", at)) != std::string::npos) {
            const size_t end = err.find('\n', at);
            out.push_back(err.substr(at, end - at));
            at = end;
        }
        return out;
    }
    VkSampler sampler = VK_NULL_HANDLE;
};

TEST_F(PicaVkPasses, DrawsAreGroupedByColourTarget) {
    const u32 t1 = 0x1F000000, t2 = 0x1F010000;
    guest_write(t1, std::vector<u8>(0x20000, 0));
    testing::internal::CaptureStderr();
    draw_into(t1);
    draw_into(t2);
    draw_into(t1);
    EXPECT_EQ(pica_vk_collected_draws(), 3u);
    const u32 recording = pica_vk_batch.recording;
    pica_vk_end_batch();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pass_lines(err), (std::vector<std::string>{"vk: pass 1f000000 32x32 fmt0 depth 00000000",
                                                         "vk: pass 1f010000 32x32 fmt0 depth 00000000"}))
        << err;
    EXPECT_EQ(pica_vk_collected_draws(), 0u);
    EXPECT_EQ(pica_vk_batch.recording, recording + 1);
}

TEST_F(PicaVkPasses, APassEndsWhereTheDepthTargetChanges) {
    const u32 t = 0x1F000000, d1 = 0x1F020000, d2 = 0x1F030000;
    guest_write(t, std::vector<u8>(0x40000, 0));
    testing::internal::CaptureStderr();
    draw_into(t, d1, true);
    draw_into(t, d1, true);
    draw_into(t, d2);
    draw_into(t, d1);
    const u64 without = pica_vk_stats.passes_without_depth.load();
    pica_vk_end_batch();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pass_lines(err), (std::vector<std::string>{"vk: pass 1f000000 32x32 fmt0 depth 1f020000",
                                                         "vk: pass 1f000000 32x32 fmt0 depth 1f030000",
                                                         "vk: pass 1f000000 32x32 fmt0 depth 1f020000"}))
        << err;
    // The first uses depth; the other two test nothing against it.
    EXPECT_EQ(pica_vk_stats.passes_without_depth.load(), without + 2);
}

TEST_F(PicaVkPasses, AtMostFortyEightPassesOfABatchAreTimed) {
    const u32 t = 0x1F000000, d1 = 0x1F020000, d2 = 0x1F030000;
    guest_write(t, std::vector<u8>(0x40000, 0));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; i++) draw_into(t, i % 2 ? d2 : d1, i % 4 == 0);
    const u64 passes = pica_vk_stats.passes.load();
    const u32 set = pica_vk_batch.set;
    pica_vk_record_passes();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pica_vk_stats.passes.load(), passes + 50);
    if (pica_vk_sets[set].timestamps) {
        EXPECT_EQ(pica_vk_sets[set].pass_count, pica_vk_timed_pass_limit);
        EXPECT_EQ(pica_vk_sets[set].pass_depth[0], 1);
        EXPECT_EQ(pica_vk_sets[set].pass_depth[1], 0);
    }
    pica_vk_end_batch();
    pica_vk_wait_idle();
}

// The depth, stencil and cull state from the registers.
TEST_F(PicaVkPasses, DepthStencilStateFromTheRegisters) {
    const u32 colour = 0x1F000000, depth = 0x1F020000;
    guest_write(colour, std::vector<u8>(0x30000, 0));
    frame_buffer(colour - 0x07000000, 32, 32, 0, depth - 0x07000000, 3);
    ASSERT_EQ(pica_vk_bind_target(), 0);
    u32* r = pica_regs.reg;
    r[0x040] = 1;                            // back faces culled
    r[pica_reg_depth_colour_mask] = 0x1051;  // test on, less or equal (5), writes on
    r[0x114] = 0, r[0x115] = 3;              // depth writes allowed
    r[pica_reg_stencil_test] = 0xF0A1'3361;  // on, greater (6), write mask 0x33, ref 0xA1, mask 0xF0
    r[pica_reg_stencil_op] = 0x0321;
    PicaDepthStencilState s;
    pica_vk_depth_stencil_state(&s);
    EXPECT_EQ(s.cull_mode, 2);
    EXPECT_EQ(s.depth_test, 1);
    EXPECT_EQ(s.depth_write, 1);
    EXPECT_EQ(s.depth_op, pica_vk_compare_op(5));
    EXPECT_EQ(pica_vk_compare_op(5), VK_COMPARE_OP_LESS_OR_EQUAL);
    EXPECT_EQ(s.stencil_test, pica_vk_depth_stencil ? 1 : 0);
    EXPECT_EQ(s.stencil_op, pica_vk_compare_op(6));
    EXPECT_EQ(s.stencil_ref, 0xA1);
    EXPECT_EQ(s.stencil_compare_mask, 0xF0);
    EXPECT_EQ(s.stencil_write_mask, 0x33);
    EXPECT_EQ(s.stencil_fail, 1);
    EXPECT_EQ(s.stencil_depth_fail, 2);
    EXPECT_EQ(s.stencil_pass, 3);
    // A depth write without the test turns it on with ALWAYS.
    r[pica_reg_depth_colour_mask] = 0x1000;
    pica_vk_depth_stencil_state(&s);
    EXPECT_EQ(s.depth_test, 1);
    EXPECT_EQ(s.depth_op, VK_COMPARE_OP_ALWAYS);
    // No depth access: neither, nor the stencil test, nor its write mask.
    r[0x115] = 0;
    pica_vk_depth_stencil_state(&s);
    EXPECT_EQ(s.depth_test, 0);
    EXPECT_EQ(s.depth_write, 0);
    EXPECT_EQ(s.stencil_test, 0);
    EXPECT_EQ(s.stencil_write_mask, 0);
    r[0x040] = 2;
    pica_vk_depth_stencil_state(&s);
    EXPECT_EQ(s.cull_mode, 1);
    std::memset(r, 0, 0x200 * 4);
    pica_vk_end_batch();
}

}  // namespace

namespace {

// The same passes with render passes (the Vulkan 1.1 mode) and with
// descriptor sets standing in for pushes; the validation layer watches.
TEST_F(PicaVkPasses, RecordedInEveryModeOfTheDevice) {
    for (int m = 1; m < 4; m++) {
        pica_vk_wait_idle();
        vkfn::vkDestroySampler(pica_vk_dev.dev, sampler, nullptr);
        sampler = VK_NULL_HANDLE;
        pica_vk_batch_set_submit(nullptr);
        stop();
        mode = m;
        ASSERT_EQ(start_quiet(), 0) << offscreen_modes[m].name;
        pica_vk_batch_set_submit(counting_submit);
        VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        ASSERT_EQ(vkfn::vkCreateSampler(pica_vk_dev.dev, &si, nullptr, &sampler), VK_SUCCESS);
        pica_vk_dbg_mode = 2;
        guest_write(0x1F000000, std::vector<u8>(0x40000, 0));
        testing::internal::CaptureStderr();
        draw_into(0x1F000000, 0x1F020000, true);
        draw_into(0x1F010000);
        draw_into(0x1F000000, 0x1F030000);
        pica_vk_end_batch();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(pass_lines(err).size(), 3u) << offscreen_modes[m].name << "\n" << err;
        pica_vk_wait_idle();
    }
}

}  // namespace

namespace {

// An alias as a GPU copy leaves it: an image at the internal resolution
// cleared to a colour in the open batch.
PicaVkAlias* make_alias(u32 addr, u32 w, u32 h, const f32 colour[4]) {
    PicaVkAlias* a = &pica_vk_aliases[0];
    PicaVkImage im;
    EXPECT_EQ(pica_vk_create_image(
                  &im, w, h, 1, VK_FORMAT_R8G8B8A8_UNORM,
                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT),
              0);
    if (!pica_vk_batch.open) pica_vk_begin_batch();
    pica_vk_to_general(pica_vk_upload_cmd(), im.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkClearColorValue v{};
    std::memcpy(v.float32, colour, 16);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    pvk::vkCmdClearColorImage(pica_vk_upload_cmd(), im.image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    *a = PicaVkAlias{};
    a->addr = addr, a->width = w, a->height = h, a->size = w * h * 4;
    a->valid = a->pending = 1;
    a->columns = w, a->rows = h;
    a->made_batch = i32(pica_vk_batch.number);
    a->image = im.image, a->memory = im.memory, a->view = im.view;
    return a;
}

TEST_F(PicaVkBatches, AnAliasOfTheOpenBatchIsWrittenBackOnlyWhenTheBatchMayEnd) {
    const u32 addr = 0x14300000;
    guest_write(addr, std::vector<u8>(16 * 16 * 4, 0));
    const f32 colour[4] = {0x10 / 255.0f, 0x20 / 255.0f, 0x30 / 255.0f, 0x40 / 255.0f};
    PicaVkAlias* a = make_alias(addr, 16, 16, colour);
    // A range write-back cannot end the batch: it stays pending.
    pica_vk_write_back_range(addr, addr + 4, nullptr);
    EXPECT_EQ(a->pending, 1);
    EXPECT_TRUE(pica_vk_batch.open);
    // A CPU read may: the batch ends first.
    const u32 submissions = pica_vk_batch.submissions;
    pica_vk_flush(addr + 60, addr + 64);
    EXPECT_EQ(a->pending, 0);
    EXPECT_FALSE(pica_vk_batch.open);
    EXPECT_EQ(pica_vk_batch.submissions, submissions + 1);
    const u8* g = guest_mem_range(addr, 16 * 16 * 4);
    for (u32 i = 0; i < 16 * 16; i++)
        ASSERT_EQ(std::vector<u8>(g + 4 * i, g + 4 * i + 4), (std::vector<u8>{0x40, 0x30, 0x20, 0x10})) << i;
    EXPECT_EQ(pica_vk_range_changed(addr, a->size, &a->hash, &a->generation, "copy"), 0);
}

TEST_F(PicaVkBatches, ACopyOverAnAliasKeepsItFromBeingWrittenBack) {
    const u32 addr = 0x14310000;
    const f32 colour[4] = {1, 1, 1, 1};
    PicaVkAlias* a = make_alias(addr, 8, 8, colour);
    pica_vk_end_batch();
    pica_vk_invalidate(addr - 16, addr + 8 * 8 * 4);
    EXPECT_EQ(a->pending, 0);
    guest_write(addr, std::vector<u8>(8 * 8 * 4, 7));
    pica_vk_flush(addr, addr + 4);
    EXPECT_EQ(guest_mem_range(addr, 1)[0], 7);  // the new bytes stand
    pica_vk_wait_idle();
}

}  // namespace

namespace {

// VXN_VK_DUMPSURF=all dumps colour targets outside VRAM as they are written
// back, never those in VRAM.
TEST_F(PicaVkBatches, SurfaceDumpsOfWrittenBackTargetsOutsideVram) {
    plat::env_set("VXN_VK_DUMPSURF", "all");
    pica_vk_writeback_reset_for_test();
    std::vector<u8> px(8 * 8 * 4);
    for (u32 i = 0; i < 64; i++) px[i * 4] = 0x40, px[i * 4 + 1] = 0x30, px[i * 4 + 2] = 0x20, px[i * 4 + 3] = 0x10;
    for (u32 addr : {0x14400000u, 0x1F000000u}) {
        guest_write(addr, px);
        frame_buffer(addr == 0x1F000000u ? 0x18000000u : 0x20400000u, 8, 8, 0);
        bind_drawn();
        pica_vk_end_batch();
        pica_vk_flush_all();
    }
    plat::env_unset("VXN_VK_DUMPSURF");
    std::ifstream ppm("surf_14400000.ppm", std::ios::binary), pgm("surf_14400000_a.pgm", std::ios::binary);
    ASSERT_TRUE(ppm.good());
    ASSERT_TRUE(pgm.good());
    const std::string rgb((std::istreambuf_iterator<char>(ppm)), std::istreambuf_iterator<char>());
    const std::string alpha((std::istreambuf_iterator<char>(pgm)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rgb.substr(0, 11), "P6 8 8 255\n");
    EXPECT_EQ(rgb.size(), 11u + 64 * 3);
    EXPECT_EQ(rgb.substr(11, 3), "\x10\x20\x30");
    EXPECT_EQ(alpha.substr(0, 11), "P5 8 8 255\n");
    EXPECT_EQ(alpha[11], '\x40');
    EXPECT_FALSE(std::ifstream("surf_1f000000.ppm").good());
    EXPECT_FALSE(std::ifstream("surf_14400000.ppm.tmp").good());
    pica_vk_writeback_reset_for_test();
}

}  // namespace

namespace {

// A width that is no multiple of 8 is stored pixel by pixel; where it and a
// whole-tile target of the same buffer overlap, the bytes agree.
TEST_F(PicaVkBatches, APartTileWidthStoresTheSameBytesAsWholeTiles) {
    for (i32 f : {0, 1}) {
        const u32 bpp = pica_vk_target_bpp(f, false), a = 0x1FD00000, b = 0x1FD10000;
        const std::vector<u8> bytes = pattern(16, 8, bpp);
        guest_write(a, bytes);
        guest_write(b, bytes);
        frame_buffer(a - 0x07000000, 16, 8, u32(f));
        bind_drawn();
        pica_vk_end_batch();
        frame_buffer(b - 0x07000000, 12, 8, u32(f));
        bind_drawn();
        pica_vk_end_batch();
        std::memset(guest_mem_range(a, bytes.size()), 0, bytes.size());
        std::memset(guest_mem_range(b, bytes.size()), 0, bytes.size());
        pica_vk_flush_all();
        const u8* whole = guest_mem_range(a, bytes.size());
        const u8* part = guest_mem_range(b, bytes.size());
        EXPECT_EQ(std::vector<u8>(whole, whole + bytes.size()), bytes) << "format " << f;
        // Pixels stored past the 12-wide buffer's own bytes are left out.
        for (u32 y = 0; y < 8; y++) {
            for (u32 x = 0; x < 12; x++) {
                const u32 at = pica_vk_tiled_offset(x, y, 16, bpp);
                if (at + bpp > 12 * 8 * bpp) {
                    EXPECT_EQ(part[at], 0) << "format " << f << ": written past the buffer at " << x << ", " << y;
                    continue;
                }
                ASSERT_EQ(std::vector<u8>(part + at, part + at + bpp), std::vector<u8>(whole + at, whole + at + bpp))
                    << "format " << f << " at " << x << ", " << y;
            }
        }
    }
}

}  // namespace

namespace {

PFN_vkQueueSubmit g_real_submit = nullptr;
std::atomic<bool> g_fail_next_pair{false};
// The shared queue's own submission: the next pair of command buffers fails
// as a driver's would; everything else (the empty submission that releases
// its fence) goes through.
VkResult VKAPI_CALL failing_queue_submit(VkQueue q, u32 n, const VkSubmitInfo* si, VkFence f) {
    if (n == 1 && si[0].commandBufferCount == 2 && g_fail_next_pair.exchange(false))
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return g_real_submit(q, n, si, f);
}

// The presenter holds the queue, so the batch's submission is parked; when
// it is sent it fails. Its fence is released all the same: the renderer
// learns of the failure there, says so once, and its targets are uploaded
// again rather than trusted.
TEST_F(PicaVkBatches, AParkedSubmissionThatFailedLeavesItsTargetsOutOfStep) {
    pica_vk_batch_set_submit(nullptr);
    guest_write(0x1F000000, std::vector<u8>(64 * 64 * 4, 5));
    frame_buffer(0x18000000, 64, 64, 0);
    pica_vk_wait_idle();
    std::atomic<int> stage{0};
    std::thread presenter([&] {
        video_queue_lock();
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        video_queue_unlock();  // sends what was parked
        stage = 3;
    });
    while (stage.load() != 1) std::this_thread::yield();
    video_queue_parking = true;
    PicaVkTarget* t = bind_drawn();
    const u32 batch = pica_vk_batch.number, set = pica_vk_batch.set;
    g_real_submit = vkfn::vkQueueSubmit;
    vkfn::vkQueueSubmit = failing_queue_submit;
    g_fail_next_pair = true;
    pica_vk_end_batch();
    EXPECT_TRUE(video_queue_parked(pica_vk_sets[set].fence));
    EXPECT_EQ(t->wb_pending, 1);  // as far as the renderer knows, it went out
    testing::internal::CaptureStderr();
    stage = 2;
    while (stage.load() != 3) std::this_thread::yield();
    presenter.join();
    video_queue_parking = false;
    vkfn::vkQueueSubmit = g_real_submit;
    pica_vk_flush_all();  // waits for the batch: it never ran
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pica_vk: batch " + std::to_string(batch) +
                       " was not run (its parked submission failed, -2): its targets are uploaded again\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(t->wb_pending, 0);
    EXPECT_EQ(t->synced, 0);
    // Guest memory kept its bytes: nothing stale was stored over them.
    EXPECT_EQ(guest_mem_range(0x1F000000, 1)[0], 5);
    const u64 uploads = pica_vk_stats.target_uploads.load();
    ASSERT_EQ(pica_vk_bind_target(), 0);
    EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads + 1);
    pica_vk_end_batch();
    pica_vk_wait_idle();
}

}  // namespace
