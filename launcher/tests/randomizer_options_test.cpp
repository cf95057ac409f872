// The randomizer's options in settings.ini and the seed box's text.
#include "launcher/randomizer_options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/ini.h"
#include "launcher/state.h"
#include "overlay/randomizer_options.h"
#include "support.h"

namespace {

class RandomizerOptions : public LauncherTest {
protected:
    std::string settings() const { return launcher::state.settings_file.string(); }
    // A key that is not in the file gives "(none)", which no test stores, so a missing key can be
    // told from a stored one.
    std::string stored(const std::string& key) const {
        return ini_find(ini_load(settings()), "randomizer", key).value_or("(none)");
    }
    // A row's place in the table is also its place in the vector of values. An unknown key fails
    // the test and gives 0, so the caller's index stays valid.
    int row_of(const std::string& key) const {
        for (size_t i = 0; i < EMBR::randomizer_options.size(); i++)
            if (key == EMBR::randomizer_options[i].key) return int(i);
        ADD_FAILURE() << key;
        return 0;
    }
    std::vector<int> defaults() const {
        std::vector<int> v;
        for (const auto& row : EMBR::randomizer_options) v.push_back(row.default_value);
        return v;
    }
};

TEST_F(RandomizerOptions, TheTableHasEveryKeyOnceAndDefaultsInRange) {
    std::set<std::string> keys;
    for (const EMBR::RandomizerOption& row : EMBR::randomizer_options) {
        // insert reports false for a key that is already in the set.
        EXPECT_TRUE(keys.insert(row.key).second) << row.key;
        if (row.kind == EMBR::RandomizerOptionKind::Choice) {
            ASSERT_NE(row.stored, nullptr) << row.key;
            // As many stored values as shown choices.
            EMBR::RandomizerOption stored = row;
            // The copy shows the stored names as its choices, so the same function can count both
            // lists. With unequal lists a choice could have no stored name.
            stored.choices = row.stored;
            EXPECT_EQ(EMBR::RandomizerChoiceCount(stored), EMBR::RandomizerChoiceCount(row)) << row.key;
            // A choice's value is an index, so it must stay below the count: three choices allow 0
            // to 2.
            EXPECT_LT(row.default_value, EMBR::RandomizerChoiceCount(row)) << row.key;
        } else if (row.kind == EMBR::RandomizerOptionKind::Number) {
            EXPECT_GE(row.default_value, row.minimum) << row.key;
            EXPECT_LE(row.default_value, row.maximum) << row.key;
        }
    }
    // The saving test below counts on 30 rows as well.
    EXPECT_EQ(keys.size(), 30u);
}

TEST_F(RandomizerOptions, MissingFileReadsTheDefaults) {
    EXPECT_EQ(launcher::ReadRandomizerOptions(), defaults());
}

// Each case writes one raw text and compares all the values, so a change in any other row fails
// too. 42.9 is cut to 42, a switch is on for anything but 0, even -1, and a number too large for
// an int still ends at the highest choice.
TEST_F(RandomizerOptions, StoredValuesAreBroughtIntoRange) {
    struct Case {
        const char* key;
        const char* raw;
        int read;
    };
    const Case cases[] = {
        {"nice_items", "9", 2},         // a choice of three
        {"nice_items", "-5", 0},        //
        {"skitter_limit", "500", 100},  // a number of 0 to 100
        {"perilous_tower_floors", "1", 2},
        {"skitter_limit", "42.9", 42},
        {"skitter_limit", "many", 50},  // not a number: the default
        {"super_items", "7", 1},        // a switch
        {"super_items", "0", 0},
        {"night_mode", "-1", 1},
        {"logic_mode", "99999999999999", 5},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ini_update(settings(), [&c](IniFile& ini) { ini_set_raw(ini, "randomizer", c.key, c.raw); }));
        std::vector<int> want = defaults();
        want[row_of(c.key)] = c.read;
        EXPECT_EQ(launcher::ReadRandomizerOptions(), want) << c.key << " = " << c.raw;
        // Without this, the value of one case would still be stored in the next.
        fs::remove(launcher::state.settings_file);
    }
}

TEST_F(RandomizerOptions, SavingStoresTheGivenRowsAndKeepsTheRest) {
    std::string all;
    // Even rows get 0 and odd rows 1.
    for (int i = 0; i < 30; i++) all += (i ? "," : "") + std::to_string(i % 2);
    launcher::SaveRandomizerOptions(all);
    // The first three rows held 0, 1, 0, so each of these values differs from what it replaces.
    launcher::SaveRandomizerOptions("1,0,2");
    EXPECT_EQ(stored("logic_mode"), "1");
    EXPECT_EQ(stored("dungeon_prize_shuffle"), "0");
    EXPECT_EQ(stored("nice_items"), "2");
    // The rows after the third must still hold the values of the first save.
    for (size_t i = 3; i < 30; i++) EXPECT_EQ(stored(EMBR::randomizer_options[i].key), std::to_string(i % 2)) << i;

    fs::remove(launcher::state.settings_file);
    // An empty place between commas is stored as 0, and rows past the last given value are not
    // written at all.
    launcher::SaveRandomizerOptions("1,,2");
    EXPECT_EQ(stored("logic_mode"), "1");
    EXPECT_EQ(stored("dungeon_prize_shuffle"), "0");
    EXPECT_EQ(stored("nice_items"), "2");
    EXPECT_EQ(stored("super_items"), "(none)");
    // Stored as given; reading clamps.
    launcher::SaveRandomizerOptions("0,1,1,1,0,500");
    // The sixth value belongs to row 5, skitter_limit, whose highest value is 100.
    EXPECT_EQ(stored("skitter_limit"), "500");
    EXPECT_EQ(launcher::ReadRandomizerOptions()[5], 100);
    // More than 30 values: the rest is ignored.
    launcher::SaveRandomizerOptions(all + ",1,1,1");
    EXPECT_EQ(ini_entries(ini_load(settings())).size(), 30u);
}

TEST_F(RandomizerOptions, AFileThatCannotBeWrittenIsLogged) {
    fs::create_directories(launcher::state.settings_file);  // a folder where the file goes
    StderrCapture err(dir / "err.txt");
    launcher::SaveRandomizerOptions("1,0,2");
    // A failed save is reported in the log, and the call still returns to its caller.
    EXPECT_TRUE(contains(err.text(), "launcher: randomizer: its options could not be saved\n"));
}

TEST(RandomizerSeed, TheSeedBoxTextBecomesASeed) {
    const std::pair<const char*, const char*> cases[] = {
        {"12a3", "123"},
        {"000", ""},
        {"", ""},
        {"99999999999", "4294967295"},
        {"4294967296", "4294967295"},
        {"4294967295", "4294967295"},
        {"4294967294", "4294967294"},
        {"0042", "42"},
        {" 7 x 0 ", "70"},
        {"00000000000000012", "12"},
    };
    // Everything but digits is dropped, then leading zeros, so " 7 x 0 " gives 70 and "000" gives
    // an empty text. Zeros do not count towards the size: the 17 digits of "00000000000000012" are
    // 12, while 4294967296 is held at 4294967295.
    for (const auto& [text, seed] : cases) EXPECT_EQ(launcher::CleanRandomizerSeed(text), seed) << text;
}

}  // namespace
