// Frame interpolation's in-between pictures: the moment the frame loop asks
// for, the picture's begin and end, the shadow of VRAM that a picture writes
// into (addresses of GX commands and of PICA registers), the GX commands a
// picture leaves alone, replayed jumps from the record's copies, when a
// picture is the one to show, and the "[perf]" lines. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fi_test_support.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gx_exec.h"

using namespace fit;

namespace {

const FiGxRecord* no_records;
const u8* no_copies;
int no_count;
const StateBuffer* no_state;

// Whether another thread could take fi_lock now.
bool lock_free() {
    bool taken = false;
    std::thread other([&] {
        if (fi_lock.try_lock()) {
            taken = true;
            fi_lock.unlock();
        }
    });
    other.join();
    return taken;
}

bool begin(f64 moment) {
    return fi_picture_begin(moment, &no_copies, &no_records, &no_count, &no_state) == 1;
}

void set_game_frames(u32 n) {
    gsp_frame_stats.frames.store(n, std::memory_order_relaxed);
}

// Closes frames of one draw each, a 60 Hz period apart, the GSP's game frame
// count one more for each.
void record_frames(int count) {
    for (int i = 0; i < count; i++) {
        set_game_frames(gsp_frame_stats.frames.load() + 1);
        record_frame({filled(0.5f + 0.01f * f32(i))});
    }
}

}  // namespace

TEST_F(FiTest, TheMomentIsWhereTheClockLiesBetweenTheLastTwoFrames) {
    enable();
    EXPECT_EQ(fi_moment(), -1) << "no frame closed";
    set_game_frames(10);
    record_frames(2);  // closed at 100 and 100 + 1/60, frame numbers 11 and 12
    const FiFrame& last = fi_frames[fi_last_closed];
    ASSERT_EQ(last.frame_number, 12u);
    const f64 close = last.close_time;
    ASSERT_DOUBLE_EQ(last.smoothed_time, close);
    struct {
        f64 after;  // seconds after the close
        u32 frames;
        f64 moment;
    } cases[] = {
        {0.5 / 60, 12, 0.5}, {0.25 / 60, 13, 0.25}, {0, 12, 0},         {-0.004, 12, 0},
        {1.0 / 60, 12, 1},   {3.0 / 60, 13, 1},     {0.5 / 60, 14, -1}, {0.5 / 60, 11, -1},
    };
    for (const auto& c : cases) {
        clock_now = close + c.after;
        set_game_frames(c.frames);
        EXPECT_NEAR(fi_moment(), c.moment, 1e-9) << c.after << " s after, game frame " << c.frames;
    }
}

TEST_F(FiTest, TheMomentCountsFromTheSmoothedTimeUnlessItLiesAheadOrRawTimesAreAsked) {
    for (bool raw : {false, true}) {
        if (raw) set_switch("VXN_FI_RAW_TIMES", "1");
        fi_test_reset();
        fi_set_clock(test_clock);
        clock_now = 100;
        enable();
        set_game_frames(0);
        record_frames(2);
        // The third frame comes 4 ms early: its smoothed time lies after its
        // close.
        clock_now -= 0.004;
        record_frames(1);
        const FiFrame& last = fi_frames[fi_last_closed];
        const f64 close = last.close_time, smoothed = last.smoothed_time;
        ASSERT_GT(smoothed, close + 0.003);
        ASSERT_LT(smoothed, close + 0.006);
        // Before the smoothed time the close is the base.
        clock_now = close + 0.002;
        EXPECT_NEAR(fi_moment(), 0.002 / fi_period, 1e-9) << (raw ? "raw" : "smoothed");
        clock_now = close + 0.006;
        EXPECT_NEAR(fi_moment(), (clock_now - (raw ? close : smoothed)) / fi_period, 1e-9)
            << (raw ? "raw" : "smoothed");
    }
}

TEST_F(FiTest, APictureBeginsOnlyWithAClosedFrameAndHoldsTheLockToItsEnd) {
    set_switch("VXN_FI_TRACE", "1");
    EXPECT_FALSE(begin(0.5)) << "the module is off";
    enable();
    EXPECT_FALSE(begin(0.5)) << "no frame closed";
    EXPECT_TRUE(lock_free()) << "a picture not begun holds no lock";

    ::testing::internal::CaptureStderr();
    record_frames(1);
    // With one frame closed there is nothing to blend towards: the picture
    // is that frame.
    ASSERT_TRUE(begin(0.3));
    EXPECT_TRUE(fi_picture_active());
    EXPECT_EQ(no_count, fi_frames[fi_last_closed].gx_count);
    EXPECT_EQ(no_records, fi_frames[fi_last_closed].gx);
    EXPECT_EQ(no_state, &fi_frames[fi_last_closed].state);
    EXPECT_FALSE(lock_free()) << "the picture holds fi_lock";
    fi_blend_draw(0);
    fi_restore_uniforms();
    fi_picture_end();
    EXPECT_FALSE(fi_picture_active());
    EXPECT_EQ(fi_pictures_made(), 1u);
    EXPECT_TRUE(lock_free()) << "the end releases fi_lock";

    record_frames(1);
    for (f64 m : {-0.5, 0.25, 7.0}) {
        ASSERT_TRUE(begin(m));
        fi_picture_end();
    }
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("fi: picture 0 at 1.000: 0 of 1 draws run again, 0 blended, 0 with a jump\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("fi: picture 1 at 0.000:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("fi: picture 2 at 0.250:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("fi: picture 3 at 1.000:"), std::string::npos) << lines;
}

TEST_F(FiTest, APictureIsCurrentForAQuarterSecondWhileTheGameIsAtMostAFrameOn) {
    enable();
    EXPECT_FALSE(fi_picture_current()) << "no picture yet";
    set_game_frames(4);
    record_frames(2);
    ASSERT_TRUE(begin(0.5));
    EXPECT_FALSE(fi_picture_current()) << "none finished yet";
    fi_picture_end();
    const f64 end = clock_now;
    struct {
        f64 after;
        u32 frames;
        bool current;
    } cases[] = {
        {0.01, 6, true}, {0.2499, 7, true}, {0.25, 6, false}, {0.01, 8, false}, {0.01, 5, false},
    };
    for (const auto& c : cases) {
        clock_now = end + c.after;
        set_game_frames(c.frames);
        EXPECT_EQ(fi_picture_current(), c.current) << c.after << " s after, game frame " << c.frames;
    }
    clock_now = end + 0.01;
    set_game_frames(6);
    ::testing::internal::CaptureStderr();
    fi_set_enabled(false);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fi_picture_current()) << "the module is off";
}

// The presenter asks whether the picture is current on the main thread,
// without fi_lock, while the GX side closes frames into the records it reads
// (a race ThreadSanitizer sees on a record's frame number): it always gets
// an answer, and the frames close as they would.
TEST_F(FiTest, ThePresenterAsksAboutThePictureWhileTheGxSideClosesFrames) {
    enable();
    set_game_frames(4);
    record_frames(2);
    ASSERT_TRUE(begin(0.5));
    fi_picture_end();
    // The clock stands still from here: the presenter reads it too.
    static std::atomic<f64> still{0};
    still = clock_now + 0.01;
    fi_set_clock([] { return still.load(); });
    std::atomic<bool> over{false};
    std::atomic<int> asked{0};
    std::thread presenter([&] {
        while (!over.load()) {
            (void)fi_picture_current();
            asked++;
        }
    });
    // The presenter is asking before the frames close (a loaded machine may
    // start its thread late).
    while (asked.load() == 0) std::this_thread::yield();
    record_frames(3 * fi_frame_count);  // every record closed again, some twice
    over = true;
    presenter.join();
    EXPECT_GT(asked.load(), 0);
    const int last = fi_last_closed.load();
    ASSERT_GE(last, 0);
    EXPECT_EQ(fi_frames[last].frame_number, gsp_frame_stats.frames.load()) << "the newest frame's number";
}

TEST_F(FiTest, APictureWritesIntoTheShadowOfVramAndReadsWhatItsFrameWroteFromThere) {
    // The frame fills 0x1F010000..0x1F020000 and draws into a colour
    // buffer at VRAM 0x1F100000 (240 x 400 RGBA8) and depth at 0x1F200000.
    enable();
    run_gx(gx(gx_cmd_fill, {0x1F010000, 0, 0x1F020000, 0, 0, 0, 0x201}));
    pica_regs.reg[pica_reg_colour_buffer] = (0x1F100000 - 0x07000000) / 8;
    pica_regs.reg[pica_reg_depth_buffer] = (0x1F200000 - 0x07000000) / 8;
    pica_regs.reg[pica_reg_fb_size] = 240 | 399u << 12;
    fi_blend_draw(0);
    run_gx(top_transfer());
    ASSERT_TRUE(fi_frames[fi_last_closed].range_count > 0);

    const struct {
        u32 address, shifted, recorded;
    } cases[] = {
        {0x1F010000, 0x1F610000, 0x1F610000}, {0x1F01FFFF, 0x1F61FFFF, 0x1F61FFFF},
        {0x1F020000, 0x1F620000, 0x1F020000}, {0x1F100000, 0x1F700000, 0x1F700000},
        {0x1F300000, 0x1F900000, 0x1F300000}, {0x1F5FFFFF, 0x1FBFFFFF, 0x1F5FFFFF},
        {0x1F000000, 0x1F600000, 0x1F000000}, {0x1F600000, 0x1F600000, 0x1F600000},
        {0x1EFFFFFF, 0x1EFFFFFF, 0x1EFFFFFF}, {0x14000000, 0x14000000, 0x14000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fi_vram_shift(c.address), c.address) << std::hex << c.address << " outside a picture";
        EXPECT_EQ(fi_vram_shift_recorded(c.address), c.address) << std::hex << c.address << " outside a picture";
    }
    ASSERT_TRUE(begin(0.5));
    for (const auto& c : cases) {
        EXPECT_EQ(fi_vram_shift(c.address), c.shifted) << std::hex << c.address;
        EXPECT_EQ(fi_vram_shift_recorded(c.address), c.recorded) << std::hex << c.address;
    }

    // Registers hold physical addresses in 8-byte units.
    const u32 vram = 0x18000000 / 8, fcram = 0x20000000 / 8;
    const struct {
        u32 reg, value, result;
    } regs[] = {
        {0x11D, vram + 0x100000 / 8, vram + 0x700000 / 8},  // colour buffer: always moved
        {0x11C, vram + 0x300000 / 8, vram + 0x900000 / 8},  // depth buffer: always moved
        {0x11D, fcram, fcram},                              // outside VRAM: stays
        {0x11D, vram + 0x5FFFF8 / 8, vram + 0xBFFFF8 / 8},
        {0x11D, vram + 0x600000 / 8, vram + 0x600000 / 8},
        {0x085, vram + 0x010000 / 8, vram + 0x610000 / 8},  // a texture the frame wrote
        {0x08A, vram + 0x100000 / 8, vram + 0x700000 / 8},
        {0x095, vram + 0x01FFF8 / 8, vram + 0x61FFF8 / 8},
        {0x09D, vram + 0x010000 / 8, vram + 0x610000 / 8},
        {0x085, vram + 0x020000 / 8, vram + 0x020000 / 8},  // one it did not: read from VRAM
        {0x086, vram + 0x300000 / 8, vram + 0x300000 / 8},
        {0x08B, vram + 0x010000 / 8, vram + 0x010000 / 8},  // no address register
        {0x200, vram + 0x010000 / 8, vram + 0x010000 / 8},
        // Bits 28-31 stay; the address is read from bits 0-27.
        {0x085, 0x10000000 | (vram + 0x010000 / 8), 0x10000000 | (vram + 0x610000 / 8)},
        {0x11D, 0xF0000000 | (vram + 0x100000 / 8), 0xF0000000 | (vram + 0x700000 / 8)},
    };
    for (const auto& c : regs)
        EXPECT_EQ(fi_redirect_reg(c.reg, c.value), c.result) << std::hex << "register " << c.reg << " " << c.value;
    fi_picture_end();
    for (const auto& c : regs)
        EXPECT_EQ(fi_redirect_reg(c.reg, c.value), c.value) << std::hex << "register " << c.reg << " outside a picture";
}

TEST_F(FiTest, APictureMakesItsFillsInTheShadowAndLeavesTheGamesMemoryAlone) {
    enable();
    record_frames(2);
    u8* vram = guest_mem_range(0x1F000000, 0x10);
    u8* shadow = guest_mem_range(0x1F600000, 0x10);
    u8* game = guest_mem_range(0x14000000, 0x10);
    ASSERT_TRUE(vram && shadow && game);
    std::memset(vram, 0x11, 0x10);
    std::memset(shadow, 0x11, 0x10);
    std::memset(game, 0x11, 0x10);
    ASSERT_TRUE(begin(0.5));
    ::testing::internal::CaptureStderr();
    gx_execute(gx(gx_cmd_fill, {0x1F000000, 0xAABBCCDD, 0x1F000010, 0, 0, 0, 0x201}), nullptr);
    gx_execute(gx(gx_cmd_fill, {0x14000000, 0xAABBCCDD, 0x14000010, 0, 0, 0, 0x201}), nullptr);
    gx_execute(gx(gx_cmd_dma, {0x1F000000, 0x14000000, 0x10}), nullptr);
    gx_execute(gx(gx_cmd_fill, {0x1F000000, 0x01020304, 0x1F000010, 0x14000000, 0, 0x14000010, 0x201 | 0x201 << 16}),
               nullptr);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    fi_picture_end();
    EXPECT_EQ(vram[0], 0x11) << "the game's VRAM is left as it was";
    EXPECT_EQ(shadow[0], 0xDD) << "the fill went 6 MiB up";
    EXPECT_EQ(game[0], 0x11) << "no fill or DMA into the game's memory";
    EXPECT_EQ(lines, "fi: the pictures between leave the game's memory alone (a GX 02 to 14000000 not made again)\n")
        << "once in the run";
}

TEST_F(FiTest, JumpsRunAgainFromTheirCopiesAndMissesAreReadWhereTheyAre) {
    enable();
    u8* a = guest_mem_range(0x14100000, 16);
    u8* b = guest_mem_range(0x14100100, 32);
    ASSERT_TRUE(a && b);
    std::memset(a, 0xA1, 16);
    std::memset(b, 0xB1, 32);
    record_frames(1);
    // Frame N jumps to a, b and a again.
    run_gx(gx(gx_cmd_flush));
    fi_record_jump(0x14100000, 16);
    fi_record_jump(0x14100100, 32);
    std::memset(a, 0xA2, 16);
    fi_record_jump(0x14100000, 16);
    run_gx(top_transfer());
    run_gx(bottom_transfer());
    std::memset(b, 0xB3, 32);  // the game changed b since
    std::memset(a, 0xA2, 16);

    EXPECT_EQ(fi_jump_copy(0x14100000, 16), nullptr) << "outside a picture";
    ASSERT_TRUE(begin(0.5));
    ::testing::internal::CaptureStderr();
    struct {
        u32 address, length;
        u8 first;  // the copy's first byte, 0: none
    } calls[] = {
        {0x14100000, 16, 0xA1}, {0x14100100, 32, 0xB1}, {0x14100000, 16, 0xA2},
        {0x14100000, 16, 0xA1},  // past the last: the search finds the first
        {0x14100100, 16, 0},    {0x14100200, 32, 0},    {0x14100100, 32, 0xB1},
    };
    for (const auto& c : calls) {
        const u8* copy = fi_jump_copy(c.address, c.length);
        if (!c.first) {
            EXPECT_EQ(copy, nullptr) << std::hex << c.address << " " << c.length;
            continue;
        }
        ASSERT_NE(copy, nullptr) << std::hex << c.address;
        EXPECT_EQ(copy[0], c.first) << std::hex << c.address;
        EXPECT_EQ(copy[c.length - 1], c.first) << std::hex << c.address;
    }
    for (int i = 0; i < 4; i++) EXPECT_EQ(fi_jump_copy(0x14100300, 8 + 8 * u32(i)), nullptr);
    fi_picture_end();
    std::string lines = ::testing::internal::GetCapturedStderr();
    const std::string miss = "fi: a run again jumps to a command buffer the frame did not";
    int misses = 0;
    for (size_t at = lines.find(miss); at != std::string::npos; at = lines.find(miss, at + 1)) misses++;
    EXPECT_EQ(misses, 5) << lines;
    EXPECT_NE(lines.find(miss + " (14100100, 16 bytes): read where it is\n"), std::string::npos) << lines;

    ::testing::internal::CaptureStderr();
    fi_perf_summary(3, 0, 0, 0);
    lines = ::testing::internal::GetCapturedStderr();
    // The five hits: all but the one of a's second copy differ from what
    // the game holds now.
    EXPECT_NE(lines.find("[perf] frame interpolation: 5 jumps to other command buffers run again from their copies, 4 "
                         "of them changed by the game by then\n"),
              std::string::npos)
        << lines;
}

TEST_F(FiTest, TheStatisticsLinesSumThePicturesAndStartOver) {
    ::testing::internal::CaptureStderr();
    fi_perf_summary(1, 1, 0, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the module is off";
    enable();
    ::testing::internal::CaptureStderr();
    fi_perf_summary(2, 1, 0, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[perf] frame interpolation: no pictures (2 asked)\n");

    // Two frames of two draws: one that moves and blends, one flat one (the
    // depth test off) drawn as in N.
    auto regs = [](size_t i) {
        pica_regs.reg[pica_reg_depth_colour_mask] = i == 0 ? 1 : 0;
        pica_regs.reg[pica_reg_vertex_count] = 3 + u32(i);
    };
    record_frame({filled(0.5f), filled(0.5f)}, regs);
    record_frame({filled(0.6f), filled(0.6f)}, regs);
    for (f64 t : {0.25, 0.75}) {
        ASSERT_TRUE(begin(t));
        for (size_t i = 0; i < 2; i++) {
            regs(i);
            std::memcpy(pica_shader.uniforms, filled(0.6f).data(), sizeof pica_shader.uniforms);
            fi_blend_draw(0);
            fi_restore_uniforms();
        }
        clock_now += 0.002;  // 2 ms on the GX thread
        fi_picture_end();
    }
    ::testing::internal::CaptureStderr();
    fi_perf_summary(5, 3, 1, 2);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("[perf] frame interpolation: 2 pictures (5 asked, 3 not in time: 1 begun by half the tick, 2 "
                         "behind the picture before), 50.0% of their matched draws blended (2 jumps, 0 batches of "
                         "objects as in N, 0 tables moved along), 2.00 ms each on the GX thread, moments 0.50 on "
                         "average; "),
              std::string::npos)
        << lines;
    ::testing::internal::CaptureStderr();
    fi_perf_summary(0, 0, 0, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[perf] frame interpolation: no pictures (0 asked)\n")
        << "the summary starts over";
}

// The frame loop's calls never wait for fi_lock, which the GX thread holds
// through a whole picture or a frame's match: with the lock held elsewhere
// the moment and the summary come at once, from what the last close and the
// pictures finished left.
TEST_F(FiTest, TheFrameLoopNeverWaitsForThePicturesLock) {
    enable();
    set_game_frames(10);
    record_frames(2);
    clock_now = fi_frames[fi_last_closed].close_time + 0.5 / 60;
    ASSERT_TRUE(begin(0.5));
    fi_picture_end();
    fi_lock.lock();  // a picture or a match in progress
    auto calls = std::async(std::launch::async, [] {
        const f64 m = fi_moment();
        ::testing::internal::CaptureStderr();
        fi_perf_summary(3, 0, 0, 0);
        return std::make_pair(m, ::testing::internal::GetCapturedStderr());
    });
    const bool in_time = calls.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    fi_lock.unlock();
    ASSERT_TRUE(in_time) << "the frame loop waited for fi_lock";
    const auto [moment, summary] = calls.get();
    EXPECT_NEAR(moment, 0.5, 1e-9);
    EXPECT_NE(summary.find("[perf] frame interpolation: 1 pictures (3 asked"), std::string::npos) << summary;
}

// A frame the matcher gave up on is shown without pictures in between.
TEST_F(FiTest, AFrameWithoutPicturesGetsNoMomentAndNoPicture) {
    enable();
    set_game_frames(10);
    record_frames(2);
    clock_now = fi_frames[fi_last_closed].close_time + 0.5 / 60;
    ASSERT_NEAR(fi_moment(), 0.5, 1e-9);
    fi_lock.lock();
    fi_frames[fi_last_closed].no_pictures = 1;
    fi_publish_newest();
    fi_lock.unlock();
    EXPECT_EQ(fi_moment(), -1);
    EXPECT_FALSE(begin(0.5));
}
