// The HUD tab: whether the HUD shows in the single-screen view, where each
// of its four pieces goes (a small picture of the view with six places: the
// player picks a piece, then its place, by mouse or by navigation alone),
// the hearts' size, the 16:9 rule and the touch-screen menus' size and
// backdrop.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace {

// The editor's state between frames (main thread): the piece waiting for
// a place (-1 none); what takes the focus in the next frame (a place 0 to
// 4, -1 the hidden row, piece + 10 that piece's button, -9 nothing); the
// frame the editor was last drawn in.
i32 hud_picked = -1;
i32 hud_focus_request = -9;
i32 hud_last_frame = -100;

constexpr i32 no_request = -9;
constexpr i32 prompt_place = 5;  // the game's action prompt: never a destination
const char* const piece_names[4] = {"Hearts and energy", "Gleams", "Equipped items", "Counters"};

ImU32 rgba(f32 r, f32 g, f32 b, f32 a) {
    return ImGui::GetColorU32(ImVec4(r, g, b, a));
}
ImU32 gold(f32 a) {
    return rgba(1.0f, 0.82f, 0.16f, a);
}
ImU32 red(f32 a) {
    return rgba(0.93f, 0.24f, 0.2f, a);
}
ImU32 brown(f32 a) {
    return rgba(0.42f, 0.26f, 0.13f, a);
}

// Text in a colour with its top left at (as text, not an item).
void text_in(ImVec2 at, const ImVec4& colour, const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::RenderText(at, text);
    ImGui::PopStyleColor();
}
void dim_text(ImVec2 at, const char* text) {
    text_in(at, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), text);
}

// The looks of a destination (a place or the hidden row), lit while it is
// hovered or has the focus.
void destination_look(ImDrawList* list, ImVec2 min, ImVec2 max, bool lit) {
    if (lit) {
        list->AddRectFilled(min, max, gold(0.3f), 4.0f);
        list->AddRect(min, max, red(1.0f), 4.0f, 0, 3.0f);
    } else {
        list->AddRectFilled(min, max, gold(0.08f), 4.0f);
        list->AddRect(min, max, gold(0.6f), 4.0f, 0, 1.5f);
    }
}

// A destination's invisible button with its focus request; true when
// pressed.
bool destination(ImDrawList* list, ImVec2 min, ImVec2 max, i32 id, const char* label, i32 request) {
    ImGui::SetCursorScreenPos(min);
    ImGui::PushID(id);
    const bool pressed = ImGui::InvisibleButton(label, ImVec2(max.x - min.x, max.y - min.y));
    ImGui::PopID();
    if (hud_focus_request == request) {
        ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
        hud_focus_request = no_request;
    }
    destination_look(list, min, max, ImGui::IsItemHovered() || ImGui::IsItemFocused());
    return pressed;
}

// One tile: piece 0 to 3, or -1 the action prompt. Plain while a piece is
// picked (and always for the prompt), else the piece's button, which picks
// it.
void tile(ImDrawList* list, ImVec2 min, ImVec2 size, i32 piece, const i32 places[4]) {
    const ImVec2 max(min.x + size.x, min.y + size.y);
    const char* name = piece < 0 ? "Action prompt" : piece_names[piece];
    if (hud_picked >= 0 || piece < 0) {
        list->AddRectFilled(min, max, piece >= 0 && piece == hud_picked ? red(0.8f) : brown(0.75f), 2.0f);
        if (piece < 0) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
        const ImRect clip(min, max);
        ImGui::RenderTextClipped(min, max, name, nullptr, nullptr, ImVec2(0.5f, 0.5f), &clip);
        if (piece < 0) ImGui::PopStyleColor();
        return;
    }
    ImGui::SetCursorScreenPos(min);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.6f * ImGui::GetStyle().FramePadding.x, 0));
    ImGui::PushID(100 + piece);
    const bool pressed = ImGui::Button(name, size);
    ImGui::PopID();
    ImGui::PopStyleVar();
    if (hud_focus_request == piece + 10) {
        ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
        hud_focus_request = no_request;
    }
    if (pressed) {
        hud_picked = piece;
        hud_focus_request = places[piece];
    }
}

// The picked piece goes to d; true when that changed its place.
bool move_picked(i32 places[4], i32 d) {
    const i32 p = hud_picked;
    hud_picked = -1;
    const i32 old = places[p];
    places[p] = d;
    hud_focus_request = p + 10;
    return old != d;
}

// A row with a slider from low to 1 over the rest of the line; true when
// moved.
bool slider_row(const EMBR::PageRows& p, const char* label, const char* id, f32* value, f32 low) {
    EMBR::RowLabel(label, p.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    return ImGui::SliderFloat(id, value, low, 1.0f, "%.2f");
}

}  // namespace

void overlay_hud_reset_for_test() {
    hud_picked = -1;
    hud_focus_request = no_request;
    hud_last_frame = -100;
}

namespace EMBR {

bool DrawHudPlaces(i32 places[4]) {
    // A frame without the editor (another tab, the menu closed) ends a pick.
    const i32 frame = ImGui::GetFrameCount();
    if (frame != hud_last_frame + 1) {
        hud_picked = -1;
        hud_focus_request = no_request;
    }
    hud_last_frame = frame;

    const ImGuiStyle& style = ImGui::GetStyle();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const f32 K = ImGui::GetFontSize();
    const ImVec2 O = ImGui::GetCursorScreenPos();
    const f32 L = std::min(40.0f * K, ImGui::GetContentRegionAvail().x);
    const f32 M = std::round(9.0f * L / 16.0f);
    const f32 W = std::round(0.45f * K);
    const f32 X = std::round(0.38f * M);
    const f32 Y = std::round(0.25f * K);
    const f32 Z = std::min((X - W - 3.0f * Y) / 4.0f, ImGui::GetFrameHeight());
    const f32 A = (L - 4.0f * W) / 3.0f;
    const ImVec2 tile_size(A - 2.0f * Y, Z);
    bool changed = false;

    // The view and its title.
    list->AddRectFilled(O, ImVec2(O.x + L, O.y + M), rgba(0.07f, 0.11f, 0.06f, 0.92f), 6.0f);
    list->AddRect(O, ImVec2(O.x + L, O.y + M), gold(0.6f), 6.0f, 0, 2.0f);
    const char* title = hud_picked >= 0 ? "Where does it go?" : "The view";
    const ImVec2 title_size = ImGui::CalcTextSize(title);
    text_in(ImVec2(O.x + (L - title_size.x) * 0.5f, O.y + (M - title_size.y) * 0.5f),
            ImVec4(1.0f, 0.97f, 0.9f, hud_picked >= 0 ? 0.85f : 0.3f), title);

    // The six places, each with its tiles stacked from the view's edge.
    for (i32 i = 0; i <= prompt_place; i++) {
        const bool top_row = i <= 2;
        const ImVec2 min(O.x + W + f32(i % 3) * (A + W), top_row ? O.y + W : O.y + M - W - X);
        const ImVec2 max(min.x + A, min.y + X);
        if (hud_picked < 0 || i == prompt_place)
            list->AddRect(min, max, gold(0.22f), 4.0f, 0, 1.0f);
        else if (destination(list, min, max, 200 + i, "place", i))
            changed |= move_picked(places, i);
        i32 j = 0;
        auto next_tile = [&](i32 piece) {
            const f32 y = top_row ? min.y + Y + f32(j) * (Z + Y) : max.y - Y - Z - f32(j) * (Z + Y);
            tile(list, ImVec2(min.x + Y, y), tile_size, piece, places);
            j++;
        };
        if (i == prompt_place) next_tile(-1);
        for (i32 e = 0; e < 4; e++)
            if (places[e] == i) next_tile(e);
    }

    // The hidden row under the view.
    const f32 top = O.y + M + W, H = 2.0f * Y + Z;
    const ImVec2 label_size = ImGui::CalcTextSize("Hidden:");
    dim_text(ImVec2(O.x + W, top + (H - label_size.y) * 0.5f), "Hidden:");
    const f32 x0 = O.x + 2.0f * W + label_size.x;
    const ImVec2 area_min(x0, top), area_max(O.x + L, top + H);
    if (hud_picked < 0)
        list->AddRect(area_min, area_max, gold(0.22f), 4.0f, 0, 1.0f);
    else if (destination(list, area_min, area_max, 299, "hide", -1))
        changed |= move_picked(places, -1);
    const f32 hidden_w = (L - (x0 - O.x) - W - 3.0f * Y) / 4.0f;
    f32 x = x0 + Y;
    bool any_hidden = false;
    for (i32 e = 0; e < 4; e++) {
        if (places[e] != -1) continue;
        tile(list, ImVec2(x, top + Y), ImVec2(hidden_w, Z), e, places);
        x += hidden_w + Y;
        any_hidden = true;
    }
    if (!any_hidden && hud_picked < 0) dim_text(ImVec2(x0 + 2.0f * Y, top + (H - label_size.y) * 0.5f), "(none)");

    ImGui::SetCursorScreenPos(ImVec2(O.x, top + H + style.ItemSpacing.y));
    ImGui::Dummy(ImVec2(L, 0));
    return changed;
}

void DrawHudTab(const PageRows& p) {
    Settings& s = *p.settings;
    bool& changed = *p.settings_changed;
    const bool three_ds = ThreeDsNotice(
        p,
        "The HUD and the menus are the game's own, on the touch screen: these rows are for the single screen, and "
        "wait until it's off.");
    ImGui::BeginDisabled(three_ds);
    RowLabel("Show the HUD", p.label_x);
    if (ToggleSwitch("##showhud", &s.show_hud)) changed = true;
    // A dimmed switch cannot take the focus.
    if (!three_ds && p.focus) p.focus();
    HelpText(
        "The hearts, the energy gauge, the gleams, the action prompt (A: Pick up, Throw...) and the counters that "
        "come up in play. Off: the picture alone; dialogs and the game's messages still show.");

    SectionTitle("WHERE THE HUD GOES");
    i32 places[4] = {s.hud_hearts, s.hud_gleams, s.hud_items, s.hud_counters};
    if (DrawHudPlaces(places)) changed = true;
    s.hud_hearts = places[0];
    s.hud_gleams = places[1];
    s.hud_items = places[2];
    s.hud_counters = places[3];
    HelpText(
        "Pick a piece, then the place it goes; Hidden leaves it out. Pieces in one place stack from the view's edge. "
        "The lower right is the action prompt's (A: Pick up, Throw...). The counters are the counts the game brings "
        "up for a moment (the gleams rolling as they change, and the like).");
    if (ImGui::Button("Default places##hudplaces")) {
        s.hud_hearts = 0;
        s.hud_gleams = 3;
        s.hud_items = 2;
        s.hud_counters = 1;
        changed = true;
    }

    if (slider_row(p, "Hearts and energy size", "##heartssize", &s.hearts_size, 0.5f)) changed = true;
    HelpText("Smaller toward their place's edge (1: as the game draws them; 0.7 by default).");
    RowLabel("HUD within 16:9", p.label_x);
    if (ToggleSwitch("##hud169", &s.hud_within_16_9)) changed = true;
    HelpText(
        "In a view wider than 16:9 (21:9, 32:9), the hearts, the energy gauge, the gleams and the rest of the HUD "
        "keep to the corners of its middle 16:9 instead of the window's. Off by default: they spread out to the "
        "window's corners.");
    if (slider_row(p, "Touch-screen menus' size", "##panel", &s.panel_scale, 0.5f)) changed = true;
    HelpText(
        "The file select, the pause menu and the game's other menus and notices, which the 3DS shows on its touch "
        "screen, are drawn in the middle of the view: their height there.");
    if (slider_row(p, "Behind the menus", "##backdrop", &s.menu_backdrop, 0.0f)) changed = true;
    HelpText(
        "How much the picture behind the file select's menus is darkened, and how dark the card under the title's "
        "\"Press A\" is. Menus in play leave the game behind them as it is.");
    ImGui::EndDisabled();
}

}  // namespace EMBR
