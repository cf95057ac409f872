// The HUD and CHEATS tabs on the CPU harness: the placement editor alone in
// a window (its places and tiles where the view's proportions put them, a
// pick and its move, the stacking from the view's edges, the hidden row, the
// focus carried from a piece to its place and back), then in the menu (a
// pick forgotten when the tab is left, the keyboard alone moving a piece,
// 3DS mode dimming every row, the default places, the rows reaching the
// runtime settings, the cheat mask in the frame of the switch).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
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

namespace {

using Kind = EMBR::OverlayAction::Kind;

constexpr i32 hud_tab = 2, cheats_tab = 6;
const char* const pieces[4] = {"Hearts and energy", "Gleams", "Equipped items", "Counters"};

// The editor's proportions, worked out from where it was drawn: the view
// 40 font sizes wide at most and 16:9, its margin, places, gap and tiles.
struct Layout {
    ImVec2 O;
    f32 L, M, W, X, Y, Z, A;

    static Layout here() {
        Layout g;
        const f32 K = ImGui::GetFontSize();
        g.O = ImGui::GetCursorScreenPos();
        g.L = std::min(40.0f * K, ImGui::GetContentRegionAvail().x);
        g.M = std::round(9.0f * g.L / 16.0f);
        g.W = std::round(0.45f * K);
        g.X = std::round(0.38f * g.M);
        g.Y = std::round(0.25f * K);
        g.Z = std::min((g.X - g.W - 3.0f * g.Y) / 4.0f, ImGui::GetFrameHeight());
        g.A = (g.L - 4.0f * g.W) / 3.0f;
        return g;
    }
    ImRect place(int i) const {
        const ImVec2 min(O.x + W + f32(i % 3) * (A + W), i <= 2 ? O.y + W : O.y + M - W - X);
        return ImRect(min, ImVec2(min.x + A, min.y + X));
    }
    // Tile j of place i: down from the top row's top, up from the bottom
    // row's bottom.
    ImRect tile(int i, int j) const {
        const ImRect p = place(i);
        const f32 y = i <= 2 ? p.Min.y + Y + f32(j) * (Z + Y) : p.Max.y - Y - Z - f32(j) * (Z + Y);
        return ImRect(ImVec2(p.Min.x + Y, y), ImVec2(p.Min.x + Y + A - 2.0f * Y, y + Z));
    }
    f32 hidden_top() const { return O.y + M + W; }
};

bool same_rect(const ImRect& a, const ImRect& b) {
    return std::fabs(a.Min.x - b.Min.x) < 0.01f && std::fabs(a.Min.y - b.Min.y) < 0.01f &&
           std::fabs(a.Max.x - b.Max.x) < 0.01f && std::fabs(a.Max.y - b.Max.y) < 0.01f;
}

std::string rect_text(const ImRect& r) {
    return "(" + std::to_string(r.Min.x) + ", " + std::to_string(r.Min.y) + ")-(" + std::to_string(r.Max.x) + ", " +
           std::to_string(r.Max.y) + ")";
}

std::vector<const HarnessItem*> all(const OverlayHarness& h, const std::string& label) {
    std::vector<const HarnessItem*> out;
    for (const HarnessItem& it : h.items)
        if (it.label == label) out.push_back(&it);
    return out;
}

// The editor alone in the harness's window, over places the test owns.
class HudEditor : public ::testing::Test {
protected:
    OverlayHarness h;
    i32 places[4] = {0, 3, 2, 1};
    Layout at{};
    bool moved = false;
    ImRect after;  // the editor's last item
    std::string log;

    // One frame with the editor, the mouse at mouse (its button down or up).
    void draw(ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
        log = h.widgets(
            [&] {
                at = Layout::here();
                moved = EMBR::DrawHudPlaces(places);
                after = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            },
            mouse, down);
    }
    // A frame in which the editor is not drawn.
    void skip() {
        h.widgets([] {});
    }
    // The mouse over a point, pressed and let go there (three frames);
    // whether the editor moved a piece in the last one.
    bool click_at(ImVec2 p) {
        draw(p, false);
        draw(p, true);
        draw(p, false);
        return moved;
    }
    bool click(const HarnessItem* it) { return it && (click_at(it->rect.GetCenter()), true); }
    const HarnessItem* tile_of(int piece) const { return h.find(pieces[piece]); }
    ImGuiID nav_id() { return h.context().NavId; }
    // The editor's buttons: the pieces, the places and the hidden row.
    std::vector<const HarnessItem*> editor_items() const {
        std::vector<const HarnessItem*> out;
        for (const HarnessItem& it : h.items)
            for (const char* name : {pieces[0], pieces[1], pieces[2], pieces[3], "place", "hide"})
                if (it.label == name) out.push_back(&it);
        return out;
    }

    // Where each piece's button lies: "place/slot" or "hidden/slot".
    std::string where(int piece) const {
        const HarnessItem* it = tile_of(piece);
        if (!it) return "no button";
        for (int i = 0; i < 5; i++)
            for (int j = 0; j < 4; j++)
                if (same_rect(it->rect, at.tile(i, j))) return std::to_string(i) + "/" + std::to_string(j);
        return "at " + rect_text(it->rect);
    }
};

}  // namespace

TEST_F(HudEditor, TheInitialPlacesFillTheTopRowTheLowerLeftAndLeaveNothingHidden) {
    draw();
    draw();
    EXPECT_EQ(where(0), "0/0");  // hearts and energy, top left
    EXPECT_EQ(where(3), "1/0");  // counters, top centre
    EXPECT_EQ(where(2), "2/0");  // items, top right
    EXPECT_EQ(where(1), "3/0");  // gleams, bottom left
    // The lower right holds the action prompt alone, drawn as a plain tile;
    // the lower centre is empty; no place is a button while nothing is
    // picked, and nothing is hidden.
    EXPECT_NE(log.find("Action prompt"), std::string::npos) << log;
    EXPECT_NE(log.find("The view"), std::string::npos) << log;
    EXPECT_NE(log.find("Hidden:"), std::string::npos) << log;
    EXPECT_NE(log.find("(none)"), std::string::npos) << log;
    EXPECT_TRUE(all(h, "place").empty());
    EXPECT_TRUE(all(h, "hide").empty());
    for (const HarnessItem* it : editor_items()) {
        EXPECT_FALSE(it->rect.Overlaps(at.place(4))) << it->label;
        EXPECT_FALSE(it->rect.Overlaps(at.place(5))) << it->label;
    }
    // The editor ends with an empty item of the view's width under the
    // hidden row.
    const f32 row_bottom = at.hidden_top() + 2.0f * at.Y + at.Z;
    EXPECT_FLOAT_EQ(after.Min.x, at.O.x);
    EXPECT_FLOAT_EQ(after.Min.y, row_bottom + ImGui::GetStyle().ItemSpacing.y);
    EXPECT_FLOAT_EQ(after.GetWidth(), at.L);
    EXPECT_FLOAT_EQ(after.GetHeight(), 0.0f);
}

TEST_F(HudEditor, APickedPieceGoesUnderTheOneInItsNewPlaceAndAPickOfItsOwnPlaceOnlyEnds) {
    draw();
    ASSERT_TRUE(click(tile_of(1)));  // Gleams
    draw();
    EXPECT_FALSE(moved);
    EXPECT_EQ(tile_of(1), nullptr) << "the picked piece is drawn plain";
    EXPECT_NE(log.find("Where does it go?"), std::string::npos) << log;
    // Five places and the hidden row are buttons; the lower right is not.
    const std::vector<const HarnessItem*> dest = all(h, "place");
    ASSERT_EQ(dest.size(), 5u);
    for (int i = 0; i < 5; i++) EXPECT_TRUE(same_rect(dest[size_t(i)]->rect, at.place(i))) << i;
    ASSERT_EQ(all(h, "hide").size(), 1u);
    for (const HarnessItem* it : editor_items()) EXPECT_FALSE(it->rect.Overlaps(at.place(5))) << it->label;

    EXPECT_TRUE(click_at(at.place(0).GetCenter()));
    EXPECT_EQ(places[1], 0);
    draw();
    EXPECT_EQ(where(0), "0/0");
    EXPECT_EQ(where(1), "0/1") << "stacked under hearts and energy";
    EXPECT_TRUE(all(h, "place").empty()) << "the move ended the pick";

    ASSERT_TRUE(click(tile_of(1)));
    draw();
    EXPECT_FALSE(click_at(at.place(0).GetCenter())) << "the place it was in already";
    EXPECT_EQ(places[1], 0);
    draw();
    EXPECT_TRUE(all(h, "place").empty());
    EXPECT_EQ(where(1), "0/1");
}

TEST_F(HudEditor, PiecesInABottomPlaceStackUpwardsFromTheViewsEdge) {
    places[0] = 4;
    places[2] = 4;  // hearts, then items, in the lower centre
    draw();
    draw();
    EXPECT_EQ(where(0), "4/0") << "the first one sits at the bottom";
    EXPECT_EQ(where(2), "4/1");
    EXPECT_LT(tile_of(2)->rect.Max.y, tile_of(0)->rect.Min.y);
}

TEST_F(HudEditor, HiddenPiecesLineUpInTheHiddenRowAndTheRowTakesAPick) {
    places[1] = -1;
    places[3] = -1;
    draw();
    draw();
    EXPECT_EQ(log.find("(none)"), std::string::npos) << log;
    const ImVec2 label = ImGui::CalcTextSize("Hidden:");
    const f32 x0 = at.O.x + 2.0f * at.W + label.x;
    const f32 w = (at.L - (x0 - at.O.x) - at.W - 3.0f * at.Y) / 4.0f;
    const f32 top = at.hidden_top() + at.Y;
    const ImRect first(ImVec2(x0 + at.Y, top), ImVec2(x0 + at.Y + w, top + at.Z));
    const ImRect second(ImVec2(first.Max.x + at.Y, top), ImVec2(first.Max.x + at.Y + w, top + at.Z));
    ASSERT_NE(tile_of(1), nullptr);
    ASSERT_NE(tile_of(3), nullptr);
    EXPECT_TRUE(same_rect(tile_of(1)->rect, first)) << rect_text(tile_of(1)->rect);
    EXPECT_TRUE(same_rect(tile_of(3)->rect, second)) << rect_text(tile_of(3)->rect);

    // Hearts and energy hidden too: the row keeps the pieces' order.
    ASSERT_TRUE(click(tile_of(0)));
    draw();
    const HarnessItem* hide = h.find("hide");
    ASSERT_NE(hide, nullptr);
    EXPECT_TRUE(same_rect(
        hide->rect, ImRect(ImVec2(x0, at.hidden_top()), ImVec2(at.O.x + at.L, at.hidden_top() + 2.0f * at.Y + at.Z))));
    EXPECT_TRUE(click(hide));
    EXPECT_TRUE(moved);
    EXPECT_EQ(places[0], -1);
    draw();
    EXPECT_TRUE(same_rect(tile_of(0)->rect, first));
    EXPECT_TRUE(same_rect(tile_of(1)->rect, second));
    EXPECT_GT(tile_of(3)->rect.Min.x, second.Max.x);
}

TEST_F(HudEditor, TheFocusGoesFromAPieceToItsPlaceAndBackOneFrameLater) {
    draw();
    ASSERT_TRUE(click(tile_of(1)));  // Gleams, in the lower left
    draw();
    std::vector<const HarnessItem*> dest = all(h, "place");
    ASSERT_EQ(dest.size(), 5u);
    EXPECT_EQ(nav_id(), dest[3]->id);
    EXPECT_TRUE(click_at(at.place(4).GetCenter()));
    draw();
    ASSERT_NE(tile_of(1), nullptr);
    EXPECT_EQ(nav_id(), tile_of(1)->id);

    // A hidden piece: the hidden row has the focus.
    places[2] = -1;
    draw();
    ASSERT_TRUE(click(tile_of(2)));
    draw();
    ASSERT_NE(h.find("hide"), nullptr);
    EXPECT_EQ(nav_id(), h.find("hide")->id);
}

TEST_F(HudEditor, AFrameWithoutTheEditorForgetsThePick) {
    draw();
    ASSERT_TRUE(click(tile_of(0)));
    draw();
    ASSERT_EQ(all(h, "place").size(), 5u);
    skip();
    draw();
    EXPECT_TRUE(all(h, "place").empty());
    EXPECT_NE(tile_of(0), nullptr);
    EXPECT_NE(log.find("The view"), std::string::npos) << log;
}

namespace {

// The menu open on a tab, drawn past its opening.
class HudTab : public ::testing::Test {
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

    static void open(OverlayHarness& h, i32 tab, const EMBR::Settings& settings = EMBR::settings_defaults()) {
        h.overlay().SetSettings(settings);
        h.overlay().current_tab = tab;
        h.overlay().SetVisible(true);
        h.frame();
        h.now += 1;  // past the opening's fade
        h.frame();
        h.frame();
        h.overlay().TakeActions();
    }
    static ImGuiWindow* page() {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (std::strncmp(w->Name, "Tidewell##settings/##page", 25) == 0) return w;
        return nullptr;
    }
    // An item of the page by its id label, scrolled into sight (the page's
    // size follows its content a frame late: a few tries).
    static const HarnessItem* show(OverlayHarness& h, const char* label) {
        for (int tries = 0; tries < 4; tries++) {
            ImGuiWindow* w = page();
            const HarnessItem* it = w ? h.find(item_id(label)) : nullptr;
            if (!it) return nullptr;
            const ImRect clip = w->InnerClipRect;
            if (it->rect.Min.y >= clip.Min.y && it->rect.Max.y <= clip.Max.y) return it;
            ImGui::SetScrollY(w, w->Scroll.y + it->rect.Min.y - clip.Min.y - 0.25f * clip.GetHeight());
            h.frame();
            h.frame();
        }
        return nullptr;
    }
    // The mouse at a point of the item (0..1 across it), pressed in the
    // next frame and let go in the one after.
    static bool click(OverlayHarness& h, const char* label, f32 across = 0.5f) {
        const HarnessItem* it = show(h, label);
        if (!it) return false;
        const ImVec2 at(it->rect.Min.x + across * it->rect.GetWidth(), it->rect.GetCenter().y);
        h.overlay().PushMousePos(at.x, at.y);
        h.frame();
        h.overlay().PushMouseButton(0, true);
        h.frame();
        h.overlay().PushMouseButton(0, false);
        h.frame();
        return true;
    }
    // A row's id in the page; a piece's button's under its id 100 + piece.
    static ImGuiID item_id(const char* label) {
        ImGuiWindow* w = page();
        if (!w) return 0;
        for (int e = 0; e < 4; e++)
            if (std::strcmp(label, pieces[e]) == 0) {
                const int n = 100 + e;
                return ImHashStr(label, 0, ImHashData(&n, sizeof n, w->ID));
            }
        return ImHashStr(label, 0, w->ID);
    }
    static ImGuiID page_id(const char* label) { return item_id(label); }
    // Place i's button (200 + i) in the page; how many of the five the last
    // frame drew.
    static ImGuiID place_id(int i) {
        const int n = 200 + i;
        return page() ? ImHashStr("place", 0, ImHashData(&n, sizeof n, page()->ID)) : 0;
    }
    static int places_drawn(const OverlayHarness& h) {
        int count = 0;
        for (int i = 0; i < 5; i++) count += h.find(place_id(i)) != nullptr;
        return count;
    }
    static const HarnessItem* piece(const OverlayHarness& h, int e) { return h.find(item_id(pieces[e])); }
    static std::vector<i32> kinds(OverlayHarness& h) {
        std::vector<i32> out;
        for (const EMBR::OverlayAction& a : h.overlay().TakeActions()) out.push_back(i32(a.kind));
        return out;
    }
    static std::vector<i32> places(const EMBR::Settings& s) {
        return {s.hud_hearts, s.hud_gleams, s.hud_items, s.hud_counters};
    }
    static std::vector<i32> published() {
        std::vector<i32> out;
        for (const auto& p : embr_setting_hud_places) out.push_back(p.load());
        return out;
    }
};

}  // namespace

TEST_F(HudTab, LeavingTheTabWhileAPieceIsPickedForgetsThePick) {
    OverlayHarness h;
    open(h, hud_tab);
    ASSERT_TRUE(click(h, "Gleams"));
    h.frame();
    ASSERT_EQ(places_drawn(h), 5);
    h.tap(ImGuiKey_PageDown);
    EXPECT_EQ(h.overlay().current_tab, hud_tab + 1);
    h.tap(ImGuiKey_PageUp);
    EXPECT_EQ(h.overlay().current_tab, hud_tab);
    EXPECT_EQ(places_drawn(h), 0);
    EXPECT_NE(piece(h, 1), nullptr) << "the piece is a button again";
    EXPECT_EQ(places(h.overlay().GetSettings()), (std::vector<i32>{0, 3, 2, 1}));
}

TEST_F(HudTab, TheKeyboardAlonePicksAPieceAndMovesIt) {
    // The window the game tests play in.
    OverlayHarness h;
    h.width = 853;
    h.height = 480;
    open(h, hud_tab);
    EXPECT_EQ(h.context().NavId, page_id("##showhud")) << "the tab opens on Show the HUD";
    // Down from the switch (its control at 40 % of the page's width) to
    // the piece under it, Counters in the top centre; Space picks it and
    // its place has the focus; Down to the lower centre and Space moves it
    // there, the focus back on the piece.
    h.tap(ImGuiKey_DownArrow);
    const int picked = 3;
    ASSERT_NE(piece(h, picked), nullptr);
    ASSERT_EQ(h.context().NavId, piece(h, picked)->id) << "Down from the switch lands elsewhere";
    const std::vector<i32> before = places(h.overlay().GetSettings());
    const i32 from = before[size_t(picked)];
    ASSERT_EQ(from, 1);
    h.tap(ImGuiKey_Space);
    ASSERT_EQ(places_drawn(h), 5);
    EXPECT_EQ(h.context().NavId, place_id(from));
    h.tap(ImGuiKey_DownArrow);
    ASSERT_EQ(places_drawn(h), 5);
    const i32 to = 4;
    EXPECT_EQ(h.context().NavId, place_id(to));
    h.tap(ImGuiKey_Space);
    std::vector<i32> want = before;
    want[size_t(picked)] = to;
    EXPECT_EQ(places(h.overlay().GetSettings()), want);
    EXPECT_EQ(published(), want);
    ASSERT_NE(piece(h, picked), nullptr);
    EXPECT_EQ(h.context().NavId, piece(h, picked)->id);
}

TEST_F(HudTab, InThreeDsModeEveryRowIsDimmedAndTheFocusStaysAway) {
    for (const bool launcher : {false, true}) {
        SCOPED_TRACE(launcher ? "launcher" : "game");
        OverlayHarness h;
        EMBR::Settings s = EMBR::settings_defaults();
        if (launcher) {
            EMBR::LauncherSnapshot snapshot;
            snapshot.launcher_mode = true;
            h.overlay().SetLauncher(snapshot);
            s.original_3ds = true;
        } else {
            embr_3ds_mode = true;
        }
        open(h, hud_tab, s);
        EXPECT_TRUE(h.drew(launcher ? "3DS mode is on (GAME tab)." : "In 3DS mode (GAME tab).")) << h.text;
        EXPECT_TRUE(h.drew("The HUD and the menus are the game's own, on the touch screen")) << h.text;
        EXPECT_NE(h.context().NavId, page_id("##showhud"));
        for (const char* id :
             {"##showhud", "Default places##hudplaces", "##heartssize", "##hud169", "##panel", "##backdrop"}) {
            const HarnessItem* it = show(h, id);
            ASSERT_NE(it, nullptr) << id;
            EXPECT_TRUE(it->item_flags & ImGuiItemFlags_Disabled) << id;
        }
        for (const char* piece : pieces) {
            const HarnessItem* it = show(h, piece);
            ASSERT_NE(it, nullptr) << piece;
            EXPECT_TRUE(it->item_flags & ImGuiItemFlags_Disabled) << piece;
        }
        // A dimmed piece cannot be picked.
        ASSERT_TRUE(click(h, "Gleams"));
        h.frame();
        EXPECT_EQ(places_drawn(h), 0);
        embr_3ds_mode = false;
    }
    // Out of 3DS mode the same rows are live, with no notice.
    OverlayHarness h;
    open(h, hud_tab);
    EXPECT_FALSE(h.drew("In 3DS mode")) << h.text;
    for (const char* id : {"##showhud", "##heartssize", "##backdrop"}) {
        const HarnessItem* it = show(h, id);
        ASSERT_NE(it, nullptr) << id;
        EXPECT_FALSE(it->item_flags & ImGuiItemFlags_Disabled) << id;
    }
}

TEST_F(HudTab, DefaultPlacesPutsThePiecesBackAndAppliesEvenWhenNothingMoved) {
    OverlayHarness h;
    EMBR::Settings s = EMBR::settings_defaults();
    s.hud_hearts = 4;
    s.hud_gleams = -1;
    s.hud_items = 0;
    s.hud_counters = 3;
    open(h, hud_tab, s);
    EXPECT_EQ(published(), (std::vector<i32>{4, -1, 0, 3}));
    ASSERT_TRUE(click(h, "Default places##hudplaces"));
    EXPECT_EQ(places(h.overlay().GetSettings()), (std::vector<i32>{0, 3, 2, 1}));
    EXPECT_EQ(published(), (std::vector<i32>{0, 3, 2, 1}));
    EXPECT_TRUE(kinds(h).empty()) << "the places are no view setting: nothing queued";

    // The values already the defaults: the press still marks the settings
    // changed, which publishes them again over a stale variable.
    embr_setting_hud_places[0].store(4);
    ASSERT_TRUE(click(h, "Default places##hudplaces"));
    EXPECT_EQ(published(), (std::vector<i32>{0, 3, 2, 1}));
}

TEST_F(HudTab, EachRowReachesItsRuntimeSettingAndOnlyThePanelSizeIsPosted) {
    struct Case {
        const char* id;
        f32 across;  // where the click lands on the control
        std::function<bool(const EMBR::Settings&)> stored;
        std::function<bool()> published;
        bool posts;
    };
    const Case cases[] = {
        {"##showhud", 0.5f, [](const EMBR::Settings& s) { return !s.show_hud; },
         [] { return !embr_setting_show_hud.load(); }, false},
        {"##hud169", 0.5f, [](const EMBR::Settings& s) { return s.hud_within_16_9; },
         [] { return embr_setting_hud_within_16_9.load(); }, false},
        {"##heartssize", 0.0f, [](const EMBR::Settings& s) { return s.hearts_size == 0.5f; },
         [] { return embr_setting_hearts_size.load() == 0.5f; }, false},
        {"##panel", 0.0f, [](const EMBR::Settings& s) { return s.panel_scale == 0.5f; },
         [] { return embr_setting_panel_scale.load() == 0.5f; }, true},
        {"##backdrop", 0.0f, [](const EMBR::Settings& s) { return s.menu_backdrop == 0.0f; },
         [] { return embr_setting_menu_backdrop.load() == 0.0f; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        OverlayHarness h;
        open(h, hud_tab);
        ASSERT_TRUE(click(h, c.id, c.across));
        EXPECT_TRUE(c.stored(h.overlay().GetSettings()));
        EXPECT_TRUE(c.published());
        const std::vector<i32> k = kinds(h);
        EXPECT_EQ(std::count(k.begin(), k.end(), i32(Kind::SettingsChanged)), c.posts ? 1 : 0);
        EXPECT_EQ(k.size(), c.posts ? 1u : 0u);
    }
}

TEST_F(HudTab, EachCheatSwitchChangesTheMaskInTheFrameItFlips) {
    OverlayHarness h;
    open(h, cheats_tab);
    EXPECT_EQ(h.context().NavId, page_id("##invincible")) << "the tab opens on Invincible";
    EXPECT_TRUE(h.drew("Tavian takes no damage: no hit, fall or trap takes a heart.")) << h.text;
    EXPECT_EQ(embr_setting_cheats.load(), 0u);
    const struct {
        const char* id;
        u32 mask;
    } switches[] = {{"##invincible", 0x200}, {"##energy", 0x208}, {"##gleams", 0x608}};
    for (const auto& sw : switches) {
        SCOPED_TRACE(sw.id);
        const HarnessItem* it = show(h, sw.id);
        ASSERT_NE(it, nullptr);
        const ImVec2 at = it->rect.GetCenter();
        h.overlay().PushMousePos(at.x, at.y);
        h.frame();
        h.overlay().PushMouseButton(0, true);
        h.frame();
        EXPECT_NE(embr_setting_cheats.load(), sw.mask) << "before the switch flipped";
        h.overlay().PushMouseButton(0, false);
        h.frame();  // the release flips it
        EXPECT_EQ(embr_setting_cheats.load(), sw.mask);
    }
    const EMBR::Settings s = h.overlay().GetSettings();
    EXPECT_TRUE(s.invincible && s.infinite_energy && s.max_gleams);
    EXPECT_TRUE(kinds(h).empty());
    // And off again.
    ASSERT_TRUE(click(h, "##invincible"));
    EXPECT_EQ(embr_setting_cheats.load(), 0x408u);
}
