// A mod's romfs_ext/ edits: removals, patches in the walk's order, and the
// lines of those that find nothing to act on.
#include <gtest/gtest.h>

#include "patch_writer.h"
#include "romfs_fixture.h"

namespace {

const std::vector<MkgameRomfsFile> game_files = {
    {"data/a.bin", bytes_of("0123456789")},
    {"data/b.bin", bytes_of("bbbbbbbbbb")},
    {"data/c.bin", bytes_of("cccc")},
    {"keep.txt", bytes_of("kept")},
};

// The edit lines of a build, without the mods' own start lines.
std::string edit_lines(const std::string& err) {
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        if (line.rfind("embr: romfs_ext", 0) == 0 || line.rfind("embr: BPS", 0) == 0 || line.rfind("embr: not", 0) == 0)
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

}  // namespace

TEST(RomfsExt, StubsRemoveAndUnknownFilesAreSaid) {
    ModsFolder f("ext-stub");
    FixtureGame g = fixture_game(f, game_files);
    f.file("user/mods/game/A/romfs_ext/data/b.bin.stub", "");
    f.file("user/mods/game/A/romfs_ext/data/none.bin.stub", "");
    f.file("user/mods/game/A/romfs_ext/data/a.bin.IPS", "PATCHEOF");
    f.file("user/mods/game/A/romfs_ext/data/a.bin.Stub", "");
    f.file("user/mods/game/A/romfs_ext/readme.txt", "");
    f.file("user/mods/game/A/romfs_ext/x.ips/inside.txt.stub", "");  // a folder named like a patch
    std::string err;
    ASSERT_EQ(build_with_mods(g, &err), 0);
    ASSERT_TRUE(romfs_mods_active());  // romfs_ext alone makes the image
    EXPECT_EQ(edit_lines(err),
              "embr: romfs_ext: unknown file /data/a.bin.IPS\n"
              "embr: romfs_ext: unknown file /data/a.bin.Stub\n"
              "embr: romfs_ext: no file /data/none.bin to remove\n"
              "embr: romfs_ext: unknown file /readme.txt\n"
              "embr: romfs_ext: no file /x.ips/inside.txt to remove\n");
    Level3 l = read_mods_image();
    EXPECT_EQ(l.content("data/b.bin"), "?");
    EXPECT_EQ(l.content("data/a.bin"), "0123456789");
    EXPECT_EQ(l.listing(l.find_dir(0, "data")), (std::vector<std::string>{"a.bin", "c.bin"}));
    EXPECT_EQ(l.file_buckets(), romfs_bucket_count(3));
}

TEST(RomfsExt, PatchesApplyInTheWalksOrderEachToTheLastResult) {
    ModsFolder f("ext-patch");
    FixtureGame g = fixture_game(f, game_files);
    const Bytes original = bytes_of("0123456789");
    // a.bin.bps comes before a.bin.ips: the BPS makes "0123XY6789", the IPS
    // then writes over the "XY".
    f.bytes("user/mods/game/A/romfs_ext/data/a.bin.bps", patch_writer::bps_at(original, 4, "XY"));
    f.bytes("user/mods/game/A/romfs_ext/data/a.bin.ips", patch_writer::ips_at(5, "!"));
    // A patch that grows a file.
    Bytes grown = bytes_of("cccc and more");
    f.bytes("user/mods/game/A/romfs_ext/data/c.bin.bps", patch_writer::bps_of(bytes_of("cccc"), grown));
    // One that does not fit, and one for nothing.
    f.bytes("user/mods/game/A/romfs_ext/keep.txt.ips", patch_writer::ips_at(100, "x"));
    f.bytes("user/mods/game/A/romfs_ext/missing.bin.ips", patch_writer::ips_at(0, "x"));
    std::string err;
    ASSERT_EQ(build_with_mods(g, &err), 0);
    EXPECT_EQ(edit_lines(err),
              "embr: romfs_ext: /keep.txt.ips does not fit /keep.txt\n"
              "embr: romfs_ext: no file /missing.bin to patch\n");
    Level3 l = read_mods_image();
    EXPECT_EQ(l.content("data/a.bin"), "0123X!6789");
    EXPECT_EQ(l.content("data/c.bin"), "cccc and more");
    EXPECT_EQ(l.content("keep.txt"), "kept");
}

TEST(RomfsExt, EditsSeeTheModsOfLowerPriorityAndAreSeenByHigherOnes) {
    ModsFolder f("ext-layers");
    FixtureGame g = fixture_game(f, game_files);
    // C (last) replaces b.bin; B patches C's file and removes a.bin; A (first)
    // brings a.bin back as a new file and tries to patch the removed c.bin.
    f.file("user/mods/game/C/romfs/data/b.bin", "C's b file");
    f.bytes("user/mods/game/B/romfs_ext/data/b.bin.ips", patch_writer::ips_at(0, "B"));
    f.file("user/mods/game/B/romfs_ext/data/a.bin.stub", "");
    f.file("user/mods/game/B/romfs_ext/data/c.bin.stub", "");
    f.file("user/mods/game/A/romfs/data/a.bin", "A's a");
    f.bytes("user/mods/game/A/romfs_ext/data/c.bin.ips", patch_writer::ips_at(0, "x"));
    std::string err;
    ASSERT_EQ(build_with_mods(g, &err), 0);
    // The patch comes after the removal: nothing to patch.
    EXPECT_EQ(edit_lines(err), "embr: romfs_ext: no file /data/c.bin to patch\n");
    Level3 l = read_mods_image();
    EXPECT_EQ(l.content("data/b.bin"), "B's b file");
    EXPECT_EQ(l.content("data/a.bin"), "A's a");
    EXPECT_EQ(l.content("data/c.bin"), "?");
    // a.bin came back at the end of its folder.
    EXPECT_EQ(l.listing(l.find_dir(0, "data")), (std::vector<std::string>{"b.bin", "a.bin"}));
}

// Patches and patched files larger than a file of the game's RomFS can be
// (the whole of it) are refused with the patch's line before anything is
// taken for them: a few bytes of BPS that announce a megabyte, a sparse IPS
// of 1 GiB, and a mod's own file too large to patch.
TEST(RomfsExt, PatchesPastWhatAPatchedFileCanBeAreRefusedUnread) {
    ModsFolder f("ext-large");
    FixtureGame g = fixture_game(f, game_files);
    ASSERT_LT(g.level3_size, 4096u);
    const Bytes a = bytes_of("0123456789");
    const Bytes announcing = patch_writer::bps_announcing(a, 1 << 20);
    f.bytes("user/mods/game/A/romfs_ext/data/a.bin.bps", announcing);
    sparse_file(f, "user/mods/game/A/romfs_ext/data/b.bin.ips", u64(1) << 30, patch_writer::text("PATCH"));
    sparse_file(f, "user/mods/game/A/romfs/data/c.bin", 1 << 20);
    f.bytes("user/mods/game/A/romfs_ext/data/c.bin.ips", patch_writer::ips_at(0, "C"));
    // One that grows a file within the bound still applies.
    f.bytes("user/mods/game/A/romfs_ext/keep.txt.bps",
            patch_writer::bps_of(bytes_of("kept"), bytes_of("kept, longer")));
    const u64 peak = peak_resident_bytes();
    std::string err;
    ASSERT_EQ(build_with_mods(g, &err), 0);
    EXPECT_LT(peak_resident_bytes(), peak + (u64(128) << 20));
    EXPECT_EQ(edit_lines(err),
              "embr: BPS patch: sizes do not fit\n"
              "embr: romfs_ext: /data/a.bin.bps does not fit /data/a.bin\n"
              "embr: romfs_ext: /data/b.bin.ips does not fit /data/b.bin\n"
              "embr: romfs_ext: /data/c.bin.ips does not fit /data/c.bin\n");
    Level3 l = read_mods_image();
    EXPECT_EQ(l.content("data/a.bin"), "0123456789");
    EXPECT_EQ(l.content("data/b.bin"), "bbbbbbbbbb");
    EXPECT_EQ(l.content("data/c.bin"), std::string(1 << 20, '\0'));
    EXPECT_EQ(l.content("keep.txt"), "kept, longer");
}
