// The MODS and TEXTURES tabs: the tunic colour rows, the ordered on/off lists
// of game mods and texture packs, the HD pack's download and the two texture
// switches. Every list change is shown at once in the overlay's own copy of
// the mods picture and carried out by the host, whose next picture replaces
// it.
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

#ifndef TDW_HD_PACK_NAME
// The name and the maker are joined to the texts around them by the compiler, so a build that sets
// its own must define them as quoted string literals.
#define TDW_HD_PACK_NAME "EMBR 4K"
#endif
#ifndef TDW_HD_PACK_MAKER
#define TDW_HD_PACK_MAKER "its makers"
#endif

namespace EMBR {

namespace {

using Kind = OverlayAction::Kind;

f32 framed_line() {
    return ImGui::GetFrameHeightWithSpacing();
}

// The restart line under a list: one text line when the game must restart,
// else the wrapped hint.
f32 restart_line_height(const ModsSnapshot& copy, const char* hint) {
    return copy.restart_needed ? ImGui::GetTextLineHeightWithSpacing() : WrappedTextHeight(hint);
}

// The list region's height: what is left below less what follows it, never
// under two framed lines (the window scrolls then).
f32 list_height(f32 below) {
    // With 400 pixels left and 150 needed below, the list gets 250. With 180 left it would get 30,
    // so at framed lines of 30 it gets 60 instead.
    return std::max(ImGui::GetContentRegionAvail().y - below, 2.0f * framed_line());
}

// A switch row of the page; true when flipped.
bool switch_row(const PageRows& p, const char* label, const char* id, bool* value) {
    RowLabel(label, p.label_x);
    return ToggleSwitch(id, value);
}

}  // namespace

// The pointer to member picks the mods or the packs, so one function serves both tabs. Rows are
// drawn from the caller's copy, which the posted changes don't touch: a click can't disturb the
// loop, and the new order shows from a later frame.
i32 DrawModList(Overlay* overlay, const ModsSnapshot& copy, std::vector<ModsSnapshot::Entry> ModsSnapshot::*list,
                OverlayAction::Kind toggle, OverlayAction::Kind up, OverlayAction::Kind down,
                const std::function<void()>& focus) {
    const std::vector<ModsSnapshot::Entry>& rows = copy.*list;
    const ImGuiStyle& style = ImGui::GetStyle();
    const i32 n = i32(rows.size());
    for (i32 i = 0; i < n; i++) {
        const ModsSnapshot::Entry& row = rows[size_t(i)];
        // IDs come from the name and not the index, so a row keeps its identity, and its arrow the
        // gamepad's focus, when it moves. Names must differ within a list for the same reason.
        ImGui::PushID(row.name.c_str());
        const f32 M = ImGui::GetWindowContentRegionMax().x;
        const f32 F = ImGui::GetFrameHeight(), S = style.ItemSpacing.x;
        // The x at which the two arrows start; each is a square of side F. With M = 600, F = 24
        // and S = 8, A is 544: up takes 544 to 568, down 576 to 600.
        const f32 A = M - 2.0f * F - S;
        bool on = row.enabled;
        if (ToggleSwitch(row.name.c_str(), &on))
            overlay->PostModsChange(toggle, i, [list, i, on](ModsSnapshot& m) {
                // The change runs on the overlay's own picture, which the host may have replaced
                // with a shorter list since this copy was taken, so the index is tested again.
                if (size_t(i) < (m.*list).size()) (m.*list)[size_t(i)].enabled = on;
            });
        if (i == 0 && focus) focus();
        // The item's rectangle is in screen coordinates, while A is relative to the window; taking
        // off the window's position makes them comparable.
        const f32 switch_end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x;
        bool summary_on_line = false;
        if (!row.summary.empty()) {
            const f32 w = ImGui::CalcTextSize(row.summary.c_str()).x;
            // The summary shares the switch's line if it and one gap fit before the arrows. With
            // the switch ending at 200, S = 8 and A = 544, a text of 336 pixels fits and one of
            // 337 goes below.
            summary_on_line = switch_end + w + S <= A;
            if (summary_on_line) {
                ImGui::SameLine();
                ImGui::AlignTextToFramePadding();
                ImGui::TextDisabled("%s", row.summary.c_str());
            }
        }
        // Starting at A puts the arrows in one column whatever the length of the names. The
        // maximum stops a very narrow window from pulling them left of the cursor.
        ImGui::SameLine(std::max(A, ImGui::GetCursorPosX()));
        // The end rows keep their useless arrow, disabled, so the columns stay whole and no index
        // outside the list is posted.
        ImGui::BeginDisabled(i == 0);
        if (ImGui::ArrowButton("##up", ImGuiDir_Up))
            overlay->PostModsChange(up, i, [list, i](ModsSnapshot& m) {
                if (i > 0 && size_t(i) < (m.*list).size()) std::swap((m.*list)[size_t(i - 1)], (m.*list)[size_t(i)]);
            });
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::BeginDisabled(i == n - 1);
        if (ImGui::ArrowButton("##down", ImGuiDir_Down))
            overlay->PostModsChange(down, i, [list, i](ModsSnapshot& m) {
                // Adding to i instead of subtracting from size() matters: size() - 1 on an empty
                // unsigned size would wrap to a huge number and let the swap through.
                if (size_t(i) + 1 < (m.*list).size()) std::swap((m.*list)[size_t(i)], (m.*list)[size_t(i + 1)]);
            });
        ImGui::EndDisabled();
        // A summary that didn't fit goes under the name, indented, and wraps one gap short of the
        // arrows' column.
        if (!row.summary.empty() && !summary_on_line) {
            ImGui::Indent(F + style.ItemInnerSpacing.x);
            ImGui::PushTextWrapPos(A - S);
            HelpText(row.summary.c_str());
            ImGui::PopTextWrapPos();
            ImGui::Unindent(F + style.ItemInnerSpacing.x);
        }
        ImGui::PopID();
    }
    // The callers use a count of 0 to give the gamepad's focus to their folder button, as no row
    // was there to take it.
    return n;
}

void DrawMods(const PageRows& p) {
    Overlay* o = p.overlay;
    // One copy serves the whole frame, so the measured height, the rows and the restart line agree
    // with each other.
    const ModsSnapshot copy = o->GetMods();
    HelpText(
        "Game mods, as 3DS emulators take them: romfs, exefs, code patches. The first one listed wins where mods "
        "overlap.");
    const char* hint = "Mods load when the game starts.";
    // The room for what is drawn after the list: the folder button and the restart line. A control
    // added below the list has to be added here as well.
    const f32 below = framed_line() + restart_line_height(copy, hint);
    bridge_begin_child_nav_flattened("##mods", ImVec2(-FLT_MIN, list_height(below)), ImGuiChildFlags_None, 0);
    if (copy.mods.empty())
        ImGui::TextWrapped("No mods yet. Put each mod in its own folder in %s", copy.mods_folder.c_str());
    const i32 rows = DrawModList(o, copy, &ModsSnapshot::mods, Kind::ToggleMod, Kind::ModUp, Kind::ModDown, p.focus);
    ImGui::EndChild();
    if (ImGui::Button("Open the mods folder", ImVec2(-FLT_MIN, 0))) o->PostAction(Kind::OpenModsFolder, 0, "");
    if (rows == 0 && p.focus) p.focus();
    o->DrawRestartPrompt(copy, hint);
}

// The order of the tests is the priority: the host's own text in states 2 and 3, then the
// unpacking instructions, then which download is in the list, and last the general description.
// State 1 has no line of its own here, as its text is written on the progress bar.
std::string TexturePackLine(const ModsSnapshot& copy) {
    if (copy.hd_pack_state == 2 || copy.hd_pack_state == 3) return copy.hd_pack_text;
    // This is the same case in which the download buttons say "(browser)": the player fetches the
    // archive and so must unpack it by hand. It is tested before the kind, so it shows even with
    // the pack in the list.
    if (copy.curl_state == 2)
        return "Unpack its user/load/textures/00040000000B7D00 folder into the texture packs folder, as a folder of "
               "its own.";
    if (copy.hd_pack_kind == 2) return TDW_HD_PACK_NAME " is in the list above: its 1080p download.";
    if (copy.hd_pack_kind == 1) return TDW_HD_PACK_NAME " is in the list above: its 4K download.";
    return TDW_HD_PACK_NAME " by " TDW_HD_PACK_MAKER
                            ", the game redrawn in high detail: the 4K download is for fast GPUs, the 1080p one for a "
                            "Steam Deck or a slower GPU.";
}

void DrawTexturePacks(const PageRows& p) {
    Overlay* o = p.overlay;
    const ModsSnapshot copy = o->GetMods();
    const ImGuiStyle& style = ImGui::GetStyle();
    HelpText("Texture packs: the first one listed wins where packs overlap.");
    // An empty line doubles as the sign that there is nothing to show: the count and the button
    // for the dump folder are both left out. It needs dumping on and a known folder.
    char dump_line[160] = {};
    if (copy.dump_textures && !copy.dump_folder.empty())
        std::snprintf(dump_line, sizeof dump_line, "%u textures dumped so far, as the game draws them.",
                      copy.dumped_count);
    // With curl_state 0 the whole download part is left out: no buttons, no bar and no line.
    const std::string pack_line = copy.curl_state != 0 ? TexturePackLine(copy) : std::string();
    const char* hint = "Packs load when the game starts. Dumps go to user/dump/textures.";

    f32 below = 0;
    if (copy.curl_state != 0) {
        below += framed_line();
        if (!pack_line.empty()) below += WrappedTextHeight(pack_line.c_str());
    }
    // Three framed lines are the folder button and the two switches; the fourth is the button for
    // the dumped textures.
    below += (dump_line[0] ? 4.0f : 3.0f) * framed_line();
    if (dump_line[0]) below += WrappedTextHeight(dump_line);
    below += restart_line_height(copy, hint);

    bridge_begin_child_nav_flattened("##packs", ImVec2(-FLT_MIN, list_height(below)), ImGuiChildFlags_None, 0);
    if (copy.packs.empty())
        ImGui::TextWrapped("No texture packs yet. Put each pack in its own folder in %s", copy.packs_folder.c_str());
    const i32 rows =
        DrawModList(o, copy, &ModsSnapshot::packs, Kind::TogglePack, Kind::PackUp, Kind::PackDown, p.focus);
    ImGui::EndChild();
    if (ImGui::Button("Open the texture packs folder", ImVec2(-FLT_MIN, 0)))
        o->PostAction(Kind::OpenPacksFolder, 0, "");
    if (rows == 0 && p.focus) p.focus();

    if (copy.curl_state != 0) {
        if (copy.hd_pack_state == 1) {
            // The button is measured first so that the bar can take the rest of the line, less one
            // gap.
            const f32 cancel_w = 2.0f * style.FramePadding.x + ImGui::CalcTextSize("Cancel").x;
            const f32 bar_w = ImGui::GetContentRegionAvail().x - cancel_w - style.ItemSpacing.x;
            // A negative progress is drawn as an empty bar, with the host's text on it.
            ImGui::ProgressBar(std::max(0.0f, copy.hd_pack_progress), ImVec2(bar_w, 0), copy.hd_pack_text.c_str());
            ImGui::SameLine();
            // One action kind carries all three requests in its index: 0 cancels, 1 asks for the
            // 4K download and 2 for the 1080p one. The last two are the numbers hd_pack_kind uses.
            if (ImGui::Button("Cancel##pack_download", ImVec2(cancel_w, 0))) o->PostAction(Kind::HdPackDownload, 0, "");
        } else {
            const bool browser = copy.curl_state == 2;
            // With 408 pixels and a gap of 8, each button gets 200. The second one stretches to
            // the edge instead, so rounding leaves no ragged end.
            const f32 half = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) * 0.5f;
            if (ImGui::Button(browser ? "Get the 4K one (browser)" : "Download 4K (526 MB)", ImVec2(half, 0)))
                o->PostAction(Kind::HdPackDownload, 1, "");
            ImGui::SameLine();
            if (ImGui::Button(browser ? "Get the 1080p one (browser)" : "Download 1080p (192 MB)", ImVec2(-FLT_MIN, 0)))
                o->PostAction(Kind::HdPackDownload, 2, "");
        }
        if (!pack_line.empty()) HelpText(pack_line.c_str());
    }

    bool preload = copy.preload_textures;
    // The host gets the new value as 1 or 0, and the lambda sets it in the overlay's copy, so the
    // switch doesn't jump back while the host is at work.
    if (switch_row(p, "Preload textures", "##preload", &preload))
        o->PostModsChange(Kind::PreloadTextures, preload ? 1 : 0,
                          [preload](ModsSnapshot& m) { m.preload_textures = preload; });
    HelpText(
        "Loads every texture of the packs in the background from the start and keeps them in memory (about 2 GB "
        "for " TDW_HD_PACK_NAME
        "), so that none shows the game's own texture first. Off: each texture loads the "
        "first time it is drawn.");
    bool dump = copy.dump_textures;
    if (switch_row(p, "Dump game textures", "##dump", &dump))
        o->PostModsChange(Kind::DumpTextures, dump ? 1 : 0, [dump](ModsSnapshot& m) { m.dump_textures = dump; });
    if (dump_line[0]) {
        HelpText(dump_line);
        if (ImGui::Button("Open the dumped textures folder", ImVec2(-FLT_MIN, 0)))
            o->PostAction(Kind::OpenDumpFolder, 0, "");
    }
    o->DrawRestartPrompt(copy, hint);
}

// Slots 0 to 2 are the tunics and 3 to 5 the caps, so a cap sits three after its tunic;
// TunicColorValue is given the same slot numbers.
void TunicRowColours(const Settings& s, u32 out[6]) {
    const ColourChoice* tunics[3] = {&s.tunic_green, &s.tunic_blue, &s.tunic_red};
    const ColourChoice* caps[3] = {&s.cap_green, &s.cap_blue, &s.cap_red};
    for (i32 i = 0; i < 3; i++) {
        out[i] = TunicColorValue(tunics[i]->index, tunics[i]->rgb, i);
        const u32 cap = TunicColorValue(caps[i]->index, caps[i]->rgb, 3 + i);
        // Index -1 on a cap means it follows its tunic: with the blue cap at -1, out[4] is a copy
        // of out[1]. The cap's own value was asked for above all the same and is dropped here.
        out[3 + i] = caps[i]->index == -1 ? out[i] : cap;
    }
}

bool DrawTunicRows(Settings& s, f32 label_x, const std::function<void()>& focus) {
    bool changed = false;
    // The rows report an edit through the pointer to changed, which is what the function returns,
    // so both locals must outlive the rows.
    const RowContext row{&label_x, &changed, focus};
    SectionTitle("TAVIAN'S TUNICS");
    static const char* const labels[3] = {"Green tunic", "Blue tunic", "Red tunic"};
    ColourChoice* tunics[3] = {&s.tunic_green, &s.tunic_blue, &s.tunic_red};
    ColourChoice* caps[3] = {&s.cap_green, &s.cap_blue, &s.cap_red};
    u32 now[6];
    // The colours are worked out before any row is drawn, so an edit made in this frame shows in
    // them from the next one.
    TunicRowColours(s, now);
    // Read once, so the three rows go by the same value in a frame. It counts from 1: a 2 marks
    // the blue tunic, and a 0 marks none.
    const i32 worn = embr_tunic_colors.worn.load();
    for (i32 i = 0; i < 3; i++) {
        const i32 own = i32(settings_named_colour(i + 1));
        std::string label = labels[i];
        if (worn == i + 1) label += " (worn)";
        const i32 a = i32(now[i]), b = i32(now[3 + i]);
        ColorRow(row, label.c_str(), tunics[i], i, own, a, 0);
        // The last argument is the tunic's present colour, so that a cap is set against the tunic
        // it goes with. If that colour is 0, the tunic's named colour stands in for it.
        ColorRow(row, "Its cap", caps[i], i + 3, own, b, a != 0 ? a : own);
    }
    HelpText(
        "Shown at once, with a texture pack too: on Tavian, in his paintings on the walls, on the map and the Gear "
        "screen. Random is another color each time you play.");
    return changed;
}

}  // namespace EMBR
