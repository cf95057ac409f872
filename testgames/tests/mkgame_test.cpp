// The builder's game files, parsed here field by field from the documented
// formats (and through the game-file reader where it reads them).
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "guest/gamefile/dump.h"
#include "parse.h"
#include "testgames/mkgame/fixture.h"

namespace {

// Builds small games in memory or through the command-line tool and checks the bytes against
// offsets and sizes written out here, so that builder and test do not share one mistaken layout.
// The shared helpers make a game from a patterned code image and a fixed set of files, and look up
// names by the stored hash tables. The tests go from the outer container inwards, then cover the
// plain and encrypted variants, the compressed form, bucket counts, the tool's options and folder
// input. Sizes counted in media units are multiplied by this constant.
constexpr size_t mu = 0x200;

struct Built {
    MkgameImage image;
    MkgameOptions options;
    Bytes file;
};

// Failures are reported with EXPECT, so a caller still gets a Built, perhaps with an empty file.
// Tests that index into it should check its size first.
Built build(MkgameOptions options) {
    Built b;
    b.options = options;
    std::string error;
    // The three parts are 0x1000 bytes of text, 0x800 read-only and 0x900 of data.
    Bytes code = mkgame_pattern(0x1000 + 0x800 + 0x900, 1);
    // The zeros cover the second half of the text and the whole read-only part.
    std::fill(code.begin() + 0x800, code.begin() + 0x1800, 0);  // something to compress
    EXPECT_TRUE(mkgame_image_from_code(code, 0x100000, 0x1000, 0x800, 0x900, 0x3000, &b.image, &error));
    EXPECT_TRUE(mkgame_build(b.image, options, &b.file, &error)) << error;
    return b;
}

// The set mixes the cases the layout must handle: an empty file, sizes of 1, 2 and 17 bytes that
// need padding, two files longer than a 0x1000 block, and a nested directory. The names are not in
// sorted order, so the builder has to sort them.
std::vector<MkgameRomfsFile> some_files() {
    return {{"top.txt", Bytes{'h', 'i'}},
            {"data/big.bin", mkgame_pattern(0x2345, 2)},
            {"data/empty", {}},
            {"data/deeper/x.y", Bytes(17, 'x')},
            {"other/z", Bytes(5000, 'z')},
            {"a", Bytes(1, 'a')}};
}

// A level-3 entry's name: its length in bytes at length_at, the UTF-16
// characters after it.
std::u16string entry_name(const Bytes& l3, size_t length_at) {
    // The stored length is in bytes, two for each character.
    std::u16string name(le32(l3, length_at) / 2, u'\0');
    for (size_t i = 0; i < name.size(); i++) name[i] = le16(l3, length_at + 4 + 2 * i);
    return name;
}

// Drops the upper byte of each character, which is enough for the ASCII names used here.
std::string narrow(const std::u16string& name) {
    return std::string(name.begin(), name.end());
}

// Finds a level-3 entry by the documented hash tables; its offset, or ~0.
u32 romfs_lookup(const Bytes& l3, bool file, u32 parent, const std::u16string& name) {
    // The table's size is stored in bytes, so dividing by 4 gives the number of buckets.
    u32 table = le32(l3, file ? 0x14 : 0x04), buckets = le32(l3, file ? 0x18 : 0x08) / 4;
    u32 meta = le32(l3, file ? 0x1C : 0x0C);
    u32 hash = parent ^ 123456789;
    // Written out again instead of calling the builder's function, so that a change to the hash
    // there makes the lookups fail.
    for (char16_t c : name) hash = ((hash >> 5) | (hash << 27)) ^ c;
    size_t next_field = file ? 0x18 : 0x10, name_field = file ? 0x20 : 0x18;
    for (u32 at = le32(l3, table + 4 * (hash % buckets)); at != 0xFFFFFFFF; at = le32(l3, meta + at + next_field)) {
        // Different names can share a bucket and equal names can occur in several directories, so
        // both name and parent must match. The name's length lies 4 bytes before its characters.
        if (entry_name(l3, meta + at + name_field - 4) == name && le32(l3, meta + at) == parent) return at;
    }
    return 0xFFFFFFFF;
}

}  // namespace

TEST(Mkgame, CartridgeImageAroundTheNcch) {
    MkgameOptions o;
    o.title_id = mkgame_title_europe;
    o.remaster_version = 3;
    o.stack_size = 0x8000;
    o.priority = 0x2C;
    o.romfs_files = some_files();
    Built b = build(o);
    const Bytes& f = b.file;
    // Stops the test before the fixed offsets below, up to the end of the inner header at 0x4200,
    // are read from a short file.
    ASSERT_GT(f.size(), 0x4200u);

    EXPECT_EQ(text(f, 0x100, 4), "NCSD");
    EXPECT_EQ(u64(le32(f, 0x104)) * mu, f.size());
    EXPECT_EQ(le64(f, 0x108), mkgame_title_europe);
    EXPECT_EQ(u64(le32(f, 0x120)) * mu, 0x4000u);
    EXPECT_EQ(u64(le32(f, 0x124)) * mu, f.size() - 0x4000);
    EXPECT_EQ(le64(f, 0x190), mkgame_title_europe);

    // From here on offsets count from the start of the NCCH, not of the file.
    Bytes n = slice(f, 0x4000, f.size() - 0x4000);
    EXPECT_EQ(text(n, 0x100, 4), "NCCH");
    EXPECT_EQ(u64(le32(n, 0x104)) * mu, n.size());
    EXPECT_EQ(le64(n, 0x118), mkgame_title_europe);
    EXPECT_EQ(text(n, 0x150, 16), "CTR-P-TDWP");
    EXPECT_EQ(le32(n, 0x180), 0x400u);
    EXPECT_EQ(n[0x18F] & 0x04, 0x04) << "NoCrypto";
    Bytes exheader = slice(n, 0x200, 0x800);
    // The hash covers the first 0x400 bytes of the 0x800 taken here.
    EXPECT_EQ(hex_at(n, 0x160), mkgame_sha256sum(slice(exheader, 0, 0x400)));

    // The extended header's code set and the access control's priority.
    EXPECT_EQ(text(exheader, 0, 8), "tdwtest");
    EXPECT_EQ(exheader[0x0D] & 1, 0);
    EXPECT_EQ(le16(exheader, 0x0E), 3);
    EXPECT_EQ(le32(exheader, 0x10), 0x100000u);
    EXPECT_EQ(le32(exheader, 0x14), 1u);
    EXPECT_EQ(le32(exheader, 0x18), 0x1000u);
    EXPECT_EQ(le32(exheader, 0x1C), 0x8000u);
    // Addresses advance by whole pages: the text fills one page at 0x100000, and the 0x800
    // read-only bytes still take a page, which puts the data at 0x102000.
    EXPECT_EQ(le32(exheader, 0x20), 0x101000u);
    EXPECT_EQ(le32(exheader, 0x24), 1u);
    EXPECT_EQ(le32(exheader, 0x30), 0x102000u);
    EXPECT_EQ(le32(exheader, 0x34), 1u);
    EXPECT_EQ(le32(exheader, 0x38), 0x900u);
    EXPECT_EQ(le32(exheader, 0x3C), 0x3000u);
    EXPECT_EQ(le64(exheader, 0x200), mkgame_title_europe);
    EXPECT_EQ(exheader[0x20F], 0x2C);
    EXPECT_EQ(text(exheader, 0x250, 8), "srv:");
    // The access control data at 0x200 is repeated in the second half and must be identical there.
    EXPECT_EQ(slice(exheader, 0x600, 0x200), slice(exheader, 0x200, 0x200));

    // ExeFS: .code first, its hash last in the hash table.
    size_t exefs = size_t(le32(n, 0x1A0)) * mu;
    // That is the 0x200-byte header followed by the 0x800 bytes of the extended header.
    EXPECT_EQ(exefs, 0xA00u);
    Bytes eh = slice(n, exefs, 0x200);
    EXPECT_EQ(le32(n, 0x1A8), 1u);
    EXPECT_EQ(hex_at(n, 0x1C0), mkgame_sha256sum(eh));
    EXPECT_EQ(text(eh, 0, 8), ".code");
    EXPECT_EQ(le32(eh, 8), 0u);
    ASSERT_EQ(le32(eh, 12), b.image.code.size());
    EXPECT_EQ(u64(le32(n, 0x1A4)) * mu, (0x200 + b.image.code.size() + mu - 1) / mu * mu);
    EXPECT_EQ(slice(n, exefs + 0x200, b.image.code.size()), b.image.code);
    EXPECT_EQ(hex_at(eh, 0x1E0), mkgame_sha256sum(b.image.code));
    // Nine more 16-byte entries would fit between 0x10 and 0xA0, and all must be empty.
    EXPECT_EQ(slice(eh, 0x10, 0x90), Bytes(0x90, 0)) << "one file only";

    // RomFS: IVFC header, master hash and the levels, each hashing the next.
    size_t romfs = size_t(le32(n, 0x1B0)) * mu;
    ASSERT_EQ(romfs % 0x1000, 0u);
    Bytes r = slice(n, romfs, size_t(le32(n, 0x1B4)) * mu);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(text(r, 0, 4), "IVFC");
    EXPECT_EQ(le32(r, 4), 0x10000u);
    u32 master = le32(r, 8);
    // The hashed region is the IVFC header and master hash rounded up to a media unit: with a
    // 32-byte master hash, 0x80 bytes become 0x200.
    EXPECT_EQ(u64(le32(n, 0x1B8)) * mu, (0x60 + master + mu - 1) / mu * mu);
    EXPECT_EQ(hex_at(n, 0x1E0), mkgame_sha256sum(slice(r, 0, size_t(le32(n, 0x1B8)) * mu)));
    u64 size1 = le64(r, 0x14), size2 = le64(r, 0x2C), size3 = le64(r, 0x44);
    EXPECT_EQ(le32(r, 0x1C), 12u);
    EXPECT_EQ(le32(r, 0x34), 12u);
    EXPECT_EQ(le32(r, 0x4C), 12u);
    EXPECT_EQ(le64(r, 0x0C), 0u);
    EXPECT_EQ(le64(r, 0x24), (size1 + 0xFFF) / 0x1000 * 0x1000);
    EXPECT_EQ(le64(r, 0x3C), (le64(r, 0x24) + size2 + 0xFFF) / 0x1000 * 0x1000);
    // Follows the order in the file, level 3 first. With these files level 3 has four blocks, so
    // it lies at 0x1000, level 1 at 0x5000 and level 2 at 0x6000, whereas the header's logical
    // offset for level 3 is 0x2000.
    size_t at3 = (0x60 + master + 0xFFF) / 0x1000 * 0x1000;
    size_t at1 = at3 + (size3 + 0xFFF) / 0x1000 * 0x1000;
    size_t at2 = at1 + (size1 + 0xFFF) / 0x1000 * 0x1000;
    Bytes l3 = slice(r, at3, size3), l1 = slice(r, at1, size1), l2 = slice(r, at2, size2);
    ASSERT_FALSE(l2.empty());
    auto check_level = [](const Bytes& hashes, const Bytes& level, const char* name) {
        size_t blocks = (level.size() + 0xFFF) / 0x1000;
        // A failed ASSERT leaves the lambda, not the test, so the other levels are still checked.
        ASSERT_EQ(hashes.size(), blocks * 32) << name;
        for (size_t i = 0; i < blocks; i++) {
            Bytes block = slice(level, i * 0x1000, std::min<size_t>(0x1000, level.size() - i * 0x1000));
            // The last block is hashed as if filled with zeros to 0x1000 bytes, so the same
            // padding is needed here.
            block.resize(0x1000, 0);
            EXPECT_EQ(hex_at(hashes, i * 32), sha256_hex(block)) << name << " block " << i;
        }
    };
    check_level(slice(r, 0x60, master), l1, "master");
    check_level(l1, l2, "level 1");
    check_level(l2, l3, "level 2");

    // Level 3: walk the tree from the root by its first-child and sibling
    // links, and find every file again through the hash tables.
    ASSERT_EQ(le32(l3, 0), 0x28u);
    u32 dir_meta = le32(l3, 0x0C), file_meta = le32(l3, 0x1C), data = le32(l3, 0x24);
    EXPECT_EQ(data % 16, 0u);
    // Four directories, the root included, need 5 buckets, and the six files below need 7.
    EXPECT_EQ(le32(l3, 0x08) / 4, mkgame_romfs_buckets(4)) << "root, data, data/deeper, other";
    EXPECT_EQ(le32(l3, 0x18) / 4, mkgame_romfs_buckets(6));
    std::map<std::string, Bytes> found;
    // A std::function, because the lambda has to call itself by name for the subdirectories.
    std::function<void(u32, std::string)> walk = [&](u32 dir, std::string prefix) {
        for (u32 f = le32(l3, dir_meta + dir + 0x0C); f != 0xFFFFFFFF; f = le32(l3, file_meta + f + 4)) {
            EXPECT_EQ(le32(l3, file_meta + f), dir);
            std::u16string name = entry_name(l3, file_meta + f + 0x1C);
            // The links and the hash chains are separate ways to an entry, so both must end at the
            // same offset.
            EXPECT_EQ(romfs_lookup(l3, true, dir, name), f) << narrow(name);
            found[prefix + narrow(name)] =
                slice(l3, data + le64(l3, file_meta + f + 8), le64(l3, file_meta + f + 0x10));
        }
        for (u32 d = le32(l3, dir_meta + dir + 8); d != 0xFFFFFFFF; d = le32(l3, dir_meta + d + 4)) {
            EXPECT_EQ(le32(l3, dir_meta + d), dir);
            std::u16string name = entry_name(l3, dir_meta + d + 0x14);
            EXPECT_EQ(romfs_lookup(l3, false, dir, name), d) << narrow(name);
            walk(d, prefix + narrow(name) + "/");
        }
    };
    walk(0, "");
    std::map<std::string, Bytes> expected;
    for (const MkgameRomfsFile& file : some_files()) expected[file.path] = file.data;
    // Comparing whole maps catches a missing file, an extra one and changed contents alike.
    EXPECT_EQ(found, expected);
}

TEST(Mkgame, BareNcchFlagsAndNoRomfs) {
    MkgameOptions o;
    o.ncsd = false;
    o.romfs = false;
    o.compress_code = true;
    Built b = build(o);
    const Bytes& n = b.file;
    EXPECT_EQ(text(n, 0x100, 4), "NCCH");
    EXPECT_EQ(u64(le32(n, 0x104)) * mu, n.size());
    // Compares the whole byte, so a stray flag bit fails as well.
    EXPECT_EQ(n[0x18F], 0x04 | 0x02) << "NoCrypto, no RomFS";
    EXPECT_EQ(le32(n, 0x1B0), 0u);
    EXPECT_EQ(le32(n, 0x1B4), 0u);
    EXPECT_EQ(text(n, 0x150, 16), "CTR-P-TDWE");
    EXPECT_EQ(n[0x200 + 0x0D] & 1, 1) << "the code is compressed";

    o.crypto_flag = true;
    Bytes flagged = build(o).file;
    EXPECT_EQ(flagged[0x18F] & 0x04, 0);
    // Only the flag changes in this build: the extended header is still stored in plain form, so
    // its bytes in the file match the hash.
    EXPECT_EQ(hex_at(flagged, 0x160), mkgame_sha256sum(slice(flagged, 0x200, 0x400)));
    o.encrypted = true;
    Bytes encrypted = build(o).file;
    EXPECT_EQ(encrypted[0x18F] & 0x04, 0);
    EXPECT_EQ(hex_at(encrypted, 0x160), hex_at(flagged, 0x160)) << "the hash of the real extended header";
    // The stored bytes no longer match the hash, which shows that they really were encrypted. The
    // hash itself equals the one in the unencrypted build.
    EXPECT_NE(hex_at(encrypted, 0x160), sha256_hex(slice(encrypted, 0x200, 0x400)));
}

TEST(Mkgame, CompressedFormAndItsSeekTable) {
    MkgameOptions o;
    o.romfs_files = some_files();
    Bytes plain = build(o).file;
    for (bool checksums : {false, true}) {
        MkgameZ3dsOptions z;
        z.frame_size = 0x1800;
        // Metadata shifts the first frame, to 0x34 here, so a reader that assumes frames start
        // right after the header would fail.
        z.metadata_bytes = 20;
        z.checksums = checksums;
        Bytes c;
        std::string error;
        ASSERT_TRUE(mkgame_z3ds(plain, z, &c, &error)) << error;
        EXPECT_EQ(text(c, 0, 4), "Z3DS");
        EXPECT_EQ(text(c, 4, 4), "NCSD");
        EXPECT_EQ(c[8], 1);
        EXPECT_EQ(le16(c, 10), 0x20);
        EXPECT_EQ(le32(c, 12), 20u);
        EXPECT_EQ(le64(c, 24), plain.size());

        // The footer is nine bytes: a 4-byte count, one descriptor byte and a 4-byte magic. Its
        // fixed size lets the table be found from the end of the file.
        size_t footer = c.size() - 9;
        EXPECT_EQ(le32(c, footer + 5), 0x8F92EAB1u);
        EXPECT_EQ(c[footer + 4], checksums ? 0x80 : 0);
        u32 count = le32(c, footer);
        // Rounds up, since the last frame may be shorter than 0x1800 bytes.
        EXPECT_EQ(count, (plain.size() + 0x17FF) / 0x1800);
        size_t entry = checksums ? 12 : 8;
        size_t entries = footer - count * entry;
        EXPECT_EQ(le32(c, entries - 8), 0x184D2A5Eu);
        // The size counts the entries and the footer but not the frame's own 8-byte header, which
        // holds the magic and this size.
        EXPECT_EQ(le32(c, entries - 4), count * entry + 9);
        Bytes joined;
        size_t at = 0x20 + 20;
        for (u32 i = 0; i < count; i++) {
            u32 packed = le32(c, entries + i * entry), length = le32(c, entries + i * entry + 4);
            Bytes frame = slice(c, at, packed), out(length);
            // Each frame is unpacked by itself, which fails if it depends on an earlier one. The
            // result must have the length its table entry gives.
            ASSERT_EQ(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()), length) << i;
            if (checksums) {
                EXPECT_EQ(le32(c, entries + i * entry + 8), le32(frame, frame.size() - 4));
            }
            joined.insert(joined.end(), out.begin(), out.end());
            at += packed;
        }
        EXPECT_EQ(at, entries - 8) << "the frames end where the seek table begins";
        EXPECT_EQ(joined, plain);

        // The reader finds the same NCCH in both forms.
        std::string dir = mkgame_test_folder("mkgame-z3ds");
        u8 header_plain[512], header_packed[512];
        u64 offset_plain = 0, offset_packed = 0;
        int dec_plain = 0, dec_packed = 0;
        GameFile* p = dump_open(mkgame_put(dir, "game.cci", plain).c_str());
        // The capture starts after the plain file is opened, so the message found can come only
        // from opening the compressed one.
        testing::internal::CaptureStderr();
        GameFile* q = dump_open(mkgame_put(dir, "game.zcci", c).c_str());
        EXPECT_NE(testing::internal::GetCapturedStderr().find("dump: compressed (Z3DS)"), std::string::npos);
        ASSERT_TRUE(p && q);
        ASSERT_EQ(dump_find_ncch(p, header_plain, &offset_plain, &dec_plain), 0);
        ASSERT_EQ(dump_find_ncch(q, header_packed, &offset_packed, &dec_packed), 0);
        EXPECT_EQ(offset_plain, 0x4000u);
        EXPECT_EQ(offset_packed, 0x4000u);
        // The same header at the same offset shows that the reader's positions refer to the
        // unpacked bytes.
        EXPECT_EQ(Bytes(header_plain, header_plain + 512), Bytes(header_packed, header_packed + 512));
        EXPECT_EQ(dec_packed, 1);
        dump_close(p);
        dump_close(q);
    }
}

TEST(Mkgame, RomfsBucketCounts) {
    // The cases sit on both sides of the rule changes at 3 and 19. 120 has to skip six more
    // candidates before 127, and 361 has no divisor among the small primes although it is not
    // prime.
    struct Case {
        u32 entries, buckets;
    } cases[] = {{0, 3},   {1, 3},   {2, 3},   {3, 3},     {4, 5},     {6, 7},    {17, 17},
                 {18, 19}, {19, 19}, {20, 23}, {100, 101}, {120, 127}, {361, 361}};
    for (const Case& c : cases) EXPECT_EQ(mkgame_romfs_buckets(c.entries), c.buckets) << c.entries;
}

TEST(Mkgame, CommandLine) {
    std::string dir = mkgame_test_folder("mkgame-cli");
    std::string code = mkgame_put(dir, "code.bin", Bytes(0x3000, 0x11));
    // Runs the real tool through the shell and returns its exit code and output. Errors are
    // redirected after standard output, so both end up in the same file, which each run
    // overwrites.
    auto run = [&](const std::string& args) {
        std::string cmd = std::string(TDW_MKGAME) + " " + args + " >'" + dir + "/out.txt' 2>&1";
        int status = std::system(cmd.c_str());
        Bytes out;
        mkgame_read_file(dir + "/out.txt", &out);
        return std::make_pair(WEXITSTATUS(status), std::string(out.begin(), out.end()));
    };
    auto [rc, out] = run("--frobnicate");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("mkgame: unknown option --frobnicate"), std::string::npos);
    std::tie(rc, out) = run("--code " + code + " --priority 300 -o " + dir + "/x");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("mkgame: bad or missing value for --priority"), std::string::npos);
    // Without a code file there is nothing to build, so the tool must fail.
    std::tie(rc, out) = run("-o " + dir + "/x");
    EXPECT_EQ(rc, 1);

    std::string game = dir + "/game.zcxi";
    // Text and read-only sizes add up to 0x3000, the whole of code.bin, so no bytes remain for
    // data. Its address still follows at 0x203000.
    std::tie(rc, out) = run("--code " + code + " --code-address 0x200000 --text-size 0x2000 --ro-size 0x1000 " +
                            "--title 0004000000123400 --cxi --compress-code --z3ds --frame-size 4096 -o " + game);
    ASSERT_EQ(rc, 0) << out;
    testing::internal::CaptureStderr();
    GameFile* f = dump_open(game.c_str());
    testing::internal::GetCapturedStderr();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(dump_is_compressed(f));
    u8 header[512];
    // Starts at 1 so that the later check for 0 proves the call has set it.
    u64 offset = 1;
    int decrypted = 0;
    ASSERT_EQ(dump_find_ncch(f, header, &offset, &decrypted), 0);
    Bytes h(header, header + 512);
    // With --cxi there is no outer container, so the NCCH begins the file.
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(le64(h, 0x118), 0x0004000000123400ull);
    EXPECT_EQ(text(h, 0x150, 16), "CTR-P-TDWX");
    // 0x40 bytes are enough for the code set fields checked below.
    Bytes exheader(0x40);
    ASSERT_EQ(dump_read(f, 0x200, exheader.data(), exheader.size()), 0);
    EXPECT_EQ(exheader[0x0D] & 1, 1);
    EXPECT_EQ(le32(exheader, 0x10), 0x200000u);
    EXPECT_EQ(le32(exheader, 0x18), 0x2000u);
    EXPECT_EQ(le32(exheader, 0x20), 0x202000u);
    EXPECT_EQ(le32(exheader, 0x30), 0x203000u);
    dump_close(f);
}

TEST(Mkgame, RomfsFilesFromAFolder) {
    std::string dir = mkgame_test_folder("mkgame-romfs-folder");
    std::filesystem::create_directories(dir + "/romfs/b/c");
    // A directory without files must add nothing to the list, hence three files in all.
    std::filesystem::create_directories(dir + "/romfs/empty");
    mkgame_put(dir, "romfs/z.txt", Bytes{'z'});
    mkgame_put(dir, "romfs/b/c/deep.bin", Bytes(300, 7));
    // An empty file, unlike an empty directory, must be listed.
    mkgame_put(dir, "romfs/b/a.txt", Bytes{});
    std::vector<MkgameRomfsFile> files;
    std::string error;
    ASSERT_TRUE(mkgame_romfs_from_folder(dir + "/romfs", &files, &error)) << error;
    ASSERT_EQ(files.size(), 3u);
    // The order is that of the sorted paths, not the order in which the files were created.
    EXPECT_EQ(files[0].path, "b/a.txt");
    EXPECT_EQ(files[1].path, "b/c/deep.bin");
    EXPECT_EQ(files[1].data, Bytes(300, 7));
    EXPECT_EQ(files[2].path, "z.txt");
    files.clear();
    // The path exists but is a file, so this tests the check for a folder and not just for a
    // missing path.
    EXPECT_FALSE(mkgame_romfs_from_folder(dir + "/romfs/z.txt", &files, &error));
    EXPECT_EQ(error, dir + "/romfs/z.txt is not a folder");
}
