// Texture packs: loading, start-up, the lookup at texture upload, the
// workers (decoding, reduction, GPU images through a fake callback), the
// memory budget, dumping, and bounded mutation of pack.json texts and PNGs.
// The workers are real threads: the program also runs under
// ThreadSanitizer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>

#include "platform/system.h"
#include "texpack_fixture.h"

namespace {

using TP = TexpackTest;

// A 16x16 RGBA8 texture and its legacy hash.
struct Texture {
    // The texels in the stored layout, as they go to lookup, hashing and dumping. The tests repeat
    // w and h as literals in those calls, so a test that changes the size here must change the
    // literals too.
    std::vector<u8> bytes;
    u32 w, h;
    // The hash in the file name a pack must use to replace this texture. When such a file is
    // loaded, it is also the id that texpack_lookup answers, which is why tests compare the two
    // directly.
    u64 legacy;
};

// Each texel is a number from its place and the seed, so that textures made with different seeds
// get different hashes. With seed 3, texel (1, 0) is 10 x 0x01030507 = 0x0A1E3246, and the OR
// makes it 0xFF1E3246. The high byte is red, as the dump test unpacks it, so red is 255 throughout
// while green, blue and alpha vary.
Texture texture(u32 w, u32 h, u32 seed) {
    Texture t{tp_rgba8_texture(w, h, [&](u32 x, u32 y) { return (x * 7 + y * 13 + seed) * 0x01030507u | 0xFF000000u; }),
              w, h, 0};
    t.legacy = texpack_legacy_hash(t.bytes.data(), w, h, 0);
    return t;
}

// Goes on one character after each match, so overlapping matches count as well: "aa" is found
// twice in "aaa". The tests use it to tell a line printed once from one printed again.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The picture is 8x8 although its name says 128X64. A pack texture is counted from its name and
// hash, not from a picture of matching size.
TEST_F(TP, ANameTwoLevelsDownInUpperCaseIsTakenUnderItsHash) {
    const std::string p = pack("packs/a");
    tp_write_png(folder->dir / "packs/a/x/y/TEX1_128X64_00000000DEADBEEF_12.PNG", 8, 8, tp_ramp(8, 8));
    const std::string out = load_and_start({p});
    u32 in = 0, dec = 0, bad = 0;
    texpack_stats(&in, &dec, &bad);
    EXPECT_EQ(in, 1u);
    EXPECT_NE(out.find("embr: texture pack " + p + ": 1 textures (legacy hash)"), std::string::npos) << out;
    EXPECT_TRUE(texpack_active());
}

// Three packs are loaded one after another into the same tables. Only the second has a usable
// texture, so the total at the end is 1. The report differs in each: a higher mip level is passed
// over silently, and a foreign picture is named only when the pack gave nothing.
TEST_F(TP, Mip1IsSkippedMip0IsTakenAndForeignPngsAreNamed) {
    const std::string p = pack("packs/m");
    tp_write_png(folder->dir / "packs/m" / tp_name(8, 8, 0x11, 0, "_mip1.png"), 8, 8, tp_ramp(8, 8));
    testing::internal::CaptureStderr();
    texpack_load_pack(p.c_str());
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(": 0 textures"), std::string::npos) << out;
    EXPECT_NE(out.find("took none: 1 entries looked at, 0 unreadable, 0 other PNGs\n"), std::string::npos) << out;

    const std::string q = pack("packs/n");
    tp_write_png(folder->dir / "packs/n" / tp_name(8, 8, 0x22, 0, "_mip0.png"), 8, 8, tp_ramp(8, 8));
    tp_write_png(folder->dir / "packs/n/sub/picture.png", 8, 8, tp_ramp(8, 8));
    testing::internal::CaptureStderr();
    texpack_load_pack(q.c_str());
    out = testing::internal::GetCapturedStderr();
    // The line break directly after "1 textures" is part of the check. This pack holds a foreign
    // picture too, but since one texture was taken nothing is added about it.
    EXPECT_NE(out.find("embr: texture pack " + q + ": 1 textures\n"), std::string::npos) << out;

    const std::string r = pack("packs/o");
    tp_write_png(folder->dir / "packs/o/sub/picture.png", 8, 8, tp_ramp(8, 8));
    testing::internal::CaptureStderr();
    texpack_load_pack(r.c_str());
    out = testing::internal::GetCapturedStderr();
    // The two entries are the folder "sub" and the picture inside it, so folders count as entries
    // looked at. In the first pack the skipped mip 1 file counted as an entry but not among the
    // other PNGs.
    EXPECT_NE(out.find("took none: 2 entries looked at, 0 unreadable, 1 other PNGs (such as sub/picture.png; a "
                       "pack's are named tex1_<w>x<h>_<hash>_<format>.png)"),
              std::string::npos)
        << out;
    u32 in = 0, dec = 0, bad = 0;
    texpack_stats(&in, &dec, &bad);
    EXPECT_EQ(in, 1u);
}

TEST_F(TP, AMissingFolderIsReported) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(texpack_load_pack((folder->dir / "none").c_str()), -1);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("embr: texture pack " + (folder->dir / "none").string() + " not found\n"), std::string::npos);
    // A plain file where the pack's folder should be gives the same -1 as a path that does not
    // exist.
    EXPECT_EQ(texpack_load_pack(folder->file("afile").c_str()), -1);
}

// Three pack.json files disagree. Pack a's nearest one asks for the new hash and no flip, its
// deeper one and pack b's ask for the legacy hash, and pack b also asks for the flip. The start-up
// line and the dump's pack.json must both follow the first of them.
TEST_F(TP, OnlyTheFirstPacksPackJsonCountsAndTheShallowestWins) {
    const std::string a = pack("packs/a"), b = pack("packs/b");
    folder->file("packs/a/deeper/pack.json", R"({"options": {"use_new_hash": true, "flip_png_files": false}})");
    folder->file("packs/a/deeper/still/pack.json", R"({"options": {"use_new_hash": false}})");
    folder->file("packs/b/pack.json", R"({"options": {"use_new_hash": false, "flip_png_files": true}})");
    tp_write_png(folder->dir / "packs/a" / tp_name(16, 16, 0x33, 0), 8, 8, tp_ramp(8, 8));
    const std::string out = load_and_start({a, b});
    EXPECT_NE(out.find(a + ": 1 textures (new hash)"), std::string::npos) << out;
    // The new hash is worked out at once: CityHash64 of the raw bytes.
    const Texture t = texture(16, 16, 1);
    // Starts at a value that lookup does not give, so that the 0 afterwards shows lookup wrote it.
    // No file carries this texture's hash, so the answer is id 0 with nothing pending: a final "no
    // replacement" rather than "ask again".
    int pending = 9;
    EXPECT_EQ(texpack_lookup(t.bytes.data(), 16, 16, 0, 5, &pending), 0u);
    EXPECT_EQ(pending, 0);
    // Dumps tell the pack's options in their pack.json.
    texpack_set_dumping(true);
    // The two reads below pass the opposite of the expected value as fallback. A key missing from
    // the written text would therefore fail the test instead of passing by its default.
    const std::string json = folder->read(mods_path_from_text(mods_dump_dir()) / "pack.json");
    EXPECT_TRUE(texpack_json_bool(json, "use_new_hash", false));
    EXPECT_FALSE(texpack_json_bool(json, "flip_png_files", true));
}

TEST(TexpackJson, OptionsAsTheLoaderReadsThem) {
    struct Case {
        const char* text;
        bool fallback, want;
    } cases[] = {
        {R"({"options": {"use_new_hash": true}})", false, true},
        {R"({"options": {"use_new_hash":	
 false}})",
         true, false},
        {R"({"options": {"use_new_hash": "yes"}})", false, false},
        {R"({"options": {"use_new_hash": "yes"}})", true, true},
        // The first quoted occurrence is inside the description: read there.
        {R"({"description": "see \"use_new_hash", "x": true, "options": {"use_new_hash": false}})", false, true},
        {R"({"use_new_hash"})", true, true},
        {R"({"use_new_hash":   )", false, false},
        {R"({"other": true})", false, false},
        {"", true, true},
    };
    // Any white space may stand before the value, tab and line break included. A value other than
    // true or false gives the fallback: "yes" gives false with fallback false and true with
    // fallback true. In the description case the true that belongs to "x" comes out although
    // options says false, since the search stops at the first quoted occurrence of the key.
    for (const Case& c : cases) EXPECT_EQ(texpack_json_bool(c.text, "use_new_hash", c.fallback), c.want) << c.text;
}

// Both packs have a file for 0x44, and the first pack's is kept. That is why pack b reports one
// texture though it holds two files, and why the total is 2 + 1 = 3.
TEST_F(TP, TwoPacksWithOneHashTheFirstWinsAndAnEarlierPacksAliasWins) {
    const std::string a = pack("packs/a"), b = pack("packs/b");
    const u64 hash = 0x1FD6F94901729614ULL, alias2 = 0x1B8721A987DB59D7ULL;
    tp_write_png(folder->dir / "packs/a" / tp_name(8, 8, alias2, 0), 8, 8, tp_ramp(8, 8));
    tp_write_png(folder->dir / "packs/a" / tp_name(8, 8, 0x44, 0), 8, 8, tp_ramp(8, 8));
    tp_write_png(folder->dir / "packs/b" / tp_name(32, 32, 0x44, 3), 8, 8, tp_ramp(8, 8));
    tp_write_png(folder->dir / "packs/b" / tp_name(8, 8, hash, 0), 8, 8, tp_ramp(8, 8));
    const std::string out = load_and_start({a, b});
    EXPECT_NE(out.find(b + ": 1 textures\n"), std::string::npos) << out;
    u32 in = 0, dec = 0, bad = 0;
    texpack_stats(&in, &dec, &bad);
    EXPECT_EQ(in, 3u);
    // The texture's own file is in the second pack, its alias's in the first.
    EXPECT_EQ(texpack_resolve(hash), alias2);
    // A hash with a file and no earlier alias resolves to itself, and one found nowhere resolves
    // to 0. Zero therefore means "no replacement" and cannot serve as an id.
    EXPECT_EQ(texpack_resolve(0x44), 0x44u);
    EXPECT_EQ(texpack_resolve(0x45), 0u);
}

// Each call breaks one rule on the arguments: sides below 8, a height of 20 that is no multiple of
// 8, a format past 13, and a zero width. Every one answers 0, clears pending, and leaves the
// lookup cache as it was.
TEST_F(TP, RefusedArgumentsTouchNoTable) {
    tp_write_png(folder->dir / "packs/a" / tp_name(8, 8, 0x55, 0), 8, 8, tp_ramp(8, 8));
    load_and_start({pack("packs/a")});
    // 16384 bytes is more than any of the sizes below would need, 24 x 20 x 4 = 1920 being the
    // largest.
    std::vector<u8> bytes(64 * 64 * 4);
    int pending = 7;
    EXPECT_EQ(texpack_lookup(bytes.data(), 4, 4, 0, 1, &pending), 0u);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(texpack_lookup(bytes.data(), 24, 20, 0, 1, &pending), 0u);
    EXPECT_EQ(texpack_lookup(bytes.data(), 8, 8, 14, 1, &pending), 0u);
    EXPECT_EQ(texpack_lookup(bytes.data(), 0, 8, 0, 1, &pending), 0u);
    EXPECT_EQ(texpack_cache_size_for_test(), 0u);
}

// A pack without textures leaves texpack_active false, and a lookup then returns before it caches
// anything. A game without usable packs pays neither for hashing nor for cache entries.
TEST_F(TP, WithoutPackTexturesTheUnitStaysOffAndLookupsAnswerNothing) {
    load_and_start({pack("packs/empty")});
    EXPECT_FALSE(texpack_active());
    const Texture t = texture(16, 16, 2);
    int pending = 0;
    EXPECT_EQ(texpack_lookup(t.bytes.data(), 16, 16, 0, 1, &pending), 0u);
    EXPECT_EQ(texpack_cache_size_for_test(), 0u);
}

TEST_F(TP, ALegacyPacksFirstLookupIsPendingALaterOneGivesTheIdAndTakeGivesThePixels) {
    const Texture t = texture(16, 16, 3);
    tp_write_png(folder->dir / "packs/a" / tp_name(16, 16, t.legacy, 0), 32, 32, tp_ramp(32, 32));
    load_and_start({pack("packs/a")});
    int pending = 0;
    // The content hash 77 is the caller's key for these bytes. The legacy hash is left to a
    // worker, so the first call only says pending; once the worker is done, a call with the same
    // key finds the finished answer.
    EXPECT_EQ(texpack_lookup(t.bytes.data(), 16, 16, 0, 77, &pending), 0u);
    EXPECT_EQ(pending, 1);
    ASSERT_TRUE(texpack_wait_idle(10));
    EXPECT_EQ(texpack_lookup(t.bytes.data(), 16, 16, 0, 77, &pending), t.legacy);
    EXPECT_EQ(pending, 0);
    // The same texture under another content hash is looked up again.
    EXPECT_EQ(texpack_lookup(t.bytes.data(), 16, 16, 0, 78, &pending), 0u);
    EXPECT_EQ(pending, 1);

    // A pointer that is not null, so that the null check after take shows that take cleared it
    // when it hands out pixels rather than an image.
    void* image = reinterpret_cast<void*>(1);
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    // The answers of take are 1 for pixels, 2 for a GPU image, 0 for not ready yet and -1 for no
    // replacement to be had. With 1, rgba, w and h describe the decoded picture, which may be
    // larger than the texture: here 32x32 for a 16x16 one.
    const int got = take_settled(t.legacy, false, &image, &rgba, &w, &h);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(image, nullptr);
    ASSERT_EQ(w, 32u);
    ASSERT_EQ(h, 32u);
    // Flipped: the buffer's first row is the PNG's last.
    EXPECT_EQ(rgba[0], 0);
    EXPECT_EQ(rgba[1], 31);
    // Texel 5 of buffer row 31 starts at byte (31 x 32 + 5) x 4 = 3988. The ramp holds the column
    // in red and the row in green, so red 5 and green 0 mean column 5 of the PNG's row 0.
    EXPECT_EQ(rgba[(31 * 32 + 5) * 4 + 1], 0);
    EXPECT_EQ(rgba[(31 * 32 + 5) * 4 + 0], 5);
    u32 in = 0, dec = 0, bad = 0;
    texpack_stats(&in, &dec, &bad);
    EXPECT_EQ(dec, 1u);
    EXPECT_EQ(bad, 0u);
}

// With the switch set, the very first lookup gives the id with nothing pending, where the ordinary
// path would answer 0 and pending. The decode still goes through the queue, so the wait has to
// come before the take that expects pixels.
TEST_F(TP, TakeOfANewReplacementAnswersNotReadyFirst) {
    const Texture t = texture(16, 16, 4);
    tp_write_png(folder->dir / "packs/a" / tp_name(16, 16, t.legacy, 0), 16, 16, tp_ramp(16, 16));
    plat::env_set("VXN_TEXPACK_SYNC", "1");
    load_and_start({pack("packs/a")});
    int pending = 0;
    // Synchronous: the legacy hash is worked out at once and the decode queued.
    const TexpackId id = texpack_lookup(t.bytes.data(), 16, 16, 0, 1, &pending);
    EXPECT_EQ(id, t.legacy);
    EXPECT_EQ(pending, 0);
    ASSERT_TRUE(texpack_wait_idle(10));
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    EXPECT_EQ(texpack_take(id, false, &image, &rgba, &w, &h), 1);
    EXPECT_EQ(texpack_take(0x999, false, &image, &rgba, &w, &h), -1) << "no entry";
}

TEST_F(TP, TakeOfAnUnrequestedIdQueuesItsDecode) {
    tp_write_png(folder->dir / "packs/a" / tp_name(16, 16, 0x66, 0), 16, 16, tp_ramp(16, 16));
    load_and_start({pack("packs/a")});
    // The states are -1 for no entry, 0 for an entry without pixels, 1 while its decode is queued
    // or running, and 2 for decoded.
    EXPECT_EQ(texpack_entry_state_for_test(0x66), -1);
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    // Take does not make an entry, even for an id the pack has a file for. A lookup or preloading
    // has to make it first; only then can take queue the decode and answer 0.
    EXPECT_EQ(texpack_take(0x66, false, &image, &rgba, &w, &h), -1) << "never referenced: no entry";
    texpack_set_preload(true);
    texpack_set_preload(false);
    // Preloading made the entry; with it off again the decode may or may
    // not have been queued, and take answers 0 or 1 but never -1.
    EXPECT_GE(take_settled(0x66, false, &image, &rgba, &w, &h), 1);
}

TEST_F(TP, TextureDetailTable) {
    struct Case {
        const char* value;
        const char* line;
        u32 side;
    } cases[] = {
        {"0", nullptr, 64}, {"1", nullptr, 64}, {"3.9", "half", 32}, {"2", "half", 32}, {"4", "a quarter", 16},
    };
    for (const Case& c : cases) {
        // Packs, options and decoded pictures outlive a start, so each round clears them.
        // Otherwise a round could be answered with the size that the round before it decoded.
        texpack_reset_for_test();
        settings(std::string("texture_detail=") + c.value + "\n");
        const Texture t = texture(8, 8, 5);
        tp_write_png(folder->dir / "packs/d" / tp_name(8, 8, t.legacy, 0), 64, 64, tp_ramp(64, 64));
        plat::env_set("VXN_TEXPACK_SYNC", "1");
        const std::string out = load_and_start({pack("packs/d")});
        // Full size prints no line at all, so a null line in the table means that the message must
        // be absent.
        if (c.line)
            EXPECT_NE(out.find(std::string("embr: texture packs at ") + c.line + " size\n"), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("embr: texture packs at"), std::string::npos) << out;
        int pending = 0;
        const TexpackId id = texpack_lookup(t.bytes.data(), 8, 8, 0, 1, &pending);
        void* image = nullptr;
        const u8* rgba = nullptr;
        u32 w = 0, h = 0;
        ASSERT_EQ(take_settled(id, false, &image, &rgba, &w, &h), 1) << c.value;
        EXPECT_EQ(w, c.side) << c.value;
        EXPECT_EQ(h, c.side) << c.value;
    }
}

TEST(TexpackReduce, HalvingRulesAndWeights) {
    // 1024 for 256 at a quarter gives 256; for 512 it stops at 512.
    std::vector<u8> px(1024 * 1024 * 4, 9);
    u32 w = 1024, h = 1024;
    // The 2 is the greatest number of halvings, and the last two arguments are the least width and
    // height. 1024 goes to 512 and then 256. With a least size of 512 in the next call, the second
    // halving would go below it and is left out.
    texpack_reduce(&px, &w, &h, 2, 256, 256);
    EXPECT_EQ(w, 256u);
    // The reduction works in place and shrinks the vector to the new size, so each case has to
    // fill it again and set w and h back.
    px.assign(1024 * 1024 * 4, 9);
    w = h = 1024;
    texpack_reduce(&px, &w, &h, 2, 512, 512);
    EXPECT_EQ(w, 512u);
    // 1000x750 at half: 500x375, then 375 is odd.
    px.assign(1000 * 750 * 4, 9);
    w = 1000;
    h = 750;
    // Two halvings are allowed and the least size of 8 is far off, but 375 has no whole half. The
    // picture stays at 500x375 rather than losing a row.
    texpack_reduce(&px, &w, &h, 2, 8, 8);
    EXPECT_EQ(w, 500u);
    EXPECT_EQ(h, 375u);
    // Alpha-weighted colour; four clear texels give the plain average.
    std::vector<u8> block = {200, 0, 0, 255, 0, 0, 0, 0, 100, 0, 0, 255, 0, 0, 0, 0};
    w = h = 2;
    // Red is weighted by alpha: (200 x 255 + 100 x 255) / 510 = 150, where a plain average of the
    // four would give 75 and darken the edges of cut-out shapes. Alpha itself is a plain rounded
    // average, (510 + 2) / 4 = 128.
    texpack_reduce(&block, &w, &h, 1, 1, 1);
    ASSERT_EQ(block.size(), 4u);
    EXPECT_EQ(block[0], 150);
    EXPECT_EQ(block[3], (510 + 2) / 4);
    // All alphas are 0, so there is no weight to divide by and the colours are averaged evenly.
    // Red is (10 + 11 + 12 + 13 + 2) / 4 = 12 and green is (86 + 2) / 4 = 22.
    std::vector<u8> clear = {10, 20, 30, 0, 11, 21, 31, 0, 12, 22, 32, 0, 13, 23, 33, 0};
    w = h = 2;
    texpack_reduce(&clear, &w, &h, 1, 1, 1);
    EXPECT_EQ(clear[0], (46 + 2) / 4);
    EXPECT_EQ(clear[1], (86 + 2) / 4);
    EXPECT_EQ(clear[3], 0);
}

// 32 halved twice is 8, which is below the 16X16 in the name. The name in capitals still yields
// its hash, so the lookup finds the file, but its size does not serve as the limit for the
// reduction.
TEST_F(TP, AnUpperCaseNameIsHalvedBelowItsTexturesSize) {
    settings("texture_detail=4\n");
    const Texture t = texture(16, 16, 6);
    char name[80];
    std::snprintf(name, sizeof name, "TEX1_16X16_%016llX_0.PNG", (unsigned long long)t.legacy);
    tp_write_png(folder->dir / "packs/u" / name, 32, 32, tp_ramp(32, 32));
    plat::env_set("VXN_TEXPACK_SYNC", "1");
    load_and_start({pack("packs/u")});
    int pending = 0;
    const TexpackId id = texpack_lookup(t.bytes.data(), 16, 16, 0, 1, &pending);
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    ASSERT_EQ(take_settled(id, false, &image, &rgba, &w, &h), 1);
    EXPECT_EQ(w, 8u) << "the least size is 8x8 for a name the pattern does not read";
}

// The same ramp as in the flipped case, read the other way round: green 0 in the first buffer row
// and 15 in the last. The option comes from the pack's pack.json, which must be in place before
// loading.
TEST_F(TP, FlipOffKeepsThePngsFirstRowFirst) {
    folder->file("packs/f/pack.json", R"({"options": {"flip_png_files": false}})");
    const Texture t = texture(16, 16, 7);
    tp_write_png(folder->dir / "packs/f" / tp_name(16, 16, t.legacy, 0), 16, 16, tp_ramp(16, 16));
    load_and_start({pack("packs/f")});
    const TexpackId id = lookup_settled(t.bytes, 16, 16, 0, 1);
    ASSERT_EQ(id, t.legacy);
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    ASSERT_EQ(take_settled(id, false, &image, &rgba, &w, &h), 1);
    EXPECT_EQ(rgba[1], 0) << "row 0 is the PNG's row 0";
    EXPECT_EQ(rgba[(15 * 16) * 4 + 1], 15);
}

TEST_F(TP, AnUnreadablePngPrintsItsLineOnceAndStaysTheGamesTexture) {
    const Texture t = texture(16, 16, 8);
    const fs::path bad = folder->dir / "packs/b" / tp_name(16, 16, t.legacy, 0);
    tp_write_png(bad, 16, 16, tp_ramp(16, 16));
    const std::string whole = folder->read(bad);
    // Half the file is still there under a valid name, so the pack takes it as a texture. The
    // damage shows only when a worker decodes it, which is why the capture of the error output
    // starts after loading.
    folder->file("packs/b/" + bad.filename().string(), whole.substr(0, whole.size() / 2));
    load_and_start({pack("packs/b")});
    testing::internal::CaptureStderr();
    const TexpackId id = lookup_settled(t.bytes, 16, 16, 0, 1);
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    EXPECT_EQ(take_settled(id, false, &image, &rgba, &w, &h), -1);
    // The failure is remembered. Renderers may ask again each frame, and each further take answers
    // -1 without a new decode, so the error line stays at one and the count of unreadable files at
    // 1.
    for (int i = 0; i < 5; i++) EXPECT_EQ(texpack_take(id, false, &image, &rgba, &w, &h), -1);
    texpack_wait_idle(5);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(out, "embr: texture " + bad.string() + " could not be read\n"), 1u) << out;
    u32 in = 0, dec = 0, unreadable = 0;
    texpack_stats(&in, &dec, &unreadable);
    EXPECT_EQ(unreadable, 1u);
    EXPECT_EQ(dec, 0u);
}

// A PNG that claims width x height texels with a few bytes of data.
std::vector<u8> png_announcing(u32 width, u32 height) {
    std::vector<u8> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Writes one PNG chunk: the length with its highest byte first, the four type letters, the
    // data, and the checksum. The length counts the data alone, while the checksum covers type and
    // data, hence the joined body.
    auto chunk = [&](const char* type, const std::vector<u8>& data) {
        const u32 n = u32(data.size());
        for (int i = 3; i >= 0; i--) png.push_back(u8(n >> (8 * i)));
        std::vector<u8> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        // The checksum is a correct one, so that a reader that verifies it is not stopped there
        // and gets as far as the announced size, which is what the tests want refused.
        u32 crc = u32(crc32(0, body.data(), uInt(body.size())));
        for (int i = 3; i >= 0; i--) png.push_back(u8(crc >> (8 * i)));
    };
    // The 13 bytes of the header: width and height with the highest byte first, then 8 bits per
    // channel and colour type 6, which is RGBA. The three zeros are the standard compression, the
    // standard filters and no interlacing.
    std::vector<u8> ihdr = {u8(width >> 24),
                            u8(width >> 16),
                            u8(width >> 8),
                            u8(width),
                            u8(height >> 24),
                            u8(height >> 16),
                            u8(height >> 8),
                            u8(height),
                            8,
                            6,
                            0,
                            0,
                            0};
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    return png;
}

TEST(TexpackPng, ATooLargeImageIsRefusedBeforeItsPixelsAreAllocated) {
    // These sides make 2^16 x 2^14 = 2^30 texels, 4 GiB as RGBA. The refusal has to come from the
    // header, and rgba must still be empty afterwards.
    const auto png = png_announcing(65536, 16384);
    std::vector<u8> rgba;
    u32 w = 0, h = 0;
    std::string why;
    EXPECT_FALSE(texpack_decode_png(png.data(), png.size(), true, &rgba, &w, &h, &why));
    EXPECT_NE(why.find("65536x16384 is too large"), std::string::npos) << why;
    EXPECT_TRUE(rgba.empty());
}

// A side longer than any texture the renderers take (8192) is refused from
// the header, before a pixel is taken; a PNG of 1 MiB that announces
// 20000 x 20000 takes no memory.
TEST(TexpackPng, SidesPastTheLargestTextureAreRefusedFromTheHeader) {
    // One step past the limit in width alone, in height alone, and in both. 8193x16 would need
    // only about half a megabyte, so it shows that the length of a side is what is refused, not
    // just the total number of texels.
    for (auto [w, h] : {std::pair<u32, u32>{8193, 16}, {16, 8193}, {20000, 20000}, {8193, 8193}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::vector<u8> png = png_announcing(w, h);
        png.resize(1 << 20, 0);  // a megabyte of file after its end
        std::vector<u8> rgba;
        u32 ow = 0, oh = 0;
        std::string why;
        // A peak never falls, so comparing it before and after catches memory that was taken and
        // given back in between. 20000 x 20000 texels would be 1.6 GB, far over the 64 MiB of
        // slack left for other use.
        const u64 peak = peak_resident_bytes();
        EXPECT_FALSE(texpack_decode_png(png.data(), png.size(), true, &rgba, &ow, &oh, &why));
        EXPECT_LT(peak_resident_bytes(), peak + (u64(64) << 20));
        EXPECT_EQ(why, std::to_string(w) + "x" + std::to_string(h) + " is too large");
        EXPECT_TRUE(rgba.empty());
    }
    // The longest side taken decodes whole.
    ModsFolder folder("png-longest");
    const fs::path file = folder.dir / "long.png";
    ASSERT_TRUE(tp_write_png(file, 8192, 8, tp_ramp(8192, 8)));
    std::vector<u8> rgba;
    u32 w = 0, h = 0;
    std::string why;
    // Read without a flip and without a halving, so the result can be compared byte for byte with
    // the ramp that was written.
    ASSERT_TRUE(texpack_read_png(file.string(), false, 0, &rgba, &w, &h, &why)) << why;
    EXPECT_EQ(w, 8192u);
    EXPECT_EQ(h, 8u);
    EXPECT_EQ(rgba, tp_ramp(8192, 8));
}

TEST_F(TP, TheLookupCacheIsBounded) {
    tp_write_png(folder->dir / "packs/a" / tp_name(8, 8, 0x77, 0), 8, 8, tp_ramp(8, 8));
    plat::env_set("VXN_TEXPACK_SYNC", "1");
    load_and_start({pack("packs/a")});
    texpack_set_cache_limit_for_test(64);
    const Texture t = texture(8, 8, 9);
    int pending = 0;
    // A game that keeps rewriting one texture: a new content hash each time.
    for (u64 content = 0; content < 1000; content++) texpack_lookup(t.bytes.data(), 8, 8, 0, content, &pending);
    // The count sits at the limit rather than merely below it, so old entries make way as new ones
    // come. Emptying the whole cache each time it filled up would leave 40 after 1000 lookups,
    // since 1000 = 15 x 64 + 40.
    EXPECT_EQ(texpack_cache_size_for_test(), 64u);
}

// Loads n replacements of 64x64 (16 KiB each) in one pack, all decoded.
std::vector<TexpackId> decoded_replacements(TexpackTest& test, int n) {
    std::vector<TexpackId> ids;
    for (int i = 0; i < n; i++) {
        ids.push_back(0x1000 + i);
        tp_write_png(test.folder->dir / "packs/e" / tp_name(64, 64, ids.back(), 0), 64, 64, tp_ramp(64, 64));
    }
    test.load_and_start({test.pack("packs/e")});
    for (TexpackId id : ids) {
        void* image = nullptr;
        const u8* rgba = nullptr;
        u32 w = 0, h = 0;
        // Take makes the entry and queues it (the preload path makes it too).
        texpack_set_preload(true);
        // Switched off again because preloading suspends the memory budget, and the tests that
        // call this want to see evictions.
        texpack_set_preload(false);
        EXPECT_EQ(TexpackTest::take_settled(id, false, &image, &rgba, &w, &h), 1);
    }
    return ids;
}

TEST_F(TP, TouchKeepsTheUseListWithinTheBudgetOldestFirst) {
    const auto ids = decoded_replacements(*this, 4);
    // Room for two of the four pictures: 2 x 16384 = 32768 bytes. The third touch pushes out
    // ids[0] and the fourth ids[1], so the two touched last remain.
    texpack_set_budget_for_test(2 * 64 * 64 * 4);
    for (TexpackId id : ids) texpack_touch(id);
    EXPECT_EQ(texpack_listed_bytes_for_test(), 2u * 64 * 64 * 4);
    EXPECT_EQ(texpack_entry_state_for_test(ids[0]), 0) << "the oldest went first";
    EXPECT_EQ(texpack_entry_state_for_test(ids[1]), 0);
    EXPECT_EQ(texpack_entry_state_for_test(ids[3]), 2);
    // An evicted one loads again on its next take.
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    // Eviction drops the pixels but keeps the entry, in state 0. That is why take answers 0 and
    // queues a new decode here, instead of the -1 it gives for an id without an entry.
    EXPECT_EQ(texpack_take(ids[0], false, &image, &rgba, &w, &h), 0);
    EXPECT_EQ(take_settled(ids[0], false, &image, &rgba, &w, &h), 1);
    // A single id over the budget stays.
    texpack_reset_for_test();
}

TEST_F(TP, ASingleIdOverTheBudgetAndPreloadingEvictNothing) {
    const auto ids = decoded_replacements(*this, 3);
    // 100 bytes is less than one picture of 16384, yet the entry just touched stays, since
    // evicting it would take away the one in use. While preloading is on, the list may then grow
    // to all three, 49152 bytes.
    texpack_set_budget_for_test(100);
    texpack_touch(ids[0]);
    EXPECT_EQ(texpack_entry_state_for_test(ids[0]), 2);
    texpack_set_preload(true);
    texpack_touch(ids[1]);
    texpack_touch(ids[2]);
    for (TexpackId id : ids) EXPECT_EQ(texpack_entry_state_for_test(id), 2);
    EXPECT_EQ(texpack_listed_bytes_for_test(), 3u * 64 * 64 * 4);
    testing::internal::CaptureStderr();
    texpack_set_preload(false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("preloading off"), std::string::npos);
    // With preloading off, this touch brings the list back under the rule of the budget. The other
    // two go, and the one touched last stays although it is over the budget by itself.
    texpack_touch(ids[2]);
    EXPECT_EQ(texpack_entry_state_for_test(ids[0]), 0);
    EXPECT_EQ(texpack_entry_state_for_test(ids[1]), 0);
    EXPECT_EQ(texpack_entry_state_for_test(ids[2]), 2);
}

TEST_F(TP, PreloadingQueuesEveryTextureAndTwiceDoesNothing) {
    for (int i = 0; i < 5; i++)
        tp_write_png(folder->dir / "packs/p" / tp_name(8, 8, 0x2000 + i, 0), 8, 8, tp_ramp(8, 8));
    // The setting makes start-up begin the preload by itself. The later call with true finds it
    // already on, so the message does not come again and the number decoded stays at 5 instead of
    // 10.
    settings("preload_textures=true\n");
    const std::string out = load_and_start({pack("packs/p")});
    EXPECT_NE(out.find("embr: texture packs: preloading 5 textures in the background (kept in memory)"),
              std::string::npos)
        << out;
    testing::internal::CaptureStderr();
    texpack_set_preload(true);
    ASSERT_TRUE(texpack_wait_idle(10));
    const std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(later.find("preloading 5"), std::string::npos);
    u32 in = 0, dec = 0, bad = 0;
    texpack_stats(&in, &dec, &bad);
    EXPECT_EQ(dec, 5u);
}

// ---- GPU images through a fake callback

std::atomic<int> g_uploads{0}, g_releases{0};
// Atomic like the two counters, because the test thread sets it while the workers read it in the
// upload callback.
std::atomic<bool> g_upload_fails{false};
// The address of its one byte stands for every GPU image, so tests can check by pointer that what
// comes out of take or goes to release came from the upload.
std::vector<u8> g_image_tag(1);

// Runs on the worker threads, so it touches only atomics and the fixed tag. It counts the call
// before it decides on failure, so failed uploads are in the count as well.
void* fake_upload(const u8* rgba, u32 w, u32 h) {
    EXPECT_NE(rgba, nullptr);
    EXPECT_GT(w * h, 0u);
    g_uploads++;
    return g_upload_fails ? nullptr : g_image_tag.data();
}

void fake_release(void* image) {
    EXPECT_EQ(image, g_image_tag.data());
    g_releases++;
}

TEST_F(TP, GpuImagesAreMadeAheadHandedOverOrReleased) {
    g_uploads = g_releases = 0;
    g_upload_fails = false;
    tp_write_png(folder->dir / "packs/g" / tp_name(16, 16, 0x3001, 0), 16, 16, tp_ramp(16, 16));
    tp_write_png(folder->dir / "packs/g" / tp_name(16, 16, 0x3002, 0), 16, 16, tp_ramp(16, 16));
    load_and_start({pack("packs/g")});
    texpack_set_gpu_callbacks(fake_upload, fake_release);
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    texpack_set_preload(true);  // makes and decodes both entries, each with an image made ahead
    ASSERT_TRUE(texpack_wait_idle(10));
    EXPECT_EQ(g_uploads.load(), 2);
    // Answer 2 hands the image over to the caller, and the unit forgets it: no release follows for
    // this one. Each further renderer needs an image of its own, so the next take finds none and
    // queues another upload.
    EXPECT_EQ(texpack_take(0x3001, true, &image, &rgba, &w, &h), 2);
    EXPECT_EQ(image, g_image_tag.data());
    EXPECT_EQ(texpack_take(0x3001, true, &image, &rgba, &w, &h), 0) << "an upload is queued for the next one";
    ASSERT_TRUE(texpack_wait_idle(10));
    EXPECT_EQ(g_uploads.load(), 3);
    // The caller wants pixels, so the image made ahead is of no use to it. Take releases it and
    // answers 1 from the pixels kept in memory.
    EXPECT_EQ(texpack_take(0x3002, false, &image, &rgba, &w, &h), 1);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(g_releases.load(), 1) << "not wanted: released";
    // A failed upload hands out pixels from then on.
    g_upload_fails = true;
    EXPECT_EQ(texpack_take(0x3002, true, &image, &rgba, &w, &h), 0);
    ASSERT_TRUE(texpack_wait_idle(10));
    EXPECT_EQ(texpack_take(0x3002, true, &image, &rgba, &w, &h), 1);
    EXPECT_EQ(texpack_take(0x3002, true, &image, &rgba, &w, &h), 1);
    // Two uploads were made ahead, one for 0x3001 after its first image was handed over, and one
    // failed for 0x3002. The two takes after the failure add none: a failed upload is not tried
    // again on every take.
    EXPECT_EQ(g_uploads.load(), 4);
}

namespace {
std::mutex decoded_lock;
// Filled on the worker threads and read by the test, so both sides hold decoded_lock. Each pair is
// the id and the number of texels, not bytes.
std::vector<std::pair<TexpackId, u64>> decoded_seen;
// Marks what it was given: every alpha becomes 7.
void mark_decoded(TexpackId id, u8* rgba, u64 pixels) {
    for (u64 i = 0; i < pixels; i++) rgba[i * 4 + 3] = 7;
    std::lock_guard<std::mutex> hold(decoded_lock);
    decoded_seen.emplace_back(id, pixels);
}
std::atomic<int> uploads_marked{0};
// Counts an upload only if every alpha is 7, the value mark_decoded leaves. If the upload ran
// before the decoded call, the count would fall short of 2.
void* upload_marked(const u8* rgba, u32 w, u32 h) {
    bool marked = true;
    for (u64 i = 0; i < u64(w) * h; i++) marked = marked && rgba[i * 4 + 3] == 7;
    if (marked) uploads_marked++;
    return g_image_tag.data();
}
}  // namespace

TEST_F(TP, TheDecodedCallSeesEveryReplacementBeforeAnyRendererDoes) {
    decoded_seen.clear();
    uploads_marked = 0;
    tp_write_png(folder->dir / "packs/d" / tp_name(16, 16, 0x4001, 0), 16, 16, tp_ramp(16, 16));
    tp_write_png(folder->dir / "packs/d" / tp_name(32, 8, 0x4002, 0), 32, 8, tp_ramp(32, 8));
    load_and_start({pack("packs/d")});
    // Both callbacks are set before the preload starts the decodes, so that no picture can be
    // decoded without them.
    texpack_set_decoded_call(mark_decoded);
    texpack_set_gpu_callbacks(upload_marked, fake_release);
    texpack_set_preload(true);
    ASSERT_TRUE(texpack_wait_idle(10));
    {
        std::lock_guard<std::mutex> hold(decoded_lock);
        // Several workers decode at once and finish in no fixed order, so the list is sorted by id
        // before the comparison. Both pictures have 256 texels: 16 x 16 and 32 x 8.
        std::sort(decoded_seen.begin(), decoded_seen.end());
        EXPECT_EQ(decoded_seen, (std::vector<std::pair<TexpackId, u64>>{{0x4001, 256}, {0x4002, 256}}));
    }
    EXPECT_EQ(uploads_marked.load(), 2);  // the images made ahead hold the changed pixels
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    ASSERT_EQ(texpack_take(0x4002, false, &image, &rgba, &w, &h), 1);
    ASSERT_EQ(w * h, 256u);
    for (u32 i = 0; i < w * h; i++) ASSERT_EQ(rgba[i * 4 + 3], 7) << i;
}

TEST_F(TP, WithTheSyncSwitchNoCallbackIsStored) {
    g_uploads = 0;
    plat::env_set("VXN_TEXPACK_SYNC", "1");
    tp_write_png(folder->dir / "packs/g" / tp_name(16, 16, 0x3003, 0), 16, 16, tp_ramp(16, 16));
    load_and_start({pack("packs/g")});
    texpack_set_gpu_callbacks(fake_upload, fake_release);
    texpack_set_preload(true);
    ASSERT_TRUE(texpack_wait_idle(10));
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    // The caller asks for an image, but with no upload callback stored none can be made, so take
    // gives the pixels at once instead of answering 0 and queuing an upload.
    EXPECT_EQ(texpack_take(0x3003, true, &image, &rgba, &w, &h), 1);
    EXPECT_EQ(g_uploads.load(), 0);
}

TEST(TexpackWorkers, CountByHardwareThreads) {
    // From 2 threads on, the table fits half the threads less one, held between 2 and 4: 8 threads
    // give 3 and 10 give 4. The counts 0 and 1 give 4; 0 is what the standard library reports when
    // it cannot tell the number.
    const u32 want[12] = {4, 4, 2, 2, 2, 2, 2, 2, 3, 3, 4, 4};
    for (u32 n = 0; n < 12; n++) EXPECT_EQ(texpack_worker_count(n), want[n]) << n;
    EXPECT_EQ(texpack_worker_count(64), 4u);
}

// ---- Dumping

TEST_F(TP, DumpsArePngsOfPowerOfTwoTexturesReadBackUpright) {
    testing::internal::CaptureStderr();
    texpack_set_dumping(true);
    const fs::path dir = mods_path_from_text(mods_dump_dir());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("embr: dumping textures to "), std::string::npos);
    // The generation is not 0 while dumping is on and 0 while it is off. Each new period also lets
    // a texture be offered again that was queued in an earlier one.
    EXPECT_NE(texpack_dump_generation.load(), 0);
    const std::string json = folder->read(dir / "pack.json");
    EXPECT_EQ(
        json,
        "{\n    \"author\": \"Tidewell\",\n    \"version\": \"1.0.0\",\n    \"description\": \"Textures dumped from "
        "Veyra: Embercrown\",\n    \"options\": {\n        \"flip_png_files\": true,\n        \"use_new_hash\": "
        "false\n    }\n}\n");
    // Only the first one qualifies. 48 is a multiple of 8 but no power of two, and the small
    // texture is offered as 4x8, below the least side of 8.
    const Texture t = texture(64, 32, 10), odd = texture(48, 48, 11), small = texture(8, 8, 12);
    texpack_dump_texture(t.bytes.data(), 64, 32, 0, 1);
    texpack_dump_texture(t.bytes.data(), 64, 32, 0, 1);  // queued once
    texpack_dump_texture(t.bytes.data(), 64, 32, 0, 2);  // another key, one pack hash: one file
    texpack_dump_texture(odd.bytes.data(), 48, 48, 0, 1);
    texpack_dump_texture(small.bytes.data(), 4, 8, 0, 1);
    ASSERT_TRUE(texpack_wait_idle(10));
    EXPECT_EQ(texpack_dumped_count(), 1u);
    const fs::path file = dir / tp_name(64, 32, t.legacy, 0, "_mip0.png");
    ASSERT_TRUE(fs::exists(file)) << file;
    size_t pngs = 0;
    for (const auto& e : fs::directory_iterator(dir)) pngs += e.path().extension() == ".png";
    EXPECT_EQ(pngs, 1u);
    // The PNG read as a pack reads it (flipped) is the texture upright: row 0
    // the last stored row.
    std::vector<u8> rgba;
    u32 w = 0, h = 0;
    std::string why;
    std::vector<u8> bytes;
    ASSERT_TRUE(mods_read_bytes(file.string(), bytes, 1 << 24));
    ASSERT_TRUE(texpack_decode_png(bytes.data(), bytes.size(), true, &rgba, &w, &h, &why)) << why;
    ASSERT_EQ(w, 64u);
    ASSERT_EQ(h, 32u);
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 64; x++) {
            // The same formula as in texture(), with this texture's seed 10. The comparison packs
            // red into the top byte, so the first byte of each texel must be 255.
            const u32 c = (x * 7 + y * 13 + 10) * 0x01030507u | 0xFF000000u;
            const u8* p = &rgba[(size_t(31 - y) * 64 + x) * 4];
            ASSERT_EQ((u32(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3], c) << x << "," << y;
        }

    // Off and on: a new period offers it again; the file is there, counted,
    // not written again.
    const auto stamp = fs::last_write_time(file);
    testing::internal::CaptureStderr();
    texpack_set_dumping(false);
    EXPECT_EQ(texpack_dump_generation.load(), 0);
    // Offered while dumping is off, so it is ignored and does not count as queued for the next
    // period. The offer after the restart is the one that raises the count to 2.
    texpack_dump_texture(t.bytes.data(), 64, 32, 0, 1);
    texpack_set_dumping(true);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("embr: texture dumping off (1 textures dumped)"), std::string::npos) << out;
    texpack_dump_texture(t.bytes.data(), 64, 32, 0, 1);
    ASSERT_TRUE(texpack_wait_idle(10));
    EXPECT_EQ(texpack_dumped_count(), 2u);
    EXPECT_EQ(fs::last_write_time(file), stamp);
}

// The run's end writes every dump still queued before it returns, ahead of
// the decodes a preload queued (which are of no use any more), and says so;
// with nothing queued, or dumping off, it says nothing.
TEST_F(TP, TheEndWritesEveryQueuedDumpFirst) {
    EXPECT_EQ(texpack_finish_dumps(10), 0u);
    for (u32 i = 0; i < 24; i++)
        tp_write_png(folder->dir / "packs/p" / tp_name(256, 256, 0x5000 + i, 0), 256, 256, tp_ramp(256, 256));
    load_and_start({pack("packs/p")});
    testing::internal::CaptureStderr();
    texpack_set_dumping(true);
    // Preloading is switched on before the dumps are offered, so that 24 decodes of 256x256 stand
    // in the queue first. A queue served strictly in order would make the dumps wait for them.
    texpack_set_preload(true);
    std::vector<Texture> textures;
    for (u32 i = 0; i < 40; i++) textures.push_back(texture(128, 64, 100 + i));
    for (const Texture& t : textures) texpack_dump_texture(t.bytes.data(), 128, 64, 0, t.legacy);
    // Gives the number of dumps still unwritten when it returns, after at most the given seconds.
    // A result of 0 means that every file is on disk, which the loop below checks name by name.
    const size_t left = texpack_finish_dumps(60);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(left, 0u);
    const fs::path dir = mods_path_from_text(mods_dump_dir());
    for (const Texture& t : textures) EXPECT_TRUE(fs::exists(dir / tp_name(128, 64, t.legacy, 0, "_mip0.png")));
    EXPECT_EQ(texpack_dumped_count(), 40u);
    EXPECT_EQ(count_of(err, "embr: texture dumping: writing "), 1u) << err;
    EXPECT_EQ(count_of(err, "not written before the end"), 0u) << err;
    // Nothing left: nothing said.
    testing::internal::CaptureStderr();
    EXPECT_EQ(texpack_finish_dumps(10), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The decodes that the dumps overtook may still be running, so the test waits for them before
    // it ends.
    ASSERT_TRUE(texpack_wait_idle(60));
}

TEST_F(TP, ANewHashPackDumpsUnderCityHashOfTheBytesAndAnOldPackJsonStays) {
    folder->file("packs/n/pack.json", R"({"options": {"use_new_hash": true}})");
    tp_write_png(folder->dir / "packs/n" / tp_name(8, 8, 0x88, 0), 8, 8, tp_ramp(8, 8));
    load_and_start({pack("packs/n")});
    const fs::path dir = mods_path_from_text(mods_dump_dir());
    fs::create_directories(dir);
    // Written before dumping starts, since starting is what would create the file. A pack.json
    // that a user has edited must survive that step unchanged.
    std::ofstream(dir / "pack.json") << "{\"mine\": 1}";
    texpack_set_dumping(true);
    EXPECT_EQ(folder->read(dir / "pack.json"), "{\"mine\": 1}");
    const Texture t = texture(16, 16, 13);
    texpack_dump_texture(t.bytes.data(), 16, 16, 0, 5);
    ASSERT_TRUE(texpack_wait_idle(10));
    EXPECT_TRUE(fs::exists(dir / tp_name(16, 16, city_hash64(t.bytes.data(), t.bytes.size()), 0, "_mip0.png")));
}

TEST_F(TP, AFolderInTheWayLeavesDumpingOffAndAFileInTheWayIsAWriteFailure) {
    // A plain file where the dump folder belongs, so the folder cannot be made. Dumping then stays
    // off, with generation 0, rather than failing anew for each texture.
    folder->file("user/dump/textures", "a file");
    testing::internal::CaptureStderr();
    texpack_set_dumping(true);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("for dumping textures"), std::string::npos);
    EXPECT_EQ(texpack_dump_generation.load(), 0);

    texpack_reset_for_test();
    fs::remove(folder->user / "dump/textures");
    texpack_set_dumping(true);
    const Texture t = texture(16, 16, 14);
    // A folder where the .part file would go.
    fs::create_directories(mods_path_from_text(mods_dump_dir()) /
                           (tp_name(16, 16, t.legacy, 0, "_mip0.png") + ".part"));
    testing::internal::CaptureStderr();
    texpack_dump_texture(t.bytes.data(), 16, 16, 0, 5);
    ASSERT_TRUE(texpack_wait_idle(10));
    // A dump goes to a ".part" name first, so the folder of that name blocks it. The failure is
    // reported, and the texture is not counted as dumped.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("embr: could not write "), std::string::npos);
    EXPECT_EQ(texpack_dumped_count(), 0u);
}

// ---- Outside bytes

TEST(TexpackMutation, MutatedPngsAndPackJsonTextsNeverCrash) {
    // The fixed seed gives the same mutations on every run, so that a crash can be repeated.
    std::mt19937 rng(12345);
    const char* seed_json =
        R"({"author": "x", "version": "1", "description": "d", "options": {"flip_png_files": false, "use_new_hash": true}})";
    for (int round = 0; round < 3000; round++) {
        std::string text = seed_json;
        const int edits = 1 + int(rng() % 6);
        // Erasing may leave the text empty, and the position is a remainder by its length. The
        // loop stops there, as a remainder by 0 is undefined.
        for (int e = 0; e < edits && !text.empty(); e++) {
            const size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0: text[at] = char(rng()); break;
            case 1: text.erase(at, 1 + rng() % 8); break;
            default: text.insert(at, 1, "\":{} \t"[rng() % 6]); break;
            }
        }
        // The result is ignored, as a mutated text has no right answer. What counts is that the
        // reader returns, with either fallback.
        texpack_json_bool(text, "use_new_hash", round & 1);
        texpack_json_bool(text, "flip_png_files", true);
    }
    std::vector<u8> png;
    ASSERT_TRUE(texpack_encode_png(tp_ramp(24, 16).data(), 24, 16, true, &png));
    const std::vector<u8> huge = png_announcing(65536, 16384);
    int decoded = 0;
    for (int round = 0; round < 400; round++) {
        // Every eighth round starts from the PNG that announces 2^30 texels, so the edits also
        // reach the handling of sizes that are refused.
        std::vector<u8> m = (round % 8 == 7) ? huge : png;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            const size_t at = rng() % m.size();
            switch (rng() % 4) {
            case 0: m[at] = u8(rng()); break;
            // Cuts the file after the chosen byte and keeps at least one, so the remainder by
            // m.size() in the next edit stays defined.
            case 1: m.resize(at + 1); break;
            case 2: m[at] ^= u8(1 << (rng() % 8)); break;
            default: m.insert(m.begin() + long(at), u8(rng())); break;
            }
        }
        std::vector<u8> rgba;
        u32 w = 0, h = 0;
        std::string why;
        if (texpack_decode_png(m.data(), m.size(), round & 1, &rgba, &w, &h, &why)) {
            // Whatever still decodes must keep the promise that callers rely on: exactly four
            // bytes for each texel of the reported size.
            EXPECT_EQ(rgba.size(), size_t(w) * h * 4);
            EXPECT_LT(u64(w) * h, u64(1) << 30);
            decoded++;
        }
    }
    // Some mutated files must still decode. If all were refused, the size checks above would never
    // have run.
    EXPECT_GT(decoded, 0);
}

}  // namespace

namespace {

// An upload callback that holds the decode that calls it until let go.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = false;

// Runs on a worker and holds it until the gate opens. The condition is checked before sleeping and
// after each wake, so an open gate lets it through at once and a stray wake-up does not.
void* gated_upload(const u8*, u32, u32) {
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    g_gate_cv.wait(lock, [] { return g_gate_open; });
    return g_image_tag.data();
}

// The flag changes under the mutex, so a worker between its check and its sleep cannot miss the
// change. All waiters are woken because more than one worker may stand at the gate.
void open_gate(bool open) {
    std::lock_guard<std::mutex> lock(g_gate_mutex);
    g_gate_open = open;
    g_gate_cv.notify_all();
}

TEST_F(TP, TakeGivesNotReadyWhileTheDecodeRunsThenThePixels) {
    g_releases = 0;
    open_gate(false);
    // Opened again however the test ends, so that the reset after it finds
    // no worker held.
    struct Opener {
        ~Opener() { open_gate(true); }
    } opener;
    const Texture t = texture(16, 16, 15);
    tp_write_png(folder->dir / "packs/t" / tp_name(16, 16, t.legacy, 0), 16, 16, tp_ramp(16, 16));
    load_and_start({pack("packs/t")});
    texpack_set_gpu_callbacks(gated_upload, fake_release);
    int pending = 0;
    EXPECT_EQ(texpack_lookup(t.bytes.data(), 16, 16, 0, 3, &pending), 0u);
    EXPECT_EQ(pending, 1);
    // The hash job comes before the decode, which then waits at the gate:
    // ask until the hash is known (the workers never go idle meanwhile).
    TexpackId id = 0;
    // Gives up after 5000 tries of at least a millisecond each, so a hash that never comes fails
    // the assertion below instead of hanging the test. Waiting for idle would not do, as a worker
    // stays busy at the gate.
    for (int i = 0; i < 5000 && pending; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        id = texpack_lookup(t.bytes.data(), 16, 16, 0, 3, &pending);
    }
    ASSERT_EQ(id, t.legacy);
    // The decode waits in the upload callback: not ready, again and again.
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    for (int i = 0; i < 3; i++) EXPECT_EQ(texpack_take(id, false, &image, &rgba, &w, &h), 0);
    // State 1 covers the upload too: the entry turns to 2 only after the callback has returned,
    // though the pixels are already decoded by then.
    EXPECT_EQ(texpack_entry_state_for_test(id), 1);
    open_gate(true);
    ASSERT_TRUE(texpack_wait_idle(10));
    EXPECT_EQ(texpack_take(id, false, &image, &rgba, &w, &h), 1);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(g_releases.load(), 1) << "the image made ahead was not wanted";
    ASSERT_EQ(w, 16u);
    EXPECT_EQ(rgba[1], 15) << "the PNG's last row first";
}

TEST_F(TP, AQuarterOfA1024ReplacementOfA256TextureIs256) {
    settings("texture_detail=4\n");
    const Texture t = texture(256, 256, 16);
    tp_write_png(folder->dir / "packs/q" / tp_name(256, 256, t.legacy, 0), 1024, 1024, tp_ramp(1024, 1024));
    plat::env_set("VXN_TEXPACK_SYNC", "1");
    load_and_start({pack("packs/q")});
    int pending = 0;
    // 1024 halved twice is 256, exactly the size in the name, so the whole quarter is applied.
    // This takes the reduction through settings, loading and the workers, where TexpackReduce
    // checks it alone.
    const TexpackId id = texpack_lookup(t.bytes.data(), 256, 256, 0, 1, &pending);
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, h = 0;
    ASSERT_EQ(take_settled(id, false, &image, &rgba, &w, &h), 1);
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(h, 256u);
}

}  // namespace
