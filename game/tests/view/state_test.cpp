/*
 * Checks how the keys of a frame are read as a screen state, and what is then derived from them:
 * menu questions, whether the world is shown, the log line and the fade of the touch picture. Each
 * test first stores a key set, then asks; the answers depend on the last set stored, so the order
 * of the two matters. Time never comes from a real clock here: the log steps are handed a time,
 * and the fade tests move fake_now. A reset between phases drops what earlier calls left behind.
 */
#include "game/view/state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "view_fixture.h"

namespace {

using StateTest = ViewTest;

constexpr u32 unnamed = 0x12345678;  // a key no rule names

// One row: the keys and the dimmed flag that go in, and the state that must come out. The name is
// printed when a row fails.
struct ClassifyCase {
    const char* name;
    std::vector<u32> keys;
    bool dimmed;
    EmbrScreenState state;
};

// Rows that differ by one key or by the flag pin down which rule wins. Two of the six play group
// keys still read as the title, a third makes it play. The unnamed key alone is a menu, dimmed it
// is a minigame, and with the file select added it is elsewhere. The dim key does not count as
// another key, so alone it stays elsewhere.
const ClassifyCase classify_cases[] = {
    {"nothing", {}, false, embr_state_elsewhere},
    {"nothing, dimmed", {}, true, embr_state_elsewhere},
    {"the dim alone", {embr_key_dim}, false, embr_state_elsewhere},
    {"the dim alone, dimmed", {embr_key_dim}, true, embr_state_elsewhere},
    {"the play key", {embr_key_play, unnamed}, true, embr_state_play},
    {"two of the play group", {0x03059b48, 0x063ed1f0}, false, embr_state_title},
    {"three of the play group and another", {0x03059b48, 0x063ed1f0, 0x3625a3c8, unnamed}, false, embr_state_play},
    {"the other three of the play group", {0x4fe11039, 0x839b75b6, 0x9d6a02b8}, true, embr_state_play},
    {"another key", {unnamed}, false, embr_state_menu},
    {"another key, dimmed", {unnamed}, true, embr_state_minigame},
    {"another key, dimmed, the file select", {unnamed, embr_key_file_select}, true, embr_state_elsewhere},
    {"the file select alone", {embr_key_file_select}, false, embr_state_menu},
    {"a minigame's key under the dim", {0x823d81bf, embr_key_dim}, false, embr_state_minigame},
    {"the other minigame key", {0x1ab1c1bf}, false, embr_state_minigame},
    {"the paintings and the title", {0x41fec81d, 0xe23c07a2}, false, embr_state_paintings},
    {"the title's prompt alone", {0x7a9729cc}, false, embr_state_title},
    {"the title's prompt under the dim", {0x7a9729cc, embr_key_dim}, true, embr_state_title},
};

TEST_F(StateTest, TheKeysReadAsTheScreenStateByTheRulesInTheirOrder) {
    for (const ClassifyCase& c : classify_cases) {
        embr_state_set_frame_keys(c.keys.data(), int(c.keys.size()), c.dimmed);
        EXPECT_EQ(embr_state_classify(), c.state) << c.name;
        // The same row is asked again from a hand-filled FrameKeys, so the stored path and the
        // direct one must agree. The copy has no bound of its own: a row must fit the keys array.
        FrameKeys k{};
        k.dimmed = c.dimmed;
        k.count = i32(c.keys.size());
        std::copy(c.keys.begin(), c.keys.end(), k.keys);
        EXPECT_EQ(embr_state_classify_keys(k), c.state) << c.name;
    }
}

TEST_F(StateTest, AtMostSixtyFourKeysAreKeptInTheirOrder) {
    std::vector<u32> keys;
    for (u32 i = 0; i < 70; i++) keys.push_back(0x1000 + i);
    // Were this key kept, the state would read as play, so the minigame answer below also proves
    // the cut.
    keys[64] = embr_key_play;  // beyond the limit: not seen
    embr_state_set_frame_keys(keys.data(), int(keys.size()), true);
    const FrameKeys k = embr_state_keys();
    EXPECT_EQ(k.count, 64);
    EXPECT_TRUE(k.dimmed);
    for (int i = 0; i < 64; i++) EXPECT_EQ(k.keys[i], keys[size_t(i)]);
    EXPECT_EQ(embr_state_classify(), embr_state_minigame) << "other keys, dimmed";
    // A negative count, and a null pointer with a positive count, both read as an empty set.
    embr_state_set_frame_keys(keys.data(), -3, false);
    EXPECT_EQ(embr_state_keys().count, 0);
    embr_state_set_frame_keys(nullptr, 5, false);
    EXPECT_EQ(embr_state_keys().count, 0);
}

TEST_F(StateTest, TheQuestionsOverTheKeys) {
    // The five numbers follow the order of the checks in the loop below. A side of 0 means neither
    // side.
    struct Case {
        const char* name;
        std::vector<u32> keys;
        int dimmed, file_list, side, hidden, special;
    } cases[] = {
        {"nothing", {}, 0, 0, 0, 0, 0},
        {"the dim", {embr_key_dim, unnamed}, 1, 0, 0, 0, 0},
        {"the list of files", {embr_key_file_select, 0xfe093e56, 0x66759ec7, 0xec450e20}, 0, 1, 0, 0, 0},
        {"the list without one of its keys", {embr_key_file_select, 0xfe093e56, 0x66759ec7}, 0, 0, 0, 0, 0},
        {"the list with the key that rules it out",
         {embr_key_file_select, 0xfe093e56, 0x66759ec7, 0xec450e20, 0x4de14689},
         0,
         0,
         0,
         0,
         0},
        {"side 2 by one key", {0xa9d6226e}, 0, 0, 2, 0, 0},
        {"side 2 by two keys", {0x4b02e1f7, 0x4e9d139f}, 0, 0, 2, 0, 0},
        {"one of the two", {0x4b02e1f7}, 0, 0, 0, 0, 0},
        {"side 1 by two keys", {0xa98b17d5, 0x2093a6f0}, 0, 0, 1, 0, 0},
        {"side 1 by three keys", {0x0d887fcb, 0xbb842864, 0x83629260}, 0, 0, 1, 0, 0},
        {"side 2 before side 1", {0xa98b17d5, 0x2093a6f0, 0xa9d6226e}, 0, 0, 2, 0, 0},
        {"the menu left out", {0x0d887fcb, 0xbb842864}, 0, 0, 0, 1, 0},
        {"the menu left out is a menu's", {0x0d887fcb, 0xbb842864, embr_key_play}, 0, 0, 0, 0, 0},
        {"the travel choice in play", {embr_key_play, 0x6a178bc3}, 0, 0, 0, 0, 1},
        {"the travel choice in a menu", {0x6a178bc3}, 0, 0, 0, 0, 0},
        {"a picture over the map in any state", {0x59afb475}, 0, 0, 0, 0, 1},
        {"another over the map", {0xced19793, embr_key_play}, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        // The flag is false for every row, so a dimmed answer of 1 comes from the dim key itself.
        // Some rows build on each other: 0x0d887fcb with 0xbb842864 leaves the menu out, while
        // adding 0x83629260 makes it side 1 and no longer hidden.
        embr_state_set_frame_keys(c.keys.data(), int(c.keys.size()), false);
        EXPECT_EQ(embr_overlay_dimmed(), c.dimmed) << c.name;
        EXPECT_EQ(embr_state_file_list(), c.file_list) << c.name;
        EXPECT_EQ(embr_state_menu_side(), c.side) << c.name;
        EXPECT_EQ(embr_state_menu_hidden(), c.hidden) << c.name;
        EXPECT_EQ(embr_state_map_special(), c.special) << c.name;
    }
    set_keys({unnamed, embr_key_dim});
    const u32 both[] = {unnamed, embr_key_dim}, more[] = {unnamed, embr_key_play};
    // Every listed key must be present: the second list shares one key with the frame, which is
    // not enough.
    EXPECT_EQ(embr_state_has_keys(both, 2), 1);
    EXPECT_EQ(embr_state_has_keys(more, 2), 0);
}

TEST_F(StateTest, TheWorldIsShownInPlayAndMenusOverIt) {
    struct Case {
        std::vector<u32> keys;
        int shown;
    } cases[] = {
        {{embr_key_play}, 1}, {{0x823d81bf}, 1}, {{unnamed}, 1}, {{unnamed, embr_key_file_select}, 0},
        {{0x7a9729cc}, 0},    {{0x41fec81d}, 0}, {{}, 0},
    };
    for (const Case& c : cases) {
        // Undimmed, so the unnamed key reads as a menu, which shows the world; the file select
        // beside it turns that off.
        embr_state_set_frame_keys(c.keys.data(), int(c.keys.size()), false);
        EXPECT_EQ(embr_view_world_shown(), c.shown) << testing::PrintToString(c.keys);
    }
    set_keys({embr_key_play});
    // The play key stays set, so only the flag can cause the 0. It is cleared again before the 3DS
    // check so that the next 0 has its own cause.
    embr_scene_exempt.store(true);
    EXPECT_EQ(embr_view_world_shown(), 0) << "the exempt scene";
    embr_scene_exempt.store(false);
    embr_3ds_mode = true;
    apply_settings([](EMBR::Settings&) {});
    EXPECT_EQ(embr_view_world_shown(), 0) << "the 3DS view";
}

TEST_F(StateTest, AStateIsLoggedOnceItHeldHalfASecondAndAFlickerNever) {
    std::string log;
    // Captures one step at a time and appends, so log holds all that was written since it was last
    // cleared.
    auto step = [&](f64 t) {
        testing::internal::CaptureStderr();
        embr_state_line_step(embr_state_classify(), t);
        log += testing::internal::GetCapturedStderr();
    };
    set_keys({});
    step(10.0);
    step(10.49);
    EXPECT_EQ(log, "") << "not yet half a second";
    // Exactly 0.5 s after the first step: the limit itself counts as held.
    step(10.5);
    EXPECT_EQ(log, "[state] elsewhere (nothing on the touch screen)\n");
    log.clear();
    // Play with one frame of the title now and then, each shorter than the hold.
    set_keys({embr_key_play});
    f64 t = 11.0;
    for (int i = 0; i < 120; i++) {
        // The title gets one frame in twenty, which leaves runs of at most 19 play frames, about
        // 0.32 s. Each title frame starts the hold again, so two seconds of mostly play log
        // nothing.
        if (i % 20 == 10) set_keys({0x7a9729cc});
        step(t += 1.0 / 60);
        if (i % 20 == 10) set_keys({embr_key_play});
    }
    EXPECT_EQ(log, "") << "the title flickered, play never held";
    // A long enough run of play.
    for (int i = 0; i < 40; i++) step(t += 1.0 / 60);
    EXPECT_EQ(log, "[state] in play\n");
    log.clear();
    const struct {
        std::vector<u32> keys;
        const char* line;
    } lines[] = {
        {{unnamed}, "[state] a menu on the touch screen\n"},
        {{0x7a9729cc}, "[state] the title\n"},
        {{0x41fec81d}, "[state] the story in paintings (its text in the view)\n"},
        {{0x823d81bf}, "[state] in play, nothing to use on the touch screen (a minigame)\n"},
        {{embr_key_play}, "[state] in play\n"},
    };
    // Play was the last state logged, so its row comes last, after the minigame, where it is a
    // change again. In each row the first step meets the new state, 0.45 s later is still too
    // short, and 0.05 s more reaches the hold.
    for (const auto& l : lines) {
        embr_state_set_frame_keys(l.keys.data(), int(l.keys.size()), false);
        step(t += 0.1);
        step(t += 0.45);
        EXPECT_EQ(log, "") << l.line;
        step(t += 0.05);
        EXPECT_EQ(log, l.line);
        step(t += 1.0);
        EXPECT_EQ(log, l.line) << "once";
        log.clear();
    }
    // Pulled up in play: its own line.
    embr_touch_pulled_up.store(true);
    step(t += 0.1);
    step(t += 0.6);
    EXPECT_EQ(log, "[state] in play, the map pulled up\n");
}

TEST_F(StateTest, TheMinigamesTouchPictureStaysEightSecondsAndLeavesOverAThird) {
    set_keys({0x823d81bf});
    const f64 start = fake_now;
    // Calls come a sixtieth of a second apart, so the gap that would start a new period never
    // occurs in these nine seconds.
    for (int frame = 0; frame <= 60 * 9; frame++) {
        fake_now = start + frame / 60.0;
        const f64 fade = embr_touch_fade();
        const f64 since = fake_now - start;
        if (since <= 8.0) {
            ASSERT_EQ(fade, 1.0) << since;
        }
        if (since >= 8.35) {
            ASSERT_EQ(fade, 0.0) << since;
        }
        if (since > 8.0 && since < 8.35) {
            ASSERT_GT(fade, 0.0) << since;
        }
    }
    // 8.2475 s into a period: halfway out.
    embr_state_reset_for_test();
    set_keys({0x823d81bf});
    fake_now = 200.0;
    // Calls at 200.0 to 207.5 keep one period running. The next, at 208.2475, comes 0.7475 s after
    // the last, still under the second that would restart it.
    for (int i = 0; i < 16; i++) {
        embr_touch_fade();
        fake_now += 0.5;
    }
    fake_now = 208.2475;
    EXPECT_NEAR(embr_touch_fade(), 0.5, 1e-4);  // 1 - (0.2475 / 0.35)^2
    // More than a second without a call starts a new period.
    fake_now += 1.5;
    EXPECT_EQ(embr_touch_fade(), 1.0);
}

TEST_F(StateTest, TheFadeIsNoneOutsideAMinigameUnderTheDimOrInThe3DSView) {
    set_keys({embr_key_play});
    EXPECT_EQ(embr_touch_fade(), 0.0);
    set_keys({0x823d81bf}, true);
    EXPECT_EQ(embr_touch_fade(), 0.0) << "dimmed";
    // The same key without the dim gives the full picture, which shows that the dim caused the 0
    // above.
    set_keys({0x823d81bf});
    EXPECT_EQ(embr_touch_fade(), 1.0);
    embr_3ds_mode = true;
    apply_settings([](EMBR::Settings&) {});
    EXPECT_EQ(embr_touch_fade(), 0.0);
}

TEST_F(StateTest, TheFrameKeySwitchLogsEachNewSetSorted) {
    setenv("VXN_EMBR_FRAMEKEYS", "1", 1);
    // A reset follows each change of the variable, here and after the unset below, so the next
    // keys are handled under its new value.
    embr_state_reset_for_test();
    std::string log;
    auto keys = [&](std::vector<u32> k) {
        testing::internal::CaptureStderr();
        embr_state_set_frame_keys(k.data(), int(k.size()), false);
        log += testing::internal::GetCapturedStderr();
    };
    // The first three calls hold the same set: neither order nor a repeated 0x10 makes it new, so
    // they give one line. The empty set is logged once as well, as the bare prefix.
    keys({0x30, 0x10, 0x20});
    keys({0x20, 0x30, 0x10});
    keys({0x10, 0x20, 0x30, 0x10});
    keys({});
    keys({});
    keys({0xeafc8b52});
    EXPECT_EQ(log, "framekeys: 00000010 00000020 00000030\nframekeys:\nframekeys: eafc8b52\n");
    unsetenv("VXN_EMBR_FRAMEKEYS");
    embr_state_reset_for_test();
    log.clear();
    // A set not given before, which would be logged if the switch were still on.
    keys({0x99});
    EXPECT_EQ(log, "") << "off without the switch";
}

}  // namespace
