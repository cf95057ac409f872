// The RomFS with mods: rebuilding it for a game RomFS of 20,000 files with
// two mods of 2,000 files each (half of each replacing game files, half new),
// and a 4 KiB read through the rebuilt image (of a game file and of a mod's
// host file) beside the same read of the plain RomFS from the game file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/mods.h"
#include "content/romfs.h"
#include "guest/gamefile/dump.h"
#include "testgames/mkgame/mkgame.h"

namespace fs = std::filesystem;

namespace {

constexpr int game_dirs = 100;
constexpr int files_per_dir = 200;  // 20,000 in all
constexpr int mod_files = 2000;
constexpr u64 level3_at = 0x200;

struct Setup {
    fs::path dir;
    std::string game;
    u64 level3_size = 0;
    Bytes level3;
    GameFile* plain = nullptr;

    Setup() {
        dir = fs::temp_directory_path() / "tdw-romfs-bench";
        fs::remove_all(dir);
        fs::create_directories(dir / "user/embr");
        std::vector<MkgameRomfsFile> files;
        for (int d = 0; d < game_dirs; d++)
            for (int f = 0; f < files_per_dir; f++)
                files.push_back({"Area" + std::to_string(d) + "/file" + std::to_string(f) + ".bin",
                                 Bytes(size_t(4096 + 37 * f), u8(d + f))});
        level3 = mkgame_romfs_level3(files);
        Bytes image(level3_at, 0);
        image.insert(image.end(), level3.begin(), level3.end());
        game = (dir / "game.bin").string();
        mkgame_write_file(game, image);
        level3_size = level3.size();
        // Two mods: each replaces 1,000 game files and adds 1,000.
        for (const char* mod : {"A", "B"}) {
            for (int i = 0; i < mod_files; i++) {
                const bool replaces = i < mod_files / 2;
                const std::string rel = replaces ? "Area" + std::to_string(i % game_dirs) + "/file" +
                                                       std::to_string(i / game_dirs + (mod[0] == 'A' ? 0 : 10)) + ".bin"
                                                 : std::string("New") + mod + "/n" + std::to_string(i) + ".bin";
                const fs::path p = dir / "user/mods/game" / mod / "romfs" / rel;
                fs::create_directories(p.parent_path());
                std::ofstream(p, std::ios::binary) << std::string(8192, char('a' + i % 26));
            }
        }
        mods_set_paths((dir / "user").c_str(), (dir / "user/embr/settings.ini").c_str(), "");
        std::freopen("/dev/null", "w", stderr);  // the start's lines
        mods_apply_at_start(true);
        plain = dump_open_quiet(game.c_str());
    }
    ~Setup() {
        romfs_mods_uninstall();
        if (plain) dump_close(plain);
        fs::remove_all(dir);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

u32 get32(const std::vector<u8>& b, u64 at) {
    u32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Where a file's bytes start in a level-3 image whose head is given (the
// header and tables), found along the sibling chains: "dir/name" only.
u64 offset_in(const std::vector<u8>& head, const std::string& dir, const std::string& name) {
    const u32 dirs = get32(head, 0x0C), files = get32(head, 0x1C), data = get32(head, 0x24);
    auto name_is = [&](u64 at, u32 fixed, const std::string& want) {
        const u32 n = get32(head, at + fixed - 4);
        if (n != want.size() * 2) return false;
        for (size_t i = 0; i < want.size(); i++)
            if (head[at + fixed + 2 * i] != u8(want[i])) return false;
        return true;
    };
    u32 d = get32(head, dirs + 8);
    while (d != 0xFFFFFFFF && !name_is(dirs + u64(d), 24, dir)) d = get32(head, dirs + u64(d) + 4);
    if (d == 0xFFFFFFFF) return 0;
    for (u32 f = get32(head, dirs + u64(d) + 12); f != 0xFFFFFFFF; f = get32(head, files + u64(f) + 4))
        if (name_is(files + u64(f), 32, name)) {
            u64 at;
            std::memcpy(&at, head.data() + files + f + 8, 8);
            return data + at;
        }
    return 0;
}

std::vector<u8> mods_head() {
    u8 raw[0x28];
    romfs_mods_read(0, sizeof raw, raw);
    u32 data;
    std::memcpy(&data, raw + 0x24, 4);
    std::vector<u8> head(data);
    romfs_mods_read(0, head.size(), head.data());
    return head;
}

void BM_RebuildTheTree(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        romfs_mods_uninstall();
        if (romfs_mods_build(s.game.c_str(), level3_at, s.level3_size) != 0 || !romfs_mods_active())
            state.SkipWithError("no RomFS with mods");
    }
    state.counters["image MiB"] = double(romfs_mods_size()) / 1048576.0;
}

// One game file the mods leave as it is: read from the game file, plain
// and through the rebuilt image.
void BM_Read4KiBPlain(benchmark::State& state) {
    Setup& s = setup();
    const u64 at = offset_in(s.level3, "Area50", "file100.bin");
    u8 buffer[4096];
    for (auto _ : state) {
        dump_read(s.plain, level3_at + at, buffer, sizeof buffer);
        benchmark::DoNotOptimize(buffer);
    }
}

void BM_Read4KiBThroughTheMods(benchmark::State& state) {
    Setup& s = setup();
    if (!romfs_mods_active()) romfs_mods_build(s.game.c_str(), level3_at, s.level3_size);
    const u64 at = offset_in(mods_head(), "Area50", "file100.bin");
    u8 buffer[4096];
    for (auto _ : state) {
        romfs_mods_read(at, sizeof buffer, buffer);
        benchmark::DoNotOptimize(buffer);
    }
}

// A mod's file, read from its host file (held open between reads).
void BM_Read4KiBOfAModFile(benchmark::State& state) {
    Setup& s = setup();
    if (!romfs_mods_active()) romfs_mods_build(s.game.c_str(), level3_at, s.level3_size);
    const u64 at = offset_in(mods_head(), "NewA", "n1500.bin");
    u8 buffer[4096];
    for (auto _ : state) {
        romfs_mods_read(at, sizeof buffer, buffer);
        benchmark::DoNotOptimize(buffer);
    }
}

}  // namespace

BENCHMARK(BM_RebuildTheTree)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Read4KiBPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read4KiBThroughTheMods)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read4KiBOfAModFile)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
