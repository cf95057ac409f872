// The first boot: the boot test game from its game file to its save, run by
// the program as a player starts it, every instruction on the interpreter.
// Each subsystem that the game's start reaches adds its step to the game
// (testgames/games/boot.c) and its checks here.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "boot_run.h"
#include "probe.h"
#include "testgames/testgames.h"

namespace {

std::string hex32(unsigned v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

}  // namespace

TEST(FirstBoot, TheBootGameReadsItsRomfsAndLanguageAndWritesItsSave) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootRun r = boot_run("first");
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);

    std::string greeting = probe_read(std::string(TDW_TESTGAMES_SOURCE_DIR) + "/boot-romfs/data/greeting.txt");
    ASSERT_FALSE(greeting.empty());
    unsigned fnv = 2166136261u;
    for (unsigned char c : greeting) fnv = (fnv ^ c) * 16777619u;
    const std::string size = hex32(unsigned(greeting.size()));

    const std::string first_line = greeting.substr(0, greeting.find('\n'));
    const std::string save = "boot 1\nromfs data/greeting.txt " + size + " " + first_line +
                             "\nlanguage 00000005\nworker " + hex32(fnv) + "\n";

    // The set-up's last lines, then the game's steps in their order.
    const std::vector<std::string> steps = {
        "native: 0 entry points in 0 shards from ",
        "native: running at ",
        "native: boot (input=none, audio=muted)",
        "native: interpreting 00100000 (ARM): the native code lacks it",
        "game: boot: services",
        "game: boot: romfs data/greeting.txt " + size,
        "game: boot: language 00000005",
        "no recompiled code there, interpreted",  // the second thread
        "game: boot: worker " + hex32(fnv),
        "save: the game wrote /boot.txt (" + std::to_string(save.size()) + " bytes)",
        "game: boot: saved /boot.txt",
        "game: boot: done",
    };
    EXPECT_TRUE(boot_lines_in_order(r, steps));
    const size_t failed = boot_find(r, " failed ");
    EXPECT_EQ(failed, r.log.size()) << (failed < r.log.size() ? r.log[failed] : "");
    // The game ended the process itself: no frame loop shut-down, and the
    // log's own last line.
    EXPECT_EQ(boot_find(r, "native: guest main returned"), r.log.size());
    ASSERT_FALSE(r.log.empty());
    EXPECT_TRUE(std::regex_match(r.log.back(),
                                 std::regex(R"(exit: the session ended \(the program ended\) after 0:\d\d:\d\d)")))
        << r.log.back();

    EXPECT_EQ(boot_save(r, "boot.txt"), save);
}
