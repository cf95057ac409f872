// The display and audio settings of section native with recording fakes and
// settings files of the tests' own: the readers and the filtering levels,
// numbers that are no 32-bit integers, the start and the reload of the
// records, a changed record in the launcher (stored whole) and in the game
// (switched live in order, only what the player changed stored), a file that
// cannot be read left alone, another writer's key kept, and the display
// list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/ini.h"
#include "base/settings.h"
#include "overlay/internal.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;

// The head is a valid settings file, so only its size can make it fail to load. The padding takes
// it 1 MiB past ini_file_limit, and the '#' signs follow the last newline, so they form a line of
// their own.
std::string oversized() {
    std::string text = "[General]\nlanguage = 5\n[native]\nresolution = 3\n";
    text.resize(size_t(ini_file_limit) + 1024 * 1024, '#');
    return text;
}

// Loads the file again on each call, so a check sees what is on disk and not a record in memory.
// The fallback "(missing)" tells an absent key from one stored with an empty value.
std::string key(const fakes::SettingsFile& f, const char* k, const char* section = "native") {
    return ini_get_string(ini_load(f.path().string()), section, k, "(missing)");
}

// The keys of section native in the file, in order.
std::vector<std::string> native_keys(const fakes::SettingsFile& f) {
    // Each entry becomes "key=raw" in file order, so comparing the whole list also catches an
    // extra key, a lost one, or one that changed its place.
    std::vector<std::string> out;
    for (const IniEntry& e : ini_entries(ini_load(f.path().string())))
        if (e.section == "native") out.push_back(e.key + "=" + e.raw);
    return out;
}

// Inside a test the bare name NativeSettings means this fixture, which is why the tests spell the
// record's type EMBR::NativeSettings.
class NativeSettings : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::install();
        // As the program has it: the settings file's General section is the
        // overlay's record.
        settings_set_live({
            [] { return EMBR::Overlay::Get().GetSettings(); },
            [](const EMBR::Settings& s) { EMBR::Overlay::Get().SetSettings(s); },
            [](const EMBR::Settings& s) { return EMBR::EffectiveSettings(s); },
        });
    }
    void TearDown() override { fakes::uninstall(); }
    // The game run's start with these command-line values.
    static void start_game(int resolution = 4, bool vsync = true, int aniso = 1) {
        // The arguments are fullscreen, resolution, vsync, volume, aniso, fsr and power saving, in
        // that order. The start itself can record calls, for example when the file names a
        // display, so they are dropped here and a test compares only what comes afterwards.
        overlay_set_display_options(false, resolution, vsync, 100, aniso, true, false);
        fakes::take_calls();
    }
};

}  // namespace

// A number is cut to a whole one and then down to 1, 2 or 4: 2.9 and 3 give 2, 9 gives 4, and 0 or
// -1 gives 1. Text that is no 32-bit integer gives the default 1, so 1e20 reads as 1 and not as
// the largest size.
TEST_F(NativeSettings, TheTexturePackSizeAndTheGraphicsApiAsStored) {
    const struct {
        const char* text;
        i32 detail;
    } details[] = {{"1", 1}, {"2", 2}, {"3", 2},   {"4", 4},    {"9", 4},     {"0", 1},   {"-1", 1},
                   {"x", 1}, {"", 1},  {"2.9", 2}, {"1e20", 1}, {"-1e30", 1}, {"nan", 1}, {"inf", 1}};
    for (const auto& c : details) {
        IniFile ini;
        ini_set_raw(ini, "native", "texture_detail", c.text);
        EXPECT_EQ(overlay_read_texture_detail(ini), c.detail) << c.text;
    }
    EXPECT_EQ(overlay_read_texture_detail(IniFile{}), 1);
    const struct {
        const char* text;
        i32 renderer;
    } renderers[] = {{"vulkan", 1}, {"opengl", 2}, {"Vulkan", 0}, {"OpenGL", 0}, {"auto", 0}, {"gl", 0}, {"", 0}};
    // The match is exact and minds the case: "vulkan" is 1 and "opengl" is 2, while "Vulkan", an
    // unknown word, an empty value and a missing key all give 0.
    for (const auto& c : renderers) {
        IniFile ini;
        ini_set_string(ini, "native", "renderer", c.text);
        EXPECT_EQ(overlay_read_renderer(ini), c.renderer) << c.text;
    }
    EXPECT_EQ(overlay_read_renderer(IniFile{}), 0);
}

// The result is the highest of 1, 2, 4, 8 and 16 that is not above the value, so 15.5 gives 8 and
// 1.99 gives 1. Values below 1 and NaN give 1, and infinity gives 16. The argument is a
// floating-point number, so these cases are settled before any conversion to an integer.
TEST_F(NativeSettings, AnisotropicFilteringIsCutDownToALevel) {
    const struct {
        f64 value;
        i32 level;
    } cases[] = {{6, 4},
                 {100, 16},
                 {0, 1},
                 {1, 1},
                 {2, 2},
                 {3, 2},
                 {4, 4},
                 {7, 4},
                 {8, 8},
                 {15, 8},
                 {16, 16},
                 {-5, 1},
                 {1.99, 1},
                 {15.5, 8},
                 {std::numeric_limits<f64>::quiet_NaN(), 1},
                 {std::numeric_limits<f64>::infinity(), 16}};
    for (const auto& c : cases) EXPECT_EQ(overlay_aniso_level(c.value), c.level) << c.value;
}

// The UBSan build runs this: converting such a number to an integer would
// be undefined, so each key keeps its value.
TEST_F(NativeSettings, ANumberThatIsNoThirtyTwoBitIntegerReadsAsTheKeysDefault) {
    OverlayHarness h;
    const fakes::SettingsFile file(
        "[native]\nresolution = 1e20\nvolume = nan\ntexture_detail = -1e30\naniso = -inf\n"
        "fullscreen = true\n");
    overlay_set_launcher_mode(1);
    // These values are the ones to fall back on: resolution 4, volume 80 and filtering 8 must
    // survive the load. With aniso = -inf the record keeps 8; it is not cut down to 1 as a
    // readable low number like -5 would be. The texture size falls back to 1.
    overlay_set_display_options(false, 4, 1, 80, 8, true, false);
    overlay_load_native_settings();
    const EMBR::NativeSettings& live = overlay_live_native();
    EXPECT_EQ(live.resolution, 4);
    EXPECT_EQ(live.volume, 80);
    EXPECT_EQ(live.texture_detail, 1);
    EXPECT_EQ(live.aniso, 8);
    EXPECT_TRUE(live.fullscreen);  // the rest is read
    IniFile ini;
    // The range is checked on the whole part: 2147483647.9 is cut to 2147483647 and still fits,
    // while 2147483648 does not and gives the fallback 7.
    for (const char* text : {"2147483647", "-2147483648", "2147483647.9"}) {
        ini_set_raw(ini, "native", "n", text);
        // std::stoll stops at the decimal point, so the third text also expects the maximum. The
        // minimum is written as -2147483647 - 1 because 2147483648 is no int literal that could be
        // negated.
        EXPECT_EQ(overlay_ini_int(ini, "native", "n", 7), std::stoll(text) == 2147483647 ? 2147483647 : -2147483647 - 1)
            << text;
    }
    for (const char* text : {"2147483648", "-2147483649", "1e10", "nan", "-inf"}) {
        ini_set_raw(ini, "native", "n", text);
        EXPECT_EQ(overlay_ini_int(ini, "native", "n", 7), 7) << text;
    }
}

TEST_F(NativeSettings, TheGameStartsWithItsCommandLineAndTheFilesDisplay) {
    OverlayHarness h;
    const fakes::SettingsFile file(
        "[native]\ndisplay = Glasses\ntexture_detail = 3\nrenderer = opengl\naudio_directsound = true\n"
        "resolution = 9\n");
    // A marker for the check further down: the start must replace this snapshot, so capture no
    // longer reads 42 but -1.
    EMBR::ControlsSnapshot marked;
    marked.capture = 42;
    h.overlay().SetControls(marked);
    // The file's resolution of 9 loses to the 5 given here, and filtering 6 is cut to 4. The
    // display, texture size, renderer and audio switch have no argument, so they come from the
    // file.
    overlay_set_display_options(true, 5, 0, 70, 6, false, true);
    EXPECT_EQ(fakes::take_calls(),
              (std::vector<std::string>{"video_set_option display Glasses", "dsp_audio_set_directsound on"}));
    const EMBR::NativeSettings& start = overlay_start_native();
    EXPECT_TRUE(start.fullscreen);
    EXPECT_EQ(start.display, "Glasses");
    EXPECT_EQ(start.resolution, 5);  // the command line's, not the file's
    EXPECT_FALSE(start.vsync);
    EXPECT_EQ(start.volume, 70);
    EXPECT_EQ(start.aniso, 4);
    EXPECT_FALSE(start.fsr);
    EXPECT_TRUE(start.power_saving);
    EXPECT_EQ(start.texture_detail, 2);
    // The at_start copies hold what this run began with. The texture size and the renderer can
    // change in the record later but count only from the next start.
    EXPECT_EQ(start.texture_detail_at_start, 2);
    EXPECT_EQ(start.renderer, 2);
    EXPECT_EQ(start.renderer_at_start, 2);
    {
        // The overlay has its own copy of the record, apart from overlay_start_native() and
        // overlay_live_native(), and it is read under the overlay's mutex. The block ends the lock
        // before the code below goes on.
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        EXPECT_EQ(h.overlay().native.resolution, 5);
        EXPECT_EQ(h.overlay().native.display, "Glasses");
        EXPECT_TRUE(h.overlay().native.displays.empty());
        EXPECT_EQ(h.overlay().controls.capture, -1);  // the controls page was posted
    }
    // Zero or more is the time the start hint began; a negative value means there is none.
    EXPECT_GE(h.overlay().start_hint_since.load(), 0.0);

    // The launcher's window opens on the main display, with no start hint.
    OverlayHarness l;
    // The file still says Glasses. In launcher mode the start must not pass that on, while the
    // audio switch is still sent.
    overlay_set_launcher_mode(1);
    overlay_set_display_options(false, 4, 1, 100, 1, true, false);
    EXPECT_EQ(fakes::take_calls(), std::vector<std::string>{"dsp_audio_set_directsound on"});
    EXPECT_LT(l.overlay().start_hint_since.load(), 0.0);
}

TEST_F(NativeSettings, TheLaunchersReloadReadsEveryKeyAndKeepsTheRecordsValueForAMissingOne) {
    OverlayHarness h;
    const fakes::SettingsFile file("[General]\nshow_fps = true\n[native]\nvsync = false\n");
    overlay_set_launcher_mode(1);
    // The record starts out different from what the file is about to say, so the checks after the
    // load cannot pass on old values: resolution 6 becomes 7, volume 90 becomes 35, filtering 16
    // becomes 4.
    overlay_set_display_options(false, 6, 1, 90, 16, false, true);
    file.write(
        "[General]\nshow_fps = true\n[native]\nfullscreen = true\ndisplay = TV\nresolution = 7.8\nvsync = false\n"
        "volume = 35\naniso = 5\nfilter = sharp\npower_saving = false\nbottom_display = true\ntexture_detail = 4\n"
        "renderer = vulkan\n");
    overlay_load_native_settings();
    // A reference to the live record, not a copy: the checks after the second load see the new
    // values through it.
    const EMBR::NativeSettings& live = overlay_live_native();
    EXPECT_TRUE(live.fullscreen);
    EXPECT_EQ(live.display, "TV");
    EXPECT_EQ(live.resolution, 7);
    EXPECT_FALSE(live.vsync);
    EXPECT_EQ(live.volume, 35);
    EXPECT_EQ(live.aniso, 4);
    EXPECT_TRUE(live.fsr);  // only "linear" is linear
    EXPECT_FALSE(live.power_saving);
    EXPECT_TRUE(live.bottom_display);
    EXPECT_EQ(live.texture_detail, 4);
    EXPECT_EQ(live.renderer, 1);
    EXPECT_TRUE(h.overlay().GetSettings().show_fps);  // the General section read again
    {
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        EXPECT_EQ(h.overlay().native.volume, 35);
    }
    // Missing keys keep what the record holds.
    file.write("[native]\nfilter = linear\n");
    overlay_load_native_settings();
    EXPECT_TRUE(live.fullscreen);
    // The display, the texture size and the renderer are the exception: without a key they go back
    // to "", 1 and 0, whereas the resolution stays 7 and the volume 35.
    EXPECT_EQ(live.display, "");
    EXPECT_EQ(live.resolution, 7);
    EXPECT_EQ(live.volume, 35);
    EXPECT_EQ(live.aniso, 4);
    EXPECT_FALSE(live.fsr);
    EXPECT_EQ(live.texture_detail, 1);
    EXPECT_EQ(live.renderer, 0);
}

TEST_F(NativeSettings, TheLauncherStoresTheTenKeysForTheNextRun) {
    OverlayHarness h;
    const fakes::SettingsFile file("[General]\nlanguage = 5\n[other]\nkeep = 1\n");
    overlay_set_launcher_mode(1);
    overlay_set_display_options(false, 4, 1, 100, 1, true, false);
    fakes::take_calls();
    EMBR::NativeSettings r = overlay_live_native();
    r.display = "TV";
    r.resolution = 8;
    r.vsync = false;
    r.volume = 55;
    r.aniso = 16;
    r.fsr = false;
    r.power_saving = true;
    r.texture_detail = 2;
    r.renderer = 2;
    r.bottom_display = true;  // not one of them
    // The action is posted first and given its record afterwards, under the mutex. That works
    // because nothing handles it until overlay_pump() runs, and it is the last one in the queue.
    h.overlay().PostAction(Kind::NativeSettings, "");
    {
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        h.overlay().actions.back().native = r;
    }
    overlay_pump();
    EXPECT_EQ(fakes::take_calls(), std::vector<std::string>{}) << "the launcher switches nothing live";
    // The launcher writes the ten keys whether or not they changed: fullscreen=false is stored
    // though it is the value of the start. The bottom display is left out.
    EXPECT_EQ(native_keys(file),
              (std::vector<std::string>{"fullscreen=false", "display=TV", "resolution=8", "vsync=false", "volume=55",
                                        "aniso=16", "filter=linear", "power_saving=true", "texture_detail=2",
                                        "renderer=opengl"}));
    EXPECT_EQ(key(file, "keep", "other"), "1");
    EXPECT_EQ(overlay_live_native().resolution, 8);
}

TEST_F(NativeSettings, TheGameSwitchesEachChangedValueLiveInItsOrder) {
    OverlayHarness h;
    const fakes::SettingsFile file("[native]\n");
    start_game();
    EMBR::NativeSettings r = overlay_live_native();
    r.fullscreen = true;
    r.display = "TV";
    r.resolution = 7;
    r.vsync = false;
    r.volume = 50;
    r.aniso = 8;
    r.fsr = false;
    r.power_saving = true;
    r.bottom_display = true;
    r.texture_detail = 4;  // at the next start
    r.renderer = 1;
    testing::internal::CaptureStderr();
    overlay_apply_native_settings(r);
    // One line names the switched values in the order of the calls below. The texture size and the
    // renderer are not in it, since they are only stored.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "embr: display settings switched: fullscreen on, display \"TV\", resolution 7, vsync off, volume 50, "
              "anisotropic filtering 8, upscaling linear, power-saving waits on, bottom display on\n");
    // The volume goes from percent to a factor, 50 to 0.50, and fsr = false is sent as the filter
    // "linear".
    EXPECT_EQ(fakes::take_calls(),
              (std::vector<std::string>{"video_set_fullscreen on", "video_set_display TV", "video_set_resolution 7",
                                        "video_set_vsync off", "dsp_audio_set_volume 0.50", "video_set_aniso 8",
                                        "video_set_option filter linear", "native_set_power_saving on",
                                        "video_set_option bottom_display on"}));
    // The same record again switches nothing.
    testing::internal::CaptureStderr();
    // Changes are found by comparing with the live record, which the first call set to r, so now
    // there is no difference, no call and no log line.
    overlay_apply_native_settings(r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fakes::take_calls(), std::vector<std::string>{});
    // The file began without keys, so this is the order of writing. The display comes last because
    // it is stored by a rule of its own, which the next test shows.
    EXPECT_EQ(native_keys(file), (std::vector<std::string>{"fullscreen=true", "resolution=7", "vsync=false",
                                                           "volume=50", "aniso=8", "filter=linear", "power_saving=true",
                                                           "texture_detail=4", "renderer=vulkan", "display=TV"}));
}

TEST_F(NativeSettings, TheGameStoresOnlyWhatThePlayerChanged) {
    OverlayHarness h;
    // The file says V-Sync off, the run was started with it on: a change of
    // something else must not store the command line's value.
    const fakes::SettingsFile file("[native]\nvsync = false\nresolution = 2\n");
    start_game(4, true);
    EMBR::NativeSettings r = overlay_live_native();
    r.resolution = 6;
    // Two comparisons are at work: a value is switched when it differs from the live record, and
    // stored when it differs from the start. V-Sync is on in both, so the file's "false" stays.
    overlay_apply_native_settings(r);
    EXPECT_EQ(fakes::take_calls(), std::vector<std::string>{"video_set_resolution 6"});
    EXPECT_EQ(native_keys(file), (std::vector<std::string>{"vsync=false", "resolution=6"}));
    r.display = "Glasses";
    overlay_apply_native_settings(r);
    EXPECT_EQ(fakes::take_calls(), std::vector<std::string>{"video_set_display Glasses"});
    EXPECT_EQ(native_keys(file), (std::vector<std::string>{"vsync=false", "resolution=6", "display=Glasses"}));
    // Back to what the run started with: switched, not written again.
    r.resolution = 4;
    // The live resolution is 6, so 4 is switched. The start's was 4 too, so nothing is stored and
    // the file keeps 6.
    overlay_apply_native_settings(r);
    EXPECT_EQ(fakes::take_calls(), std::vector<std::string>{"video_set_resolution 4"});
    EXPECT_EQ(native_keys(file), (std::vector<std::string>{"vsync=false", "resolution=6", "display=Glasses"}));
    // The display is told from the file's text, not the start.
    file.write("[native]\ndisplay = Elsewhere\n");
    // The record is unchanged, yet the file's "Elsewhere" differs from "Glasses", so the display
    // is written. The resolution equals the start's and is not added back.
    overlay_apply_native_settings(r);
    EXPECT_EQ(native_keys(file), std::vector<std::string>{"display=Glasses"});
    // An empty name is stored as an empty value; the key is not removed.
    r.display.clear();
    overlay_apply_native_settings(r);
    EXPECT_EQ(native_keys(file), std::vector<std::string>{"display="});
}

TEST_F(NativeSettings, AFileThatCannotBeReadStaysByteForByte) {
    for (const bool launcher : {false, true}) {
        OverlayHarness h;
        const fakes::SettingsFile file(oversized());
        overlay_set_launcher_mode(launcher ? 1 : 0);
        start_game();
        EMBR::NativeSettings r = overlay_live_native();
        r.resolution = 8;
        testing::internal::CaptureStderr();
        overlay_apply_native_settings(r);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("embr: could not save the display settings\n"), std::string::npos) << err;
        // Compared inside EXPECT_TRUE so that a failure does not print two texts of over a
        // megabyte each.
        EXPECT_TRUE(file.text() == oversized()) << (launcher ? "launcher" : "game") << ": the file was changed";
        EXPECT_EQ(overlay_live_native().resolution, 8);  // kept in memory
    }
}

TEST_F(NativeSettings, AKeyAnotherWriterAddedBetweenTwoWritesIsKept) {
    OverlayHarness h;
    const fakes::SettingsFile file("[General]\nlanguage = 5\n");
    start_game();
    EMBR::NativeSettings r = overlay_live_native();
    r.vsync = false;
    overlay_apply_native_settings(r);
    // Stands in for another program writing between the two saves. The second save must start from
    // the file as it is then; writing back a copy kept from the first would lose this key.
    ASSERT_TRUE(ini_update(file.path().string(), [](IniFile& ini) { ini_set_string(ini, "game_mods", "order", "a"); }));
    r.volume = 20;
    overlay_apply_native_settings(r);
    EXPECT_EQ(key(file, "order", "game_mods"), "a");
    EXPECT_EQ(key(file, "language", "General"), "5");
    // No display key appears, since the record's name is empty and a missing key counts as the
    // same.
    EXPECT_EQ(native_keys(file), (std::vector<std::string>{"vsync=false", "volume=20"}));
}

TEST_F(NativeSettings, TheDisplayListNamesEachDisplayWithItsDesktopSize) {
    OverlayHarness h;
    fakes::world.displays = {{"DELL U2720Q", 2560, 1440}, {"Glasses", 0, 0}, {"DELL U2720Q (2)", 1920, 1080}};
    // The return value tells whether the list changed. A display without a size gets its bare name
    // as label.
    EXPECT_TRUE(overlay_refresh_displays());
    const std::vector<EMBR::DisplayEntry>& list = overlay_live_native().displays;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "DELL U2720Q");
    EXPECT_EQ(list[0].label, "DELL U2720Q (2560 x 1440)");
    EXPECT_EQ(list[1].name, "Glasses");
    EXPECT_EQ(list[1].label, "Glasses");
    EXPECT_EQ(list[2].label, "DELL U2720Q (2) (1920 x 1080)");
    EXPECT_FALSE(overlay_refresh_displays());
    // The names stay the same here; a new size alone must count as a change.
    fakes::world.displays[1].width = 1280;
    fakes::world.displays[1].height = 720;
    EXPECT_TRUE(overlay_refresh_displays());
    EXPECT_EQ(overlay_live_native().displays[1].label, "Glasses (1280 x 720)");
    fakes::world.displays.pop_back();
    EXPECT_TRUE(overlay_refresh_displays());
    EXPECT_EQ(overlay_live_native().displays.size(), 2u);
    // No display reported: the main one all the same.
    fakes::world.displays.clear();
    EXPECT_TRUE(overlay_refresh_displays());
    EXPECT_EQ(overlay_live_native().displays.size(), 1u);
}

TEST_F(NativeSettings, TheListIsEmptyAtTheStartAndFilledWithinASecondWhileTheMenuShows) {
    for (const bool launcher : {false, true}) {
        OverlayHarness h;
        const fakes::SettingsFile file("[native]\n");
        overlay_set_launcher_mode(launcher ? 1 : 0);
        fakes::world.displays = {{"DELL U2720Q", 2560, 1440}, {"Glasses", 0, 0}};
        overlay_set_display_options(false, 4, 1, 100, 1, true, false);
        // Reads the overlay's own copy, which the menu shows, and locks only for the length of the
        // call, so overlay_pump() can run between two checks.
        auto shown = [&] {
            std::lock_guard<std::mutex> lock(h.overlay().mutex);
            return h.overlay().native.displays.size();
        };
        EXPECT_EQ(shown(), 0u);
        // The launcher needs no SetVisible() for its list to fill. In the game, five seconds pass
        // with the menu hidden to show that time alone starts no check.
        if (!launcher) {
            overlay_pump();
            h.now += 5;
            overlay_pump();
            EXPECT_EQ(shown(), 0u) << "checked while the menu was hidden";
            h.overlay().SetVisible(true);
        }
        overlay_pump();
        EXPECT_EQ(shown(), 2u);
        fakes::world.displays.pop_back();
        // The clock is the harness's, in seconds. At 0.999 after the last check the removed
        // display is still listed; the next step makes it a full second, and the list is read
        // again.
        h.now += 0.999;
        overlay_pump();
        EXPECT_EQ(shown(), 2u) << "checked twice within a second";
        h.now += 0.001;
        overlay_pump();
        EXPECT_EQ(shown(), 1u);
    }
}
