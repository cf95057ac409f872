// The menu window on the CPU harness: the tab keys and the tab count, the
// fall-back of a tab out of range, the tab bar's shrink rule, the opening's
// fade with the veil, the close keys in the game and in the launcher, and
// what the tabs post.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "game/extras/buttons.h"
#include "overlay/tests/harness.h"
#include "overlay/widgets.h"

namespace {

class Menu : public ::testing::Test {
protected:
    void SetUp() override { embr_buttons_reset_for_test(); }

    // The harness with the menu open and drawn once.
    static void open(OverlayHarness& h) {
        h.overlay().SetVisible(true);
        h.frame();
    }

    // The tab bar's buttons: "##tab" under each tab's index in the window.
    static std::vector<const HarnessItem*> tabs(const OverlayHarness& h) {
        std::vector<const HarnessItem*> out;
        ImGuiWindow* w = window();
        if (!w) return out;
        for (int i = 0; i < 8; i++) {
            const ImGuiID id = ImHashStr("##tab", 0, ImHashData(&i, sizeof i, w->ID));
            for (const HarnessItem& item : h.items)
                if (item.id == id) out.push_back(&item);
        }
        return out;
    }

    // A click on tab i.
    static void click_tab(OverlayHarness& h, size_t i) {
        const ImVec2 c = tabs(h).at(i)->rect.GetCenter();
        h.overlay().PushMousePos(c.x, c.y);
        h.overlay().PushMouseButton(0, true);
        h.frame();
        h.overlay().PushMouseButton(0, false);
        h.frame();
    }

    static ImGuiWindow* window() { return ImGui::FindWindowByName("Tidewell##settings"); }
};

}  // namespace

TEST_F(Menu, TheTabKeysGoRoundTheSevenTabs) {
    OverlayHarness h;
    open(h);
    EXPECT_EQ(tabs(h).size(), 7u);  // no snapshot: no REPORT tab
    const struct {
        ImGuiKey key;
        i32 from, to;
    } cases[] = {{ImGuiKey_GamepadL1, 0, 6}, {ImGuiKey_PageUp, 0, 6}, {ImGuiKey_GamepadR1, 6, 0},
                 {ImGuiKey_PageDown, 1, 2},  {ImGuiKey_PageUp, 1, 0}, {ImGuiKey_GamepadR1, 3, 4}};
    for (const auto& c : cases) {
        h.overlay().current_tab = c.from;
        h.frame();
        h.tap(c.key);
        EXPECT_EQ(h.overlay().current_tab, c.to) << ImGui::GetKeyName(c.key) << " from " << c.from;
        EXPECT_EQ(h.overlay().requested_tab, -1);
    }
    // Both in one frame: the second test wins.
    h.overlay().current_tab = 2;
    h.frame();
    h.overlay().PushKey(ImGuiKey_PageUp, true);
    h.overlay().PushKey(ImGuiKey_PageDown, true);
    h.frame();
    EXPECT_EQ(h.overlay().current_tab, 3);
}

TEST_F(Menu, ATabOutOfRangeFallsBackToGameAndReportMakesEight) {
    OverlayHarness h;
    open(h);
    h.overlay().current_tab = 7;
    h.frame();
    EXPECT_EQ(h.overlay().current_tab, 0);
    EMBR::LauncherSnapshot snapshot;
    snapshot.report_tab = true;
    h.overlay().SetLauncher(snapshot);
    h.frame();
    EXPECT_EQ(tabs(h).size(), 8u);
    h.tap(ImGuiKey_GamepadL1);
    EXPECT_EQ(h.overlay().current_tab, 7);
    // Arriving on REPORT asks for the session list once.
    std::vector<EMBR::OverlayAction> actions = h.overlay().TakeActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, EMBR::OverlayAction::Kind::RefreshSessions);
    EXPECT_TRUE(h.overlay().report_sessions_empty);
    h.frame();
    EXPECT_TRUE(h.overlay().TakeActions().empty());
    // A click on a tab makes it current.
    click_tab(h, 2);
    EXPECT_EQ(h.overlay().current_tab, 2);
}

TEST_F(Menu, ANarrowWindowShrinksTheTabLabelsToNoLessThanSixTenths) {
    for (const f32 padding : {0.0f, 100.0f, 300.0f}) {
        OverlayHarness h;
        // A wide padding leaves the tab bar a narrow content region.
        ImGui::GetStyle().WindowPadding.x = padding;
        open(h);
        ImGuiWindow* w = window();
        ASSERT_NE(w, nullptr);
        const f32 s = w->Size.x / 780.0f;
        const f32 A = w->ContentRegionRect.GetWidth();
        const std::vector<const HarnessItem*> bar = tabs(h);
        ASSERT_EQ(bar.size(), 7u);
        static const char* const labels[7] = {"GAME", "DISPLAY", "HUD", "CONTROLS", "MODS", "TEXTURES", "CHEATS"};
        f32 widths[7], S = 0;
        for (int i = 0; i < 7; i++)
            S += widths[i] = EMBR::SpacedTextWidth(EMBR::title_font, 17 * s, labels[i], 2.5f * s);
        const f32 room = A - 28 * s * 7;
        const f32 k = S > room ? std::max(0.6f, room / S) : 1.0f;
        const f32 q = std::max((A - k * S) / 7, 28 * s);
        for (int i = 0; i < 7; i++) {
            EXPECT_NEAR(bar[i]->rect.GetWidth(), q + k * widths[i], 0.5f) << padding << " " << labels[i];
            if (i) {
                EXPECT_NEAR(bar[i]->rect.Min.x, bar[i - 1]->rect.Max.x, 0.05f);
            }
        }
        if (padding == 300.0f) {
            EXPECT_EQ(k, 0.6f);
            // Even shrunk they do not fit: the tabs run past the content edge.
            EXPECT_GT(bar[6]->rect.Max.x, w->ContentRegionRect.Max.x);
        }
        if (padding == 100.0f) {
            EXPECT_GT(k, 0.6f);
            EXPECT_LT(k, 1.0f);
        }
    }
}

TEST_F(Menu, OpeningFadesInWithTheVeilOverAFifthOfASecond) {
    OverlayHarness h;
    open(h);
    EXPECT_EQ(h.vertex_alpha(12, 6, 2), -1);  // alpha 0: nothing drawn
    ImGuiWindow* w = window();
    ASSERT_NE(w, nullptr);
    const f32 s = w->Size.x / 780.0f;
    const f32 rest_y = h.height * 0.5f - 350.0f * s;
    EXPECT_NEAR(w->Pos.y, rest_y + 16.0f * s, 1.0f);  // whole pixels
    const struct {
        f64 t;
        int veil;
        f32 e;
    } steps[] = {{0.045, int(0.15625f * 120), 0.15625f},
                 {0.09, 60, 0.5f},
                 {0.135, int(0.84375f * 120), 0.84375f},
                 {0.18, 120, 1.0f},
                 {1.0, 120, 1.0f}};
    const f64 start = h.now;
    for (const auto& step : steps) {
        h.now = start + step.t;
        h.frame();
        EXPECT_NEAR(h.vertex_alpha(12, 6, 2), step.veil, 1) << step.t;
        EXPECT_NEAR(w->Pos.y, rest_y + 16.0f * s * (1.0f - step.e), 1.0f) << step.t;
        // The frame's gold border fades in with it.
        EXPECT_EQ(h.vertex_alpha(238, 198, 96) >= 0, true);
    }
    // Closing and opening again starts the fade over.
    h.tap(ImGuiKey_Escape);
    EXPECT_FALSE(h.overlay().visible.load());
    open(h);
    EXPECT_EQ(h.vertex_alpha(12, 6, 2), -1);
    h.now += 0.09;
    h.frame();
    EXPECT_NEAR(h.vertex_alpha(12, 6, 2), 60, 1);
}

TEST_F(Menu, TheCloseKeysHideTheMenuAndSaveTheSettings) {
    for (const ImGuiKey key :
         {ImGuiKey_Escape, ImGuiKey_GamepadBack, ImGuiKey_GamepadStart, bridge_pad_key(ImGuiKey_GamepadFaceDown)}) {
        OverlayHarness h;
        open(h);
        // The queue's key enters Dear ImGui as the bridge hands it on.
        h.overlay().PushKey(key == bridge_pad_key(ImGuiKey_GamepadFaceDown) ? ImGuiKey_GamepadFaceDown : key, true);
        h.frame();
        EXPECT_FALSE(h.overlay().visible.load()) << ImGui::GetKeyName(key);
        const std::vector<EMBR::OverlayAction> actions = h.overlay().TakeActions();
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].kind, EMBR::OverlayAction::Kind::SaveSettings);
    }
    // The face button that chooses does not close (on a page whose first
    // control opens a list: the GAME tab's is Resume).
    OverlayHarness h;
    h.overlay().current_tab = 1;
    open(h);
    h.tap(ImGuiKey_GamepadFaceRight);
    EXPECT_TRUE(h.overlay().visible.load());
}

TEST_F(Menu, InTheLauncherTheCloseKeysDoNothing) {
    OverlayHarness h;
    EMBR::LauncherSnapshot snapshot;
    snapshot.launcher_mode = true;
    h.overlay().SetLauncher(snapshot);
    h.frame();
    for (const ImGuiKey key : {ImGuiKey_Escape, ImGuiKey_GamepadBack, ImGuiKey_GamepadStart, ImGuiKey_GamepadFaceDown})
        h.tap(key);
    EXPECT_TRUE(h.overlay().visible.load());
    EXPECT_TRUE(h.overlay().TakeActions().empty());
    // The launcher's backdrop in place of the veil, its two parts opaque.
    EXPECT_EQ(h.vertex_alpha(12, 6, 2), -1);
    EXPECT_EQ(h.vertex_alpha(70, 128, 62), 255);
    EXPECT_EQ(h.vertex_alpha(250, 216, 120), 34);
}

// The hint line's glyphs are those of its expanded text in the disabled
// text colour: four vertices for each character that is not a space.
TEST_F(Menu, TheHintLineNamesTheButtonsOfTheDeviceInUse) {
    const struct {
        int pad, type;
        bool launcher;
        const char* text;
    } cases[] = {{0, 0, false, "Enter choose     Esc back     PgUp / PgDn tabs     F1 close"},
                 {1, 1, false, "A choose     B back     LB / RB tabs     View + Menu or F1 close"},
                 {1, 4, true, "Cross choose     L1 / R1 tabs"}};
    for (const auto& c : cases) {
        embr_buttons_reset_for_test();
        OverlayHarness h;
        if (c.launcher) {
            EMBR::LauncherSnapshot snapshot;
            snapshot.launcher_mode = true;
            h.overlay().SetLauncher(snapshot);
        }
        embr_buttons_device_changed(c.pad, c.type);
        open(h);
        h.now += 1.0;
        h.frame();
        const ImVec4 disabled = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
        const ImU32 rgb = ImGui::ColorConvertFloat4ToU32(ImVec4(disabled.x, disabled.y, disabled.z, 1.0f)) & 0xFFFFFF;
        // The menu window's own draw list: the page's help lines are its
        // child's.
        int vertices = 0;
        ImGuiWindow* menu = ImGui::FindWindowByName("Tidewell##settings");
        ASSERT_NE(menu, nullptr);
        for (const ImDrawVert& v : menu->DrawList->VtxBuffer) vertices += (v.col & 0xFFFFFF) == rgb;
        int glyphs = 0;
        for (const char* p = c.text; *p; p++) glyphs += *p != ' ';
        EXPECT_EQ(vertices, 4 * glyphs) << c.text;
        // Nothing was edited: nothing is posted.
        EXPECT_TRUE(h.overlay().TakeActions().empty());
    }
}
