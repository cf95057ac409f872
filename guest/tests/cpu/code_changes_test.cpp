// Code changes that send functions to the interpreter, and the release
// address map. Each test starts from the module's test reset (fake_kernel.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "fake_kernel.h"
#include "fixture_layout.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "platform/system.h"

using namespace fixture;

namespace {

// Loads a fixture module and hands back what it printed. The variant aot_version2 is expected to
// be refused with -1, which leaves the test without a module; a wrong result fails the test but
// does not stop it.
std::string load_quietly(const std::string& variant) {
    testing::internal::CaptureStderr();
    int rc = fixture_load(variant);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, variant == "aot_version2" ? -1 : 0);
    return err;
}

// Images start as zeros, so a test writes just the words that should differ between the two.
std::vector<u8> image(u32 size) {
    return std::vector<u8>(size, 0);
}

// Stores the word low byte first, as the guest reads it: 0x12345678 becomes 78 56 34 12. The
// offset counts from the image's base, so a guest address must have that base subtracted first.
void set_word(std::vector<u8>& img, u32 offset, u32 w) {
    for (int i = 0; i < 4; i++) img[offset + u32(i)] = u8(w >> (8 * i));
}

// Both images share one base but may differ in length, since each passes its own size. The return
// value is the text printed, which is where the tests read the counts of words, functions and
// entry points.
std::string apply_mods(u32 base, const std::vector<u8>& unmodded, const std::vector<u8>& modded) {
    testing::internal::CaptureStderr();
    native_apply_code_mods(base, unmodded.data(), u32(unmodded.size()), modded.data(), u32(modded.size()));
    return testing::internal::GetCapturedStderr();
}

std::string apply_extras(std::vector<u32> addresses) {
    testing::internal::CaptureStderr();
    native_apply_extras(addresses.data(), u32(addresses.size()));
    return testing::internal::GetCapturedStderr();
}

// Builds a fresh context per call, so the report shows lr=00000000. A thumb of 1 is put into bit 0
// of the starting address.
std::string note_missing_at(u32 pc, u32 thumb = 0) {
    CpuContext ctx;
    native_context_init(&ctx, pc | thumb);
    testing::internal::CaptureStderr();
    native_note_missing(&ctx);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(CodeMods, AChangedWordSendsItsWholeFunctionToTheInterpreter) {
    load_quietly("aot_good");
    std::vector<u8> unmodded = image(code_size), modded = unmodded;
    set_word(modded, add - code_base + 4, arm_add_r0_1);
    EXPECT_EQ(apply_mods(code_base, unmodded, modded),
              "native: a game mod changes 1 words of the game's code: 1 functions (2 entry points) run on the "
              "interpreter\n");
    // Every entry into that function goes, also one outside its span.
    EXPECT_EQ(native_lookup(add, 0), nullptr);
    // The second of the two entry points counted above. If it stayed native, a call through it
    // would still run the unchanged code.
    EXPECT_EQ(native_lookup(add_alias, 0), nullptr);
    EXPECT_NE(native_lookup(doubler, 0), nullptr);

    // The interpreter now runs the changed code, without reports of missing code.
    put_words(add, {arm_add_r0_1, arm_add_r0_1, arm_bx_lr});
    // The images above are plain buffers, so the changed code also has to be put in guest memory
    // for the interpreter to fetch it. With the stop marker in lr, the final BX LR ends the run:
    // two additions to a zero r0 give 2, and the return is the third step.
    CpuContext ctx;
    native_context_init(&ctx, add);
    ctx.r[14] = native_stop_marker;
    testing::internal::CaptureStderr();
    native_run(&ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ctx.r[0], 2u);
    EXPECT_EQ(fake_kernel.steps, 3);
}

TEST(CodeMods, NothingChangedInTheCoveredCode) {
    load_quietly("aot_good");
    // The modded image is 0x100 bytes longer and differs at 0x10 past the covered code. That is a
    // difference between the images but not in any recompiled function, hence the separate message
    // and no function sent away.
    std::vector<u8> unmodded = image(code_size), modded = image(code_size + 0x100);
    set_word(modded, code_size + 0x10, 0x12345678);  // added code past the covered range
    EXPECT_EQ(apply_mods(code_base, unmodded, modded),
              "native: the game mods add code but change none of the recompiled code\n");
    EXPECT_NE(native_lookup(add, 0), nullptr);
}

TEST(CodeMods, WordsPastTheShorterImageCompareAgainstZero) {
    load_quietly("aot_good");
    std::vector<u8> unmodded = image(0x10), modded = image(code_size);
    // The unmodded image ends after 0x10 bytes, so its side of a later word counts as zero.
    // 0xE3A00007 differs from that and is the one changed word; the zero written for memory does
    // not.
    set_word(modded, svc_call - code_base, 0xE3A00007);
    set_word(modded, memory - code_base, 0);  // zero in both: no change
    EXPECT_EQ(apply_mods(code_base, unmodded, modded),
              "native: a game mod changes 1 words of the game's code: 1 functions (1 entry points) run on the "
              "interpreter\n");
    EXPECT_EQ(native_lookup(svc_call, 0), nullptr);
    EXPECT_NE(native_lookup(memory, 0), nullptr);
}

TEST(CodeMods, AnImageThatStartsInsideTheCoveredRangeIsReadOnlyWhereItHasBytes) {
    load_quietly("aot_good");
    // Words below the image's start have no bytes in either image.
    std::vector<u8> unmodded = image(0x20), modded = image(0x20);
    // The base passed below is countdown, so offset 0 is that function's first word and the images
    // span countdown to countdown + 0x20. Comparing from the start of the covered range instead
    // would index before the buffers.
    set_word(modded, 0, 0xE3A00001);
    EXPECT_EQ(apply_mods(countdown, unmodded, modded),
              "native: a game mod changes 1 words of the game's code: 1 functions (1 entry points) run on the "
              "interpreter\n");
    EXPECT_EQ(native_lookup(countdown, 0), nullptr);
    EXPECT_NE(native_lookup(add, 0), nullptr);
}

TEST(CodeMods, AModuleWithoutSpansCannotFollowTheMods) {
    load_quietly("aot_no_spans");
    std::vector<u8> unmodded = image(code_size), modded = unmodded;
    set_word(modded, 0, 1);
    set_word(modded, 0x40, 1);
    // The words can be counted without spans, here those at offsets 0 and 0x40, but nothing ties
    // them to functions. The native entries therefore stay in place, as the lookup below checks.
    EXPECT_EQ(apply_mods(code_base, unmodded, modded),
              "native: a game mod changes 2 words of the game's code, but this native code was built before game "
              "mods could change it: rebuild it in the launcher (Native code). Until then the recompiled code runs "
              "the game's own code there.\n");
    EXPECT_NE(native_lookup(add, 0), nullptr);
    // Missing code is not reported once mods changed the code.
    EXPECT_EQ(note_missing_at(uncovered), "");
}

TEST(CodeMods, WithoutAModuleNothingHappens) {
    // This load is refused, so there is no recompiled code to compare or to take functions from,
    // and both calls must return without printing.
    load_quietly("aot_version2");
    std::vector<u8> unmodded = image(code_size), modded = unmodded;
    set_word(modded, 0, 1);
    EXPECT_EQ(apply_mods(code_base, unmodded, modded), "");
    EXPECT_EQ(apply_extras({add}), "");
}

TEST(Extras, PatchedInstructionsSendTheirFunctionsAwayAndSilenceTheirSpans) {
    load_quietly("aot_good");
    // Three addresses but two functions: add + 8 and add + 12 fall in the same one. The three
    // entry points are doubler, add and add_alias.
    EXPECT_EQ(apply_extras({doubler + 4, add + 8, add + 12}),
              "native: 3 of the extras' instructions: 2 functions (3 entry points) run on the interpreter\n");
    EXPECT_EQ(native_lookup(add, 0), nullptr);
    EXPECT_EQ(native_lookup(doubler, 0), nullptr);
    EXPECT_NE(native_lookup(countdown, 0), nullptr);
    // This address was not in the list; it is quiet because it lies in the span of a function that
    // was sent away. An address outside such spans is still reported, unlike after code mods,
    // which silence every report.
    EXPECT_EQ(note_missing_at(add + 4), "");
    EXPECT_EQ(note_missing_at(doubler), "");
    EXPECT_EQ(note_missing_at(uncovered),
              "native: interpreting 00100800 (ARM): the native code lacks it (lr=00000000)\n");
}

TEST(Extras, AThumbFunctionsSpanStartsWithoutItsThumbBit) {
    // Turns on the extra line per instruction that names its function and span, the first line
    // expected below.
    plat::env_set("VXN_CODE_MOD_TRACE", "1");
    load_quietly("aot_good");
    // The instruction at 0x00100102 must fall in [0x00100100, 0x00100104). The function is looked
    // up with a Thumb flag of 1, but its span has to begin at the even address; a start with bit 0
    // left in would be one byte too high.
    EXPECT_EQ(apply_extras({thumb_svc + 2}),
              "native: 00100102 in function 00100100 [00100100, 00100104) runs on the interpreter\n"
              "native: 1 of the extras' instructions: 1 functions (1 entry points) run on the interpreter\n");
    EXPECT_EQ(native_lookup(thumb_svc, 1), nullptr);
    EXPECT_NE(native_lookup(thumb_return, 1), nullptr);
}

TEST(Extras, AModuleWithoutSpansSaysSo) {
    load_quietly("aot_no_spans");
    EXPECT_EQ(apply_extras({add, doubler}),
              "native: this native code was built before 2026-11-02: 2 of the extras' instructions do not change the "
              "game until it is rebuilt (launcher, Native code)\n");
    // An empty list has nothing that could fail to apply, so even a module without spans prints no
    // warning.
    EXPECT_EQ(apply_extras({}), "");
    EXPECT_NE(native_lookup(add, 0), nullptr);
}

// The release map.
namespace {
// Gives the mapped address through out and the report as the return value, so a test can check
// both from one call.
std::string release_of(u32 a, u32* out) {
    testing::internal::CaptureStderr();
    *out = release_addr(a);
    return testing::internal::GetCapturedStderr();
}
std::string no_counterpart(u32 a) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "release: the European game has no counterpart of %08x (code or data it changed)\n", a);
    return line;
}
}  // namespace

TEST(ReleaseMap, OtherReleasesKeepEveryAddress) {
    // 0x152A90 and 0x7FFFFC are in the list because region 1 has no counterpart for them; here
    // they must come back unchanged and without a report.
    for (i32 region : {0, 2}) {
        dump_region = region;
        for (u32 a : {0u, 0x100000u, 0x152A8Cu, 0x152A90u, 0x3007D2u, 0x7FFFFCu, 0x800000u, 0xFFFFFFFFu}) {
            u32 r = 0;
            EXPECT_EQ(release_of(a, &r), "");
            EXPECT_EQ(r, a);
        }
    }
}

TEST(ReleaseMap, TheEuropeanReleaseMapsByItsRanges) {
    dump_region = 1;
    struct Case {
        u32 first, european;
    } cases[] = {
        {0x00100000, 0x00100000}, {0x00152A8C, 0x00152A90}, {0x00152AA0, 0x00152A94}, {0x00152AAC, 0x00152AA8},
        {0x00297BB8, 0x00297C48}, {0x00300548, 0x00300514}, {0x003007D2, 0x00300836}, {0x00300BE3, 0x00300C47},
        {0x0044513C, 0x00445114}, {0x007AF430, 0x007AF430}, {0x00800000, 0x00800000}, {0xFFFFFFFF, 0xFFFFFFFF},
        {0x00000000, 0x00000000},
    };
    // Each range has its own shift: 0x00152A8C moves by +4, 0x00152AA0 by -0xC and 0x00297BB8 by
    // +0x90. Addresses need not be word aligned, as 0x003007D2 and 0x00300BE3 both move by +0x64.
    // Zero and the addresses from 0x00800000 up keep their value.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first);
        u32 r = 1;
        EXPECT_EQ(release_of(c.first, &r), "");
        EXPECT_EQ(r, c.european);
    }
}

TEST(ReleaseMap, AnAddressWithoutCounterpartIsSaidOnce) {
    dump_region = 1;
    u32 r = 1;
    EXPECT_EQ(release_of(0x152A90, &r), no_counterpart(0x152A90));  // the gap after row 1
    EXPECT_EQ(r, 0u);
    // The second query is quiet but still answers 0, so a caller has to test the result and cannot
    // rely on the message.
    EXPECT_EQ(release_of(0x152A90, &r), "");
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(release_of(0x7FFFFC, &r), no_counterpart(0x7FFFFC));
    // 0x7AF430 still maps, to itself, while the next word already has no counterpart.
    EXPECT_EQ(release_of(0x7AF434, &r), no_counterpart(0x7AF434));  // an end is not in its range
    // Two bytes further on, 0x3007D2 does map, so rounding an address down to a word before the
    // lookup would lose it.
    EXPECT_EQ(release_of(0x3007D0, &r), no_counterpart(0x3007D0));
    EXPECT_EQ(r, 0u);
}

TEST(ReleaseMap, PastSixtyFourAddressesEveryNewOneIsSaidEveryTime) {
    dump_region = 1;
    u32 r = 0;
    // Fills the list of reported addresses with 0x7B0000 to 0x7B00FC. This needs the list to be
    // empty at the start, which the module's test reset provides.
    for (u32 i = 0; i < u32(release_reported_limit); i++)
        ASSERT_EQ(release_of(0x7B0000 + i * 4, &r), no_counterpart(0x7B0000 + i * 4));
    EXPECT_EQ(release_of(0x7B0000, &r), "");  // one of the first 64: still quiet
    // The list is full by now, so this address cannot be remembered and its report repeats. The
    // answer stays 0 either way.
    u32 late = 0x7C0000;
    EXPECT_EQ(release_of(late, &r), no_counterpart(late));
    EXPECT_EQ(release_of(late, &r), no_counterpart(late));
    EXPECT_EQ(r, 0u);
}

TEST(ReleaseBranch, BranchesAreReEncodedForTheEuropeanRelease) {
    struct Case {
        i32 region;
        u32 address, word, expected;
    } cases[] = {
        {1, 0x152A8C, 0xE3A00001, 0xE3A00001},  // no branch: unchanged
        {0, 0x152A8C, 0xEB000003, 0xEB000003},  // first release: unchanged
        {1, 0x152A8C, 0xEB000003, 0xEBFFFFFF},  // BL from row 1 (+4) to row 2 (-12)
        {1, 0x152A8C, 0x0A000003, 0x0AFFFFFF},  // BEQ keeps its condition
        {1, 0x152B6C, 0xEA000000, 0xEA000000},  // both ends moved alike
        {1, 0x250710, 0xFB000006, 0xFB000002},  // BLX to Thumb code at 0x250732
        {1, 0x152A8C, 0xEBFFFFFF, 0},           // the target 0x152A90 has no counterpart
        {1, 0x152A90, 0xEAFFFFFE, 0},           // nor has the site
    };
    // An ARM branch counts words from its own address plus 8. In the third case the target is
    // 0x152A8C + 8 + 3 * 4 = 0x152AA0; the site moves to 0x152A90 and the target to 0x152A94,
    // which is -4 bytes from the new base, or -1 word: 0xFFFFFF. For BLX, bit 24 adds 2 bytes:
    // 0x250710 + 8 + 0x18 + 2 = 0x250732. A result of 0 means that the site or the target has no
    // counterpart.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.word);
        dump_region = c.region;
        testing::internal::CaptureStderr();
        EXPECT_EQ(release_branch(c.address, c.word), c.expected);
        // The text is dropped, as the cases without a counterpart may print a report. The capture
        // still has to end here, because GoogleTest allows one stderr capture at a time.
        testing::internal::GetCapturedStderr();
    }
}

TEST(ReleaseFindCode, FindsTheOnePlaceAPatternFits) {
    ASSERT_EQ(guest_mem_reserve(), 0);
    constexpr u32 base = 0x09000000;
    game_code_base = base;
    game_code_end = base + 0x100;
    // Commits more than the searched 0x100 bytes, so that the words at and after the end can be
    // written and read.
    guest_mem_commit(base, 0x200);
    put_words(base + 0x40, {0xE92D4070, 0xE1A04000, 0xEB001234});
    put_words(base + 0x80, {0xE92D4070, 0xE1A05000});
    put_words(base + 0xF8, {0xE92D4070, 0xE1A04000});  // a third word would lie past the end
    // Completes the pattern begun at 0xF8, so only the check against the end of the code can rule
    // that place out. Without it the first case would find two places.
    put_words(base + 0x100, {0xEB000000});
    const u32 offsets[] = {0, 4, 8};
    const u32 words[] = {0xE92D4070, 0xE1A04000, 0xEB000000};
    // The last mask compares just the top byte, so 0xEB001234 fits 0xEB000000 whatever its branch
    // offset is.
    const u32 masks[] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000};
    // The second mask ignores bits 12 to 15, where 0xE1A04000 and 0xE1A05000 differ, and the third
    // accepts any word, so the place at 0x80 fits as well.
    const u32 loose[] = {0xFFFFFFFF, 0xFFFF0FFF, 0};
    struct Case {
        const u32* masks;
        int count;
        u32 found;
        std::string message;
    } cases[] = {
        {masks, 3, base + 0x40, ""},
        {nullptr, 2, 0, "native: probe: found more than once in the game's code\n"},  // at 0x40 and 0xF8
        {loose, 3, 0, "native: probe: found more than once in the game's code\n"},    // at 0x40 and 0x80
        {nullptr, 3, 0, "native: probe: not found in the game's code\n"},
        {masks, 0, 0, ""},
    };
    // Without masks whole words are compared, so the three-word pattern fails on 0xEB001234. A
    // count of 0 answers 0 without a message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        testing::internal::CaptureStderr();
        EXPECT_EQ(release_find_code("probe", offsets, words, c.masks, c.count), c.found);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    // Two bytes of code cannot hold even a one-word pattern, which counts as not found.
    game_code_end = base + 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(release_find_code("probe", offsets, words, masks, 1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "native: probe: not found in the game's code\n");
    // An empty code range also gives 0, but without the message.
    game_code_end = base;
    testing::internal::CaptureStderr();
    EXPECT_EQ(release_find_code("probe", offsets, words, masks, 1), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
