/*
 * Writes an INI text to a folder of its own, loads it with settings_load, and compares three
 * things: the settings the overlay then holds, the values published or returned to the game, and
 * the text a save writes back. The fixture's load and save also catch standard error, since the
 * messages are part of what is checked. The loaded settings, their path and the 3DS mode belong to
 * the whole process and not to a case, so a case loads first and the fixture resets the 3DS mode
 * before and after it.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/calls.h"
#include "overlay/overlay.h"
#include "probe.h"

namespace fs = std::filesystem;

namespace {

class Settings : public testing::Test {
protected:
    fs::path dir;
    std::string path;
    // Holds the output of the latest load or save; the next one replaces it, so it has to be
    // checked in between.
    std::string err;
    void SetUp() override {
        // The running test's name makes the folder, so cases do not meet each other's files.
        dir = probe_folder(std::string("settings-") + testing::UnitTest::GetInstance()->current_test_info()->name());
        path = (dir / "settings.ini").string();
        // The mode stays on once applied, so a case that left it on would change the view rules
        // for the next.
        embr_3ds_mode = false;
        native_register_calls();
    }
    void TearDown() override { embr_3ds_mode = false; }
    int load(const std::string& text) {
        // Binary mode writes the bytes as given, which the NUL case needs. The stream is a
        // temporary that closes at the end of this statement, so the file is complete before it is
        // loaded.
        std::ofstream(path, std::ios::binary) << text;
        return load_only();
    }
    // Loads whatever is at path, which lets a case test a missing file, a folder or a device.
    int load_only() {
        // gtest allows one capture of standard error at a time, so it has to be ended before a
        // case starts its own.
        testing::internal::CaptureStderr();
        int rc = settings_load(path.c_str());
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    int save() {
        testing::internal::CaptureStderr();
        int rc = settings_save();
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    // The user's choices as loaded and corrected, before EffectiveSettings applies the rules of
    // the 3DS and 4:3 views.
    EMBR::Settings stored() { return EMBR::Overlay::Get().GetSettings(); }
};

// The order in which a save adds keys to a file that has none. The test below compares both the
// order and the number, so a new setting needs its place here too.
const char* const key_order[] = {"widescreen",
                                 "ultrawide",
                                 "fill_16_10",
                                 "aspect_4_3",
                                 "camera_zoom",
                                 "wide_culling",
                                 "hud_scale",
                                 "hud_opacity",
                                 "show_minimap",
                                 "minimap_size",
                                 "minimap_opacity",
                                 "minimap_brightness",
                                 "show_counters",
                                 "show_abilities",
                                 "hud_within_16_9",
                                 "show_hud",
                                 "hearts_size",
                                 "hud_hearts",
                                 "hud_gleams",
                                 "hud_items",
                                 "hud_counters",
                                 "panel_scale",
                                 "fit_pause",
                                 "menu_backdrop",
                                 "control_hints",
                                 "menu_scale",
                                 "show_fps",
                                 "tunic_green",
                                 "cap_green",
                                 "tunic_blue",
                                 "cap_blue",
                                 "tunic_red",
                                 "cap_red",
                                 "frame_rate",
                                 "bloom",
                                 "hdr",
                                 "hdr_peak",
                                 "hdr_paper",
                                 "fxaa",
                                 "smooth_packs",
                                 "brightness",
                                 "contrast",
                                 "saturation",
                                 "stereo",
                                 "stereo_depth",
                                 "stereo_swap",
                                 "unlock_hard_mode",
                                 "infinite_energy",
                                 "stop_timer",
                                 "infinite_lives",
                                 "invincible",
                                 "max_gleams",
                                 "damage_taken",
                                 "damage_dealt",
                                 "language",
                                 "discord_presence",
                                 "randovania_lan",
                                 "original_3ds",
                                 "skip_launcher",
                                 "custom_video",
                                 "custom_resolution",
                                 "custom_aniso",
                                 "custom_fsr",
                                 "custom_frame_rate",
                                 "custom_wide_culling",
                                 "custom_power_saving"};

}  // namespace

TEST_F(Settings, MissingFileGivesDefaultsAndASaveWritesEveryKeyInOrder) {
    // A missing file returns -1, but the defaults are in force all the same, and a later save may
    // create the file.
    EXPECT_EQ(load_only(), -1);
    EXPECT_NE(err.find("embr: settings " + path + " not found, defaults (extras 0)\n"), std::string::npos) << err;
    EMBR::Settings s = stored();
    EXPECT_TRUE(s.widescreen);
    EXPECT_FLOAT_EQ(s.camera_zoom, 0.7f);
    EXPECT_EQ(s.hud_gleams, 3);
    EXPECT_EQ(s.cap_red.index, -1);
    EXPECT_EQ(save(), 0);
    auto lines = probe_lines(path);
    // The two extra lines are the [General] header and the empty piece after the last newline.
    ASSERT_EQ(lines.size(), 2 + sizeof key_order / sizeof key_order[0]);
    EXPECT_EQ(lines[0], "[General]");
    for (size_t i = 0; i < sizeof key_order / sizeof key_order[0]; i++)
        EXPECT_EQ(lines[i + 1].substr(0, lines[i + 1].find('=')), key_order[i]);
    EXPECT_EQ(lines.back(), "");
    std::string text = probe_read(path);
    // Floats are written with nine significant digits, enough to read the same float back: 0.7f
    // becomes 0.699999988. Whole values stay short, as in hud_opacity=1.
    for (const char* kv : {"camera_zoom=0.699999988\n", "menu_scale=1.34000003\n", "hud_opacity=1\n", "frame_rate=60\n",
                           "tunic_green=Default\n", "cap_green=Same\n", "hud_items=2\n", "custom_fsr=true\n"})
        EXPECT_NE(text.find(kv), std::string::npos) << kv;
    // With no file before the save, a key counts as new even though its value is the default.
    EXPECT_NE(err.find("settings: changed: [General] widescreen (new) -> true"), std::string::npos) << err;
}

TEST_F(Settings, RangesOnLoading) {
    // Gives most keys a value that is out of range or not offered. The load still succeeds, since
    // a bad value is corrected on its own and does not spoil the file.
    EXPECT_EQ(load("[General]\ncamera_zoom=3\nhearts_size=0.2\nstereo=7\ncustom_aniso=6\ncustom_resolution=-3\n"
                   "frame_rate=75\ndamage_taken=90\ndamage_dealt=300\nlanguage=9\nbloom=nan\nbrightness=2\n"
                   "stereo_depth=0\ncustom_frame_rate=144\nwidescreen=false\nultrawide=true\nfill_16_10=1\n"),
              0);
    EMBR::Settings s = stored();
    EXPECT_FLOAT_EQ(s.camera_zoom, 1.5f);
    EXPECT_FLOAT_EQ(s.hearts_size, 0.5f);
    EXPECT_EQ(s.stereo, 2);
    // Goes down to the next step, from 6 to 4, and not up to 8.
    EXPECT_EQ(s.custom_aniso, 4);
    EXPECT_EQ(s.custom_resolution, 0);
    // 75 is not limited to a neighbour but falls back to the default of 60, whereas
    // custom_frame_rate takes 144 as it is.
    EXPECT_EQ(s.frame_rate, 60);
    // 90 is raised to 100, while 300 for damage_dealt stays.
    EXPECT_EQ(s.damage_taken, 100);
    EXPECT_EQ(s.damage_dealt, 300);
    EXPECT_EQ(s.language, 1);
    // Every ordered comparison with NaN is false, so a simple clamp could let it through; it has
    // to end as a plain number.
    EXPECT_FLOAT_EQ(s.bloom, 0.0f);
    EXPECT_FLOAT_EQ(s.brightness, 1.5f);
    EXPECT_FLOAT_EQ(s.stereo_depth, 0.1f);
    EXPECT_EQ(s.custom_frame_rate, 144);
    // The file says true, but ultrawide and fill_16_10 need widescreen, which is off here.
    EXPECT_FALSE(s.ultrawide);
    EXPECT_FALSE(s.fill_16_10);
    // The corrected values go to the file, so camera_zoom=3 is 1.5 there from now on.
    EXPECT_EQ(save(), 0);
    std::string text = probe_read(path);
    EXPECT_NE(text.find("ultrawide=false\n"), std::string::npos);
    EXPECT_NE(text.find("camera_zoom=1.5\n"), std::string::npos);
}

TEST_F(Settings, AnisoSteps) {
    // A value goes down to the nearest power of two from 1 to 16: 15 gives 8, 99 gives 16 and -4
    // gives 1. The rows take both sides of a step where a rounding error would show.
    struct Case {
        int in, out;
    } cases[] = {{-4, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {7, 4}, {8, 8}, {15, 8}, {16, 16}, {99, 16}};
    for (auto& c : cases) {
        // The text has no header, so this also relies on such keys being General's.
        EXPECT_EQ(load("custom_aniso=" + std::to_string(c.in) + "\n"), 0);
        EXPECT_EQ(stored().custom_aniso, c.out) << c.in;
    }
}

TEST_F(Settings, HudPlacesFromOlderKeys) {
    // 9 must not be kept as a place, and together with show_items=false the result is -1.
    EXPECT_EQ(load("hud_items=9\nshow_items=false\n"), 0);
    EXPECT_EQ(stored().hud_items, -1);
    // hearts_top=false swaps the defaults of two places: hearts go from 0 to 3 and gleams from 3
    // to 0. The counters move to 2, where the items already are, so two entries may share a place.
    EXPECT_EQ(load("hearts_top=false\ncounters_place=2\n"), 0);
    EMBR::Settings s = stored();
    EXPECT_EQ(s.hud_hearts, 3);
    EXPECT_EQ(s.hud_gleams, 0);
    EXPECT_EQ(s.hud_items, 2);
    EXPECT_EQ(s.hud_counters, 2);
    // The older numbering differs from the new one: counters_place=1 becomes hud_counters 0. The
    // new keys beside it are taken as they stand.
    EXPECT_EQ(load("counters_place=1\nhud_hearts=4\nhud_gleams=-1\n"), 0);
    s = stored();
    EXPECT_EQ(s.hud_counters, 0);
    EXPECT_EQ(s.hud_hearts, 4);
    EXPECT_EQ(s.hud_gleams, -1);
    EXPECT_EQ(save(), 0);
    // The older keys are only read, never written or removed.
    std::string text = probe_read(path);
    EXPECT_NE(text.find("counters_place=1\n"), std::string::npos);
    // hearts_top was in an earlier file of this test, which the last load replaced; the save must
    // not bring it back.
    EXPECT_EQ(text.find("hearts_top"), std::string::npos);
}

TEST_F(Settings, Colours) {
    // Mixes good and bad names. "Same" is a choice for a cap but not for a tunic, so tunic_blue
    // falls back to 0, as the unknown Plaid does. The tunic_blue_x line checks that a longer key
    // is not taken for tunic_blue.
    EXPECT_EQ(load("tunic_green=pink\ncap_green=#00ff00\ncap_blue=#00ffzz\ntunic_blue=Same\ntunic_red=Plaid\n"
                   "cap_red=\ntunic_blue_x=1\n"),
              0);
    EMBR::Settings s = stored();
    EXPECT_EQ(s.tunic_green.index, 5);
    // A colour given as #RRGGBB gets index 14, and its value is kept in rgb.
    EXPECT_EQ(s.cap_green.index, 14);
    EXPECT_EQ(s.cap_green.rgb, 0x00FF00);
    // zz is not hex, so the whole value is refused and the cap goes back to -1, which is saved as
    // Same.
    EXPECT_EQ(s.cap_blue.index, -1);
    EXPECT_EQ(s.tunic_blue.index, 0);
    EXPECT_EQ(s.tunic_red.index, 0);
    EXPECT_EQ(s.cap_red.index, -1);
    // Saving writes the standard spelling: pink becomes Pink, and hex digits become upper case.
    EXPECT_EQ(save(), 0);
    std::string text = probe_read(path);
    EXPECT_NE(text.find("tunic_green=Pink\n"), std::string::npos);
    EXPECT_NE(text.find("cap_green=#00FF00\n"), std::string::npos);
    EXPECT_NE(text.find("cap_blue=Same\n"), std::string::npos);
    EXPECT_NE(text.find("tunic_blue=Default\n"), std::string::npos);
}

TEST_F(Settings, OtherLinesSurviveASave) {
    const std::string before =
        "; my comments\n[native]\nvsync=0\n\n[General]\nunknown_key=keep me\nwidescreen=false\n# note\n\n[game_mods]\n"
        "order=a, b\n";
    EXPECT_EQ(load(before), 0);
    // The dump keeps the file's order of sections and keys, unknown ones included, and leaves
    // comments out.
    EXPECT_NE(err.find("settings: [native] vsync=0, [General] unknown_key=keep me, widescreen=false, [game_mods] "
                       "order=a, b"),
              std::string::npos)
        << err;
    EXPECT_EQ(save(), 0);
    std::string text = probe_read(path);
    // rfind with position 0 requires the text to begin like this, so the lines up to widescreen
    // stay in place byte for byte.
    EXPECT_EQ(text.rfind("; my comments\n[native]\nvsync=0\n\n[General]\nunknown_key=keep me\nwidescreen=false\n", 0),
              0u)
        << text;
    EXPECT_NE(text.find("# note\n"), std::string::npos);
    EXPECT_NE(text.find("[game_mods]\norder=a, b\n"), std::string::npos);
    size_t general = text.find("[General]");
    EXPECT_LT(general, text.find("custom_power_saving=false"));
    // New keys gather after the block's last non-empty line (the comment), before the blank line.
    EXPECT_LT(text.find("# note"), text.find("custom_power_saving=false"));
    // custom_power_saving is the last of the new keys, so the blank line between the sections must
    // follow it directly.
    EXPECT_NE(text.find("custom_power_saving=false\n\n[game_mods]"), std::string::npos);
}

TEST_F(Settings, FailedWriteIsReportedAndNothingIsLost) {
    EXPECT_EQ(load("widescreen=false\n"), 0);
    // A folder where the temporary file must go: the write fails.
    fs::create_directories(path + ".tmp");
    // The save goes through path + ".tmp" and touches the real file after that, so a failure there
    // leaves the old text whole.
    EXPECT_EQ(save(), -1);
    EXPECT_NE(err.find("embr: could not write " + path + "\n"), std::string::npos) << err;
    EXPECT_EQ(probe_read(path), "widescreen=false\n");
}

TEST_F(Settings, UnreadableFileIsNeverWrittenOver) {
    fs::create_directories(path);
    // The file inside shows afterwards whether the folder was removed or replaced.
    std::ofstream(fs::path(path) / "inside") << "x";
    settings_load(path.c_str());
    // The load could not read what is at path, so a save would put defaults over contents nobody
    // has seen; it refuses instead.
    EXPECT_EQ(save(), -1);
    EXPECT_TRUE(fs::exists(fs::path(path) / "inside"));
}

// A file that is there but cannot be read is said to be unreadable, not
// missing; the defaults apply and nothing is dumped.
TEST_F(Settings, AnUnreadableFileIsSaidToBeUnreadable) {
    fs::path large = dir / "large.ini";
    // The valid line at the start would set stereo to 1 if any part of the oversized file were
    // used; the check for 0 below catches that.
    std::ofstream(large) << "stereo=1\n";
    // Grows the file to one byte over the limit without writing the bytes out.
    fs::resize_file(large, ini_file_limit + 1);
    struct Case {
        std::string path, why;
    } cases[] = {
        {dir.string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {large.string(), "larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        // load_only reads the fixture's path, so the row's path has to be put there first.
        path = c.path;
        EXPECT_EQ(load_only(), -1) << c.path;
        EXPECT_NE(err.find("embr: settings " + c.path + " cannot be read (" + c.why + "), defaults (extras 0)\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("not found"), std::string::npos) << err;
        // The opening message has no colon after "settings", so this finds only lines of the dump.
        EXPECT_EQ(err.find("settings: "), std::string::npos) << err;
        EXPECT_EQ(stored().stereo, 0);
    }
}

// The log's dump and change lines read the file as the settings do: keys
// after a NUL byte and beyond the first MiB count for both.
TEST_F(Settings, TheLogReadsWhatTheSettingsRead) {
    // The length is given because the text holds NUL bytes, at which the constructor would
    // otherwise stop. 36 counts 17 for the first line, 9 each for the next two and 1 for the last
    // NUL; it has to change with the text.
    std::string text("widescreen=false\nnote=a\0b\nstereo=2\n\0", 36);
    // The comment line of 1100000 characters pushes the last two keys past the first MiB, which is
    // 1048576 bytes.
    text += "\n" + std::string(1100000, '#') + "\nultrawide=true\nhdr=true\n";
    EXPECT_EQ(load(text), 0);
    EXPECT_EQ(stored().stereo, 2);
    EXPECT_TRUE(stored().hdr);
    EXPECT_NE(err.find("stereo=2"), std::string::npos) << err;
    EXPECT_NE(err.find("ultrawide=true, hdr=true"), std::string::npos) << err;
    EXPECT_EQ(save(), 0);
    // Without widescreen, ultrawide is saved off: the change is in the log.
    EXPECT_NE(err.find("[General] ultrawide true -> false"), std::string::npos) << err;
    // hdr would be called new if the diff had read less of the file than the settings did.
    EXPECT_EQ(err.find("[General] hdr (new)"), std::string::npos) << err;
}

TEST_F(Settings, OneSaveKeepsAnotherOwnersSection) {
    EXPECT_EQ(load("widescreen=true\n"), 0);
    // Another owner changes its own section between the load and the save.
    IniFile other = ini_load(path);
    ini_set_raw(other, "native", "vsync", "0");
    ASSERT_TRUE(ini_save(other));
    EXPECT_EQ(save(), 0);
    EXPECT_NE(probe_read(path).find("[native]\nvsync=0\n"), std::string::npos);
}

TEST_F(Settings, NoPathNoSave) {
    testing::internal::CaptureStderr();
    // A null path is accepted and treated like a missing file.
    EXPECT_EQ(settings_load(nullptr), -1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("embr: settings (none) not found, defaults"), std::string::npos);
    // The path is then an empty string and not null, so callers can use it as text.
    EXPECT_STREQ(settings_path(), "");
    EXPECT_EQ(settings_save(), -1);
}

TEST_F(Settings, ReloadInPlace) {
    EXPECT_EQ(load("stereo=1\n"), 0);
    testing::internal::CaptureStderr();
    // settings_load gets a pointer to the path it keeps itself, so it must not overwrite that text
    // before it has finished with it.
    EXPECT_EQ(settings_load(settings_path()), 0);
    // The text is of no interest, but the capture has to be ended.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stored().stereo, 1);
    EXPECT_EQ(std::string(settings_path()), path);
}

TEST_F(Settings, ThreeDsViewTurnsTheViewFeaturesOffButKeepsTheChoices) {
    EXPECT_EQ(load("original_3ds=true\naspect_4_3=true\ncamera_zoom=0.6\n"), 0);
    // Loading original_3ds=true does not switch the view; until settings_apply_3ds_mode runs, 4:3
    // is still in force.
    EXPECT_TRUE(settings_aspect_4_3());
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings_apply_3ds_mode(), 1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("embr: 3DS mode: both screens (top above bottom) in the 3DS's 5:3 view"), std::string::npos);
    EXPECT_TRUE(embr_3ds_mode);
    EXPECT_FALSE(settings_aspect_4_3());
    // The view rules work on a copy: the zoom is 1 in it, while the stored 0.6 goes to the file
    // below.
    EMBR::Settings eff = EMBR::EffectiveSettings(stored());
    EXPECT_FALSE(eff.widescreen);
    EXPECT_FLOAT_EQ(eff.camera_zoom, 1.0f);
    EXPECT_EQ(save(), 0);
    std::string text = probe_read(path);
    EXPECT_NE(text.find("widescreen=true\n"), std::string::npos);
    EXPECT_NE(text.find("aspect_4_3=true\n"), std::string::npos);
    // 0.6f written with nine digits.
    EXPECT_NE(text.find("camera_zoom=0.600000024\n"), std::string::npos);
}

TEST_F(Settings, FourThreeWithoutTheThreeDsView) {
    EXPECT_EQ(load("aspect_4_3=true\nultrawide=true\n"), 0);
    // Returns 0, as original_3ds is not set, and leaves the 4:3 view alone.
    EXPECT_EQ(settings_apply_3ds_mode(), 0);
    EXPECT_TRUE(settings_aspect_4_3());
    EMBR::Settings eff = EMBR::EffectiveSettings(stored());
    EXPECT_FALSE(eff.widescreen);
    EXPECT_FALSE(eff.fill_16_10);
    // 4:3 takes the ultrawide view away too, while the file keeps the choice.
    EXPECT_FALSE(eff.ultrawide);
    EXPECT_TRUE(stored().ultrawide);
}

// The view settings one apply publishes, as text for a comparison.
std::string published_text() {
    // snprintf cuts off what does not fit, so a longer format needs a larger buffer or the
    // comparison fails.
    char text[400];
    // An atomic cannot be passed through variable arguments, hence the load() calls. %g prints the
    // float 0.7 as 0.7, and %#x prints zero as a bare 0, which is why the expected texts say
    // "cheats 0".
    std::snprintf(text, sizeof text,
                  "widescreen %d ultrawide %d fill %d 4:3 %d zoom %g culling %d within %d hud %d hearts %g places %d "
                  "%d %d %d panel %g backdrop %g cheats %#x 3ds %d",
                  embr_setting_widescreen.load(), embr_setting_ultrawide.load(), embr_setting_fill_16_10.load(),
                  embr_setting_aspect_4_3.load(), double(embr_setting_camera_zoom.load()),
                  embr_setting_wide_culling.load(), embr_setting_hud_within_16_9.load(), embr_setting_show_hud.load(),
                  double(embr_setting_hearts_size.load()), embr_setting_hud_places[0].load(),
                  embr_setting_hud_places[1].load(), embr_setting_hud_places[2].load(),
                  embr_setting_hud_places[3].load(), double(embr_setting_panel_scale.load()),
                  double(embr_setting_menu_backdrop.load()), unsigned(embr_setting_cheats.load()), embr_3ds_mode);
    return text;
}

TEST_F(Settings, EachApplyPublishesTheViewSettingsWithTheViewRules) {
    // The first row gives the defaults. In the second, 4:3 turns off the three wide settings, and
    // three switches give just the two bits 0x600, so the mask does not have a bit for each of
    // them. In the third, the 3DS view forces the zoom from 1.5 to 1, while the HUD and panel
    // values pass as chosen.
    struct Case {
        const char* file;
        bool three_ds;
        const char* mirror;
    } cases[] = {
        {"", false,
         "widescreen 1 ultrawide 1 fill 1 4:3 0 zoom 0.7 culling 1 within 0 hud 1 hearts 0.7 places 0 3 2 1 panel 1 "
         "backdrop 0.5 cheats 0 3ds 0"},
        {"aspect_4_3=true\nultrawide=true\ninvincible=true\nmax_gleams=true\nstop_timer=true\n", false,
         "widescreen 0 ultrawide 0 fill 0 4:3 1 zoom 0.7 culling 1 within 0 hud 1 hearts 0.7 places 0 3 2 1 panel 1 "
         "backdrop 0.5 cheats 0x600 3ds 0"},
        {"original_3ds=true\ncamera_zoom=1.5\ninfinite_energy=true\nhud_counters=-1\npanel_scale=0.75\n"
         "wide_culling=false\nhud_within_16_9=true\nshow_hud=false\nhearts_size=0.5\nmenu_backdrop=0.25\n",
         true,
         "widescreen 0 ultrawide 0 fill 0 4:3 0 zoom 1 culling 0 within 1 hud 0 hearts 0.5 places 0 3 2 -1 panel 0.75 "
         "backdrop 0.25 cheats 0x8 3ds 1"},
    };
    for (const Case& c : cases) {
        // The rows share one test, so the fixture is set up again by hand; otherwise the 3DS mode
        // of one row would carry over to the next.
        SetUp();
        EXPECT_EQ(load(c.file), 0);
        if (c.three_ds) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(settings_apply_3ds_mode(), 1);
            testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(published_text(), c.mirror) << c.file;
    }
    // The 3DS view holds for the run, whatever a later apply says.
    EMBR::Settings s = stored();
    s.original_3ds = false;
    s.widescreen = true;
    // SetSettings publishes at once, without a file, so the checks below see the result of this
    // apply.
    EMBR::Overlay::Get().SetSettings(s);
    EXPECT_TRUE(embr_3ds_mode);
    EXPECT_FALSE(embr_setting_widescreen.load());
    // Puts the mode and the overlay back, since both outlive this case.
    embr_3ds_mode = false;
    EMBR::Overlay::Get().SetSettings(EMBR::settings_defaults());
}

TEST_F(Settings, LanguageAndRegionByRelease) {
    // A release accepts its own languages and replaces others: with region 0, language 2 and 5
    // stay but 3 becomes 1, while region 1 keeps 3 and 4. Region 2 gives 0 whatever was chosen.
    // The system region depends on the release alone.
    struct Case {
        int region, language, want_language, want_region;
    } cases[] = {{0, 3, 1, 1}, {0, 2, 2, 1}, {0, 5, 5, 1}, {1, 3, 3, 2}, {1, 4, 4, 2}, {2, 3, 0, 0}, {2, 1, 0, 0}};
    for (auto& c : cases) {
        EXPECT_EQ(load("language=" + std::to_string(c.language) + "\n"), 0);
        EXPECT_EQ(settings_system_language(c.region), c.want_language) << c.region << " " << c.language;
        EXPECT_EQ(settings_system_region(c.region), c.want_region);
    }
}

TEST_F(Settings, PictureQueries) {
    EXPECT_EQ(load("saturation=1.2\nstereo=1\nstereo_depth=0.5\nstereo_swap=true\nhdr=true\nhdr_peak=800\n"
                   "fxaa=1\nframe_rate=120\ninvincible=true\nunlock_hard_mode=false\n"),
              0);
    float adj[4];
    // True means that something differs from neutral. Here that is the saturation, which arrives
    // in adj[2], while adj[0] stays at 1.
    EXPECT_TRUE(settings_colour_adjust(adj));
    EXPECT_FLOAT_EQ(adj[0], 1.0f);
    EXPECT_FLOAT_EQ(adj[2], 1.2f);
    EXPECT_FLOAT_EQ(adj[3], 0.0f);
    float depth;
    int swap;
    // The return value is the stereo mode itself; depth and swap come back through the pointers.
    EXPECT_EQ(settings_stereo(&depth, &swap), 1);
    EXPECT_FLOAT_EQ(depth, 0.5f);
    EXPECT_EQ(swap, 1);
    float peak, paper;
    EXPECT_TRUE(settings_hdr(&peak, &paper));
    EXPECT_FLOAT_EQ(peak, 800.0f);
    EXPECT_TRUE(settings_fxaa());
    EXPECT_EQ(settings_frame_rate(), 120);
    // err is still that of the load, as the queries do not write to it. invincible accounts for
    // 0x200, and unlock_hard_mode=false adds no bit.
    EXPECT_NE(err.find("(extras 0x200)"), std::string::npos) << err;
    // The new file has no saturation, so the 1.2 from before must be gone and the picture neutral
    // again: a load starts from the defaults and not from the earlier values.
    EXPECT_EQ(load("brightness=1\n"), 0);
    EXPECT_FALSE(settings_colour_adjust(adj));
}
