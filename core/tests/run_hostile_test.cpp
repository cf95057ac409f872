// The game run as an unlucky or hostile user starts it: settings files that
// are no files.
#include <gtest/gtest.h>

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
