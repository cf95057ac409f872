/*
 * Checks that sysdata_path looks in user/sysdata under the working directory, then in sysdata
 * beside the program, by laying files in both and comparing the returned flag and the path
 * written.
 */
#include "guest/services/sysdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/system.h"

namespace fs = std::filesystem;

TEST(SystemData, UserFolderFirstThenBesideTheProgram) {
    fs::path old = fs::current_path();
    fs::path dir = fs::temp_directory_path() / ("tdw-sysdata-test-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir);
    fs::create_directories(dir / "user" / "sysdata");
    fs::current_path(dir);
    fs::path beside = fs::path(plat::program_folder()) / "sysdata";
    fs::create_directories(beside);
    std::ofstream(beside / "both.romfs") << "program";
    std::ofstream(beside / "program.romfs") << "program";
    std::ofstream(dir / "user" / "sysdata" / "both.romfs") << "user";
    char path[512];
    EXPECT_EQ(sysdata_path("both.romfs", path, sizeof path), 1);
    EXPECT_STREQ(path, "user/sysdata/both.romfs");
    EXPECT_EQ(sysdata_path("program.romfs", path, sizeof path), 1);
    EXPECT_EQ(std::string(path), plat::program_folder() + "sysdata/program.romfs");
    // When neither folder has the file the result is 0, yet the buffer still holds the path beside
    // the program.
    EXPECT_EQ(sysdata_path("none.romfs", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), plat::program_folder() + "sysdata/none.romfs");
    fs::create_directories(dir / "user" / "sysdata" / "folder.romfs");
    EXPECT_EQ(sysdata_path("folder.romfs", path, sizeof path), 0);  // a folder is no file
    char small[8];
    EXPECT_EQ(sysdata_path("both.romfs", small, sizeof small), 0);  // cut: names no file
    // Eight bytes hold seven characters and the terminating zero, so the cut path is still a
    // proper string.
    EXPECT_EQ(std::string(small).size(), 7u);
    // The working directory leaves dir before dir is deleted.
    fs::current_path(old);
    fs::remove_all(beside);
    fs::remove_all(dir);
}
