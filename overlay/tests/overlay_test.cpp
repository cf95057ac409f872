// The overlay object: the settings it publishes (the view rules, every
// runtime variable, the cheat mask, the tunic colours with their Random
// picks), its visibility, the name prompt's opening and answer, the action
// queue and the host's records.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "game/view.h"
#include "overlay/tests/harness.h"

using EMBR::OverlayAction;
using Kind = EMBR::OverlayAction::Kind;

namespace {

// The stock colours of tunic slots 0, 1 and 2 as 0xRRGGBB. Published values carry 0x1000000 on
// top, so green appears as 0x11F8A1C.
constexpr u32 green = 0x1F8A1C, blue = 0x1A5FE0, red = 0xD3203C;

class OverlayObject : public ::testing::Test {
protected:
    // Declared before o, because members are initialised in declaration order and o is bound to
    // the overlay that h hands out.
    OverlayHarness h;
    EMBR::Overlay& o = h.overlay();
    // embr_3ds_mode is a global that one test turns on. Clearing it here works even when an
    // assertion ends that test early, so the next test's view settings are not overridden.
    void TearDown() override { embr_3ds_mode = false; }
};

// Builds the defaults with one tunic or cap slot changed, the slot picked by a member pointer. As
// the cases below show, choice 0 is the game's own colour, 1 to 12 are named colours, 13 is Random
// and 14 takes rgb.
EMBR::Settings with_tunic(EMBR::ColourChoice EMBR::Settings::*field, int choice, int rgb = green) {
    EMBR::Settings s = EMBR::settings_defaults();
    s.*field = {choice, rgb};
    return s;
}

}  // namespace

TEST_F(OverlayObject, FourThreeKeepsTheChoicesButPublishesNoWideView) {
    EMBR::Settings s = EMBR::settings_defaults();
    s.aspect_4_3 = true;
    s.widescreen = s.ultrawide = s.fill_16_10 = true;
    // SetSettings stores the block as given and publishes an adjusted copy. GetSettings reads the
    // stored one, so the wide choices survive for when 4:3 is switched off again.
    o.SetSettings(s);
    const EMBR::Settings kept = o.GetSettings();
    EXPECT_TRUE(kept.aspect_4_3);
    EXPECT_TRUE(kept.widescreen);
    EXPECT_TRUE(kept.ultrawide);
    EXPECT_TRUE(kept.fill_16_10);
    EXPECT_TRUE(embr_setting_aspect_4_3.load());
    EXPECT_FALSE(embr_setting_widescreen.load());
    EXPECT_FALSE(embr_setting_ultrawide.load());
    EXPECT_FALSE(embr_setting_fill_16_10.load());
}

TEST_F(OverlayObject, TheThreeDsViewTurnsEveryViewFlagOffAndTheZoomToOne) {
    embr_3ds_mode = true;
    // Both values matter: outside this mode a true aspect_4_3 is published as true, so the second
    // round shows that the 3DS view overrides that flag too.
    for (bool four_three : {false, true}) {
        EMBR::Settings s = EMBR::settings_defaults();
        s.aspect_4_3 = four_three;
        s.camera_zoom = 0.55f;
        const EMBR::Settings e = EMBR::EffectiveSettings(s);
        EXPECT_FALSE(e.widescreen || e.ultrawide || e.fill_16_10 || e.aspect_4_3) << four_three;
        EXPECT_FLOAT_EQ(e.camera_zoom, 1.0f);
        o.SetSettings(s);
        EXPECT_FLOAT_EQ(embr_setting_camera_zoom.load(), 1.0f);
        EXPECT_FALSE(embr_setting_aspect_4_3.load());
        // The stored zoom stays 0.55; the 1.0 exists just in the effective copy and the published
        // variable.
        EXPECT_FLOAT_EQ(o.GetSettings().camera_zoom, 0.55f);
    }
}

// Every published value follows its own field (no two swapped, none left
// out): a block whose every published field differs from the defaults.
TEST_F(OverlayObject, EveryRuntimeVariableTakesItsOwnField) {
    EMBR::Settings s = EMBR::settings_defaults();
    s.widescreen = true;
    s.ultrawide = false;
    s.fill_16_10 = true;
    s.camera_zoom = 1.25f;
    s.wide_culling = false;
    s.hud_scale = 0.8f;
    s.hud_within_16_9 = true;
    s.show_hud = false;
    s.hearts_size = 0.9f;
    // The four places go into one array in the order hearts, gleams, items, counters. Their values
    // 4, -1, 1 and 2 all differ, so any mix-up of indexes fails below.
    s.hud_hearts = 4;
    s.hud_gleams = -1;
    s.hud_items = 1;
    s.hud_counters = 2;
    s.panel_scale = 1.3f;
    s.menu_backdrop = 0.2f;
    s.hdr = true;
    s.hdr_peak = 600;
    s.hdr_paper = 180;
    s.fxaa = true;
    s.smooth_packs = true;
    s.brightness = 1.1f;
    s.contrast = 0.9f;
    s.saturation = 1.4f;
    s.stereo = 2;
    s.stereo_depth = 0.3f;
    s.stereo_swap = true;
    o.SetSettings(s);
    EXPECT_TRUE(embr_setting_widescreen.load());
    EXPECT_FALSE(embr_setting_ultrawide.load());
    EXPECT_TRUE(embr_setting_fill_16_10.load());
    // aspect_4_3 was left at its default on purpose: switched on, it would publish the three wide
    // flags as false and hide whether they follow their fields.
    EXPECT_FALSE(embr_setting_aspect_4_3.load());
    EXPECT_FLOAT_EQ(embr_setting_camera_zoom.load(), 1.25f);
    EXPECT_FALSE(embr_setting_wide_culling.load());
    EXPECT_FLOAT_EQ(embr_setting_hud_scale.load(), 0.8f);
    EXPECT_TRUE(embr_setting_hud_within_16_9.load());
    EXPECT_FALSE(embr_setting_show_hud.load());
    EXPECT_FLOAT_EQ(embr_setting_hearts_size.load(), 0.9f);
    EXPECT_EQ(embr_setting_hud_places[0].load(), 4);
    EXPECT_EQ(embr_setting_hud_places[1].load(), -1);
    EXPECT_EQ(embr_setting_hud_places[2].load(), 1);
    EXPECT_EQ(embr_setting_hud_places[3].load(), 2);
    EXPECT_FLOAT_EQ(embr_setting_panel_scale.load(), 1.3f);
    EXPECT_FLOAT_EQ(embr_setting_menu_backdrop.load(), 0.2f);
    EXPECT_TRUE(embr_setting_hdr.load());
    EXPECT_FLOAT_EQ(embr_setting_hdr_peak.load(), 600.0f);
    EXPECT_FLOAT_EQ(embr_setting_hdr_paper.load(), 180.0f);
    EXPECT_TRUE(embr_setting_fxaa.load());
    EXPECT_TRUE(embr_setting_smooth_packs.load());
    EXPECT_FLOAT_EQ(embr_setting_brightness.load(), 1.1f);
    EXPECT_FLOAT_EQ(embr_setting_contrast.load(), 0.9f);
    EXPECT_FLOAT_EQ(embr_setting_saturation.load(), 1.4f);
    EXPECT_EQ(embr_setting_stereo.load(), 2);
    EXPECT_FLOAT_EQ(embr_setting_stereo_depth.load(), 0.3f);
    EXPECT_TRUE(embr_setting_stereo_swap.load());
    // The settings' own queries read the same values.
    float depth;
    int swap;
    EXPECT_EQ(settings_stereo(&depth, &swap), 2);
    EXPECT_TRUE(settings_fxaa());
}

TEST_F(OverlayObject, TheCheatMaskHasOnlyItsThreeBits) {
    struct Case {
        bool energy, invincible, gleams, hard, timer, lives;
        u32 want;
    };
    // Energy gives 0x8, invincible 0x200 and gleams 0x400, together 0x608. The first row turns on
    // hard mode, timer and lives alone and expects 0, so those three add no bit.
    const Case cases[] = {
        {false, false, false, true, true, true, 0},      {true, false, false, false, false, false, 0x8},
        {false, true, false, true, false, false, 0x200}, {false, false, true, false, true, true, 0x400},
        {true, true, true, true, true, true, 0x608},
    };
    for (const Case& c : cases) {
        EMBR::Settings s = EMBR::settings_defaults();
        s.infinite_energy = c.energy;
        s.invincible = c.invincible;
        s.max_gleams = c.gleams;
        s.unlock_hard_mode = c.hard;
        s.stop_timer = c.timer;
        s.infinite_lives = c.lives;
        o.SetSettings(s);
        EXPECT_EQ(embr_setting_cheats.load(), c.want);
    }
}

TEST_F(OverlayObject, SettingsChangedPublishesAndPostsOnlyWhenAsked) {
    {
        // Writes the field directly, so nothing is published yet. The inner block releases the
        // mutex before SettingsChanged runs; std::mutex is not recursive, and a second lock from
        // this thread would be undefined.
        std::lock_guard<std::mutex> lock(o.mutex);
        o.settings.fxaa = true;
    }
    // With false the value is published but no action is queued; with true, below, exactly one
    // SettingsChanged action follows.
    o.SettingsChanged(false);
    EXPECT_TRUE(embr_setting_fxaa.load());
    EXPECT_TRUE(o.TakeActions().empty());
    o.SettingsChanged(true);
    const std::vector<OverlayAction> taken = o.TakeActions();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind, Kind::SettingsChanged);
}

// Random never gives the slot's own colour, whatever the calendar seeds
// the generator with, and keeps its pick from one apply to the next.
TEST_F(OverlayObject, RandomNeverGivesTheSlotsOwnColourAndKeepsItsPick) {
    // index is the slot's place in embr_tunic_colors.tunic, and own is the colour that Random has
    // to leave out for that slot.
    struct Slot {
        EMBR::ColourChoice EMBR::Settings::*field;
        int index;
        u32 own;
    };
    const Slot slots[] = {{&EMBR::Settings::tunic_green, 0, green},
                          {&EMBR::Settings::tunic_blue, 1, blue},
                          {&EMBR::Settings::tunic_red, 2, red}};
    // The twelve named colours, listed by choice number: 2 is blue, 7 is 0xE3B21F and 12 is
    // 0x2B2B31. Each slot's own colour is among them, which leaves eleven for Random.
    const std::set<u32> named = {0x1F8A1C, 0x1A5FE0, 0xD3203C, 0x7A35C8, 0xF078B4, 0xF07A1A,
                                 0xE3B21F, 0x14A39A, 0x7C4B26, 0xE6E4DE, 0x98A2AC, 0x2B2B31};
    for (const Slot& slot : slots) {
        std::set<u32> seen;
        for (i64 seed = 0; seed < 1000; seed++) {
            // Drops the pick held from the round before. Without this the kept colour would come
            // back for each seed and seen would stay at one entry.
            overlay_reset_for_test();
            // Set before the first apply, because that is when the colour is drawn. The seeds run
            // from 1700000000 to 1707911081 in steps of 7919.
            h.calendar = 1700000000 + seed * 7919;
            EMBR::ApplySettings(with_tunic(slot.field, 13));
            const u32 first = embr_tunic_colors.tunic[slot.index].load();
            ASSERT_NE(first, 0x1000000u | slot.own) << "seed " << seed;
            // The top byte must be exactly 1, the mark of a chosen colour; a plain 0 means the
            // game's own.
            ASSERT_EQ(first & 0xFF000000u, 0x1000000u);
            ASSERT_TRUE(named.count(first & 0xFFFFFF)) << std::hex << first;
            // Applying the same choice again must not draw again, or the tunic would change colour
            // each time the settings are applied.
            EMBR::ApplySettings(with_tunic(slot.field, 13));
            ASSERT_EQ(embr_tunic_colors.tunic[slot.index].load(), first) << "seed " << seed;
            seen.insert(first);
        }
        // The generator spreads over the other eleven colours.
        EXPECT_EQ(seen.size(), 11u);
    }
}

TEST_F(OverlayObject, ChoosingRandomAgainMayDrawAnotherColour) {
    int changed = 0;
    for (i64 seed = 0; seed < 200; seed++) {
        overlay_reset_for_test();
        h.calendar = seed;
        EMBR::ApplySettings(with_tunic(&EMBR::Settings::tunic_green, 13));
        const u32 first = embr_tunic_colors.tunic[0].load();
        // Leaving Random for a named colour gives up the kept pick, so the next Random is a new
        // draw.
        EMBR::ApplySettings(with_tunic(&EMBR::Settings::tunic_green, 2));
        EXPECT_EQ(embr_tunic_colors.tunic[0].load(), 0x1000000u | blue);
        // The calendar has not moved since the first draw, so a generator seeded afresh from it
        // alone would repeat the same colour.
        EMBR::ApplySettings(with_tunic(&EMBR::Settings::tunic_green, 13));
        const u32 again = embr_tunic_colors.tunic[0].load();
        EXPECT_NE(again, 0x1000000u | green);
        if (again != first) changed++;
    }
    // With an even spread over eleven colours, about 10 in 11 second draws differ, some 182 of
    // 200. The limit of 100 leaves a wide margin, while a pick that was kept would give 0.
    EXPECT_GT(changed, 100);
}

TEST_F(OverlayObject, CapsFollowTheirTunicOrKeepTheGamesColour) {
    struct Case {
        int tunic, tunic_rgb, cap, cap_rgb;
        bool cap_as_tunic;  // else want_cap
        u32 want_cap;
    };
    // Cap choice -1 copies what the tunic published, including a Random draw, so the cap makes no
    // draw of its own. Choice 0 publishes 0 whatever the tunic is; 7 and 14 work as they do for a
    // tunic.
    const Case cases[] = {
        {4, green, -1, green, true, 0},          // a named tunic
        {13, green, -1, green, true, 0},         // a Random tunic
        {14, 0x123456, -1, green, true, 0},      // a custom tunic
        {0, green, -1, green, true, 0},          // the game's own
        {4, green, 0, green, false, 0},          // the cap keeps the game's colour
        {13, green, 0, green, false, 0},         //
        {0, green, 7, green, false, 0x1E3B21F},  // a cap of its own
        {4, green, 14, 0x00FF00, false, 0x100FF00},
    };
    for (const Case& c : cases) {
        // Clears the Random pick of an earlier row, so the rows do not depend on their order.
        overlay_reset_for_test();
        EMBR::Settings s = EMBR::settings_defaults();
        s.tunic_blue = {c.tunic, c.tunic_rgb};
        s.cap_blue = {c.cap, c.cap_rgb};
        EMBR::ApplySettings(s);
        const u32 tunic = embr_tunic_colors.tunic[1].load(), cap = embr_tunic_colors.cap[1].load();
        if (c.cap_as_tunic)
            EXPECT_EQ(cap, tunic) << c.tunic << " " << c.cap;
        else
            EXPECT_EQ(cap, c.want_cap) << c.tunic << " " << c.cap;
    }
}

TEST_F(OverlayObject, CustomColoursKeepTheirLowBitsAndBlackIsNotTheGamesColour) {
    struct Case {
        int rgb;
        u32 want;
    };
    // The low 24 bits are kept and 0x1000000 is added: 0x7F123456 becomes 0x1123456 and -1 becomes
    // 0x1FFFFFF. Black becomes 0x1000000, which stays distinct from the 0 of the game's own
    // colour.
    const Case cases[] = {{int(0x7F123456), 0x1123456}, {-1, 0x1FFFFFF}, {0, 0x1000000}, {0x2B2B31, 0x12B2B31}};
    for (const Case& c : cases) {
        EMBR::ApplySettings(with_tunic(&EMBR::Settings::tunic_red, 14, c.rgb));
        EXPECT_EQ(embr_tunic_colors.tunic[2].load(), c.want) << std::hex << c.rgb;
    }
    // The helper's rgb is green here, yet choice 12 publishes its own named colour: rgb counts for
    // the custom choice.
    EMBR::ApplySettings(with_tunic(&EMBR::Settings::tunic_red, 12));
    EXPECT_EQ(embr_tunic_colors.tunic[2].load(), 0x12B2B31u);
    EMBR::ApplySettings(with_tunic(&EMBR::Settings::tunic_red, 0));
    EXPECT_EQ(embr_tunic_colors.tunic[2].load(), 0u);
}

TEST_F(OverlayObject, HidingTheMenuInTheGameQueuesOneSave) {
    o.SetVisible(true);
    EXPECT_TRUE(o.visible.load());
    EXPECT_TRUE(embr_input_hold.load());
    // Showing the menu holds the game's input but queues nothing; the save is posted on hiding.
    EXPECT_TRUE(o.TakeActions().empty());
    o.SetVisible(false);
    EXPECT_FALSE(o.visible.load());
    const std::vector<OverlayAction> taken = o.TakeActions();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].kind, Kind::SaveSettings);
    EXPECT_EQ(taken[0].text, "");
}

TEST_F(OverlayObject, TheLaunchersWindowStaysShown) {
    EMBR::LauncherSnapshot snapshot;
    snapshot.launcher_mode = true;
    snapshot.version = "Tidewell 0.0.6";
    o.SetLauncher(snapshot);
    EXPECT_TRUE(o.launcher_mode.load());
    EXPECT_TRUE(o.visible.load());
    EXPECT_FALSE(embr_input_hold.load());
    // In launcher mode the request to hide is ignored, and no SaveSettings is queued as it would
    // be in the game.
    o.SetVisible(false);
    EXPECT_TRUE(o.visible.load());
    EXPECT_TRUE(o.TakeActions().empty());
    {
        // launcher is a plain struct read under the overlay's mutex; the flags above are read with
        // load() and need no lock.
        std::lock_guard<std::mutex> lock(o.mutex);
        EXPECT_EQ(o.launcher.version, "Tidewell 0.0.6");
    }
    // The game's menu snapshot is no launcher and shows nothing by itself.
    snapshot.launcher_mode = false;
    o.SetLauncher(snapshot);
    EXPECT_FALSE(o.launcher_mode.load());
    o.SetVisible(false);
    EXPECT_FALSE(o.visible.load());
}

TEST_F(OverlayObject, TheOfferedNameIsCutOnACharacterBoundaryAndItsMaximumClamped) {
    struct Case {
        std::string text;
        i32 max;
        size_t want_bytes;
        i32 want_max;
    };
    const std::string e_acute = "\xC3\xA9";
    std::string thirty_two_accents;
    for (int i = 0; i < 32; i++) thirty_two_accents += e_acute;
    // At most 63 bytes are kept. 62 letters plus a two-byte accent make 64, and a cut at 63 would
    // split the accent, so 62 remain; 61 plus the accent fit exactly. The maximum is clamped to 1
    // to 63 and does not shorten the offered text: the first row keeps 63 bytes with a maximum of
    // 10.
    const Case cases[] = {
        {std::string(100, 'n'), 10, 63, 10},
        {"Link", 0, 4, 1},
        {"Link", 200, 4, 63},
        {"Link", -5, 4, 1},
        {std::string(62, 'a') + e_acute, 12, 62, 12},
        {std::string(61, 'a') + e_acute, 12, 63, 12},
        {thirty_two_accents, 63, 62, 63},
        {"", 8, 0, 8},
    };
    for (const Case& c : cases) {
        o.OpenNamePrompt(c.text, c.max);
        EXPECT_EQ(o.prompt_state.load(), 1);
        EXPECT_TRUE(o.visible.load());
        // Held to the end of the loop body, so it is released before the next OpenNamePrompt
        // replaces these fields.
        std::lock_guard<std::mutex> lock(o.mutex);
        EXPECT_EQ(std::string(o.prompt_text), c.text.substr(0, c.want_bytes)) << c.text;
        EXPECT_EQ(o.prompt_max, c.want_max) << c.max;
    }
    EXPECT_TRUE(embr_input_hold.load());
}

TEST_F(OverlayObject, AnOpenPromptHasNoAnswerYet) {
    o.OpenNamePrompt("Link", 10);
    std::string out = "unchanged";
    // Asking while the prompt is open returns 0, leaves out untouched and does not close the
    // prompt, so a host can poll.
    EXPECT_EQ(o.TakeNamePromptAnswer(&out), 0);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(o.prompt_state.load(), 1);
    // Once answered: the text with OK (1) or cancelled (2), then closed.
    for (int state : {2, 3}) {
        o.OpenNamePrompt("Link", 10);
        // Stands in for the player's answer: state 2 is OK and returns 1, state 3 is cancelled and
        // returns 2. Taking the answer resets the state to 0, so a second call returns 0.
        o.prompt_state.store(state);
        EXPECT_EQ(o.TakeNamePromptAnswer(&out), state == 2 ? 1 : 2);
        EXPECT_EQ(out, "Link");
        EXPECT_EQ(o.prompt_state.load(), 0);
        EXPECT_EQ(o.TakeNamePromptAnswer(&out), 0);
    }
}

TEST_F(OverlayObject, ActionsComeOutInPostingOrderEachWithItsOwnRecord) {
    EMBR::NativeSettings native;
    native.volume = 10;
    o.SetNativeSettings(native);
    o.PostAction(Kind::Restart, "first");
    // Changing the local record has no effect on the overlay until SetNativeSettings. The first
    // action, already queued, must keep volume 10 and its empty display.
    native.volume = 20;
    native.display = "HDMI-1";
    o.SetNativeSettings(native);
    o.PostAction(Kind::CaptureBinding, 201, "second");
    o.SetVisible(false);
    native.volume = 30;
    o.SetNativeSettings(native);
    o.SettingsChanged(true);
    const std::vector<OverlayAction> taken = o.TakeActions();
    ASSERT_EQ(taken.size(), 4u);
    const Kind kinds[] = {Kind::Restart, Kind::CaptureBinding, Kind::SaveSettings, Kind::SettingsChanged};
    // The save shares volume 20 with the action before it, because no new record was set between
    // them; 30 arrives just before the last post.
    const i32 volumes[] = {10, 20, 20, 30};
    const i32 values[] = {0, 201, 0, 0};
    const char* texts[] = {"first", "second", "", ""};
    for (size_t i = 0; i < taken.size(); i++) {
        EXPECT_EQ(taken[i].kind, kinds[i]) << i;
        EXPECT_EQ(taken[i].native.volume, volumes[i]) << i;
        EXPECT_EQ(taken[i].value, values[i]) << i;
        EXPECT_EQ(taken[i].text, texts[i]) << i;
    }
    EXPECT_EQ(taken[1].native.display, "HDMI-1");
    EXPECT_EQ(taken[0].native.display, "");
    EXPECT_TRUE(o.TakeActions().empty());
}

TEST_F(OverlayObject, ThePackStatusChangesOnlyItsFourFields) {
    EMBR::ModsSnapshot mods;
    mods.mods.push_back({"Moonlit", "a mod", true});
    mods.preload_textures = true;
    o.SetMods(mods);
    o.SetPackStatus(1, 0.25f, "downloading", 2);
    // Can stay locked to the end of the test, since no further overlay method is called.
    std::lock_guard<std::mutex> lock(o.mutex);
    EXPECT_EQ(o.mods.hd_pack_state, 1);
    EXPECT_FLOAT_EQ(o.mods.hd_pack_progress, 0.25f);
    EXPECT_EQ(o.mods.hd_pack_text, "downloading");
    EXPECT_EQ(o.mods.hd_pack_kind, 2);
    ASSERT_EQ(o.mods.mods.size(), 1u);
    EXPECT_EQ(o.mods.mods[0].name, "Moonlit");
    EXPECT_TRUE(o.mods.preload_textures);
}

TEST_F(OverlayObject, TheRandomizerPostReplacesThePageButNotThePageState) {
    // new_seed and options_shown sit beside page in o.randomizer, not inside it, so replacing the
    // page leaves what the player typed and opened.
    std::snprintf(o.randomizer.new_seed, sizeof o.randomizer.new_seed, "%s", "12345");
    o.randomizer.options_shown = true;
    EMBR::RandomizerPage page;
    page.mode = 1;
    page.seeds.push_back({"seed-1", "Seed 1"});
    o.SetRandomizer(page);
    EXPECT_EQ(o.randomizer.page.mode, 1);
    ASSERT_EQ(o.randomizer.page.seeds.size(), 1u);
    // The test leaves values alone, so these 30 entries are what a newly made RandomizerPage
    // holds.
    EXPECT_EQ(o.randomizer.page.values.size(), 30u);
    EXPECT_STREQ(o.randomizer.new_seed, "12345");
    EXPECT_TRUE(o.randomizer.options_shown);
}

TEST_F(OverlayObject, TheModsScanIsWantedOnlyWhileItsTabsAreDrawn) {
    struct Case {
        bool drawn;
        i32 tab;
        bool want;
    };
    // Tabs 3 and 6 check both sides of the wanted pair 4 and 5. The last row shows that the right
    // tab is not enough when the overlay was not drawn in the last frame.
    const Case cases[] = {{true, 4, true}, {true, 5, true}, {true, 3, false}, {true, 6, false}, {false, 4, false}};
    for (const Case& c : cases) {
        o.drawn_last_frame = c.drawn;
        o.current_tab = c.tab;
        EXPECT_EQ(o.WantsModsScan(), c.want) << c.drawn << " " << c.tab;
    }
}

TEST_F(OverlayObject, TheStartHintTakesTheSteadyClock) {
    h.now = 1234.5;
    o.StartHint();
    EXPECT_DOUBLE_EQ(o.start_hint_since.load(), 1234.5);
}

TEST(OverlayGet, ThreadsAtOnceMakeOneOverlay) {
    OverlayHarness h;
    // Starts the threads with no overlay made, so they race on its creation and not on a finished
    // object.
    overlay_reset_for_test();
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector does not reallocate and each thread writes its
    // own element. The results are read after the joins.
    std::vector<EMBR::Overlay*> got(8, nullptr);
    for (size_t i = 0; i < got.size(); i++) threads.emplace_back([&got, i] { got[i] = &EMBR::Overlay::Get(); });
    for (std::thread& t : threads) t.join();
    for (EMBR::Overlay* p : got) EXPECT_EQ(p, got[0]);
}

// The give-back of the game's controls waits for the overlay to be hidden
// and for nothing to be held.
TEST(OverlayHold, TheGameGetsItsControlsBackOnceClosedAndLetGo) {
    OverlayHarness h;
    // The input module asks this callback whether the overlay is showing. The lambda captures
    // nothing and fetches the overlay through Get at each call.
    embr_input_set_overlay_shown([] { return EMBR::Overlay::Get().visible.load() ? 1 : 0; });
    EMBR::Overlay& o = h.overlay();
    o.SetVisible(true);
    EXPECT_EQ(embr_input_held_back(), 1);
    // Captures the four give-back calls below. The whole text is compared with one line, so
    // refused calls must print nothing.
    testing::internal::CaptureStderr();
    embr_input_give_back(0, 0, 0);  // still shown
    EXPECT_EQ(embr_input_held_back(), 1);
    o.SetVisible(false);
    embr_input_give_back(0, 0, 1);  // a button still held
    EXPECT_EQ(embr_input_held_back(), 1);
    embr_input_give_back(0, 0, 0);
    // A repeat after the controls are back must neither print the line again nor change the state.
    embr_input_give_back(0, 0, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(embr_input_held_back(), 0);
    EXPECT_EQ(err, "[input] the game has the controls again (the settings closed, nothing held)\n");
    // The callback is global to the input module, so it is removed before other tests run.
    embr_input_set_overlay_shown(nullptr);
}
