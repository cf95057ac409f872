// Save bundles: the writer's exact bytes, what ZIP tools make of them, and
// every refusal of the reader.
#include "cairn/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "temp_folder.h"

using namespace cairn;

namespace {

u32 le32(const std::string& b, size_t at) {
    return u32(u8(b[at])) | u32(u8(b[at + 1])) << 8 | u32(u8(b[at + 2])) << 16 | u32(u8(b[at + 3])) << 24;
}

u32 le16(const std::string& b, size_t at) {
    return u32(u8(b[at])) | u32(u8(b[at + 1])) << 8;
}

void put_le32(std::string* b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = char((v >> (8 * i)) & 0xFF);
}

void put_le16(std::string* b, size_t at, u32 v) {
    (*b)[at] = char(v & 0xFF);
    (*b)[at + 1] = char((v >> 8) & 0xFF);
}

std::string bundle_of(std::vector<BundleEntry> entries) {
    return WriteBundle(entries);
}

std::string read_error(const std::string& bundle) {
    std::vector<BundleEntry> entries;
    std::string error;
    if (ReadBundle(bundle, &entries, &error)) return "(read)";
    return error;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Bundle, Crc32IsZipsCrc) {
    EXPECT_EQ(Crc32(""), 0u);
    EXPECT_EQ(Crc32("abc"), 0x352441C2u);
    EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
}

TEST(Bundle, OneFileGivesTheExactLayout) {
    const std::string b = bundle_of({{"a.sav", "abc"}});
    ASSERT_EQ(b.size(), 111u);  // 30 + 5 + 3, 46 + 5, 22
    const std::string local("PK\x03\x04\x14\x00\x00\x08\x00\x00\x00\x00\x21\x00", 14);
    EXPECT_EQ(b.substr(0, 14), local);
    EXPECT_EQ(le32(b, 14), 0x352441C2u);
    EXPECT_EQ(le32(b, 18), 3u);
    EXPECT_EQ(le32(b, 22), 3u);
    EXPECT_EQ(le16(b, 26), 5u);
    EXPECT_EQ(le16(b, 28), 0u);
    EXPECT_EQ(b.substr(30, 8), "a.savabc");
    const std::string central("PK\x01\x02\x14\x00\x14\x00\x00\x08\x00\x00\x00\x00\x21\x00", 16);
    EXPECT_EQ(b.substr(38, 16), central);
    EXPECT_EQ(le32(b, 38 + 16), 0x352441C2u);
    EXPECT_EQ(le32(b, 38 + 20), 3u);
    EXPECT_EQ(le32(b, 38 + 24), 3u);
    EXPECT_EQ(le16(b, 38 + 28), 5u);
    EXPECT_EQ(b.substr(38 + 30, 12), std::string(12, '\0'));  // extra, comment, disk, attributes
    EXPECT_EQ(le32(b, 38 + 42), 0u);
    EXPECT_EQ(b.substr(38 + 46, 5), "a.sav");
    const std::string end("PK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00", 12);
    EXPECT_EQ(b.substr(89, 12), end);
    EXPECT_EQ(le32(b, 89 + 12), 51u);  // the directory's size
    EXPECT_EQ(le32(b, 89 + 16), 38u);  // and its offset
    EXPECT_EQ(le16(b, 89 + 20), 0u);
}

TEST(Bundle, AnEmptyListIsTheEndRecordAlone) {
    const std::string b = bundle_of({});
    EXPECT_EQ(b, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    std::vector<BundleEntry> entries = {{"x", "y"}};
    std::string error;
    EXPECT_TRUE(ReadBundle(b, &entries, &error));
    EXPECT_TRUE(entries.empty());
}

TEST(Bundle, NamesSortAsBytesAndOrderDoesNotShow) {
    std::vector<BundleEntry> one = {{"b", "1"}, {"a/x", "2"}, {"A", "3"}, {"a", "4"}, {"\xC3\xA9", "5"}};
    std::vector<BundleEntry> two = {{"a", "4"}, {"\xC3\xA9", "5"}, {"A", "3"}, {"b", "1"}, {"a/x", "2"}};
    EXPECT_EQ(WriteBundle(one), WriteBundle(two));
    const char* order[] = {"A", "a", "a/x", "b", "\xC3\xA9"};
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(one[i].name, order[i]);  // sorted in place
}

TEST(Bundle, WhatIsWrittenReadsBackInItsOrder) {
    std::vector<BundleEntry> entries = {{"b", "1"}, {"a/x", std::string(70000, 'x')}, {"B2", ""}, {"\xC3\xA9", "5"}};
    const std::string b = WriteBundle(entries);
    std::vector<BundleEntry> back;
    std::string error;
    ASSERT_TRUE(ReadBundle(b, &back, &error)) << error;
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < back.size(); i++) {
        EXPECT_EQ(back[i].name, entries[i].name);
        EXPECT_EQ(back[i].data, entries[i].data);
    }
    EXPECT_EQ(back[0].name, "B2");
}

TEST(Bundle, ZipToolsReadTheBundle) {
    TempFolder dir("bundle-unzip");
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + i / 256);
    write_file(dir.file("save.zip"), bundle_of({{"a.sav", "abc"}, {"sub/dir/b.bin", big}, {"empty", ""}}));
    const std::string zip = dir.file("save.zip"), out = dir.file("out");
    ASSERT_EQ(std::system(("unzip -tq '" + zip + "' >/dev/null").c_str()), 0) << "unzip -t refused the bundle";
    ASSERT_EQ(std::system(("unzip -q '" + zip + "' -d '" + out + "'").c_str()), 0);
    EXPECT_EQ(read_file(out + "/a.sav"), "abc");
    EXPECT_EQ(read_file(out + "/sub/dir/b.bin"), big);
    EXPECT_EQ(read_file(out + "/empty"), "");
}

TEST(Bundle, AnEntryDeflatedByZipIsRefusedEvenWithItsRightCrc) {
    TempFolder dir("bundle-zip");
    write_file(dir.file("plain.txt"), "stored");
    write_file(dir.file("packed.txt"), std::string(4000, 'a'));
    // -0 stores one entry, the second command deflates the other into the same archive.
    const std::string cd = "cd '" + dir.path().string() + "' && ";
    ASSERT_EQ(std::system((cd + "zip -q -0 t.zip plain.txt && zip -q -9 t.zip packed.txt").c_str()), 0);
    const std::string made = read_file(dir.file("t.zip"));
    EXPECT_EQ(read_error(made), "save bundle entry packed.txt is compressed (not made by a recomp port)");
    // zip's own stored entries read (it adds extra fields, which the reader steps over).
    ASSERT_EQ(std::system((cd + "zip -q -0 s.zip plain.txt").c_str()), 0);
    std::vector<BundleEntry> entries;
    std::string error;
    ASSERT_TRUE(ReadBundle(read_file(dir.file("s.zip")), &entries, &error)) << error;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "plain.txt");
    EXPECT_EQ(entries[0].data, "stored");
}

TEST(Bundle, NamesThatCouldLeaveTheSaveFolderAreRefused) {
    const std::string refused[] = {"/a", "a/", "a//b", "./a", "a/./b", "../x", "a/../b", "..", ".", "a\\b", "C:x",
                                   "c:/x", "", std::string(256, 'n'), std::string("a\0b", 3),
                                   // No file of these on some system.
                                   "a\nb", "\x1b[2Jx", "tab\there", "del\x7f"};
    for (const std::string& name : refused) {
        EXPECT_FALSE(BundleNameAllowed(name)) << name;
        EXPECT_EQ(read_error(bundle_of({{name, "x"}})), "save bundle entry has a name that is not allowed: " + name);
    }
    const std::string allowed[] = {std::string(255, 'n'), "..a", "a/..b/.c", "a.", "x/y/z"};
    for (const std::string& name : allowed) {
        EXPECT_TRUE(BundleNameAllowed(name)) << name;
        EXPECT_EQ(read_error(bundle_of({{name, "x"}})), "(read)") << name;
    }
}

TEST(Bundle, ANameIsCheckedBeforeAnyTextShowsIt) {
    const std::string name = "a\x1b[2J";
    std::string b = bundle_of({{name, "abc"}});
    b[8] = 8;  // deflated, says the local header and the central entry after its data
    b[30 + name.size() + 3 + 10] = 8;
    EXPECT_EQ(read_error(b), "save bundle entry has a name that is not allowed: a\x1b[2J");
}

TEST(Bundle, TheNamesRefusalIsTheReadersOwn) {
    const std::vector<std::vector<std::string>> sets = {{"Save0.bin", "save0.bin"}, {"D/a", "d/A", "x"}, {"a", "a:b"},
                                                        {"ok", "sub/\x01"},         {"a", "b", "c/d"},   {}};
    for (const auto& names : sets) {
        std::vector<BundleEntry> entries;
        for (const std::string& n : names) entries.push_back({n, "x"});
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        const std::string refusal = BundleNamesRefusal(sorted);
        const std::string read = read_error(bundle_of(entries));
        EXPECT_EQ(refusal.empty() ? "(read)" : refusal, read) << testing::PrintToString(names);
    }
}

TEST(Bundle, NamesThatDifferOnlyInCaseAreRefused) {
    // Where letter case does not count these two would be one file.
    EXPECT_EQ(read_error(bundle_of({{"Save0.bin", "1"}, {"save0.bin", "2"}})),
              "save bundle entry has a name that is not allowed: save0.bin (it is Save0.bin in other letter case)");
    EXPECT_EQ(read_error(bundle_of({{"d/A", "1"}, {"D/a", "2"}})),
              "save bundle entry has a name that is not allowed: d/A (it is D/a in other letter case)");

    const std::vector<BundleEntry> entries = {{"Save0.bin", "1"}, {"other", "2"}};
    std::string error;
    EXPECT_TRUE(FindCaseClash(entries, {"save0.bin", "other"}, &error));
    EXPECT_EQ(error, "save bundle entry has a name that is not allowed: Save0.bin (the save folder holds save0.bin)");
    // The same name is the file it replaces; names of other lengths never clash.
    error.clear();
    EXPECT_FALSE(FindCaseClash(entries, {"Save0.bin", "OTHER2", "x"}, &error));
    EXPECT_EQ(error, "");
    // A folder that already holds both forms clashes with either.
    EXPECT_TRUE(FindCaseClash({{"a", "1"}}, {"a", "A"}, &error));
}

TEST(Bundle, EveryDamageHasItsText) {
    const std::string good = bundle_of({{"a.sav", "abc"}});  // directory at 38, end record at 89
    EXPECT_EQ(read_error(good.substr(0, 21)), "not a save bundle (too short)");
    EXPECT_EQ(read_error(std::string(100, 'x')), "not a save bundle (no zip directory)");
    EXPECT_EQ(read_error(good.substr(0, good.size() - 1)), "not a save bundle (no zip directory)");

    std::string b = good;
    b[30 + 5 + 1] ^= 1;  // a data byte
    EXPECT_EQ(read_error(b), "damaged save bundle (a.sav fails its CRC)");

    b = good;
    put_le32(&b, 89 + 16, 39);  // the directory's offset one on
    EXPECT_EQ(read_error(b), "damaged save bundle (directory out of range)");

    b = good;
    put_le16(&b, 89 + 10, 2);  // two entries announced, one there
    EXPECT_EQ(read_error(b), "damaged save bundle (directory entry)");

    b = good;
    b[38] = 'Q';
    EXPECT_EQ(read_error(b), "damaged save bundle (directory entry)");

    b = good;
    put_le16(&b, 38 + 28, 6);  // the name runs into the end record
    EXPECT_EQ(read_error(b), "damaged save bundle (name out of range)");

    b = good;
    put_le16(&b, 38 + 10, 8);
    EXPECT_EQ(read_error(b), "save bundle entry a.sav is compressed (not made by a recomp port)");
    b = good;
    put_le32(&b, 38 + 20, 2);
    EXPECT_EQ(read_error(b), "save bundle entry a.sav is compressed (not made by a recomp port)");

    b = good;
    b[1] = 'Q';
    EXPECT_EQ(read_error(b), "damaged save bundle (file header of a.sav)");
    b = good;
    put_le32(&b, 38 + 42, 100);
    EXPECT_EQ(read_error(b), "damaged save bundle (file header of a.sav)");

    b = good;
    put_le16(&b, 28, 1);  // a local extra field pushes the data past the directory
    EXPECT_EQ(read_error(b), "damaged save bundle (data of a.sav out of range)");
}

TEST(Bundle, AZipCommentOfUpTo65536BytesIsSteppedOver) {
    const std::string good = bundle_of({{"a.sav", "abc"}});
    EXPECT_EQ(read_error(good + std::string(65536, '\0')), "(read)");
    EXPECT_EQ(read_error(good + std::string(65537, '\0')), "not a save bundle (no zip directory)");
}

TEST(Bundle, AfterAFailureTheEarlierEntriesStay) {
    std::string b = bundle_of({{"a", "1"}, {"b", "2"}});
    b[30 + 1 + 1 + 30 + 1] ^= 1;  // b's data
    std::vector<BundleEntry> entries;
    std::string error;
    EXPECT_FALSE(ReadBundle(b, &entries, &error));
    EXPECT_EQ(error, "damaged save bundle (b fails its CRC)");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a");
}
