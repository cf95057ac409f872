// The randomizer page's record: the options, the task's status and the seed
// mods, and whether they changed since the last look.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/randomizer_options.h"
#include "launcher/randomizer_task.h"
#include "launcher/state.h"
#include "support.h"

namespace {

// The mod list that the launcher is given. A test changes it between two looks to play a change on
// disk.
std::vector<LauncherGameMod> g_mods;

class RandomizerSeedList : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        g_mods.clear();
        LauncherCalls c = fake_calls();
        c.mods_game_mods = [] { return g_mods; };
        launcher_set_calls(c);
        // Whatever an earlier test left as the last look.
        EMBR::RandomizerPage page;
        // The last look outlives a test, so one is taken with the empty list. The first look of
        // each test is then compared with no seeds.
        launcher::ListRandomizerSeeds(page);
    }
    void TearDown() override {
        launcher::SetRandomizerStatus(launcher::randomizer_idle, "", -1.0f);
        LauncherTest::TearDown();
    }
    // Takes one look, which also becomes the one that the next is compared with. The page is
    // handed out only when asked for.
    bool look(EMBR::RandomizerPage* out = nullptr) {
        EMBR::RandomizerPage page;
        const bool changed = launcher::ListRandomizerSeeds(page);
        if (out) *out = page;
        return changed;
    }
};

TEST_F(RandomizerSeedList, ANewSeedIsNewsOnce) {
    g_mods = {{"HD fonts", true, false, ""}};
    EXPECT_EQ(look(), false) << "a mod that is no seed is no news";
    // In order: the folder, whether it is enabled, whether it is a seed, and the text shown as its
    // name.
    g_mods.push_back({"Randomizer 123", true, true, "123: ABCD"});
    EMBR::RandomizerPage page;
    EXPECT_TRUE(look(&page));
    // Nothing changed since the look above, so the same seed is not reported twice.
    EXPECT_FALSE(look());
    ASSERT_EQ(page.seeds.size(), 1u);
    EXPECT_EQ(page.seeds[0].folder, "Randomizer 123");
    EXPECT_EQ(page.seeds[0].name, "123: ABCD");
    EXPECT_EQ(page.current, "Randomizer 123");
    // Switched off: the active one changed.
    g_mods[1].enabled = false;
    // The list of seeds is the same as before; the change is in which one is active.
    EXPECT_TRUE(look(&page));
    EXPECT_EQ(page.current, "");
    EXPECT_FALSE(look());
}

TEST_F(RandomizerSeedList, TheActiveSeedIsTheFirstEnabledInTheListsOrder) {
    g_mods = {{"Randomizer 9", false, true, "9: AAAA"},
              {"Randomizer 5", true, true, "5: BBBB"},
              {"Other", true, false, ""},
              {"Randomizer 7", true, true, "7: CCCC"}};
    EMBR::RandomizerPage page;
    look(&page);
    // Randomizer 9 comes first but is off. Both 5 and 7 are on, and 5 stands earlier in the list.
    EXPECT_EQ(page.current, "Randomizer 5");
    ASSERT_EQ(page.seeds.size(), 3u);
    // The seeds keep the list's order, 9, 5, 7, and are not sorted by number; the mod that is no
    // seed is left out.
    EXPECT_EQ(page.seeds[0].folder, "Randomizer 9");
    EXPECT_EQ(page.seeds[2].folder, "Randomizer 7");
}

TEST_F(RandomizerSeedList, ThePageHasTheOptionsAndTheTasksStatus) {
    // Sets the first row alone; the others read as their defaults.
    launcher::SaveRandomizerOptions("3");
    launcher::SetRandomizerStatus(launcher::randomizer_working, "Shuffling the items", 0.05f);
    EMBR::RandomizerPage page;
    look(&page);
    EXPECT_EQ(page.mode, 1);
    EXPECT_EQ(page.values, launcher::ReadRandomizerOptions());
    EXPECT_EQ(page.values[0], 3);
    EXPECT_EQ(page.task_state, launcher::randomizer_working);
    EXPECT_EQ(page.status, "Shuffling the items");
    EXPECT_FLOAT_EQ(page.progress, 0.05f);
    // In the game's menu: the options stay as the pump filled them.
    launcher::state.game_menu_mode = true;
    EMBR::RandomizerPage menu;
    menu.values = {};
    launcher::ListRandomizerSeeds(menu);
    // Mode 2 is the game's menu and 1 the launcher itself. In mode 2 the caller's values are left
    // as they came in, here empty.
    EXPECT_EQ(menu.mode, 2);
    EXPECT_TRUE(menu.values.empty());
}

TEST_F(RandomizerSeedList, EveryStatusChangeMovesTheCounterAndCancelWorksOnlyWhileWorking) {
    // The counter goes on across tests, so the test compares with its value now and not with a
    // fixed number.
    const i32 before = launcher_randomizer_state();
    launcher::SetRandomizerStatus(launcher::randomizer_failed, "x", -1.0f);
    EXPECT_EQ(launcher_randomizer_state(), before + 1);
    // The task has failed and is not working, so this cancel must leave no mark for a later run.
    launcher_randomizer_cancel();
    EXPECT_FALSE(launcher::RandomizerCanceled());
    launcher::SetRandomizerStatus(launcher::randomizer_working, "Starting", 0.0f);
    launcher_randomizer_cancel();
    EXPECT_TRUE(launcher::RandomizerCanceled());
    {
        // The flag lives in the task that all tests share. Left set, it would still stand as a
        // cancel in the tests that follow.
        std::lock_guard<std::mutex> lock(launcher::Randomizer().mutex);
        launcher::Randomizer().canceled = false;
    }
}

}  // namespace
