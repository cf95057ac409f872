// The game run as an unlucky or hostile user starts it: settings files that
// are no files, signals.
#include <gtest/gtest.h>

#include <algorithm>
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
// value would sleep for weeks, spin, or crash at once).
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
        {"VXN_TEST_CRASH", "native", false},    {"VXN_PEEK", "native", true},
    };
    struct Value {
        const char* decimal;
        const char* hex;
    } values[] = {{"-1", "-1"}, {"1e23", "1FFFFFFFF"}, {"-1e309", "-1e309"}, {"nan", "nan"}, {"12abc", "12xyz"}};
    for (const Value& value : values) {
        SCOPED_TRACE(value.decimal);
        BootSetup setup;
        setup.game = "waits";
        setup.settings.clear();
        setup.limit_s = 60;
        setup.signal = "TERM";
        setup.signal_after = "game: waits: waiting";
        for (const Switch& sw : switches)
            setup.env += std::string(sw.name) + "=" + (sw.hex ? value.hex : value.decimal) + " ";
        BootRun r = boot_run(std::string("switches-") + value.decimal, setup);
        EXPECT_EQ(r.rc, 0) << boot_log_text(r);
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
// the quick load and save (which say they are not built), and the crash on
// purpose, whose report ends the session log.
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
    EXPECT_TRUE(boot_lines_in_order(
        r, {"game: waits: waiting", "native: frames=", "native: memory: this program ",
            "hang: report at 0 s (VXN_HANG_AT)", "hang: gsp gx_busy 0 gx_pending 0",
            "hang: gsp VBlanks: ", "state: the quick save is not built yet: nothing loaded",
            "state: the quick save is not built yet: nothing saved", "native: VXN_TEST_CRASH: crashing on purpose",
            "native: crashed: exception 0000000b at ", "native:   writing address 0x0"}));
    size_t reports = 0;
    for (const std::string& line : r.log) reports += line.find("VXN_TEST_CRASH: crashing") != std::string::npos;
    EXPECT_EQ(reports, 1u) << "the crash ends the run at the first tick it is due";
    EXPECT_EQ(boot_find(r, "exit: the session ended"), r.log.size()) << "a crashed session has no exit line";
}
