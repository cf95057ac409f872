/*
 * Checks the watchdog's stall reports and the slow-frame (hitch) lines by the text they write to
 * standard error, on a clock moved by hand, so that minutes pass without waiting. A test sets an
 * activity text, then run_until moves the clock and steps the watchdog, and returns what was
 * printed. The activity slots, the frame statistics and the running flag are globals, so the
 * fixture puts them back before each test. Hitch plays frames on top of this: a slow frame's
 * record is written after its own ticks, so its line can appear at the earliest during the next
 * frame.
 */
#include "base/activity.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/native.h"
#include "core/watchdog.h"
#include "gpu/gsp/gsp.h"
#include "guest/kernel/kernel.h"

namespace {

// The fake clock counts whole milliseconds so that the moments compare exactly.
i64 g_now_ms = 0;
f64 fake_clock() {
    return f64(g_now_ms) / 1000.0;
}

class Watchdog : public testing::Test {
protected:
    void SetUp() override {
        native_set_clock(fake_clock);
        native_watchdog_reset();
        // The slots outlive a test; a text left in one would go on ageing and be reported in the
        // next test.
        for (auto& s : native_activity_slots) {
            s.text.store(nullptr);
            s.since.store(0);
        }
        gsp_frame_stats.frames.store(0);
        gsp_frame_stats.stall_count.store(0);
        gsp_frame_stats.frame_start_ms.store(0);
        native_game_running.store(false);
        g_now_ms = 1000000;
    }
    void TearDown() override {
        native_set_clock(nullptr);
        native_game_running.store(false);
    }
    // Runs the watchdog every 25 ms from now up to the given moment (ms).
    std::string run_until(i64 end_ms) {
        // Captured anew on each call, so a returned string holds the output of that span alone and
        // an empty one proves silence in it.
        testing::internal::CaptureStderr();
        // Stops at the last whole step not past the end: from 1000000 to 1000031 makes one tick,
        // at 1000025, and the clock stays there.
        while (g_now_ms + 25 <= end_ms) {
            g_now_ms += 25;
            native_watchdog_step(fake_clock());
        }
        return testing::internal::GetCapturedStderr();
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after a match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

TEST_F(Watchdog, NestedStepPutsThePreviousTextBack) {
    EXPECT_EQ(native_activity_at(1, "running a PICA command list"), nullptr);
    EXPECT_STREQ(native_activity_at(1, "waiting for the GPU"), "running a PICA command list");
    // The slot keeps seconds: the start of 1000000 ms reads as exactly 1000.0.
    EXPECT_EQ(native_activity_slots[1].since.load(), 1000.0);
    EXPECT_NE(native_activity_slots[1].thread.load(), 0u);
}

TEST_F(Watchdog, StallIsReportedAtFiveSecondsAndAgainAtSixty) {
    native_activity("presenting (video_frame)");
    // The step began at 1000000, so this ends 4.9 s into it and the next call crosses the 5 s
    // mark.
    std::string early = run_until(1004900);
    EXPECT_EQ(early, "");
    std::string at5 = run_until(1005100);
    EXPECT_EQ(count(at5, "watchdog: the main thread has been presenting (video_frame) for 5 s\n"), 1u) << at5;
    EXPECT_NE(at5.find("watchdog:   the main thread: presenting (video_frame) (for 5.0 s)\n"), std::string::npos);
    EXPECT_NE(at5.find("watchdog:   the GX thread: nothing that waits\n"), std::string::npos);
    std::string later = run_until(1059900);
    EXPECT_EQ(later, "");
    std::string at60 = run_until(1060100);
    EXPECT_EQ(count(at60, "watchdog: the main thread has been presenting (video_frame) for 60 s (still)\n"), 1u)
        << at60;
    // After the 60 s report the same step stays quiet, here up to 200 s.
    EXPECT_EQ(run_until(1200000), "");
    // The same text again is a new step with a report cycle of its own.
    native_activity("presenting (video_frame)");
    std::string again = run_until(1206000);
    EXPECT_EQ(count(again, "watchdog: the main thread has been presenting (video_frame) for 5 s\n"), 1u);
}

TEST_F(Watchdog, AStallInTheGameCarriesTheKernelsDumpOfTheGuestThreads) {
    kernel_lock();
    GuestThread* t = kernel_thread_new();
    kernel_unlock();
    // 0x2C is the 44 that the dump prints as prio.
    t->priority = 0x2C;
    t->context.r[15] = 0x00100040;
    native_game_running.store(true);
    native_activity("presenting (video_frame)");
    std::string out = run_until(1005100);
    size_t stall = out.find("watchdog: the main thread has been presenting (video_frame) for 5 s\n");
    size_t dump = out.find("hang: guest threads\nhang:  k0 prio 44 running guest code (or between svcs) pc 00100040 ");
    EXPECT_NE(stall, std::string::npos) << out;
    EXPECT_NE(dump, std::string::npos) << out;
    EXPECT_LT(stall, dump);
    // In the launcher there is no game whose threads a dump would show.
    native_game_running.store(false);
    native_activity("presenting (video_frame)");
    // The second step begins at 1005100, so its 5 s mark is 1010100, inside this span.
    out = run_until(1011000);
    EXPECT_NE(out.find("watchdog: the main thread has been"), std::string::npos) << out;
    EXPECT_EQ(out.find("hang:"), std::string::npos) << out;
}

TEST_F(Watchdog, ShortStepsAreNeverReported) {
    for (int i = 0; i < 10; i++) {
        native_activity_at(1, "running a PICA command list");
        // Ten steps of 4 s make 40 s in all; setting the text, even the same one, restarts the
        // time, so none reaches 5 s.
        EXPECT_EQ(run_until(g_now_ms + 4000), "");
    }
}

TEST_F(Watchdog, BothSlotsAreWatched) {
    native_activity_at(1, "waiting for the Vulkan queue");
    std::string out = run_until(1006000);
    EXPECT_NE(out.find("watchdog: the GX thread has been waiting for the Vulkan queue for 5 s\n"), std::string::npos);
    EXPECT_NE(out.find("watchdog:   the main thread: nothing that waits\n"), std::string::npos);
}

// Plays one game frame of the given length through the hitch report.
class Hitch : public Watchdog {
protected:
    // The number of the frame last begun: 1 for the first, whose stall is then recorded under 2.
    u32 frame = 0;
    // A frame begins 15 ms after the last watchdog tick, as frames do between ticks.
    i64 begin_frame() {
        frame++;
        gsp_frame_stats.frames.store(frame);
        i64 start = g_now_ms + 15;
        gsp_frame_stats.frame_start_ms.store(f64(start));
        return start;
    }
    // A 16 ms frame moves the clock 25 ms: it starts at +15 and ends at +31, with one tick at +25.
    // That tick is enough to print the stall of the frame before.
    void play_frame(i64 ms) {
        i64 start = begin_frame();
        printed += run_until(start + ms);
        if (ms > 200) {
            gsp_frame_stats.stall_frame.store(frame + 1);
            gsp_frame_stats.stall_ms.store(ms);
            gsp_frame_stats.stall_count.fetch_add(1);
        }
    }
    std::string printed;
    void SetUp() override {
        // Must come first: the base SetUp clears native_game_running, which would switch the hitch
        // lines off again.
        Watchdog::SetUp();
        native_game_running.store(true);
    }
};

TEST_F(Hitch, SlowFrameIsBrokenDownByWhatEachThreadDid) {
    native_activity("presenting (video_frame)");
    play_frame(260);
    play_frame(16);
    // Of the 260 ms, the first 50 are not sampled, which leaves about 210 for each thread.
    std::regex line(R"(native: a frame took 260 ms \(frame 2\): the main thread: presenting \(video_frame\) ~210 ms; )"
                    R"(the GX thread: idle \(no GX command to run\) ~210 ms; the game's thread: not identified yet )"
                    R"(\(the game has not reached its frame limit\) ~210 ms\n)");
    EXPECT_TRUE(std::regex_search(printed, line)) << printed;
}

TEST_F(Hitch, FifthTextGoesToOtherThings) {
    static const char* texts[] = {"step one", "step two", "step three", "step four", "step five"};
    i64 start = begin_frame();
    // The ticks stop at 1000100, 85 ms into the frame that began at 1000015.
    printed += run_until(start + 100);  // the unsampled 50 ms, then 35 ms of waiting
    for (const char* t : texts) {
        native_activity(t);
        printed += run_until(g_now_ms + 100);
    }
    // The record is written by hand because play_frame cannot change the text within a frame.
    // Waiting and the first three steps are named; steps four and five make the 200 ms of other
    // things.
    gsp_frame_stats.stall_frame.store(frame + 1);
    gsp_frame_stats.stall_ms.store(600);
    gsp_frame_stats.stall_count.fetch_add(1);
    play_frame(16);
    EXPECT_NE(
        printed.find("the main thread: waiting for the next VBlank tick ~35 ms, step one ~100 ms, step two ~100 ms, "
                     "step three ~100 ms, other things ~200 ms; the GX thread:"),
        std::string::npos)
        << printed;
}

TEST_F(Hitch, TenLinesAMinuteAndTheRestCounted) {
    // Twelve frames of 250 ms take 3 s of the clock, so all fall within one minute.
    for (int i = 0; i < 12; i++) play_frame(250);
    play_frame(16);
    EXPECT_EQ(count(printed, "native: a frame took 250 ms"), 10u);
    printed.clear();
    // The minute's end sums up the two that were left out.
    while (g_now_ms < 1000000 + 61000) play_frame(16);
    EXPECT_EQ(count(printed, "native: 2 more frames over 200 ms in the last minute (not listed: 10 a minute)\n"), 1u)
        << printed;
}

TEST_F(Hitch, FrameWhoseRecordWasReplacedIsNotPrinted) {
    play_frame(300);
    play_frame(16);
    play_frame(16);
    // The stall is only seen now, two frames later.
    std::string before = printed;
    printed.clear();
    // The same stall seen in time does give its line, so the silence below comes from the delay.
    EXPECT_EQ(count(before, "native: a frame took"), 1u);
    gsp_frame_stats.stall_frame.store(2);
    gsp_frame_stats.stall_ms.store(300);
    gsp_frame_stats.stall_count.fetch_add(1);
    // This begins frame 4 while the record names frame 2.
    play_frame(16);
    EXPECT_EQ(count(printed, "native: a frame took"), 0u);
}

TEST_F(Hitch, OffOutsideTheGame) {
    native_game_running.store(false);
    play_frame(400);
    play_frame(16);
    EXPECT_EQ(printed, "");
}
