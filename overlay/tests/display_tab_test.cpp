// The DISPLAY tab on the CPU harness: the video presets and Custom, the
// display row, the view-shape switches, HDR, stereoscopic 3D, the colour
// reset, the restart lines; what the menu publishes of its rows (the
// settings applied, the actions queued); the shared page members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "game/extras/buttons.h"
#include "overlay/internal.h"
#include "overlay/pages/pages.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"
#include "overlay/tests/menu_page.h"

namespace {

using namespace menu_page;
using Kind = EMBR::OverlayAction::Kind;

// Each test sets the overlay's records, draws frames and then looks at three results: the text and
// items drawn, the records as the menu changed them, and the actions queued for the host. The 3DS
// mode flag is global, so it is cleared on both sides of a test, also when an assertion ends one
// early.
class DisplayTab : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::install();
        embr_buttons_reset_for_test();
        embr_3ds_mode = false;
    }
    void TearDown() override {
        embr_3ds_mode = false;
        fakes::uninstall();
    }

    // The menu open on DISPLAY with these records, drawn twice.
    static void open(OverlayHarness& h, const EMBR::NativeSettings& native = medium(),
                     const EMBR::Settings& settings = EMBR::settings_defaults()) {
        // The records go in before the menu is shown, so that its first frame already draws them.
        // Calling this again with a menu that is open replaces both records and draws it anew.
        h.overlay().SetSettings(settings);
        h.overlay().SetNativeSettings(native);
        h.overlay().current_tab = 1;
        h.overlay().SetVisible(true);
        h.frame();
        h.now += 1;  // past the opening's fade
        h.frame();
        // Throws away what opening queued, so that a later look at the queue shows just what the
        // test itself caused.
        h.overlay().TakeActions();
    }
    // The defaults with the internal resolution of the Medium preset.
    static EMBR::NativeSettings medium() {
        // The struct's own defaults match the Medium preset once the resolution is 4. Renderer 1
        // is the value with which the stereoscopic row can be used; 2 stands for OpenGL in these
        // tests.
        EMBR::NativeSettings n;
        n.resolution = 4;
        n.active_renderer = 1;
        return n;
    }

    static EMBR::Settings settings(OverlayHarness& h) { return h.overlay().GetSettings(); }
    static EMBR::NativeSettings native(OverlayHarness& h) {
        // The record is shared under the overlay's mutex, so it is copied out while the lock is
        // held.
        std::lock_guard<std::mutex> lock(h.overlay().mutex);
        return h.overlay().native;
    }
    // Taking the actions empties the queue, so a second call gives just what was queued since the
    // first. The order is kept, and some tests compare it.
    static std::vector<i32> kinds(OverlayHarness& h) {
        std::vector<i32> out;
        for (const EMBR::OverlayAction& a : h.overlay().TakeActions()) out.push_back(i32(a.kind));
        return out;
    }
    static bool has(const OverlayHarness& h, const std::string& text) { return h.drew(text); }
};

// Compared both with the text drawn and with the description function, so the two cannot drift
// apart.
const std::string high_text =
    "6x (1440p) internal resolution, 8x anisotropic filtering, FSR 1 upscaling, 60 FPS (a faster rate you chose "
    "stays).";

}  // namespace

TEST_F(DisplayTab, TheDefaultsWithResolutionFourAreMediumAndFiveIsCustom) {
    {
        OverlayHarness h;
        open(h);
        // Presets are numbered from the lightest up: 1 is Medium here, and High is 2 in the next
        // test.
        EXPECT_EQ(EMBR::MatchVideoPreset(settings(h), native(h)), 1);
        EXPECT_TRUE(has(h, "VideopresetMedium")) << h.text;
        EXPECT_TRUE(has(h, "4x (960p) internal resolution, no anisotropic filtering, FSR 1 upscaling, 60 FPS"))
            << h.text;
        EXPECT_FALSE(settings(h).custom_video);
    }
    // Opened by hand instead of with open(), which draws two frames and drops the queue. This test
    // has to look at the settings after exactly one frame and at everything queued since the
    // start.
    OverlayHarness h;
    EMBR::NativeSettings n = medium();
    n.resolution = 5;
    h.overlay().SetNativeSettings(n);
    h.overlay().current_tab = 1;
    h.overlay().SetVisible(true);
    h.frame();
    h.now += 1;
    // At the end of the first frame the combination is the player's own.
    const EMBR::Settings s = settings(h);
    // Resolution 5 matches no preset, so the frame copies the whole current combination into the
    // custom fields, including the values that do not differ from Medium.
    EXPECT_TRUE(s.custom_video);
    EXPECT_EQ(s.custom_resolution, 5);
    EXPECT_EQ(s.custom_aniso, 1);
    EXPECT_TRUE(s.custom_fsr);
    EXPECT_EQ(s.custom_frame_rate, 60);
    EXPECT_TRUE(s.custom_wide_culling);
    EXPECT_FALSE(s.custom_power_saving);
    h.frame();
    EXPECT_TRUE(has(h, "Custom: the internal resolution, anisotropic filtering")) << h.text;
    EXPECT_TRUE(has(h, "VideopresetCustom")) << h.text;
    // Nothing the host must do: the custom fields are settings of the overlay's own.
    for (i32 k : kinds(h)) EXPECT_NE(k, i32(Kind::NativeSettings));
}

TEST_F(DisplayTab, APresetNeverSwitchesPowerSavingOffAndKeepsAFasterRate) {
    OverlayHarness h;
    open(h);
    ASSERT_TRUE(pick(h, "##preset", "Minimum"));
    EMBR::NativeSettings n = native(h);
    EXPECT_EQ(n.resolution, 2);
    EXPECT_FALSE(n.fsr);
    EXPECT_TRUE(n.power_saving);
    std::vector<i32> queued = kinds(h);
    EXPECT_NE(std::find(queued.begin(), queued.end(), i32(Kind::NativeSettings)), queued.end());
    ASSERT_TRUE(pick(h, "##preset", "Medium"));
    n = native(h);
    EXPECT_EQ(n.resolution, 4);
    EXPECT_TRUE(n.fsr);
    // Minimum switched power saving on. Medium does not need it but leaves it on, and the match
    // below still has to say Medium, so power saving being on must not count as a difference.
    EXPECT_TRUE(n.power_saving) << "a preset switched power saving off";
    EXPECT_EQ(EMBR::MatchVideoPreset(settings(h), n), 1);
    h.frame();
    EXPECT_TRUE(has(h, "4x (960p) internal resolution")) << h.text;

    EMBR::Settings fast = settings(h);
    fast.frame_rate = 120;
    h.overlay().SetSettings(fast);
    h.frame();
    ASSERT_TRUE(pick(h, "##preset", "High"));
    // High stands for 60 FPS, but 120 is faster and so is kept. The match has to accept the faster
    // rate as well, or picking High would at once show as Custom.
    EXPECT_EQ(settings(h).frame_rate, 120);
    EXPECT_EQ(EMBR::MatchVideoPreset(settings(h), native(h)), 2);
    h.frame();
    EXPECT_TRUE(has(h, high_text)) << h.text;
    EXPECT_EQ(EMBR::VideoPresetDescription(2), high_text);
}

TEST_F(DisplayTab, CustomBringsBackThePlayersCombinationClampedAndSnapped) {
    OverlayHarness h;
    EMBR::NativeSettings n = medium();
    n.resolution = 5;
    open(h, n);
    // Picking Custom while it is current changes nothing.
    const EMBR::Settings before = settings(h);
    ASSERT_TRUE(pick(h, "##preset", "Custom"));
    EXPECT_EQ(native(h).resolution, 5);
    const EMBR::Settings after = settings(h);
    // Compares the whole record byte by byte, so a change to a setting this test does not name is
    // noticed too.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    for (i32 k : kinds(h)) EXPECT_NE(k, i32(Kind::NativeSettings));

    // A remembered combination out of range.
    EMBR::Settings s = settings(h);
    s.custom_video = true;
    // 12 is beyond the highest resolution and comes back as 10; the anisotropy 5 is no step of the
    // list and comes back as 4. The frame rate 90 is in order and is taken as it is.
    s.custom_resolution = 12;
    s.custom_aniso = 5;
    s.custom_fsr = false;
    s.custom_frame_rate = 90;
    s.custom_wide_culling = false;
    s.custom_power_saving = true;
    // The current values match Medium here, so the frames drawn while opening do not store them
    // over the remembered combination. With a combination of no preset, the first frame would
    // replace the 12 and the 5.
    open(h, medium(), s);
    ASSERT_TRUE(pick(h, "##preset", "Custom"));
    n = native(h);
    EXPECT_EQ(n.resolution, 10);
    EXPECT_EQ(n.aniso, 4);
    EXPECT_FALSE(n.fsr);
    EXPECT_TRUE(n.power_saving);
    EXPECT_EQ(settings(h).frame_rate, 90);
    EXPECT_FALSE(settings(h).wide_culling);

    // Without a combination of the player's own, Custom cannot be picked.
    OverlayHarness fresh;
    open(fresh);
    ASSERT_TRUE(click(fresh, "##preset"));
    // The click opens the list; its entries can be found once a further frame has drawn them.
    fresh.frame();
    const HarnessItem* custom = fresh.find("Custom");
    ASSERT_NE(custom, nullptr);
    EXPECT_TRUE(custom->item_flags & ImGuiItemFlags_Disabled);
}

TEST_F(DisplayTab, TheDisplayRowShowsOnlyWithAChoiceAndNamesADisplayThatIsGone) {
    OverlayHarness h;
    EMBR::NativeSettings n = medium();
    // The first text is the name that gets stored, the second is what the list shows. One display
    // and no stored name leave nothing to choose, so there is no row.
    n.displays = {{"DELL U2720Q", "DELL U2720Q (2560 x 1440)"}};
    open(h, n);
    EXPECT_EQ(item(h, "##display"), nullptr);
    // A stored name that is not in the list brings the row back even with a single display, so
    // that the player can see the choice and undo it.
    n.display = "Glasses";
    open(h, n);
    ASSERT_NE(item(h, "##display"), nullptr);
    EXPECT_TRUE(has(h, "Glasses (not connected)")) << h.text;
    n.displays.push_back({"Glasses", "Glasses (1920 x 1080)"});
    open(h, n);
    EXPECT_TRUE(has(h, "Glasses (1920 x 1080)")) << h.text;
    ASSERT_TRUE(pick(h, "##display", "Automatic"));
    EXPECT_EQ(native(h).display, "");
    std::vector<i32> queued = kinds(h);
    EXPECT_NE(std::find(queued.begin(), queued.end(), i32(Kind::NativeSettings)), queued.end());
    ASSERT_TRUE(pick(h, "##display", "DELL U2720Q (2560 x 1440)"));
    // The entry picked carries the size in its label, but what is stored is the plain name, which
    // is what a later list is matched against.
    EXPECT_EQ(native(h).display, "DELL U2720Q");
}

TEST_F(DisplayTab, TheViewShapeSwitchesFollowEachOther) {
    OverlayHarness h;
    open(h);
    ASSERT_TRUE(settings(h).widescreen && settings(h).ultrawide && settings(h).fill_16_10);
    // Ultrawide and 16:10 depend on widescreen, so switching it off takes both along. In the other
    // direction 16:10 brings widescreen back with it but leaves ultrawide off.
    ASSERT_TRUE(click(h, "##widescreen"));
    EXPECT_FALSE(settings(h).widescreen);
    EXPECT_FALSE(settings(h).ultrawide);
    EXPECT_FALSE(settings(h).fill_16_10);
    ASSERT_TRUE(click(h, "##fill1610"));
    EXPECT_TRUE(settings(h).fill_16_10);
    EXPECT_TRUE(settings(h).widescreen);
    EXPECT_FALSE(settings(h).ultrawide);
    ASSERT_TRUE(click(h, "##ultrawide"));
    EXPECT_TRUE(settings(h).ultrawide);
    // 4:3 on: the three wait, dimmed.
    ASSERT_TRUE(click(h, "##aspect43"));
    EXPECT_TRUE(settings(h).aspect_4_3);
    // Draws once more, so that the flags looked at belong to a menu drawn with 4:3 already on.
    h.frame();
    for (const char* id : {"##widescreen", "##ultrawide", "##fill1610"}) {
        ASSERT_NE(item(h, id), nullptr);
        EXPECT_TRUE(item(h, id)->item_flags & ImGuiItemFlags_Disabled) << id;
    }
    // The zoom still works in 4:3. It is dimmed in 3DS mode, as the next test shows.
    EXPECT_FALSE(item(h, "##zoom")->item_flags & ImGuiItemFlags_Disabled);
}

TEST_F(DisplayTab, InThreeDsModeTheViewRowsWaitWithANotice) {
    for (const bool launcher : {false, true}) {
        OverlayHarness h;
        EMBR::Settings s = EMBR::settings_defaults();
        // The launcher has no running game to ask, so there the stored setting decides and the
        // notice points to it. In the game it is the mode flag, while the setting stays at its
        // default.
        if (launcher) {
            EMBR::LauncherSnapshot snapshot;
            snapshot.launcher_mode = true;
            h.overlay().SetLauncher(snapshot);
            s.original_3ds = true;
        } else {
            embr_3ds_mode = true;
        }
        open(h, medium(), s);
        EXPECT_TRUE(has(h, launcher ? "3DS mode is on (GAME tab)." : "In 3DS mode (GAME tab).")) << h.text;
        EXPECT_TRUE(has(h, "It shows the 3DS's 5:3 view")) << h.text;
        for (const char* id : {"##widescreen", "##ultrawide", "##fill1610", "##aspect43", "##zoom"}) {
            ASSERT_NE(item(h, id), nullptr) << id;
            EXPECT_TRUE(item(h, id)->item_flags & ImGuiItemFlags_Disabled) << id;
        }
        EXPECT_FALSE(item(h, "##fullscreen")->item_flags & ImGuiItemFlags_Disabled);
        // The in-game pass comes first; with the flag left on, the launcher pass could find the
        // rows dimmed for the wrong reason.
        embr_3ds_mode = false;
    }
}

TEST_F(DisplayTab, HdrRowsFollowTheDisplay) {
    OverlayHarness h;
    EMBR::NativeSettings n = medium();
    // 0 hides the switch, 1 shows it dimmed with the hint about Windows, and 2 makes it usable.
    // The player's own hdr setting stays on throughout, so the rows have to follow the display's
    // state as well.
    n.hdr = 0;
    open(h, n);
    EXPECT_EQ(item(h, "##hdr"), nullptr);
    n.hdr = 1;
    EMBR::Settings s = EMBR::settings_defaults();
    s.hdr = true;
    open(h, n, s);
    ASSERT_NE(show(h, "##hdr"), nullptr);
    EXPECT_TRUE(item(h, "##hdr")->item_flags & ImGuiItemFlags_Disabled);
    EXPECT_TRUE(has(h, "Turn on Use HDR in Windows' display settings first.")) << h.text;
    EXPECT_EQ(item(h, "##hdrpeak"), nullptr);  // the switch shows off
    n.hdr = 2;
    n.hdr_peak_nits = 800;
    n.hdr_white_nits = 240;
    open(h, n, s);
    ASSERT_NE(show(h, "##hdrpeak"), nullptr);
    EXPECT_NE(item(h, "##hdrpaper"), nullptr);
    EXPECT_FALSE(has(h, "Reset HDR to the defaults"));
    // The peak is now the player's, while the paper white is still unset and is drawn as the
    // display's 240 nits. One value that differs is enough to bring up the reset.
    s.hdr_peak = 1500;
    open(h, n, s);
    show(h, "##hdrpaper");
    EXPECT_TRUE(has(h, "1500 nits")) << h.text;
    EXPECT_TRUE(has(h, "240 nits")) << h.text;
    EXPECT_TRUE(has(h,
                    "The defaults: highlights at 800 nits (the display's peak, up to 1000), paper white at 240 "
                    "nits (Windows' SDR content brightness)."))
        << h.text;
    ASSERT_TRUE(press(h, "Reset HDR to the defaults"));
    // 0 is stored for "follow the display", not the 800 or 240 nits it stands for here, so another
    // display brings its own values.
    EXPECT_EQ(settings(h).hdr_peak, 0.0f);
    EXPECT_EQ(settings(h).hdr_paper, 0.0f);
}

TEST_F(DisplayTab, StereoscopicThreeDIsDimmedOnOpenGl) {
    OverlayHarness h;
    EMBR::NativeSettings n = medium();
    n.active_renderer = 2;
    open(h, n);
    const HarnessItem* stereo = show(h, "##stereo");
    ASSERT_NE(stereo, nullptr);
    EXPECT_TRUE(stereo->item_flags & ImGuiItemFlags_Disabled);
    EXPECT_TRUE(has(h, "Needs Vulkan: set Graphics API to Automatic or Vulkan, then restart.")) << h.text;
    n.active_renderer = 1;
    open(h, n);
    // Looked up again, because the item found before was drawn with OpenGL in use and carries the
    // flags of that draw.
    stereo = show(h, "##stereo");
    ASSERT_NE(stereo, nullptr);
    EXPECT_FALSE(stereo->item_flags & ImGuiItemFlags_Disabled);
    EXPECT_FALSE(has(h, "Needs Vulkan"));
    // The depth row exists only while a stereoscopic mode is chosen; it appears after the pick
    // below.
    EXPECT_EQ(item(h, "##stereodepth"), nullptr);
    ASSERT_TRUE(pick(h, "##stereo", "Side by side (full width)"));
    EXPECT_EQ(settings(h).stereo, 2);
    ASSERT_NE(show(h, "##stereodepth"), nullptr);
    EXPECT_TRUE(has(h, "100%")) << h.text;
}

TEST_F(DisplayTab, TheColourResetShowsWhileAFactorIsNotOneAndPutsAllThreeBack) {
    OverlayHarness h;
    EMBR::Settings s = EMBR::settings_defaults();
    open(h, medium(), s);
    show(h, "##saturation");
    EXPECT_FALSE(has(h, "Colors as the game draws them"));
    // As small a step as 1% has to count, so the factors are not rounded before they are compared
    // with 1.
    s.contrast = 1.01f;
    open(h, medium(), s);
    show(h, "##saturation");
    ASSERT_TRUE(has(h, "Colors as the game draws them")) << h.text;
    ASSERT_TRUE(press(h, "Colors as the game draws them"));
    const EMBR::Settings after = settings(h);
    EXPECT_EQ(after.brightness, 1.0f);
    EXPECT_EQ(after.contrast, 1.0f);
    EXPECT_EQ(after.saturation, 1.0f);
    EXPECT_EQ(embr_setting_contrast.load(), 1.0f);  // applied
    h.frame();
    EXPECT_FALSE(has(h, "Colors as the game draws them"));
}

TEST_F(DisplayTab, TheCameraZoomAppliesWithoutAPostAndWidescreenPostsOnce) {
    OverlayHarness h;
    open(h);
    ASSERT_TRUE(click(h, "##zoom"));
    // Where on the slider the click lands is not pinned; it is enough that the value has left 0.7
    // and that the live value equals the stored one.
    EXPECT_NE(settings(h).camera_zoom, 0.7f);
    EXPECT_EQ(embr_setting_camera_zoom.load(), settings(h).camera_zoom);
    EXPECT_EQ(kinds(h), std::vector<i32>{});
    // The click changes three settings, since ultrawide and 16:10 go off together with widescreen,
    // yet the host must be told once and not three times.
    ASSERT_TRUE(click(h, "##widescreen"));
    EXPECT_EQ(kinds(h), std::vector<i32>{i32(Kind::SettingsChanged)});
}

TEST_F(DisplayTab, AFrameRateChangeQueuesTheRateInTheSameFrame) {
    OverlayHarness h;
    open(h);
    ASSERT_TRUE(click(h, "##framerate"));
    h.frame();
    const HarnessItem* rate = h.find("120 FPS (experimental)");
    ASSERT_NE(rate, nullptr);
    // Pressed and released by hand in two frames, to show which of them makes the choice: after
    // the press the rate is still 60, and the release sets 120 and queues its action within the
    // same frame.
    h.overlay().PushMousePos(rate->rect.GetCenter().x, rate->rect.GetCenter().y);
    h.overlay().PushMouseButton(0, true);
    h.frame();
    EXPECT_EQ(settings(h).frame_rate, 60);
    h.overlay().PushMouseButton(0, false);
    h.frame();  // the pick
    EXPECT_EQ(settings(h).frame_rate, 120);
    EXPECT_EQ(kinds(h), std::vector<i32>{i32(Kind::FrameRate)});
}

TEST_F(DisplayTab, VsyncAndShowFpsReachTheirRecords) {
    OverlayHarness h;
    open(h);
    ASSERT_TRUE(click(h, "##vsync"));
    EXPECT_FALSE(native(h).vsync);
    // Taken directly and not through kinds(), because the record carried by the action is checked
    // too: the host gets the new V-Sync value with the action.
    const std::vector<EMBR::OverlayAction> actions = h.overlay().TakeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, Kind::NativeSettings);
    EXPECT_FALSE(actions[0].native.vsync);
    ASSERT_TRUE(click(h, "##fps"));
    EXPECT_TRUE(settings(h).show_fps);
    EXPECT_EQ(kinds(h), std::vector<i32>{});  // applied, nothing for the host
    // The switch works in reverse of the field: switching it on turns wide_culling off.
    ASSERT_TRUE(click(h, "##only3ds"));
    EXPECT_FALSE(settings(h).wide_culling);
    ASSERT_TRUE(pick(h, "##aniso", "8x"));
    EXPECT_EQ(native(h).aniso, 8);
    ASSERT_TRUE(pick(h, "##upscaling", "Linear (lighter)"));
    EXPECT_FALSE(native(h).fsr);
    ASSERT_TRUE(pick(h, "##resolution", "6x (1440p)"));
    EXPECT_EQ(native(h).resolution, 6);
}

TEST_F(DisplayTab, EscapeWhileASliderIsHeldKeepsTheMenuOpen) {
    OverlayHarness h;
    open(h);
    const HarnessItem* zoom = show(h, "##zoom");
    ASSERT_NE(zoom, nullptr);
    h.overlay().PushMousePos(zoom->rect.GetCenter().x, zoom->rect.GetCenter().y);
    h.overlay().PushMouseButton(0, true);
    h.frame();
    // The button is still down, so Escape belongs to the slider being held. Once the button is
    // released and a frame drawn, the same key closes the menu.
    h.tap(ImGuiKey_Escape);
    EXPECT_TRUE(h.overlay().visible.load());
    h.overlay().PushMouseButton(0, false);
    h.frame();
    h.tap(ImGuiKey_Escape);
    EXPECT_FALSE(h.overlay().visible.load());
}

TEST_F(DisplayTab, TheRestartLinesShowInTheGameOnceTheChoiceDiffersFromTheStart) {
    OverlayHarness h;
    EMBR::NativeSettings n = medium();
    // Both are set, because the restart line depends on the choice differing from the value at the
    // start, not on the choice itself. Equal values give the plain explanation.
    n.texture_detail = n.texture_detail_at_start = 1;
    open(h, n);
    bottom(h);
    EXPECT_TRUE(has(h, "Texture pack images are shrunk as they load")) << h.text;
    EXPECT_TRUE(has(h, "Automatic uses Vulkan where the graphics have Vulkan 1.3")) << h.text;
    ASSERT_TRUE(pick(h, "##packsize", "Half (a quarter of the memory)"));
    EXPECT_EQ(native(h).texture_detail, 2);
    bottom(h);
    EXPECT_TRUE(has(h, "Restart the game to load the packs at this size.")) << h.text;
    // Picking the size queued an action of its own; dropping it lets the restart be checked as the
    // first in the queue.
    h.overlay().TakeActions();
    ASSERT_TRUE(press(h, "Restart now##packsize"));
    EXPECT_FALSE(h.overlay().visible.load());
    std::vector<i32> queued = kinds(h);
    ASSERT_GE(queued.size(), 2u);
    // The restart is queued ahead of the save, and the menu closes at once. Both have to be there,
    // or the new size would not be among the stored settings at the next start.
    EXPECT_EQ(queued[0], i32(Kind::Restart));
    EXPECT_EQ(queued[1], i32(Kind::SaveSettings));

    // The API on OpenGL, and the launcher, which shows no restart line.
    for (const bool launcher : {false, true}) {
        OverlayHarness g;
        if (launcher) {
            EMBR::LauncherSnapshot snapshot;
            snapshot.launcher_mode = true;
            g.overlay().SetLauncher(snapshot);
        }
        // OpenGL is chosen and in use, but the game started with 0, so in the game the choice
        // counts as changed. The launcher gets the same values and has nothing running to restart,
        // so it names the API in use instead.
        n = medium();
        n.active_renderer = 2;
        n.renderer = 2;
        n.renderer_at_start = 0;
        open(g, n);
        bottom(g);

        EXPECT_EQ(has(g, "Restart the game to use it."), !launcher) << g.text;
        EXPECT_EQ(g.find("Restart now##renderer") != nullptr, !launcher);
        EXPECT_EQ(has(g, "In use: OpenGL, for graphics without Vulkan 1.3"), launcher) << g.text;
    }
}

TEST_F(DisplayTab, TheRestartPromptUnderTheListsAndAModsChangeThatShowsAtOnce) {
    OverlayHarness h;
    EMBR::ModsSnapshot copy;
    copy.mods = {{"Better Sky", "", true}};
    std::string text = h.widgets([&] { h.overlay().DrawRestartPrompt(copy, "Mods load when the game starts."); });
    EXPECT_NE(text.find("Mods load when the game starts."), std::string::npos) << text;
    // Without a needed restart the caller's text is drawn and no button is offered.
    EXPECT_EQ(h.find("Restart now"), nullptr);
    copy.restart_needed = true;
    // The prompt is drawn on its own here, not by the menu. The menu is marked visible so that the
    // check after the click can see the button close it.
    h.overlay().SetVisible(true);
    text = h.widgets([&] { h.overlay().DrawRestartPrompt(copy, "Mods load when the game starts."); });
    EXPECT_NE(text.find("Restart the game to load the changes."), std::string::npos) << text;
    const HarnessItem* button = h.find("Restart now");
    ASSERT_NE(button, nullptr);
    const ImVec2 at = button->rect.GetCenter();
    // The press and the release need a draw each, with the pointer on the button both times; the
    // click counts on the release.
    h.widgets([&] { h.overlay().DrawRestartPrompt(copy, ""); }, at, true);
    h.widgets([&] { h.overlay().DrawRestartPrompt(copy, ""); }, at, false);
    EXPECT_FALSE(h.overlay().visible.load());
    EXPECT_EQ(kinds(h), (std::vector<i32>{i32(Kind::Restart), i32(Kind::SaveSettings)}));

    // The player's change shows in the next frame, before the host has done it.
    h.overlay().SetMods(copy);
    h.overlay().SetVisible(true);
    h.frame();
    // The function changes the overlay's copy right away, while the action just queues the work
    // for the host. The action takes the mod's name from that copy, so the index has to be valid
    // in it.
    h.overlay().PostModsChange(Kind::ToggleMod, 0, [](EMBR::ModsSnapshot& m) { m.mods[0].enabled = false; });
    h.frame();
    EXPECT_FALSE(h.overlay().GetMods().mods[0].enabled);
    const std::vector<EMBR::OverlayAction> actions = h.overlay().TakeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, Kind::ToggleMod);
    EXPECT_EQ(actions[0].value, 0);
    EXPECT_EQ(actions[0].text, "Better Sky");
    // The display settings queued with the overlay's record.
    EMBR::NativeSettings n;
    n.resolution = 7;
    h.overlay().SetNativeSettings(n);
    // Setting the record queues nothing by itself, so the single action found next comes from this
    // call. It carries the whole record as it now stands and leaves the value and the text unused.
    h.overlay().PostNativeSettings();
    const std::vector<EMBR::OverlayAction> posted = h.overlay().TakeActions();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].kind, Kind::NativeSettings);
    EXPECT_EQ(posted[0].native.resolution, 7);
    EXPECT_EQ(posted[0].value, 0);
    EXPECT_EQ(posted[0].text, "");
}
