// The client's local files: whole-file reads, atomic writes that leave no
// temporary file behind, the SHA-256 text and the sync record's exact text.
#include "cairn/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_folder.h"

using namespace cairn;
namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

const std::string hash_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

TEST(Records, Sha256HexIsLowercaseFips) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), hash_abc);
    EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Records, TheSyncRecordIsFourExactLinesAndReadsBack) {
    TempFolder dir("records");
    const std::string path = dir.file("g-saves.json");
    ASSERT_TRUE(WriteSyncRecord(path, {3, hash_abc}));
    EXPECT_EQ(read_file(path), "{\n \"rev\": 3,\n \"sha256\": \"" + hash_abc + "\"\n}\n");
    const SyncRecord back = ReadSyncRecord(path);
    EXPECT_EQ(back.rev, 3);
    EXPECT_EQ(back.sha256, hash_abc);
    EXPECT_FALSE(fs::exists(path + ".sync-tmp"));

    ASSERT_TRUE(WriteSyncRecord(path, {-12, ""}));
    EXPECT_EQ(read_file(path), "{\n \"rev\": -12,\n \"sha256\": \"\"\n}\n");
    EXPECT_EQ(ReadSyncRecord(path).rev, -12);
}

TEST(Records, TheShaTextIsEscapedAndReadsBackWhole) {
    const std::string odd = std::string("a\"b\\c\x01\x1f\xC3\xA9", 9);
    EXPECT_EQ(SyncRecordText({1, odd}), "{\n \"rev\": 1,\n \"sha256\": \"a\\\"b\\\\c\\u0001\\u001f\xC3\xA9\"\n}\n");
    TempFolder dir("records-escape");
    ASSERT_TRUE(WriteSyncRecord(dir.file("r.json"), {1, odd}));
    EXPECT_EQ(ReadSyncRecord(dir.file("r.json")).sha256, odd);
}

TEST(Records, ARecordThatIsNotRightReadsAsNone) {
    TempFolder dir("records-bad");
    const struct {
        std::string text;
        i32 rev;
        std::string sha;
    } cases[] = {
        {"{\"rev\": 3.0, \"sha256\": \"x\"}", 0, "x"},
        {"{\"rev\": \"3\"}", 0, ""},
        {"{\"sha256\": \"x\"}", 0, "x"},
        {"[3, \"x\"]", 0, ""},
        {"not json", 0, ""},
        {"", 0, ""},
        {"{\"sha256\":\"y\",\"extra\":[1,2],  \"rev\":5}", 5, "y"},  // other order, spacing and members
        {"{\"rev\": 4294967297}", 1, ""},                            // cut to 32 bits
    };
    for (const auto& c : cases) {
        write_file(dir.file("r.json"), c.text);
        const SyncRecord r = ReadSyncRecord(dir.file("r.json"));
        EXPECT_EQ(r.rev, c.rev) << c.text;
        EXPECT_EQ(r.sha256, c.sha) << c.text;
    }
    const SyncRecord missing = ReadSyncRecord(dir.file("missing.json"));
    EXPECT_EQ(missing.rev, 0);
    EXPECT_EQ(missing.sha256, "");
    fs::create_directory(dir.file("folder.json"));
    EXPECT_EQ(ReadSyncRecord(dir.file("folder.json")).rev, 0);
}

TEST(Records, AFailedAtomicWriteLeavesTheOldFileAndNoTemporaryFile) {
    TempFolder dir("records-atomic");
    // Into a folder that does not exist: nothing is made.
    EXPECT_FALSE(WriteFileAtomically(dir.file("no/such/file"), "x"));
    EXPECT_FALSE(fs::exists(dir.file("no")));

    // The target is a folder with something in it, so the rename fails after
    // the temporary file was written: it goes again.
    fs::create_directories(dir.file("target/inside"));
    EXPECT_FALSE(WriteFileAtomically(dir.file("target"), "new bytes"));
    EXPECT_FALSE(fs::exists(dir.file("target.sync-tmp")));
    EXPECT_TRUE(fs::is_directory(dir.file("target/inside")));

    // The temporary name is taken by a folder: the write fails before it starts, the old file stays.
    write_file(dir.file("kept"), "old");
    fs::create_directory(dir.file("kept.sync-tmp"));
    EXPECT_FALSE(WriteFileAtomically(dir.file("kept"), "new"));
    EXPECT_EQ(read_file(dir.file("kept")), "old");
    fs::remove(dir.file("kept.sync-tmp"));
    // And a fresh attempt works.
    EXPECT_TRUE(WriteFileAtomically(dir.file("kept"), "new"));
    EXPECT_EQ(read_file(dir.file("kept")), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // kept, target
}

TEST(Records, WholeFilesAreReadWhole) {
    TempFolder dir("records-read");
    std::string out = "stale";
    EXPECT_FALSE(ReadWholeFile(dir.file("missing"), &out));
    EXPECT_EQ(out, "");
    for (size_t size : {size_t(0), size_t(65536), size_t(65537), size_t(200001)}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; i++) bytes[i] = char(i * 31 + 7);
        ASSERT_TRUE(WriteFileAtomically(dir.file("f"), bytes));
        ASSERT_TRUE(ReadWholeFile(dir.file("f"), &out)) << size;
        EXPECT_EQ(out, bytes) << size;
    }
    // A path with non-ASCII characters is the same file in every call.
    const std::string name = dir.file("s\xC3\xA4ve \xE2\x82\xAC.bin");
    ASSERT_TRUE(WriteFileAtomically(name, "euro"));
    EXPECT_TRUE(fs::exists(name));
    ASSERT_TRUE(ReadWholeFile(name, &out));
    EXPECT_EQ(out, "euro");
}
