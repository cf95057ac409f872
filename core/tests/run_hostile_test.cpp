// The game run as an unlucky or hostile user starts it: settings files that
// are no files, signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "boot_run.h"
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
