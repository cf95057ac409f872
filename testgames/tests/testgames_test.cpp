// The built test games: their game files hold the code the ELF holds, and
// the same code run under qemu-arm reports what zlib computes.
#include "testgames/testgames.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "checksum_input.h"
#include "core/code_lz.h"
#include "guest/gamefile/dump.h"
#include "parse.h"
#include "testgames/mkgame/fixture.h"

namespace {

std::string game_path(const std::string& name) {
    return std::string(TDW_TESTGAMES_DIR) + "/" + name;
}

// GTEST_SKIP returns from the function it is expanded in, so this has to stand in the test body
// itself; inside a helper it would end only the helper and the test would run on.
#define NEED_GAMES() \
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games"

// bytes is the part stored in the file, memory_bytes the size once loaded; memory past the stored
// bytes starts as zeros, which is how an ELF describes BSS.
struct Segment {
    u32 address, flags;
    Bytes bytes;
    u32 memory_bytes;
};

// The loadable segments of an ELF, read straight from its program headers.
std::vector<Segment> elf_segments(const Bytes& elf, u32* entry) {
    std::vector<Segment> out;
    *entry = le32(elf, 0x18);
    u32 table = le32(elf, 0x1C);
    for (u32 i = 0; i < le16(elf, 0x2C); i++) {
        size_t at = table + i * size_t(le16(elf, 0x2A));
        // Type 1 is a loadable segment. Those that take no memory are dropped too, so the first
        // element returned really occupies addresses.
        if (le32(elf, at) != 1 || le32(elf, at + 0x14) == 0) continue;
        // slice gives an empty vector when the range leaves the file, whereas the header reads
        // through le32 throw.
        out.push_back({le32(elf, at + 8), le32(elf, at + 0x18), slice(elf, le32(elf, at + 4), le32(elf, at + 0x10)),
                       le32(elf, at + 0x14)});
    }
    return out;
}

// The value of a symbol in the ELF's symbol table, or ~0.
u32 elf_symbol(const Bytes& elf, const std::string& name) {
    u32 sections = le32(elf, 0x20);
    u16 size = le16(elf, 0x2E), count = le16(elf, 0x30);
    for (u16 i = 0; i < count; i++) {
        size_t s = sections + size_t(i) * size;
        if (le32(elf, s + 4) != 2) continue;  // the symbol table
        // The symbol table's link field is the section index of its string table, whose file
        // offset is then read from that section's own header.
        size_t strings = sections + size_t(le32(elf, s + 0x18)) * size;
        u32 names = le32(elf, strings + 0x10);
        for (u32 at = le32(elf, s + 0x10); at < le32(elf, s + 0x10) + le32(elf, s + 0x14); at += 16) {
            // One byte more than the name is read so that a longer name with the same start does
            // not match: looking for "main", the entry "main_loop" yields "main_", while "main" is
            // cut at its terminator.
            if (text(elf, names + le32(elf, at), name.size() + 1) == name) return le32(elf, at + 4);
        }
    }
    return ~0u;
}

struct RunResult {
    int rc = -1;
    std::string out;
};

RunResult run_qemu(const std::string& elf) {
    std::string dir = mkgame_test_folder("qemu");
    std::string cmd = std::string(TDW_QEMU_ARM) + " -cpu arm1176 '" + elf + "' >'" + dir + "/out.txt'";
    RunResult r;
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so it has to be unpacked; -1 stands
    // for a command that did not exit normally.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Bytes out;
    mkgame_read_file(dir + "/out.txt", &out);
    r.out.assign(out.begin(), out.end());
    return r;
}

std::string checksum_line() {
    Bytes bytes(checksum_bytes);
    u32 seed = checksum_seed;
    for (u8& b : bytes) {
        // The u32 product wraps modulo 2^32, and the byte comes from bits 16 to 23: a seed of 1
        // becomes 0x41C67EA6 and gives 0xC6. The sums agree only if the game generates the same
        // sequence.
        seed = seed * 1103515245u + 12345u;
        b = u8(seed >> 16);
    }
    // The terminating zero is left out of the sum, which needs checksum_text to be an array, not a
    // pointer.
    uLong text_crc = crc32(0, reinterpret_cast<const Bytef*>(checksum_text), sizeof checksum_text - 1);
    uLong bytes_crc = crc32(0, bytes.data(), uInt(bytes.size()));
    char line[64];
    std::snprintf(line, sizeof line, "checksum crc32 %08lx %08lx\n", text_crc, bytes_crc);
    return line;
}

}  // namespace

TEST(TestGames, EachGameFileHoldsTheCodeOfItsElf) {
    NEED_GAMES();
    struct Game {
        const char* name;
        u64 title;
    } games[] = {{"returns", mkgame_title_usa},
                 {"checksum", mkgame_title_usa},
                 {"checksum-thumb", mkgame_title_europe},
                 {"services", mkgame_title_japan}};
    for (const Game& g : games) {
        Bytes elf;
        ASSERT_TRUE(mkgame_read_file(game_path(std::string(g.name) + ".elf"), &elf)) << g.name;
        u32 entry = 0;
        std::vector<Segment> segments = elf_segments(elf, &entry);
        ASSERT_EQ(entry, 0x100000u) << g.name;
        ASSERT_FALSE(segments.empty());
        for (const char* form : {".cci", ".cxi", ".zcci"}) {
            SCOPED_TRACE(std::string(g.name) + form);
            testing::internal::CaptureStderr();
            GameFile* f = dump_open(game_path(std::string(g.name) + form).c_str());
            // The capture ends before the assertion below, since a failed ASSERT returns at once
            // and would leave stderr captured.
            testing::internal::GetCapturedStderr();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(dump_is_compressed(f), std::strcmp(form, ".zcci") == 0);
            u8 raw_header[512];
            u64 ncch = 0;
            int decrypted = 0;
            ASSERT_EQ(dump_find_ncch(f, raw_header, &ncch, &decrypted), 0);
            // A .cxi begins with the NCCH itself; the other two forms carry it at 0x4000, and the
            // compressed one reports the same uncompressed offset.
            EXPECT_EQ(ncch, std::strcmp(form, ".cxi") == 0 ? 0u : 0x4000u);
            EXPECT_EQ(decrypted, 1);
            Bytes header(raw_header, raw_header + 512);
            EXPECT_EQ(le64(header, 0x118), g.title);

            Bytes exheader(0x400), exefs(0x200);
            ASSERT_EQ(dump_read(f, ncch + 0x200, exheader.data(), exheader.size()), 0);
            EXPECT_EQ(le32(exheader, 0x10), 0x100000u);
            EXPECT_EQ(exheader[0x0D] & 1, std::strcmp(form, ".zcci") == 0 ? 1 : 0);
            // The header stores the ExeFS offset in units of 0x200 bytes, so a value of 5 means
            // 0xA00 bytes past the NCCH's start.
            ASSERT_EQ(dump_read(f, ncch + u64(le32(header, 0x1A0)) * 0x200, exefs.data(), exefs.size()), 0);
            ASSERT_EQ(text(exefs, 0, 8), ".code");
            Bytes code(le32(exefs, 12));
            // File offsets in the ExeFS count from the end of its 0x200-byte header, hence the
            // extra 0x200.
            ASSERT_EQ(dump_read(f, ncch + u64(le32(header, 0x1A0)) * 0x200 + 0x200 + le32(exefs, 8), code.data(),
                                code.size()),
                      0);
            dump_close(f);
            if (exheader[0x0D] & 1) {
                size_t n = 0;
                // The last word of compressed code is how much it grows: 0x900 stored bytes ending
                // in 0x700 need a buffer of 0x1000. Decompression runs in place, so the buffer is
                // enlarged first, and the stored size is taken from the ExeFS header again.
                code.resize(code.size() + le32(code, code.size() - 4));
                ASSERT_EQ(code_lz_decompress(code.data(), le32(exefs, 12), code.size(), &n), 0);
                ASSERT_EQ(n, code.size());
            }

            // Every segment's bytes at its place, nothing else but zeros.
            Bytes expected(code.size(), 0);
            for (const Segment& s : segments) {
                // Guards the copy below. An address under 0x100000 fails as well, because the u32
                // subtraction wraps: 0xFF000 becomes 0xFFFFF000.
                ASSERT_LE(s.address - 0x100000 + s.bytes.size(), code.size());
                std::copy(s.bytes.begin(), s.bytes.end(), expected.begin() + (s.address - 0x100000));
            }
            EXPECT_EQ(code, expected);
            u32 text_size = le32(exheader, 0x18);
            // Relies on the text being the first loadable segment in the program headers.
            EXPECT_EQ(text_size, segments[0].memory_bytes);
            EXPECT_EQ(le32(exheader, 0x3C) > 0, std::strcmp(g.name, "returns") != 0) << "the BSS";
        }
    }
}

TEST(TestGames, ThumbGameIsThumbCode) {
    NEED_GAMES();
    Bytes arm, thumb;
    ASSERT_TRUE(mkgame_read_file(game_path("checksum.elf"), &arm));
    ASSERT_TRUE(mkgame_read_file(game_path("checksum-thumb.elf"), &thumb));
    // Bit 0 of an ARM function symbol's value marks Thumb code; the instruction address itself is
    // even.
    EXPECT_EQ(elf_symbol(arm, "main") & 1, 0u);
    EXPECT_EQ(elf_symbol(thumb, "main") & 1, 1u);
    EXPECT_EQ(elf_symbol(thumb, "_start"), 0x100000u) << "the start file stays ARM code";
}

TEST(TestGames, UnderQemuTheChecksumGameReportsWhatZlibComputes) {
    NEED_GAMES();
    if (!*TDW_QEMU_ARM) GTEST_SKIP() << "qemu-arm was not found";
    std::string line = checksum_line();
    // Only the first sum is pinned to a constant. The second is copied from the line itself: 15
    // characters of label, 8 digits and a space put it at index 24.
    EXPECT_EQ(line, "checksum crc32 414fa339 " + line.substr(24, 8) + "\n") << "the published CRC-32 of the text";
    for (const char* name : {"checksum", "checksum-thumb"}) {
        RunResult r = run_qemu(game_path(std::string(name) + "-linux.elf"));
        EXPECT_EQ(r.rc, 0) << name;
        EXPECT_EQ(r.out, line) << name;
        Bytes expected;
        ASSERT_TRUE(mkgame_read_file(game_path(std::string(name) + ".expected"), &expected));
        EXPECT_EQ(std::string(expected.begin(), expected.end()), line) << name;
    }
    RunResult r = run_qemu(game_path("returns-linux.elf"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
}

TEST(TestGames, ElfImagesAreCheckedBeforeUse) {
    NEED_GAMES();
    Bytes elf;
    ASSERT_TRUE(mkgame_read_file(game_path("checksum.elf"), &elf));
    MkgameImage image;
    std::string error;
    ASSERT_TRUE(mkgame_image_from_elf(elf, &image, &error)) << error;
    // Each segment starts on the 0x1000-byte page after the previous one, so text and read-only
    // data fill one page each here.
    EXPECT_EQ(image.ro_address, 0x101000u);
    EXPECT_EQ(image.data_address, 0x102000u);
    EXPECT_EQ(image.data_size, 4u) << "the seed";
    EXPECT_GE(image.bss_size, 256u * 4 + checksum_bytes) << "the table and the bytes";

    // Each case overwrites a single header byte. 0x1D is the second byte of the program header
    // offset, so 0x34 there would become 0xFF34.
    struct Case {
        const char* name;
        size_t at;
        u8 value;
        const char* error;
    } cases[] = {
        {"not ELF", 1, 'X', "not an ELF file"},
        {"64-bit", 4, 2, "not a 32-bit little-endian ARM executable"},
        {"another machine", 0x12, 3, "not a 32-bit little-endian ARM executable"},
        {"headers past the end", 0x1D, 0xFF, "the program headers do not fit the file"},
    };
    for (const Case& c : cases) {
        Bytes bad = elf;
        bad[c.at] = c.value;
        EXPECT_FALSE(mkgame_image_from_elf(bad, &image, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // The read-only segment moved off the page after the text.
    Bytes moved = elf;
    u32 table = le32(elf, 0x1C);
    size_t ro = table + 1 * size_t(le16(elf, 0x2A));
    // Byte 9 of the second program header holds bits 8 to 15 of the segment's address; flipping
    // 0x10 turns 0x101000 into 0x100000, the text's own address.
    moved[ro + 9] ^= 0x10;
    EXPECT_FALSE(mkgame_image_from_elf(moved, &image, &error));
    EXPECT_EQ(error, "the read-only segment does not follow the text's pages");
}
