// The files test game on the interpreter under the kernel, loaded as the
// game run loads a game file: it reads a file of its RomFS, writes a save
// file and reads it back; the save file is then checked on the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/code.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "kernel_svc_support.h"
#include "platform/system.h"
#include "testgames/mkgame/fixture.h"
#include "testgames/testgames.h"

namespace {

// In the child: the game until it ends the process (or gives up after a minute).
void run_game(const std::string& game_path) {
    if (guest_mem_reserve() != 0) std::exit(4);
    guest_mem_build_page_table();
    if (game_code_load(game_path.c_str()) != 0) std::exit(3);
    kernel_init();
    ksvc::run_game_until_it_exits(kernel_main_entry);
}

std::string contents(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

u32 fnv1a(const std::string& bytes) {
    u32 h = 2166136261u;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

TEST(FilesGame, ReadsItsRomFSWritesASaveFileAndReadsItBack) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body again: it takes the parent's folder.
    const char* given = plat::env_get("TDW_FS_GAME_DIR");
    const std::string dir = given ? given : mkgame_test_folder("fs-game");
    plat::env_set("TDW_FS_GAME_DIR", dir.c_str());
    plat::env_set("VXN_SAVE_DIR", (dir + "/save").c_str());
    const std::string hello = contents(std::string(FS_GAME_ROMFS) + "/hello.txt");
    ASSERT_FALSE(hello.empty());
    const std::string saved = "tidewell save\n" + hello;
    char expected[300];
    std::snprintf(expected, sizeof expected,
                  "save: the game wrote /files.sav \\(%zu bytes\\)\n"
                  "(.*\n)?game: files romfs %08zx %08x save %08zx %08zx %08x %08zx\n",
                  saved.size(), hello.size(), fnv1a(hello), saved.size(), saved.size(), fnv1a(saved), saved.size());
    EXPECT_EXIT(run_game(std::string(TDW_TESTGAMES_DIR) + "/files.cci"), testing::ExitedWithCode(0),
                testing::ContainsRegex(expected));
    EXPECT_EQ(contents(dir + "/save/savedata/files.sav"), saved);
}
