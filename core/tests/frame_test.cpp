/*
 * Drives native_frame_loop through many passes without a window, a GPU or real waiting. The
 * fake_ops functions answer the loop from the one World w and write into it what the loop did, so
 * a test sets w and the native_ globals, runs some passes and then reads the times, steps and
 * calls left behind. Time is just a number that a sleep moves forward, which makes a run of five
 * seconds end at once and give exact times. The FrameLoop fixture puts w and the globals back
 * before a test, and tests with several cases call SetUp again between them.
 */
#include "core/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/native.h"
#include "core/run.h"
#include "guest/kernel/kernel.h"

namespace {

// A fake clock that only sleeps move, and what the loop asked for.
struct World {
    f64 time = 100.0;
    int passes_left = 0;
    bool ff = false;
    bool display_known = false;
    f64 display_period = 0;
    f64 display_vblank = 0;
    int display_refresh = 0;
    // While this is null, a false from video_frame counts as the window being closed; a text here
    // makes the loop report the picture as lost, with the text as the reason.
    const char* lost = nullptr;
    const char* vk_lost = nullptr;
    const char* asked = nullptr;    // the system's request to end
    std::vector<f64> vblank_at;     // the time of each VBlank given
    std::vector<f64> sleeps_until;  // where each sleep ended
    std::vector<std::string> calls;
    std::vector<std::string> steps;       // input, the hooks' pass (with its time) and VBlanks, in order
    std::vector<std::string> activities;  // each text the loop put in its slot ("-" for none)
    u64 last_lateness = 0;
    bool fi = false;
    int stereo = 0;
    // A negative moment means there is no picture to show between two frames, and the loop then
    // asks for none.
    f64 fi_moment = -1;
    std::vector<int> fi_answers;               // what each ask returns, in turn
    std::vector<std::pair<int, int>> fi_asks;  // the first and extra waits of each ask
    int save_ready_at_pass = -1;               // a waiting quick save's block is ready from this pass on
};
// The fakes are lambdas without captures, so they can only reach state that lives outside them,
// which is this object. Settings must be made after SetUp, since it replaces the whole object.
World w;

// Tests that need another behaviour take this set and replace single members, mostly video_frame,
// before handing it to the loop.
FrameOps fake_ops() {
    FrameOps o{};
    o.now = [] { return w.time; };
    o.main_done = [](MainThreadResult* t) { return t ? t->done : 0u; };
    o.activity = [](const char* text) { w.activities.push_back(text ? text : "-"); };
    o.input_frame = [] { w.steps.push_back("input"); };
    // The time goes in as std::to_string's text with six decimals, so a test must build its
    // expected step with the same function to match it.
    o.embr_hooks_frame = [](f64 now) { w.steps.push_back("hooks " + std::to_string(now)); };
    o.video_fast_forward = [] { return w.ff; };
    o.kernel_vblank_time = [](u64, u64 late) { w.last_lateness = late; };
    o.gsp_vblank_tick = [] {
        w.vblank_at.push_back(w.time);
        w.steps.push_back("vblank");
    };
    o.embr_font_glyphs_frame = [] {};
    o.embr_rumble_frame = [] {};
    o.memscan_frame = [] {};
    o.native_watch_frame = [] {};
    o.embr_camera_frame = [](f64) {};
    // A negative save_ready_at_pass means no save is waiting. The comparison is strict: with 2,
    // two VBlanks are not enough and the third makes the block ready. At 60 Hz, with one VBlank a
    // pass, that is pass 3.
    o.state_save_ready = [] { return w.save_ready_at_pass >= 0 && int(w.vblank_at.size()) > w.save_ready_at_pass; };
    o.state_save_finish = [] {
        w.calls.push_back("state_save_finish at pass " + std::to_string(w.vblank_at.size()));
        // Back to no save waiting; otherwise the block would count as ready in the next pass too
        // and be finished again.
        w.save_ready_at_pass = -1;
    };
    o.fi_enabled = [] { return w.fi; };
    o.video_stereo_mode = [] { return w.stereo; };
    o.fi_moment = [] { return w.fi_moment; };
    o.gx_ask_picture = [](f64, int first, int extra) {
        w.fi_asks.emplace_back(first, extra);
        // The ask just recorded picks its own answer: the first ask gets fi_answers[0], the second
        // fi_answers[1]. Past the end of the list the answer is 1, a picture made in time, so
        // tests that only look at the waits can leave the list empty.
        size_t i = w.fi_asks.size() - 1;
        return i < w.fi_answers.size() ? w.fi_answers[i] : 1;
    };
    // Compared before it is counted down: starting from 2, the calls give true, true, false, so
    // the loop ends in the third pass.
    o.video_frame = [] { return w.passes_left-- > 0; };
    o.display_timing = [](f64* p, f64* v) {
        *p = w.display_period;
        *v = w.display_vblank;
        // Both values are written either way, so only this result tells the loop whether they
        // count.
        return w.display_known;
    };
    o.video_display_refresh = [] { return w.display_refresh; };
    o.kernel_sleep_ns = [](i64 ns) {
        // A sleep ends exactly when asked, never late, so lateness in a run comes only from what a
        // test adds to the clock itself.
        w.time += f64(ns) * 1e-9;
        w.sleeps_until.push_back(w.time);
    };
    o.native_stats_start = [](f64) {};
    o.native_stats_tick = [](f64) { w.calls.push_back("stats"); };
    o.end_request = [] { return w.asked; };
    o.video_lost_reason = [] { return w.lost; };
    o.embr_font_stop = [] {
        w.calls.push_back("embr_font_stop");
        return false;
    };
    o.pica_hw_wait_saver = [] { w.calls.push_back("pica_hw_wait_saver"); };
    o.state_writer_wait = [] { w.calls.push_back("state_writer_wait"); };
    o.texture_dumps_finish = [] { w.calls.push_back("texture_dumps_finish"); };
    o.video_vk_lost_by = [] { return w.vk_lost; };
    o.gpu_lost_take = [] { return true; };
    o.gpu_lost_exit = [](const char* r) { w.calls.push_back(std::string("gpu_lost_exit ") + r); };
    o.video_shutdown = [] { w.calls.push_back("video_shutdown"); };
    o.embr_discord_stop = [] { w.calls.push_back("embr_discord_stop"); };
    o.launcher_shutdown = [] { w.calls.push_back("launcher_shutdown"); };
    o.cairn_at_exit = [] { w.calls.push_back("cairn_at_exit"); };
    o.log_exit = [](const char* r) { w.calls.push_back(std::string("log_exit ") + r); };
    return o;
}

class FrameLoop : public testing::Test {
protected:
    MainThreadResult main_thread{0x100000, 0, 0};
    std::string err;
    // Also called in the middle of tests to start a fresh case. It does not touch main_thread, so
    // a test that set its done flag has to clear it before the next run.
    void SetUp() override {
        w = World{};
        native_exit_request = -1;
        native_fps = 60;
        native_vblank_late_ns = 0;
        for (u32& n : native_fi_asked) n = 0;
        native_shutting_down.store(false);
    }
    // The globals outlive the fixture, so an exit request or rate left by the last case would
    // otherwise reach tests that don't use it.
    void TearDown() override {
        native_exit_request = -1;
        native_fps = 60;
        native_shutting_down.store(false);
    }
    // Runs the given number of passes: the last one's presenting ends the loop.
    int run(int passes) {
        // One less than the passes, because the call that finds 0 is itself a pass. run(3)
        // presents three times but sleeps only twice, as the loop ends before the third wait.
        w.passes_left = passes - 1;
        testing::internal::CaptureStderr();
        int rc = native_frame_loop(&main_thread, fake_ops());
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
};

}  // namespace

// A rate above 60 gives the game a VBlank only in some passes, 60 / rate of them on average: 12
// passes at 144 Hz give 12 * 60 / 144 = 5, and 3 passes at 90 Hz give 2. The longer runs show that
// the share holds without drifting.
TEST_F(FrameLoop, VBlanksPerPassAtEachRate) {
    struct Case {
        int fps, passes, vblanks;
    } cases[] = {{60, 12, 12}, {90, 3, 2}, {90, 30, 20}, {120, 2, 1}, {120, 40, 20}, {144, 12, 5}, {144, 120, 50}};
    for (auto& c : cases) {
        SetUp();
        native_fps = c.fps;
        run(c.passes);
        EXPECT_EQ(w.vblank_at.size(), size_t(c.vblanks)) << c.fps << " Hz, " << c.passes << " passes";
        // Ticks come 1/rate apart.
        if (w.sleeps_until.size() < 2) continue;
        EXPECT_NEAR(w.sleeps_until[1] - w.sleeps_until[0], c.fps == 60 ? 1.0 / 60 : 1.0 / c.fps, 1e-6);
    }
}

TEST_F(FrameLoop, TheGameHooksGetOnePassEachRightAfterInputWithThePassTime) {
    run(3);
    // Three passes leave two sleeps, and the second and third passes must carry the times at which
    // those ended; the first has the clock's start, 100.
    ASSERT_EQ(w.sleeps_until.size(), 2u);
    const std::vector<std::string> want = {"input",
                                           "hooks " + std::to_string(100.0),
                                           "vblank",
                                           "input",
                                           "hooks " + std::to_string(w.sleeps_until[0]),
                                           "vblank",
                                           "input",
                                           "hooks " + std::to_string(w.sleeps_until[1]),
                                           "vblank"};
    EXPECT_EQ(w.steps, want);
}

TEST_F(FrameLoop, FastForwardGivesAVBlankEveryPassAtOneEightiethOfASecond) {
    // At 120 Hz without fast-forward, ten passes would give 5 VBlanks and ticks 1/120 s apart, so
    // neither expected value can come from the rate alone.
    native_fps = 120;
    w.ff = true;
    run(10);
    EXPECT_EQ(w.vblank_at.size(), 10u);
    ASSERT_GE(w.sleeps_until.size(), 3u);
    EXPECT_NEAR(w.sleeps_until[2] - w.sleeps_until[1], 1.0 / 180, 1e-6);
}

TEST_F(FrameLoop, ShutDownInOrderAndTheExitCodes) {
    struct Case {
        int request;
        const char* asked;  // or the system asks
        const char* said;
        const char* text;
        int code;
    } cases[] = {
        {75, nullptr, "native: restart\n", "Restart: the game starts again", 75},
        {76, nullptr, "native: quit to the launcher\n", "Quit to the launcher", 76},
        {0, nullptr, "native: window closed\n", "the window was closed", 0},
        {-1, "SIGTERM", "native: the system asked it to end with SIGTERM\n", "the system asked it to end with SIGTERM",
         0},
    };
    for (auto& c : cases) {
        SetUp();
        FrameOps ops = fake_ops();
        // The request arrives from the overlay (or the system) during the third pass.
        static const Case* now;
        now = &c;
        ops.video_frame = [] {
            if (--w.passes_left == 0) {
                if (now->asked)
                    w.asked = now->asked;
                else
                    native_request_exit(now->request);
            }
            // Presenting itself never ends the loop here, so the end can only come from the
            // request.
            return true;
        };
        w.passes_left = 3;
        testing::internal::CaptureStderr();
        EXPECT_EQ(native_frame_loop(&main_thread, ops), c.code);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        std::vector<std::string> want = {
            "embr_font_stop",       "pica_hw_wait_saver", "state_writer_wait",
            "texture_dumps_finish", "video_shutdown",     "embr_discord_stop",
            "launcher_shutdown",    "cairn_at_exit",      std::string("log_exit ") + c.text,
        };
        // The whole list is compared, so a missing, repeated or misplaced call fails. Three passes
        // are also far too short for a statistics entry to get in between.
        EXPECT_EQ(w.calls, want);
        EXPECT_TRUE(native_shutting_down.load());
    }
}

TEST_F(FrameLoop, EndsWhenTheGamesMainReturnsOrThePictureIsLost) {
    FrameOps ops = fake_ops();
    // As a lambda without captures cannot reach the fixture's main_thread, this static pointer
    // stands in for it.
    static MainThreadResult* t;
    t = &main_thread;
    ops.video_frame = [] {
        if (--w.passes_left == 0) t->done = 1;
        return true;
    };
    w.passes_left = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(native_frame_loop(&main_thread, ops), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("native: guest main returned\n"), std::string::npos);
    EXPECT_EQ(w.calls.back(), "log_exit the game's main returned");

    SetUp();
    // Left at 1 by the first half; the loop would then end for that reason and not for the lost
    // picture.
    main_thread.done = 0;
    w.lost = "the window's surface was lost";
    EXPECT_EQ(run(1), 0);
    EXPECT_NE(err.find("native: the picture lost\n"), std::string::npos);
    EXPECT_EQ(w.calls.back(), "log_exit the picture could not be shown any more: the window's surface was lost");
}

TEST_F(FrameLoop, ALostGpuTakesTheGpuLostExit) {
    // The same shutdown begins, but the fifth call is gpu_lost_exit where a normal end has
    // video_shutdown. The reason stays the closed window, because lost is null and run(1) ends by
    // presenting.
    w.vk_lost = "the presenter";
    run(1);
    ASSERT_GE(w.calls.size(), 5u);
    EXPECT_EQ(w.calls[3], "texture_dumps_finish");  // a lost GPU keeps no dump from the disk
    EXPECT_EQ(w.calls[4], "gpu_lost_exit the window was closed");
}

TEST_F(FrameLoop, BacklogOfMoreThanAQuarterSecondIsGivenUp) {
    FrameOps ops = fake_ops();
    // The second pass's presenting takes 0.4 s.
    ops.video_frame = [] {
        // The first call compares 5 and leaves 4, so this holds in the second pass only. Set
        // directly and not through run, the 5 gives six passes in all.
        if (w.passes_left == 4) w.time += 0.4;
        return w.passes_left-- > 0;
    };
    w.passes_left = 5;
    testing::internal::CaptureStderr();
    native_frame_loop(&main_thread, ops);
    testing::internal::GetCapturedStderr();
    // The pass after the stall is late by more than 0.25 s: not added to the lateness sum.
    EXPECT_EQ(native_vblank_late_ns.load(), 0u);
    // After the stall the ticks continue from then on, 1/60 s apart, without catching up.
    ASSERT_GE(w.vblank_at.size(), 4u);
    // vblank_at[2] is the first VBlank after the stall, at about 100.417. A loop that made up for
    // the lost 0.4 s would give the next one at once instead of a full tick later.
    EXPECT_NEAR(w.vblank_at[3] - w.vblank_at[2], 1.0 / 60, 1e-6);
}

TEST_F(FrameLoop, StatisticsEveryTwoSeconds) {
    // 300 passes at 60 Hz cover just under 5 s, so the two-second mark is passed twice, at about 2
    // s and 4 s.
    run(60 * 5);
    size_t n = 0;
    // Only these entries are counted, as the shutdown calls stand in the same list.
    for (auto& c : w.calls) n += c == "stats";
    EXPECT_EQ(n, 2u);
}

TEST_F(FrameLoop, DisplaySync) {
    // A compositor at 144 Hz and a display that says 60: no sync, plain 1/60 ticks.
    w.display_known = true;
    w.display_period = 1.0 / 144;
    w.display_refresh = 60;
    run(4);
    EXPECT_EQ(err.find("VBlank follows the display"), std::string::npos);
    EXPECT_NEAR(w.sleeps_until[2] - w.sleeps_until[1], 1.0 / 60, 1e-6);

    // A 120 Hz display at 60: every other display VBlank, 2 ms before it.
    SetUp();
    w.display_known = true;
    w.display_period = 1.0 / 120;
    // With this VBlank and a period of 1/120 s, the display's second one after it falls at about
    // 100.01717, so a synced tick would end at about 100.01517, 2 ms earlier.
    w.display_vblank = 100.0005;
    w.display_refresh = 120;
    run(6);
    EXPECT_NE(err.find("native: VBlank follows the display (120.000 Hz, every other vblank or more)\n"),
              std::string::npos)
        << err;
    size_t at = err.find("VBlank follows");
    // The search goes on behind the first find: the message may be printed once, not in each pass.
    EXPECT_EQ(err.find("VBlank follows", at + 1), std::string::npos);
    ASSERT_GE(w.sleeps_until.size(), 3u);
    for (size_t i = 1; i < 3; i++) {
        f64 phase = std::fmod(w.sleeps_until[i] + 0.002 - w.display_vblank, 1.0 / 120);
        // Rounding can put a time just below a multiple of the period, where fmod gives almost a
        // whole period and not almost zero, so both ends are accepted.
        EXPECT_TRUE(phase < 1e-6 || 1.0 / 120 - phase < 1e-6) << phase;
    }
}

// Rates that are not offered are moved to one that is: 100 becomes 90 and 30 becomes 60. This test
// has no fixture, so it puts the rate and power saving back itself at its end.
TEST(FrameSetters, RateAndPowerSaving) {
    native_interp_allowed = -1;
    testing::internal::CaptureStderr();
    native_set_fps(100);
    EXPECT_EQ(native_fps, 90);
    native_set_fps(30);
    EXPECT_EQ(native_fps, 60);
    native_set_fps(144);
    native_set_power_saving(1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(native_power_saving, 1);
    EXPECT_EQ(native_fps, 144);
    EXPECT_NE(out.find("native: 90 FPS (the game's own 60, the pictures between interpolated)\n"), std::string::npos);
    EXPECT_NE(out.find("native: 60 FPS (the game's own 60)\n"), std::string::npos);
    size_t first = out.find("native: 144 FPS");
    // If the first search found nothing, first + 1 wraps round to 0 and this one finds nothing
    // either, so the check still fails.
    EXPECT_NE(out.find("native: 144 FPS", first + 1), std::string::npos);  // printed again by power saving
    native_set_fps(60);
    native_power_saving = 0;
}

TEST_F(FrameLoop, EachPassNamesItsStepsInOrder) {
    run(2);
    const std::vector<std::string> pass = {"reading input",
                                           "giving the game its VBlank",
                                           "applying the cheats and the camera",
                                           "presenting (video_frame)",
                                           "-",
                                           "timing the next tick (the display's refresh, DWM)",
                                           "-"};
    std::vector<std::string> want = pass;
    // The second pass's presenting ends the loop.
    want.insert(want.end(), pass.begin(), pass.begin() + 4);
    want.push_back("closing the game");
    EXPECT_EQ(w.activities, want);

    // With frame interpolation on, the wait has its own step before presenting.
    SetUp();
    w.fi = true;
    w.fi_moment = 0.5;
    native_fps = 120;
    run(1);
    ASSERT_GE(w.activities.size(), 5u);
    EXPECT_EQ(w.activities[3], "waiting for frame interpolation's picture");
    EXPECT_EQ(w.activities[4], "presenting (video_frame)");
}

// A quick save that waited for its block (made ready off the main thread)
// is made in the first pass that finds the block ready, once, as a step of
// its own before presenting.
TEST_F(FrameLoop, AWaitingQuickSaveIsMadeInThePassItsBlockIsReady) {
    w.save_ready_at_pass = 2;  // ready once the second pass's VBlank was given
    run(4);
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "state_save_finish at pass 3"), 1)
        << testing::PrintToString(w.calls);
    // The check above fixes the pass; this one matches by the start of the text, whatever the
    // pass, so a second save in another pass would be noticed.
    EXPECT_EQ(std::count_if(w.calls.begin(), w.calls.end(),
                            [](const std::string& c) { return c.rfind("state_save_finish", 0) == 0; }),
              1);
    const auto at = std::find(w.activities.begin(), w.activities.end(), "making the quick save");
    ASSERT_NE(at, w.activities.end());
    EXPECT_EQ(*(at - 1), "applying the cheats and the camera");
    EXPECT_EQ(*(at + 1), "presenting (video_frame)");
}

TEST_F(FrameLoop, FrameInterpolationWaitsBoundedByTheRate) {
    // first := 500 / rate + 1 ms, then up to 850 / rate ms in all.
    struct Case {
        // The divisions drop the remainder. At 90: 500 / 90 is 5, plus 1 gives 6, and 850 / 90 is
        // 9, which leaves 3 extra. At 144: 3 + 1 = 4, and 5 in all leaves 1. A rate of 0 gets the
        // waits of 60.
        int fps, first, extra;
    } cases[] = {{90, 6, 3}, {120, 5, 2}, {144, 4, 1}, {60, 9, 5}, {0, 9, 5}};
    for (auto& c : cases) {
        SetUp();
        w.fi = true;
        w.fi_moment = 0.25;
        native_fps = c.fps;
        run(2);
        ASSERT_EQ(w.fi_asks.size(), 2u) << c.fps;
        EXPECT_EQ(w.fi_asks[0], std::make_pair(c.first, c.extra)) << c.fps;
    }
}

TEST_F(FrameLoop, FrameInterpolationCountsWhatEachAskGave) {
    w.fi = true;
    w.fi_moment = 0.25;
    native_fps = 144;
    // made, not in time, late, behind
    w.fi_answers = {1, 0, -1, -2};
    // Four passes with one ask each use up the four answers in turn. The first count is the asks;
    // the others overlap, since 3 + 1 + 1 is more than the 4 asks.
    run(4);
    EXPECT_EQ(native_fi_asked[0], 4u);
    EXPECT_EQ(native_fi_asked[1], 3u);
    EXPECT_EQ(native_fi_asked[2], 1u);
    EXPECT_EQ(native_fi_asked[3], 1u);

    // No moment to show, stereoscopic output and fast-forward ask for nothing.
    struct Case {
        f64 moment;
        int stereo;
        bool ff;
    } none[] = {{-1, 0, false}, {0.25, 1, false}, {0.25, 0, true}};
    for (auto& c : none) {
        SetUp();
        // Interpolation stays on in all three cases, so each one shows that its own condition is
        // enough to stop the asks.
        w.fi = true;
        w.fi_moment = c.moment;
        w.stereo = c.stereo;
        w.ff = c.ff;
        native_fps = 120;
        run(3);
        EXPECT_TRUE(w.fi_asks.empty());
        EXPECT_EQ(native_fi_asked[0], 0u);
    }
}
