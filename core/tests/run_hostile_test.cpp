// The game run as an unlucky or hostile user starts it: settings files that
// are no files, signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "boot_run.h"
#include "probe.h"
#include "testgames/testgames.h"

// A FIFO would hold the start up for ever and a device would be read without
// end: neither is read, and the game runs on the defaults.
TEST(HostileRun, SettingsFilesThatAreNoFiles) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    struct Case {
        std::string name, before, option, env;
        std::string said;  // the settings line, when the settings file is the case
    } cases[] = {
        {"settings-fifo", "mkfifo s.ini", "s.ini", "",
         "embr: settings s.ini cannot be read (not a regular file), defaults"},
        {"settings-zero", "", "/dev/zero", "",
         "embr: settings /dev/zero cannot be read (not a regular file), defaults"},
        {"env-fifo", "mkfifo v.json", "", "VXN_SETTINGS=v.json", ""},
        {"env-zero", "", "", "VXN_SETTINGS=/dev/zero", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootSetup setup;
        setup.before = c.before;
        setup.env = c.env;
        setup.limit_s = 30;
        if (!c.option.empty()) setup.args.insert(setup.args.end(), {"--settings", c.option});
        BootRun r = boot_run(c.name, setup);
        EXPECT_EQ(r.rc, 0) << boot_log_text(r);
        std::vector<std::string> lines;
        if (!c.said.empty()) lines.push_back(c.said);
        lines.push_back("game: boot: done");
        EXPECT_TRUE(boot_lines_in_order(r, lines));
    }
}

// An interrupt, terminate or hang-up ends the run as closing the window
// does: the shut-down runs, the log ends with its exit line, the exit code
// is a close's.
TEST(HostileRun, ASignalEndsTheRunInItsOrder) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    for (const char* signal : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        BootSetup setup;
        setup.game = "waits";
        setup.settings.clear();
        setup.limit_s = 60;
        setup.signal = signal;
        setup.signal_after = "game: waits: waiting";
        BootRun r = boot_run(std::string("signal-") + signal, setup);
        EXPECT_EQ(r.rc, 0) << boot_log_text(r);
        const std::string asked = std::string("the system asked it to end with SIG") + signal;
        EXPECT_TRUE(boot_lines_in_order(r, {"game: waits: waiting", "native: " + asked}));
        ASSERT_FALSE(r.log.empty());
        const std::string exit = "exit: the session ended (" + asked + ") after ";
        EXPECT_EQ(r.log.back().rfind(exit, 0), 0u) << r.log.back();
        EXPECT_TRUE(std::regex_match(r.log.back().substr(std::min(exit.size(), r.log.back().size())),
                                     std::regex(R"(0:\d\d:\d\d)")))
            << r.log.back();
    }
}

// timeout and a terminal send one request twice (to the process, then to its
// group; here a tenth of a second apart): it is one request, the run ends in
// its order with its exit line.
TEST(HostileRun, ASignalSentTwiceAtOnceIsOneRequest) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        BootSetup setup;
        setup.game = "waits";
        setup.settings.clear();
        setup.limit_s = 60;
        setup.signal = "TERM";
        setup.signal_after = "game: waits: waiting";
        setup.then = "sleep 0.01; kill -TERM $pid";
        BootRun r = boot_run("signal-twice-" + std::to_string(run), setup);
        EXPECT_EQ(r.rc, 0) << boot_log_text(r);
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back().rfind("exit: the session ended (the system asked it to end with SIGTERM) after ", 0), 0u)
            << r.log.back();
    }
}

// A signal in the run's first moments (before its log is made, or while it
// is) ends the run either before it wrote anything or in its order, with a
// whole log: never a log without its last line.
TEST(HostileRun, ASignalAtTheStartLeavesNoHalfMadeLog) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    for (double at : {0.0, 0.005, 0.01, 0.02, 0.04}) {
        SCOPED_TRACE(at);
        BootSetup setup;
        setup.game = "waits";
        setup.settings.clear();
        setup.limit_s = 60;
        setup.signal = "TERM";
        setup.signal_at_s = at;
        BootRun r = boot_run("signal-start-" + std::to_string(int(at * 1000)), setup);
        if (r.log.empty()) {
            EXPECT_EQ(r.rc, 128 + 15) << r.err;
            EXPECT_TRUE(probe_logs(r.dir / "user/logs").empty()) << "an empty log was left";
        } else {
            EXPECT_EQ(r.rc, 0) << boot_log_text(r);
            EXPECT_EQ(r.log.back().rfind("exit: the session ended (the system asked it to end with SIGTERM)", 0), 0u)
                << boot_log_text(r);
        }
    }
}

// Every numeric switch refuses a value that is no number, negative, infinite,
// NaN or beyond its range, with one line, and keeps its default (a wrapped
// value would sleep for weeks, spin, or crash at once). The triangle game
// queues, triggers, transfers and waits for a VBlank, so the GPU's switches
// are read too.
TEST(HostileRun, NumericSwitchesRefuseWhatTheyCannotTake) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    struct Switch {
        const char* name;
        const char* prefix;  // the module that says it
        bool hex;            // it takes hexadecimal (an address)
    };
    static const Switch switches[] = {
        {"VXN_FS_READ_MBPS", "fs", false},      {"VXN_DSP_HZ", "dsp", false},
        {"VXN_DSP_LAG", "dsp", false},          {"VXN_AUDIO_LATE", "dsp", false},
        {"VXN_TEST_THREADS", "kernel", false},  {"VXN_TRACE_ARB", "kernel", true},
        {"VXN_STATS_EVERY", "native", false},   {"VXN_HANG_AT", "native", false},
        {"VXN_QUICK_LOAD_AT", "native", false}, {"VXN_QUICK_SAVE_AT", "native", false},
        {"VXN_QUICK_SAVES", "native", false},   {"VXN_TEST_CRASH", "native", false},
        {"VXN_PEEK", "native", true},           {"VXN_GX_SLOW_MS", "gsp", false},
        {"VXN_GX_MAXLAG", "gsp", false},        {"VXN_HITCH", "gsp", false},
        {"VXN_GX_SYNC_MAX", "gsp", false},      {"VXN_GXDUMP", "gsp", false},
        {"VXN_PICA_DUMP", "pica", false},       {"VXN_PICA_DUMP_AT", "pica", false},
        {"VXN_EMBR_SEQLOG", "pica", false},
    };
    struct Value {
        const char* decimal;
        const char* hex;
    } values[] = {{"-1", "-1"}, {"1e23", "1FFFFFFFF"}, {"-1e309", "-1e309"}, {"nan", "nan"}, {"12abc", "12xyz"}};
    for (const Value& value : values) {
        SCOPED_TRACE(value.decimal);
        BootSetup setup;
        setup.game = "triangle";
        setup.settings.clear();
        setup.limit_s = 60;
        for (const Switch& sw : switches)
            setup.env += std::string(sw.name) + "=" + (sw.hex ? value.hex : value.decimal) + " ";
        BootRun r = boot_run(std::string("switches-") + value.decimal, setup);
        EXPECT_EQ(r.rc, 0) << boot_log_text(r);
        EXPECT_NE(boot_find(r, "game: triangle: done"), r.log.size()) << boot_log_text(r);
        for (const Switch& sw : switches) {
            const std::string line =
                std::string(sw.prefix) + ": " + sw.name + "=" + (sw.hex ? value.hex : value.decimal) + " is not ";
            size_t said = 0;
            for (const std::string& l : r.log) said += l.rfind(line, 0) == 0;
            EXPECT_EQ(said, 1u) << line;
        }
        EXPECT_EQ(boot_find(r, "VXN_TEST_CRASH: crashing"), r.log.size());
        EXPECT_EQ(boot_find(r, "hang: report"), r.log.size());
    }
}

// The timed test switches in a real run of a game that waits for ever: the
// first statistics block, the hang report at its time with the GSP's lines,
// the quick load (with no state to load yet) and the quick save, and the
// crash on purpose, whose report ends the session log.
TEST(HostileRun, TestSwitchesReachTheLog) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "waits";
    setup.settings.clear();
    setup.limit_s = 60;
    // The sanitizers leave the crash to the program's own report.
    setup.env =
        "ASAN_OPTIONS=handle_segv=0:handle_abort=0:allow_user_segv_handler=1:detect_leaks=0 "
        "VXN_STATS_EVERY=1 VXN_HANG_AT=0 VXN_QUICK_LOAD_AT=0 VXN_QUICK_SAVE_AT=0 VXN_TEST_CRASH=2";
    BootRun r = boot_run("test-switches", setup);
    EXPECT_EQ(r.rc, 128 + 11) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {"game: waits: waiting", "native: frames=", "native: memory: this program ",
                                        "hang: report at 0 s (VXN_HANG_AT)", "hang: gsp gx_busy 0 gx_pending 0",
                                        "hang: gsp VBlanks: ", "state: No quick save yet", "state: Saving...",
                                        "native: VXN_TEST_CRASH: crashing on purpose",
                                        "native: crashed: exception 0000000b at ", "native:   writing address 0x0"}));
    size_t reports = 0;
    for (const std::string& line : r.log) reports += line.find("VXN_TEST_CRASH: crashing") != std::string::npos;
    EXPECT_EQ(reports, 1u) << "the crash ends the run at the first tick it is due";
    EXPECT_EQ(boot_find(r, "exit: the session ended"), r.log.size()) << "a crashed session has no exit line";
}

// The hostile game's frames of 4096 identical draws at 120 frames a second:
// frame interpolation pairs them one to one, the in-between pictures never
// hold the game's own frames back, and the frame loop answers the end
// request at once.
TEST(HostileRun, IdenticalDrawsAt120FramesASecondKeepTheGameGoingAndEndAtOnce) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "hostile";
    setup.settings.clear();
    setup.before = "mkdir -p user/native-save/sdmc && printf D >user/native-save/sdmc/hostile.txt";
    setup.args.push_back("--fps=120");
    // The software rasteriser draws: a CPU Vulkan device (the test
    // machines') takes seconds for 4096 overlapping triangles, and the frame
    // loop's answer is what is measured here.
    setup.env = "VXN_RENDERER=sw";
    setup.limit_s = 90;
    setup.signal = "TERM";
    setup.signal_after = "game: hostile: frame 00000004";
    BootRun r = boot_run("identical-draws", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"game: hostile: frame 00000001", "game: hostile: frame 00000002", "game: hostile: frame 00000003",
            "game: hostile: frame 00000004", "native: the system asked it to end with SIGTERM"}));
    // The frame loop's answer, in the program's own time from the request's
    // arrival: at the end of the pass it came in. The process's end after
    // the log's last line is the system's work (taking a process with a
    // 4 GiB guest space down took half a second beside a parallel build) and
    // only has to come.
    const size_t asked = boot_find(r, "native: the system asked it to end with SIGTERM (");
    ASSERT_LT(asked, r.log.size()) << boot_log_text(r);
    double answer_ms = -1;
    ASSERT_EQ(std::sscanf(r.log[asked].c_str(), "native: the system asked it to end with SIGTERM (%lf ms", &answer_ms),
              1)
        << r.log[asked];
    EXPECT_LT(answer_ms, 500) << "the end request waited";
    EXPECT_GE(r.signal_to_end_s, 0);
    EXPECT_LT(r.signal_to_end_s, 30) << "the process did not end";
    EXPECT_EQ(boot_find(r, "too many to pair by their parts"), r.log.size()) << "the draws paired exactly";
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back().rfind("exit: the session ended (the system asked it to end with SIGTERM)", 0), 0u);
}

// The hostile game that prints and queues unknown GX commands without end:
// the unknown commands' lines stop after eight, and once the log stops
// taking lines at its cap, standard error stops with it.
TEST(HostileRun, AGameThatFloodsTheLogFloodsNeitherTheLogNorStandardError) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "hostile";
    setup.settings.clear();
    setup.before = "mkdir -p user/native-save/sdmc && printf F >user/native-save/sdmc/hostile.txt";
    setup.limit_s = 60;
    setup.signal = "TERM";
    setup.signal_after = "log: this session's log reached 10 MB";
    BootRun r = boot_run("flood", setup);
    EXPECT_EQ(r.rc, 0) << r.err.substr(0, 2000);
    size_t unknown = 0;
    for (const std::string& line : r.log) unknown += line.rfind("gsp: unknown GX command 1e", 0) == 0;
    EXPECT_EQ(unknown, 8u);
    EXPECT_NE(boot_find(r, "gsp: unknown GX command 1e (no more of these)"), r.log.size());
    const std::string notice = "log: this session's log reached 10 MB";
    const size_t at = r.err.find(notice);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << "said once";
    EXPECT_EQ(r.err.find("game: hostile: flooding the log", at), std::string::npos)
        << "standard error took the flood past the log's cap";
    EXPECT_LT(r.err.size(), 10485760u);
    EXPECT_NE(r.err.find("exit: the session ended (the system asked it to end with SIGTERM)", at), std::string::npos);
}

// The hostile game's DMA of 4 GiB and fill over the top of the space: both
// are refused with their lines, their interrupts still come, and the game's
// code is as it was.
TEST(HostileRun, HugeGxRangesAreRefusedAndTheGameGoesOn) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "hostile";
    setup.settings.clear();
    setup.before = "mkdir -p user/native-save/sdmc && printf G >user/native-save/sdmc/hostile.txt";
    setup.limit_s = 60;
    setup.signal = "TERM";
    setup.signal_after = "game: hostile: done";
    BootRun r = boot_run("huge-ranges", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"gsp: the GX DMA's source of ffffffff bytes at 00000000 lies outside what the GPU reaches",
            "gsp: the GX memory fill of dffffff0 bytes at 20000000 lies outside what the GPU reaches",
            "game: hostile: ranges done, code intact", "game: hostile: done"}));
}

// The hostile game's vertex program that jumps to itself for ever, in a
// list small enough to run inline on the game's thread: each vertex stops at
// the step bound with its line, and the game's frame comes.
TEST(HostileRun, AnEndlessVertexProgramStopsAtTheStepBound) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "hostile";
    setup.settings.clear();
    setup.before = "mkdir -p user/native-save/sdmc && printf V >user/native-save/sdmc/hostile.txt";
    // The vertices shaded on the CPU, whose step bound this is.
    setup.env = "VXN_VK_CPU_VS=1";
    setup.limit_s = 60;
    setup.signal = "TERM";
    setup.signal_after = "game: hostile: done";
    BootRun r = boot_run("endless-program", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"pica: a vertex program (entry 0) ran 65536 steps without reaching its end: the vertex keeps its outputs "
            "as they are",
            "game: hostile: endless program drawn", "game: hostile: done"}));
}
