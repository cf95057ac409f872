// The VBlank on a clock of the test's own: the 3D slider's word, the
// frame-buffer entries taken from the shared memory with the game frames
// they count, both VBlank interrupts, the VBlank held back while the GX
// thread lags and given when it has caught up, the main thread's lock-hold
// text, the screens from the LCD registers, the ring of eyes and the trace
// window. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx_internal.h"
#include "gsp_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_diag.h"
#include "platform/system.h"

using namespace gspt;
using svct::read32;
using svct::write32;

namespace {

constexpr u32 slider_at = 0x1FF81080;
constexpr i64 ms = 1000000;

std::atomic<i64> g_now{1000 * ms};
int g_stereo_mode = 0;

i64 fake_now() {
    return g_now.load();
}

struct Entry {
    u32 active, left, right, stride, format, select;
};

// The game's GspFrameBufferInfo of a thread and screen: entry `index` and
// the update flag.
void put_fb(int thread, int screen, u32 index, const Entry& e, bool flag = true) {
    const u32 info = shared_at + 0x200 + 0x80 * u32(thread) + 0x40 * u32(screen);
    const u32 at = info + 4 + 0x1C * index;
    write32(at, e.active);
    write32(at + 4, e.left);
    write32(at + 8, e.right);
    write32(at + 12, e.stride);
    write32(at + 16, e.format);
    write32(at + 20, e.select);
    write32(info, (read32(info) & 0xFFFF0000) | (flag ? 0x100u : 0) | index);
}

u8 fb_flag(int thread, int screen) {
    return u8(read32(shared_at + 0x200 + 0x80 * u32(thread) + 0x40 * u32(screen)) >> 8);
}

f32 slider() {
    f32 v;
    std::memcpy(&v, guest_mem_range(slider_at, 4), 4);
    return v;
}

ScreenInfo top_screen() {
    ScreenInfo top, bottom;
    gsp_screen_info(&top, &bottom);
    return top;
}

ScreenInfo bottom_screen() {
    ScreenInfo top, bottom;
    gsp_screen_info(&top, &bottom);
    return bottom;
}

void set_gx_busy(bool busy) {
    gsp_lock();
    gx_state().busy = busy;
    gsp_unlock();
}

class Vblank : public Gsp {
protected:
    void SetUp() override {
        Gsp::SetUp();
        gsp_vblank_set_clock(fake_now);
        gsp_vblank_test_reset();
        GspHostCalls host{};
        host.video_stereo_mode = [] { return g_stereo_mode; };
        gsp_set_host_calls(host);
    }
};

// No relay queue registered: no shared memory.
class VblankNoQueue : public GspKernel {
protected:
    void SetUp() override {
        GspKernel::SetUp();
        gsp_vblank_set_clock(fake_now);
        gsp_vblank_test_reset();
    }
};

// The renderer whose write-back landing takes 2 ms of the test's clock.
int g_polls = 0;
const PicaRendererOps slow_poller = [] {
    PicaRendererOps o{};
    o.prefix = "test";
    o.init = [] { return 0; };
    o.poll = [] {
        g_polls++;
        g_now += 2 * ms;
    };
    return o;
}();

}  // namespace

TEST_F(Vblank, TheSliderWordHoldsTheDepthOnlyWhileStereoIsShownAndChosen) {
    struct Row {
        int video_mode, setting;
        f32 depth, want;
    } rows[] = {
        {0, 0, 0.7f, 0.0f}, {1, 0, 0.7f, 0.0f},  // the window shows two eyes, the player chose none
        {0, 1, 0.7f, 0.0f},                      // chosen, but the output is flat
        {1, 1, 0.7f, 0.7f}, {2, 2, 0.25f, 0.25f},
    };
    for (const Row& row : rows) {
        g_stereo_mode = row.video_mode;
        embr_setting_stereo = row.setting;
        embr_setting_stereo_depth = row.depth;
        std::memset(guest_mem_range(slider_at, 4), 0xEE, 4);
        gsp_vblank_tick();
        EXPECT_EQ(slider(), row.want) << "video " << row.video_mode << " setting " << row.setting;
    }
}

TEST_F(Vblank, EachVblankRaisesBothScreensInterruptsAndSignalsTheEvent) {
    gsp_vblank_tick();
    EXPECT_EQ(irq_ids(0), (std::vector<int>{gsp_irq_vblank_top, gsp_irq_vblank_bottom}));
    EXPECT_TRUE(signaled(events[0]));
    gsp_vblank_tick();
    EXPECT_EQ(irq_ids(0), (std::vector<int>{2, 3, 2, 3}));
    EXPECT_EQ(gsp_vblank_stats.ticks.load(), 2u);
    EXPECT_EQ(gsp_vblank_stats.given.load(), 2u);
}

TEST_F(Vblank, TheFlaggedEntriesBecomeTheScreensAndCountTheirFrames) {
    // Both entries written, the second in force; format bit 5: two eyes.
    put_fb(0, 0, 0, {1, 0x1F000000, 0x1F100000, 0x2D0, 0x20 | 1, 0}, false);
    put_fb(0, 0, 1, {1, 0x1F200000, 0x1F300000, 0x3C0, 0x20 | 2, 1});
    put_fb(0, 1, 0, {1, 0x1F400000, 0x1F500000, 0x3C0, 0x20 | 3, 0});
    gsp_vblank_tick();
    ScreenInfo top = top_screen(), bottom = bottom_screen();
    EXPECT_EQ(top.left, 0x1F200000u);
    EXPECT_EQ(top.right, 0x1F300000u);
    EXPECT_EQ(top.stride, 0x3C0u);
    EXPECT_EQ(top.format, 2u);
    EXPECT_EQ(top.set, 1u);
    EXPECT_EQ(bottom.left, 0x1F400000u);
    EXPECT_EQ(bottom.right, 0u) << "only the top screen shows two eyes";
    EXPECT_EQ(bottom.format, 3u);
    EXPECT_EQ(fb_flag(0, 0), 0) << "the flag is cleared once the entry is taken";
    EXPECT_EQ(fb_flag(0, 1), 0);
    EXPECT_EQ(gsp_frame_stats.frames.load(), 1u);
    EXPECT_EQ(gsp_top_frames.load(), 1u);
    EXPECT_EQ(gsp_bottom_frames.load(), 1u);

    // Nothing flagged: nothing changes and nothing is counted.
    gsp_vblank_tick();
    EXPECT_EQ(gsp_frame_stats.frames.load(), 1u);
    EXPECT_EQ(gsp_bottom_frames.load(), 1u);

    // The game swapped twice between two VBlanks: one frame, the last entry.
    put_fb(0, 0, 0, {1, 0x1F600000, 0, 0x2D0, 1, 0});
    put_fb(0, 0, 1, {1, 0x1F200000, 0, 0x2D0, 1, 0});
    gsp_vblank_tick();
    EXPECT_EQ(top_screen().left, 0x1F200000u);
    EXPECT_EQ(top_screen().right, 0u);
    EXPECT_EQ(gsp_frame_stats.frames.load(), 2u);
    EXPECT_EQ(gsp_top_frames.load(), 1u) << "the same picture address: no new picture";

    put_fb(0, 0, 0, {1, 0x1F600000, 0, 0x2D0, 1, 0});
    gsp_vblank_tick();
    EXPECT_EQ(gsp_top_frames.load(), 2u);
}

// Each top-screen entry taken is a game frame for the frame figures, timed
// on the VBlank's clock: the gap between two of them, and when the last began.
TEST_F(Vblank, ATakenTopEntryIsTimedOnTheVblanksClock) {
    gsp_stats_test_reset();
    put_fb(0, 0, 0, {1, 0x1F000000, 0, 0x2D0, 0, 0});
    gsp_vblank_tick();
    g_now += 50 * ms;
    gsp_vblank_tick();  // nothing flagged: no frame
    g_now += 25 * ms;
    put_fb(0, 0, 0, {1, 0x1F100000, 0, 0x2D0, 0, 0});
    gsp_vblank_tick();
    EXPECT_EQ(gsp_frame_stats.frames.load(), 2u);
    EXPECT_DOUBLE_EQ(gsp_frame_stats.gap_max_ms.load(), 75.0);
    EXPECT_EQ(gsp_frame_stats.over50.load(), 1u);
    EXPECT_DOUBLE_EQ(gsp_frame_stats.frame_start_ms.load(), f64(g_now.load()) / 1e6);
}

TEST_F(Vblank, TwoThreadsFlaggingTheTopScreenAreTwoGameFrames) {
    EXPECT_EQ(add_queue(), 1u);
    put_fb(0, 0, 0, {1, 0x1F000000, 0, 0x2D0, 0, 0});
    put_fb(1, 0, 0, {1, 0x1F100000, 0, 0x2D0, 0, 0});
    gsp_vblank_tick();
    EXPECT_EQ(gsp_frame_stats.frames.load(), 2u);
    EXPECT_EQ(top_screen().left, 0x1F100000u) << "the later thread's entry";
}

TEST_F(VblankNoQueue, WithoutTheSharedMemoryTheVblankIsCountedAndNothingWritten) {
    gsp_vblank_tick();
    EXPECT_EQ(gsp_vblank_stats.given.load(), 1u);
    EXPECT_EQ(gsp_frame_stats.frames.load(), 0u);
}

TEST_F(Vblank, AVblankWaitsWhileTheGxThreadLagsAndComesWhenItCaughtUp) {
    // One command running and one queued: a lag of 2 against the default 1.
    set_gx_busy(true);
    gx_put(0, command_of(gx_cmd_dma, 1));
    put_fb(0, 0, 0, {1, 0x1F000000, 0, 0x2D0, 0, 0});
    gsp_vblank_tick();
    EXPECT_TRUE(gsp_vblank_held());
    EXPECT_EQ(irq_ids(0), std::vector<int>{});
    EXPECT_EQ(gsp_frame_stats.frames.load(), 0u) << "no entry taken while held";
    EXPECT_EQ(gsp_vblank_stats.held_ticks.load(), 1u);

    // A second tick while still behind: still one VBlank waiting.
    g_now += 16 * ms;
    gsp_vblank_tick();
    EXPECT_EQ(gsp_vblank_stats.held_ticks.load(), 2u);

    // The running command ends with one left: the VBlank comes.
    g_now += 4 * ms;
    gsp_lock();
    gx_state().busy = false;
    gx_command_done(gx_cmd_dma, gx_now(), {gsp_irq_none, gsp_irq_none});
    gsp_unlock();
    EXPECT_FALSE(gsp_vblank_held());
    EXPECT_EQ(irq_ids(0), (std::vector<int>{gsp_irq_vblank_top, gsp_irq_vblank_bottom}));
    EXPECT_EQ(gsp_frame_stats.frames.load(), 1u);
    EXPECT_EQ(gsp_vblank_stats.late.load(), 1u);
    EXPECT_EQ(gsp_vblank_stats.given.load(), 1u);
    EXPECT_EQ(gsp_vblank_stats.held_ns.load(), u64(20 * ms)) << "from the first held tick";
}

TEST_F(Vblank, AHeldVblankWaitsUntilAtMostOneCommandIsLeft) {
    set_gx_busy(true);
    gx_put(0, command_of(gx_cmd_dma, 1));
    gx_put(0, command_of(gx_cmd_dma, 2));
    gsp_vblank_tick();
    ASSERT_TRUE(gsp_vblank_held());
    GxCommand c;
    int thread;
    u32 slot;
    gsp_lock();
    gx_command_done(gx_cmd_dma, gx_now(), {gsp_irq_none, gsp_irq_none});
    const bool still = gsp_vblank_held();
    ASSERT_TRUE(gx_next_command(&c, &thread, &slot));
    gx_command_done(gx_cmd_dma, gx_now(), {gsp_irq_none, gsp_irq_none});
    gsp_unlock();
    EXPECT_TRUE(still) << "two commands were still queued";
    EXPECT_FALSE(gsp_vblank_held());
}

TEST_F(Vblank, TheLagLimitDecidesWhichTicksAreHeld) {
    struct Row {
        const char* max_lag;  // nullptr: unset
        bool busy;
        int queued;
        bool held;
    } rows[] = {
        {nullptr, true, 0, false},  // a lag of 1 is allowed
        {nullptr, false, 1, false},
        {nullptr, true, 1, true},
        {"0", true, 5, false},  // 0 never holds
        {"-1", true, 5, true},
        {"3", true, 2, false},
        {"3", true, 3, true},
        {"0x2", false, 3, true},
        // Values the switch refuses keep its default of 1.
        {"1e23", true, 1, true},
        {"nan", true, 1, true},
        {"17", true, 1, true},
    };
    for (const Row& row : rows) {
        if (row.max_lag)
            plat::env_set("VXN_GX_MAXLAG", row.max_lag);
        else
            plat::env_unset("VXN_GX_MAXLAG");
        gsp_vblank_test_reset();
        set_gx_header(0, 0);
        for (int i = 0; i < row.queued; i++) gx_put(0, command_of(gx_cmd_dma, u32(i)));
        set_gx_busy(row.busy);
        gsp_vblank_tick();
        EXPECT_EQ(gsp_vblank_held(), row.held) << "VXN_GX_MAXLAG=" << (row.max_lag ? row.max_lag : "(unset)")
                                               << " busy " << row.busy << " queued " << row.queued;
        gsp_lock();
        if (gsp_vblank_held()) gsp_vblank_deliver();
        gsp_unlock();
    }
}

TEST_F(Vblank, TheTimelineSaysWhenAVblankIsHeld) {
    plat::env_set("VXN_GX_TIMELINE", "1");
    set_gx_busy(true);
    gx_put(0, command_of(gx_cmd_dma, 1));
    std::string err = ksvc::stderr_of([] { gsp_vblank_tick(); });
    EXPECT_NE(err.find("gxt: "), std::string::npos) << err;
    EXPECT_NE(err.find(" vblank held (lag 2)\n"), std::string::npos) << err;
    gsp_lock();
    gx_state().busy = false;
    err = ksvc::stderr_of([] { gx_command_done(gx_cmd_dma, gx_now(), {gsp_irq_none, gsp_irq_none}); });
    gsp_unlock();
    EXPECT_NE(err.find(" vblank (held, delivered)\n"), std::string::npos) << err;
    err = ksvc::stderr_of([] { gsp_vblank_tick(); });
    EXPECT_NE(err.find(" vblank\n"), std::string::npos) << err;
}

TEST_F(Vblank, TheHoldTextGivesTheMainThreadsTimeInTheLockAndStartsOver) {
    pica_hw_test_reset();
    pica_hw_set_renderers({nullptr, &slow_poller});
    ASSERT_TRUE(pica_hw_select());

    char text[200];
    std::memset(text, 'x', sizeof text);
    gsp_vblank_hold_text(text, 0);
    EXPECT_EQ(text[0], 'x') << "nothing counted and no room: untouched";
    gsp_vblank_hold_text(text, sizeof text);
    EXPECT_STREQ(text, "");

    gsp_vblank_tick();  // lands write-backs: 2 ms
    EXPECT_EQ(g_polls, 1);
    set_gx_busy(true);
    gsp_vblank_tick();  // the GX thread is busy: nothing landed, 0 ms
    EXPECT_EQ(g_polls, 1) << "write-backs land only while the GX thread is idle";
    set_gx_busy(false);
    gsp_vblank_hold_text(text, sizeof text);
    EXPECT_STREQ(
        text,
        "; the main thread held it at the VBlanks 1.00 ms each (landing render targets 1.00), the longest 2.0 ms");
    gsp_vblank_hold_text(text, sizeof text);
    EXPECT_STREQ(text, "") << "the figures started over";

    plat::env_set("VXN_VK_NO_VBLANK_WB", "1");
    gsp_vblank_test_reset();
    gsp_vblank_tick();
    EXPECT_EQ(g_polls, 1);
    pica_hw_test_reset();
    pica_hw_set_renderers({nullptr, nullptr});
}

TEST_F(Vblank, LandingAfterTheVblankGivesItFirst) {
    pica_hw_test_reset();
    static std::vector<int>* seen;
    std::vector<int> at_poll;
    seen = &at_poll;
    static PicaRendererOps ops{};
    ops.prefix = "test";
    ops.init = [] { return 0; };
    ops.poll = [] { seen->push_back(int(irq_ids(0).size())); };
    pica_hw_set_renderers({nullptr, &ops});
    ASSERT_TRUE(pica_hw_select());
    gsp_vblank_tick();
    plat::env_set("VXN_LAND_AFTER_VBLANK", "1");
    gsp_vblank_test_reset();
    gsp_vblank_tick();
    EXPECT_EQ(at_poll, (std::vector<int>{0, 4})) << "first landed before its interrupts, then after";
    pica_hw_test_reset();
    pica_hw_set_renderers({nullptr, nullptr});
}

TEST_F(Vblank, TheEyeRingKnowsWhichEyeEachTopBufferWasLast) {
    put_fb(0, 0, 0, {1, 0x1F000000, 0x1F100000, 0x2D0, 0x20, 0});
    gsp_vblank_tick();
    EXPECT_EQ(gsp_fb_eye(0x1F000000), 0);
    EXPECT_EQ(gsp_fb_eye(0x1F100000), 1) << "kept with bit 0 set, found for the address itself";
    EXPECT_EQ(gsp_fb_eye(0x1F200000), -1);
    // Without bit 5 the right address is no eye; a low address none at all.
    put_fb(0, 0, 0, {1, 0x1F200000, 0x1F300000, 0x2D0, 0, 0});
    gsp_vblank_tick();
    EXPECT_EQ(gsp_fb_eye(0x1F300000), -1);
    put_fb(0, 0, 0, {1, 0x000F0000, 0, 0x2D0, 0, 0});
    gsp_vblank_tick();
    EXPECT_EQ(gsp_fb_eye(0x000F0000), -1);
    // The right eye's buffer swapped in as a left one changes its eye.
    put_fb(0, 0, 0, {1, 0x1F100000, 0, 0x2D0, 0, 0});
    gsp_vblank_tick();
    EXPECT_EQ(gsp_fb_eye(0x1F100000), 0);
    // Twelve buffers are kept: the thirteenth distinct one replaces the first
    // kept (the right eye of the first swap, recorded before its left).
    for (u32 i = 0; i < 10; i++) {
        put_fb(0, 0, 0, {1, 0x1F400000 + 0x100000 * i, 0, 0x2D0, 0, 0});
        gsp_vblank_tick();
    }
    EXPECT_EQ(gsp_fb_eye(0x1F100000), -1) << "the oldest was replaced";
    EXPECT_EQ(gsp_fb_eye(0x1F000000), 0);
    EXPECT_EQ(gsp_fb_eye(0x1FD00000), 0);
}

TEST_F(Vblank, TheLcdRegistersGiveTheScreensUntilTheNextEntry) {
    u32 regs[11] = {0x18000000, 0x18100000, 0x00000003, 0, 0x00000001, 0, 0, 0, 0, 0, 0x1E0};
    // Top screen: address A, address B, format, -, select B, ..., stride at 0x490.
    for (u32 i = 0; i < 11; i++) write32(0x00200000 + 4 * i, regs[i]);
    ASSERT_EQ(gsp_write_hw_regs(0x400468, 4 * 11, 0x00200000, false, 0), 0u);
    ScreenInfo top = top_screen();
    EXPECT_EQ(top.left, 0x1F100000u) << "select bit 0 chose address B (VRAM at + 0x07000000)";
    EXPECT_EQ(top.format, 3u);
    EXPECT_EQ(top.stride, 0x1E0u);
    EXPECT_EQ(top.set, 1u);

    // FCRAM moves down; an address outside both leaves the record.
    write32(0x00200000, 0x20100000);
    ASSERT_EQ(gsp_write_hw_regs(0x40056C, 4, 0x00200000, false, 0), 0u);
    EXPECT_EQ(bottom_screen().set, 0u) << "select A, whose address is 0";
    ASSERT_EQ(gsp_write_hw_regs(0x400568, 4, 0x00200000, false, 0), 0u);
    EXPECT_EQ(bottom_screen().left, 0x14100000u);
    write32(0x00200000, 0x10000000);
    ASSERT_EQ(gsp_write_hw_regs(0x400568, 4, 0x00200000, false, 0), 0u);
    EXPECT_EQ(bottom_screen().left, 0x14100000u);

    // The next entry taken wins over the registers until they are written again.
    put_fb(0, 0, 0, {1, 0x1F600000, 0, 0x2D0, 1, 0});
    gsp_vblank_tick();
    EXPECT_EQ(top_screen().left, 0x1F600000u);
    EXPECT_EQ(top_screen().format, 1u);
}

TEST_F(VblankNoQueue, TheTraceWindowOpensAndClosesOnTheVblankCount) {
    plat::env_set("VXN_TRACE_WINDOW", "0.05,0.05");  // ticks 3 to 6
    gsp_vblank_test_reset();
    kernel_trace_on = false;
    std::string lines;
    std::vector<bool> on;
    for (int i = 1; i <= 7; i++) {
        lines += ksvc::stderr_of([] { gsp_vblank_tick(); });
        on.push_back(kernel_trace_on);
    }
    EXPECT_EQ(on, (std::vector<bool>{false, false, true, true, true, false, false}));
    EXPECT_EQ(lines, "vxn: trace window opens\nvxn: trace window closes\n");
}
