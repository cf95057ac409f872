// The one replace of the program's files: the new file's bytes reach the
// disk before the rename and the folder's entries after it, so that a power
// cut leaves the old file or the new one, whole.
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// What the hook saw at each sync: the step, its path, whether the system
// synced, and what the target held at that moment.
struct Seen {
    plat::ReplaceSync step;
    std::string path;
    bool synced;
    std::string target;
};
std::vector<Seen> g_seen;
fs::path g_target;
bool g_fail_file = false, g_fail_folder = false;

bool watch(plat::ReplaceSync step, const std::string& path, bool synced) {
    g_seen.push_back({step, path, synced, read(g_target)});
    if (step == plat::ReplaceSync::File && g_fail_file) return false;
    if (step == plat::ReplaceSync::Folder && g_fail_folder) return false;
    return synced;
}

class Replace : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tdw-files-" + std::to_string(plat::process_id()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        g_seen.clear();
        g_fail_file = g_fail_folder = false;
        g_target = dir / "state";
        write(dir / "state", "old");
        write(dir / "state.tmp", "new");
        plat::replace_sync_hook_set(watch);
    }
    void TearDown() override {
        plat::replace_sync_hook_set(nullptr);
        fs::remove_all(dir);
    }
    fs::path dir;
};

}  // namespace

TEST_F(Replace, TheFileIsSyncedBeforeTheRenameAndItsFolderAfter) {
    ASSERT_TRUE(plat::rename_replace((dir / "state.tmp").string(), (dir / "state").string()));
    EXPECT_EQ(read(dir / "state"), "new");
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].step, plat::ReplaceSync::File);
    EXPECT_EQ(g_seen[0].path, (dir / "state.tmp").string());
    EXPECT_TRUE(g_seen[0].synced);
    EXPECT_EQ(g_seen[0].target, "old");  // not yet renamed
    EXPECT_EQ(g_seen[1].step, plat::ReplaceSync::Folder);
    EXPECT_EQ(g_seen[1].path, dir.string());
    EXPECT_TRUE(g_seen[1].synced);
    EXPECT_EQ(g_seen[1].target, "new");  // renamed
}

// A name without a folder is in the working folder, which is synced.
TEST_F(Replace, ABareNameSyncsTheWorkingFolder) {
    const fs::path was = fs::current_path();
    fs::current_path(dir);
    const bool ok = plat::rename_replace("state.tmp", "state");
    fs::current_path(was);
    ASSERT_TRUE(ok);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].path, "state.tmp");
    EXPECT_EQ(g_seen[1].path, ".");
    EXPECT_TRUE(g_seen[1].synced);
}

// A file whose bytes cannot be put on the disk is not put in place: the old
// one stays, and so does the new one's temporary file for the caller to
// remove.
TEST_F(Replace, AFileThatCannotBeSyncedIsNotMoved) {
    g_fail_file = true;
    EXPECT_FALSE(plat::rename_replace((dir / "state.tmp").string(), (dir / "state").string()));
    EXPECT_EQ(read(dir / "state"), "old");
    EXPECT_EQ(read(dir / "state.tmp"), "new");
    ASSERT_EQ(g_seen.size(), 1u);
}

// A folder that cannot be synced is told, though the file has moved.
TEST_F(Replace, AFolderThatCannotBeSyncedIsTold) {
    g_fail_folder = true;
    EXPECT_FALSE(plat::rename_replace((dir / "state.tmp").string(), (dir / "state").string()));
    EXPECT_EQ(read(dir / "state"), "new");
    ASSERT_EQ(g_seen.size(), 2u);
}

// A missing file is no sync and no rename.
TEST_F(Replace, AMissingFileIsNeitherSyncedNorMoved) {
    EXPECT_FALSE(plat::rename_replace((dir / "none.tmp").string(), (dir / "state").string()));
    EXPECT_EQ(read(dir / "state"), "old");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_FALSE(g_seen[0].synced);
}

// A pipe in the new file's place never holds the writer at the sync: the
// replace goes on at once (a pipe has nothing to sync).
TEST_F(Replace, APipeInTheFilesPlaceDoesNotHoldTheReplace) {
    plat::replace_sync_hook_set(nullptr);  // the watch would read the pipe
    fs::remove(dir / "state.tmp");
    ASSERT_EQ(::mkfifo((dir / "state.tmp").c_str(), 0600), 0);
    auto done = std::async(std::launch::async, [&] {
        return plat::rename_replace((dir / "state.tmp").string(), (dir / "state").string());
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the waiting open go before failing.
        const int fd = ::open((dir / "state.tmp").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        FAIL() << "the replace waited at the pipe";
    }
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
}
