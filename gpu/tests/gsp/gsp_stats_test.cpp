// The GSP's frame accounting on figures of the test's own: which class a
// frame goes into and what it adds, the hitch counters and the detail of the
// longest missed frame, the gaps between frames with the stall record, the
// VXN_HITCH lines, the GX statistics and the hang lines. Each test starts from the modules' test resets, so the
// switches are set before their first use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/pica/pica_list.h"
#include "gsp_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_diag.h"
#include "platform/system.h"

using namespace gspt;

namespace {

constexpr f64 budget_ms = 1000.0 / 60.0;
constexpr u64 ms_ns = 1000000;

KernelFrameThread g_thread{};
bool g_known = true;
bool g_opengl = false;
GspLoopFigures g_loop{budget_ms, 0, 0, {}};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class FrameStats : public GspKernel {
protected:
    void SetUp() override {
        GspKernel::SetUp();
        g_thread = KernelFrameThread{};
        g_thread.slot = 3;
        g_thread.cpu_clock_works = true;
        g_thread.cpu_ns = 1'000'000'000;  // a clock that has run
        g_known = true;
        g_opengl = false;
        g_loop = GspLoopFigures{budget_ms, 0, 0, {}};
        GspHostCalls host{};
        host.video_uses_opengl = [] { return g_opengl; };
        host.loop_figures = [](GspLoopFigures* out) { *out = g_loop; };
        gsp_set_host_calls(host);
        gsp_stats_set_thread_source([](KernelFrameThread* out) {
            *out = g_thread;
            return g_known;
        });
        gsp_stats_test_reset();
    }
    void TearDown() override {
        gsp_stats_set_thread_source(nullptr);
        gsp_set_host_calls(GspHostCalls{});
        GspKernel::TearDown();
    }
    // A top-screen entry taken at the moment, as the VBlank swap takes it.
    void frame(f64 at_ms) {
        gsp_lock();
        gsp_frame_stats.frames.fetch_add(1);
        gsp_frame_account(i64(at_ms * 1e6));
        gsp_unlock();
    }
    std::string detail() {
        ::testing::internal::CaptureStderr();
        gsp_hitch_detail();
        return ::testing::internal::GetCapturedStderr();
    }
};

u32 count(int c) {
    return gsp_frame_stats.classes[c].count.load();
}

// With a frame period of 16.7 ms: up to 1.5 periods a frame made its VBlank,
// beyond it missed it, beyond 3.5 periods (a pause) it counts in neither; so
// does one whose waits exceed its length by more than a period, and every
// frame while no frame-limited thread is known.
TEST_F(FrameStats, EachFrameGoesIntoItsClass) {
    struct Case {
        const char* name;
        f64 t, waits_ms;
        bool known;
        int made, missed;
    } cases[] = {
        {"24 ms", 24, 0, true, 1, 0},
        {"26 ms", 26, 0, true, 0, 1},
        {"58 ms", 58, 0, true, 0, 1},
        {"60 ms", 60, 0, true, 0, 0},
        {"waits a period longer than the frame", 20, 37, true, 0, 0},
        {"waits within a period of the frame", 20, 36, true, 1, 0},
        {"no frame-limited thread", 24, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        g_known = c.known;
        frame(1000);
        g_thread.blocked_ns += u64(c.waits_ms * 1e6);
        frame(1000 + c.t);
        EXPECT_EQ(count(0), u32(c.made));
        EXPECT_EQ(count(1), u32(c.missed));
        EXPECT_DOUBLE_EQ(gsp_frame_stats.gap_max_ms.load(), c.t) << "the gaps count without the thread too";
    }
}

// The thirteen sums of one frame, each the change of its total.
TEST_F(FrameStats, AFrameAddsItsFigures) {
    g_loop.vblank_late_ns = 7 * ms_ns;
    frame(1000);
    g_thread.blocked_ns += 8 * ms_ns;
    g_thread.token_wait_ns += 2 * ms_ns;
    g_thread.cpu_ns += 5 * ms_ns;
    g_thread.svc_ns += 6 * ms_ns;
    g_thread.ticks += 2'500'000;
    g_thread.kernel_lock_ns += 700'000;
    gx_stats.game_wait_ns += 3 * ms_ns;
    gx_stats.busy_ns += 4 * ms_ns;
    gsp_vblank_stats.held_ns += 1 * ms_ns;
    g_loop.vblank_late_ns += 500'000;
    gsp_lock_wait_ns += 300'000;
    frame(1024);
    ASSERT_EQ(count(0), 1u);
    const f64 expected[gsp_frame_sum_count] = {16, 2, 3, 4, 1.5, 5, 6, 2.5, 0, 0, 0, 0.7, 0.3};
    for (int i = 0; i < gsp_frame_sum_count; i++)
        EXPECT_NEAR(gsp_frame_stats.classes[0].sums[i].load(), expected[i], 1e-9) << "sum " << i;

    // Another thread than at the last frame: no processor time, cycles or
    // lock waits are its own.
    g_thread.slot = 4;
    g_thread.cpu_ns += 5 * ms_ns;
    g_thread.ticks += 1'000'000;
    g_thread.kernel_lock_ns += ms_ns;
    gsp_lock_wait_ns += ms_ns;
    frame(1040);
    ASSERT_EQ(count(0), 2u);
    for (int i : {gsp_sum_cpu, gsp_sum_ticks, gsp_sum_kernel_lock, gsp_sum_gsp_lock})
        EXPECT_NEAR(gsp_frame_stats.classes[0].sums[i].load(), expected[i], 1e-9) << "sum " << i;
    EXPECT_NEAR(gsp_frame_stats.classes[0].sums[gsp_sum_at_work].load(), 16 + 16, 1e-9);
}

// The hitch counters and the detail of the longest missed frame, printed
// once; a shorter missed frame does not replace a pending one, a longer does.
TEST_F(FrameStats, TheLongestMissedFrameIsTold) {
    frame(1000);
    g_thread.blocked_ns += 2 * ms_ns;
    g_thread.token_wait_ns += ms_ns;
    g_thread.cpu_ns += 12 * ms_ns;
    g_thread.svc_ns += 4 * ms_ns;
    g_thread.ticks += 3'000'000;
    g_thread.kernel_lock_ns += ms_ns / 2;
    gsp_lock_wait_ns += ms_ns / 5;
    gx_stats.game_wait_ns += 3 * ms_ns;
    gx_stats.busy_ns += 20 * ms_ns;
    pica_list_ns += 9 * ms_ns;
    gx_times.drawing += 6 * ms_ns;
    gx_times.textures += 2 * ms_ns;
    gx_times.submitting += ms_ns;
    gx_times.hashing += ms_ns / 2;
    gx_times.write_backs += 3 * ms_ns / 2;
    gx_times.gpu_waits += 4 * ms_ns / 5;
    // The frame that ends is number 1 (the counter is 2 at its entry).
    g_thread.longest[1] = KernelLongestSvc{5 * ms_ns / 2, 0x0A, 0, 0x00100ABC, nullptr, 1};
    frame(1030);
    EXPECT_EQ(count(1), 1u);
    EXPECT_EQ(gsp_frame_stats.hitch_work_over.load(), 1u) << "28 ms of work";
    EXPECT_EQ(gsp_frame_stats.hitch_gx_over.load(), 1u) << "20 ms of GX commands";
    EXPECT_EQ(detail(),
              "native: the longest of them, 30.0 ms: the game's thread at work 28.0 ms (on the processor 12.0, the "
              "game's code 3.00 million cycles, waiting for its turn 1.0, for the kernel's lock 0.5, for the GSP's "
              "lock 0.2, in svcs 4.0 (the longest: svcSleepThread from 00100abc, 2.5 ms), its GX commands and its "
              "waits for the GX thread 3.0), GX commands 20.0 ms (command lists 9.0: drawing 6.0, of it textures "
              "2.0; submitting 1.0; hashing 0.5, write-backs 1.5, waits for the GPU 0.8), the VBlank late 0.0 ms\n");
    EXPECT_EQ(detail(), "") << "told once";

    g_thread.cpu_clock_works = false;
    frame(1060);  // 30 ms, pending
    frame(1088);  // 28 ms: shorter
    EXPECT_EQ(gsp_frame_stats.hitch_work_over.load(), 3u);
    EXPECT_EQ(gsp_frame_stats.hitch_gx_over.load(), 1u);
    std::string told = detail();
    EXPECT_EQ(told.rfind("native: the longest of them, 30.0 ms: the game's thread at work 30.0 ms (on the processor "
                         "?, ",
                         0),
              0u)
        << told;
    frame(1116);  // 28 ms
    frame(1151);  // 35 ms: longer
    told = detail();
    EXPECT_EQ(told.rfind("native: the longest of them, 35.0 ms:", 0), 0u) << told;
    g_opengl = true;
    frame(1180);
    told = detail();
    EXPECT_NE(told.find("GX commands 0.0 ms, the VBlank late"), std::string::npos) << "no GPU text on OpenGL: " << told;
}

// The longest svc of the frame, by its kind; a record of another frame is
// not the frame's.
TEST_F(FrameStats, TheLongestSvcText) {
    struct Case {
        u32 svc;
        const char* service;
        u32 frame;
        const char* text;
    } cases[] = {
        {0x0A, nullptr, 1, " (the longest: svcSleepThread from 00100abc, 2.5 ms)"},
        {0x25, nullptr, 1, " (the longest: svcWaitSynchronizationN from 00100abc, 2.5 ms)"},
        {0x32, "fs:USER", 1, " (the longest: a request to fs:USER, command 08030204, from 00100abc, 2.5 ms)"},
        {0x32, nullptr, 1, " (the longest: svcSendSyncRequest from 00100abc, 2.5 ms)"},
        {0x77, nullptr, 1, " (the longest: svc 77 from 00100abc, 2.5 ms)"},
        {0x0A, nullptr, 0, ", its GX commands"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        frame(1000);
        g_thread.longest[1] = KernelLongestSvc{5 * ms_ns / 2, c.svc, 0x08030204, 0x00100ABC, c.service, c.frame};
        frame(1030);
        const std::string told = detail();
        EXPECT_NE(told.find(std::string("in svcs 0.0") + c.text), std::string::npos) << told;
    }
}

// The gaps between game frames, the longest and those above 10, 20 and 50
// ms, and the stall record of a gap above 200 ms; VXN_HITCH lines for the
// gaps above its figure.
TEST_F(FrameStats, GapsStallsAndHitchLines) {
    plat::env_set("VXN_HITCH", "20");
    gsp_stats_test_reset();
    g_known = false;
    g_loop.pass_gap_max_ms = 7.5;
    g_loop.step_max_ms[0] = 1, g_loop.step_max_ms[1] = 2, g_loop.step_max_ms[2] = 3, g_loop.step_max_ms[3] = 4;
    ::testing::internal::CaptureStderr();
    for (f64 at : {1000.0, 1005.0, 1020.0, 1045.0}) frame(at);
    pica_list_ns += 9 * ms_ns;
    gx_times.drawing += 6 * ms_ns;
    gx_times.submitting += ms_ns;
    gx_times.gpu_waits += 2 * ms_ns;
    gx_times.write_backs += 3 * ms_ns;
    gx_times.hashing += ms_ns / 2;
    gx_times.wait_targets += ms_ns;
    gx_times.wait_gx += ms_ns / 2;
    gx_times.wait_set_reuse[0] += ms_ns / 5;
    gx_times.wait_set_reuse[1] += ms_ns / 10;
    gx_stats.commands += 5;
    frame(1105);
    frame(1355);
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
    EXPECT_DOUBLE_EQ(gsp_frame_stats.gap_max_ms.load(), 250);
    EXPECT_EQ(gsp_frame_stats.over10.load(), 4u);
    EXPECT_EQ(gsp_frame_stats.over20.load(), 3u);
    EXPECT_EQ(gsp_frame_stats.over50.load(), 2u);
    EXPECT_EQ(gsp_frame_stats.stall_count.load(), 1u);
    EXPECT_DOUBLE_EQ(gsp_frame_stats.stall_ms.load(), 250);
    EXPECT_EQ(gsp_frame_stats.stall_frame.load(), 6u);
    EXPECT_DOUBLE_EQ(gsp_frame_stats.frame_start_ms.load(), 1355);
    const std::string loop = "main loop longest pass 7.5 ms (input 1.0, VBlank 2.0, cheats 3.0, video 4.0)";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "hitch: at 1045 ms frame 4 took 25.0 ms: GX lists 0.0 (draws 0.0, flush 0.0), GPU waits 0.0, "
              "write-backs 0.0, hashing 0.0, GX commands 0, " +
                  loop + "; waits by cause: targets 0.0, GX commands 0.0, set reuse 0.0 + 0.0");
    EXPECT_EQ(lines[1],
              "hitch: at 1105 ms frame 5 took 60.0 ms: GX lists 9.0 (draws 6.0, flush 1.0), GPU waits 2.0, "
              "write-backs 3.0, hashing 0.5, GX commands 5, " +
                  loop + "; waits by cause: targets 1.0, GX commands 0.5, set reuse 0.2 + 0.1");
    EXPECT_EQ(lines[2].rfind("hitch: at 1355 ms frame 6 took 250.0 ms: GX lists 0.0 ", 0), 0u) << lines[2];
    plat::env_unset("VXN_HITCH");
}

// VXN_GX_STATS: the commands by kind, the waits, the VBlanks and the GPU
// profile per game frame; the next print starts from there.
TEST_F(FrameStats, GxStatistics) {
    plat::env_set("VXN_GX_STATS", "1");
    // A first print takes the baselines.
    ::testing::internal::CaptureStderr();
    gx_stats_print();
    ::testing::internal::GetCapturedStderr();
    gx_stats.kind_count[0] = 9;  // DMA is not among them
    gx_stats.kind_ns[0] = 9 * ms_ns;
    gx_stats.kind_count[gx_cmd_list] = 4;
    gx_stats.kind_ns[gx_cmd_list] = 10 * ms_ns;
    gx_stats.kind_count[gx_cmd_transfer] = 2;
    gx_stats.kind_ns[gx_cmd_transfer] = ms_ns;
    gx_stats.trigger_to_start_count = 10;
    gx_stats.trigger_to_start_ns = 5 * ms_ns / 2;
    gx_stats.irq_to_trigger_count = 0;
    gx_stats.irq_to_trigger_ns = 0;
    gsp_vblank_stats.ticks += 120;
    gsp_vblank_stats.held_ticks += 3;
    gsp_vblank_stats.late += 1;
    gsp_frame_stats.frames += 60;
    pica_list_ns += 120 * ms_ns;
    gx_times.drawing += 60 * ms_ns;
    gx_times.textures += 30 * ms_ns;
    gx_times.submitting += 12 * ms_ns;
    gx_times.gpu_waits += 6 * ms_ns;
    gx_times.write_backs += 18 * ms_ns;
    gx_times.hashing += 3 * ms_ns;
    gx_times.gpu_busy_us += 90'000;
    gx_times.wait_targets += 30 * ms_ns;
    gx_times.wait_gx += 15 * ms_ns;
    gx_times.wait_set_reuse[0] += 6 * ms_ns;
    gx_times.wait_set_reuse[1] += 3 * ms_ns;
    ::testing::internal::CaptureStderr();
    gx_stats_print();
    std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "gx: vblanks 120, held 3 (delivered late 1); 01: 4 x 2.50 ms 03: 2 x 0.50 ms; trigger->start "
              "10 x 0.250 ms, irq->trigger 0 x 0.000 ms");
    EXPECT_EQ(lines[1],
              "gx: per frame: lists 2.00 ms = draws 1.00 (textures 0.50) + flush 0.20 + rest; waits for the "
              "GPU 0.10, write-backs 0.30 (waits included); hashing 0.05; GPU busy 1.50");
    EXPECT_EQ(lines[2], "gx: GPU waits per frame: textures/targets 0.50, GX commands 0.25, set reuse 0.10 + 0.05 ms");
    EXPECT_EQ(gx_stats.kind_count[gx_cmd_list].load(), 0u);
    EXPECT_EQ(gx_stats.trigger_to_start_count.load(), 0u);
    EXPECT_EQ(gsp_vblank_stats.ticks.load() >= 120, true) << "the VBlank counters the hang lines read stay";

    gx_times.drawing += 2 * ms_ns;  // no frames: per frame is per print
    ::testing::internal::CaptureStderr();
    gx_stats_print();
    lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_GE(lines.size(), 2u);
    // Without commands the kinds' part is empty between its two marks.
    EXPECT_EQ(lines[0],
              "gx: vblanks 0, held 0 (delivered late 0);; trigger->start 0 x 0.000 ms, irq->trigger 0 x "
              "0.000 ms");
    EXPECT_EQ(lines[1],
              "gx: per frame: lists 0.00 ms = draws 2.00 (textures 0.00) + flush 0.00 + rest; waits for the "
              "GPU 0.00, write-backs 0.00 (waits included); hashing 0.00; GPU busy 0.00");
    plat::env_unset("VXN_GX_STATS");
}

class HangLines : public Gsp {
protected:
    void SetUp() override {
        Gsp::SetUp();
        gsp_stats_test_reset();
    }
    std::vector<std::string> dump() {
        ::testing::internal::CaptureStderr();
        gsp_hang_dump();
        return lines_of(::testing::internal::GetCapturedStderr());
    }
};

i64 g_clock = 0;

// The GSP's own lines: the GX side, the VBlanks, each registered thread's
// queue headers and event.
TEST_F(HangLines, TheGspLines) {
    gsp_vblank_set_clock([] { return g_clock; });
    gsp_vblank_test_reset();
    g_clock = 1000 * i64(ms_ns);
    std::vector<std::string> lines = dump();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "hang: gsp gx_busy 0 gx_pending 0 irq_hold 0 nheld 0 snapshots 0");
    EXPECT_EQ(lines[1], "hang: gsp VBlanks: 0 ticks, 0 held back, 0 given, the last given -1 ms ago");
    EXPECT_EQ(lines[2], "hang:  gsp thread 0: interrupt queue header 00000000, GX queue header 00000000, event clear");

    ASSERT_EQ(add_queue(), 1u);
    gsp_vblank_tick();  // signals both threads' events
    set_irq_header(0, 0x01020304);
    set_irq_header(1, 0);
    set_gx_header(1, 0x00050006);
    g_clock += 40 * i64(ms_ns);
    lines = dump();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "hang: gsp VBlanks: 1 ticks, 0 held back, 1 given, the last given 40 ms ago");
    EXPECT_EQ(lines[2],
              "hang:  gsp thread 0: interrupt queue header 01020304, GX queue header 00000000, event "
              "signaled");
    EXPECT_EQ(lines[3],
              "hang:  gsp thread 1: interrupt queue header 00000000, GX queue header 00050006, event "
              "signaled");
    gsp_vblank_set_clock(nullptr);
}

// The watchdog reads the GX side's fields and the queues without the GSP's
// lock while the GX thread runs commands and raises their interrupts (races
// ThreadSanitizer sees unless the report's reads are its own): every report
// is whole all the same.
TEST_F(HangLines, TheLinesAreReadWhileTheGxSideRunsCommands) {
    constexpr u32 list_at = 0x00300000;
    const u32 ends[4] = {0x12345678, 0x000F0010, 0x12345678, 0x000F0010};  // two ends of a list
    std::memcpy(guest_mem_range(list_at, 16), ends, 16);
    record();
    std::atomic<bool> over{false};
    std::atomic<int> reports{0};
    ::testing::internal::CaptureStderr();
    std::thread watchdog([&] {
        while (!over.load()) {
            gsp_hang_dump();
            reports++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool ran_all = true;
    for (size_t i = 1; i <= 40 && ran_all; i++) {
        gx_enqueue(0, fill_command(0x1F000000, 0));
        gx_enqueue(0, list_command(list_at, 0x10000));  // too large to run inline: the GX thread runs it
        client.send("gsp::Gpu", {0x000C0000});
        ran_all = wait_ran(2 * i);
        set_irq_header(0, 0);  // the game takes its interrupts
    }
    over = true;
    watchdog.join();
    const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(ran_all);
    int firsts = 0, threads = 0;
    for (const std::string& l : lines) {
        firsts += l.rfind("hang: gsp gx_busy ", 0) == 0;
        threads += l.rfind("hang:  gsp thread 0: interrupt queue header ", 0) == 0;
    }
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(firsts, reports.load());
    EXPECT_EQ(threads, reports.load());
}

// VXN_HANG_DUMP: four guest words a line until each entry's length is
// covered (0x40 bytes without one); an entry with a zero address or length
// is left out, and a character other than a comma ends the list.
TEST_F(HangLines, GuestWordsOfVxnHangDump) {
    constexpr u32 at = 0x00300000;
    for (u32 i = 0; i < 32; i++) svct::write32(at + 4 * i, 0xC0DE0000 | i);
    struct Case {
        const char* value;
        std::vector<std::string> lines;
    } cases[] = {
        {"300000:20",
         {"hang: 00300000: c0de0000 c0de0001 c0de0002 c0de0003",
          "hang: 00300010: c0de0004 c0de0005 c0de0006 c0de0007"}},
        {"300040",
         {"hang: 00300040: c0de0010 c0de0011 c0de0012 c0de0013", "hang: 00300050: c0de0014 c0de0015 c0de0016 c0de0017",
          "hang: 00300060: c0de0018 c0de0019 c0de001a c0de001b",
          "hang: 00300070: c0de001c c0de001d c0de001e c0de001f"}},
        {"0:10,300008:8,300000:0,300004:4", {"hang: 00300008: c0de0002 c0de0003", "hang: 00300004: c0de0001"}},
        {"300000:4;300010:4", {"hang: 00300000: c0de0000"}},
        {"300000:6", {"hang: 00300000: c0de0000 c0de0001"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        plat::env_set("VXN_HANG_DUMP", c.value);
        gsp_stats_test_reset();
        std::vector<std::string> words;
        for (const std::string& l : dump())
            if (l.rfind("hang: 00", 0) == 0) words.push_back(l);
        EXPECT_EQ(words, c.lines);
    }
    plat::env_unset("VXN_HANG_DUMP");
}

}  // namespace
