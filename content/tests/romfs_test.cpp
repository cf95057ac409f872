// The RomFS with mods: the merged tree and its order, the rebuilt tables
// found through the format's own hash lookup, reads of every kind, host
// files that go away, the lookup of one file, and damaged game RomFS images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "romfs_fixture.h"

namespace {

const std::vector<MkgameRomfsFile> game_files = {
    {"data/a.txt", bytes_of("the game's a")},
    {"data/b.bin", bytes_of("the game's b, seventeen+")},
    {"data/empty.txt", {}},
    {"top.txt", bytes_of("top")},
    {"World/Byaml/field_stage.byaml", Bytes(100, 0x5A)},
};

struct Built {
    ModsFolder f;
    FixtureGame g;
    std::string err;
    int rc = 0;
    explicit Built(const std::string& name) : f(name) {}
};

}  // namespace

TEST(RomfsMods, NothingIsBuiltWithoutAModWithRomfs) {
    ModsFolder f("romfs-none");
    FixtureGame g = fixture_game(f, game_files);
    f.folder("user/mods/game/CodeOnly/exefs");
    std::string err;
    EXPECT_EQ(build_with_mods(g, &err), 0);
    EXPECT_FALSE(romfs_mods_active());
    EXPECT_EQ(romfs_mods_size(), 0u);
    u8 b[4];
    EXPECT_EQ(romfs_mods_read(0, 4, b), 0u);
    EXPECT_EQ(err.find("RomFS with the game mods"), std::string::npos);
}

TEST(RomfsMods, TheFirstModsFileWinsAndNewEntriesComeAfterTheGames) {
    ModsFolder f("romfs-merge");
    FixtureGame g = fixture_game(f, game_files);
    // A is first in the list, B second.
    f.file("user/mods/game/A/romfs/data/a.txt", "A's a");
    f.file("user/mods/game/A/romfs/data/c.txt", "A's new c");
    f.file("user/mods/game/A/romfs/New/n.txt", "A's new folder");
    f.file("user/mods/game/B/romfs/data/a.txt", "B's a");
    f.file("user/mods/game/B/romfs/data/b.bin", "B's b, which is longer than the game's");
    f.file("user/mods/game/B/romfs/data/d.txt", "B's new d");
    f.file("user/mods/game/B/romfs/Data/case.txt", "another folder: case matters");
    std::string err;
    ASSERT_EQ(build_with_mods(g, &err), 0) << err;
    ASSERT_TRUE(romfs_mods_active());
    EXPECT_NE(err.find("embr: RomFS with the game mods: " + std::to_string(romfs_mods_size()) + " bytes\n"),
              std::string::npos)
        << err;
    Level3 l = read_mods_image();
    EXPECT_EQ(l.h(0), 0x28u);
    EXPECT_EQ(l.content("data/a.txt"), "A's a");
    EXPECT_EQ(l.content("data/b.bin"), "B's b, which is longer than the game's");
    EXPECT_EQ(l.content("data/c.txt"), "A's new c");
    EXPECT_EQ(l.content("data/d.txt"), "B's new d");
    EXPECT_EQ(l.content("data/empty.txt"), "");
    EXPECT_EQ(l.content("New/n.txt"), "A's new folder");
    EXPECT_EQ(l.content("Data/case.txt"), "another folder: case matters");
    EXPECT_EQ(l.content("top.txt"), "top");
    EXPECT_EQ(l.content("World/Byaml/field_stage.byaml"), std::string(100, 0x5A));
    EXPECT_EQ(l.content("data/A.txt"), "?");
    // The game's entries in its order, then the mods', the last mod's first.
    EXPECT_EQ(Level3{g.level3}.listing(0), (std::vector<std::string>{"World/", "data/", "top.txt"}));
    // B's new folder (walked first) before A's.
    EXPECT_EQ(l.listing(0), (std::vector<std::string>{"World/", "data/", "Data/", "New/", "top.txt"}));
    const u32 data = l.find_dir(0, "data");
    ASSERT_NE(data, 0xFFFFFFFFu);
    EXPECT_EQ(l.listing(data), (std::vector<std::string>{"a.txt", "b.bin", "empty.txt", "d.txt", "c.txt"}));
    // The header's tables lie where the format puts them, each after the one before.
    EXPECT_EQ(l.h(1), 0x28u);
    EXPECT_EQ(l.h(3), l.h(1) + l.h(2));
    EXPECT_EQ(l.h(5), l.h(3) + l.h(4));
    EXPECT_EQ(l.h(7), l.h(5) + l.h(6));
    EXPECT_EQ(l.h(9), (l.h(7) + l.h(8) + 15) / 16 * 16);
    // 6 directories (the root, data, World, Byaml, New, Data), 9 files.
    EXPECT_EQ(l.dir_buckets(), romfs_bucket_count(6));
    EXPECT_EQ(l.file_buckets(), romfs_bucket_count(9));
    // Each file's slot starts on 16 bytes and its tail is zeros.
    for (const char* p : {"data/a.txt", "data/b.bin", "data/c.txt", "top.txt"}) {
        const u64 e = l.files_at() + u64(l.find_file(p));
        const u64 at = l.data_at() + get64(l.b, e + 8), size = get64(l.b, e + 16);
        EXPECT_EQ(get64(l.b, e + 8) % 16, 0u) << p;
        for (u64 i = at + size; i % 16; i++) EXPECT_EQ(l.b[i], 0) << p;
    }
}

TEST(RomfsMods, BucketCounts) {
    const std::pair<u32, u32> cases[] = {{0, 3},   {1, 3},   {2, 3},   {3, 3},   {4, 5},       {5, 5},
                                         {18, 19}, {19, 19}, {20, 23}, {24, 29}, {1000, 1007}, {36, 37}};
    for (auto [n, b] : cases) EXPECT_EQ(romfs_bucket_count(n), b) << n;
    EXPECT_EQ(romfs_name_hash(0, u""), 123456789u);
    EXPECT_EQ(romfs_name_hash(0, u"a"), Level3::hash(0, u"a"));
}

// The whole image of a small tree, laid out here by the format's rules: the
// header, both hash tables with their same-bucket chains, every entry with
// its names and padding, the data offset made up to 16, each file's slot
// padded with zeros. d and g share a directory bucket, b.bin and g's a.txt a
// file bucket. A removed file leaves no trace but its neighbour's link.
TEST(RomfsMods, TheImageOfASmallTreeByteForByte) {
    ModsFolder f("romfs-bytes");
    FixtureGame g =
        fixture_game(f, {{"a.txt", bytes_of("A")}, {"d/b.bin", bytes_of("bb")}, {"d/x.bin", bytes_of("x")}});
    f.file("user/mods/game/M/romfs/d/c.txt", "ccc");
    f.file("user/mods/game/M/romfs/g/a.txt", "ffff");
    f.file("user/mods/game/M/romfs_ext/d/x.bin.stub", "");
    ASSERT_EQ(build_with_mods(g), 0);

    Bytes want(400, 0);
    auto put = [&](u64 at, u32 v) { std::memcpy(&want[at], &v, 4); };
    auto put64 = [&](u64 at, u64 v) { std::memcpy(&want[at], &v, 8); };
    auto name = [&](u64 at, const std::string& n) {
        for (size_t i = 0; i < n.size(); i++) want[at + 2 * i] = u8(n[i]);
    };
    const u32 none = 0xFFFFFFFF;
    // Header: 3 directory buckets at 0x28; the directory table (root 24
    // bytes, d and g 28 each) at 0x34; 5 file buckets at 0x84; the file table
    // (four entries of 44 bytes) at 0x98, ending at 0x148; data at 0x150.
    const u32 header[10] = {0x28, 0x28, 12, 0x34, 80, 0x84, 20, 0x98, 176, 0x150};
    for (int i = 0; i < 10; i++) put(4 * i, header[i]);
    // Hash chains in table order: each entry takes its bucket's head.
    u32 dir_heads[3] = {none, none, none}, file_heads[5] = {none, none, none, none, none};
    auto chain = [](u32* heads, u32 count, u32 parent, const std::string& n, u32 offset) {
        const u32 b = Level3::hash(parent, utf16_ascii(n)) % count;
        const u32 next = heads[b];
        heads[b] = offset;
        return next;
    };
    struct Dir {
        u32 at, parent, next, sub, file;
        const char* name;
    };
    for (const Dir& d : {Dir{0, 0, none, 24, 0, ""}, Dir{24, 0, 52, none, 44, "d"}, Dir{52, 0, none, none, 132, "g"}}) {
        const u64 e = 0x34 + d.at;
        put(e + 0x00, d.parent);
        put(e + 0x04, d.next);
        put(e + 0x08, d.sub);
        put(e + 0x0C, d.file);
        put(e + 0x10, chain(dir_heads, 3, d.parent, d.name, d.at));
        put(e + 0x14, u32(2 * std::strlen(d.name)));
        name(e + 24, d.name);
    }
    struct File {
        u32 at, parent, next;
        u64 data, size;
        const char* name;
    };
    for (const File& fe : {File{0, 0, none, 0, 1, "a.txt"}, File{44, 24, 88, 16, 2, "b.bin"},
                           File{88, 24, none, 32, 3, "c.txt"}, File{132, 52, none, 48, 4, "a.txt"}}) {
        const u64 e = 0x98 + fe.at;
        put(e + 0x00, fe.parent);
        put(e + 0x04, fe.next);
        put64(e + 0x08, fe.data);
        put64(e + 0x10, fe.size);
        put(e + 0x18, chain(file_heads, 5, fe.parent, fe.name, fe.at));
        put(e + 0x1C, u32(2 * std::strlen(fe.name)));
        name(e + 32, fe.name);
    }
    for (u32 i = 0; i < 3; i++) put(0x28 + 4 * i, dir_heads[i]);
    for (u32 i = 0; i < 5; i++) put(0x84 + 4 * i, file_heads[i]);
    const std::string data[4] = {"A", "bb", "ccc", "ffff"};
    for (int i = 0; i < 4; i++) std::memcpy(&want[0x150 + 16 * i], data[i].data(), data[i].size());

    ASSERT_EQ(romfs_mods_size(), want.size());
    const Level3 l = read_mods_image();
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(int(l.b[i]), int(want[i])) << "byte " << i;
}

TEST(RomfsMods, EveryFileOfALargerTreeIsFoundThroughTheHashTables) {
    ModsFolder f("romfs-many");
    std::vector<MkgameRomfsFile> files;
    for (int d = 0; d < 12; d++)
        for (int i = 0; i < 40; i++)
            files.push_back({"d" + std::to_string(d) + "/f" + std::to_string(i) + ".bin",
                             bytes_of("game " + std::to_string(d * 100 + i))});
    FixtureGame g = fixture_game(f, files);
    for (int i = 0; i < 60; i++)
        f.file("user/mods/game/M/romfs/d3/m" + std::to_string(i) + ".txt", "mod " + std::to_string(i));
    f.file("user/mods/game/M/romfs/d5/f7.bin", "replaced");
    ASSERT_EQ(build_with_mods(g), 0);
    Level3 l = read_mods_image();
    EXPECT_EQ(l.file_buckets(), romfs_bucket_count(480 + 60));
    for (int d = 0; d < 12; d++)
        for (int i = 0; i < 40; i++) {
            const std::string p = "d" + std::to_string(d) + "/f" + std::to_string(i) + ".bin";
            EXPECT_EQ(l.content(p), d == 5 && i == 7 ? "replaced" : "game " + std::to_string(d * 100 + i)) << p;
        }
    for (int i = 0; i < 60; i++) EXPECT_EQ(l.content("d3/m" + std::to_string(i) + ".txt"), "mod " + std::to_string(i));
}

TEST(RomfsMods, ReadsOfEveryKind) {
    ModsFolder f("romfs-reads");
    FixtureGame g = fixture_game(f, game_files);
    f.file("user/mods/game/A/romfs/data/a.txt", "0123456789abcdefXYZ");  // 19 bytes: a 13-byte tail
    ASSERT_EQ(build_with_mods(g), 0);
    Level3 whole = read_mods_image();
    const u64 total = whole.b.size();
    ASSERT_GT(total, whole.data_at());
    auto read = [](u64 offset, u64 size) {
        Bytes out(size_t(size), 0xCC);
        const u64 n = romfs_mods_read(offset, size, out.data());
        out.resize(size_t(n));
        return out;
    };
    auto slice = [&](u64 from, u64 n) { return Bytes(whole.b.begin() + long(from), whole.b.begin() + long(from + n)); };
    // From the head into the data region.
    const u64 d = whole.data_at();
    EXPECT_EQ(read(d - 10, 30), slice(d - 10, 30));
    // Across a file's zero tail into the next file.
    const u64 e = whole.files_at() + u64(whole.find_file("data/a.txt"));
    const u64 a_at = d + get64(whole.b, e + 8);
    EXPECT_EQ(read(a_at + 10, 40), slice(a_at + 10, 40));
    EXPECT_EQ(read(a_at + 19, 13), Bytes(13, 0));
    // Past the end: cut there; at or past it: nothing.
    EXPECT_EQ(read(total - 5, 100), slice(total - 5, 5));
    EXPECT_TRUE(read(total, 10).empty());
    EXPECT_TRUE(read(total + 100, 10).empty());
    // Any piece reads as the same bytes as the whole.
    std::mt19937 rng(66);
    for (int i = 0; i < 300; i++) {
        const u64 from = rng() % total, n = 1 + rng() % 200;
        ASSERT_EQ(read(from, n), slice(from, std::min(n, total - from))) << from << " " << n;
    }
}

TEST(RomfsMods, AHostFileThatGoesAwayReadsAsZerosWithItsLine) {
    ModsFolder f("romfs-gone");
    FixtureGame g = fixture_game(f, game_files);
    const fs::path gone = f.file("user/mods/game/A/romfs/data/a.txt", "soon gone, twenty bytes");
    const fs::path shrinks = f.file("user/mods/game/A/romfs/top.txt", "this one will shrink");
    ASSERT_EQ(build_with_mods(g), 0);
    Level3 l = read_mods_image();
    const u64 a = l.data_at() + get64(l.b, l.files_at() + u64(l.find_file("data/a.txt")) + 8);
    const u64 t = l.data_at() + get64(l.b, l.files_at() + u64(l.find_file("top.txt")) + 8);
    fs::remove(gone);
    std::ofstream(shrinks, std::ios::binary | std::ios::trunc) << "this";
    // The file read last is still held open (and on this system a removed
    // file held open still reads), so the other one is read first.
    testing::internal::CaptureStderr();
    Bytes top(20, 0xCC);
    EXPECT_EQ(romfs_mods_read(t, 20, top.data()), 20u);
    Bytes out(23, 0xCC);
    EXPECT_EQ(romfs_mods_read(a, 23, out.data()), 23u);
    EXPECT_EQ(out, Bytes(23, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    Bytes expected = bytes_of("this");
    expected.resize(20, 0);
    EXPECT_EQ(top, expected);
    EXPECT_EQ(err, "embr: cannot read " + shrinks.string() + "\nembr: cannot read " + gone.string() + "\n");
    // Each read of it says so again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(romfs_mods_read(a, 23, out.data()), 23u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: cannot read " + gone.string() + "\n");
}

TEST(RomfsMods, OnlyRegularFilesOfAModTakePart) {
    ModsFolder f("romfs-fifo");
    FixtureGame g = fixture_game(f, game_files);
    f.file("user/mods/game/A/romfs/data/b.bin", "the mod's b");
    const fs::path fifo = f.dir / "user/mods/game/A/romfs/data/a.txt";
    ASSERT_EQ(std::system(("mkfifo '" + fifo.string() + "'").c_str()), 0);
    fs::create_symlink(f.dir / "user/mods/game/A/romfs/data/b.bin", f.dir / "user/mods/game/A/romfs/top.txt");
    ASSERT_EQ(build_with_mods(g), 0);
    Level3 l = read_mods_image();  // never waits on the FIFO
    EXPECT_EQ(l.content("data/a.txt"), "the game's a");
    EXPECT_EQ(l.content("data/b.bin"), "the mod's b");
    EXPECT_EQ(l.content("top.txt"), "the mod's b");  // a link counts as what it points to
}

TEST(RomfsMods, OneFileByItsPath) {
    ModsFolder f("romfs-file");
    FixtureGame g = fixture_game(f, game_files);
    // The game's own RomFS, without mods.
    romfs_mods_uninstall();
    fixture_current(g);
    u64 size = 99;
    void* p = romfs_read_file("data/b.bin", &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(p), size), "the game's b, seventeen+");
    std::free(p);
    p = romfs_read_file("data/empty.txt", &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 0u);
    std::free(p);
    for (const char* none :
         {"World/", "/data/a.txt", "Data/a.txt", "data/A.txt", "data", "", "nothing/a.txt", "data/a.txt/"})
        EXPECT_EQ(romfs_read_file(none, &size), nullptr) << none;
    EXPECT_EQ(romfs_read_file(nullptr, &size), nullptr);

    // Through the RomFS with mods.
    f.file("user/mods/game/A/romfs/data/b.bin", "the mod's b");
    ASSERT_EQ(build_with_mods(g), 0);
    p = romfs_read_file("data/b.bin", &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(p), size), "the mod's b");
    std::free(p);
    p = romfs_read_file("World/Byaml/field_stage.byaml", &size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size, 100u);
    std::free(p);
    romfs_mods_uninstall();
    fixture_no_current();
    EXPECT_EQ(romfs_read_file("data/b.bin", &size), nullptr);
}

TEST(RomfsMods, AGameRomfsThatCannotBeReadEndsTheStart) {
    ModsFolder f("romfs-unreadable");
    FixtureGame g = fixture_game(f, game_files);
    f.file("user/mods/game/A/romfs/x.txt");
    testing::internal::CaptureStderr();
    mods_apply_at_start(true);
    romfs_mods_uninstall();
    EXPECT_EQ(romfs_mods_build((f.dir / "missing.bin").c_str(), fixture_level3_at, g.level3_size), -1);
    EXPECT_EQ(romfs_mods_build(g.path.c_str(), 0, g.level3_size), -1);       // no header there
    EXPECT_EQ(romfs_mods_build(g.path.c_str(), fixture_level3_at, 20), -1);  // shorter than its header
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(err.find("embr: cannot")),
              "embr: cannot read the RomFS for the game mods\nembr: cannot read the RomFS for the game mods\n"
              "embr: cannot read the RomFS for the game mods\n");
    EXPECT_FALSE(romfs_mods_active());
}

TEST(RomfsMods, DamagedGameTablesLeaveTheModsOutWithOneLine) {
    ModsFolder f("romfs-damaged");
    f.file("user/mods/game/A/romfs/x.txt");
    Bytes level3 = mkgame_romfs_level3(game_files);
    Level3 l{level3};
    const u32 data = l.find_dir(0, "data");
    struct Case {
        const char* what;
        u64 at;  // where in the level 3
        u32 value;
        const char* why;
    };
    const u32 first_file = get32(level3, l.dirs_at() + u64(data) + 12);
    const Case cases[] = {
        {"a subdirectory chain that loops", l.dirs_at() + u64(data) + 4, data, "is reached twice"},
        {"a directory that is its own subdirectory", l.dirs_at() + u64(data) + 8, data, "is reached twice"},
        {"a file chain that loops", l.files_at() + u64(first_file) + 4, first_file, "is reached twice"},
        {"a name longer than its table", l.files_at() + u64(first_file) + 0x1C, 0x7FFFFFF0, "runs past its table"},
        {"a directory outside its table", l.dirs_at() + 8, 0x00FFFFF0, "lies outside its table"},
        {"a table far too large", 0x10, 0x7FFFFFFF, "larger than 64 MiB"},
    };
    for (const Case& c : cases) {
        Bytes damaged = level3;
        std::memcpy(damaged.data() + c.at, &c.value, 4);
        Bytes file(fixture_level3_at, 0);
        file.insert(file.end(), damaged.begin(), damaged.end());
        FixtureGame g;
        g.path = f.bytes("damaged.bin", file).string();
        g.level3_size = damaged.size();
        std::string err;
        EXPECT_EQ(build_with_mods(g, &err), 0) << c.what;
        EXPECT_FALSE(romfs_mods_active()) << c.what;
        const size_t line = err.find("embr: the game's RomFS cannot be walked (");
        EXPECT_NE(line, std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(c.why, line), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("): the game mods' RomFS files are left out\n", line), std::string::npos) << err;
    }
}

// A level 3 of one file in a chain of nested folders, written here.
Bytes nested_level3(u32 depth) {
    auto put32 = [](Bytes& b, u32 v) {
        for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
    };
    Bytes dirs, files;
    for (u32 i = 0; i <= depth; i++) {  // the root, then "d" in each
        put32(dirs, i == 0 ? 0 : (i - 1) * 28);
        put32(dirs, 0xFFFFFFFF);
        put32(dirs, i < depth ? (i + 1) * 28 : 0xFFFFFFFF);
        put32(dirs, i == depth ? 0 : 0xFFFFFFFF);
        put32(dirs, 0xFFFFFFFF);
        put32(dirs, 2);
        dirs.insert(dirs.end(), {'d', 0, 0, 0});
    }
    put32(files, depth * 28);
    put32(files, 0xFFFFFFFF);
    for (u32 v : {0u, 0u, 4u, 0u}) put32(files, v);  // data offset 0, size 4 (two u64)
    put32(files, 0xFFFFFFFF);
    put32(files, 2);
    files.insert(files.end(), {'f', 0, 0, 0});
    // The hash tables are left empty (one bucket each): the walks use the chains.
    Bytes l;
    const u32 dir_table = 0x28 + 4, file_hash = dir_table + u32(dirs.size()), file_table = file_hash + 4;
    const u32 data = (file_table + u32(files.size()) + 15) / 16 * 16;
    for (u32 v : {0x28u, 0x28u, 4u, dir_table, u32(dirs.size()), file_hash, 4u, file_table, u32(files.size()), data})
        put32(l, v);
    put32(l, 0xFFFFFFFF);
    l.insert(l.end(), dirs.begin(), dirs.end());
    put32(l, 0xFFFFFFFF);
    l.insert(l.end(), files.begin(), files.end());
    l.resize(data, 0);
    l.insert(l.end(), {'d', 'e', 'e', 'p'});
    return l;
}

TEST(RomfsMods, DeeplyNestedFoldersNeverRunAwayWithTheStackOrMemory) {
    ModsFolder f("romfs-deep");
    f.file("user/mods/game/A/romfs/x.txt", "x");
    for (u32 depth : {100u, 50000u}) {
        const Bytes level3 = nested_level3(depth);
        Bytes file(fixture_level3_at, 0);
        file.insert(file.end(), level3.begin(), level3.end());
        FixtureGame g{f.bytes("deep.bin", file).string(), level3.size(), level3};
        std::string err;
        EXPECT_EQ(build_with_mods(g, &err), 0) << depth;
        std::string path;
        for (u32 i = 0; i < depth; i++) path += "d/";
        path += "f";
        u64 size = 0;
        if (depth == 100) {
            // Walkable: the mods' file joins it, and the file is found.
            ASSERT_TRUE(romfs_mods_active()) << err;
            void* p = romfs_read_file(path.c_str(), &size);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(std::string(static_cast<char*>(p), size), "deep");
            std::free(p);
        } else {
            EXPECT_FALSE(romfs_mods_active());
            EXPECT_NE(err.find("embr: the game's RomFS cannot be walked (the directory entry at "), std::string::npos)
                << err;
            EXPECT_NE(err.find(" has a path of over 4096 bytes)"), std::string::npos) << err;
        }
        // The game's own image, as the read log sees it.
        romfs_mods_uninstall();
        fixture_current(g);
        romfs_log_reset();
        testing::internal::CaptureStderr();
        romfs_note_read(0, 64);
        romfs_report_failure(g.level3_size - 4, 4, "a test");
        const std::string line = testing::internal::GetCapturedStderr();
        if (depth == 100) {
            EXPECT_NE(line.find(" bytes of " + path + " at 0 of its 4 bytes"), std::string::npos) << line;
        }
        romfs_log_reset();
        fixture_no_current();
    }
}

// Damaged level-3 images: the build, the lookup of one file and the read
// log's table always end, and stay inside what they read (the sanitizers
// watch).
TEST(RomfsMutation, DamagedImagesAlwaysEnd) {
    ModsFolder f("romfs-mutation");
    f.file("user/mods/game/A/romfs/data/a.txt", "mod");
    f.file("user/mods/game/A/romfs/New/x.txt", "new");
    testing::internal::CaptureStderr();
    mods_apply_at_start(true);
    testing::internal::GetCapturedStderr();
    const Bytes level3 = mkgame_romfs_level3(game_files);
    const u32 tables_end = Level3{level3}.data_at();
    std::mt19937 rng(20261219);
    testing::internal::CaptureStderr();
    int built = 0;
    for (int round = 0; round < 1000; round++) {
        Bytes m = level3;
        const int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; e++) {
            const size_t at = rng() % tables_end;
            switch (rng() % 4) {
            case 0: m[at] = u8(rng()); break;
            case 1: m[at] ^= u8(1u << (rng() % 8)); break;
            case 2: {  // an offset word pointed somewhere in the tables, or nowhere
                const u32 v = rng() % 3 == 0 ? 0xFFFFFFFF : u32(rng() % tables_end);
                std::memcpy(m.data() + (at & ~size_t(3)), &v, 4);
                break;
            }
            default: {
                const u32 v = u32(rng());
                std::memcpy(m.data() + (at & ~size_t(3)), &v, 4);
                break;
            }
            }
        }
        Bytes file(fixture_level3_at, 0);
        file.insert(file.end(), m.begin(), m.end());
        const std::string path = f.bytes("m.bin", file).string();
        romfs_mods_uninstall();
        if (romfs_mods_build(path.c_str(), fixture_level3_at, m.size()) == 0 && romfs_mods_active()) {
            built++;
            u64 size = 0;
            if (void* p = romfs_read_file("data/a.txt", &size)) std::free(p);
            Bytes head(64);
            romfs_mods_read(0, head.size(), head.data());
        }
        // The game's own image, as the lookup and the read log see it.
        romfs_mods_uninstall();
        FixtureGame g{path, m.size(), m};
        fixture_current(g);
        u64 size = 0;
        for (const char* p : {"data/a.txt", "World/Byaml/field_stage.byaml", "top.txt"})
            if (void* b = romfs_read_file(p, &size)) std::free(b);
        romfs_log_reset();
        romfs_note_read(0, 64);
        romfs_report_failure(u64(rng() % m.size()), 4, "a test");
    }
    testing::internal::GetCapturedStderr();
    romfs_log_reset();
    fixture_no_current();
    EXPECT_GT(built, 0);
}
