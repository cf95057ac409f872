/*
 * Exercises the game file reader from the outside: opening, sizes, reads, cache counters, error
 * texts, NCCH search and title ids. Tests that need a file build its bytes in memory, put them in
 * a folder of their own and open that path, so the expected bytes are at hand for comparison.
 * Compressed inputs come from z3ds_of, and seek_table locates the fields that the damage tests
 * then overwrite. Stderr is part of what is checked, so opens that may print run under a capture.
 * Error text is compared exactly, which ties these tests to the reader's wording.
 */
#include "guest/gamefile/dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "guest/gamefile/sha256.h"
#include "testgames/mkgame/bytes.h"
#include "testgames/mkgame/fixture.h"

namespace {

// A failed build is reported but does not stop the caller, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with whatever bytes were
// produced.
Bytes z3ds_of(const Bytes& dump, MkgameZ3dsOptions options) {
    Bytes out;
    std::string error;
    EXPECT_TRUE(mkgame_z3ds(dump, options, &out, &error)) << error;
    return out;
}

MkgameZ3dsOptions frames_of(u64 size) {
    MkgameZ3dsOptions o;
    o.frame_size = size;
    return o;
}

// Where the parts of a compressed file's seek table lie.
struct SeekTable {
    // Byte offsets from the start of the file; frame_header is where the skippable frame that
    // wraps the table begins.
    size_t footer, entries, frame_header;
    u32 count, entry_bytes;
};
// Works backwards from the file's end, where a 9-byte footer holds the frame count (4 bytes), a
// descriptor byte and a 4-byte magic. Descriptor bit 7 means each entry also carries a checksum,
// making it 12 bytes instead of 8. With 4 frames and no checksums the entries start 32 bytes
// before the footer and the skippable header 40 bytes before it. Nothing is validated, so pass an
// undamaged file.
SeekTable seek_table(const Bytes& z) {
    SeekTable t;
    t.footer = z.size() - 9;
    t.count = mkgame_get32(z, t.footer);
    t.entry_bytes = (z[t.footer + 4] & 0x80) ? 12 : 8;
    t.entries = t.footer - size_t(t.count) * t.entry_bytes;
    t.frame_header = t.entries - 8;
    return t;
}

// The file is null when the open was refused; otherwise the test that receives it has to call
// dump_close.
struct Opened {
    GameFile* file = nullptr;
    std::string err;
};
// The capture ends before returning because gtest allows one stderr capture at a time; calling
// this inside another capture would abort the test.
Opened open_captured(const std::string& path) {
    testing::internal::CaptureStderr();
    Opened o;
    o.file = dump_open(path.c_str());
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// The complete line with its newline, so a comparison also shows that nothing else was printed.
// The path has to be spelled exactly as it was given to dump_open.
std::string damaged_line(const std::string& path) {
    return "dump: " + path + " is a compressed game file (Z3DS) that cannot be read: damaged?\n";
}

}  // namespace

TEST(GameFile, PlainReadsAndTheEndOfTheFile) {
    std::string dir = mkgame_test_folder("dump-plain");
    Bytes data = mkgame_pattern(5000, 1);
    std::string path = mkgame_put(dir, "game.cci", data);
    GameFile* f = dump_open(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(dump_is_compressed(f));
    EXPECT_EQ(dump_size(f), 5000u);
    EXPECT_EQ(dump_cache_capacity(f), 0);

    Bytes got(100, 0xEE);
    // 4900 + 100 is exactly 5000, the last range that still fits.
    ASSERT_EQ(dump_read(f, 4900, got.data(), 100), 0);
    EXPECT_EQ(got, Bytes(data.begin() + 4900, data.end()));
    EXPECT_STREQ(dump_error(), "");

    // The 0xEE filler shows that a refused read leaves the destination alone instead of copying
    // the 100 bytes that do exist.
    Bytes untouched(101, 0xEE);
    EXPECT_EQ(dump_read(f, 4900, untouched.data(), 101), -1);
    EXPECT_STREQ(dump_error(), "101 bytes at 4900 are past the game file's end");
    EXPECT_EQ(untouched, Bytes(101, 0xEE));
    // Even a read of no bytes fails when it starts beyond the end; starting exactly at the end, as
    // below with 5000, succeeds.
    EXPECT_EQ(dump_read(f, 5001, untouched.data(), 0), -1);
    EXPECT_STREQ(dump_error(), "0 bytes at 5001 are past the game file's end");
    // Offset plus length wraps around to 1 here, so a range check that simply added the two would
    // let this through.
    EXPECT_EQ(dump_read(f, ~0ull, untouched.data(), 2), -1);
    EXPECT_STREQ(dump_error(), "2 bytes at 18446744073709551615 are past the game file's end");

    // A zero-length read needs no destination, and its success clears the text left by the failure
    // before it.
    EXPECT_EQ(dump_read(f, 5000, nullptr, 0), 0);
    EXPECT_STREQ(dump_error(), "");
    // A null file is reported like a file with no bytes rather than being dereferenced.
    EXPECT_EQ(dump_read(nullptr, 0, got.data(), 4), -1);
    EXPECT_STREQ(dump_error(), "4 bytes at 0 are past the game file's end");
    dump_close(f);
    dump_close(nullptr);
}

// The size is taken at open, so after the shrink a read can pass the range check and still run out
// of bytes. The error then tells how many arrived: the read starts 10 bytes before the new end and
// asks for 64.
TEST(GameFile, AFileThatShrankAfterOpeningSaysWhereItEnded) {
    std::string dir = mkgame_test_folder("dump-shrank");
    std::string path = mkgame_put(dir, "game.cci", mkgame_pattern(0x10000, 2));
    GameFile* f = dump_open(path.c_str());
    ASSERT_NE(f, nullptr);
    std::filesystem::resize_file(path, 0x8000);
    Bytes got(64);
    EXPECT_EQ(dump_read(f, 0x8000 - 10, got.data(), 64), -1);
    EXPECT_STREQ(dump_error(), "the file ended after 10 of 64 bytes");
    // Reading from the start again shows that the short read left no lasting end-of-file or error
    // state behind.
    EXPECT_EQ(dump_read(f, 0, got.data(), 64), 0) << "the stream stays usable";
    dump_close(f);
}

// Files shorter than the four-byte magic cannot be told to be compressed, so they open as plain
// files, the empty one included. The magic alone is enough to be treated as compressed, and is
// then refused for lacking the rest.
TEST(GameFile, SmallFilesMissingPathsAndFolders) {
    std::string dir = mkgame_test_folder("dump-small");
    for (const char* text : {"", "Z", "Z3D", "abc"}) {
        std::string path = mkgame_put(dir, "small.bin", Bytes(text, text + std::strlen(text)));
        GameFile* f = dump_open(path.c_str());
        ASSERT_NE(f, nullptr) << text;
        EXPECT_FALSE(dump_is_compressed(f));
        EXPECT_EQ(dump_size(f), std::strlen(text));
        dump_close(f);
    }
    EXPECT_EQ(dump_open((dir + "/none.cci").c_str()), nullptr);
    EXPECT_EQ(dump_open(dir.c_str()), nullptr);
    EXPECT_EQ(dump_open(nullptr), nullptr);

    std::string magic_only = mkgame_put(dir, "z.zcci", Bytes{'Z', '3', 'D', 'S'});
    Opened o = open_captured(magic_only);
    EXPECT_EQ(o.file, nullptr);
    EXPECT_EQ(o.err, damaged_line(magic_only));
}

// Compares a compressed file with its source in one full read and in 300 scattered ones, with and
// without checksums in the seek table. 300000 bytes in frames of 65536 make 5 frames, the last one
// partly filled.
TEST(GameFile, CompressedReadsMatchThePlainBytes) {
    std::string dir = mkgame_test_folder("dump-z3ds");
    Bytes data = mkgame_pattern(300000, 3);
    for (int i = 0; i < 100000; i++) data[100000 + i] = u8(i / 1000);  // some of it compressible
    for (bool checksums : {false, true}) {
        MkgameZ3dsOptions o = frames_of(0x10000);
        o.checksums = checksums;
        // Nonzero metadata makes the reader take its length into account when it locates the
        // frames.
        o.metadata_bytes = 13;
        Bytes z = z3ds_of(data, o);
        std::string path = mkgame_put(dir, "game.zcci", z);
        Opened opened = open_captured(path);
        GameFile* f = opened.file;
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(opened.err, "dump: compressed (Z3DS), 5 frames, " + std::to_string(z.size()) + " bytes as 300000\n");
        EXPECT_TRUE(dump_is_compressed(f));
        EXPECT_EQ(dump_size(f), data.size());
        EXPECT_EQ(dump_cache_capacity(f), 16);
        Bytes all(data.size());
        ASSERT_EQ(dump_read(f, 0, all.data(), all.size()), 0) << dump_error();
        EXPECT_EQ(all, data);
        // A fixed generator gives the same offsets and lengths on each run, so a failure can be
        // repeated. Lengths go up to 69999, more than a frame, so a read may touch three frames;
        // the clamp below keeps it inside the file.
        u32 x = 7;
        for (int i = 0; i < 300; i++) {
            x = x * 1103515245 + 12345;
            u64 at = x % data.size();
            size_t n = (x >> 8) % 70000;
            if (n > data.size() - at) n = data.size() - at;
            Bytes got(n);
            ASSERT_EQ(dump_read(f, at, got.data(), n), 0) << dump_error();
            ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + i64(at))) << at << "+" << n;
        }
        Bytes past(2);
        EXPECT_EQ(dump_read(f, data.size() - 1, past.data(), 2), -1);
        EXPECT_STREQ(dump_error(), "2 bytes at 299999 are past the game file's end");
        dump_close(f);
    }
}

// Each case damages a fresh copy of one good file and expects a null result plus the same single
// line on stderr. The 50000 bytes make three frames of 16384 and one of 848, which the two ASSERTs
// on the table confirm before the offsets are relied on.
TEST(GameFile, DamagedCompressedFilesAreRefusedWhole) {
    std::string dir = mkgame_test_folder("dump-damaged");
    Bytes data = mkgame_pattern(50000, 4);
    const Bytes good = z3ds_of(data, frames_of(0x4000));
    const SeekTable t = seek_table(good);
    ASSERT_EQ(t.count, 4u);
    ASSERT_EQ(t.entry_bytes, 8u);
    struct Case {
        const char* name;
        // Receives the table of the undamaged file, whose offsets hold for the copy until the case
        // changes it. As an example, the true skippable length is 4 * 8 entry bytes plus the
        // 9-byte footer, 41, so the case that writes 40 is one short.
        void (*damage)(Bytes& z, const SeekTable& t);
    } cases[] = {
        {"version 2", [](Bytes& z, const SeekTable&) { z[8] = 2; }},
        {"version 0", [](Bytes& z, const SeekTable&) { z[8] = 0; }},
        {"descriptor bit 2", [](Bytes& z, const SeekTable& t) { z[t.footer + 4] |= 0x04; }},
        {"descriptor bit 6", [](Bytes& z, const SeekTable& t) { z[t.footer + 4] |= 0x40; }},
        {"footer magic", [](Bytes& z, const SeekTable& t) { z[t.footer + 8] ^= 1; }},
        {"zero frames", [](Bytes& z, const SeekTable& t) { mkgame_put32(z, t.footer, 0); }},
        {"too many frames", [](Bytes& z, const SeekTable& t) { mkgame_put32(z, t.footer, 0x8000001); }},
        {"a table longer than the file", [](Bytes& z, const SeekTable& t) { mkgame_put32(z, t.footer, 0x7FFFFFF); }},
        {"a frame more than written", [](Bytes& z, const SeekTable& t) { mkgame_put32(z, t.footer, 5); }},
        {"skippable magic", [](Bytes& z, const SeekTable& t) { z[t.frame_header] ^= 0x10; }},
        {"skippable length", [](Bytes& z, const SeekTable& t) { mkgame_put32(z, t.frame_header + 4, 4 * 8 + 8); }},
        {"totals above the header's size", [](Bytes& z, const SeekTable&) { mkgame_put64(z, 24, 50001); }},
        {"totals below the header's size", [](Bytes& z, const SeekTable&) { mkgame_put64(z, 24, 49999); }},
        {"a compressed size of 0", [](Bytes& z, const SeekTable& t) { mkgame_put32(z, t.entries + 8, 0); }},
        {"a frame above 1 GiB",
         [](Bytes& z, const SeekTable& t) {
             // An entry is the compressed size followed by the decompressed size, so offset 4 is
             // frame 0's decompressed size.
             mkgame_put32(z, t.entries + 4, 0x40000001);
             // The header's total is raised to match, with frame 0's 0x4000 swapped for the new
             // size. Without this the file would be refused for its totals and the frame limit
             // would go untested.
             mkgame_put64(z, 24, 0x40000001ull + 50000 - 0x4000);
         }},
        {"frames reaching into the seek table",
         [](Bytes& z, const SeekTable& t) { mkgame_put32(z, t.entries + 24, mkgame_get32(z, t.entries + 24) + 1); }},
        {"metadata past the frames", [](Bytes& z, const SeekTable&) { mkgame_put32(z, 12, u32(z.size())); }},
        {"cut to the header", [](Bytes& z, const SeekTable&) { z.resize(40); }},
        {"cut inside the footer", [](Bytes& z, const SeekTable&) { z.resize(z.size() - 1); }},
    };
    for (const Case& c : cases) {
        Bytes z = good;
        c.damage(z, t);
        std::string path = mkgame_put(dir, "damaged.zcci", z);
        Opened o = open_captured(path);
        EXPECT_EQ(o.file, nullptr) << c.name;
        EXPECT_EQ(o.err, damaged_line(path)) << c.name;
        // Does nothing after a refusal, but releases the file if a damaged one was opened after
        // all.
        dump_close(o.file);
    }
    // The control: the same bytes without damage open, so the refusals above come from the damage
    // and not from the way the file was built.
    std::string path = mkgame_put(dir, "good.zcci", good);
    Opened o = open_captured(path);
    EXPECT_NE(o.file, nullptr) << "the undamaged file opens";
    dump_close(o.file);
}

// The expected capacities fit 8 MiB divided by the largest frame, held between 1 and 16. Frames of
// 64 KiB would give 128 and are cut to 16, 4 MiB gives 2, and 9 MiB would give 0 but is raised to
// 1.
TEST(GameFile, CacheCapacityFollowsTheLargestFrame) {
    std::string dir = mkgame_test_folder("dump-capacity");
    struct Case {
        u64 data_bytes, frame_bytes;
        int capacity;
    } cases[] = {
        {0x20000, 0x10000, 16},   // 64 KiB frames
        {0x400000, 0x100000, 8},  // 1 MiB
        {0x800000, 0x400000, 2},  // 4 MiB
        {0x900000, 0x900000, 1},  // 9 MiB
        {0x1000, 0x1000, 16},
    };
    for (const Case& c : cases) {
        std::string path = mkgame_put(dir, "game.zcci", z3ds_of(Bytes(c.data_bytes, 0x5A), frames_of(c.frame_bytes)));
        Opened o = open_captured(path);
        ASSERT_NE(o.file, nullptr);
        EXPECT_EQ(dump_cache_capacity(o.file), c.capacity) << c.frame_bytes;
        dump_close(o.file);
    }
}

TEST(GameFile, PiecesOfFramesAreCachedAndTheLeastRecentlyUsedGoes) {
    std::string dir = mkgame_test_folder("dump-lru");
    // Frames of 4 MiB give two cache entries, frames of 5 MiB one.
    for (u64 frame : {0x400000ull, 0x500000ull}) {
        Bytes data(frame * 3, 0);
        // A different marker in each frame, so that a byte served from the wrong cache entry is
        // noticed.
        for (int i = 0; i < 3; i++) data[frame * u64(i) + 10] = u8(0xA0 + i);
        std::string path = mkgame_put(dir, "game.zcci", z3ds_of(data, frames_of(frame)));
        Opened o = open_captured(path);
        GameFile* f = o.file;
        ASSERT_NE(f, nullptr);
        u8 b = 0;
        // Reads one byte of frame i and returns the running count of decompressions. A count that
        // did not move since the last call means the frame came from the cache.
        auto piece = [&](int i) {
            EXPECT_EQ(dump_read(f, frame * u64(i) + 10, &b, 1), 0) << dump_error();
            EXPECT_EQ(b, 0xA0 + i);
            return dump_frames_decompressed(f);
        };
        if (frame == 0x400000) {
            ASSERT_EQ(dump_cache_capacity(f), 2);
            EXPECT_EQ(piece(0), 1u);
            EXPECT_EQ(piece(1), 2u);
            // Besides being a hit, this makes frame 0 the more recently used one, which decides
            // that frame 1 is dropped next. Eviction by age of loading would drop frame 0 instead,
            // and the counts below would differ.
            EXPECT_EQ(piece(0), 2u) << "A stays cached";
            EXPECT_EQ(piece(2), 3u) << "C takes B's entry, B being the least recently used";
            EXPECT_EQ(piece(0), 3u);
            EXPECT_EQ(piece(1), 4u);
        } else {
            ASSERT_EQ(dump_cache_capacity(f), 1);
            EXPECT_EQ(piece(0), 1u);
            EXPECT_EQ(piece(1), 2u);
            EXPECT_EQ(piece(0), 3u) << "one entry: A was replaced by B";
        }
        dump_close(f);
    }
}

// Tells apart the two ways a frame is delivered: a partly wanted frame is decompressed into the
// cache, while a wholly wanted one goes directly to the destination and is not kept. The
// decompression counter shows which way was taken.
TEST(GameFile, AReadOverThreeFramesDecompressesTheMiddleOneStraight) {
    std::string dir = mkgame_test_folder("dump-span");
    Bytes data = mkgame_pattern(3 * 0x10000, 5);
    std::string path = mkgame_put(dir, "game.zcci", z3ds_of(data, frames_of(0x10000)));
    Opened o = open_captured(path);
    GameFile* f = o.file;
    ASSERT_NE(f, nullptr);
    // From 0xF000, 0x12000 bytes reach to 0x21000: the last 0x1000 of frame 0, the whole of frame
    // 1 and the first 0x1000 of frame 2.
    Bytes got(0x10000 + 0x2000);
    ASSERT_EQ(dump_read(f, 0xF000, got.data(), got.size()), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 0xF000));
    EXPECT_EQ(dump_frames_decompressed(f), 3u);
    u8 b;
    ASSERT_EQ(dump_read(f, 0x10, &b, 1), 0);
    ASSERT_EQ(dump_read(f, 0x20010, &b, 1), 0);
    EXPECT_EQ(dump_frames_decompressed(f), 3u) << "the first and the third frame were cached";
    ASSERT_EQ(dump_read(f, 0x10010, &b, 1), 0);
    EXPECT_EQ(b, data[0x10010]);
    EXPECT_EQ(dump_frames_decompressed(f), 4u) << "the middle frame was not";
    Bytes whole(0x10000);
    ASSERT_EQ(dump_read(f, 0x20000, whole.data(), whole.size()), 0);
    EXPECT_EQ(dump_frames_decompressed(f), 5u) << "a whole frame bypasses the cache even when it is cached";
    dump_close(f);
}

// Empty frames share their start offset with the frame after them, so finding a frame by offset is
// ambiguous unless they are skipped. The six frames here start at 0, 1000, 1000, 1000, 2000 and
// 2000.
TEST(GameFile, EmptyFramesAreSteppedOver) {
    std::string dir = mkgame_test_folder("dump-empty-frames");
    Bytes data = mkgame_pattern(3000, 6);
    MkgameZ3dsOptions o;
    o.frame_sizes = {1000, 0, 0, 1000, 0, 1000};
    Bytes z = z3ds_of(data, o);
    // Makes sure the writer kept the empty frames; had it dropped them, the rest would pass
    // without testing anything.
    ASSERT_EQ(seek_table(z).count, 6u);
    std::string path = mkgame_put(dir, "game.zcci", z);
    Opened opened = open_captured(path);
    ASSERT_NE(opened.file, nullptr);
    Bytes got(2500);
    // 400 to 2900 takes 600 bytes of frame 0, all 1000 of frame 3 and 900 of frame 5, crossing
    // both groups of empty frames.
    ASSERT_EQ(dump_read(opened.file, 400, got.data(), got.size()), 0) << dump_error();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 400));
    u8 b;
    // Offset 2000 is the start of both the empty frame 4 and frame 5, and the byte has to come
    // from the latter.
    ASSERT_EQ(dump_read(opened.file, 2000, &b, 1), 0);
    EXPECT_EQ(b, data[2000]);
    dump_close(opened.file);
}

// Opening checks the seek table but does not decompress the frames, so bad frame contents surface
// at the first read that needs them. Other frames of the same file stay readable.
TEST(GameFile, AFrameThatDoesNotDecompressFailsOnlyItsReads) {
    std::string dir = mkgame_test_folder("dump-bad-frame");
    Bytes data = mkgame_pattern(3 * 0x1000, 7);
    Bytes z = z3ds_of(data, frames_of(0x1000));
    SeekTable t = seek_table(z);
    // The frames begin right after the 0x20-byte header, as there is no metadata here, so frame 1
    // lies one compressed size of frame 0 further on.
    size_t frame1 = 0x20 + mkgame_get32(z, t.entries);
    // A frame whose bytes are spoilt.
    Bytes spoilt = z;
    // Changes the first byte of the zstd frame's magic number. The error expected below ends in
    // zstd's own message and so depends on the library's wording.
    spoilt[frame1] ^= 0xFF;
    std::string path = mkgame_put(dir, "spoilt.zcci", spoilt);
    Opened o = open_captured(path);
    ASSERT_NE(o.file, nullptr);
    u8 b;
    EXPECT_EQ(dump_read(o.file, 0x1000 + 5, &b, 1), -1);
    EXPECT_STREQ(dump_error(), "compressed frame 1 of 3 did not decompress: Unknown frame descriptor");
    EXPECT_EQ(dump_read(o.file, 0x1000 + 5, &b, 1), -1) << "tried again, fails again";
    // Both failed attempts count, which also shows that the failure was not remembered as a cached
    // frame.
    EXPECT_EQ(dump_frames_decompressed(o.file), 2u);
    EXPECT_EQ(dump_read(o.file, 0x2000 + 5, &b, 1), 0);
    EXPECT_EQ(b, data[0x2005]);
    dump_close(o.file);

    // Sizes in the seek table that disagree with the frames themselves.
    Bytes lying = z;
    // Frame 0 claims one byte too many and frame 1 one too few. 0x1001 + 0x0FFF is still 0x2000,
    // so the totals agree with the header and the file opens.
    mkgame_put32(lying, t.entries + 4, 0x1001);
    mkgame_put32(lying, t.entries + 12, 0x0FFF);
    path = mkgame_put(dir, "lying.zcci", lying);
    o = open_captured(path);
    ASSERT_NE(o.file, nullptr);
    EXPECT_EQ(dump_read(o.file, 5, &b, 1), -1);
    EXPECT_STREQ(dump_error(), "compressed frame 0 of 3 gave 4096 bytes, not 4097");
    // By the altered table frame 1 starts at 0x1001 and has room for 4095 bytes, while it really
    // holds 4096. Frame 2 still starts at 0x2000, so the read after this one succeeds.
    EXPECT_EQ(dump_read(o.file, 0x1001 + 5, &b, 1), -1);
    EXPECT_STREQ(dump_error(), "compressed frame 1 of 3 did not decompress: Destination buffer is too small");
    EXPECT_EQ(dump_read(o.file, 0x2005, &b, 1), 0);
    dump_close(o.file);
}

// Four threads read the same open file at once, while the main thread holds an error text from
// before they started. Neither side may see the other's text.
TEST(GameFile, EachThreadHasItsOwnErrorAndReadsMayOverlap) {
    std::string dir = mkgame_test_folder("dump-threads");
    Bytes data = mkgame_pattern(0x40000, 8);
    std::string path = mkgame_put(dir, "game.zcci", z3ds_of(data, frames_of(0x3000)));
    Opened o = open_captured(path);
    ASSERT_NE(o.file, nullptr);
    u8 b;
    // Fails on purpose to leave a text in this thread, which is compared again after the workers
    // are done.
    ASSERT_EQ(dump_read(o.file, data.size(), &b, 1), -1);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++) {
        threads.emplace_back([&, k] {
            u32 x = u32(k + 1);
            // 0x5000 bytes over frames of 0x3000 touch two or three frames, so the threads compete
            // for cache entries and also take the path for whole frames.
            Bytes got(0x5000);
            for (int i = 0; i < 200; i++) {
                x = x * 1103515245 + 12345;
                u64 at = x % (data.size() - got.size());
                // A nonempty error text after a successful read counts as bad too. Results go into
                // an atomic counter that the main thread checks after joining the workers.
                if (dump_read(o.file, at, got.data(), got.size()) != 0 || *dump_error() ||
                    !std::equal(got.begin(), got.end(), data.begin() + i64(at))) {
                    bad++;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_STREQ(dump_error(), "1 bytes at 262144 are past the game file's end") << "this thread's text stayed";
    dump_close(o.file);
}

// dump_current has to become null when its file is closed, or it would point at a closed file.
// Closing another handle, even one on the same path, must leave it alone.
TEST(GameFile, ClosingTheCurrentFileForgetsIt) {
    std::string dir = mkgame_test_folder("dump-current");
    std::string path = mkgame_put(dir, "game.cci", mkgame_pattern(600, 9));
    GameFile* a = dump_open(path.c_str());
    GameFile* b = dump_open(path.c_str());
    dump_current = a;
    dump_close(b);
    EXPECT_EQ(dump_current, a);
    dump_close(a);
    EXPECT_EQ(dump_current, nullptr);
}

namespace {

// The defaults are values a successful search does not give, so an output that was never written
// shows up in the comparisons.
struct Found {
    int result = 0;
    u64 offset = ~0ull;
    int unencrypted = -1;
    u8 header[512] = {};
    std::string error;
};

// The capture only keeps the line printed for compressed files out of the test output. The error
// text is copied before the file is closed, so the result stands on its own.
Found find_in(const std::string& path) {
    Found r;
    testing::internal::CaptureStderr();
    GameFile* f = dump_open(path.c_str());
    testing::internal::GetCapturedStderr();
    if (!f) {
        // Distinct from the -1 of a failed search, so a test that expects -1 does not pass because
        // the file could not be opened.
        r.result = -2;
        return r;
    }
    r.result = dump_find_ncch(f, r.header, &r.offset, &r.unencrypted);
    r.error = dump_error();
    dump_close(f);
    return r;
}

}  // namespace

// The answer about encryption has to follow the contents, not the header's flag alone, as the
// third case shows: flagged as encrypted, yet reported as decrypted. In a cartridge image the NCCH
// is at 0x4000, a bare one is at 0.
TEST(GameFile, FindsTheNcchAndTellsWhetherItIsDecrypted) {
    std::string dir = mkgame_test_folder("dump-ncch");
    Bytes code = mkgame_pattern(0x3000, 10);
    struct Case {
        const char* name;
        bool ncsd, crypto_flag, encrypted;
        u64 offset;
        int unencrypted;
    } cases[] = {
        {"cartridge image", true, false, false, 0x4000, 1},
        {"bare NCCH", false, false, false, 0, 1},
        {"decrypted though the flag says encrypted", true, true, false, 0x4000, 1},
        {"encrypted", true, false, true, 0x4000, 0},
        {"encrypted NCCH", false, false, true, 0, 0},
    };
    for (const Case& c : cases) {
        MkgameOptions o;
        o.ncsd = c.ncsd;
        o.crypto_flag = c.crypto_flag;
        o.encrypted = c.encrypted;
        o.title_id = mkgame_title_europe;
        Bytes game = mkgame_game_of_code(code, o);
        // Offsets count decompressed bytes, so both forms of the game must give the same results.
        // With frames of 0x2000 the NCCH at 0x4000 is in the third frame.
        for (bool compressed : {false, true}) {
            std::string path = mkgame_put(dir, "game", compressed ? z3ds_of(game, frames_of(0x2000)) : game);
            Found r = find_in(path);
            ASSERT_EQ(r.result, 0) << c.name << " " << r.error;
            EXPECT_EQ(r.offset, c.offset) << c.name;
            EXPECT_EQ(r.unencrypted, c.unencrypted) << c.name;
            EXPECT_EQ(std::memcmp(r.header + 0x100, "NCCH", 4), 0);
            u64 program = 0;
            // The program id is stored little-endian at 0x118, lowest byte first.
            for (int i = 0; i < 8; i++) program |= u64(r.header[0x118 + i]) << (8 * i);
            EXPECT_EQ(program, mkgame_title_europe);
        }
    }
}

// Separates two kinds of failure that both return -1: a read past the end leaves an error text,
// while bytes that were read but hold no NCCH leave it empty.
TEST(GameFile, NcchFailures) {
    std::string dir = mkgame_test_folder("dump-ncch-bad");
    MkgameOptions o;
    Bytes game = mkgame_game_of_code(mkgame_pattern(0x1000, 11), o);

    Found r = find_in(mkgame_put(dir, "short", Bytes(game.begin(), game.begin() + 511)));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, "512 bytes at 0 are past the game file's end");

    Bytes far = game;
    // The partition offset is stored in units of 512 bytes, so this points exactly at the file's
    // end, where not one header byte is left.
    mkgame_put32(far, 0x120, u32(game.size() / 512));  // partition 0 at the file's end
    r = find_in(mkgame_put(dir, "far", far));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, "512 bytes at " + std::to_string(game.size()) + " are past the game file's end");

    Bytes not_ncch = game;
    not_ncch[0x4000 + 0x100] = 'X';
    r = find_in(mkgame_put(dir, "not-ncch", not_ncch));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, "");
    r = find_in(mkgame_put(dir, "zeros", Bytes(4096, 0)));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, "");

    // With NoCrypto set the extended header is not read, so a file that ends
    // at the NCCH header still passes; without it the missing extended
    // header is past the end.
    Bytes header_only(game.begin(), game.begin() + 0x4200);
    r = find_in(mkgame_put(dir, "header-only", header_only));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.unencrypted, 1);
    // Clears the NoCrypto bit. The reader now has to examine the extended header, 1024 bytes at
    // 0x4200 = 16896, which is the range named in the expected error.
    header_only[0x4000 + 0x18F] &= u8(~0x04);
    r = find_in(mkgame_put(dir, "header-only-crypto", header_only));
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, "1024 bytes at 16896 are past the game file's end");
}

// A title id must match exactly: the one ending in 7D01 differs from the USA id by 1 and is
// unknown. Known regions are also turned back into their title, so the two lookups cannot drift
// apart.
TEST(GameFile, ReleasesOfTitleIds) {
    struct Case {
        u64 title;
        int region;
        const char* name;
    } cases[] = {
        {0x00040000000B7D00ull, 0, "USA"}, {0x00040000000B7E00ull, 1, "Europe"}, {0x00040000000B7C00ull, 2, "Japan"},
        {0x00040000000B7F00ull, -1, "?"},  {0x00040000000B7D01ull, -1, "?"},     {0, -1, "?"},
    };
    for (const Case& c : cases) {
        int region = dump_region_of_title(c.title);
        EXPECT_EQ(region, c.region) << std::hex << c.title;
        EXPECT_STREQ(dump_region_name(region), c.name);
        if (region >= 0) {
            EXPECT_EQ(dump_region_title(region), c.title);
        }
    }
    // Regions outside 0 to 2 give title 0 and the name "?". That includes the -1 returned for
    // unknown titles, so a caller may pass that result straight on.
    EXPECT_EQ(dump_region_title(3), 0u);
    EXPECT_EQ(dump_region_title(-1), 0u);
    EXPECT_STREQ(dump_region_name(3), "?");
}

// One capture spans both a file that opens and one that is refused, since the ordinary open prints
// a line in either case. The file opened quietly must still read like any other.
TEST(GameFile, AQuietOpenSaysNothing) {
    std::string dir = mkgame_test_folder("dump-quiet");
    Bytes data = mkgame_pattern(50000, 6);
    Bytes good = z3ds_of(data, frames_of(0x4000));
    std::string path = mkgame_put(dir, "game.zcci", good);
    Bytes bad = good;
    // The same version byte as in the damage test, where this change makes dump_open print its
    // refusal.
    bad[8] = 2;
    std::string bad_path = mkgame_put(dir, "bad.zcci", bad);
    testing::internal::CaptureStderr();
    GameFile* f = dump_open_quiet(path.c_str());
    GameFile* g = dump_open_quiet(bad_path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g, nullptr);
    EXPECT_TRUE(dump_is_compressed(f));
    u8 b[16];
    // 40000 lies in the third frame (32768 to 49151), so the read has to go through the seek table
    // and decompress.
    EXPECT_EQ(dump_read(f, 40000, b, sizeof b), 0);
    EXPECT_EQ(0, std::memcmp(b, data.data() + 40000, sizeof b));
    dump_close(f);
}
