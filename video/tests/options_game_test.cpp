// The video options as a player gives them on the command line: a refused
// value ends the run at once with exit code 2 and says which option it was;
// accepted ones reach the boot line.
#include <gtest/gtest.h>

#include <string>

#include "boot_run.h"
#include "testgames/testgames.h"

TEST(VideoOptionsGame, ARefusedValueEndsTheRun) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const char* options[] = {"--resolution=11",   "--window-aspect=3:4",       "--aniso=3",
                             "--layout=diagonal", "--gpu-driver=../x/evil.so", "--no-such-option=1"};
    int n = 0;
    for (const char* option : options) {
        BootSetup setup;
        setup.args.push_back(option);
        BootRun r = boot_run("refused" + std::to_string(n++), setup);
        EXPECT_EQ(r.rc, 2) << option << "\n" << boot_log_text(r);
        EXPECT_TRUE(boot_lines_in_order(r, {std::string("native: unknown option or value ") + option})) << option;
        EXPECT_GE(boot_find(r, "native: boot ("), r.log.size()) << option;
    }
}

TEST(VideoOptionsGame, AcceptedValuesReachTheBootLine) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.args.insert(setup.args.end(),
                      {"--filter=linear", "--resolution=3", "--aniso=8", "--vsync=yes", "--window-aspect=4:3"});
    BootRun r = boot_run("accepted", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {"native: running at 3x internal resolution, 60 FPS, V-Sync off, linear "
                                        "upscaling, anisotropic filtering 8x"}));
}
