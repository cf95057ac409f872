// The boot test game started with two game mods that patch its code: mod A
// (first in the list) with an IPS patch, mod B with a BPS patch made for the
// game's own code. B's applies first, then A's, before the code is copied
// into guest memory; the game then prints the texts the patches wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "boot_run.h"
#include "content/tests/patch_writer.h"
#include "probe.h"
#include "testgames/mkgame/mkgame.h"
#include "testgames/testgames.h"

namespace {

// Where a text the game prints sits in its code image: the one place it
// stands as a string of its own (a zero byte before and after it).
size_t string_at(const Bytes& code, const std::string& text) {
    Bytes needle = {0};
    needle.insert(needle.end(), text.begin(), text.end());
    needle.push_back(0);
    auto it = std::search(code.begin(), code.end(), needle.begin(), needle.end());
    if (it == code.end()) return 0;
    EXPECT_EQ(std::search(it + 1, code.end(), needle.begin(), needle.end()), code.end()) << text << " twice";
    return size_t(it - code.begin()) + 1;
}

// The boot game's code image as its ELF gives it.
testing::AssertionResult boot_code_image(MkgameImage* image) {
    Bytes elf;
    if (!mkgame_read_file(std::string(TDW_TESTGAMES_DIR) + "/boot.elf", &elf))
        return testing::AssertionFailure() << "no boot.elf";
    std::string error;
    if (!mkgame_image_from_elf(elf, image, &error)) return testing::AssertionFailure() << error;
    return testing::AssertionSuccess();
}

void write(const std::filesystem::path& file, const Bytes& data) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
}

}  // namespace

TEST(ModsBoot, TheGameRunsTheCodeItsModsPatched) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    MkgameImage image;
    ASSERT_TRUE(boot_code_image(&image));
    const size_t services = string_at(image.code, "services");
    const size_t done = string_at(image.code, "done");
    ASSERT_NE(services, 0u);
    ASSERT_NE(done, 0u);

    const std::filesystem::path stage = probe_folder("mods-boot-stage");
    write(stage / "A/code.ips", patch_writer::ips_at(done, "DONE"));
    write(stage / "B/code.bps", patch_writer::bps_at(image.code, services, "SERVICES"));
    BootSetup setup;
    setup.before = "mkdir -p user/mods/game && cp -R " + sh_quote((stage / "A").string()) + " " +
                   sh_quote((stage / "B").string()) + " user/mods/game/";
    BootRun r = boot_run("mods", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);

    const std::string game = (r.dir / "user/mods/game/").string();
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "embr: game mod ",  // A
                                           "embr: game mod ",  // B
                                           "embr: code patched by " + game + "B/code.bps",
                                           "embr: code patched by " + game + "A/code.ips",
                                           "native: .code ",
                                           " (changed by a game mod), from boot.cci",
                                           "game: boot: SERVICES",
                                           "game: boot: DONE",
                                       }));
    EXPECT_EQ(boot_find(r, "game: boot: services"), r.log.size());
    EXPECT_EQ(boot_find(r, "game: boot: done"), r.log.size());
    // The rest of the game is as it was: its save is written.
    EXPECT_NE(boot_save(r, "boot.txt").find("boot 1\n"), std::string::npos);
}

TEST(ModsBoot, APatchThatDoesNotFitEndsTheStart) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    // An IPS record far past the code and its room.
    setup.before =
        "mkdir -p user/mods/game/A && printf 'PATCH\\177\\377\\377\\000\\001xEOF' > user/mods/game/A/code.ips";
    BootRun r = boot_run("mods-refused", setup);
    EXPECT_EQ(r.rc, 1) << boot_log_text(r);
    const std::string game = (r.dir / "user/mods/game/").string();
    EXPECT_TRUE(boot_lines_in_order(r, {"embr: " + game + "A/code.ips does not fit the game's code",
                                        "native: a game mod's code patch does not fit this game"}));
    EXPECT_EQ(boot_find(r, "game: boot: services"), r.log.size());
}

TEST(ModsBoot, TheGameReadsItsRomfsThroughTheModsFiles) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const std::string text = "Greetings from a game mod.\nIts second line.\n";
    const std::filesystem::path stage = probe_folder("mods-romfs-stage");
    write(stage / "greeting.txt", Bytes(text.begin(), text.end()));
    BootSetup setup;
    setup.before = "mkdir -p user/mods/game/Hello/romfs/data user/mods/game/Hello/romfs/extra && cp " +
                   sh_quote((stage / "greeting.txt").string()) +
                   " user/mods/game/Hello/romfs/data/ && echo new > user/mods/game/Hello/romfs/extra/new.txt";
    setup.env = "VXN_EMBR_READ_LOG=1";
    BootRun r = boot_run("mods-romfs", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    char size[9];
    std::snprintf(size, sizeof size, "%08x", unsigned(text.size()));
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "embr: game mod ",
                                           "native: RomFS level 3 at ",
                                           "embr: RomFS with the game mods: ",
                                           "game: boot: services",
                                           "where: data/greeting.txt, 0.0 MB",
                                           std::string("game: boot: romfs data/greeting.txt ") + size,
                                           "game: boot: done",
                                       }));
    EXPECT_NE(
        boot_save(r, "boot.txt").find(std::string("romfs data/greeting.txt ") + size + " Greetings from a game mod.\n"),
        std::string::npos)
        << boot_save(r, "boot.txt");
}

// An empty code.bin would have the game run nothing until it is killed: it
// is passed over with its line, and the game's own code runs.
TEST(ModsBoot, ACodeBinThatCannotHoldTheEntryPointLeavesTheGamesOwnCode) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.before = "mkdir -p user/mods/game/A && : > user/mods/game/A/code.bin";
    setup.limit_s = 60;
    BootRun r = boot_run("mods-empty-code", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    const std::string game = (r.dir / "user/mods/game/").string();
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "embr: " + game +
                                               "A/code.bin of 0 bytes cannot hold the game's entry point: "
                                               "passed over",
                                           "native: .code ",
                                           "game: boot: services",
                                           "game: boot: done",
                                       }));
    EXPECT_EQ(boot_find(r, "(changed by a game mod)"), r.log.size());
}

// Small or sparse mod files that announce or hold gigabytes: a 2 GiB
// exheader.bin (the game's own header, then nothing) is read no further than
// the header, a 2 GiB code.bin is passed over unread, a 40-byte romfs_ext
// patch that announces 3 GiB is refused; the game runs as it is.
TEST(ModsBoot, ModFilesThatAnnounceGigabytesAreRefusedAndTheGameRuns) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    Bytes cxi;
    ASSERT_TRUE(mkgame_read_file(std::string(TDW_TESTGAMES_DIR) + "/boot.cxi", &cxi));
    ASSERT_GE(cxi.size(), 0x200u + 2048);
    Bytes readme;
    ASSERT_TRUE(mkgame_read_file(std::string(TDW_TESTGAMES_SOURCE_DIR) + "/boot-romfs/readme.txt", &readme));
    const std::filesystem::path stage = probe_folder("mods-large-stage");
    write(stage / "A/exheader.bin", Bytes(cxi.begin() + 0x200, cxi.begin() + 0x200 + 2048));
    std::filesystem::resize_file(stage / "A/exheader.bin", u64(2) << 30);
    write(stage / "A/code.bin", {});
    std::filesystem::resize_file(stage / "A/code.bin", u64(2) << 30);
    write(stage / "A/romfs_ext/readme.txt.bps", patch_writer::bps_announcing(readme, u64(3) << 30));
    BootSetup setup;
    setup.before =
        "mkdir -p user/mods/game && cp -R --sparse=always " + sh_quote((stage / "A").string()) + " user/mods/game/";
    setup.limit_s = 60;
    BootRun r = boot_run("mods-large", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    const std::string game = (r.dir / "user/mods/game/").string();
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "embr: exheader from " + game + "A/",
                                           "embr: " + game + "A/code.bin is larger than the game's code can be",
                                           "native: .code ",
                                           "embr: BPS patch: sizes do not fit",
                                           "embr: romfs_ext: /readme.txt.bps does not fit /readme.txt",
                                           "game: boot: services",
                                           "game: boot: done",
                                       }));
}

// Code patches that announce or hold gigabytes end the start with their
// lines, before anything is taken for them.
TEST(ModsBoot, CodePatchesThatAnnounceGigabytesEndTheStart) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    MkgameImage image;
    ASSERT_TRUE(boot_code_image(&image));
    const std::filesystem::path stage = probe_folder("mods-large-patch-stage");
    write(stage / "bps/A/code.bps", patch_writer::bps_announcing(image.code, u64(3) << 30));
    write(stage / "ips/A/code.ips", patch_writer::text("PATCH"));
    std::filesystem::resize_file(stage / "ips/A/code.ips", u64(2) << 30);
    for (const char* kind : {"bps", "ips"}) {
        SCOPED_TRACE(kind);
        BootSetup setup;
        setup.before = "mkdir -p user/mods/game && cp -R --sparse=always " + sh_quote((stage / kind / "A").string()) +
                       " user/mods/game/";
        setup.limit_s = 60;
        BootRun r = boot_run(std::string("mods-large-") + kind, setup);
        EXPECT_EQ(r.rc, 1) << boot_log_text(r);
        const std::string game = (r.dir / "user/mods/game/").string();
        std::vector<std::string> lines = {"embr: " + game + "A/code." + kind + " does not fit the game's code",
                                          "native: a game mod's code patch does not fit this game"};
        if (std::string(kind) == "bps") lines.insert(lines.begin(), "embr: BPS patch: sizes do not fit");
        EXPECT_TRUE(boot_lines_in_order(r, lines));
        EXPECT_EQ(boot_find(r, "game: boot: services"), r.log.size());
    }
}
