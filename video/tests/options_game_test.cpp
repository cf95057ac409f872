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

// Every game run opens its window (here on the suite's X server, or one of
// the run's own) before the game starts.
TEST(VideoStartGame, TheRunOpensItsWindowBeforeTheGameStarts) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.args.insert(setup.args.end(), {"--scale=2"});
    BootRun r = boot_run("window", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"video: presenting with Vulkan", "video: display: the window windowed, 853x480; the display 1280x720",
            "game: boot: done", "exit: "}));
}

// The OpenGL renderer chosen, and the automatic choice without Vulkan: the
// run presents with OpenGL and the game boots.
TEST(VideoStartGame, TheRunPresentsWithOpenGL) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    struct Row {
        const char* name;
        const char* env;
        const char* arg;
    };
    const Row rows[] = {{"opengl", "", "--renderer=opengl"}, {"no-vulkan", "VXN_NO_VULKAN=1", nullptr}};
    for (const Row& row : rows) {
        BootSetup setup;
        setup.env = std::string(row.env) + " MESA_SHADER_CACHE_DIR=mesa-cache";
        if (row.arg) setup.args.push_back(row.arg);
        BootRun r = boot_run(std::string("opengl-") + row.name, setup);
        EXPECT_EQ(r.rc, 0) << boot_log_text(r);
        EXPECT_TRUE(boot_lines_in_order(r, {"video: OpenGL 4.5 (Core Profile) Mesa ", "video: presenting with OpenGL",
                                            "video: display: the window windowed, ", "game: boot: done", "exit: "}))
            << row.name << "\n"
            << boot_log_text(r);
        EXPECT_NE(boot_find(r, "), GLSL 4.50"), r.log.size()) << boot_log_text(r);
        EXPECT_EQ(boot_find(r, "video: presenting with Vulkan"), r.log.size()) << boot_log_text(r);
    }
}

// The Vulkan renderer chosen and no Vulkan driver: OpenGL is not tried, the
// no-driver message is printed and the run ends with exit code 1, the
// session log's exit line last.
TEST(VideoStartGame, NoDriverEndsTheRunWithItsMessage) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.env = "VXN_NO_VULKAN=1 VXN_NO_MESSAGE_BOX=1";
    setup.args.push_back("--renderer=vulkan");
    BootRun r = boot_run("no-driver", setup);
    EXPECT_EQ(r.rc, 1) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"native: video init failed",
            "video: (the message, left out: VXN_NO_MESSAGE_BOX) Tidewell could not open its window: it needs a "
            "graphics driver",
            "with Vulkan or OpenGL 3.3, and this computer has none that can show one.", "Reason: VXN_NO_VULKAN=1",
            "Details: user/logs/tidewell_"}));
    EXPECT_EQ(boot_find(r, "Reason: VXN_NO_VULKAN=1; OpenGL"), r.log.size()) << boot_log_text(r);
    EXPECT_EQ(boot_find(r, "video: OpenGL"), r.log.size()) << boot_log_text(r);
    EXPECT_EQ(boot_find(r, "game: boot:"), r.log.size()) << boot_log_text(r);
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back().rfind("exit: ", 0), 0u) << boot_log_text(r);
}
