// The settings menu: the veil over the game (or the launcher's backdrop),
// the window with its glowing frame, the title line, the tab bar, the
// current tab's page, the hint line naming the buttons of the device in
// use, and what the frame's edits publish once it is drawn.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace {

// Steady-clock seconds of the last opening, and the tab drawn last.
f64 menu_opened_at = 0;
i32 last_drawn_tab = 0;

// DrawMenu divides the time since opening by this and clamps the result, so the fade ends after
// 0.18 s and the menu then stays fully drawn.
constexpr f32 opening_seconds = 0.18f;
// Indexed by tab number, so the order has to match the constants below. REPORT stands last because
// DrawMenu drops it just by counting seven tabs instead of eight.
const char* const tab_labels[8] = {"GAME", "DISPLAY", "HUD", "CONTROLS", "MODS", "TEXTURES", "CHEATS", "REPORT"};
constexpr i32 game_tab_index = 0;
constexpr i32 display_tab_index = 1;
constexpr i32 hud_tab_index = 2;
constexpr i32 controls_tab_index = 3;
constexpr i32 mods_tab_index = 4;
constexpr i32 textures_tab_index = 5;
constexpr i32 cheats_tab_index = 6;
constexpr i32 report_tab_index = 7;

// Alpha k·e as a byte: everything fades in with the opening.
ImU32 faded(int r, int g, int b, f32 k, f32 e) {
    // The 0.5 rounds to the nearest step and the cap keeps the byte from passing 255: k 0.75 at e
    // 1 gives 191.75, stored as 191.
    return IM_COL32(r, g, b, int(0.5f + std::min(1.0f, k * e) * 255.0f));
}

ImU32 gold(f32 k, f32 e) {
    return faded(238, 198, 96, k, e);
}

ImU32 red(f32 k, f32 e) {
    return faded(222, 58, 48, k, e);
}

ImU32 parchment(f32 k, f32 e) {
    return faded(236, 220, 186, k, e);
}

bool pressed(ImGuiKey key) {
    // The false turns key repeat off: a shoulder button held down moves one tab, not a run of
    // them.
    return ImGui::IsKeyPressed(key, false);
}

// The launcher's window: two gradient parts, their seam and seven motifs
// drifting up.
void launcher_backdrop(ImDrawList* list, f32 W, f32 H, f32 t) {
    // The seam's top moves by w and its bottom by -w, so it tilts about the middle of the screen.
    // The sway is at most 1.5 % of the width and takes about 18 s to come round.
    const f32 w = W * 0.015f * std::sin(0.35f * t);
    // The left part reaches 0.62 W, past the seam's furthest point right (0.56 W + 0.015 W), so no
    // gap opens between the two parts as the seam sways.
    list->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(0.62f * W, H), IM_COL32(70, 128, 62, 255),
                                  IM_COL32(58, 112, 56, 255), IM_COL32(22, 58, 32, 255), IM_COL32(26, 62, 34, 255));
    const ImVec2 right[4] = {ImVec2(0.56f * W + w, 0), ImVec2(W, 0), ImVec2(W, H), ImVec2(0.44f * W - w, H)};
    // The polygon fill takes a single colour. The vertex count taken before it marks where its
    // vertices begin, so that the shading afterwards recolours those alone, from top to bottom.
    const int first = list->VtxBuffer.Size;
    list->AddConvexPolyFilled(right, 4, IM_COL32(84, 44, 86, 255));
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(list, first, list->VtxBuffer.Size, ImVec2(0, 0), ImVec2(0, H),
                                                  IM_COL32(84, 44, 86, 255), IM_COL32(30, 12, 34, 255));
    const ImVec2 seam_top(0.56f * W + w, 0), seam_bottom(0.44f * W - w, H);
    // The glow is built from wide faint lines to narrow stronger ones: k 4 is 0.048 H wide at
    // alpha 14, k 1 is 0.012 H wide at alpha 56. The bright line goes on top, last.
    for (int k = 4; k >= 1; k--)
        list->AddLine(seam_top, seam_bottom, IM_COL32(244, 206, 110, 14 * (5 - k)), 2.0f * f32(k) * 0.006f * H);
    list->AddLine(seam_top, seam_bottom, IM_COL32(255, 228, 150, 200), std::max(1.0f, 0.0025f * H));
    // x is a fraction of the width and size one of the height. Speed is climbs per second, so
    // 0.012 takes about 83 s, and phase spreads the motifs so that they do not rise in step.
    const struct {
        f32 x, size, speed, phase;
    } motifs[7] = {{0.10f, 0.07f, 0.012f, 0.10f}, {0.27f, 0.05f, 0.018f, 0.60f}, {0.40f, 0.09f, 0.009f, 0.35f},
                   {0.63f, 0.06f, 0.015f, 0.85f}, {0.78f, 0.08f, 0.011f, 0.20f}, {0.90f, 0.05f, 0.017f, 0.50f},
                   {0.52f, 0.04f, 0.021f, 0.70f}};
    const f32 tri_h = std::sqrt(3.0f) * 0.5f;
    for (const auto& m : motifs) {
        const f32 o = m.size * H;
        // The fractional part runs from 0 to 1 and starts over. It carries the base from 2 o below
        // the screen to 2 o above it, so the jump back happens out of sight.
        const f32 f = t * m.speed + m.phase - std::floor(t * m.speed + m.phase);
        const ImVec2 c(m.x * W, H + 2.0f * o - (H + 4.0f * o) * f);
        // At most 0.15 radians either way, about 8.6 degrees. The phase enters here too, so the
        // motifs do not rock together.
        const f32 angle = 0.15f * std::sin(6.0f * m.phase + 0.5f * t);
        const f32 ca = std::cos(angle), sa = std::sin(angle);
        // Turns a point given relative to c by the angle and moves it to the screen. Screen y
        // grows downwards, so a negative y lies above the base.
        auto at = [&](f32 x, f32 y) { return ImVec2(c.x + x * ca - y * sa, c.y + x * sa + y * ca); };
        // A triangle of side o standing on its base (midpoint c), cut into
        // its three corner triangles of side o / 2.
        const f32 hh = tri_h * o;
        const ImVec2 apex = at(0, -hh), left = at(-0.5f * o, 0), right_corner = at(0.5f * o, 0);
        const ImVec2 mid_left = at(-0.25f * o, -0.5f * hh), mid_right = at(0.25f * o, -0.5f * hh), mid_base = at(0, 0);
        const ImU32 colour = IM_COL32(250, 216, 120, 34);
        // Only the corner triangles are filled: the one in the middle, between the three
        // midpoints, stays open and shows the backdrop.
        list->AddTriangleFilled(apex, mid_right, mid_left, colour);
        list->AddTriangleFilled(mid_left, mid_base, left, colour);
        list->AddTriangleFilled(mid_right, right_corner, mid_base, colour);
    }
}

}  // namespace

void overlay_menu_reset_for_test() {
    // Both values outlive a closing of the menu, so a test that needs a fresh start has to put
    // them back itself.
    menu_opened_at = 0;
    last_drawn_tab = 0;
}

namespace EMBR {

// With nothing waiting for a restart the page's ordinary hint takes the line. Otherwise the line
// offers the restart, and choosing it posts the action and hides the menu.
void Overlay::DrawRestartPrompt(const ModsSnapshot& copy, const char* hint) {
    if (!copy.restart_needed) {
        HelpText(hint);
        return;
    }
    if (RestartLine("Restart the game to load the changes.", "Restart now")) {
        PostAction(OverlayAction::Kind::Restart, 0, "");
        SetVisible(false);
    }
}

// Draws one frame of the menu. The pages work on local copies and raise the two changed flags; the
// end of the function stores the copies and publishes them. Sizes are multiples of s, and first
// marks the opening frame, which restarts the fade and sets the first focus.
void Overlay::DrawMenu(f32 s, bool first) {
    // The copies the pages read and edit, taken together.
    Settings edited;
    NativeSettings native_edited;
    LauncherSnapshot launcher_copy;
    {
        // Held for the copying only. The same mutex is locked again near the end of this function,
        // and a std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mutex);
        edited = settings;
        native_edited = native;
        launcher_copy = launcher;
    }
    bool settings_changed = false, native_changed = false;
    // Kept untouched, so that the end of the frame can tell which settings really differ and not
    // just that something was edited.
    const Settings start = edited;

    const i32 n = 7 + (launcher_copy.report_tab ? 1 : 0);
    // The REPORT tab can go away while it is the current one: tab 7 with n 7 is out of range and
    // falls back to GAME.
    if (current_tab >= n || current_tab < 0) current_tab = 0;
    // Adding n before the remainder keeps the step back from going negative: from tab 0 of 7, (0 +
    // 7 - 1) % 7 is 6, the last tab.
    if (pressed(ImGuiKey_GamepadL1) || pressed(ImGuiKey_PageUp)) requested_tab = (current_tab + n - 1) % n;
    if (pressed(ImGuiKey_GamepadR1) || pressed(ImGuiKey_PageDown)) requested_tab = (current_tab + 1) % n;

    const f64 now = overlay_steady_seconds();
    if (first) menu_opened_at = now;
    // The clamp holds p at 1 once the opening is over. The curve then eases both ends: p 0.25
    // gives e 0.16, p 0.5 gives 0.5.
    const f32 p = std::clamp(f32((now - menu_opened_at) / opening_seconds), 0.0f, 1.0f);
    const f32 e = p * p * (3.0f - 2.0f * p);

    ImGuiIO& io = ImGui::GetIO();
    const f32 W = io.DisplaySize.x, H = io.DisplaySize.y;
    ImDrawList* background = ImGui::GetBackgroundDrawList();
    if (launcher_copy.launcher_mode)
        launcher_backdrop(background, W, H, f32(now));
    else
        background->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), IM_COL32(12, 6, 2, int(e * 120.0f)));

    // The window slides up 16 s while it fades in.
    ImGui::SetNextWindowPos(ImVec2(W * 0.5f, H * 0.5f + 16.0f * s * (1.0f - e)), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(780.0f * s, 700.0f * s), ImGuiCond_Always);
    // Dear ImGui skips every item of a window begun at alpha 0: the opening
    // frame's items (its default focus, the tabs) would be lost. A thousandth
    // draws nothing either.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::max(e, 0.001f));
    // The window's own background is off because GlowFrame draws one, which fades through e like
    // the other colours drawn by hand.
    ImGui::Begin("Tidewell##settings", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 window_pos = ImGui::GetWindowPos(), window_size = ImGui::GetWindowSize();
    // The window's clip rectangle would cut off whatever the frame draws beyond its edge. It is
    // put back right after, so that the rest stays inside the window.
    list->PushClipRectFullScreen();
    GlowFrame(list, window_pos, ImVec2(window_pos.x + window_size.x, window_pos.y + window_size.y), 26.0f * s,
              faded(68, 42, 24, 1, e), faded(32, 19, 11, 1, e), gold(0.75f, e), 1.5f * s);
    list->PopClipRect();

    // The title line.
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 P(window_pos.x + style.WindowPadding.x, window_pos.y + style.WindowPadding.y);
    const f32 R = window_pos.x + window_size.x - style.WindowPadding.x;
    const f32 y0 = P.y + 22.0f * s;
    // The returned width T places the second word, so the title has to be drawn before veyra_x is
    // worked out.
    const f32 T = DrawSpacedText(list, title_font, 27.0f * s, ImVec2(P.x + 6.0f * s, y0), gold(1, e), "TIDEWELL",
                                 3.0f * s, red(0.22f, e));
    const char* mode = launcher_copy.launcher_mode ? "LAUNCHER" : "SETTINGS";
    // Measured before drawing, because the word has to end at the right edge R and drawing starts
    // from its left.
    const f32 M = SpacedTextWidth(title_font, 15.0f * s, mode, 3.0f * s);
    DrawSpacedText(list, title_font, 15.0f * s, ImVec2(R - M, y0 + 4.0f * s), red(0.85f, e), mode, 3.0f * s, 0);
    const f32 V = SpacedTextWidth(title_font, 15.0f * s, "VEYRA", 3.0f * s);
    const f32 veyra_x = P.x + 6.0f * s + T + 14.0f * s;
    // The middle word is left out when it would come within 14 s of the mode word, rather than run
    // into it.
    if (veyra_x + V + 14.0f * s < R - M)
        DrawSpacedText(list, title_font, 15.0f * s, ImVec2(veyra_x, y0 + 4.0f * s), parchment(1, e), "VEYRA", 3.0f * s,
                       0);
    FadingRule(list, P.x, R, P.y + 46.0f * s, gold(0.6f, e));
    // The title was drawn straight into the draw list, which does not move the layout. This
    // reserves its height so that the tab bar starts below it.
    ImGui::Dummy(ImVec2(0, 50.0f * s));
    const f32 label_x = 0.4f * ImGui::GetContentRegionAvail().x;
    // The height to keep free under the page: the 1 pixel item for the rule, the spacing after it,
    // and the hint's text line. The pages get it through PageContext, so it has to follow any
    // change to the hint line.
    const f32 footer_height = 1.0f + ImGui::GetTextLineHeightWithSpacing() + style.ItemSpacing.y;
    // Taken before the bar and the pages are drawn, so that both show the requested tab in this
    // same frame.
    if (requested_tab >= 0) current_tab = requested_tab;

    // The tab bar: invisible buttons under labels drawn letter-spaced, out
    // of the gamepad's way (the tab keys change tabs).
    const ImVec2 bar = ImGui::GetCursorScreenPos();
    const f32 A = ImGui::GetContentRegionAvail().x;
    f32 widths[8];
    f32 font_size = 17.0f * s, spacing = 2.5f * s, S = 0;
    for (i32 i = 0; i < n; i++) S += widths[i] = SpacedTextWidth(title_font, font_size, tab_labels[i], spacing);
    const f32 room = A - 28.0f * s * f32(n);
    // Labels too wide for the bar shrink with their spacing, down to 0.6 at the least. With A 740,
    // s 1 and 7 tabs, room is 740 - 196 = 544, and labels 640 wide give k 0.85. S > 0 keeps the
    // division from a zero width.
    if (S > room && S > 0) {
        const f32 k = std::max(0.6f, room / S);
        for (i32 i = 0; i < n; i++) widths[i] *= k;
        S *= k;
        font_size *= k;
        spacing *= k;
    }
    // The space left over is shared evenly, so the tabs together fill the bar. 28 s is the least
    // each gets, even when the labels could not shrink far enough.
    const f32 q = std::max((A - S) / f32(n), 28.0f * s);
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    f32 x = bar.x;
    for (i32 i = 0; i < n; i++) {
        const f32 tab_w = q + widths[i];
        ImGui::SetCursorScreenPos(ImVec2(x, bar.y));
        // All the buttons share the label ##tab; the pushed index gives each an ID of its own.
        ImGui::PushID(i);
        if (ImGui::InvisibleButton("##tab", ImVec2(tab_w, 36.0f * s))) current_tab = i;
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        const bool current = i == current_tab;
        const ImVec2 min(x, bar.y), max(x + tab_w, bar.y + 36.0f * s);
        if (current || hovered) {
            const ImU32 bottom = gold(current ? 0.22f : 0.10f, e);
            list->AddRectFilledMultiColor(min, max, gold(0, e), gold(0, e), bottom, bottom);
        }
        if (current)
            list->AddRectFilled(ImVec2(x + 4.0f * s, bar.y + 33.0f * s), ImVec2(max.x - 4.0f * s, bar.y + 36.0f * s),
                                red(1, e));
        DrawSpacedText(list, title_font, font_size, ImVec2(x + q * 0.5f, bar.y + 18.0f * s),
                       current ? gold(1, e) : parchment(1, e), tab_labels[i], spacing, current ? gold(0.12f, e) : 0);
        x += tab_w;
    }
    ImGui::PopItemFlag();
    FadingRule(list, bar.x, bar.x + A, bar.y + 36.0f * s + 1.0f, gold(0.35f, e));
    // Set by hand, since the buttons were placed by hand too: 36 s of bar and 8 s of gap before
    // the page.
    ImGui::SetCursorScreenPos(ImVec2(bar.x, bar.y + 44.0f * s));

    bool tab_changed;
    // Opening counts as a change of tab even when the tab is the one drawn before the menu closed,
    // because last_drawn_tab outlives the closing.
    if (first) {
        tab_changed = true;
        last_drawn_tab = current_tab;
    } else if (current_tab == last_drawn_tab) {
        tab_changed = false;
    } else {
        tab_changed = true;
        last_drawn_tab = current_tab;
        // Drops a move begun on the old page, so that it does not compete with the focus the new
        // page is about to set.
        ImGui::NavMoveRequestCancel();
    }

    // The focus callback the pages call after the control that should have
    // the gamepad's focus.
    ImGuiContext& g = *imgui_context;
    // Works on the item submitted last, so a page has to call it directly after the control it
    // means. On a frame that neither opens the menu nor changes tab it does nothing, which leaves
    // the focus where the player moved it.
    const std::function<void()> focus = [&g, first, tab_changed] {
        if (first) {
            ImGui::SetItemDefaultFocus();
        } else if (tab_changed) {
            ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
            bridge_set_nav_cursor_visible(g, true);
        }
    };
    // The pages.
    const PageContext page{this, &footer_height, tab_changed, first};
    // The rows point at this function's locals: edits land in the copies and the flags tell the
    // end of the frame to publish. They must not be kept beyond this call.
    const PageRows rows{
        this, &edited, &native_edited, &settings_changed, &native_changed, label_x, focus, launcher_copy.launcher_mode};
    // BeginTabPage decides whether a tab is drawn. EndChild below is reached only when it returned
    // true, so a page branch must not leave the loop body early.
    for (i32 tab = 0; tab < n; tab++) {
        if (!BeginTabPage(page, tab)) continue;
        if (tab == game_tab_index) DrawGameTab(rows, launcher_copy);
        if (tab == display_tab_index) DrawDisplayTab(rows);
        if (tab == hud_tab_index) DrawHudTab(rows);
        if (tab == controls_tab_index) DrawControls(rows);
        if (tab == mods_tab_index) {
            // The tab's first control has the focus: the first tunic row.
            bool focused = false;
            // Both DrawTunicRows and DrawMods receive this, and only the first call takes the
            // focus. It refers to the local flag, so it has to stay within this branch.
            const std::function<void()> focus_once = [&focused, &focus] {
                if (!focused) focus();
                focused = true;
            };
            if (DrawTunicRows(edited, label_x, focus_once)) settings_changed = true;
            DrawRandomizer(this, label_x);
            SectionTitle("GAME MODS");
            PageRows mods_rows = rows;
            mods_rows.focus = focus_once;
            DrawMods(mods_rows);
        }
        if (tab == textures_tab_index) DrawTexturePacks(rows);
        if (tab == cheats_tab_index) DrawCheatsTab(rows);
        if (tab == report_tab_index) {
            // The session list is asked for on arriving at the tab, not on every frame it stays
            // open.
            if (tab_changed) {
                PostAction(OverlayAction::Kind::RefreshSessions, "");
                report_sessions_empty = launcher_copy.session_logs.empty();
            }
            DrawReport(this, launcher_copy, label_x, focus);
        }
        ImGui::EndChild();
    }
    // -1 means no request. Left set, it would put the same tab back each frame and undo a click on
    // another.
    requested_tab = -1;

    // The hint line.
    const ImVec2 hint_at = ImGui::GetCursorScreenPos();
    const f32 content = ImGui::GetContentRegionAvail().x;
    FadingRule(list, hint_at.x, hint_at.x + content, hint_at.y, gold(0.45f, e));
    ImGui::Dummy(ImVec2(0, 1));
    const bool in_launcher = launcher_copy.launcher_mode;
    std::string hint = ExpandButtonNames(in_launcher ? "{MenuChoose} choose     {Tabs} tabs"
                                                     : "{MenuChoose} choose     {MenuBack} back     {Tabs} tabs     "
                                                       "{Close} close");
    // A hint too long for the line first loses some of the space between its parts; only if that
    // is not enough is the text made smaller.
    if (ImGui::CalcTextSize(hint.c_str()).x > content)
        hint = ExpandButtonNames(in_launcher ? "{MenuChoose} choose   {Tabs} tabs"
                                             : "{MenuChoose} choose   {MenuBack} back   {Tabs} tabs   {Close} close");
    const f32 hint_w = ImGui::CalcTextSize(hint.c_str()).x;
    if (hint_w > content) {
        // Shrinks to fit, but not below 0.75. A hint 800 wide in 700 gives m 0.875: at size 16 it
        // is drawn at 14 and moved down 1 pixel to stay centred in the line.
        const f32 size = ImGui::GetFontSize(), m = std::max(0.75f, content / hint_w);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        list->AddText(ImGui::GetFont(), size * m, ImVec2(at.x, at.y + (size - size * m) * 0.5f),
                      ImGui::GetColorU32(ImGuiCol_TextDisabled), hint.c_str());
        // AddText does not move the layout. The full line height is reserved here, so the footer
        // is as tall as with the ordinary text.
        ImGui::Dummy(ImVec2(content, size));
    } else {
        // The hint goes in as an argument, not as the format, so a percent sign in it would be
        // printed as it is.
        ImGui::TextDisabled("%s", hint.c_str());
    }
    ImGui::End();
    ImGui::PopStyleVar();

    // A combination that matches no preset is the player's own: Custom
    // brings it back later.
    if (MatchVideoPreset(edited, native_edited) < 0 && KeepCustomVideo(&edited, native_edited)) settings_changed = true;

    // What the frame edited goes back whole and is published.
    {
        // Stored before anything is published below, and the lock is released again before those
        // calls.
        std::lock_guard<std::mutex> lock(mutex);
        settings = edited;
        native = native_edited;
    }
    if (settings_changed) {
        // True only when one of these five values ends the frame different from how it began.
        // Another edit still reaches SettingsChanged, but with false.
        const bool post = edited.widescreen != start.widescreen || edited.ultrawide != start.ultrawide ||
                          edited.fill_16_10 != start.fill_16_10 || edited.aspect_4_3 != start.aspect_4_3 ||
                          edited.panel_scale != start.panel_scale;
        SettingsChanged(post);
        if (edited.frame_rate != start.frame_rate) PostAction(OverlayAction::Kind::FrameRate, "");
    }
    if (native_changed) PostNativeSettings();
    // On the opening frame the focus callback only sets the default focus; the cursor that shows
    // it is switched on here.
    if (first) bridge_set_nav_cursor_visible(g, true);
    // Dear ImGui lets go of an active slider at the Escape press itself,
    // before the page is drawn: an item active in the last frame holds the
    // menu open too, so that the press that ends the item does not close it.
    const bool item_active = ImGui::IsAnyItemActive() || g.ActiveIdPreviousFrame != 0;
    // Comes after the edits are stored and published, so closing the menu does not lose what this
    // last frame changed.
    if (!item_active && (pressed(bridge_pad_key(ImGuiKey_GamepadFaceDown)) || pressed(ImGuiKey_Escape) ||
                         pressed(ImGuiKey_GamepadBack) || pressed(ImGuiKey_GamepadStart)))
        SetVisible(false);
}

}  // namespace EMBR
