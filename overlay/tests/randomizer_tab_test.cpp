// The MODS tab's RANDOMIZER section from page fixtures on the CPU harness:
// when it shows, the game chooser, the options with the shop's rule and the
// text they post, the seed field and the generator's bar; and the options
// table the launcher shares.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/pages/pages.h"
#include "overlay/randomizer_options.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;

// The value for the overlay's current_tab in the tests that draw the whole overlay. The others
// call DrawRandomizer alone and need no tab.
constexpr i32 mods_tab = 4;
// One number for each of the 30 option rows, in table order, as RandomizerOptionsText writes them.
// A changed default or a moved row in the table has to be followed here, since the table test and
// the "Usual options" test both compare with this text.
constexpr const char* defaults_text = "0,1,1,1,0,50,1,0,0,0,3,0,1,7,1,0,5,1,0,0,0,0,0,0,0,0,0,1,1,0";

// Finds a row by its key, so that the tests hold when rows move. An unknown key fails the test but
// still returns 0, so a caller that uses the result as an index goes on with a valid one.
i32 row(const char* key) {
    for (size_t i = 0; i < EMBR::randomizer_options.size(); i++)
        if (std::strcmp(EMBR::randomizer_options[i].key, key) == 0) return i32(i);
    ADD_FAILURE() << "no row " << key;
    return 0;
}

// A page in mode 1, where the section offers the game chooser and the seed field. The values stay
// as RandomizerPage makes them, and the tests index them by row(), so the page has to start with
// an entry for each option.
EMBR::RandomizerPage launcher_page(std::vector<EMBR::RandomizerSeed> seeds = {}, std::string current = {}) {
    EMBR::RandomizerPage page;
    page.mode = 1;
    page.seeds = std::move(seeds);
    page.current = std::move(current);
    return page;
}

// Installs the host fakes around each test. The helpers are static and take the harness, which
// each test makes in its own body, so it is gone before TearDown takes the fakes away.
class RandomizerTab : public ::testing::Test {
protected:
    void SetUp() override { fakes::install(); }
    void TearDown() override { fakes::uninstall(); }

    // The section alone in a window tall enough for all of its rows.
    static void draw(OverlayHarness& h, ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
        // Both heights must be large: click() aims at the centre of an item's rectangle, which has
        // to lie inside the window to be hit.
        h.height = 6000;
        h.widgets_size = ImVec2(800, 6000);
        h.widgets([&] { EMBR::DrawRandomizer(&h.overlay(), 300.0f); }, mouse, down);
    }
    // Sets the page, draws it, then throws away the actions queued so far, so that a later
    // posted() holds only what the test's own clicks caused. With options false the option rows
    // are not unfolded.
    static void show(OverlayHarness& h, const EMBR::RandomizerPage& page, bool options = true) {
        h.overlay().SetRandomizer(page);
        h.overlay().randomizer.options_shown = options;
        draw(h);
        draw(h);
        h.overlay().TakeActions();
    }
    // A click on the item of the last frame, over two frames.
    static void click(OverlayHarness& h, const HarnessItem* item) {
        // A missing item fails the test here, but the assertion leaves only this helper; the test
        // itself goes on. The centre is copied before the first draw because the item belongs to
        // the frame before it.
        ASSERT_NE(item, nullptr);
        const ImVec2 at = item->rect.GetCenter();
        // ImGui's buttons act on release over the item they were pressed on, so the press and the
        // release need a frame each at the same place.
        draw(h, at, true);
        draw(h, at, false);
    }
    // The label is looked up in the last frame drawn; one that is not there becomes a null item,
    // which the other overload reports.
    static void click(OverlayHarness& h, const std::string& label) { click(h, h.find(label)); }
    // The control of option row i, "##value" in the row's scope (a combo
    // gives the item hooks no label: found by its id).
    static const HarnessItem* value_of(const OverlayHarness& h, i32 i) {
        // Rebuilds the id as ImGui does, each level seeding the next: the hash of the window's
        // name, then the bytes of the integer pushed for the row, then the label. If the section
        // pushes something else for a row, or the harness renames its window, this finds nothing.
        const ImGuiID scope = ImHashData(&i, sizeof(i), ImHashStr("widgets"));
        return h.find(ImHashStr("##value", 0, scope));
    }
    static const HarnessItem* game_combo(const OverlayHarness& h) {
        // The chooser is outside the option rows, so its label is seeded with the window's id
        // directly, without a row number.
        return h.find(ImHashStr("##randomizer_play", 0, ImHashStr("widgets")));
    }
    // A combo opened, then its item with that label chosen.
    static void choose(OverlayHarness& h, const HarnessItem* combo, const std::string& item) {
        // The list's entries exist only once the popup is open. The click opens it and the extra
        // frame draws it, so that the entry can then be found by its label.
        click(h, combo);
        draw(h);
        click(h, item);
    }
    static std::vector<i32> values(OverlayHarness& h) {
        // Returns a copy made under the overlay's mutex, so the caller can compare it after the
        // lock is released.
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        return h.overlay().randomizer.page.values;
    }
    static std::vector<std::string> posted(OverlayHarness& h, Kind kind) {
        std::vector<std::string> out;
        // Taking the actions empties the queue, so those of other kinds are dropped and a second
        // call sees only newer ones. To check two kinds, click and call once for each.
        for (const EMBR::OverlayAction& a : h.overlay().TakeActions())
            if (a.kind == kind) out.push_back(a.text);
        return out;
    }
};

TEST(RandomizerTable, ChoicesMatchTheirStoredValuesAndDefaultsLieInRange) {
    // An assertion and not an expectation: other tests here build vectors of 30 values and loop
    // over 30 rows.
    ASSERT_EQ(EMBR::randomizer_options.size(), 30u);
    i32 choices = 0;
    for (const EMBR::RandomizerOption& o : EMBR::randomizer_options) {
        SCOPED_TRACE(o.key);
        if (o.kind == EMBR::RandomizerOptionKind::Choice) {
            choices++;
            ASSERT_NE(o.stored, nullptr);
            // RandomizerChoiceCount counts the choices field, so a copy with the stored list put
            // in that place lets the same function count both lists. With unequal counts, some
            // index would have a label and no stored value, or the reverse.
            EMBR::RandomizerOption stored = o;
            stored.choices = o.stored;
            EXPECT_EQ(EMBR::RandomizerChoiceCount(stored), EMBR::RandomizerChoiceCount(o));
            EXPECT_GE(o.default_value, 0);
            // A choice's default is an index into its list, so it must be below the count: with
            // six choices, 5 is the last valid one.
            EXPECT_LT(o.default_value, EMBR::RandomizerChoiceCount(o));
        } else if (o.kind == EMBR::RandomizerOptionKind::Number) {
            EXPECT_GE(o.default_value, o.minimum);
            EXPECT_LE(o.default_value, o.maximum);
        } else {
            EXPECT_TRUE(o.default_value == 0 || o.default_value == 1);
        }
    }
    EXPECT_EQ(choices, 8);
    EXPECT_EQ(EMBR::RandomizerOptionsText(EMBR::RandomizerDefaults()), defaults_text);
}

TEST_F(RandomizerTab, HiddenInModeZeroAndInAGameOfTheNormalGame) {
    struct Case {
        i32 mode;
        const char* current;
        bool shown;
    };
    // Mode 0 hides the section even with a current seed, mode 2 shows it only with one, and mode 1
    // shows it with none.
    for (const Case c : {Case{0, "", false}, Case{0, "seed-1", false}, Case{2, "", false}, Case{2, "seed-1", true},
                         Case{1, "", true}}) {
        SCOPED_TRACE(std::to_string(c.mode) + " '" + c.current + "'");
        OverlayHarness h;
        EMBR::RandomizerPage page;
        page.mode = c.mode;
        page.current = c.current;
        h.overlay().SetRandomizer(page);
        h.overlay().current_tab = mods_tab;
        h.overlay().SetVisible(true);
        h.frame();
        h.now += 1;
        h.frame();
        h.frame();
        EXPECT_EQ(h.drew("RANDOMIZER"), c.shown) << h.text;
        if (!c.shown) {
            // The tab's other heading must still be there, so a missing RANDOMIZER means a hidden
            // section and not a page that failed to draw.
            EXPECT_TRUE(h.drew("GAMEMODS"));
        }
    }
}

TEST_F(RandomizerTab, InAGameTheSeedRowNamesTheSeedOrItsFolder) {
    OverlayHarness h;
    EMBR::RandomizerPage page;
    page.mode = 2;
    page.seeds = {{"seed-1", "Seed 4711"}};
    page.current = "seed-1";
    show(h, page);
    // show() drops the text of its frames, so the section is drawn once more to read it.
    const std::string with_name = h.widgets([&] { EMBR::DrawRandomizer(&h.overlay(), 300.0f); });
    EXPECT_NE(with_name.find("Seed 4711"), std::string::npos) << with_name;
    EXPECT_NE(with_name.find("quit to the launcher."), std::string::npos);
    // Mode 2 has neither the seed field nor an option's control, although show() asked for the
    // options.
    EXPECT_EQ(h.find("##randomizer_seed"), nullptr);
    EXPECT_EQ(h.find("##value"), nullptr);

    // The seed list still holds only seed-1, so this folder has no name to look up and is shown
    // itself. The other seed's name must not stand in for it.
    page.current = "gone-seed";
    show(h, page);
    const std::string folder = h.widgets([&] { EMBR::DrawRandomizer(&h.overlay(), 300.0f); });
    EXPECT_NE(folder.find("gone-seed"), std::string::npos) << folder;
    EXPECT_EQ(folder.find("Seed 4711"), std::string::npos);
}

// The seed field is there with or without seeds; the chooser and the line about separate saves
// need at least one.
TEST_F(RandomizerTab, WithoutSeedsThereIsNoGameToPlayRow) {
    OverlayHarness h;
    show(h, launcher_page());
    std::string text = h.widgets([&] { EMBR::DrawRandomizer(&h.overlay(), 300.0f); });
    EXPECT_EQ(game_combo(h), nullptr);
    EXPECT_EQ(text.find("Game to play"), std::string::npos);
    EXPECT_EQ(text.find("its own saves"), std::string::npos);
    EXPECT_NE(h.find("##randomizer_seed"), nullptr);

    show(h, launcher_page({{"seed-1", "Seed 1"}}));
    text = h.widgets([&] { EMBR::DrawRandomizer(&h.overlay(), 300.0f); });
    EXPECT_NE(game_combo(h), nullptr);
    EXPECT_NE(text.find("its own saves"), std::string::npos);
}

TEST_F(RandomizerTab, ChoosingTheCurrentGamePostsNothingAndAnotherPostsItsFolder) {
    struct Case {
        const char* current;
        const char* chosen;
        std::vector<std::string> posted;
    };
    // An empty folder stands for the normal game. So {""} is one post that goes back to it, while
    // {} means that nothing was posted.
    const std::vector<Case> cases = {
        {"", "The normal game", {}}, {"seed-2", "Seed 2", {}},         {"seed-2", "The normal game", {""}},
        {"", "Seed 1", {"seed-1"}},  {"seed-1", "Seed 2", {"seed-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.chosen);
        OverlayHarness h;
        show(h, launcher_page({{"seed-1", "Seed 1"}, {"seed-2", "Seed 2"}}, c.current), false);
        choose(h, game_combo(h), c.chosen);
        EXPECT_EQ(posted(h, Kind::ChooseGame), c.posted);
    }
}

TEST_F(RandomizerTab, AWeaponInTheShopTurnsTheSwordAndTheBootsOffInOnePost) {
    OverlayHarness h;
    EMBR::RandomizerPage page = launcher_page();
    // All three rows are set here and not left to their defaults, so that the click surely turns
    // the weapon on while the other two are on.
    page.values[size_t(row("assured_weapon"))] = 0;
    page.values[size_t(row("sword_in_shop"))] = 1;
    page.values[size_t(row("boots_in_shop"))] = 1;
    show(h, page);
    click(h, value_of(h, row("assured_weapon")));
    std::vector<i32> want = page.values;
    want[size_t(row("assured_weapon"))] = 1;
    want[size_t(row("sword_in_shop"))] = 0;
    want[size_t(row("boots_in_shop"))] = 0;
    // One post with the whole table's text, not one for each of the three rows that changed.
    EXPECT_EQ(posted(h, Kind::StoreRandomizerOptions), std::vector<std::string>{EMBR::RandomizerOptionsText(want)});
    // Shown at once from the overlay's copy.
    EXPECT_EQ(values(h), want);
}

TEST_F(RandomizerTab, TheShopRuleActsOnlyOnARowTurnedOn) {
    struct Case {
        const char* changed;
        std::vector<const char*> on_before;
        i32 to;
        std::vector<const char*> on_after;
    };
    // Swordless mode turned on clears the shop's sword; the sword clears the assured weapon and
    // swordless mode; the boots clear the assured weapon but leave the sword. A row turned off
    // clears nothing, and the bell takes no part.
    const std::vector<Case> cases = {
        {"swordless_mode", {"swordless_mode", "sword_in_shop"}, 0, {"sword_in_shop"}},
        {"swordless_mode",
         {"swordless_mode", "sword_in_shop", "assured_weapon"},
         1,
         {"swordless_mode", "assured_weapon"}},
        {"sword_in_shop",
         {"sword_in_shop", "assured_weapon", "swordless_mode", "boots_in_shop"},
         1,
         {"sword_in_shop", "boots_in_shop"}},
        {"boots_in_shop", {"boots_in_shop", "assured_weapon", "sword_in_shop"}, 1, {"boots_in_shop", "sword_in_shop"}},
        {"assured_weapon", {"sword_in_shop", "boots_in_shop"}, 0, {"sword_in_shop", "boots_in_shop"}},
        {"bell_in_shop",
         {"bell_in_shop", "assured_weapon", "sword_in_shop"},
         1,
         {"bell_in_shop", "assured_weapon", "sword_in_shop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changed);
        std::vector<i32> values(30, 0), want(30, 0);
        for (const char* k : c.on_before) values[size_t(row(k))] = 1;
        // The changed row gets its new value before the rule runs, since the rule reads that value
        // to see whether the row was turned on. In the first case swordless_mode goes from 1 to 0
        // and the sword stays.
        values[size_t(row(c.changed))] = c.to;
        for (const char* k : c.on_after) want[size_t(row(k))] = 1;
        EMBR::ApplyShopWeaponRule(values, row(c.changed));
        EXPECT_EQ(values, want);
    }
}

// The first case of the rule's table again, this time through a click and the text it posts.
TEST_F(RandomizerTab, TurningNoSwordsOffLeavesTheShopsSword) {
    OverlayHarness h;
    EMBR::RandomizerPage page = launcher_page();
    page.values[size_t(row("swordless_mode"))] = 1;
    page.values[size_t(row("sword_in_shop"))] = 1;
    show(h, page);
    click(h, value_of(h, row("swordless_mode")));
    std::vector<i32> want = page.values;
    want[size_t(row("swordless_mode"))] = 0;
    EXPECT_EQ(posted(h, Kind::StoreRandomizerOptions), std::vector<std::string>{EMBR::RandomizerOptionsText(want)});
}

TEST_F(RandomizerTab, UsualOptionsPostsTheDefaultsEvenWhenNothingDiffers) {
    OverlayHarness h;
    show(h, launcher_page());
    click(h, "Usual options");
    // The page already holds the defaults, yet the button posts them. The second half starts from
    // two changed rows and must give the same text.
    EXPECT_EQ(posted(h, Kind::StoreRandomizerOptions), std::vector<std::string>{defaults_text});

    EMBR::RandomizerPage page = launcher_page();
    page.values[size_t(row("skitter_limit"))] = 80;
    page.values[size_t(row("logic_mode"))] = 4;
    show(h, page);
    click(h, "Usual options");
    EXPECT_EQ(posted(h, Kind::StoreRandomizerOptions), std::vector<std::string>{defaults_text});
    EXPECT_EQ(values(h), EMBR::RandomizerDefaults());
}

TEST_F(RandomizerTab, ChoosingAChoiceAgainPostsTheUnchangedTextOnce) {
    OverlayHarness h;
    EMBR::RandomizerPage page = launcher_page();
    page.values[size_t(row("weather_vanes"))] = 2;
    show(h, page);
    // Index 2 is "Handy ones", so this chooses what is already set. Unlike the game chooser, an
    // option posts even then, exactly once.
    choose(h, value_of(h, row("weather_vanes")), "Handy ones");
    EXPECT_EQ(posted(h, Kind::StoreRandomizerOptions),
              std::vector<std::string>{EMBR::RandomizerOptionsText(page.values)});
    // Another choice stores its index.
    draw(h);
    choose(h, value_of(h, row("weather_vanes")), "All");
    // The post carries the entry's index, 5 for "All", and not the text from the stored list.
    page.values[size_t(row("weather_vanes"))] = 5;
    EXPECT_EQ(posted(h, Kind::StoreRandomizerOptions),
              std::vector<std::string>{EMBR::RandomizerOptionsText(page.values)});
}

TEST_F(RandomizerTab, WhileTheGeneratorRunsCancelShowsAndTheOptionsAreDisabled) {
    OverlayHarness h;
    EMBR::RandomizerPage page = launcher_page();
    page.task_state = 1;
    page.progress = 0.4f;
    page.status = "Placing the items";
    show(h, page);
    EXPECT_EQ(h.find("Make a seed"), nullptr);
    EXPECT_EQ(h.find(std::string("Its page: ") + "randomizer.example"), nullptr);
    ASSERT_NE(h.find("Cancel##randomizer"), nullptr);
    // The controls are still drawn while the task runs, but with ImGui's disabled flag, so they
    // are looked up first and then checked for the flag.
    for (const char* id : {"##randomizer_seed", "##randomizer_options"}) {
        ASSERT_NE(h.find(id), nullptr) << id;
        EXPECT_TRUE(h.find(id)->item_flags & ImGuiItemFlags_Disabled) << id;
    }
    for (i32 i = 0; i < 30; i++) {
        ASSERT_NE(value_of(h, i), nullptr) << i;
        EXPECT_TRUE(value_of(h, i)->item_flags & ImGuiItemFlags_Disabled) << i;
    }
    // The flag alone could be cosmetic, so a disabled row is also clicked and must post nothing.
    // Cancel stays usable.
    click(h, value_of(h, row("night_mode")));
    EXPECT_TRUE(posted(h, Kind::StoreRandomizerOptions).empty());
    click(h, "Cancel##randomizer");
    EXPECT_EQ(posted(h, Kind::CancelRandomizer), std::vector<std::string>{""});

    // Progress and status keep their values; task_state alone brings the button back and enables
    // the field.
    page.task_state = 0;
    show(h, page);
    EXPECT_EQ(h.find("Cancel##randomizer"), nullptr);
    ASSERT_NE(h.find("Make a seed"), nullptr);
    EXPECT_FALSE(h.find("##randomizer_seed")->item_flags & ImGuiItemFlags_Disabled);
    // Written straight into the field's buffer in place of typing. The button posts what the
    // buffer holds.
    std::strcpy(h.overlay().randomizer.new_seed, "4711");
    click(h, "Make a seed");
    EXPECT_EQ(posted(h, Kind::MakeRandomizerSeed), std::vector<std::string>{"4711"});
    click(h, std::string("Its page: ") + "randomizer.example");
    EXPECT_EQ(posted(h, Kind::OpenRandomizerPage), std::vector<std::string>{""});
}

// Drawn through the whole overlay, since the text has to arrive by PushText and the field's own
// filter.
TEST_F(RandomizerTab, TheSeedFieldTakesTenCharactersAndNoLetters) {
    OverlayHarness h;
    h.overlay().SetRandomizer(launcher_page());
    h.overlay().current_tab = mods_tab;
    h.overlay().SetVisible(true);
    h.frame();
    h.now += 1;
    h.frame();
    // The page scrolled down until the field is in sight (the page's size
    // follows its content a frame late).
    for (int i = 0; i < 8 && !h.find("##randomizer_seed"); i++) {
        ImGuiWindow* page = nullptr;
        // ImGui names a child window after its parent with a slash between. The prefix is 25
        // characters long, and a further slash after it would be a child inside the page.
        // LastFrameActive leaves out windows that ImGui remembers but did not draw in this frame.
        for (ImGuiWindow* w : h.context().Windows)
            if (std::strncmp(w->Name, "Tidewell##settings/##page", 25) == 0 && !std::strstr(w->Name + 25, "/") &&
                w->LastFrameActive == h.context().FrameCount)
                page = w;
        ASSERT_NE(page, nullptr);
        // Goes down 200 at a time, at most eight times, with two frames after each step before the
        // field is looked for again.
        ImGui::SetScrollY(page, page->Scroll.y + 200.0f);
        h.frame();
        h.frame();
    }
    ASSERT_TRUE(h.click("##randomizer_seed"));
    h.overlay().PushText("12ab3-45x678901234");
    h.frame();
    h.frame();
    // The letters a, b and x are dropped and do not count towards the ten. What is left is
    // 123-45678901234, cut after its tenth character, the 9.
    EXPECT_STREQ(h.overlay().randomizer.new_seed, "123-456789");
}

}  // namespace
