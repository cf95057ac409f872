// The RomFS read log ("where:" lines and the area tracker) and the
// failed-read reports, over the game's own RomFS.
#include <gtest/gtest.h>

#include "romfs_fixture.h"

namespace {

// The hooks set in SetUp capture nothing, so the paths they record and the time they return live
// out here. SetUp puts both back before each test.
std::vector<std::string> g_areas;
u64 g_now = 0;

const std::vector<MkgameRomfsFile> game_files = {
    {"World/Byaml/field_stage.byaml", Bytes(3 * 1048576 / 2, 1)},  // 1.5 MB
    {"World/Byaml/_stage.byaml", Bytes(40, 2)},                    // too short a name
    {"World/Byaml/Sub/x_stage.byaml", Bytes(40, 3)},               // another folder
    {"World/Byaml/dungeon_stage.byaml", Bytes(21, 4)},
    {"a.bin", Bytes(100, 5)},
};

// Runs each test over the game's own RomFS, with the log's clock and area hook replaced. A test
// takes a file's place from file(), passes it to note() or report(), and compares the text written
// to stderr.
struct LogFixture : testing::Test {
    ModsFolder f{"romfs-log"};
    FixtureGame g;
    Level3 image;
    void SetUp() override {
        g = fixture_game(f, game_files);
        // The test's own reader works on a copy of the level 3, so expected offsets don't come
        // from the code under test.
        image.b = g.level3;
        // A mods' image left by an earlier test would be read in place of the game's RomFS.
        romfs_mods_uninstall();
        fixture_current(g);
        // Piece counts and the number of failed reads outlive a test; the numbered reports below
        // need to start from zero.
        romfs_log_reset();
        g_areas.clear();
        g_now = 1000000000;
        RomfsCalls calls;
        calls.area_note_file = [](const char* path) { g_areas.push_back(path); };
        calls.now_ns = [] { return g_now; };
        romfs_set_calls(calls);
    }
    void TearDown() override {
        romfs_set_calls({});
        romfs_log_reset();
        fixture_no_current();
    }
    // Where a file's bytes start in the level 3, and its size.
    std::pair<u64, u64> file(const std::string& path) const {
        // The path must be one of game_files: a missing one is not caught here and gives size 0.
        // The entry holds the data offset at 8, relative to the data region, and the size at 16.
        const u64 e = image.files_at() + u64(image.find_file(path));
        return {image.data_at() + get64(image.b, e + 8), get64(image.b, e + 16)};
    }
    // Only tells the log of a read; no bytes are fetched. The offset counts from the start of the
    // level 3.
    std::string note(u64 offset, u64 bytes) {
        testing::internal::CaptureStderr();
        romfs_note_read(offset, bytes);
        return testing::internal::GetCapturedStderr();
    }
    std::string report(u64 offset, u64 size, const char* why) {
        testing::internal::CaptureStderr();
        romfs_report_failure(offset, size, why);
        return testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST_F(LogFixture, AWatchedFileReadWholeAtOnce) {
    auto [at, size] = file("World/Byaml/field_stage.byaml");
    // 3 * 1048576 / 2 bytes are 1.5 MB. Read in one piece, the line carries no time.
    EXPECT_EQ(note(at, size), "where: World/Byaml/field_stage.byaml, 1.5 MB\n");
    EXPECT_EQ(g_areas, (std::vector<std::string>{"World/Byaml/field_stage.byaml"}));
    // Files that are not watched say nothing.
    for (const char* p : {"World/Byaml/_stage.byaml", "World/Byaml/Sub/x_stage.byaml", "a.bin"}) {
        auto [o, s] = file(p);
        EXPECT_EQ(note(o, s), "") << p;
    }
    EXPECT_EQ(g_areas.size(), 1u);
}

TEST_F(LogFixture, AWatchedFileReadInPiecesAndAgain) {
    auto [at, size] = file("World/Byaml/field_stage.byaml");
    EXPECT_EQ(note(at, 1000), "");
    g_now += 2500000;
    EXPECT_EQ(note(at + 1000, 1000), "");
    g_now += 2500000;
    // 1000 + 1000 + (size - 2000) bytes complete the file, and the clock has moved 2 * 2500000 ns,
    // hence 5 ms.
    EXPECT_EQ(note(at + 2000, size - 2000), "where: World/Byaml/field_stage.byaml, 1.5 MB, read in 5 ms\n");
    // From its first byte again: counted afresh and said again.
    EXPECT_EQ(note(at, size / 2), "");
    // This read also starts at the first byte, so the half counted just before is dropped and the
    // line has no time.
    EXPECT_EQ(note(at, size), "where: World/Byaml/field_stage.byaml, 1.5 MB\n");
    EXPECT_EQ(g_areas.size(), 2u);
}

TEST_F(LogFixture, AReadIntoTheNextFileCountsOnlyTowardTheFirst) {
    auto [at, size] = file("World/Byaml/dungeon_stage.byaml");
    // 21 bytes, then the slot's tail and whatever follows.
    EXPECT_EQ(note(at, 4096), "where: World/Byaml/dungeon_stage.byaml, 0.0 MB\n");
    EXPECT_EQ(g_areas, (std::vector<std::string>{"World/Byaml/dungeon_stage.byaml"}));
    (void)size;
}

TEST_F(LogFixture, FailedReadsNameTheirPlaceAndAreLimited) {
    auto [at, size] = file("a.bin");
    // Offset 0 is the header, ahead of any file's data. This is failed read 1 of the count that
    // runs through the whole test.
    EXPECT_EQ(report(0, 40, "disk trouble"),
              "fs: a read of the game file failed: 40 bytes of the RomFS's own tables (disk trouble); the game got "
              "nothing for it\n");
    // A null reason and, below, an empty one both read as "no reason given".
    EXPECT_EQ(report(at + 10, 5, nullptr),
              "fs: a read of the game file failed: 5 bytes of a.bin at 10 of its 100 bytes (no reason given); the "
              "game got nothing for it\n");
    // Offset 102 from the start of a 100-byte file belongs to no file, so the one before it is
    // named.
    EXPECT_EQ(report(at + size + 2, 5, ""),
              "fs: a read of the game file failed: 5 bytes of the RomFS between files, after a.bin (no reason "
              "given); the game got nothing for it\n");
    // Three reports came before, so the count goes on at 4. Reports 4 to 19 are written in full,
    // 20 adds the notice, 21 to 99 are silent and 100 is written again.
    for (int n = 4; n < 20; n++) EXPECT_NE(report(at, 1, "x"), "") << n;
    EXPECT_EQ(report(at, 1, "x"),
              "fs: a read of the game file failed: 1 bytes of a.bin at 0 of its 100 bytes (x); the game got nothing "
              "for it (20 failed reads: from here on every 100th is written)\n");
    for (int n = 21; n < 100; n++) EXPECT_EQ(report(at, 1, "x"), "") << n;
    EXPECT_EQ(report(at, 1, "x"),
              "fs: a read of the game file failed: 1 bytes of a.bin at 0 of its 100 bytes (x); the game got nothing "
              "for it (failed read 100)\n");
}

TEST_F(LogFixture, AFailedReadOfTheGameFileCarriesTheReadersReason) {
    // A read past the game file's end fails in the reader, which says why.
    u8 b[8];
    // Offset 1 << 40 is the 1099511627776 of the expected text: a place in the game file, not in
    // the RomFS.
    ASSERT_NE(dump_read(dump_current, 1ull << 40, b, sizeof b), 0);
    testing::internal::CaptureStderr();
    // No reason is passed here; the report picks up the one the failed dump_read left behind.
    romfs_report_failed_read(0, 8);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("(8 bytes at 1099511627776 are past the game file's end)"), std::string::npos) << line;
}

TEST_F(LogFixture, AFailedGameReadInsideTheModsImageIsReported) {
    // Without a mod file there would be no mods' image to read through.
    f.file("user/mods/game/A/romfs/new.txt", "new");
    // The game's file whose bytes come last in its level 3.
    std::string last;
    u64 last_at = 0;
    // The level 3 need not keep the order of game_files, so the last file is found by its offset.
    for (const MkgameRomfsFile& m : game_files) {
        const u64 at = file(m.path).first;
        if (at >= last_at) last_at = at, last = m.path;
    }
    // The level 3 said shorter than it is: that file's bytes lie past it.
    testing::internal::CaptureStderr();
    mods_apply_at_start(true);
    // Not done through build_with_mods, which passes the full size. The tables lie before the
    // data, so a size 8 bytes short leaves them whole and the build still succeeds.
    ASSERT_EQ(romfs_mods_build(g.path.c_str(), fixture_level3_at, g.level3_size - 8), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(romfs_mods_active());
    romfs_log_reset();
    const Level3 l = read_mods_image();
    // Reading the whole image meets the cut file too, so what that logged is cleared before the
    // read under test.
    romfs_log_reset();
    // The mod's new.txt adds an entry to the tables, so the offsets from file() don't hold in this
    // image.
    const u64 e = l.files_at() + u64(l.find_file(last));
    const u64 at = l.data_at() + get64(l.b, e + 8), size = get64(l.b, e + 16);
    Bytes out(size_t(size), 0xCC);
    testing::internal::CaptureStderr();
    // The failed part still counts as read: the full size is returned.
    EXPECT_EQ(romfs_mods_read(at, size, out.data()), size);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "fs: a read of the game file failed: " + std::to_string(size) + " bytes of " + last +
                        " at 0 of its " + std::to_string(size) +
                        " bytes (past the game's own RomFS); the game got nothing for it\n");
    // The buffer was filled with 0xCC, so the zeros were written by the read, over the whole file
    // and not just its missing end.
    EXPECT_EQ(out, Bytes(size_t(size), 0));
    // TearDown doesn't drop the mods' image, so the test does it itself.
    romfs_mods_uninstall();
}
