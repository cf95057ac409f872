// The cheats over an image of the game's code and its player data in guest
// memory, on the view's fake steady clock: the code words follow the flags
// at once in either release, the energy gauge is refilled to the maximum
// the game shows (learned again after a quick load), the gleams held at
// 9999, the gleams test, and a mismatch that leaves everything alone.
#include <gtest/gtest.h>

#include "base/settings.h"
#include "hooks_fixture.h"
#include "state/state.h"

namespace {

// The player data: its pointer at 0x70FB60, the energy object at +40 with
// the gauge at +0x3F70, the wallet at +16 with the gleams at +0x4FC.
constexpr u32 player = heap_at, energy_object = heap_at + 0x1000, wallet = heap_at + 0x8000;
constexpr u32 gauge = energy_object + 0x3F70, gleams = wallet + 0x4FC;

void make_player() {
    put_guest32(release_addr(0x70FB60), player);
    put_guest32(player + 40, energy_object);
    put_guest32(player + 16, wallet);
}

class Cheats : public HooksTest, public testing::WithParamInterface<i32> {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        dump_region = GetParam();
        put_words(start_words);
        make_player();
        capture([] { embr_cheats_install(); });
        ASSERT_EQ(embr_cheats_installed(), 1) << err;
        ASSERT_EQ(err, "");
    }
    void step(u32 flags) {
        capture([&] { embr_cheats_step(flags); });
    }
    static u32 word(u32 first_release) { return get_guest32(release_addr(first_release)); }
};

TEST_P(Cheats, InvincibleWritesThePatchedWordsAndOffPutsTheGamesBackAtOnce) {
    step(embr_cheat_invincible);
    EXPECT_EQ(word(0x292878), 0xE3A00002u);
    EXPECT_EQ(word(0x53F420), release_branch(0x53F420, 0xEA00000D));
    EXPECT_EQ(err, "[cheats] invincible on, infinite energy off, max gleams off\n");
    step(embr_cheat_invincible);
    EXPECT_EQ(err, "") << "said when the flags change";
    step(0);
    EXPECT_EQ(word(0x292878), 0xE5D4007Fu);
    EXPECT_EQ(word(0x53F420), release_branch(0x53F420, 0x0A00000D));
    EXPECT_EQ(err, "[cheats] invincible off, infinite energy off, max gleams off\n");
    if (dump_region == 1) {
        // The European game's own words lie elsewhere: the first release's
        // addresses are not written.
        EXPECT_EQ(get_guest32(0x292878), 0u);
        EXPECT_EQ(get_guest32(0x53F420), 0u);
    }
}

TEST_P(Cheats, InfiniteEnergyLearnsTheGamesMaximumAndRefillsTheGauge) {
    put_guestf(gauge, 40);
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 100000.0f) << "the first frame fills it";
    EXPECT_EQ(err, "[cheats] invincible off, infinite energy on, max gleams off\n");
    put_guestf(gauge, 80);  // the game lowers it to its maximum
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 80.0f) << "learned";
    put_guestf(gauge, 30);  // spent
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 80.0f) << "refilled";
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 80.0f);
    // A larger maximum (an upgrade) is learned as it shows.
    put_guestf(gauge, 120);
    step(embr_cheat_infinite_energy);
    put_guestf(gauge, 10);
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 120.0f);

    // After a quick load the maximum is learned again.
    state_load_count_add();
    put_guestf(gauge, 60);
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 100000.0f);
    put_guestf(gauge, 90);
    step(embr_cheat_infinite_energy);
    put_guestf(gauge, 5);
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 90.0f);

    // Off: the gauge is the game's, and the maximum is learned anew later.
    put_guestf(gauge, 5);
    step(0);
    EXPECT_EQ(get_guestf(gauge), 5.0f);
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 100000.0f);
}

TEST_P(Cheats, AGaugeOutOfRangeOrAMissingPlayerIsLeftAlone) {
    for (f32 v : {-1.0f, 100001.0f}) {
        put_guestf(gauge, v);
        step(embr_cheat_infinite_energy);
        EXPECT_EQ(get_guestf(gauge), v);
    }
    put_guestf(gauge, 40);
    put_guest32(player + 40, 0x80000);  // below the game's memory
    step(embr_cheat_infinite_energy);
    put_guest32(player + 40, heap_at + heap_size);  // unmapped
    step(embr_cheat_infinite_energy);
    put_guest32(release_addr(0x70FB60), 0);
    step(embr_cheat_infinite_energy);
    EXPECT_EQ(get_guestf(gauge), 40.0f);
}

struct GleamCase {
    u16 counter, guard, after;
};

TEST_P(Cheats, MaxGleamsRaisesTheCounterTo9999UnlessTheValueTwelveBytesOnIsAbove100) {
    const GleamCase cases[] = {
        {9999, 0, 9999},   {9998, 0, 9999},   {0, 0, 9999},   {9998, 100, 9999},
        {9998, 101, 9998}, {12000, 0, 12000}, {500, 7, 9999},
    };
    for (const GleamCase& c : cases) {
        put_guest16(gleams, c.counter);
        put_guest16(gleams + 12, c.guard);
        step(embr_cheat_max_gleams);
        EXPECT_EQ(get_guest16(gleams), c.after) << c.counter << " with " << c.guard;
    }
    put_guest16(gleams, 5);
    step(0);
    EXPECT_EQ(get_guest16(gleams), 5) << "off";
}

TEST_P(Cheats, TheGleamsTestSetsItsValueOnceItsDelayHasPassed) {
    plat::env_set("VXN_EMBR_SET_GLEAMS", "250,3");
    put_guest16(gleams, 40);
    fake_now = 100.0;
    step(0);  // the first step starts the delay
    fake_now = 102.9;
    step(0);
    EXPECT_EQ(get_guest16(gleams), 40);
    fake_now = 103.0;
    step(0);
    EXPECT_EQ(get_guest16(gleams), 250);
    EXPECT_EQ(err, "test: the gleams set to 250\n");
    put_guest16(gleams, 41);
    fake_now = 110.0;
    step(0);
    EXPECT_EQ(get_guest16(gleams), 41) << "once";
}

TEST_P(Cheats, TheGleamsTestWaitsTenSecondsWithoutADelayAndMaxGleamsRaisesItTheSameFrame) {
    plat::env_set("VXN_EMBR_SET_GLEAMS", "250");
    fake_now = 100.0;
    step(embr_cheat_max_gleams);
    put_guest16(gleams, 40);
    fake_now = 109.5;
    step(0);
    EXPECT_EQ(get_guest16(gleams), 40);
    fake_now = 110.0;
    step(embr_cheat_max_gleams);
    EXPECT_EQ(get_guest16(gleams), 9999);
    EXPECT_NE(err.find("test: the gleams set to 250\n"), std::string::npos) << err;
}

TEST_P(Cheats, AGleamsTestThatIsNoValueIsRefusedWithOneLine) {
    plat::env_set("VXN_EMBR_SET_GLEAMS", "lots,3");
    put_guest16(gleams, 40);
    step(0);
    EXPECT_EQ(count_of(err, "test: VXN_EMBR_SET_GLEAMS=lots,3 is not"), 1) << err;
    fake_now = 1e6;
    step(0);
    EXPECT_EQ(get_guest16(gleams), 40);
}

INSTANTIATE_TEST_SUITE_P(Releases, Cheats, testing::Values(0, 1),
                         [](const testing::TestParamInfo<i32>& info) { return info.param ? "Europe" : "First"; });

class CheatsMismatch : public HooksTest, public testing::WithParamInterface<i32> {};

TEST_P(CheatsMismatch, LeavesAllThreeOffWithItsLineAndPatchesNothing) {
    dump_region = GetParam();
    put_words(start_words);
    make_player();
    const u32 at = release_addr(0x53F420);
    put_guest32(at, 0x0A00000E);
    capture([] { embr_cheats_install(); });
    char line[160];
    std::snprintf(line, sizeof line,
                  "[cheats] the game's code is not as expected at 0x%06X: Invincible and Infinite energy are off\n",
                  at);
    EXPECT_EQ(err, line);
    EXPECT_EQ(embr_cheats_installed(), 0);
    // The view's frames with every cheat on change nothing.
    apply_settings([](EMBR::Settings& s) { s.invincible = s.infinite_energy = s.max_gleams = true; });
    put_guestf(gauge, 40);
    put_guest16(gleams, 10);
    frame(1.0);
    frame(1.1);
    EXPECT_EQ(get_guest32(release_addr(0x292878)), 0xE5D4007Fu);
    EXPECT_EQ(get_guest32(at), 0x0A00000Eu);
    EXPECT_EQ(get_guestf(gauge), 40.0f);
    EXPECT_EQ(get_guest16(gleams), 10);
    EXPECT_EQ(err.find("[cheats]"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Releases, CheatsMismatch, testing::Values(0, 1),
                         [](const testing::TestParamInfo<i32>& info) { return info.param ? "Europe" : "First"; });

TEST_F(HooksTest, TheViewsFrameRunsTheCheatsWithTheSettingsFlags) {
    put_words(start_words);
    make_player();
    capture([] { embr_cheats_install(); });
    apply_settings([](EMBR::Settings& s) { s.invincible = true; });
    frame(1.0);
    EXPECT_EQ(get_guest32(0x292878), 0xE3A00002u);
    EXPECT_NE(err.find("[cheats] invincible on, infinite energy off, max gleams off\n"), std::string::npos) << err;
}

TEST_F(HooksTest, ThePlayerDataChainNeedsEveryStepMapped) {
    make_player();
    EXPECT_EQ(embr_guest_chain(40, 0x3F70, 4), gauge);
    EXPECT_EQ(embr_guest_chain(16, 0x4FC, 2), gleams);
    // The field's last byte past the heap.
    EXPECT_EQ(embr_guest_chain(16, heap_size - 0x8000 - 1, 2), 0u);
    EXPECT_EQ(embr_guest_chain(16, heap_size - 0x8000 - 2, 2), wallet + heap_size - 0x8000 - 2);
    put_guest32(player + 16, 0xFFFFFFF0);
    EXPECT_EQ(embr_guest_chain(16, 0x100, 2), 0u) << "no wrap past the top";
    dump_region = 1;
    EXPECT_EQ(embr_guest_chain(40, 0x3F70, 4), gauge) << "the European pointer is at the same address";
}

}  // namespace
