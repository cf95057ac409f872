// The mods picture and its rescan thread (the generation test, the once-a-
// second request while a tab is open, the stop), the MODS tab's lists, the
// TEXTURES tab and the tunic colour rows, on the CPU harness with the fake
// host, and once over the real mods module in a user folder of the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "content/mods.h"
#include "game/extras.h"
#include "overlay/host.h"
#include "overlay/internal.h"
#include "overlay/pages/pages.h"
#include "overlay/tests/harness.h"
#include "overlay/tests/host_fakes.h"

namespace {

using Kind = EMBR::OverlayAction::Kind;
namespace fs = std::filesystem;

// Zero-based places in the tab bar, whose order is GAME, DISPLAY, HUD, CONTROLS, MODS, TEXTURES,
// CHEATS. A tab put in front of these two moves both numbers.
constexpr i32 mods_tab = 4, textures_tab = 5;

// Each test runs against the fake host's world, which it fills before it posts or builds a
// picture. The scan state, the worn tunic and the host calls are shared by the whole process, so
// SetUp and TearDown bracket them. Tests either draw the whole menu through open, or DrawMods
// alone through draw_mods and click_in_mods.
class ModsTab : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::install();
        embr_tunic_colors.worn.store(0);
    }
    // The release comes first: a failed ASSERT leaves a test early, perhaps with the rescan thread
    // still held in a fake, and that thread has to get out before the fakes are uninstalled.
    void TearDown() override {
        fakes::release_rescans();
        embr_tunic_colors.worn.store(0);
        fakes::uninstall();
    }

    // The folder is made from the name, so entry("Sky", true) lies in "/Sky/" and is switched on.
    static ModEntry entry(const std::string& name, bool on) { return ModEntry{name, "/" + name + "/", on, false}; }

    // The menu open on a tab, drawn past its opening.
    static void open(OverlayHarness& h, i32 tab) {
        // The tab is chosen before the menu shows, so the very first frame draws it. That frame
        // starts the opening's fade at nothing; a second on the clock is well past its 0.18 s, and
        // the next frame is drawn in full. Actions posted on the way are thrown away, so a test
        // counts just its own.
        h.overlay().current_tab = tab;
        h.overlay().SetVisible(true);
        h.frame();
        h.now += 1;
        h.frame();
        h.overlay().TakeActions();
    }

    // Waits (up to a generous bound, pumping nothing) until the rescan
    // thread has a result ready.
    static bool wait_result() {
        // Polls once a millisecond for at least a minute in all. It only looks: the flag stays set
        // until overlay_pump takes or drops the result, so each wait needs a pump after it before
        // the next wait means anything.
        ModsScanState& st = mods_scan_state();
        for (int i = 0; i < 60000; i++) {
            {
                // The inner block lets the mutex go before the sleep; held through it, it would
                // keep the rescan thread from storing its result.
                std::lock_guard<std::mutex> lock(st.mutex);
                if (st.result_ready) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // True while a request waits for the rescan thread, which clears the flag when it takes the
    // request. The answer is steady only while the thread is held in a rescan.
    static bool requested() {
        ModsScanState& st = mods_scan_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        return st.request;
    }
    // Stands in for the thread while that is held, so that the next request can be told from the
    // last one.
    static void clear_request() {
        ModsScanState& st = mods_scan_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.request = false;
    }
    // Name, order and switch in one comparable string for each row: "Sky+" is on, "Sky-" is off.
    static std::vector<std::string> names(const std::vector<EMBR::ModsSnapshot::Entry>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name + (r.enabled ? "+" : "-"));
        return out;
    }
    // A part is enough because Dear ImGui builds a child window's name from its parent's name, its
    // own label and an id. The first match wins; null when no such window was made yet.
    static ImGuiWindow* window_named(const char* part) {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (std::strstr(w->Name, part)) return w;
        return nullptr;
    }
    // The MODS tab's game-mods part alone in the harness's window, with a
    // focus callback.
    static EMBR::PageRows rows_of(OverlayHarness& h, std::function<void()> focus = {}) {
        // The rows point at the harness's overlay and so must not outlive h. An empty focus leaves
        // DrawMods without a callback.
        return {&h.overlay(), nullptr, nullptr, nullptr, nullptr, 300.0f, std::move(focus), false};
    }
    static void draw_mods(OverlayHarness& h) {
        const EMBR::PageRows rows = rows_of(h);
        h.widgets([&] { EMBR::DrawMods(rows); });
    }
    // A click on the item of the last frame, over two frames of DrawMods.
    static void click_in_mods(OverlayHarness& h, const HarnessItem* item) {
        // The item points into the last frame's list, which the next frame replaces, so its centre
        // is copied before anything is drawn. A button reacts when the mouse is let go over it,
        // hence one frame pressed and one released.
        const ImVec2 at = item->rect.GetCenter();
        const EMBR::PageRows rows = rows_of(h);
        h.widgets([&] { EMBR::DrawMods(rows); }, at, true);
        h.widgets([&] { EMBR::DrawMods(rows); }, at, false);
    }
    // The tab's page scrolled to its end.
    static void bottom(OverlayHarness& h) {
        // ScrollMax comes from the content size of the frame before, and a new scroll position
        // takes effect in the next one, so a single pass may stop short of the end.
        for (int i = 0; i < 3; i++) {
            ImGuiWindow* page = window_named("/##page");
            if (!page) return;
            ImGui::SetScrollY(page, page->ScrollMax.y);
            h.frame();
        }
    }
    // The items of the last frame with this label, in drawing order.
    static std::vector<const HarnessItem*> all(const OverlayHarness& h, const std::string& label) {
        // The pointers lead into h.items: use them, or copy what is needed from them, before the
        // next frame is drawn.
        std::vector<const HarnessItem*> out;
        for (const HarnessItem& it : h.items)
            if (it.label == label) out.push_back(&it);
        return out;
    }
};

// ---- The picture and the rescan thread

TEST_F(ModsTab, TheSnapshotTakesEveryFieldFromItsSource) {
    OverlayHarness h;
    const fakes::SettingsFile file("[native]\npreload_textures = true\ndump_textures = false\n");
    fakes::world.mods = {entry("Sky", true), entry("Music", false)};
    fakes::world.packs = {entry("Pack", true)};
    // "Music" is left out on purpose: a mod the host has no summary for must come out with an
    // empty one.
    fakes::world.summaries = {{"Sky", "romfs: 3 files"}, {"Pack", "12 textures"}};
    fakes::world.dump_dir = "/dump/";
    fakes::world.dumped = 41;
    fakes::world.curl = 2;
    fakes::world.pack_kind = 1;
    fakes::world.pack_state = 3;
    fakes::world.pack_progress = 0.25f;
    fakes::world.pack_text = "The download failed.";
    EMBR::ModsSnapshot s;
    // Builds straight into s, without the overlay or the rescan thread, so each field can be held
    // against the fake it came from.
    overlay_build_mods_snapshot(s);
    EXPECT_EQ(names(s.mods), (std::vector<std::string>{"Sky+", "Music-"}));
    EXPECT_EQ(s.mods[0].summary, "romfs: 3 files");
    EXPECT_EQ(s.mods[1].summary, "");
    EXPECT_EQ(names(s.packs), (std::vector<std::string>{"Pack+"}));
    EXPECT_EQ(s.packs[0].summary, "12 textures");
    EXPECT_EQ(s.mods_folder, "/mods/game/");
    EXPECT_EQ(s.packs_folder, "/mods/textures/");
    EXPECT_TRUE(s.preload_textures);
    EXPECT_FALSE(s.dump_textures);
    EXPECT_EQ(s.dumped_count, 41u);
    EXPECT_EQ(s.dump_folder, "/dump/");
    EXPECT_EQ(s.curl_state, 2);
    EXPECT_EQ(s.hd_pack_kind, 1);
    EXPECT_EQ(s.hd_pack_state, 3);
    EXPECT_FLOAT_EQ(s.hd_pack_progress, 0.25f);
    EXPECT_EQ(s.hd_pack_text, "The download failed.");

    // No settings file: both switches off.
    const fakes::SettingsFile empty("");
    // The file is deleted while its object lives on, so the settings path leads nowhere. The same
    // s is filled again: preload_textures is still true from the first build, and the build has to
    // set it back to false.
    fs::remove(empty.path());
    overlay_build_mods_snapshot(s);
    EXPECT_FALSE(s.preload_textures);
    EXPECT_FALSE(s.dump_textures);
}

// Two conditions meet: the fingerprint of the enabled mods differs from the one at the start, and
// the overlay is not in launcher mode. "a" against "a|b" asks for a restart in the game, but not
// in the launcher.
TEST_F(ModsTab, RestartIsNeededOnlyInTheGameWhenTheEnabledSetMoved) {
    const struct {
        bool launcher;
        const char* now;
        const char* at_start;
        bool restart;
    } cases[] = {
        {false, "a|b", "a|b", false},
        {false, "a", "a|b", true},
        {true, "a", "a|b", false},
        {true, "a|b", "a|b", false},
    };
    for (const auto& c : cases) {
        OverlayHarness h;
        h.overlay().launcher_mode.store(c.launcher);
        fakes::world.fingerprint = c.now;
        fakes::world.active_fingerprint = c.at_start;
        EMBR::ModsSnapshot s;
        overlay_build_mods_snapshot(s);
        EXPECT_EQ(s.restart_needed, c.restart) << c.launcher << " " << c.now;
    }
}

// The race between a switch and a rescan that began before it. The rescan has read Sky as on; the
// player switches Sky off and the host posts that; then the old result arrives. Handing it over
// would flip the switch back on the screen, so the pump must throw it away.
TEST_F(ModsTab, AToggleDuringARescanPostsAtOnceAndTheOlderRescanIsDropped) {
    OverlayHarness h;
    fakes::world.mods = {entry("Sky", true), entry("Music", true)};
    // The overlay needs a picture before the change below, which edits mods[0] of it.
    overlay_post_mods_snapshot();
    open(h, mods_tab);
    // Held before the first pump, so the thread that pump starts cannot finish ahead of the
    // switch.
    fakes::hold_rescans();
    overlay_pump();  // the first request: the rescan takes Sky on, then waits
    ASSERT_TRUE(fakes::wait_rescans_begun(1));
    EXPECT_EQ(fakes::rescan_priority(), -1);  // a step below the game's threads

    // The function edits the overlay's own copy at once; the action with index 0 waits for the
    // next pump, where the host carries it out.
    h.overlay().PostModsChange(Kind::ToggleMod, 0, [](EMBR::ModsSnapshot& m) { m.mods[0].enabled = false; });
    overlay_pump();  // the host switches it off and posts its picture
    EXPECT_EQ(names(h.overlay().GetMods().mods), (std::vector<std::string>{"Sky-", "Music+"}));

    fakes::release_rescans();
    ASSERT_TRUE(wait_result());
    overlay_pump();
    EXPECT_EQ(names(h.overlay().GetMods().mods), (std::vector<std::string>{"Sky-", "Music+"}));
    {
        // The block ends this lock before wait_result takes the same mutex further down: a
        // std::mutex must not be locked twice by one thread.
        ModsScanState& st = mods_scan_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        EXPECT_FALSE(st.result_ready);
    }

    // A rescan asked for after the post is current: its picture is handed
    // over, moved out of the state.
    fakes::world.mods.push_back(entry("Made by hand", false));
    // Requests come at most once a second while the tab stays open, so without this step the pump
    // would ask for nothing and the wait below would run out.
    h.now += 1.0;
    overlay_pump();
    ASSERT_TRUE(wait_result());
    overlay_pump();
    EXPECT_EQ(names(h.overlay().GetMods().mods), (std::vector<std::string>{"Sky-", "Music+", "Made by hand-"}));
    ModsScanState& st = mods_scan_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    EXPECT_TRUE(st.result.mods.empty());
}

// The timetable, counted from the first request: nothing at 0 and 0.5 s, a request at 1.0 s,
// nothing at 1.1 s on another tab, and a request at 1.2 s because a tab with lists was opened
// again. The clock is the harness's, so no real time passes.
TEST_F(ModsTab, ARequestOnOpeningThenOnceASecondAndNoneWhileClosed) {
    OverlayHarness h;
    fakes::world.mods = {entry("Sky", true)};
    fakes::hold_rescans();  // the thread stays in its first rescan: requests stay set
    h.overlay().current_tab = mods_tab;
    h.overlay().SetVisible(true);
    overlay_pump();  // the tab was not drawn yet
    EXPECT_EQ(fakes::rescans_begun(), 0);
    EXPECT_FALSE(requested());
    h.frame();
    overlay_pump();
    ASSERT_TRUE(fakes::wait_rescans_begun(1));
    EXPECT_FALSE(requested());  // taken by the thread

    h.frame();
    overlay_pump();
    // Two half seconds: the first falls short of the interval, the second completes it.
    h.now += 0.5;
    h.frame();
    overlay_pump();
    EXPECT_FALSE(requested());
    h.now += 0.5;
    h.frame();
    overlay_pump();
    EXPECT_TRUE(requested());
    clear_request();

    // Closed: none; the first pass after opening again asks at once, even
    // within the second of the last request.
    h.overlay().current_tab = 0;
    h.frame();
    h.now += 0.1;
    overlay_pump();
    EXPECT_FALSE(requested());
    // TEXTURES counts as much as MODS: either tab asks for a rescan when it opens.
    h.overlay().current_tab = textures_tab;
    h.frame();
    h.now += 0.1;
    overlay_pump();
    EXPECT_TRUE(requested());
    clear_request();
    h.overlay().current_tab = 0;
    h.frame();
    // Six seconds go by on another tab. Time alone must not raise a request, however long ago the
    // last one was.
    for (int i = 0; i < 3; i++) {
        h.now += 2.0;
        overlay_pump();
    }
    EXPECT_FALSE(requested());
    // The menu hidden: not drawn, no request.
    h.overlay().SetVisible(false);
    h.frame();
    h.now += 5.0;
    overlay_pump();
    EXPECT_FALSE(requested());
    // Let go here, while h still exists; TearDown would do it only after h is destroyed.
    fakes::release_rescans();
}

// overlay_shutdown in three states: with no thread ever started, with requests still coming after
// the stop, and with a thread that has run and a request just made. The thread is started by the
// first request, not by the harness.
TEST_F(ModsTab, ShutdownJoinsNothingBeforeARescanAndTheThreadAfterOne) {
    OverlayHarness h;
    overlay_shutdown();
    {
        ModsScanState& st = mods_scan_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        EXPECT_FALSE(st.thread.joinable());
    }
    // Once stopped, no request starts a thread.
    open(h, mods_tab);
    overlay_pump();
    {
        ModsScanState& st = mods_scan_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        EXPECT_FALSE(st.thread.joinable());
        EXPECT_FALSE(st.request);
    }

    // The stop lasts until it is reset, so this is needed before a pump may start a thread again.
    overlay_mods_scan_reset_for_test();
    h.now += 1.0;
    h.frame();
    overlay_pump();
    ASSERT_TRUE(wait_result());
    {
        ModsScanState& st = mods_scan_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        // A std::thread stays joinable until it is joined, even when its function has returned.
        // This shows that the shutdown below has a thread to join.
        EXPECT_TRUE(st.thread.joinable());
    }
    // A request left waiting: the stop wins over it.
    h.now += 1.0;
    // Shutdown follows the pump directly, so the request may not have been taken yet. The test
    // would hang here if the thread could not be stopped.
    overlay_pump();
    overlay_shutdown();
    ModsScanState& st = mods_scan_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    EXPECT_FALSE(st.thread.joinable());
}

// The whole way with real folders: a directory appears on disk, nobody tells the overlay, and the
// next timed rescan finds it. Only the mods functions are real; the other host calls stay idle.
TEST_F(ModsTab, APackFolderMadeByHandShowsInTheTexturesTabWithinASecond) {
    const fakes::SettingsFile file("");
    const fs::path user = file.path().parent_path() / "user";
    fs::create_directories(user);
    mods_set_paths(user.c_str(), file.path().c_str(), "");
    // Starting from the idle table gives every call a harmless answer; the six set below go to the
    // real module.
    OverlayHostCalls calls = overlay_host_calls_idle();
    calls.mods_list_game_mods = mods_list_game_mods;
    calls.mods_list_texture_packs = mods_list_texture_packs;
    calls.mods_game_dir = mods_game_dir;
    calls.mods_textures_dir = mods_textures_dir;
    calls.mods_pack_summary = mods_pack_summary;
    calls.mods_mod_summary = mods_mod_summary;
    overlay_set_host_calls(calls);
    {
        OverlayHarness h;
        overlay_post_mods_snapshot();
        open(h, textures_tab);
        EXPECT_TRUE(h.drew("No texture packs yet.")) << h.text;
        overlay_pump();
        // The first result is waited for and pumped away before the folder is made. Otherwise the
        // second wait could return at once on a result that does not know the folder.
        ASSERT_TRUE(wait_result());
        overlay_pump();

        fs::create_directories(fs::path(mods_textures_dir()) / "Hand Made");
        h.now += 1.0;
        h.frame();
        overlay_pump();  // the second request, a second after the first
        ASSERT_TRUE(wait_result());
        overlay_pump();
        h.frame();
        EXPECT_NE(h.find("Hand Made"), nullptr);
        EXPECT_FALSE(h.drew("No texture packs yet."));
    }
    // The module's paths belong to the process and point into this test's folder, so they are
    // cleared for the tests after it. The block above has ended the harness by then.
    mods_set_paths("", nullptr, nullptr);
}

// ---- The lists

TEST_F(ModsTab, AToggleShowsInTheNextFrameUntilTheHostsPictureReplacesIt) {
    // No pump runs in this test, so the posted actions never reach the host: the fake world keeps
    // Sky on and first, and any change seen comes from the overlay's own copy.
    OverlayHarness h;
    fakes::world.mods = {entry("Sky", true), entry("Music", true)};
    overlay_post_mods_snapshot();
    draw_mods(h);
    ASSERT_NE(h.find("Sky"), nullptr);
    click_in_mods(h, h.find("Sky"));
    EXPECT_EQ(names(h.overlay().GetMods().mods), (std::vector<std::string>{"Sky-", "Music+"}));
    const std::vector<EMBR::OverlayAction> a = h.overlay().TakeActions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, Kind::ToggleMod);
    EXPECT_EQ(a[0].value, 0);
    EXPECT_EQ(a[0].text, "Sky");
    // The host stored something else: its picture is what shows.
    overlay_post_mods_snapshot();
    EXPECT_EQ(names(h.overlay().GetMods().mods), (std::vector<std::string>{"Sky+", "Music+"}));

    // The arrows swap the rows at once and post with the row's index.
    draw_mods(h);
    const std::vector<const HarnessItem*> downs = all(h, "##down");
    // Every row has its own pair of arrows under the same label, so the place in this list is the
    // row's index.
    ASSERT_EQ(downs.size(), 2u);
    click_in_mods(h, downs[0]);
    EXPECT_EQ(names(h.overlay().GetMods().mods), (std::vector<std::string>{"Music+", "Sky+"}));
    const std::vector<EMBR::OverlayAction> b = h.overlay().TakeActions();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].kind, Kind::ModDown);
    // The action describes the row as it was when clicked: index 0 and "Sky", though Sky is
    // already at index 1 in the overlay's copy.
    EXPECT_EQ(b[0].value, 0);
    EXPECT_EQ(b[0].text, "Sky");
}

// One mod is the edge case: its row is first and last, so both arrows are disabled. Disabled
// arrows are still drawn, which is why there are n of each.
TEST_F(ModsTab, TheFirstUpArrowAndTheLastDownArrowAreDisabled) {
    for (const size_t n : {size_t(1), size_t(2), size_t(3)}) {
        OverlayHarness h;
        fakes::world.mods.clear();
        for (size_t i = 0; i < n; i++) fakes::world.mods.push_back(entry("Mod " + std::to_string(i), true));
        overlay_post_mods_snapshot();
        draw_mods(h);
        const std::vector<const HarnessItem*> ups = all(h, "##up"), downs = all(h, "##down");
        ASSERT_EQ(ups.size(), n);
        ASSERT_EQ(downs.size(), n);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ((ups[i]->item_flags & ImGuiItemFlags_Disabled) != 0, i == 0) << n << " " << i;
            EXPECT_EQ((downs[i]->item_flags & ImGuiItemFlags_Disabled) != 0, i == n - 1) << n << " " << i;
        }
    }
}

// Sky carries the summary and Music has none, so Music is the measure: how far down it starts
// shows Sky's height, and its arrows show where arrows belong.
TEST_F(ModsTab, ALongSummaryGoesUnderTheSwitchAndAShortOneStaysOnItsLine) {
    const std::string long_summary(
        "romfs with many files and a code patch and an exheader and more words than the line can take, "
        "and more again");
    const struct {
        std::string summary;
        bool below;
    } cases[] = {{"3 files", false}, {long_summary, true}};
    for (const auto& c : cases) {
        OverlayHarness h;
        fakes::world.mods = {entry("Sky", true), entry("Music", true)};
        fakes::world.summaries = {{"Sky", c.summary}};
        overlay_post_mods_snapshot();
        draw_mods(h);
        const HarnessItem* first = h.find("Sky");
        const HarnessItem* second = h.find("Music");
        ASSERT_TRUE(first && second);
        // From the top of one switch to the top of the next, which is the full height of Sky's
        // row: one line with "3 files", more than one and a half with the long text.
        const f32 step = second->rect.Min.y - first->rect.Min.y;
        const f32 line = ImGui::GetFrameHeightWithSpacing();
        if (c.below)
            EXPECT_GT(step, 1.5f * line);
        else
            EXPECT_NEAR(step, line, 1.0f);
        // The arrows keep their place left of the right edge either way.
        const std::vector<const HarnessItem*> ups = all(h, "##up");
        ASSERT_EQ(ups.size(), 2u);
        EXPECT_NEAR(ups[0]->rect.Min.x, ups[1]->rect.Min.x, 0.5f);
        EXPECT_NEAR(ups[0]->rect.Min.y, first->rect.Min.y, 1.0f);
        ImGuiWindow* list = window_named("/##mods");
        ASSERT_NE(list, nullptr);
        // Half a pixel is left for rounding; beyond that a long summary would have pushed the
        // arrows out of the list.
        EXPECT_LE(ups[1]->rect.Max.x, list->InnerRect.Max.x + 0.5f);
    }
}

TEST_F(ModsTab, AnEmptyListSaysWhereModsGoAndTheFolderButtonHasTheFocus) {
    OverlayHarness h;
    overlay_post_mods_snapshot();
    std::string text;
    {
        const EMBR::PageRows rows = rows_of(h);
        text = h.widgets([&] { EMBR::DrawMods(rows); });
        h.widgets([&] { EMBR::DrawMods(rows); });  // the region's content size is the last frame's
    }
    EXPECT_NE(text.find("No mods yet. Put each mod in its own folder in /mods/game/"), std::string::npos) << text;
    // Inside the list's region, above the folder button.
    ImGuiWindow* list = window_named("/##mods");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(h.find("Open the mods folder"), nullptr);
    EXPECT_LE(list->Rect().Max.y, h.find("Open the mods folder")->rect.Min.y);
    // At least one line of content means the message was drawn inside the list's region and not in
    // the window around it.
    EXPECT_GE(list->ContentSize.y, ImGui::GetTextLineHeight());
    click_in_mods(h, h.find("Open the mods folder"));
    const std::vector<EMBR::OverlayAction> a = h.overlay().TakeActions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, Kind::OpenModsFolder);

    // The focus callback comes right after the folder button.
    ImGuiID focused = 0;
    // The callback notes the id of the item submitted last, so after a draw focused tells which
    // widget DrawMods called it behind.
    EMBR::PageRows rows{&h.overlay(),
                        nullptr,
                        nullptr,
                        nullptr,
                        nullptr,
                        300.0f,
                        [&] { focused = ImGui::GetCurrentContext()->LastItemData.ID; },
                        false};
    h.widgets([&] { EMBR::DrawMods(rows); });
    const HarnessItem* button = h.find("Open the mods folder");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(focused, button->id);
    // With rows it is the first switch.
    fakes::world.mods = {entry("Sky", true)};
    overlay_post_mods_snapshot();
    h.widgets([&] { EMBR::DrawMods(rows); });
    EXPECT_EQ(focused, h.find("Sky")->id);
}

// Eight mods are more than the space can show. The list must stay between two and three lines
// high, and the page as a whole takes up the rest by scrolling.
TEST_F(ModsTab, WithLittleHeightTheListKeepsTwoLinesAndTheWindowScrolls) {
    OverlayHarness h;
    for (int i = 0; i < 8; i++) fakes::world.mods.push_back(entry("Mod " + std::to_string(i), true));
    overlay_post_mods_snapshot();
    open(h, mods_tab);  // the tunic rows above leave the list little room
    ImGuiWindow* list = window_named("/##mods");
    ImGuiWindow* page = window_named("/##page");
    ASSERT_TRUE(list && page);
    EXPECT_GE(list->Size.y, 2.0f * ImGui::GetFrameHeightWithSpacing() - 1.0f);
    EXPECT_LT(list->Size.y, 3.0f * ImGui::GetFrameHeightWithSpacing());
    EXPECT_GT(page->ScrollMax.y, 0.0f);
}

// ---- TEXTURES

TEST_F(ModsTab, BeforeTheHostsFirstPictureNoOfferShowsAndTheListIsTaller) {
    OverlayHarness h;
    fakes::world.pack_kind = 0;
    open(h, textures_tab);
    EXPECT_EQ(h.find("Download 4K (526 MB)"), nullptr);
    EXPECT_EQ(h.find("Get the 4K one (browser)"), nullptr);
    EXPECT_FALSE(h.drew("EMBR 4K by")) << h.text;
    ImGuiWindow* list = window_named("/##packs");
    ASSERT_NE(list, nullptr);
    // Kept as a number because the window's size changes when the offer appears.
    const f32 without = list->Size.y;

    fakes::world.curl = 1;
    overlay_post_mods_snapshot();
    // Two frames, as sizes that depend on the content settle a frame late.
    h.frame();
    h.frame();
    EXPECT_NE(h.find("Download 4K (526 MB)"), nullptr);
    EXPECT_NE(h.find("Download 1080p (192 MB)"), nullptr);
    EXPECT_TRUE(h.drew("EMBR 4K by")) << h.text;
    const f32 with = window_named("/##packs")->Size.y;
    const EMBR::ModsSnapshot copy = h.overlay().GetMods();
    // The offer is a row of buttons, the pack line wrapped to the list's width, and the spacing
    // after it. The tolerance stays under one text line, so a line too many or too few is caught.
    EXPECT_NEAR(without - with,
                ImGui::GetFrameHeightWithSpacing() +
                    ImGui::CalcTextSize(EMBR::TexturePackLine(copy).c_str(), nullptr, false, list->ContentSize.x).y +
                    ImGui::GetStyle().ItemSpacing.y,
                0.6f * ImGui::GetTextLineHeight());
    ASSERT_TRUE(h.click("Download 1080p (192 MB)"));
    const std::vector<EMBR::OverlayAction> a = h.overlay().TakeActions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, Kind::HdPackDownload);
    // The value is the pack's kind, as in the pack line's cases: 2 is the 1080p download. Cancel
    // posts 0.
    EXPECT_EQ(a[0].value, 2);
}

// The order the cases pin down: states 2 and 3 show the host's text whatever else holds; then curl
// state 2 gives the unpacking advice, even with a pack installed; then the installed kind is
// named; the offer comes last. State 1, a running download, does not change the line.
TEST_F(ModsTab, ThePackLineFollowsItsOrderOfPrecedence) {
    const char* unpack =
        "Unpack its user/load/textures/00040000000B7D00 folder into the texture packs folder, as a folder of its own.";
    const struct {
        i32 curl, state, kind;
        std::string line;
    } cases[] = {
        {2, 0, 0, unpack},
        {2, 0, 1, unpack},
        {2, 2, 1, "Installed."},
        {1, 3, 2, "Installed."},
        {1, 2, 0, "Installed."},
        {1, 0, 1, "EMBR 4K is in the list above: its 4K download."},
        {1, 0, 2, "EMBR 4K is in the list above: its 1080p download."},
        {1, 1, 2, "EMBR 4K is in the list above: its 1080p download."},
    };
    for (const auto& c : cases) {
        EMBR::ModsSnapshot s;
        s.curl_state = c.curl;
        s.hd_pack_state = c.state;
        s.hd_pack_kind = c.kind;
        // Set in every case, so the cases with states 0 and 1 also show that the text is ignored
        // there.
        s.hd_pack_text = "Installed.";
        EXPECT_EQ(EMBR::TexturePackLine(s), c.line) << c.curl << " " << c.state << " " << c.kind;
    }
    // None installed: the offer names the pack and who the downloads are for.
    EMBR::ModsSnapshot s;
    s.curl_state = 1;
    const std::string offer = EMBR::TexturePackLine(s);
    EXPECT_NE(offer.find("EMBR 4K"), std::string::npos);
    EXPECT_NE(offer.find("Steam Deck"), std::string::npos);

    // Without curl the buttons open the browser, and the line shows.
    OverlayHarness h;
    fakes::world.curl = 2;
    overlay_post_mods_snapshot();
    open(h, textures_tab);
    EXPECT_NE(h.find("Get the 4K one (browser)"), nullptr);
    EXPECT_NE(h.find("Get the 1080p one (browser)"), nullptr);
    EXPECT_EQ(h.find("Download 4K (526 MB)"), nullptr);
    EXPECT_TRUE(h.drew(unpack)) << h.text;
    // While downloading: the bar and its cancel.
    fakes::world.curl = 1;
    fakes::world.pack_state = 1;
    fakes::world.pack_text = "Downloading 12 %";
    fakes::world.pack_progress = 0.12f;
    overlay_post_mods_snapshot();
    h.frame();
    EXPECT_EQ(h.find("Download 4K (526 MB)"), nullptr);
    ASSERT_TRUE(h.click("Cancel##pack_download"));
    const std::vector<EMBR::OverlayAction> a = h.overlay().TakeActions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, Kind::HdPackDownload);
    EXPECT_EQ(a[0].value, 0);
}

// Dumping is on and 17 textures are counted in both cases, so the folder alone decides whether the
// line and its button appear.
TEST_F(ModsTab, TheDumpLineNeedsTheDumpFolderAndTheSwitchesPostAndShowAtOnce) {
    const fakes::SettingsFile file("[native]\ndump_textures = true\n");
    fakes::world.dumped = 17;
    const struct {
        std::string folder;
        bool line;
    } cases[] = {{"", false}, {"/dump/textures/", true}};
    for (const auto& c : cases) {
        OverlayHarness h;
        fakes::world.dump_dir = c.folder;
        overlay_post_mods_snapshot();
        open(h, textures_tab);
        bottom(h);
        EXPECT_EQ(h.drew("17 textures dumped so far, as the game draws them."), c.line) << h.text;
        EXPECT_EQ(h.find("Open the dumped textures folder") != nullptr, c.line);
    }

    OverlayHarness h;
    overlay_post_mods_snapshot();
    open(h, textures_tab);
    // The file leaves preloading out and turns dumping on, so the first click switches on and the
    // second off. Each action carries the new state, 1 and then 0.
    ASSERT_TRUE(h.click("##preload"));
    EXPECT_TRUE(h.overlay().GetMods().preload_textures);
    ASSERT_TRUE(h.click("##dump"));
    EXPECT_FALSE(h.overlay().GetMods().dump_textures);
    const std::vector<EMBR::OverlayAction> a = h.overlay().TakeActions();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kind, Kind::PreloadTextures);
    EXPECT_EQ(a[0].value, 1);
    EXPECT_EQ(a[1].kind, Kind::DumpTextures);
    EXPECT_EQ(a[1].value, 0);
    h.frame();
    EXPECT_FALSE(h.drew("17 textures dumped so far"));
}

// ---- The tunic rows

TEST_F(ModsTab, ARandomTunicIsNeverItsOwnColourAndKeepsItUntilTheChoiceChanges) {
    // Bit 24 marks a colour as set, above the 24 bits of RGB. It keeps a chosen black apart from
    // 0, which means the game's own colours.
    const u32 green = 0x1000000u | settings_named_colour(1);
    // A single draw could miss the tunic's own colour by luck, so 24 harnesses with different
    // calendar times draw one each.
    for (i64 seed = 0; seed < 24; seed++) {
        OverlayHarness h;
        h.calendar = 1700000000 + seed * 7919;
        EMBR::Settings s = EMBR::settings_defaults();
        // Index 13 is Random and 14 is Custom; the second number is the RGB value that Custom
        // uses.
        s.tunic_green = {13, 0};
        u32 first[6];
        EMBR::TunicRowColours(s, first);
        EXPECT_NE(first[0], green);
        EXPECT_NE(first[0] & 0x1000000u, 0u);
        for (int frame = 0; frame < 5; frame++) {
            u32 again[6];
            EMBR::TunicRowColours(s, again);
            EXPECT_EQ(again[0], first[0]);
        }
        // ApplySettings gets the same pick.
        EMBR::ApplySettings(s);
        // The colours shown in the rows and those applied come from separate calls, so both must
        // use the remembered pick; a fresh draw in either would make them disagree.
        EXPECT_EQ(embr_tunic_colors.tunic[0].load(), first[0]);
        s.tunic_green = {4, 0};
        u32 named[6];
        EMBR::TunicRowColours(s, named);
        EXPECT_EQ(named[0], 0x1000000u | settings_named_colour(4));
    }
}

// The six values are the green, blue and red tunic, then their caps in the same order. A cap of -1
// copies its tunic, so c[3] must equal even a random c[0]; a cap of 0 stays 0. Custom 0x123456
// becomes 0x1123456 with the set bit.
TEST_F(ModsTab, CapsFollowTheirTunicOrKeepTheGamesColours) {
    OverlayHarness h;
    EMBR::Settings s = EMBR::settings_defaults();
    s.tunic_green = {13, 0};
    s.cap_green = {-1, 0};
    s.tunic_blue = {5, 0};
    s.cap_blue = {-1, 0};
    s.tunic_red = {14, 0x123456};
    s.cap_red = {0, 0};
    u32 c[6];
    EMBR::TunicRowColours(s, c);
    EXPECT_EQ(c[3], c[0]);
    EXPECT_NE(c[3], 0u);
    EXPECT_EQ(c[4], 0x1000000u | settings_named_colour(5));
    EXPECT_EQ(c[2], 0x1123456u);
    EXPECT_EQ(c[5], 0u);
}

TEST_F(ModsTab, TheWornMarkFollowsTheBodySheetTheGameShowed) {
    OverlayHarness h;
    open(h, mods_tab);
    EXPECT_TRUE(h.drew("TAVIAN'S TUNICS")) << h.text;
    EXPECT_TRUE(h.drew("Green tunic") && h.drew("Blue tunic") && h.drew("Red tunic"));
    EXPECT_FALSE(h.drew("(worn)"));
    // The same first value is passed both times, so only the height differs: 128 is ignored, 256
    // marks the blue tunic.
    embr_tunic_note_worn(8 | 2, 128);  // not the body sheet's height
    h.frame();
    EXPECT_FALSE(h.drew("(worn)"));
    embr_tunic_note_worn(8 | 2, 256);
    h.frame();
    EXPECT_TRUE(h.drew("Blue tunic (worn)")) << h.text;
    EXPECT_FALSE(h.drew("Green tunic (worn)"));
    EXPECT_FALSE(h.drew("Red tunic (worn)"));
}

// Switching from Random to Custom must not make the colour jump: the custom value starts as the
// one already worn.
TEST_F(ModsTab, CustomOnARandomTunicStartsFromTheColourRandomDrew) {
    OverlayHarness h;
    EMBR::Settings s = EMBR::settings_defaults();
    s.tunic_green = {13, 0};
    h.overlay().SetSettings(s);
    open(h, mods_tab);
    const u32 drawn = embr_tunic_colors.tunic[0].load();
    ASSERT_NE(drawn, 0u);
    // The first row's combo (it gives no label) opens.
    ImGuiWindow* page = window_named("/##page");
    ASSERT_NE(page, nullptr);
    const int row_id = 0;
    // Builds the id as Dear ImGui does for a label under a pushed integer: the row's index is
    // hashed with the page's id, and the label with the result. The index must be an int, since
    // its bytes are hashed.
    const HarnessItem* combo = h.find(ImHashStr("##color", 0, ImHashData(&row_id, sizeof row_id, page->ID)));
    ASSERT_NE(combo, nullptr);
    const ImVec2 c = combo->rect.GetCenter();
    h.overlay().PushMousePos(c.x, c.y);
    h.overlay().PushMouseButton(0, true);
    h.frame();
    h.overlay().PushMouseButton(0, false);
    h.frame();
    h.frame();  // the list sizes itself in its first frame
    std::vector<const HarnessItem*> picks = all(h, "##pick");
    ASSERT_EQ(picks.size(), 15u);  // Default to Custom
    // The last of the 15 entries, index 14, is Custom. Its centre is copied because the next frame
    // replaces the items.
    const ImVec2 at = picks[14]->rect.GetCenter();
    h.overlay().PushMousePos(at.x, at.y);
    h.overlay().PushMouseButton(0, true);
    h.frame();
    h.overlay().PushMouseButton(0, false);
    h.frame();
    const EMBR::Settings after = h.overlay().GetSettings();
    EXPECT_EQ(after.tunic_green.index, 14);
    // The settings keep plain RGB, so the set bit is masked off; the applied colour in the next
    // check still has it.
    EXPECT_EQ(u32(after.tunic_green.rgb), drawn & 0xFFFFFFu);
    EXPECT_EQ(embr_tunic_colors.tunic[0].load(), drawn);
}

}  // namespace

namespace {

// Guards the key count that the game test relies on when it presses Down six times blindly: five
// presses walk the colour rows from the first to the sixth, and the sixth press enters the list. A
// row added above the mods changes the count in both tests.
TEST_F(ModsTab, TheKeyboardWalksFromTheTunicRowsToTheFirstModsSwitch) {
    // The window the game tests play in: six colour rows, then the list.
    OverlayHarness h;
    // Set before the first frame, so the layout never sees another size.
    h.width = 853;
    h.height = 480;
    fakes::world.mods = {entry("Alpha", true), entry("Beta", true)};
    overlay_post_mods_snapshot();
    open(h, mods_tab);
    for (int i = 0; i < 6; i++) h.tap(ImGuiKey_DownArrow);
    const HarnessItem* alpha = h.find("Alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext()->NavId, alpha->id);
    h.tap(ImGuiKey_Space);
    const std::vector<EMBR::OverlayAction> a = h.overlay().TakeActions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, Kind::ToggleMod);
    EXPECT_EQ(a[0].text, "Alpha");
    // The switch shows as off though no pump ran: the overlay's own copy was changed along with
    // the post.
    EXPECT_FALSE(h.overlay().GetMods().mods[0].enabled);
}

}  // namespace
