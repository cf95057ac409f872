// The start-up installers over an image of the game's code: with every word
// in place the hooks come in the stated order with their lines, one changed
// word leaves that site's feature off with its one line, the European
// release reads every word at its own addresses, and the hook log installs
// as many hooks as the table still takes.
#include <gtest/gtest.h>

#include "hooks_fixture.h"

namespace {

using Installers = HooksTest;

// These formats are filled by line_of with addresses of the running release, so the same text
// serves both releases. The frustum format ends in %s before its newline: it takes wide_suffix
// when the wide camera is switched on and an empty tail otherwise.
const char* const culling_line = "embr: the game's culling set up for the view as it is (0x%06X)\n";
const char* const frustum_line = "embr: the world camera's frustum hooked for the camera zoom (0x%06X, 0x%06X)%s\n";
const char* const wide_suffix = "; widened to the view's aspect too (VXN_EMBR_WIDE_CAMERA=1)";

// Hands both addresses and the tail to whatever format it gets. printf ignores surplus arguments,
// so formats with one conversion or none, such as most of the mismatch lines, pass through the
// same call. Text past 255 characters would be cut.
std::string line_of(const char* format, u32 a, u32 b = 0, const char* tail = "") {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, tail);
    return text;
}

// Without the native-code module the neighbouring terrain stays off, saying
// so in its own line (its installer has tests of its own).
const char* const neighbours_off_line =
    "embr: neighbours: the game's code is not where embr-native has it (%06X): the view past the area stays as the "
    "game has it\n";

// The lines that are no installed site's and not the neighbouring terrain's.
// With no native-code module here, rumble's installer always says that it
// has no sound hook.
int other_lines(const std::string& log) {
    // Counts the lines that begin with none of the known prefixes. rfind with position 0 can match
    // only at the start of the line, so a result other than 0 means the line begins differently.
    int n = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        // The newline stays with its line, so at lands on the next line's first character. A last
        // line without a newline runs to the end of the log, which also ends the loop.
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string l = log.substr(at, end - at);
        n += l.rfind("embr: the game's culling set up", 0) != 0 &&
             l.rfind("embr: the world camera's frustum hooked", 0) != 0 &&
             l.rfind("embr: neighbours: the game's code is not where embr-native has it", 0) != 0 &&
             l.rfind("embr: rumble: the game's sound functions are not where", 0) != 0;
        at = end;
    }
    return n;
}

// One hook as the table should hold it. The address is translated when compared, so a single list
// serves both releases.
struct Expected {
    u32 address;  // first release
    NativeHookFn callback;
};

// Compares position by position, so a hook installed in the wrong order fails even when the set is
// right. dump_region must already be the release under test, as release_addr goes by it.
void expect_list(const std::vector<Expected>& want) {
    const std::vector<GuestHook> got = hook_list();
    // Stops before the loop could index past the shorter list. ASSERT returns from this helper
    // only; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].address, release_addr(want[i].address)) << "hook " << i;
        EXPECT_EQ(got[i].callback, want[i].callback) << "hook " << i << " at " << std::hex << want[i].address;
    }
}

// The parameter goes straight into dump_region: 0 is the first release, 1 the European one.
class InstallersInEachRelease : public Installers, public testing::WithParamInterface<i32> {};

TEST_P(InstallersInEachRelease, WithEveryWordInPlaceTheHooksComeInTheirOrderWithTheirLines) {
    // Must come before put_words and install_all: the words are placed at release_addr's result,
    // and a later change would leave them at the other release's addresses.
    dump_region = GetParam();
    put_words(start_words);
    install_all();
    // The stream hold comes first because install_all runs its installer before the view's.
    // Culling checks two words but has one hook, while the frustum has one callback at two
    // addresses.
    expect_list({{0x41A2D4, embr_stream_hold},
                 {0x11EE2C, embr_delete_prompt_buttons},
                 {0x3FB1D0, embr_culling_hook},
                 {0x494EAC, embr_camera_frustum_hook},
                 {0x57EFC0, embr_camera_frustum_hook}});
    // The cheats put no entry in the hook list, so their state is asked for separately.
    EXPECT_EQ(embr_cheats_installed(), 1);
    const std::string culling = line_of(culling_line, release_addr(0x3FB1D0));
    const std::string frustum = line_of(frustum_line, release_addr(0x494EAC), release_addr(0x57EFC0));
    EXPECT_EQ(count_of(err, culling), 1) << err;
    EXPECT_EQ(count_of(err, frustum), 1) << err;
    EXPECT_LT(err.find(culling), err.find(frustum));
    EXPECT_EQ(other_lines(err), 0) << "no mismatch line\n" << err;
    EXPECT_EQ(count_of(err, line_of(neighbours_off_line, release_addr(0x49AD58))), 1) << err;
    EXPECT_FALSE(embr_wide_camera.load());
}

TEST_P(InstallersInEachRelease, WithTheWideCameraSwitchTheFrustumLineSaysSo) {
    dump_region = GetParam();
    put_words(start_words);
    plat::env_set("VXN_EMBR_WIDE_CAMERA", "1");
    install_all();
    EXPECT_EQ(count_of(err, line_of(frustum_line, release_addr(0x494EAC), release_addr(0x57EFC0), wide_suffix)), 1)
        << err;
    EXPECT_TRUE(embr_wide_camera.load());
}

// Hook order follows install_all's call order, so the positions below are sums of what each
// installer adds before the next one runs.
TEST_P(InstallersInEachRelease, EveryTraceHooksBeforeTheFeaturesAndTheVsyncLast) {
    dump_region = GetParam();
    put_words(start_words);
    plat::env_set("VXN_EMBR_GXQ_TRACE", "1");
    // One address bare and one with 0x: both forms are read as hexadecimal.
    plat::env_set("VXN_EMBR_HOOKLOG", "200000,0x300000");
    plat::env_set("VXN_EMBR_SNDTRACE", "1");
    plat::env_set("VXN_EMBR_VSYNC", "2");
    install_all();
    const std::vector<GuestHook> got = hook_list();
    // 7 for the request queue, 2 from the hook log, 4 for sound, 5 features and 1 for vsync make
    // 19. The assertion also guards the fixed indexes that follow.
    ASSERT_EQ(got.size(), 19u) << err;
    const u32 gxq[] = {0x28C638, 0x1072E8, 0x1072EC, 0x1072E4, 0x107218, 0x28AEE8, 0x28488C};
    for (int i = 0; i < 7; i++) EXPECT_EQ(got[i].address, release_addr(gxq[i])) << i;
    // The hook log's addresses are the running release's as given.
    EXPECT_EQ(got[7].address, 0x200000u);
    EXPECT_EQ(got[8].address, 0x300000u);
    const u32 snd[] = {0x3E14A0, 0x3E1068, 0x3DE244, 0x41A57C};
    for (int i = 0; i < 4; i++) EXPECT_EQ(got[9 + i].address, release_addr(snd[i])) << i;
    // The features start at 7 + 2 + 4 = 13 with the stream hold. Four more hooks follow, so 17 is
    // the second frustum address and 18 is left for vsync.
    EXPECT_EQ(got[13].callback, embr_stream_hold);
    EXPECT_EQ(got[17].callback, embr_camera_frustum_hook);
    EXPECT_EQ(got[18].address, release_addr(0x1CEE48));
    EXPECT_LT(err.find("gxq: tracing the GPU request queue\n"), err.find("snd: tracing wave-buffer queues\n"));
    EXPECT_LT(err.find("snd: tracing wave-buffer queues\n"), err.find("embr: the game's culling"));
}

INSTANTIATE_TEST_SUITE_P(Releases, InstallersInEachRelease, testing::Values(0, 1),
                         [](const testing::TestParamInfo<i32>& info) { return info.param ? "Europe" : "First"; });

// One word to spoil and what must follow from it. The address and offset name the word, while gone
// and gone2 name hook sites, which may lie elsewhere: a bad word at 0x41A2DC removes the hook at
// 0x41A2D4.
struct MismatchCase {
    const char* name;
    u32 address, offset;  // the word changed
    // May hold a %06X, filled with the counterpart of address without the offset. It is searched
    // for as a substring, so the cheats' rows can give just the beginning of their line.
    const char* line;     // the line that says which feature stays off
    u32 gone;             // first-release addresses whose hooks are missing (0: none)
    u32 gone2;
    bool cheats_off;
};

// One row for each entry of start_words, so a word added there needs a row here to be covered.
// Both frustum rows list both addresses, because one wrong word keeps the pair from being hooked.
const MismatchCase mismatch_cases[] = {
    {"MessageSetUp", 0x11EE2C, 0,
     "embr: the game's message set-up is not where expected: the delete prompt names its buttons in letters\n",
     0x11EE2C, 0, false},
    {"CullingEntry", 0x3FB1D0, 0,
     "embr: the game's culling is not built where this game builds it: it culls for the 3DS's view\n", 0x3FB1D0, 0,
     false},
    {"CullingSecondWord", 0x3FB1D0, 4,
     "embr: the game's culling is not built where this game builds it: it culls for the 3DS's view\n", 0x3FB1D0, 0,
     false},
    {"FrustumFirst", 0x494EAC, 0, "embr: the camera's frustum is not set where this game sets it: no camera zoom\n",
     0x494EAC, 0x57EFC0, false},
    {"FrustumSecond", 0x57EFC0, 0, "embr: the camera's frustum is not set where this game sets it: no camera zoom\n",
     0x494EAC, 0x57EFC0, false},
    {"StreamEntry", 0x41A2D4, 0,
     "embr: the sound library's stream update is not where expected: its channels are not kept together\n", 0x41A2D4, 0,
     false},
    {"StreamBody", 0x41A2DC, 0,
     "embr: the sound library's stream update is not where expected: its channels are not kept together\n", 0x41A2D4, 0,
     false},
    {"StreamLoad", 0x41A2DC, 0x54,
     "embr: the sound library's stream update is not where expected: its channels are not kept together\n", 0x41A2D4, 0,
     false},
    {"StreamCompare", 0x41A2DC, 0x58,
     "embr: the sound library's stream update is not where expected: its channels are not kept together\n", 0x41A2D4, 0,
     false},
    {"CheatFirstRow", 0x292878, 0, "[cheats] the game's code is not as expected at 0x%06X: Invincible and Infinite", 0,
     0, true},
    {"CheatSecondRow", 0x53F420, 0, "[cheats] the game's code is not as expected at 0x%06X: Invincible and Infinite", 0,
     0, true},
};

struct MismatchParam {
    const MismatchCase* c;
    i32 region;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in MismatchParam's
// namespace. Without it a failure would show the parameter as raw bytes.
void PrintTo(const MismatchParam& p, std::ostream* out) {
    *out << p.c->name << (p.region ? " Europe" : "");
}

class OneChangedWord : public Installers, public testing::WithParamInterface<MismatchParam> {};

TEST_P(OneChangedWord, LeavesItsSiteOffWithItsOneLineAndTheRestInstalled) {
    const MismatchCase& c = *GetParam().c;
    dump_region = GetParam().region;
    put_words(start_words);
    const u32 at = release_addr(c.address) + c.offset;
    // Flipping one bit guarantees a word other than the expected one: 0xE92D4070 becomes
    // 0xE93D4070.
    put_guest32(at, get_guest32(at) ^ 0x00100000);
    install_all();
    const std::string line = line_of(c.line, release_addr(c.address));
    EXPECT_EQ(count_of(err, line), 1) << err;
    EXPECT_EQ(other_lines(err), 1) << "only that site's line\n" << err;
    for (const CodeWord& w : start_words) {
        const u32 site = release_addr(w.address);
        const bool gone = (c.gone && w.address == c.gone) || (c.gone2 && w.address == c.gone2);
        // Only words that sit on a hook site can be checked for a callback. Words at an offset,
        // the two cheat addresses and 0x41A2DC are read by installers but carry no hook, which
        // leaves five sites.
        if (w.offset != 0 || w.address == 0x292878 || w.address == 0x53F420 || w.address == 0x41A2DC) continue;
        EXPECT_EQ(callbacks_at(site).empty(), gone) << std::hex << w.address;
    }
    // Either cheat word being wrong turns the cheats off as a whole.
    EXPECT_EQ(embr_cheats_installed(), c.cheats_off ? 0 : 1);
}

// Eleven cases in two releases give 22 parameters. Each keeps a pointer into mismatch_cases, which
// is static and so outlives the tests.
std::vector<MismatchParam> mismatch_params() {
    std::vector<MismatchParam> out;
    for (const MismatchCase& c : mismatch_cases)
        for (i32 region : {0, 1}) out.push_back({&c, region});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sites, OneChangedWord, testing::ValuesIn(mismatch_params()),
                         [](const testing::TestParamInfo<MismatchParam>& info) {
                             // GoogleTest needs unique names within a suite, so the release is
                             // part of each.
                             return std::string(info.param.c->name) + (info.param.region ? "Europe" : "First");
                         });

TEST_F(Installers, TheEuropeanReleaseReadsEveryWordAtItsOwnAddresses) {
    // The first release's words where the first release has them: the
    // European game has other code there, so every site stays off but the
    // message set-up, which both releases have at the same address.
    dump_region = 0;
    // Placed while dump_region is still 0, then the region is switched before the installers run,
    // so they look elsewhere for the same words.
    put_words(start_words);
    dump_region = 1;
    // The expectation of exactly one hook rests on this address being shared; if the release map
    // changed, the test would stop here.
    ASSERT_EQ(release_addr(0x11EE2C), 0x11EE2Cu);
    install_all();
    expect_list({{0x11EE2C, embr_delete_prompt_buttons}});
    EXPECT_EQ(embr_cheats_installed(), 0);
    for (const char* line : {"it culls for the 3DS's view", "no camera zoom", "its channels are not kept together",
                             "[cheats] the game's code is not as expected at 0x2928A0"})
        EXPECT_EQ(count_of(err, line), 1) << line << "\n" << err;
}

TEST_F(Installers, AnAddressTheEuropeanReleaseHasNoCounterpartOfIsAMismatch) {
    dump_region = 1;
    // Between two of the release map's ranges: code the European game changed.
    const u32 gap = 0x152A94;
    // The expected word really is at this address, so the 0 below comes from the missing
    // counterpart and not from a differing word.
    put_guest32(gap, 0xE92D4070);
    // The first lookup has to be inside the capture: the release map's line is printed once, and
    // the next release_addr call would no longer produce it.
    capture([&] { EXPECT_EQ(embr_hook_word_at(gap, 0xE92D4070), 0u); });
    EXPECT_EQ(release_addr(gap), 0u);
    // The release map says so once a run.
    EXPECT_NE(err.find("release: the European game has no counterpart of 00152a94"), std::string::npos) << err;
    dump_region = 0;
    EXPECT_EQ(embr_hook_word_at(gap, 0xE92D4070), gap);
    // Unmapped memory holds no word.
    EXPECT_EQ(embr_hook_word_at(0x7F0000, 0), 0u);
}

struct CullingSwitchCase {
    const char* value;  // nullptr: unset
    bool hooked;
};

class CullingSwitch : public Installers, public testing::WithParamInterface<CullingSwitchCase> {};

// Only the first character counts: "0x1" and "00" skip the hook like "0", while " 0" starts with a
// space and keeps it.
TEST_P(CullingSwitch, OnlyAValueBeginningWithZeroSkipsTheCullingHook) {
    const CullingSwitchCase& c = GetParam();
    put_words(start_words);
    if (c.value) plat::env_set("VXN_EMBR_WIDE_CULLING", c.value);
    install_all();
    // Uses the first-release address untranslated, as does the line below, so this test depends on
    // dump_region being 0.
    EXPECT_EQ(callbacks_at(0x3FB1D0).size(), c.hooked ? 1u : 0u) << err;
    EXPECT_EQ(count_of(err, "embr: the game culls for the 3DS's view (VXN_EMBR_WIDE_CULLING=0)\n"), c.hooked ? 0 : 1)
        << err;
    EXPECT_EQ(count_of(err, "embr: the game's culling set up for the view as it is (0x3FB1D0)\n"), c.hooked ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Values, CullingSwitch,
                         testing::Values(CullingSwitchCase{nullptr, true}, CullingSwitchCase{"0", false},
                                         CullingSwitchCase{"0x1", false}, CullingSwitchCase{"00", false},
                                         CullingSwitchCase{"1", true}, CullingSwitchCase{"", true},
                                         CullingSwitchCase{"off", true}, CullingSwitchCase{" 0", true}));

TEST_F(Installers, TheHookLogInstallsAsManyAsTheTableStillTakes) {
    auto noop = [](CpuContext*) {};
    // Leaves three places free. No start words are put in memory here, so the features stay off
    // and only the hook log competes for those places.
    for (int i = 0; i < native_hook_limit - 3; i++) ASSERT_EQ(native_add_hook(0x00500000 + u32(i) * 4, noop), 1);
    plat::env_set("VXN_EMBR_HOOKLOG", "200000,200004,200008,20000c,200010");
    install_all();
    const std::vector<GuestHook> got = hook_list();
    // Five addresses were asked for and the first three fit. The fillers went in through
    // native_add_hook directly and do not appear in this list.
    ASSERT_EQ(got.size(), 3u);
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(got[i].address, 0x200000u + 4 * i);
    EXPECT_EQ(native_add_hook(0x200014, noop), 0) << "the table is full";
}

TEST_F(Installers, TheHookLogsListStopsAtTheFirstEntryThatIsNoNumber) {
    plat::env_set("VXN_EMBR_HOOKLOG", "200000,0x200004,zz,200008");
    install_all();
    // 200000 and 0x200004 are taken, zz ends the reading, and 200008 is never reached.
    EXPECT_EQ(hook_list().size(), 2u);
    // Both the hooks' own list and the runtime's table are cleared, so the second install starts
    // from nothing.
    embr_hooks_reset_for_test();
    native_reset_for_test();
    plat::env_set("VXN_EMBR_HOOKLOG", "123456789,200000");
    install_all();
    EXPECT_TRUE(hook_list().empty()) << "nine digits are no 32-bit address";
}

TEST_F(Installers, AHookedFunctionCalledAThousandTimesWithTheSameR0LogsOneLine) {
    plat::env_set("VXN_EMBR_HOOKLOG", "2a0010");
    install_all();
    const std::vector<NativeHookFn> fns = callbacks_at(0x2A0010);
    ASSERT_EQ(fns.size(), 1u);
    CpuContext c = entry_context(0x2A0010, 0x2A1234);
    c.r[0] = 0x11;
    c.r[1] = 0x22;
    c.r[2] = 0x33;
    c.r[3] = 0x44;
    capture([&] {
        for (int i = 0; i < 1000; i++) fns[0](&c);
    });
    // Compares the whole capture, so a second line for any of the other 999 calls would fail.
    EXPECT_EQ(err, "hooklog: 2a0010 r0 00000011 r1 00000022 r2 00000033 r3 00000044 lr 002a1234\n");
    // Each new r0 once, twelve a slot, then none.
    capture([&] {
        // Forty calls go twice through the twenty values 0x100 to 0x113.
        for (u32 v = 0; v < 40; v++) {
            c.r[0] = 0x100 + v % 20;
            fns[0](&c);
        }
    });
    // A slot remembers twelve values of r0 and 0x11 above already took one, so eleven of the
    // twenty are logged. The second round adds nothing: those eleven are known and the other nine
    // find no room.
    EXPECT_EQ(count_of(err, "hooklog: 2a0010"), 11) << err;
}

TEST_F(Installers, TheHookLogsFloatsFollowEachGuestPointerAmongR0ToR2) {
    plat::env_set("VXN_EMBR_HOOKLOG", "2a0010");
    // Offset 8 from the pointer, three floats.
    plat::env_set("VXN_EMBR_HOOKLOG_FLOATS", "8:3");
    install_all();
    const NativeHookFn fn = callbacks_at(0x2A0010).at(0);
    // Writes 0.5, 1, 1.5 and so on from heap_at + 8. r2 is 4 bytes further on than r0, so its
    // three floats begin one later, at 1.
    for (u32 i = 0; i < 8; i++) put_guestf(heap_at + 8 + 4 * i, 0.5f * f32(i + 1));
    CpuContext c = entry_context(0x2A0010);
    c.r[0] = heap_at;
    c.r[1] = 7;            // no pointer
    c.r[2] = heap_at + 4;  // a pointer
    capture([&] { fn(&c); });
    EXPECT_EQ(lines_of(err, "hooklog:   "), "hooklog:   r0+8: 0.5 1 1.5\nhooklog:   r2+8: 1 1.5 2\n") << err;
    // An r0 that is no guest pointer shows no floats.
    c.r[0] = 0x20000000;
    // r0 has a new value, since a repeated one would print nothing anyway. r2 still points into
    // the heap, yet its floats are expected to be left out as well.
    capture([&] { fn(&c); });
    EXPECT_EQ(lines_of(err, "hooklog:   "), "") << err;
}

}  // namespace
