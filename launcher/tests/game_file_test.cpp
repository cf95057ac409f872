// The game file's check and the stored path, on game files written by the
// test games' builder.
#include "launcher/game_file.h"

#include "guest/gamefile/dump.h"
#include "launcher/state.h"
#include "support.h"
#include "testgames/mkgame/fixture.h"

using namespace launcher;

namespace {

// The least size CheckGameFile lets through: a file of 16777215 bytes is too small, one of
// 16777216 goes on to the next checks.
constexpr u64 mib16 = 16ull * 1024 * 1024;

// The sentences are compared letter for letter with what CheckGameFile returns, so a change of
// wording there has to be made here too. An accepted file has no sentence but the empty string.
const char* const no_file = "There is no file there.";
const char* const too_small = "This file is too small to be the game.";
const char* const unreadable = "This file cannot be read (a compressed game file that is damaged or incomplete?).";
const char* const not_3ds = "This is not a 3DS game file.";
const char* const another_game =
    "This is another 3DS game, or another release of it: Tidewell takes Veyra: Embercrown (USA or Europe).";
const char* const encrypted = "This game file is encrypted: decrypt it first (the readme says how).";

// A game file of the builder, extended with zeros past 16 MiB (sparse: the
// zeros take no room on the disk).
fs::path game(const fs::path& dir, const std::string& name, u64 title, bool cci, bool crypto_flag = false,
              bool encrypted_file = false) {
    MkgameOptions options;
    options.title_id = title;
    options.ncsd = cci;
    options.crypto_flag = crypto_flag;
    options.encrypted = encrypted_file;
    const Bytes code = mkgame_pattern(0x2000, 7);
    const Bytes file = mkgame_game_of_code(code, options);
    EXPECT_FALSE(file.empty());
    const fs::path path = mkgame_put(dir.string(), name, file);
    // The built file holds only 0x2000 bytes of code, so without this growth to 16842752 bytes the
    // size check would answer first and hide the answer a case is after.
    fs::resize_file(path, mib16 + 0x10000);
    return path;
}

fs::path zeros(const fs::path& dir, const std::string& name, u64 size) {
    const fs::path path = dir / name;
    // resize_file needs a file that exists, so an empty one is made first.
    write_file(path, "");
    fs::resize_file(path, size);
    return path;
}

}  // namespace

using GameFileCheck = LauncherTest;

TEST_F(GameFileCheck, EachFileGetsItsSentenceAndAnAcceptedOneItsRegion) {
    const fs::path games = dir / "games";
    fs::create_directories(games / "a folder");
    // A compressed file of the USA game whose end (its seek table) is lost
    // behind zeros: damaged, and past 16 MiB.
    Bytes plain, packed;
    std::string error;
    {
        MkgameOptions options;
        plain = mkgame_game_of_code(mkgame_pattern(0x2000, 9), options);
        ASSERT_TRUE(mkgame_z3ds(plain, MkgameZ3dsOptions{}, &packed, &error)) << error;
    }
    const fs::path damaged = mkgame_put(games.string(), "damaged.zcci", packed);
    // The size check must pass here, so that the sentence comes from the failed unpacking and not
    // from the length.
    fs::resize_file(damaged, mib16 + 4096);

    struct Case {
        fs::path path;
        const char* sentence;
        int region;  // the release region afterwards (-5: left as it was)
    };
    // The files are made while this array is filled, so all of them exist before the first check.
    // The two zero files differ by one byte and pin the size limit; the shorter is no 3DS file
    // either, which shows that size is judged first.
    const Case cases[] = {
        {games / "a folder", no_file, -5},
        {games / "missing.3ds", no_file, -5},
        {zeros(games, "just-short.3ds", mib16 - 1), too_small, -5},
        {zeros(games, "zeros.3ds", mib16), not_3ds, -5},
        {damaged, unreadable, -5},
        {game(games, "japan.cci", mkgame_title_japan, true), another_game, -5},
        {game(games, "other.cci", 0x0004000000123400ull, true), another_game, -5},
        {game(games, "europe-encrypted.cci", mkgame_title_europe, true, false, true), encrypted, -5},
        {game(games, "usa.cci", mkgame_title_usa, true), "", 0},
        {game(games, "usa.cxi", mkgame_title_usa, false), "", 0},
        // It says it is encrypted, but its extended header matches its hash.
        {game(games, "usa-crypto-flag.cci", mkgame_title_usa, true, true), "", 0},
        {game(games, "europe.cci", mkgame_title_europe, true), "", 1},
        {game(games, "europe.cxi", mkgame_title_europe, false), "", 1},
    };
    for (const Case& c : cases) {
        // dump_region outlives each check. Set back to -5, which is neither the USA's 0 nor
        // Europe's 1, it can't carry the region of usa.cci over into the case of usa.cxi.
        dump_region = -5;
        EXPECT_EQ(CheckGameFile(c.path.string()), c.sentence) << c.path;
        EXPECT_EQ(dump_region, c.region) << c.path;
    }
    // The encrypted file leaves a region set before as it was.
    dump_region = 1;
    EXPECT_EQ(CheckGameFile((games / "usa.cci").string()), "");
    EXPECT_EQ(dump_region, 0);
    // The refused file is a European one: had the check stored its region before refusing it,
    // dump_region would now be 1 instead of 0.
    EXPECT_EQ(CheckGameFile((games / "europe-encrypted.cci").string()), encrypted);
    EXPECT_EQ(dump_region, 0);
    // No path at all counts as nothing to complain about, unlike a path that leads nowhere, which
    // gets the no_file sentence.
    EXPECT_EQ(CheckGameFile(""), "");
    dump_region = 0;
}

TEST_F(GameFileCheck, SetGamePathStoresThePathWithoutItsQuotesAndShowsItsCheck) {
    SetGamePath(" \"p\" ");
    EXPECT_EQ(read_file(user / "embr/game-path.txt"), "p\n");
    {
        // The state is read under the launcher's lock, and the block ends the lock before
        // SetGamePath is called again.
        auto lock = LockLauncher();
        EXPECT_EQ(state.game_path, "p");
        EXPECT_EQ(state.game_message, no_file);
        EXPECT_TRUE(state.state_changed);
    }
    const fs::path usa = game(dir, "usa.cci", mkgame_title_usa, true);
    {
        auto lock = LockLauncher();
        // Cleared so that the last expectation can only be met by the second SetGamePath call.
        state.state_changed = false;
    }
    SetGamePath("  \"" + usa.string() + "\"\r\n");
    EXPECT_EQ(read_file(user / "embr/game-path.txt"), usa.string() + "\n");
    auto lock = LockLauncher();
    EXPECT_EQ(state.game_path, usa.string());
    EXPECT_EQ(state.game_message, "");
    EXPECT_TRUE(state.state_changed);
}

TEST_F(GameFileCheck, AnEmptyPathIsALoneLineFeedAndTheNextStartReadsNoGameFile) {
    // An older path is stored first: the empty one has to replace it, not merely leave the file
    // alone.
    write_file(user / "embr/game-path.txt", "/games/old.3ds\n");
    SetGamePath("");
    EXPECT_EQ(read_file(user / "embr/game-path.txt"), "\n");
    {
        auto lock = LockLauncher();
        // Values that ReadGamePath must overwrite; if it returned early on an empty path without
        // touching the state, "stale" would remain.
        state.game_path = "stale";
        state.game_message = "stale";
    }
    ReadGamePath();
    auto lock = LockLauncher();
    EXPECT_EQ(state.game_path, "");
    EXPECT_EQ(state.game_message, "");
}

TEST_F(GameFileCheck, ReadGamePathTakesTheWholeTrimmedFileAndChecksIt) {
    const fs::path usa = game(dir, "usa.cci", mkgame_title_usa, true);
    // Blanks go from both ends before the quotes do, so the tab, the space and the CR LF around
    // the quoted path all vanish.
    write_file(user / "embr/game-path.txt", "\t\"" + usa.string() + "\" \r\n");
    ReadGamePath();
    {
        auto lock = LockLauncher();
        EXPECT_EQ(state.game_path, usa.string());
        EXPECT_EQ(state.game_message, "");
    }
    // Two lines are not split: the whole text is the path, and there is
    // nothing there.
    write_file(user / "embr/game-path.txt", usa.string() + "\nsecond\n");
    // Only the line feed at the very end is trimmed. The first line alone would name an accepted
    // game, so no_file proves that the text wasn't cut at the inner line feed.
    ReadGamePath();
    auto lock = LockLauncher();
    EXPECT_EQ(state.game_path, usa.string() + "\nsecond");
    EXPECT_EQ(state.game_message, no_file);
}

TEST_F(GameFileCheck, AStoredPathThatCannotBeWrittenStillCountsForThisRun) {
    write_file(user / "embr/game-path.txt", "/games/old.3ds\n");
    // A folder now holds the name of the temporary file, so the new text can't be written there
    // and game-path.txt keeps its old line.
    fs::create_directories(user / "embr/game-path.txt.tmp");
    SetGamePath("/games/new.3ds");
    EXPECT_EQ(read_file(user / "embr/game-path.txt"), "/games/old.3ds\n");
    auto lock = LockLauncher();
    // The state and the stored file now differ: this run uses the new path, while the file still
    // names the old one.
    EXPECT_EQ(state.game_path, "/games/new.3ds");
    EXPECT_EQ(state.game_message, no_file);
}
