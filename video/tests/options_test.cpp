// The video options: every key's accepted, refused and clamped texts, the
// setters and getters, and whether the bottom screen is wanted.
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "gpu/draw/pica_hw.h"
#include "video/tests/video_test_support.h"
#include "video/vk/setup.h"

using video_test::fake_view;

namespace {

// Feeds text keys and values through video_set_option, expecting 0 for a text that is taken and -1
// for one that is refused, then reads the outcome from the global video_options or its getters.
// Resolution, anisotropy, V-Sync and frame rate are also read where they are passed on: the
// pica_hw getters and video_vk_settings. All of this is shared state, so the table tests reset or
// overwrite it before each row, and some checks rely on the value an earlier step left behind.
// Setting fake_view.original changes how a layout is stored and whether the bottom screen is
// wanted.
class Options : public video_test::VideoTest {};

// Takes a std::string so that built texts such as 160 equal letters can be passed. It can't carry
// a null value; that case calls video_set_option directly.
int opt(const char* key, const std::string& value) {
    return video_set_option(key, value.c_str());
}

TEST_F(Options, ChoiceKeys) {
    // In a refused row, want is the field's default, since nothing may be stored: "FSR" leaves
    // filter_nearest. Keys and values are case-sensitive. select_layout refuses none of the texts
    // tried here: "yes" returns 0 and stores 0.
    struct Case {
        const char* key;
        const char* value;
        int result;
        std::atomic<i32>* field;
        int want;  // the field afterwards
    } cases[] = {
        {"filter", "nearest", 0, &video_options.filter, filter_nearest},
        {"filter", "linear", 0, &video_options.filter, filter_linear},
        {"filter", "sharp", 0, &video_options.filter, filter_sharp},
        {"filter", "fsr", 0, &video_options.filter, filter_fsr},
        {"filter", "fxaa", 0, &video_options.filter, filter_fxaa},
        {"filter", "FSR", -1, &video_options.filter, filter_nearest},
        {"filter", "", -1, &video_options.filter, filter_nearest},
        {"aspect", "keep", 0, &video_options.aspect, aspect_keep},
        {"aspect", "integer", 0, &video_options.aspect, aspect_integer},
        {"aspect", "stretch", 0, &video_options.aspect, aspect_stretch},
        {"aspect", "fill", -1, &video_options.aspect, aspect_keep},
        {"renderer", "vulkan", 0, &video_options.renderer, 1},
        {"renderer", "opengl", 0, &video_options.renderer, 2},
        {"renderer", "auto", 0, &video_options.renderer, 0},
        {"renderer", "d3d", -1, &video_options.renderer, 0},
        {"auto_gameplay", "stacked", 0, &video_options.auto_gameplay, layout_stacked},
        {"auto_gameplay", "single", 0, &video_options.auto_gameplay, layout_single},
        {"auto_gameplay", "auto", -1, &video_options.auto_gameplay, layout_large},
        {"fullscreen", "off", 0, &video_options.fullscreen, 0},
        {"fullscreen", "exclusive", 0, &video_options.fullscreen, 2},
        {"fullscreen", "on", -1, &video_options.fullscreen, 0},
        {"select_layout", "settings", 0, &video_options.select_layout, 2},
        {"select_layout", "2", 0, &video_options.select_layout, 2},
        {"select_layout", "on", 0, &video_options.select_layout, 1},
        {"select_layout", "true", 0, &video_options.select_layout, 1},
        {"select_layout", "1", 0, &video_options.select_layout, 1},
        {"select_layout", "yes", 0, &video_options.select_layout, 0},
        {"Filter", "linear", -1, &video_options.filter, filter_nearest},
        {"no_such_key", "1", -1, &video_options.filter, filter_nearest},
    };
    for (const Case& c : cases) {
        // Without the reset a refused row would find the value of the row before it: "FSR" follows
        // "fxaa" and would read filter_fxaa instead of the default.
        video_options_reset();
        EXPECT_EQ(video_set_option(c.key, c.value), c.result) << c.key << " " << c.value;
        EXPECT_EQ(c.field->load(), c.want) << c.key << " " << c.value;
    }
    EXPECT_EQ(video_set_option(nullptr, "1"), -1);
    EXPECT_EQ(video_set_option("vsync", nullptr), -1);
}

TEST_F(Options, FullscreenKeepsItsKind) {
    // fullscreen holds the current state (0 off, 1 borderless, 2 exclusive), while fullscreen_kind
    // holds the last state that wasn't off. Going exclusive and then off therefore leaves 0 in the
    // first and 2 in the second.
    EXPECT_EQ(video_options.fullscreen_kind.load(), 1);
    EXPECT_EQ(opt("fullscreen", "exclusive"), 0);
    EXPECT_TRUE(video_is_fullscreen());
    EXPECT_EQ(opt("fullscreen", "off"), 0);
    EXPECT_FALSE(video_is_fullscreen());
    EXPECT_EQ(video_options.fullscreen_kind.load(), 2);  // turning it on again is exclusive
    EXPECT_EQ(opt("fullscreen", "borderless"), 0);
    EXPECT_EQ(video_options.fullscreen.load(), 1);
    EXPECT_EQ(video_options.fullscreen_kind.load(), 1);
}

// Without the original view the game view owns the placement: the layout
// asked for is taken and stays single.
TEST_F(Options, LayoutWithoutTheOriginalViewStaysSingle) {
    // The result is 0 even though layout_single is stored in place of the layout named; only an
    // unknown name gives -1.
    EXPECT_EQ(opt("layout", "stacked"), 0);
    EXPECT_EQ(video_options.layout.load(), layout_single);
    EXPECT_EQ(opt("layout", "sideways"), -1);
    fake_view.original = 1;
    const char* names[] = {"stacked", "side", "large", "top", "bottom", "single", "auto"};
    // The index doubles as the expected enum value, so the names must stay in the order of the
    // layout constants, from stacked at 0 to auto at 6.
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(opt("layout", names[i]), 0) << names[i];
        EXPECT_EQ(video_options.layout.load(), i) << names[i];
    }
    // The last pass of the loop stored layout_auto, which the refused text must leave in place.
    EXPECT_EQ(opt("layout", "Stacked"), -1);
    EXPECT_EQ(video_options.layout.load(), layout_auto);
}

TEST_F(Options, WindowAspect) {
    // The ratio must lie from 1 to 4, both ends included: "3:4" gives 0.75 and is refused, "4:1"
    // is taken. A number without a colon is the ratio itself, and text after the second number is
    // ignored, so "21:9x" gives 21 / 9 = 2.33. Zero divisors, infinities and NaN are refused.
    struct Case {
        const char* value;
        int result;
        float want;
    } cases[] = {
        {"4:3", 0, 1.3333334f},  {"3:4", -1, 0},   {"2", 0, 2.0f},   {"4:0", -1, 0},   {"4:-1", -1, 0},
        {"16:9", 0, 1.7777778f}, {"1:1", 0, 1.0f}, {"4:1", 0, 4.0f}, {"4.1:1", -1, 0}, {"", -1, 0},
        {"wide", -1, 0},         {"nan", -1, 0},   {"inf:1", -1, 0}, {"nan:1", -1, 0}, {"21:9x", 0, 2.3333333f},
        {"1e30:1e-30", -1, 0},
    };
    for (const Case& c : cases) {
        video_options_reset();
        EXPECT_EQ(opt("window_aspect", c.value), c.result) << c.value;
        // A refused row's want is only a filler; the field must still hold the default of 16:9.
        float want = c.result == 0 ? c.want : 16.0f / 9.0f;
        EXPECT_FLOAT_EQ(video_options.window_aspect.load(), want) << c.value;
    }
}

TEST_F(Options, FsrSharpness) {
    // The range is 0 to 2, both included, and the whole text must be digits with at most one dot.
    // That is stricter than window_aspect: "1e0" would be 1, within the range, yet its spelling is
    // refused, as are a leading space and a trailing letter.
    struct Case {
        const char* value;
        int result;
        float want;
    } cases[] = {
        {"0", 0, 0},     {"2", 0, 2},     {"1.5", 0, 1.5f}, {".5", 0, 0.5f}, {"2.01", -1, 0},
        {"-0.1", -1, 0}, {"1.5x", -1, 0}, {"", -1, 0},      {"nan", -1, 0},  {"1e0", -1, 0},
        {"0x1", -1, 0},  {"1..2", -1, 0}, {" 1", -1, 0},
    };
    for (const Case& c : cases) {
        video_options_reset();
        EXPECT_EQ(opt("fsr_sharpness", c.value), c.result) << c.value;
        EXPECT_FLOAT_EQ(video_options.fsr_sharpness.load(), c.result == 0 ? c.want : 0.25f) << c.value;
    }
}

TEST_F(Options, ResolutionTellsTheRenderer) {
    // Starts the renderer at another scale, so that the 10 read back below must come from the
    // option.
    pica_hw_set_scale(1, 1);
    EXPECT_EQ(opt("resolution", "10"), 0);
    EXPECT_EQ(video_resolution(), 10);
    EXPECT_EQ(pica_hw_scale(), 10);
    // Each refused text must leave the earlier 10 alone. The last one is too large for 64 bits and
    // must not wrap round to a number in the range.
    for (const char* bad : {"11", "-1", "2x", "", "+3", " 3", "99999999999999999999"}) {
        EXPECT_EQ(opt("resolution", bad), -1) << bad;
        EXPECT_EQ(video_resolution(), 10) << bad;
    }
    EXPECT_EQ(opt("resolution", "0"), 0);
    EXPECT_EQ(video_resolution(), 0);  // automatic
    EXPECT_EQ(opt("resolution", "3"), 0);
    EXPECT_EQ(video_resolution(), 3);
    EXPECT_EQ(pica_hw_scale(), 3);
}

TEST_F(Options, SetResolution) {
    // The setter clamps where the text option refuses: 25 becomes 10, while the text "11" gives
    // -1.
    EXPECT_EQ(video_set_resolution(25), 0);
    EXPECT_EQ(video_resolution(), 10);
    EXPECT_EQ(pica_hw_scale(), 10);
    // Automatic without a window: the drawable is 0 high, so the scale is 1.
    EXPECT_EQ(video_set_resolution(0), 0);
    // video_resolution returns the request, 0 for automatic, while resolution_scale holds the
    // scale worked out from it, here 1.
    EXPECT_EQ(video_resolution(), 0);
    EXPECT_EQ(video_options.resolution_scale.load(), 1);
    EXPECT_EQ(pica_hw_scale(), 1);
    EXPECT_EQ(video_set_resolution(-4), 1);  // unchanged
}

TEST_F(Options, Aniso) {
    pica_hw_set_scale(1, 1);
    // 16 has to come last, because the refused texts below are checked against the value this loop
    // leaves. A trailing letter is allowed, and atoi likewise reads 16 from "16x".
    for (const char* good : {"1", "2", "4", "8", "16", "16x"}) {
        EXPECT_EQ(opt("aniso", good), 0) << good;
        EXPECT_EQ(video_aniso(), std::atoi(good)) << good;
        EXPECT_EQ(pica_hw_aniso(), std::atoi(good)) << good;
    }
    for (const char* bad : {"3", "0", "32", "", "x", "-4", "99999999999999999999"}) {
        EXPECT_EQ(opt("aniso", bad), -1) << bad;
        EXPECT_EQ(video_aniso(), 16) << bad;
    }
    struct Case {
        // The setter refuses nothing: it rounds down to a power of two and keeps the result from 1
        // to 16, so 7 gives 4, 15 gives 8, -5 gives 1 and 1000 gives 16.
        int n, want;
    } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {7, 4}, {8, 8}, {15, 8}, {16, 16}, {1000, 16}};
    for (const Case& c : cases) {
        video_set_aniso(c.n);
        EXPECT_EQ(video_aniso(), c.want) << c.n;
        EXPECT_EQ(pica_hw_aniso(), c.want) << c.n;
    }
}

TEST_F(Options, FlagsAreNeverRefused) {
    for (const char* key : {"vsync", "bottom_display"}) {
        // strcmp returns 0 for equal texts, so "vsync" picks the second field and any other key
        // picks bottom_display. A key added to the list needs its own field here.
        std::atomic<bool>& field = std::strcmp(key, "vsync") ? video_options.bottom_display : video_options.vsync;
        for (const char* on : {"1", "on", "true"}) {
            // Starts from the opposite value, so the check fails if the option stores nothing.
            field = false;
            EXPECT_EQ(opt(key, on), 0);
            EXPECT_TRUE(field.load()) << key << " " << on;
        }
        // Whatever isn't exactly "1", "on" or "true" turns the flag off and still returns 0, even
        // "yes" and "On".
        for (const char* off : {"yes", "0", "", "TRUE", "On"}) {
            field = true;
            EXPECT_EQ(opt(key, off), 0);
            EXPECT_FALSE(field.load()) << key << " " << off;
        }
    }
    // The loop above left V-Sync off, so the true read back comes from this setter.
    video_set_vsync(true);
    EXPECT_TRUE(video_vsync());
    EXPECT_EQ(opt("show_fps", "anything"), 0);
    EXPECT_EQ(opt("free_look", ""), 0);
}

TEST_F(Options, DrawDistance) {
    // The range is 1 to 4 and a trailing letter is allowed. Only the results are checked here, not
    // the stored distance.
    for (const char* good : {"1", "4", "2x"}) EXPECT_EQ(opt("draw_distance", good), 0) << good;
    for (const char* bad : {"0", "5", "", "far"}) EXPECT_EQ(opt("draw_distance", bad), -1) << bad;
}

TEST_F(Options, DisplayName) {
    // A name that is too long is refused whole, not cut: 159 characters is the longest taken, and
    // 160 leaves the name empty.
    EXPECT_EQ(opt("display", std::string(160, 'd')), -1);
    EXPECT_STREQ(video_options.display, "");
    EXPECT_EQ(opt("display", std::string(159, 'd')), 0);
    EXPECT_EQ(std::strlen(video_options.display), 159u);
    EXPECT_EQ(opt("display", "DELL U2720Q"), 0);
    EXPECT_STREQ(video_options.display, "DELL U2720Q");
    EXPECT_EQ(opt("display", ""), 0);
    EXPECT_STREQ(video_options.display, "");
}

// The driver's name is refused with a '/' as the option's own rule says; a
// value that would still name another folder or file when used (a '\', a
// drive colon, "..") is never handed out as a file name.
TEST_F(Options, GpuDriverIsOneSafeComponent) {
    // There are two stages: the option itself refuses a slash or more than 127 characters, then
    // video_gpu_driver_file checks the stored name again and returns null if it can't be used as a
    // file name.
    EXPECT_EQ(opt("gpu_driver", "a/b"), -1);
    EXPECT_EQ(opt("gpu_driver", std::string(128, 'g')), -1);
    EXPECT_EQ(opt("gpu_driver", std::string(127, 'g')), 0);
    EXPECT_STREQ(video_gpu_driver_file(), std::string(127, 'g').c_str());
    // Each of these values is stored with result 0; usable says whether the getter then hands it
    // out. "..hidden" passes because it only begins with two dots, while ".." is the parent
    // folder.
    struct Case {
        const char* value;
        bool usable;
    } cases[] = {{"libvulkan_lvp.so", true}, {"..", false}, {".", false},    {"..\\..\\x", false},
                 {"c:evil", false},          {"", false},   {"a\tb", false}, {"..hidden", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(opt("gpu_driver", c.value), 0) << c.value;
        const char* file = video_gpu_driver_file();
        EXPECT_EQ(file != nullptr, c.usable) << c.value;
        if (file) EXPECT_STREQ(file, c.value);
    }
}

TEST_F(Options, Getters) {
    // Indexed by filter value, so the order must follow the filter constants. These are display
    // names and differ from the option texts: "sharp" is shown as "sharp pixel".
    const char* names[] = {"nearest", "linear", "sharp pixel", "FSR 1", "FXAA"};
    for (int f = 0; f < 5; f++) {
        video_options.filter = f;
        EXPECT_STREQ(video_filter_name(), names[f]);
        EXPECT_EQ(video_filter_is_fsr(), f == filter_fsr);
    }
    video_set_fps(144);
    EXPECT_EQ(video_options.frame_rate.load(), 144);
    EXPECT_EQ(video_stereo_mode(), 0);
    video_stereo = 2;
    EXPECT_EQ(video_stereo_mode(), 2);
}

// The Vulkan presenter chooses its present mode from its own copy of the
// two: a switch in the menu must reach it, or V-Sync and the rate would only
// change at the next start.
TEST_F(Options, VsyncAndTheRateReachTheVulkanPresenter) {
    // Going off, on and off again covers both directions, whatever the setting was before.
    for (const bool on : {false, true, false}) {
        video_set_vsync(on);
        EXPECT_EQ(video_vsync(), on);
        EXPECT_EQ(video_vk_settings.vsync.load(), on);
    }
    for (const int rate : {120, 60, 144}) {
        video_set_fps(rate);
        EXPECT_EQ(video_options.frame_rate.load(), rate);
        EXPECT_EQ(video_vk_settings.frame_rate.load(), rate);
    }
    // video_vk_settings is global and outlives this test, so it is left at V-Sync on and 60
    // instead of off and 144.
    video_set_vsync(true);
    video_set_fps(60);
}

TEST_F(Options, BottomScreenWanted) {
    // The game view's layout: no bottom picture unless the option asks.
    EXPECT_FALSE(video_bottom_screen_wanted());
    EXPECT_EQ(opt("bottom_display", "1"), 0);
    EXPECT_TRUE(video_bottom_screen_wanted());
    // Cleared so that the rows below depend on the layout alone.
    video_options.bottom_display = false;

    fake_view.original = 1;
    struct Case {
        // gameplay and auto_gameplay count only under layout_auto. With gameplay 0 the layout is
        // stacked, so the bottom screen is wanted even though auto_gameplay is single; with
        // gameplay 1 auto_gameplay decides, and single gives false while side gives true.
        int layout, gameplay, auto_gameplay;
        bool wanted;
    } cases[] = {
        {layout_single, 0, layout_large, false}, {layout_stacked, 0, layout_large, true},
        {layout_top, 0, layout_large, true},     {layout_bottom, 0, layout_large, true},
        {layout_auto, 0, layout_single, true},  // not in play: stacked
        {layout_auto, 1, layout_single, false},  {layout_auto, 1, layout_side, true},
    };
    for (const Case& c : cases) {
        video_options.layout = c.layout;
        video_auto_gameplay = c.gameplay;
        video_options.auto_gameplay = c.auto_gameplay;
        EXPECT_EQ(video_bottom_screen_wanted(), c.wanted) << c.layout << " " << c.gameplay << " " << c.auto_gameplay;
    }
}

// Random keys and values never crash or leave a field out of its range.
TEST_F(Options, RandomTexts) {
    const char* keys[] = {"layout",         "filter",        "aspect",        "fullscreen",    "auto_gameplay",
                          "renderer",       "window_aspect", "fsr_sharpness", "resolution",    "aniso",
                          "show_fps",       "vsync",         "select_layout", "draw_distance", "free_look",
                          "bottom_display", "display",       "gpu_driver"};
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(41);
    fake_view.original = 1;
    // Nothing is reset between rounds, so a bad value stored in one round would also carry into
    // the next.
    for (int i = 0; i < 20000; i++) {
        // Lengths run from 0 to 199, past the limits of both display (159) and gpu_driver (127).
        std::string value(rng() % 200, '\0');
        // About three characters in four come from the 18 that numbers, ratios and paths use, so
        // that many texts get some way into the parsers. The rest run from 1 to 255, leaving out
        // 0, which would end the text early.
        for (char& ch : value) ch = char(rng() % 4 ? "0123456789.:-+ex/\\"[rng() % 18] : char(1 + rng() % 255));
        // The 18 is the number of keys and must change with the list.
        int r = opt(keys[rng() % 18], value);
        ASSERT_TRUE(r == 0 || r == -1);
        ASSERT_GE(video_options.layout.load(), 0);
        ASSERT_LT(video_options.layout.load(), layout_count);
        float a = video_options.window_aspect.load();
        // Written as a range that must hold, so a NaN fails it too.
        ASSERT_TRUE(a >= 1 && a <= 4) << a;
        float s = video_options.fsr_sharpness.load();
        ASSERT_TRUE(s >= 0 && s <= 2) << s;
        ASSERT_GE(video_options.resolution_scale.load(), 1);
        ASSERT_LE(video_options.resolution_scale.load(), 10);
        ASSERT_LT(std::strlen(video_options.display), video_display_name_limit);
    }
}

}  // namespace
