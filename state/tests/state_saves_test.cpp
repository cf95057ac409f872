// The saves section: the save folder read into records, a load making the
// folder match them with a backup of what it replaces, the path rules of
// records, and links that are never followed out of the save or backups
// folders.
#include "state/quick/state_saves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state/quick/quick.h"
#include "state/state_buffer.h"
#include "testgames/mkgame/fixture.h"

namespace stdfs = std::filesystem;

namespace {

int g_seconds = 0;      // the fake clock's seconds past its start
int g_clock_calls = 0;  // each call after the second one moves it on by a second
// Counts of the host's save_write_begin and save_write_end calls. A begin count of 0 is how tests
// show that a put back gave up before it touched the save folder.
int g_begins = 0, g_ends = 0;

plat::LocalTime fake_now() {
    // The first two calls give 10:20:00, the third 10:20:01 and the eleventh 10:20:09. The
    // repeated second makes two backups want the same name; the later steps give the others names
    // that sort by age.
    if (++g_clock_calls > 2) g_seconds++;
    return {2026, 12, 19, 10, 20 + g_seconds / 60, g_seconds % 60, 0};
}

// Makes the parent folders first, so a test can name a deep path straight away, and replaces what
// a file held. The stream is a temporary, so the bytes are flushed and the file closed before the
// function returns.
void put_file(const std::string& path, const std::string& bytes) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, so a match with text that isn't empty also
// shows that the file exists.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Appends the value's own bytes, sizeof v of them, so the argument's type sets the width in the
// section. Callers cast sizes to u32 or u64 for that reason.
template <class T>
void put(std::string* b, T v) {
    b->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A section body written from the layout.
std::string body(u32 readable, const std::vector<SaveFileRecord>& records, u32 count = ~0u) {
    std::string b;
    put(&b, readable);
    // The count can be made to lie: ~0u stands for the true number of records, and any other value
    // is written as given. A count of 2 over one record makes a body that ends too early.
    put(&b, count == ~0u ? u32(records.size()) : count);
    for (const SaveFileRecord& r : records) {
        put(&b, r.kind);
        put(&b, u32(r.path.size()));
        b += r.path;
        // Folder records carry this length too, as 0, so both kinds have the same shape.
        put(&b, u64(r.bytes.size()));
        b += r.bytes;
    }
    return b;
}

// What one put back gave: its return value, the message it wrote for the player and what it
// printed to stderr. Results seen here are 1 for saves changed, 0 for nothing to do and -1 for
// damage or a failure.
struct PutBack {
    int result;
    std::string message;
    std::string err;
};

// Gives each test its own save, backups and outside folders, the fake clock and counting host
// calls. Tests build a section with body, hand it to put_back, then look at the disk, the message
// and the counters.
class StateSaves : public testing::Test {
protected:
    void SetUp() override {
        folder = mkgame_test_folder("state-saves");
        save = folder + "/save";
        backups = folder + "/embr/save-backups";
        outside = folder + "/outside";
        // Only the outside folder is made here. The save and backups folders stay missing until a
        // test or a put back makes them, and several tests start from that.
        stdfs::create_directories(outside);
        // These are globals and outlive a test, so without the reset the backup names and call
        // counts would depend on which tests ran before.
        g_seconds = g_clock_calls = g_begins = g_ends = 0;
        state_saves_set_places({save, backups, fake_now});
        StateHostCalls host;
        host.save_write_begin = [] { g_begins++; };
        host.save_write_end = [] { g_ends++; };
        state_set_host_calls(host);
    }
    // Empty host calls replace the counting ones, so that they don't stay installed after the
    // test.
    void TearDown() override { state_set_host_calls({}); }

    PutBack put_back(const std::string& bytes) {
        // The reader only points into bytes, which must therefore outlive the call. A new reader
        // starts at position 0 each time, so the same string can be put back twice.
        StateReader in{reinterpret_cast<const u8*>(bytes.data()), bytes.size()};
        char message[state_saves_message_bytes];
        // The capture must begin before the call and be collected after it, or the lines about
        // single files would miss err. Only one stderr capture can be open at a time.
        testing::internal::CaptureStderr();
        PutBack r;
        r.result = state_saves_put_back(&in, message, sizeof message);
        r.err = testing::internal::GetCapturedStderr();
        r.message = message;
        return r;
    }
    // The section as a save writes it for the save folder now.
    std::string written() {
        StateBuffer out;
        testing::internal::CaptureStderr();
        state_write_saves(&out);
        testing::internal::GetCapturedStderr();
        // The bytes are copied out before the buffer is freed, since the caller owns what
        // state_write_saves allocated.
        std::string b(reinterpret_cast<const char*>(out.data), size_t(out.size));
        std::free(out.data);
        return b;
    }
    std::vector<std::string> backup_names() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a missing backups folder gives no entries instead of throwing, so
        // the result is simply empty.
        for (const auto& e : stdfs::directory_iterator(backups, ec)) names.push_back(e.path().filename().string());
        // Directory order is unspecified. The names start with a time in digits of fixed width, so
        // sorting them also puts the oldest first.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string folder, save, backups, outside;
};

}  // namespace

// A backslash divides a path just as a slash does, so both a/../b and a\.. are refused. Dots
// matter only when they are a whole part: ..a and c..d are plain names. Empty parts, a leading or
// trailing divider and a drive prefix are refused as well.
TEST(StateSavesPath, OnlyPathsThatStayInsideTheFolderAreSound) {
    struct Case {
        const char* path;
        bool sound;
    } cases[] = {
        {"a.b/c..d", true}, {"save.dat", true}, {"a/b/c", true}, {"..a", true},     {"a\\b", true},     {"", false},
        {"a/../b", false},  {"/a", false},      {"\\a", false},  {"C:save", false}, {"a//b", false},    {"a/", false},
        {".", false},       {"..", false},      {"a/.", false},  {"a\\..", false},  {"a\\.\\b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(state_saves_path_sound(c.path), c.sound) << c.path;
}

TEST_F(StateSaves, CollectGivesSortedRecordsWithoutTmpFilesOrLinks) {
    EXPECT_TRUE(state_saves_collect(save).readable);  // missing: readable and empty
    EXPECT_TRUE(state_saves_collect(save).records.empty());
    put_file(save + "/b.sav", "bb");
    put_file(save + "/a/x.sav", "x");
    put_file(save + "/a-b.sav", "ab");
    put_file(save + "/half.sav.tmp", "left over");
    put_file(outside + "/secret.txt", "not the game's");
    stdfs::create_symlink(outside + "/secret.txt", save + "/link.sav");
    // One link to a file and one to a folder: neither may show up as a record, nor may anything
    // found behind them.
    stdfs::create_directory_symlink(outside, save + "/out");
    const SaveFolder f = state_saves_collect(save);
    EXPECT_TRUE(f.readable);
    // Order is by the bytes of the whole path, so the folder a comes before a/x.sav, which lies in
    // it, though a-b.sav falls between them.
    std::vector<SaveFileRecord> want = {
        {state_saves_kind_folder, "a", ""},
        {state_saves_kind_file, "a-b.sav", "ab"},
        {state_saves_kind_file, "a/x.sav", "x"},  // '-' sorts before '/'
        {state_saves_kind_file, "b.sav", "bb"},
    };
    EXPECT_TRUE(f.records == want);
}

TEST_F(StateSaves, AFolderMissingAtTheSaveEmptiesItWithABackup) {
    // The save folder doesn't exist yet, which still counts as readable: the section is eight
    // bytes, a readable of 1 and a count of 0. That differs from an unreadable section, which
    // would leave the folder alone.
    const std::string empty = written();
    EXPECT_EQ(empty, body(1, {}));
    put_file(save + "/game.sav", "now");
    const PutBack r = put_back(empty);
    EXPECT_EQ(r.result, 1);
    const std::string made = folder + "/embr/save-backups/2026-12-19_10-20-00_quick-load";
    // The count and size are those of the state, not of what was removed, hence 0 files although
    // game.sav went.
    EXPECT_EQ(r.message, "the game's saves put back as the state had them: 0 files, 0.0 KB (the ones replaced are in " +
                             made + ")");
    EXPECT_FALSE(stdfs::exists(save + "/game.sav"));
    EXPECT_EQ(read_file(made + "/savedata/game.sav"), "now");
    EXPECT_EQ(g_begins, 1);
    EXPECT_EQ(g_ends, 1);
}

TEST_F(StateSaves, SavesIntoAnEmptyFolderNeedNoBackup) {
    // Two records but one file: the folder record isn't counted in the message, and 2048 bytes
    // show as 2.0 KB.
    const std::string state = body(1, {{1, "slot", ""}, {0, "slot/one.sav", std::string(2048, 'z')}});
    PutBack r = put_back(state);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.message, "the game's saves put back as the state had them: 1 files, 2.0 KB (there were none before)");
    EXPECT_EQ(read_file(save + "/slot/one.sav"), std::string(2048, 'z'));
    EXPECT_FALSE(stdfs::exists(backups));
    // The same again: nothing to do, nothing written, no backup.
    r = put_back(state);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.message, "the game's saves were already the state's");
    EXPECT_EQ(g_begins, 1);
    EXPECT_FALSE(stdfs::exists(backups));

    // A missing save folder matches a state with no records, so there is again nothing to do.
    stdfs::remove_all(save);
    r = put_back(body(1, {}));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.message, "the game's saves were already the state's");
}

TEST_F(StateSaves, NoSavesToPutBackOrDamagedOnesLeaveTheFolderAlone) {
    put_file(save + "/game.sav", "kept");
    // A result of 0 means that the head offers nothing to put back, and -1 that the records are
    // broken. The cut at 20 bytes leaves 12 after the eight-byte head, while the lengths, path and
    // data of that record alone need 4 + 5 + 8 + 3 = 20.
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        const char* message;
    } cases[] = {
        {"not readable", body(0, {}), 0, "the state has no saves to put back"},
        {"100001 records", body(1, {}, 100001), 0, "the state has no saves to put back"},
        {"shorter than its head", std::string(6, '\0'), 0, "the state has no saves to put back"},
        {"a record cut short", body(1, {{0, "a.sav", "abc"}}).substr(0, 20), -1,
         "the state's saves are damaged: the saves were left as they are"},
        {"more records than there are", body(1, {{0, "a.sav", "abc"}}, 2), -1,
         "the state's saves are damaged: the saves were left as they are"},
        {"a kind of 2", body(1, {{2, "a.sav", ""}}), -1,
         "the state's saves are damaged: the saves were left as they are"},
        {"a path of 4097 bytes", body(1, {{0, std::string(4097, 'p'), ""}}), -1,
         "the state's saves are damaged: the saves were left as they are"},
        {"a byte after the last record", body(1, {{0, "a.sav", "abc"}}) + "x", -1,
         "the state's saves are damaged: the saves were left as they are"},
    };
    // The check a quick load makes first calls damaged exactly what the put
    // back finds damaged, and changes nothing.
    auto check = [](const std::string& bytes) {
        return state_saves_check(StateReader{reinterpret_cast<const u8*>(bytes.data()), bytes.size()});
    };
    EXPECT_EQ(check(body(1, {{0, "a.sav", "abc"}, {1, "d", ""}})), 0);
    for (const Case& c : cases) {
        // The check knows only sound and damaged, so a section without saves to put back counts as
        // 0 here too.
        EXPECT_EQ(check(c.bytes), c.result < 0 ? -1 : 0) << c.what;
        const PutBack r = put_back(c.bytes);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
    for (const char* path : {"a/../b", "/a", "C:save", "a//b", "a/", ".", "x\\.."}) {
        // A sound record stands before the bad path. That fine.sav never appears shows that the
        // whole section is checked before anything is written.
        EXPECT_EQ(check(body(1, {{0, "fine.sav", "1"}, {0, path, "2"}})), -1) << path;
        const PutBack r = put_back(body(1, {{0, "fine.sav", "1"}, {0, path, "2"}}));
        EXPECT_EQ(r.result, -1) << path;
        EXPECT_EQ(r.message, "the state's saves are damaged: the saves were left as they are") << path;
    }
    EXPECT_EQ(read_file(save + "/game.sav"), "kept");
    EXPECT_FALSE(stdfs::exists(save + "/fine.sav"));
    EXPECT_FALSE(stdfs::exists(backups));
    EXPECT_EQ(g_begins, 0);
}

TEST_F(StateSaves, TheFolderIsMadeToMatchTheState) {
    put_file(save + "/keep.sav", "old");
    put_file(save + "/gone.sav", "x");
    put_file(save + "/was-file", "a file the state has as a folder");
    put_file(save + "/deep/inner/y.sav", "y");
    put_file(save + "/deep/half.tmp", "a leftover");
    // was-file changes from a file to a folder, so the old file has to go before the folder and
    // in.sav can be made.
    const PutBack r = put_back(body(1, {{0, "keep.sav", "new"}, {1, "was-file", ""}, {0, "was-file/in.sav", "in"}}));
    EXPECT_EQ(r.result, 1) << r.err;
    EXPECT_EQ(read_file(save + "/keep.sav"), "new");
    EXPECT_FALSE(stdfs::exists(save + "/gone.sav"));
    EXPECT_TRUE(stdfs::is_directory(save + "/was-file"));
    EXPECT_EQ(read_file(save + "/was-file/in.sav"), "in");
    // Inner folders go before outer ones; a folder kept by a leftover
    // temporary file stays with it.
    EXPECT_FALSE(stdfs::exists(save + "/deep/inner"));
    EXPECT_EQ(read_file(save + "/deep/half.tmp"), "a leftover");
}

TEST_F(StateSaves, AFileThatCannotBeReplacedCountsAsAFailure) {
    put_file(save + "/a.sav", "a");
    // Temporary files are not removed by a put back, so this folder can't be emptied and the
    // state's file of the same name has no place to go.
    put_file(save + "/blocked/only.tmp", "keeps the folder");
    const PutBack r = put_back(body(1, {{0, "a.sav", "A"}, {0, "blocked", "a file where a folder stays"}}));
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.err.find("state: blocked could not be written\n"), std::string::npos) << r.err;
    // rfind with position 0 matches only at the start, so this tests the beginning of the message
    // and leaves out the backup's path.
    EXPECT_EQ(r.message.rfind("1 of the state's saves could not be put back (the ones replaced are in ", 0), 0u)
        << r.message;
    EXPECT_EQ(read_file(save + "/a.sav"), "A");  // the rest is done
    EXPECT_EQ(g_begins, 1);
    // The end call comes even when a file failed, so each begin has its end.
    EXPECT_EQ(g_ends, 1);
}

TEST_F(StateSaves, BackupsInOneSecondAreNumberedAndTheNewestTenKept) {
    for (int i = 0; i < 11; i++) {
        // New text each round makes the folder differ from the state again. Otherwise the put back
        // would return 0 and make no backup.
        put_file(save + "/game.sav", "before load " + std::to_string(i));
        ASSERT_EQ(put_back(body(1, {{0, "game.sav", "state"}})).result, 1);
    }
    // The first two in the same second; then a second each.
    const std::vector<std::string> names = backup_names();
    ASSERT_EQ(names.size(), 10u);
    // Eleven backups were made and the oldest, the one without a number at second 00, was pruned.
    // The _2 comes from round 1 and the last, at second 09, from round 10, as the texts below
    // confirm.
    EXPECT_EQ(names[0], "2026-12-19_10-20-00_quick-load_2");
    EXPECT_EQ(names[1], "2026-12-19_10-20-01_quick-load");
    EXPECT_EQ(names[9], "2026-12-19_10-20-09_quick-load");
    EXPECT_EQ(read_file(backups + "/" + names[0] + "/savedata/game.sav"), "before load 1");
    EXPECT_EQ(read_file(backups + "/" + names[9] + "/savedata/game.sav"), "before load 10");
}

TEST_F(StateSaves, ABackupThatCannotBeMadeLeavesTheSaves) {
    put_file(save + "/game.sav", "mine");
    // A plain file where the backups folder belongs makes creating the backup fail.
    put_file(backups, "a file in the backups folder's place");
    const PutBack r = put_back(body(1, {{0, "game.sav", "state"}}));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.message, "the current saves could not be backed up: the saves were left as they are");
    EXPECT_NE(r.err.find("state: the current saves could not be backed up ("), std::string::npos) << r.err;
    EXPECT_EQ(read_file(save + "/game.sav"), "mine");
    // The backup comes before the begin call, so its failure ends the load with no write
    // announced.
    EXPECT_EQ(g_begins, 0);
}

// Links are never followed out of the save folder: neither written
// through, nor their targets removed, nor pruned from the backups.
TEST_F(StateSaves, LinksAreNeitherWrittenThroughNorRemoved) {
    put_file(outside + "/secret.txt", "outside");
    put_file(outside + "/target.sav", "the link's target");
    put_file(save + "/game.sav", "g");
    stdfs::create_symlink(outside + "/secret.txt", save + "/kept-link");
    stdfs::create_directory_symlink(outside, save + "/out");
    stdfs::create_symlink(outside + "/target.sav", save + "/linked.sav");
    const PutBack r = put_back(body(1, {{0, "game.sav", "G"},
                                        {0, "linked.sav", "from the state"},
                                        {1, "out", ""},
                                        {0, "out/evil.sav", "through the link"}}));
    // The load fails because out/evil.sav could only be written by passing through the link out.
    // The other files are still put back.
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.err.find("state: out/evil.sav could not be written\n"), std::string::npos) << r.err;
    EXPECT_FALSE(stdfs::exists(outside + "/evil.sav"));
    EXPECT_EQ(read_file(outside + "/secret.txt"), "outside");
    EXPECT_TRUE(stdfs::is_symlink(save + "/kept-link"));
    // A link in a file's own place is replaced by the file; its target stays.
    EXPECT_FALSE(stdfs::is_symlink(save + "/linked.sav"));
    EXPECT_EQ(read_file(save + "/linked.sav"), "from the state");
    EXPECT_EQ(read_file(outside + "/target.sav"), "the link's target");
    // The backup holds the links as links.
    const std::vector<std::string> names = backup_names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(stdfs::is_symlink(backups + "/" + names[0] + "/savedata/out"));

    // A link among the backups is never pruned, nor what it points to.
    stdfs::create_directory_symlink(outside, backups + "/0000-00-00_00-00-00_quick-load");
    // With the backup made above, these rounds bring the total to twelve, enough for pruning to
    // run while the link is there.
    for (int i = 0; i < 11; i++) {
        put_file(save + "/game.sav", std::to_string(i));
        put_back(body(1, {{0, "game.sav", "G"}}));
    }
    EXPECT_TRUE(stdfs::is_symlink(backups + "/0000-00-00_00-00-00_quick-load"));
    EXPECT_EQ(read_file(outside + "/secret.txt"), "outside");
    EXPECT_EQ(backup_names().size(), 11u);  // ten backups and the link
}
