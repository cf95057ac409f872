// The line under each mod and pack row, the seed line, the flat JSON reader
// and the count words.
#include <gtest/gtest.h>

#include "mods_fixture.h"

namespace {

// Builds an entry by hand, with no folder scan. The root ends in "/", and rel leaves out the
// "user/" that the tests put before it when they write files: user/Full is reached as at(f,
// "Full").
ModEntry at(const ModsFolder& f, const std::string& rel, bool included = false) {
    ModEntry e;
    e.name = rel;
    e.root = f.text("") + rel + "/";
    e.enabled = true;
    e.included = included;
    return e;
}

}  // namespace

TEST(ModsSummary, CountWords) {
    // Only a count of exactly 1 takes the singular, so zero reads as a plural.
    EXPECT_EQ(mods_count_words(0, "file", "files"), "0 files");
    EXPECT_EQ(mods_count_words(1, "file", "files"), "1 file");
    EXPECT_EQ(mods_count_words(2, "file", "files"), "2 files");
    // 999 and 1000 sit on either side of the first comma; 1234567 needs a second one.
    EXPECT_EQ(mods_count_words(999, "file", "files"), "999 files");
    EXPECT_EQ(mods_count_words(1000, "texture", "textures"), "1,000 textures");
    EXPECT_EQ(mods_count_words(12345, "texture", "textures"), "12,345 textures");
    EXPECT_EQ(mods_count_words(1234567, "x", "xs"), "1,234,567 xs");
}

TEST(ModsSummary, TheFlatJsonReader) {
    struct Case {
        const char* json;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {R"({"author": "Someone", "version": "2.1"})", "author", "Someone"},
        {R"({"author": "Someone", "version": "2.1"})", "version", "2.1"},
        {R"({"author":"A"})", "missing", ""},
        {R"({"author" 5})", "author", ""},      // no ':'
        {R"({"author": 5})", "author", ""},     // a number
        {R"({"author": true})", "author", ""},  // a boolean
        {R"({"author": null})", "author", ""},
        {R"({"author": {"name": "x"}})", "author", ""},  // an object
        {"{\"author\":\n\t \"spaced\"}", "author", "spaced"},
        {R"({"a": "line\nbreak\ttab"})", "a", "line\nbreak\ttab"},
        {R"({"a": "q\"uote \\ slash \/ r\r"})", "a", "q\"uote \\ slash / rr"},
        {R"({"a": "caf\u00e9"})", "a", "caf\xC3\xA9"},
        {R"({"a": "\u0041\u20AC"})", "a", "A\xE2\x82\xAC"},
        {R"({"a": "short \u12)", "a", "short u12"},  // too few characters for \u
        {R"({"a": "unended)", "a", "unended"},
        {"{\"a\": \"ends in \\", "a", "ends in \\"},
        {R"({"a": "first", "a": "second"})", "a", "first"},
        // The key's text found first, wherever it is: here a value in a list,
        // so the value read is the one after the next ':'.
        {R"({"x": ["a", 1], "y": "z", "a": "real"})", "a", "z"},
    };
    for (const Case& c : cases) EXPECT_EQ(mods_json_string(c.json, c.key), c.value) << c.json;
    // A \u with something that is no hexadecimal digit does not fail.
    (void)mods_json_string(R"({"a": "\uZZZZ and on"})", "a");
    (void)mods_json_string(R"({"a": "\u"})", "a");
}

TEST(ModsSummary, PackLines) {
    ModsFolder f("pack-summary");
    // Half of the 1204 names end in .png and half in .DDS, so the full count is reached only if
    // both kinds are matched and letter case is ignored. The readme and pack.json must not add to
    // it.
    for (int i = 0; i < 1204; i++) f.file("p/Big/t" + std::to_string(i) + (i % 2 ? ".png" : ".DDS"));
    f.file("p/Big/readme.txt");
    f.file("p/Big/pack.json", R"({"author": "A", "version": "1.0.0"})");
    f.file("p/Citra/sub/t.png");
    // Neither this author nor version 1.0.0 may show up in the line, although author A and
    // versions 2 and 3 do in other packs.
    f.file("p/Citra/pack.json", R"({"author": "citra", "version": "1.0.0"})");
    f.folder("p/Empty");
    // The pack.json nearest the pack's root wins: x/ is one level down and a/b/ two, though a
    // sorts before x.
    f.file("p/Deep/x/pack.json", R"({"author": "Shallow", "version": "3"})");
    f.file("p/Deep/a/b/pack.json", R"({"author": "Deeper"})");
    f.file("p/Deep/a/t.ktx");
    // A number as author reads as "", so the line goes straight on to the version.
    f.file("p/Number/pack.json", R"({"author": 5, "version": "2"})");
    f.file("p/Utf/pack.json", R"({"author": "Jos\u00e9"})");
    struct Case {
        const char* pack;
        bool included;
        std::string line;
    };
    const Case cases[] = {
        {"p/Big", false, "1,204 textures, by A"},
        {"p/Citra", false, "1 texture"},
        {"p/Empty", true, "no textures found, included with the game"},
        {"p/Deep", false, "1 texture, by Shallow, v3"},
        {"p/Number", false, "no textures found, v2"},
        {"p/Utf", false, "no textures found, by Jos\xC3\xA9"},
        {"p/Missing", false, "no textures found"},
    };
    for (const Case& c : cases) {
        ModEntry e;
        // The root is joined here because packs lie under p/, outside the folder that at() starts
        // from.
        e.root = (f.dir / c.pack).string() + "/";
        e.included = c.included;
        EXPECT_EQ(mods_pack_summary(e), c.line) << c.pack;
    }
}

TEST(ModsSummary, ModLines) {
    ModsFolder f("mod-summary");
    // 40 files in romfs, 2 of them music; a removal and code.ips under exefs.
    for (int i = 0; i < 38; i++) f.file("user/Full/romfs/data/f" + std::to_string(i) + ".bin");
    f.file("user/Full/romfs/music/a.ogg");
    // Music is matched whatever the letter case and is taken out of the file count: 40 files in
    // romfs give 38 files and 2 tracks.
    f.file("user/Full/romfs/music/b.OGG");
    f.file("user/Full/romfs_ext/gone.stub");
    f.file("user/Full/exefs/code.ips");
    f.file("user/Wav/romfs/track.wav");
    f.file("user/Bps/code.bps");
    f.folder("user/Folders/romfs/a/b");
    // For a seed the line shows the hash alone: neither S-1 nor the file in romfs is mentioned.
    f.file("user/Seed/randomizer-seed.json", R"({"seed": "S-1", "hash": "Bright Ember"})");
    f.file("user/Seed/romfs/x.bin");
    // One mod with every kind of change, which pins the order of the parts and that .ips and .BPS
    // under romfs_ext count as patches while .stub counts as a removal.
    f.file("user/Every/romfs/a.bin");
    f.file("user/Every/romfs/b.flac");
    f.file("user/Every/romfs/c.mp3");
    f.file("user/Every/romfs_ext/a.ips");
    f.file("user/Every/romfs_ext/b.BPS");
    f.file("user/Every/romfs_ext/c.stub");
    f.file("user/Every/romfs_ext/d.stub");
    f.file("user/Every/code.bin");
    f.file("user/Every/exefs/code.bps");
    f.file("user/Every/exheader.bin");
    f.file("user/Rando/romfs/a.bin");
    f.file("user/Rando/patcher.json", R"({"GUI_MSG_NEW_FILE_CREATION": "Start a new file to play it."})");
    f.file("user/RandoBare/romfs/a.bin");
    // The presence of patcher.json is enough to mark the seed; without the message key the line
    // just leaves the text out.
    f.file("user/RandoBare/patcher.json", R"({"other": 1})");
    struct Case {
        const char* mod;
        std::string line;
    };
    const Case cases[] = {
        {"Full", "38 files, 2 music tracks, 1 file removed, code patch"},
        {"Wav", "1 music track"},
        {"Bps", "code patch"},
        {"Folders", "changes nothing in the game"},
        {"Seed", "a randomizer seed, with its own saves: Bright Ember"},
        {"Every", "1 file, 2 music tracks, 2 file patches, 2 files removed, new game code, code patch, exheader"},
        {"Rando", "Randovania seed Start a new file to play it., for a new file: 1 file"},
        {"RandoBare", "Randovania seed, for a new file: 1 file"},
    };
    for (const Case& c : cases) EXPECT_EQ(mods_mod_summary(at(f, c.mod)), c.line) << c.mod;
    // An entry with no root gets a different line from Folders above, which has a romfs but no
    // files in it.
    ModEntry none;
    EXPECT_EQ(mods_mod_summary(none), "no mod files found: a mod has romfs, exefs or a code patch");
}

TEST(ModsSummary, SeedInfo) {
    ModsFolder f("seed-info");
    f.file("user/Both/randomizer-seed.json", R"({"seed": "S-1", "hash": "Bright Ember"})");
    f.file("user/HashOnly/randomizer-seed.json", R"({"hash": "H"})");
    f.file("user/Empty/randomizer-seed.json", "");
    f.folder("user/None/romfs");
    EXPECT_EQ(mods_seed_info(at(f, "Both")), "S-1: Bright Ember");
    // The separator stays when the seed is absent, so the result starts with a colon. Only when
    // both values are missing is it "".
    EXPECT_EQ(mods_seed_info(at(f, "HashOnly")), ": H");
    EXPECT_EQ(mods_seed_info(at(f, "Empty")), "");
    EXPECT_EQ(mods_seed_info(at(f, "None")), "");
    EXPECT_EQ(mods_seed_info(ModEntry{}), "");
}

TEST(ModsSummary, ReadTextKeepsTheFirst8MiB) {
    ModsFolder f("read-text");
    const size_t limit = 8u << 20;
    std::string big(limit + 5000, 'a');
    // The z is the last byte inside the limit and is followed by 5000 more a's, so a cut one byte
    // early or late fails the size check, and a shifted read fails the check on the last byte.
    big[limit - 1] = 'z';
    const fs::path p = f.file("big.json", big);
    const std::string t = mods_read_text(p.string());
    // This has to stop the test on failure, as back() on an empty string is undefined.
    ASSERT_EQ(t.size(), limit);
    EXPECT_EQ(t.back(), 'z');
    EXPECT_EQ(mods_read_text((f.dir / "missing").string()), "");
    // A folder reads as empty text, just as a missing file does.
    EXPECT_EQ(mods_read_text(f.folder("dir").string()), "");
}
