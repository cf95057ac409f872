// Damaged game files never crash the reader: random mutations of real game
// files (plain and compressed) are opened, searched for their NCCH and read.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "guest/gamefile/dump.h"
#include "testgames/mkgame/fixture.h"
#include "testgames/testgames.h"

namespace {

constexpr int mutation_rounds = 5000;
constexpr double time_budget_seconds = 60;

std::vector<Bytes> seeds() {
    MkgameOptions o;
    o.romfs_files = {{"a.txt", Bytes(100, 'a')}, {"dir/b.bin", mkgame_pattern(3000, 1)}};
    Bytes code = mkgame_pattern(0x2000, 2);
    code.insert(code.end(), 0x2000, 0);
    Bytes cci = mkgame_game_of_code(code, o);
    o.ncsd = false;
    o.compress_code = true;
    o.crypto_flag = true;
    Bytes cxi = mkgame_game_of_code(code, o);
    std::vector<Bytes> out{cci, cxi};
    for (const Bytes& game : {cci, cxi}) {
        MkgameZ3dsOptions z;
        z.frame_size = 0x1000;
        z.checksums = game.size() == cxi.size();
        Bytes packed;
        std::string error;
        if (mkgame_z3ds(game, z, &packed, &error)) out.push_back(packed);
    }
    // The built test games, plain and compressed, when there are any.
    for (const char* name : {"checksum.cci", "checksum-thumb.cxi", "checksum.zcci", "returns.zcci"}) {
        Bytes game;
        if (TDW_TESTGAMES_BUILT && mkgame_read_file(std::string(TDW_TESTGAMES_DIR) + "/" + name, &game)) {
            out.push_back(game);
        }
    }
    return out;
}

void put32(Bytes& b, size_t at, u32 v) {
    for (int i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = u8(v >> (8 * i));
}

void mutate(Bytes& b, std::mt19937& rng) {
    int steps = 1 + int(rng() % 6);
    for (int s = 0; s < steps && !b.empty(); s++) {
        size_t at = rng() % b.size();
        switch (rng() % 9) {
        case 0:
        case 1: b[at] ^= u8(1 << (rng() % 8)); break;
        case 2: b[at] = u8(rng()); break;
        case 3: {
            static const u32 values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x200, 0x40000001, 0x8000000};
            put32(b, at & ~size_t(3), values[rng() % 8]);
            break;
        }
        case 4: b.resize(at); break;
        case 5: {
            // The fields a reader trusts most: the ends of a compressed file
            // and the NCSD/NCCH headers.
            size_t tail = rng() % 64;
            if (tail < b.size()) b[b.size() - 1 - tail] = u8(rng());
            break;
        }
        case 6: {
            size_t field = 0x100 + rng() % 0x100;
            if (rng() % 2) field += 0x4000;
            if (field < b.size()) b[field] = u8(rng());
            break;
        }
        case 7: {
            // The extended header's text address (of a bare NCCH or of the
            // NCSD's first partition), which its hash covers.
            static const u32 addresses[] = {0, 0x100000, 0x100004, 0x100800, 0x200000, 0xFFFFF000};
            put32(b, (rng() % 2 ? 0x4000 : 0) + 0x210, addresses[rng() % 6]);
            break;
        }
        default: b.insert(b.begin() + i64(at), size_t(rng() % 16), u8(rng())); break;
        }
    }
}

struct Reached {
    int compressed = 0, ncch = 0;
};

void exercise(const std::string& path, std::mt19937& rng, Reached* reached) {
    GameFile* f = dump_open(path.c_str());
    if (!f) return;
    reached->compressed += dump_is_compressed(f);
    u8 header[512];
    u64 ncch = 0;
    int unencrypted = 0;
    if (dump_find_ncch(f, header, &ncch, &unencrypted) == 0) {
        reached->ncch++;
        // Follow the offsets the header gives, as the code loader will.
        u32 exefs = u32(header[0x1A0]) | u32(header[0x1A1]) << 8 | u32(header[0x1A2]) << 16 | u32(header[0x1A3]) << 24;
        u8 exefs_header[512];
        dump_read(f, ncch + u64(exefs) * 512, exefs_header, sizeof exefs_header);
    }
    u64 size = dump_size(f);
    Bytes buffer(0x3000);
    for (int i = 0; i < 8; i++) {
        u64 at = size ? (u64(rng()) << 32 | rng()) % (size + 2) : 0;
        size_t n = rng() % buffer.size();
        dump_read(f, at, buffer.data(), n);
    }
    dump_read(f, 0, buffer.data(), size < buffer.size() ? size_t(size) : buffer.size());
    dump_close(f);
}

}  // namespace

TEST(GameFileFuzz, RandomMutationsOfGameFiles) {
    std::string dir = mkgame_test_folder("dump-fuzz");
    std::vector<Bytes> inputs = seeds();
    ASSERT_EQ(inputs.size(), TDW_TESTGAMES_BUILT ? 8u : 4u);
    std::mt19937 rng(20240611);
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    int rounds = 0;
    Reached reached;
    for (; rounds < mutation_rounds; rounds++) {
        Bytes b = inputs[rng() % inputs.size()];
        mutate(b, rng);
        std::string path = mkgame_put(dir, "mutant", b);
        exercise(path, rng, &reached);
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > time_budget_seconds)
            break;
    }
    testing::internal::GetCapturedStderr();
    // The mutants went deep: many opened as compressed files and had their
    // NCCH found, so the reads behind those steps ran on damaged bytes.
    EXPECT_GT(rounds, 500);
    EXPECT_GT(reached.compressed, rounds / 8);
    EXPECT_GT(reached.ncch, rounds / 4);
}
