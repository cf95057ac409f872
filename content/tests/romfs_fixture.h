// Game files with a RomFS for the RomFS tests, and a reader of level-3
// images of the tests' own: the published name hash and the tables as the
// format lays them out, so that the rebuilt image is checked against the
// format, not against the code that wrote it.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "content/romfs.h"
#include "guest/gamefile/dump.h"
#include "guest/services/fs.h"
#include "mods_fixture.h"
#include "testgames/mkgame/mkgame.h"

constexpr u64 fixture_level3_at = 0x200;

struct FixtureGame {
    std::string path;
    u64 level3_size = 0;
    Bytes level3;
};

inline Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A file of 0x200 bytes and the level 3 of these files after them.
inline FixtureGame fixture_game(const ModsFolder& f, const std::vector<MkgameRomfsFile>& files,
                                const std::string& name = "game.bin") {
    FixtureGame g;
    g.level3 = mkgame_romfs_level3(files);
    Bytes file(fixture_level3_at, 0xEE);
    file.insert(file.end(), g.level3.begin(), g.level3.end());
    g.path = f.bytes(name, file).string();
    g.level3_size = g.level3.size();
    return g;
}

// The game file as the fs service reads it without mods.
inline void fixture_current(const FixtureGame& g) {
    if (dump_current) dump_close(dump_current);
    dump_current = dump_open_quiet(g.path.c_str());
    fs_romfs_offset = fixture_level3_at;
    fs_romfs_size = g.level3_size;
}

inline void fixture_no_current() {
    if (dump_current) dump_close(dump_current);
    dump_current = nullptr;
    fs_romfs_offset = fs_romfs_size = 0;
}

inline u32 get32(const Bytes& b, u64 at) {
    u32 v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline u64 get64(const Bytes& b, u64 at) {
    u64 v = 0;
    if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
    return v;
}

inline std::u16string utf16_ascii(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A level-3 image read whole.
struct Level3 {
    Bytes b;
    u32 h(int i) const { return get32(b, u64(i) * 4); }
    u32 dir_hash_at() const { return h(1); }
    u32 dir_buckets() const { return h(2) / 4; }
    u32 dirs_at() const { return h(3); }
    u32 file_hash_at() const { return h(5); }
    u32 file_buckets() const { return h(6) / 4; }
    u32 files_at() const { return h(7); }
    u32 data_at() const { return h(9); }

    std::u16string name(u64 at, u32 fixed) const {
        const u32 n = get32(b, at + fixed - 4);
        std::u16string s;
        for (u32 i = 0; i + 1 < n && at + fixed + i + 1 < b.size(); i += 2)
            s += char16_t(b[at + fixed + i] | b[at + fixed + i + 1] << 8);
        return s;
    }
    static u32 hash(u32 parent, const std::u16string& name) {
        u32 h = parent ^ 123456789u;
        for (char16_t c : name) h = ((h >> 5) | (h << 27)) ^ c;
        return h;
    }
    // A directory's entry offset through the hash table, 0xFFFFFFFF when none.
    u32 find_dir(u32 parent, const std::string& n) const {
        const std::u16string want = utf16_ascii(n);
        u32 at = get32(b, dir_hash_at() + 4ull * (hash(parent, want) % dir_buckets()));
        for (int steps = 0; at != 0xFFFFFFFF && steps < 100000; steps++) {
            const u64 e = dirs_at() + u64(at);
            if (get32(b, e) == parent && name(e, 24) == want) return at;
            at = get32(b, e + 0x10);
        }
        return 0xFFFFFFFF;
    }
    u32 find_file(const std::string& path) const {
        u32 dir = 0;
        size_t from = 0, slash;
        while ((slash = path.find('/', from)) != std::string::npos) {
            dir = find_dir(dir, path.substr(from, slash - from));
            if (dir == 0xFFFFFFFF) return dir;
            from = slash + 1;
        }
        const std::u16string want = utf16_ascii(path.substr(from));
        u32 at = get32(b, file_hash_at() + 4ull * (hash(dir, want) % file_buckets()));
        for (int steps = 0; at != 0xFFFFFFFF && steps < 100000; steps++) {
            const u64 e = files_at() + u64(at);
            if (get32(b, e) == dir && name(e, 32) == want) return at;
            at = get32(b, e + 0x18);
        }
        return 0xFFFFFFFF;
    }
    // A file's bytes found through the hash tables; "?" when it is not found.
    std::string content(const std::string& path) const {
        const u32 at = find_file(path);
        if (at == 0xFFFFFFFF) return "?";
        const u64 e = files_at() + u64(at);
        const u64 from = data_at() + get64(b, e + 8), size = get64(b, e + 16);
        if (from + size > b.size()) return "?past the end";
        return std::string(b.begin() + long(from), b.begin() + long(from + size));
    }
    // The paths of a directory's entries in chain order ("d/" for folders).
    std::vector<std::string> listing(u32 dir) const {
        std::vector<std::string> out;
        const u64 e = dirs_at() + u64(dir);
        for (u32 d = get32(b, e + 8); d != 0xFFFFFFFF && out.size() < 100000; d = get32(b, dirs_at() + u64(d) + 4)) {
            const std::u16string n = name(dirs_at() + u64(d), 24);
            out.push_back(std::string(n.begin(), n.end()) + "/");
        }
        for (u32 f = get32(b, e + 12); f != 0xFFFFFFFF && out.size() < 100000; f = get32(b, files_at() + u64(f) + 4)) {
            const std::u16string n = name(files_at() + u64(f), 32);
            out.push_back(std::string(n.begin(), n.end()));
        }
        return out;
    }
};

// The RomFS with mods as the game reads it, whole.
inline Level3 read_mods_image() {
    Level3 l;
    l.b.assign(size_t(romfs_mods_size()), 0xAA);
    EXPECT_EQ(romfs_mods_read(0, l.b.size(), l.b.data()), l.b.size());
    return l;
}

// Builds the RomFS with the mods of the folder (its start fixed first).
inline int build_with_mods(const FixtureGame& g, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    mods_apply_at_start(true);
    romfs_mods_uninstall();
    int rc = romfs_mods_build(g.path.c_str(), fixture_level3_at, g.level3_size);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return rc;
}
