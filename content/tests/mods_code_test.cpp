// The code and extended header from the active game mods: which mod's
// code.bin wins, the order the patches apply in, the room after the code,
// and the refusals that leave the code as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "mods_fixture.h"
#include "patch_writer.h"

using namespace patch_writer;

namespace {

Bytes code_bytes(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = u8(i * 7 + 1);
    return b;
}

// The code in a block of the C allocator with the room after it, as the
// game's loader hands it over.
struct CodeBlock {
    u8* block;
    u32 size;
    u32 buffer;
    // As the loader's: the first instruction's 4 bytes, and a block of 32 MiB.
    ModsCodeBounds bounds = {4, 0x2000000};
    CodeBlock(const Bytes& code, u32 room) : size(u32(code.size())), buffer(u32(code.size()) + room) {
        block = static_cast<u8*>(std::malloc(buffer + 64));
        std::memset(block, 0, buffer + 64);
        std::memcpy(block, code.data(), code.size());
    }
    ~CodeBlock() { std::free(block); }
    Bytes bytes() const { return Bytes(block, block + size); }
};

struct CodeRun {
    int rc;
    std::string err;
};

CodeRun run_mods_code(CodeBlock& c) {
    testing::internal::CaptureStderr();
    int rc = mods_code(&c.block, &c.size, c.buffer, c.bounds);
    return {rc, testing::internal::GetCapturedStderr()};
}

// The mods' folders are made; then the start fixes the active ones.
void start(ModsFolder&) {
    testing::internal::CaptureStderr();
    mods_apply_at_start(true);
    testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(ModsCode, NoModChangesNothingAndSaysNothing) {
    ModsFolder f("code-none");
    f.folder("user/mods/game/Music/romfs");
    start(f);
    CodeBlock c(code_bytes(256), 64);
    u8* before = c.block;
    u8 header[2048] = {1, 2, 3};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mods_exheader(header, sizeof header));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(header[0], 1);
    CodeRun r = run_mods_code(c);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(err + r.err, "");
    EXPECT_EQ(c.block, before);
    EXPECT_EQ(c.bytes(), code_bytes(256));
}

TEST(ModsCode, TheLastModsBpsThenTheFirstModsIps) {
    ModsFolder f("code-order");
    const Bytes code = code_bytes(256);
    // A (first) patches with IPS, B (second) with BPS made for the game's code.
    f.bytes("user/mods/game/A/code.ips", ips({{16, {0xA1, 0xA2}}}));
    f.bytes("user/mods/game/B/code.bps", bps_at(code, 16, Bytes{0xB1, 0xB2, 0xB3}));
    start(f);
    const std::string game = mods_game_dir();
    CodeBlock c(code, 64);
    CodeRun r = run_mods_code(c);
    ASSERT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.err, "embr: code patched by " + game + "B/code.bps\nembr: code patched by " + game + "A/code.ips\n");
    // A's IPS went over B's result: the first mod wins where both write.
    Bytes expected = code;
    expected.resize(320, 0);
    expected[16] = 0xA1;
    expected[17] = 0xA2;
    expected[18] = 0xB3;
    ASSERT_EQ(c.size, 320u);  // the whole buffer: code and room
    EXPECT_EQ(c.bytes(), expected);
}

TEST(ModsCode, AFirstModsBpsStillGoesBeforeASecondModsIps) {
    ModsFolder f("code-order2");
    const Bytes code = code_bytes(128);
    f.bytes("user/mods/game/A/exefs/code.bps", bps_at(code, 4, Bytes{0xB1, 0xB2}));
    f.bytes("user/mods/game/B/code.ips", ips({{5, {0xA1}}}));
    start(f);
    const std::string game = mods_game_dir();
    CodeBlock c(code, 0);
    CodeRun r = run_mods_code(c);
    ASSERT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.err,
              "embr: code patched by " + game + "A/exefs/code.bps\nembr: code patched by " + game + "B/code.ips\n");
    Bytes expected = code;
    expected[4] = 0xB1;
    expected[5] = 0xA1;
    EXPECT_EQ(c.bytes(), expected);
}

TEST(ModsCode, OnePatchAModTheFirstCandidateFound) {
    ModsFolder f("code-candidates");
    const Bytes code = code_bytes(64);
    f.bytes("user/mods/game/A/exefs/code.ips", ips({{0, {0xEE}}}));
    f.bytes("user/mods/game/A/code.bps", {'n', 'o', 't', ' ', 'r', 'e', 'a', 'd'});
    f.bytes("user/mods/game/A/code.ips", {'n', 'o', 't', ' ', 'r', 'e', 'a', 'd'});
    start(f);
    CodeBlock c(code, 0);
    CodeRun r = run_mods_code(c);
    ASSERT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.err, "embr: code patched by " + mods_game_dir() + "A/exefs/code.ips\n");
    EXPECT_EQ(c.bytes()[0], 0xEE);
}

TEST(ModsCode, TheFirstModsCodeBinWinsWithTheSameRoomAfterIt) {
    ModsFolder f("code-bin");
    const Bytes mine = {9, 8, 7, 6, 5};
    f.bytes("user/mods/game/A/exefs/code.bin", mine);
    f.bytes("user/mods/game/B/code.bin", {1, 1, 1});
    // Patches still apply, to the replacement: into its room, too.
    f.bytes("user/mods/game/B/code.ips", ips({{6, {0x42}}}));
    start(f);
    const std::string game = mods_game_dir();
    CodeBlock c(code_bytes(100), 16);
    CodeRun r = run_mods_code(c);
    ASSERT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.err, "embr: code.bin from " + game + "A/ (5 bytes)\nembr: code patched by " + game + "B/code.ips\n");
    Bytes expected = mine;
    expected.resize(5 + 16, 0);
    expected[6] = 0x42;
    ASSERT_EQ(c.size, 21u);
    EXPECT_EQ(c.bytes(), expected);
}

// A code file that ends before the game's first instruction would have the
// game run nothing: it is passed over with its line, as if it were absent,
// so the next one (or the game's own code) runs.
TEST(ModsCode, ACodeBinThatCannotHoldTheEntryPointIsPassedOver) {
    const Bytes game = code_bytes(100);
    for (size_t n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        ModsFolder f("code-short-" + std::to_string(n));
        f.bytes("user/mods/game/A/code.bin", Bytes(n, 0x5A));
        start(f);
        CodeBlock c(game, 32);
        u8* before = c.block;
        CodeRun r = run_mods_code(c);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.err, "embr: " + mods_game_dir() + "A/code.bin of " + std::to_string(n) +
                             " bytes cannot hold the game's entry point: passed over\n");
        EXPECT_EQ(c.block, before);
        EXPECT_EQ(c.bytes(), game);
    }

    // The shortest that holds it is taken; a short one in exefs/ gives way to
    // the mod's other code file, and a short first mod to the next mod's.
    ModsFolder f("code-short-next");
    f.bytes("user/mods/game/A/exefs/code.bin", {});
    f.bytes("user/mods/game/B/code.bin", {1, 2});
    f.bytes("user/mods/game/C/code.bin", {9, 8, 7, 6});
    start(f);
    CodeBlock c(game, 32);
    CodeRun r = run_mods_code(c);
    ASSERT_EQ(r.rc, 1) << r.err;
    const std::string mods = mods_game_dir();
    EXPECT_EQ(r.err, "embr: " + mods + "A/exefs/code.bin of 0 bytes cannot hold the game's entry point: passed over\n" +
                         "embr: " + mods + "B/code.bin of 2 bytes cannot hold the game's entry point: passed over\n" +
                         "embr: code.bin from " + mods + "C/ (4 bytes)\n");
    EXPECT_EQ(c.size, 4u);
    EXPECT_EQ(c.bytes(), (Bytes{9, 8, 7, 6}));
}

// Small or sparse mod files that announce or hold far more than the code
// can be: each is refused with its line before anything is taken for it,
// and the process's peak memory stays where it was.
TEST(ModsCode, FilesLargerThanTheCodeCanBeAreRefusedBeforeTheyTakeMemory) {
    const Bytes game = code_bytes(100);
    const u32 most = 0x2000000;
    // A BPS of a few bytes for the game's code that announces 48 MiB of
    // source reads (of the code, then zeros).
    const Bytes announcing = bps_announcing(game, u64(48) << 20);
    struct Case {
        const char* what;
        std::function<void(const ModsFolder&)> make;
        int rc;
        std::string lines;  // after the mods' folder
    };
    const Case cases[] = {
        {"a BPS announcing 48 MiB", [&](const ModsFolder& f) { f.bytes("user/mods/game/A/code.bps", announcing); }, -1,
         "embr: BPS patch: sizes do not fit\nembr: @A/code.bps does not fit the game's code\n"},
        {"a sparse IPS of 1 GiB",
         [](const ModsFolder& f) { sparse_file(f, "user/mods/game/A/code.ips", u64(1) << 30, text("PATCH")); }, -1,
         "embr: @A/code.ips does not fit the game's code\n"},
        {"a sparse BPS of 64 MiB",
         [](const ModsFolder& f) { sparse_file(f, "user/mods/game/A/exefs/code.bps", u64(64) << 20, text("BPS1")); },
         -1, "embr: @A/exefs/code.bps does not fit the game's code\n"},
        {"a sparse code.bin of 1 GiB",
         [](const ModsFolder& f) { sparse_file(f, "user/mods/game/A/code.bin", u64(1) << 30); }, 0,
         "embr: @A/code.bin is larger than the game's code can be (33554400 bytes at most): passed over\n"},
        {"a code.bin that leaves no room for the data after it",
         [&](const ModsFolder& f) { sparse_file(f, "user/mods/game/A/code.bin", most - 31); }, 0,
         "embr: @A/code.bin is larger than the game's code can be (33554400 bytes at most): passed over\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ModsFolder f("code-large");
        k.make(f);
        start(f);
        CodeBlock c(game, 32);
        const u64 peak = peak_resident_bytes();
        CodeRun r = run_mods_code(c);
        EXPECT_LT(peak_resident_bytes(), peak + (u64(128) << 20));
        EXPECT_EQ(r.rc, k.rc);
        std::string lines = k.lines;
        lines.replace(lines.find('@'), 1, mods_game_dir());
        EXPECT_EQ(r.err, lines);
        EXPECT_EQ(c.bytes(), game);
    }

    // The largest code.bin the block takes, with its room, is taken.
    ModsFolder f("code-largest");
    sparse_file(f, "user/mods/game/A/code.bin", most - 32, {0xE1});
    start(f);
    CodeBlock c(game, 32);
    CodeRun r = run_mods_code(c);
    ASSERT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(c.size, most - 32);
    EXPECT_EQ(c.block[0], 0xE1);
}

TEST(ModsCode, AnIpsJustPastTheCodeWritesIntoTheRoom) {
    ModsFolder f("code-room");
    f.bytes("user/mods/game/A/code.ips", ips({{100, {0x77}}}));
    start(f);
    CodeBlock c(code_bytes(100), 4096);
    CodeRun r = run_mods_code(c);
    ASSERT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(c.size, 4196u);
    EXPECT_EQ(c.block[100], 0x77);
    EXPECT_EQ(c.block[99], code_bytes(100)[99]);
}

TEST(ModsCode, APatchThatDoesNotFitStopsTheWholeStep) {
    ModsFolder f("code-refused");
    const Bytes code = code_bytes(64);
    // B's BPS was made for the game's code, but A replaces the code.
    f.bytes("user/mods/game/A/code.bin", Bytes(80, 0x5A));
    f.bytes("user/mods/game/B/code.bps", bps_at(code, 0, Bytes{1}));
    f.bytes("user/mods/game/C/code.ips", ips({{0, {2}}}));
    start(f);
    CodeBlock c(code, 0);
    u8* before = c.block;
    CodeRun r = run_mods_code(c);
    EXPECT_EQ(r.rc, -1);
    const std::string game = mods_game_dir();
    EXPECT_EQ(r.err, "embr: code.bin from " + game + "A/ (80 bytes)\nembr: BPS patch: made for another file\nembr: " +
                         game + "B/code.bps does not fit the game's code\n");
    EXPECT_EQ(c.block, before);
    EXPECT_EQ(c.size, 64u);
    EXPECT_EQ(c.bytes(), code);

    // A patch past the code and its room, and one that cannot be read.
    for (const char* kind : {"past", "unreadable"}) {
        ModsFolder g(std::string("code-refused-") + kind);
        if (std::string(kind) == "past")
            g.bytes("user/mods/game/A/code.ips", ips({{64, {1}}}));
        else
            g.folder("user/mods/game/A/code.ips");  // a folder: there, but no file to read
        start(g);
        CodeBlock d(code, 0);
        CodeRun q = run_mods_code(d);
        EXPECT_EQ(q.rc, -1) << kind;
        EXPECT_EQ(q.err, "embr: " + mods_game_dir() + "A/code.ips does not fit the game's code\n") << kind;
        EXPECT_EQ(d.bytes(), code) << kind;
    }
}

TEST(ModsExheader, TheFirstModsHeaderOfAtLeast512Bytes) {
    ModsFolder f("exheader");
    Bytes small(511, 0x11), big(4096);
    for (size_t i = 0; i < big.size(); i++) big[i] = u8(i);
    f.bytes("user/mods/game/A/exheader.bin", small);  // too short: passed over
    f.bytes("user/mods/game/B/exheader.bin", big);
    f.bytes("user/mods/game/C/exheader.bin", Bytes(2048, 0x33));
    start(f);
    u8 header[2048 + 16];
    std::memset(header, 0xCC, sizeof header);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(mods_exheader(header, 2048));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: exheader from " + mods_game_dir() + "B/\n");
    EXPECT_EQ(Bytes(header, header + 2048), Bytes(big.begin(), big.begin() + 2048));
    EXPECT_EQ(header[2048], 0xCC);
}

// An exheader.bin is read no further than the header it is copied over: a
// sparse one of 2 GiB takes no memory.
TEST(ModsExheader, OnlyTheBytesCopiedAreRead) {
    ModsFolder f("exheader-sparse");
    Bytes head(600);
    for (size_t i = 0; i < head.size(); i++) head[i] = u8(i * 3);
    sparse_file(f, "user/mods/game/A/exheader.bin", u64(2) << 30, head);
    start(f);
    u8 header[2048];
    std::memset(header, 0xCC, sizeof header);
    const u64 peak = peak_resident_bytes();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(mods_exheader(header, sizeof header));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: exheader from " + mods_game_dir() + "A/\n");
    EXPECT_LT(peak_resident_bytes(), peak + (u64(128) << 20));
    Bytes want = head;
    want.resize(2048, 0);
    EXPECT_EQ(Bytes(header, header + 2048), want);
}

TEST(ModsReadBytes, WholeRegularFilesOnly) {
    ModsFolder f("read-bytes");
    Bytes out = {1};
    EXPECT_TRUE(mods_read_bytes(f.bytes("empty", {}).string(), out, 16));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(mods_read_bytes(f.bytes("three", {4, 5, 6}).string(), out, 16));
    EXPECT_EQ(out, (Bytes{4, 5, 6}));
    EXPECT_FALSE(mods_read_bytes((f.dir / "missing").string(), out, 16));
    EXPECT_FALSE(mods_read_bytes(f.folder("folder").string(), out, 16));

    // At most that many bytes: a longer file is refused unread, and says so.
    bool too_long = false;
    EXPECT_TRUE(mods_read_bytes(f.bytes("sixteen", Bytes(16, 7)).string(), out, 16, &too_long));
    EXPECT_FALSE(too_long);
    EXPECT_EQ(out, Bytes(16, 7));
    const u64 peak = peak_resident_bytes();
    EXPECT_FALSE(mods_read_bytes(sparse_file(f, "sparse", u64(1) << 30).string(), out, 16, &too_long));
    EXPECT_TRUE(too_long);
    EXPECT_TRUE(out.empty());
    EXPECT_LT(peak_resident_bytes(), peak + (u64(128) << 20));
    EXPECT_FALSE(mods_read_bytes((f.dir / "missing").string(), out, 16, &too_long));
    EXPECT_FALSE(too_long);
}
