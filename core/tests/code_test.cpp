#include "core/code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "build_constants.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "guest/gamefile/dump.h"
#include "guest/gamefile/sha256.h"
#include "guest/services/fs.h"
#include "testgames/mkgame/bytes.h"
#include "testgames/mkgame/fixture.h"
#include "testgames/testgames.h"

namespace {

// Code that compresses: a repeating pattern with some noise.
Bytes sample_code(size_t n) {
    Bytes b = mkgame_pattern(n, 7);
    for (size_t i = 0; i < n; i++)
        if (i % 16) b[i] = u8(i / 64);
    return b;
}

struct Loaded {
    int rc;
    std::string err;
};

Loaded load(const std::string& path) {
    EXPECT_EQ(guest_mem_reserve(), 0);
    testing::internal::CaptureStderr();
    Loaded l;
    l.rc = game_code_load(path.c_str());
    l.err = testing::internal::GetCapturedStderr();
    if (dump_current) dump_close(dump_current);
    return l;
}

// Where the extended header's text address lies in a plain game file (NCSD
// or a bare NCCH).
size_t text_address_field(const Bytes& game) {
    size_t ncch = std::memcmp(&game[0x100], "NCSD", 4) == 0 ? size_t(mkgame_get32(game, 0x120)) * 0x200 : 0;
    return ncch + 0x200 + 0x10;
}

// Where compressed frame i of a Z3DS file begins, from its seek table
// (written without checksums).
size_t z3ds_frame_at(const Bytes& z, u32 frame) {
    const u32 count = mkgame_get32(z, z.size() - 9);
    const size_t table = z.size() - 9 - size_t(count) * 8;
    size_t at = mkgame_get16(z, 10) + mkgame_get32(z, 12);
    for (u32 i = 0; i < frame; i++) at += mkgame_get32(z, table + size_t(i) * 8);
    return at;
}

u64 fnv_identity(const Bytes& code) {
    u64 h = TDW_CODE_IDENTITY_BASIS;
    for (u8 c : code) h = (h ^ c) * TDW_CODE_IDENTITY_PRIME;
    return h;
}

}  // namespace

TEST(GameCode, LoadsTheCodeIntoGuestMemoryAndFindsTheRomfs) {
    std::string dir = mkgame_test_folder("code-load");
    Bytes code = sample_code(0x3000);
    std::vector<MkgameRomfsFile> files = {{"data/a.txt", {'h', 'i'}}, {"b.bin", mkgame_pattern(3000, 2)}};
    for (bool compressed : {false, true}) {
        MkgameOptions o;
        o.compress_code = compressed;
        o.priority = 0x2A;
        o.romfs_files = files;
        MkgameImage image;
        std::string error;
        ASSERT_TRUE(mkgame_image_from_code(code, 0x100000, 0, 0, 0, 0, &image, &error)) << error;
        Bytes game;
        ASSERT_TRUE(mkgame_build(image, o, &game, &error)) << error;
        std::string path = mkgame_put(dir, compressed ? "packed.cci" : "plain.cci", game);
        Loaded l = load(path);
        ASSERT_EQ(l.rc, 0) << l.err;
        EXPECT_EQ(0, std::memcmp(guest_mem_base + 0x100000, code.data(), code.size()));
        u8 want[32];
        sha256(code.data(), code.size(), want);
        EXPECT_EQ(0, std::memcmp(game_code_sha256, want, 32));
        EXPECT_EQ(game_code_identity, fnv_identity(code));
        EXPECT_EQ(game_code_base, 0x100000u);
        EXPECT_EQ(game_code_end, 0x103000u);
        EXPECT_EQ(game_code_size, 0x3000u);
        char line[200];
        std::snprintf(
            line, sizeof line,
            "game: CTR-P-TDWE (USA), program 00040000000b7d00, remaster version 0, its code %016llx, from %s\n",
            (unsigned long long)game_code_identity, compressed ? "packed.cci" : "plain.cci");
        EXPECT_NE(l.err.find("native: .code 12288 bytes at 00100000, main thread priority 42\n"), std::string::npos)
            << l.err;
        EXPECT_NE(l.err.find(line), std::string::npos) << l.err;
        EXPECT_NE(l.err.find("game: its file is on "), std::string::npos);
        EXPECT_NE(l.err.find("native: RomFS level 3 at "), std::string::npos);
        // The level 3 the fs service reads is the builder's own.
        Bytes level3 = mkgame_romfs_level3(files);
        EXPECT_EQ(fs_romfs_size, level3.size());
        GameFile* f = dump_open(path.c_str());
        Bytes got(level3.size());
        ASSERT_EQ(dump_read(f, fs_romfs_offset, got.data(), got.size()), 0);
        EXPECT_EQ(got, level3);
        dump_close(f);
        EXPECT_EQ(fs_dump_path, path);
    }
}

TEST(GameCode, CompressedGameFileSaysItsLineOnce) {
    std::string dir = mkgame_test_folder("code-z3ds");
    Bytes game = mkgame_game_of_code(sample_code(0x2000), MkgameOptions{});
    Bytes z;
    std::string error;
    ASSERT_TRUE(mkgame_z3ds(game, MkgameZ3dsOptions{}, &z, &error)) << error;
    Loaded l = load(mkgame_put(dir, "game.zcci", z));
    ASSERT_EQ(l.rc, 0) << l.err;
    size_t at = l.err.find("dump: compressed (Z3DS)");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(l.err.find("dump: compressed (Z3DS)", at + 1), std::string::npos);
}

TEST(GameCode, ProductCodesAndRegionWords) {
    std::string dir = mkgame_test_folder("code-product");
    struct Case {
        const char* product;
        const char* shown;
        const char* word;
    } cases[] = {{"CTR-P-TDWE", "CTR-P-TDWE", "USA"},
                 {"CTR-P-TDWP", "CTR-P-TDWP", "Europe"},
                 {"CTR-P-TDWJ", "CTR-P-TDWJ", "Japan"},
                 {"CTR-P-TDWK", "CTR-P-TDWK", "Korea"},
                 {"CTR-P-TDWZ", "CTR-P-TDWZ", "Europe (Z)"},
                 {"CTR-P-TDWX", "CTR-P-TDWX", "?"},
                 {"SHORT", "SHORT", "?"},
                 {"CTR-\x01-TDWE", "CTR-?-TDWE", "USA"}};
    for (auto& c : cases) {
        MkgameOptions o;
        o.product_code = c.product;
        Loaded l = load(mkgame_put(dir, "g.cci", mkgame_game_of_code(sample_code(0x1000), o)));
        ASSERT_EQ(l.rc, 0) << l.err;
        EXPECT_NE(l.err.find(std::string("game: ") + c.shown + " (" + c.word + "), "), std::string::npos) << l.err;
    }
}

TEST(GameCode, RefusalsAndWarnings) {
    std::string dir = mkgame_test_folder("code-refusals");
    Bytes code = sample_code(0x1000);
    auto with = [&](void (*change)(MkgameOptions&)) {
        MkgameOptions o;
        change(o);
        return mkgame_game_of_code(code, o);
    };
    Bytes good = with([](MkgameOptions&) {});
    Bytes no_code = good;
    for (size_t i = 0; i + 8 <= no_code.size(); i++)
        if (std::memcmp(&no_code[i], ".code\0\0\0", 8) == 0) no_code[i + 1] = 'C';
    struct Case {
        const char* name;
        Bytes bytes;
        int rc;
        const char* said;
    } cases[] = {
        {"junk", mkgame_pattern(4096, 9), 1, "is not a 3DS game dump, or cannot be read\n"},
        {"encrypted", with([](MkgameOptions& o) { o.crypto_flag = o.encrypted = true; }), 1,
         "native: the dump is encrypted; decrypt it first\n"},
        {"flag only", with([](MkgameOptions& o) { o.crypto_flag = true; }), 0,
         "native: the dump is decrypted, though its NCCH header still says it is encrypted (its ExHeader matches the "
         "header's hash)\n"},
        {"other title", with([](MkgameOptions& o) { o.title_id = 0x0004000000123400ull; }), 0,
         "native: warning: program 0004000000123400 is not Veyra: Embercrown\n"},
        {"no romfs", with([](MkgameOptions& o) { o.romfs = false; }), 1, "native: no RomFS in the dump\n"},
        {"no code", no_code, 1, "native: no .code in the ExeFS\n"},
        {"truncated", Bytes(good.begin(), good.begin() + 0x4300), 1,
         "is damaged or truncated (2048 bytes at 16896 are past the game file's end)\n"},
    };
    for (auto& c : cases) {
        Loaded l = load(mkgame_put(dir, std::string(c.name) + ".cci", c.bytes));
        EXPECT_EQ(l.rc, c.rc) << c.name << ": " << l.err;
        EXPECT_NE(l.err.find(c.said), std::string::npos) << c.name << ": " << l.err;
        EXPECT_EQ(dump_current, nullptr);
    }
    Loaded missing = load(dir + "/none.cci");
    EXPECT_EQ(missing.rc, 1);
    EXPECT_NE(missing.err.find("native: cannot open " + dir + "/none.cci\n"), std::string::npos);
}

// The main thread starts at 0x100000: code the extended header puts
// anywhere else (a damaged address, or one off the page) is refused.
TEST(GameCode, ACodeAddressOtherThanTheGamesStartIsRefused) {
    std::string dir = mkgame_test_folder("code-address");
    Bytes good = mkgame_game_of_code(sample_code(0x1000), MkgameOptions{});
    const size_t field = text_address_field(good);
    ASSERT_EQ(mkgame_get32(good, field), 0x100000u);
    for (u32 address : {0u, 0x100004u, 0x100800u, 0x0FF000u, 0x200000u, 0xFFFFF000u}) {
        Bytes game = good;
        mkgame_put32(game, field, address);
        const std::string path = mkgame_put(dir, "moved.cci", game);
        Loaded l = load(path);
        char want[200];
        std::snprintf(want, sizeof want,
                      " is damaged or truncated (its extended header puts the code at %08x, but the game starts at "
                      "00100000)\n",
                      address);
        EXPECT_EQ(l.rc, 1) << l.err;
        EXPECT_NE(l.err.find("native: " + path + want), std::string::npos) << l.err;
        EXPECT_EQ(l.err.find("native: .code "), std::string::npos) << l.err;
        EXPECT_EQ(dump_current, nullptr);
    }
    Loaded l = load(mkgame_put(dir, "good.cci", good));
    EXPECT_EQ(l.rc, 0) << l.err;
}

// A compressed game file whose frames do not decompress: the loader's line
// carries the reader's own reason, for the first frame and the code's.
TEST(GameCode, ADamagedCompressedFileSaysTheReadersReason) {
    std::string dir = mkgame_test_folder("code-z3ds-damaged");
    Bytes code = mkgame_pattern(0x3000, 5);
    Bytes game = mkgame_game_of_code(code, MkgameOptions{});
    const size_t code_at =
        size_t(std::search(game.begin(), game.end(), code.begin(), code.begin() + 64) - game.begin());
    ASSERT_LT(code_at, game.size());
    MkgameZ3dsOptions o;
    o.frame_size = 0x1000;
    Bytes z;
    std::string error;
    ASSERT_TRUE(mkgame_z3ds(game, o, &z, &error)) << error;
    const u32 frames = u32((game.size() + 0xFFF) / 0x1000);
    // The code's last frame: the headers before it read well.
    const u32 header_frame = u32(text_address_field(game) / 0x1000);
    const u32 code_frame = u32((code_at + code.size() - 1) / 0x1000);
    ASSERT_GT(code_frame, header_frame);
    struct Case {
        u32 frame;
        std::string said;
    } cases[] = {
        {0, " is not a 3DS game dump, or cannot be read (compressed frame 0 of " + std::to_string(frames) +
                " did not decompress: "},
        {code_frame, " is damaged or truncated (compressed frame " + std::to_string(code_frame) + " of " +
                         std::to_string(frames) + " did not decompress: "},
    };
    for (const Case& c : cases) {
        Bytes damaged = z;
        mkgame_put32(damaged, z3ds_frame_at(z, c.frame), 0x12345678);  // no zstd frame begins so
        const std::string path = mkgame_put(dir, "damaged.zcci", damaged);
        Loaded l = load(path);
        EXPECT_EQ(l.rc, 1) << c.frame;
        EXPECT_NE(l.err.find("native: " + path + c.said), std::string::npos) << c.frame << ": " << l.err;
        EXPECT_EQ(dump_current, nullptr);
    }
}

TEST(GameCode, TheReleaseComesFromTheProgramId) {
    std::string dir = mkgame_test_folder("code-region");
    MkgameOptions o;
    o.title_id = mkgame_title_europe;
    dump_region = 0;
    Loaded l = load(mkgame_put(dir, "eu.cci", mkgame_game_of_code(sample_code(0x1000), o)));
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(dump_region, 1);
    dump_region = 0;
}

// Outside bytes never crash the loader: mutated test games load or are refused.
TEST(GameCode, MutatedGameFilesNeverCrashIt) {
    std::string dir = mkgame_test_folder("code-fuzz");
    std::vector<Bytes> seeds;
    MkgameOptions packed;
    packed.compress_code = true;
    seeds.push_back(mkgame_game_of_code(sample_code(0x2000), packed));
    Bytes z;
    std::string error;
    if (mkgame_z3ds(seeds[0], MkgameZ3dsOptions{}, &z, &error)) seeds.push_back(z);
#if TDW_TESTGAMES_BUILT
    for (const char* name : {"checksum.cci", "returns.zcci"}) {
        Bytes b;
        if (mkgame_read_file(std::string(TDW_TESTGAMES_DIR) + "/" + name, &b)) seeds.push_back(b);
    }
#endif
    std::mt19937 rng(99);
    int loaded = 0;
    for (int round = 0; round < 600; round++) {
        Bytes b = seeds[size_t(round) % seeds.size()];
        if (b.empty()) continue;
        // A quarter of the plain mutants get another text address: damaged,
        // off the page, or the good one again.
        static const u32 text_addresses[] = {0, 0x100000, 0x100004, 0x100FFF, 0x101000, 0x200000, 0xFFFFF000};
        if (rng() % 4 == 0 && std::memcmp(b.data(), "Z3DS", 4) != 0)
            mkgame_put32(b, text_address_field(b), text_addresses[rng() % 7]);
        int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; e++) {
            size_t at = rng() % b.size();
            switch (rng() % 3) {
            case 0: b[at] = u8(rng()); break;
            case 1: b[at] ^= u8(1u << (rng() % 8)); break;
            default: std::memset(&b[at], 0xFF, std::min<size_t>(4, b.size() - at)); break;
            }
        }
        if (rng() % 10 == 0) b.resize(1 + rng() % b.size());
        Loaded l = load(mkgame_put(dir, "m.bin", b));
        loaded += l.rc == 0;
    }
    // Some mutants hit bytes that do not matter and still load.
    EXPECT_GT(loaded, 0);
}

#if TDW_TESTGAMES_BUILT
// The program itself, up to the module step, on the compressed test game.
TEST(GameCode, TheProgramLoadsACompressedTestGame) {
    std::string dir = mkgame_test_folder("code-tdw");
    std::string cmd = "cd '" + dir + "' && '" + TDW_PATH + "' --dump '" + TDW_TESTGAMES_DIR +
                      "/checksum.zcci' --module '" + dir + "/missing.so' >out.txt 2>err.txt; echo $? >rc.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Bytes rc, err;
    ASSERT_TRUE(mkgame_read_file(dir + "/rc.txt", &rc));
    EXPECT_EQ(std::string(rc.begin(), rc.end()), "1\n");
    ASSERT_TRUE(mkgame_read_file(dir + "/err.txt", &err));
    std::string text(err.begin(), err.end());
    size_t z3ds = text.find("dump: compressed (Z3DS), ");
    EXPECT_NE(z3ds, std::string::npos) << text;
    EXPECT_EQ(text.find("dump: compressed (Z3DS), ", z3ds + 1), std::string::npos);
    const char* lines[] = {"native: .code ",
                           "game: CTR-P-TDWE (USA), program 00040000000b7d00",
                           "native: RomFS level 3 at ",
                           "native: 60 FPS (the game's own 60)\n",
                           "native: no recompiled code at ",
                           ": build it in the launcher (Native code)\n"};
    size_t at = z3ds;
    for (const char* l : lines) {
        size_t next = text.find(l, at);
        EXPECT_NE(next, std::string::npos) << l << "\n" << text;
        if (next != std::string::npos) at = next;
    }
}
#endif
