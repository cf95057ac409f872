/*
 * Runs the view frame by frame with made-up times, window sizes, settings and keys, and checks the
 * picture's aspect and rectangle, the camera zoom, what the button prompts are told and the player
 * trace. A test sets its inputs first and then calls frame(), which returns the rectangle, leaves
 * aspect, zoom and the exempt flag in shared atomics and the frame's log in err. Aspect and zoom
 * carry over from one frame to the next, so loops over cases call SetUp() to start afresh, and the
 * first frame after that takes its targets at once.
 */
#include "game/view/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "view_fixture.h"

namespace {

using FrameTest = ViewTest;

std::string rect_text(const ViewRect& r) {
    char text[96];
    std::snprintf(text, sizeof text, "%g x %g at %g, %g", double(r.width), double(r.height), double(r.x), double(r.y));
    return text;
}

struct RectCase {
    const char* name;
    f32 width, height;
    bool widescreen, ultrawide, fill_16_10, aspect_4_3;
    const char* area;  // a stage file read before, or null
    // The aspect the view must settle at. 4:3 wins over the other switches, and with widescreen
    // off it is 5:3 whatever ultrawide and the 16:10 fill say. Otherwise the window's own aspect
    // counts within limits: 1280 x 1024 is 1.25 and is held at 1.6 by the fill, and 2560 x 1080 is
    // held at 16:9 without ultrawide or in the opening cutscene.
    f32 target;
    // The largest picture of that aspect, centred in the window. For 4:3 in 2560 x 1080 the width
    // is 1080 * 4 / 3 = 1440 and x is (2560 - 1440) / 2 = 560. An odd remainder rounds down: 853 -
    // 800 leaves 53, and x is 26.
    ViewRect rect;
};

// Each case starts from a 16:9 view of 1920 x 1080 and eases to its own.
const RectCase rect_cases[] = {
    {"ultrawide", 2560, 1080, true, true, false, false, nullptr, 2.3703704f, {0, 0, 2560, 1080}},
    {"ultrawide off", 2560, 1080, true, false, false, false, nullptr, 1.7777778f, {320, 0, 1920, 1080}},
    {"16:10 fill", 1280, 1024, true, true, true, false, nullptr, 1.6f, {0, 112, 1280, 800}},
    {"widescreen off, wide window", 2560, 1080, false, true, true, false, nullptr, 1.6666666f, {380, 0, 1800, 1080}},
    {"widescreen off, tall window", 1280, 1024, false, false, false, false, nullptr, 1.6666666f, {0, 128, 1280, 768}},
    {"widescreen off, the default window", 853, 480, false, true, true, false, nullptr, 1.6666666f, {26, 0, 800, 480}},
    {"4:3 over everything", 2560, 1080, true, true, true, true, nullptr, 1.3333334f, {560, 0, 1440, 1080}},
    {"the opening cutscene",
     2560,
     1080,
     true,
     true,
     false,
     false,
     "World/Byaml/Demo1_stage.byaml",
     1.7777778f,
     {320, 0, 1920, 1080}},
    {"another cutscene",
     2560,
     1080,
     true,
     true,
     false,
     false,
     "World/Byaml/Demo12_stage.byaml",
     2.3703704f,
     {0, 0, 2560, 1080}},
    {"the default window", 853, 480, true, true, true, false, nullptr, 853.0f / 480.0f, {0, 0, 853, 480}},
    {"no height", 1000, 0, true, true, true, false, nullptr, 1.7777778f, {500, 0, 0, 0}},
};

TEST_F(FrameTest, TheViewEasesToItsTargetAndFillsTheWindowAsTheSettingsSay) {
    for (const RectCase& c : rect_cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // This frame takes 16:9 at once. Without it the case's own first frame would jump to the
        // target and nothing would ease.
        frame(1.0);
        ASSERT_EQ(embr_view_aspect.load(), 1.7777778f);
        apply_settings([&](EMBR::Settings& s) {
            s.widescreen = c.widescreen;
            s.ultrawide = c.ultrawide;
            s.fill_16_10 = c.fill_16_10;
            s.aspect_4_3 = c.aspect_4_3;
        });
        if (c.area) {
            testing::internal::CaptureStderr();
            embr_area_note_file(c.area);
            testing::internal::GetCapturedStderr();
        }
        f64 t = 1.0;
        int frames = 0;
        ViewRect r{};
        for (; frames < 1000; frames++) {
            r = frame(t += 1.0 / 60, c.width, c.height);
            // An exact comparison can end the loop because each step adds a fixed 0.002 to its
            // share of the distance and stops at the target, so the aspect arrives instead of only
            // coming closer.
            if (embr_view_aspect.load() == c.target) break;
        }
        EXPECT_LT(frames, 1000) << "never reached " << c.target << ", at " << embr_view_aspect.load();
        EXPECT_NEAR(embr_view_aspect.load(), c.target, 1e-6);
        // Whole frames of easing: at a 60th of a second the aspect needs
        // more than one frame for any real change.
        if (std::fabs(c.target - 1.7777778f) > 0.01f) {
            // The default window does not get here: 853 / 480 is about 1.7771, some 0.0007 from
            // 16:9, which a single step covers.
            EXPECT_GT(frames, 1);
        }
        EXPECT_EQ(rect_text(r), rect_text(c.rect));
        EXPECT_EQ(rect_text(embr_view_rect()), rect_text(c.rect)) << "the rectangle kept for the mouse";
        // The fives show that the layout writes zeros for the bottom screen and does not just
        // leave the array alone.
        f32 top[4], bottom[4] = {5, 5, 5, 5};
        embr_view_layout(c.width, c.height, top, bottom);
        EXPECT_EQ(rect_text(ViewRect{top[0], top[1], top[2], top[3]}), rect_text(c.rect)) << "the layout's";
        for (f32 b : bottom) EXPECT_EQ(b, 0.0f);
    }
}

TEST_F(FrameTest, EachStepMovesByTheEasedAmountWithItsTimeCappedAtATenth) {
    struct Case {
        f64 dt;
        f64 step_dt;  // the time the step is made of
    } cases[] = {{1.0 / 60, 1.0 / 60}, {0.05, 0.05}, {0.5, 0.1}, {3.0, 0.1}};
    for (const Case& c : cases) {
        SetUp();
        frame(1.0, 1920, 1080);  // 16:9 taken at once
        const f64 a = embr_view_aspect.load(), target = 3.5555556f;
        frame(1.0 + c.dt, 3840, 1080);
        // A step covers step_dt / 0.3 of the distance left, plus 0.002. For 0.05 s that is
        // 1.7777778 / 6 + 0.002 = 0.2982963, giving about 2.0761. For 0.5 s the time is capped at
        // 0.1, so a third of the distance plus 0.002 gives about 2.3724.
        const f64 want = a + (target - a) * (c.step_dt / 0.3) + 0.002;
        EXPECT_NEAR(embr_view_aspect.load(), want, 2e-6) << "after " << c.dt << " s";
        // And back down the same way, stopping at the target.
        const f64 b = embr_view_aspect.load();
        frame(1.0 + c.dt + c.dt, 1920, 1080);
        const f64 down = std::max(1.7777778, b - ((b - 1.7777778) * (c.step_dt / 0.3) + 0.002));
        EXPECT_NEAR(embr_view_aspect.load(), down, 2e-6) << "after " << c.dt << " s";
    }
}

TEST_F(FrameTest, AFrameAtTheSameTimeOrTheFirstTakesBothTargetsAtOnce) {
    set_keys({embr_key_play});
    apply_settings([](EMBR::Settings& s) { s.camera_zoom = 1.5f; });
    frame(5.0, 1920, 1080);
    EXPECT_EQ(embr_view_aspect.load(), 1.7777778f);
    EXPECT_EQ(embr_view_zoom.load(), 1.5f) << "the first frame";
    apply_settings([](EMBR::Settings& s) { s.camera_zoom = 0.5f; });
    // The same time as the frame before: with no time passed there is nothing to ease over, so
    // both values jump.
    frame(5.0, 2560, 1080);
    EXPECT_EQ(embr_view_aspect.load(), 2560.0f / 1080.0f);
    EXPECT_EQ(embr_view_zoom.load(), 0.5f);
    // A time that goes back counts as none passed.
    apply_settings([](EMBR::Settings& s) { s.camera_zoom = 1.0f; });
    frame(4.0, 1920, 1080);
    EXPECT_EQ(embr_view_aspect.load(), 1.7777778f);
    EXPECT_EQ(embr_view_zoom.load(), 1.0f);
}

TEST_F(FrameTest, TheZoomFollowsTheMirrorInPlayClampedToTwo) {
    set_keys({embr_key_play});
    frame(1.0);
    apply_settings([](EMBR::Settings& s) { s.camera_zoom = 3.0f; });
    std::string log;
    f64 t = 1.0;
    for (int i = 0; i < 600 && embr_view_zoom.load() != 2.0f; i++) {
        const f32 before = embr_view_zoom.load();
        frame(t += 1.0 / 60);
        // The zoom eases exponentially, unlike the aspect: a 60th of a second covers 1 -
        // exp(-8/60), about 0.125 of the distance, so the first step goes from 1 to about 1.125.
        // The goal is 2 because the setting of 3 is clamped.
        const f64 want = before + (2.0 - before) * (1 - std::exp(-8.0 / 60));
        // The last step lands on 2 exactly and need not fit the curve, so it is left out of the
        // check.
        if (embr_view_zoom.load() != 2.0f) {
            EXPECT_NEAR(embr_view_zoom.load(), want, 1e-5);
        }
        log += err;
    }
    EXPECT_EQ(embr_view_zoom.load(), 2.0f);
    EXPECT_EQ(lines_of(log, "[settings]"), "[settings] camera zoom 2.00\n");
    frame(t += 1.0 / 60);
    EXPECT_EQ(lines_of(err, "[settings]"), "") << "said once";
}

struct OutOfPlay {
    const char* name;
    std::vector<u32> keys;
    bool exempt_scene;
    bool original_3ds;
};

TEST_F(FrameTest, OutOfPlayTheZoomEasesBackToTheGamesOwnAndSaysSoOnArrival) {
    const OutOfPlay cases[] = {
        {"the title", {0x7a9729cc}, false, false},
        {"the paintings", {0x41fec81d}, false, false},
        {"a cutscene's skip prompt", {embr_key_dim, embr_key_skip_prompt}, false, false},
        {"the exempt scene", {embr_key_play}, true, false},
        {"the 3DS view", {embr_key_play}, false, true},
    };
    for (const OutOfPlay& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        set_keys({embr_key_play});
        apply_settings([](EMBR::Settings& s) { s.camera_zoom = 2.0f; });
        frame(1.0);
        ASSERT_EQ(embr_view_zoom.load(), 2.0f);
        // No SetUp() between this and the frame at zoom 2, so the change of keys has a zoom to
        // ease back from.
        embr_state_set_frame_keys(c.keys.data(), int(c.keys.size()), false);
        if (c.exempt_scene) put_scene(1, 37);
        if (c.original_3ds) {
            embr_3ds_mode = true;
            // The setting stays at 2, so only the mode can bring the zoom back to 1.
            apply_settings([](EMBR::Settings& s) { s.camera_zoom = 2.0f; });
        }
        f64 t = 1.0;
        std::string log;
        int frames = 0;
        for (; frames < 600 && embr_view_zoom.load() != 1.0f; frames++) {
            frame(t += 1.0 / 60);
            if (embr_view_zoom.load() != 1.0f) {
                EXPECT_EQ(lines_of(err, "[settings]"), "") << "not before it arrives";
            }
            log += err;
        }
        EXPECT_GT(frames, 10) << "eased, not taken at once";
        EXPECT_EQ(embr_view_zoom.load(), 1.0f);
        EXPECT_EQ(lines_of(log, "[settings]"), "[settings] camera zoom 1.00 (out of play: the game's own)\n");
        EXPECT_EQ(embr_scene_exempt.load(), c.exempt_scene);
        // A global, put back by hand so that the tests after this one do not run in the 3DS view.
        embr_3ds_mode = false;
    }
}

TEST_F(FrameTest, InAMenuTheZoomHoldsUnlessTheFileSelectOrTheSkipPromptShows) {
    struct Case {
        std::vector<u32> keys;
        f32 zoom;
    } cases[] = {
        {{0x11111111}, 1.5f},                          // a menu over the world
        {{0x11111111, embr_key_file_select}, 1.0f},    // the file select
        {{embr_key_dim, 0x11111111}, 1.5f},            // a dialog's dim alone
        {{embr_key_skip_prompt, 0x11111111}, 1.5f},    // the prompt's text without its dim
        {{0x823d81bf}, 1.5f},                          // a minigame
        {{}, 1.0f},                                    // nothing on the touch screen
        {{0x03059b48, 0x063ed1f0, 0x3625a3c8}, 1.5f},  // three of the play group
    };
    for (const Case& c : cases) {
        SetUp();
        apply_settings([](EMBR::Settings& s) { s.camera_zoom = 1.5f; });
        embr_state_set_frame_keys(c.keys.data(), int(c.keys.size()), false);
        // The first frame after SetUp() takes the zoom's target at once, so one frame is enough to
        // tell 1.5, the setting held, from 1, the game's own.
        frame(1.0);
        EXPECT_EQ(embr_view_zoom.load(), c.zoom) << testing::PrintToString(c.keys);
    }
}

TEST_F(FrameTest, TheButtonPromptsHearWhetherTheGameShowsMenus) {
    struct Case {
        const char* name;
        std::vector<u32> keys;
        bool dimmed;
        // The two answers part where the world stays in view under something: a dim over play or a
        // minigame, or a menu the view leaves out, asks for the menu layout but not for the menu
        // icons.
        int layout, icons;
    } cases[] = {
        {"play", {embr_key_play}, false, 0, 0},
        {"play under a dialog's dim", {embr_key_play, embr_key_dim}, false, 1, 0},
        {"a minigame", {0x823d81bf}, false, 0, 0},
        {"a minigame under the dim", {0x823d81bf, embr_key_dim}, false, 1, 0},
        {"nothing on the touch screen", {}, false, 1, 1},
        {"the title", {0x7a9729cc}, false, 1, 1},
        {"the paintings", {0x41fec81d}, false, 1, 1},
        {"a menu", {0x11111111}, false, 1, 1},
        {"a menu the view leaves out", {0x0d887fcb, 0xbb842864}, false, 1, 0},
        {"a menu put to a side", {0x0d887fcb, 0xbb842864, 0x83629260}, false, 1, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        embr_state_set_frame_keys(c.keys.data(), int(c.keys.size()), c.dimmed);
        frame(1.0);
        // -2 is no expected answer, so a value that was never told fails the row.
        int layout = -2, icons = -2;
        embr_buttons_menus_told(&layout, &icons);
        EXPECT_EQ(layout, c.layout) << c.name;
        EXPECT_EQ(icons, c.icons) << c.name;
    }
}

TEST_F(FrameTest, TheExemptSceneIsSceneThirtyEightOfTheSecondWorldsField) {
    struct Case {
        u8 kind;
        i32 scene_less_one;
        bool exempt;
    } cases[] = {{1, 37, true}, {1, 38, false}, {0, 37, false}, {2, 37, false}};
    frame(1.0);
    EXPECT_FALSE(embr_scene_exempt.load()) << "no scene record";
    for (const Case& c : cases) {
        put_scene(c.kind, c.scene_less_one);
        // Every case uses the same time, so the flag has to follow the record on each frame
        // whether or not time has passed.
        frame(2.0);
        EXPECT_EQ(embr_scene_exempt.load(), c.exempt) << int(c.kind) << " " << c.scene_less_one + 1;
    }
    set_keys({embr_key_play});
    put_scene(1, 37);
    frame(3.0);
    // The play key would show the world otherwise; the exempt scene overrides it.
    EXPECT_EQ(embr_view_world_shown(), 0) << "the world counts as not shown there";
}

TEST_F(FrameTest, TheActiveFlagAndTheOriginalViewAreThePresentersAndTheMirrors) {
    EXPECT_EQ(embr_view_active(), 0);
    embr_view_set_active(7);
    EXPECT_EQ(embr_view_active(), 1);
    embr_view_set_active(0);
    EXPECT_EQ(embr_view_active(), 0);
    EXPECT_EQ(embr_view_original(), 0);
    embr_3ds_mode = true;
    apply_settings([](EMBR::Settings&) {});
    EXPECT_EQ(embr_view_original(), 1);
    frame(1.0, 2560, 1080);
    EXPECT_EQ(embr_view_aspect.load(), 1.6666666f) << "the 3DS view's 5:3";
}

TEST_F(FrameTest, ThePlayerTraceSaysOnceASecondWhatThePlayerDataHolds) {
    setenv("VXN_EMBR_PLAYERDBG", "1", 1);
    embr_view_reset_for_test();
    // The reset comes first and the clock is set again after it. The trace's second is measured on
    // fake_now, not on the frame's time: the frame at 2.0 prints nothing, as fake_now has moved by
    // only 0.5.
    embr_view_set_clock([] { return fake_now; });
    frame(1.0);
    EXPECT_EQ(lines_of(err, "playerdbg:"),
              "playerdbg: PlayerData 00000000 player 00000000 action 00000000 camera mgr 00000000\n");
    map_guest(0x708000, 0x9000);
    map_guest(0x08200000, 0x3000);
    // The trace follows pointers: 0x70FB60 leads to the player data, whose words at +16 and +20
    // lead to the player and the action. Hit points and their maximum are single bytes in the
    // player.
    put_guest32(0x70FB60, 0x08200000);
    put_guest32(0x08200000 + 16, 0x08201000);
    put_guest32(0x08200000 + 20, 0x08202000);
    put_guest8(0x08201000 + 0x598, 12);
    put_guest8(0x08201000 + 0x599, 20);
    // Guest words are little-endian, so the upper half 0xFFFD lands at +0x42 and reads as -3 in a
    // signed 16-bit value.
    put_guest32(0x08202000 + 0x40, 0xFFFD0000);  // action id -3 at +0x42
    put_guest32(0x708998, 0x00abcdef);
    fake_now += 0.5;
    frame(2.0);
    EXPECT_EQ(lines_of(err, "playerdbg:"), "") << "not twice within a second";
    fake_now += 0.5;
    frame(3.0);
    EXPECT_EQ(err,
              "playerdbg: PlayerData 08200000 player 08201000 action 08202000 hp 12 of 20 action id -3 camera mgr "
              "00abcdef\n");
    // A player object outside the mapped memory: no hit points read.
    put_guest32(0x08200000 + 16, 0x09000000);
    fake_now += 1.0;
    frame(4.0);
    // The action is read through its own pointer, so its id is still printed when the player can't
    // be read.
    EXPECT_EQ(lines_of(err, "playerdbg:"),
              "playerdbg: PlayerData 08200000 player 09000000 action 08202000 action id -3 camera mgr 00abcdef\n");
    // Cleared and reset so that the trace does not print into the logs later tests compare.
    unsetenv("VXN_EMBR_PLAYERDBG");
    embr_view_reset_for_test();
}

}  // namespace
