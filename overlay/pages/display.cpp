// The DISPLAY tab: the video preset, fullscreen and the display, the view's
// shape, HDR, stereoscopic 3D, the picture's filters and colours, the
// internal resolution, filtering, upscaling, frame rate, V-Sync, the FPS
// readout, the menu's size, and the options for slower computers.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "overlay/pages/pages.h"
#include "overlay/widgets.h"

namespace EMBR {

namespace {

// One row of the preset list. It holds values for both records: resolution, aniso, fsr and
// power_saving go into NativeSettings, frame_rate and only_3ds_view into Settings. only_3ds_view
// is the opposite of Settings::wide_culling, so the functions that apply and match a preset negate
// it.
struct VideoPreset {
    const char* name;
    i32 resolution, aniso;
    bool fsr;
    i32 frame_rate;
    bool only_3ds_view, power_saving;
};
// The position in this table is the preset index that MatchVideoPreset returns and
// ApplyVideoPreset and VideoPresetDescription take. No two rows may agree in every matched value,
// because the first match wins; today the resolutions alone tell them apart. No row asks for the
// 3DS-only view, so turning that switch on makes the preset Custom.
constexpr VideoPreset presets[] = {
    {"Minimum", 2, 1, false, 60, false, true},
    {"Medium", 4, 1, true, 60, false, false},
    {"High", 6, 8, true, 60, false, false},
    {"Ultra", 9, 16, true, 60, false, false},
};
constexpr i32 preset_count = i32(sizeof presets / sizeof presets[0]);

// The stored resolution is itself the index here, with 0 for the window's size. A new entry also
// needs the count of 11 and the 0 to 10 clamps raised.
const char* const resolution_names[] = {"Match window", "1x (240p)",      "2x (480p)",  "3x (720p)",
                                        "4x (960p)",    "5x (1200p)",     "6x (1440p)", "7x (1680p)",
                                        "8x (1920p)",   "9x (2160p, 4K)", "10x (2400p)"};
const char* const aniso_names[] = {"Off", "2x", "4x", "8x", "16x"};
// Runs parallel to aniso_names: the combo works with the entry and the record keeps the level, so
// entry 3 ("8x") is stored as 8. frame_rates and pack_sizes pair with their name lists in the same
// way.
const i32 aniso_values[] = {1, 2, 4, 8, 16};
const char* const upscaling_names[] = {"FSR 1 (sharper)", "Linear (lighter)"};
const char* const frame_rate_names[] = {"60 FPS (original)", "90 FPS (experimental)", "120 FPS (experimental)",
                                        "144 FPS (experimental)"};
const i32 frame_rates[] = {60, 90, 120, 144};
const char* const stereo_names[] = {"Off", "Side by side (half width)", "Side by side (full width)"};
const char* const pack_size_names[] = {"Full", "Half (a quarter of the memory)", "Quarter (a sixteenth)"};
const i32 pack_sizes[] = {1, 2, 4};
const char* const renderer_names[] = {"Automatic", "Vulkan", "OpenGL"};

const ImVec4 amber(1.0f, 0.82f, 0.16f, 1.0f);

// Turns a stored level into an entry of aniso_names, rounding down between the listed levels: 8
// gives 3 ("8x"), 6 gives 2 ("4x"), 0 or less gives "Off" and anything above 16 gives "16x".
i32 aniso_entry(i32 aniso) {
    return aniso <= 1 ? 0 : aniso < 4 ? 1 : aniso < 8 ? 2 : aniso < 16 ? 3 : 4;
}

// A switch row; true when flipped.
bool switch_row(const PageRows& p, const char* label, const char* id, bool* value) {
    RowLabel(label, p.label_x);
    return ToggleSwitch(id, value);
}

// A combo row over a list; true when another entry was picked.
bool combo_row(const PageRows& p, const char* label, const char* id, const char* const* names, i32 count, i32* index) {
    RowLabel(label, p.label_x);
    // A width of -FLT_MIN stretches the next control to the right edge of the row, whatever the
    // label column takes.
    ImGui::SetNextItemWidth(-FLT_MIN);
    return ChoiceCombo(id, names, count, index);
}

// A button of the rest of the line under an empty label.
bool reset_row(const PageRows& p, const char* text) {
    // The empty label still moves the button to the control column, so it lines up with the rows
    // above it.
    RowLabel("", p.label_x);
    return ImGui::Button(text, ImVec2(-FLT_MIN, 0));
}

// Both calls below end up in PostAction, which locks the overlay's mutex, so the page must be
// drawn without holding it. In play the queue receives Restart first and then the SaveSettings
// that hiding the menu posts.
void restart_now(const PageRows& p, const char* text, const char* button) {
    if (RestartLine(text, button)) {
        p.overlay->PostAction(OverlayAction::Kind::Restart, 0, "");
        p.overlay->SetVisible(false);
    }
}

// No preset name is stored: the row works out the match from the live values in each frame.
// Changing one of the matched rows further down therefore turns the preview to "Custom" by itself,
// or to a preset's name when the values happen to fit one.
void preset_row(const PageRows& p) {
    Settings& s = *p.settings;
    NativeSettings& n = *p.native;
    const i32 match = MatchVideoPreset(s, n);
    RowLabel("Video preset", p.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // Dear ImGui wants EndCombo only after a BeginCombo that returned true, so it stays inside
    // this block.
    if (ImGui::BeginCombo("##preset", match >= 0 ? presets[match].name : "Custom")) {
        for (i32 i = 0; i < preset_count; i++) {
            // Picking the preset already in force does nothing, so neither record is marked as
            // changed. A real pick marks both, since a preset writes to both.
            if (ImGui::Selectable(presets[i].name, i == match) && i != match) {
                ApplyVideoPreset(i, &s, &n);
                *p.settings_changed = *p.native_changed = true;
            }
            // Opens the list with the keyboard or gamepad focus on the entry in force.
            if (i == match) ImGui::SetItemDefaultFocus();
        }
        // Custom can be picked once a set of the player's own has been kept (custom_video); until
        // then there is nothing to bring back and the entry is greyed. While the values already
        // are custom, a click on it changes nothing.
        if (ImGui::Selectable("Custom", match < 0, s.custom_video ? 0 : ImGuiSelectableFlags_Disabled) && match >= 0) {
            RestoreCustomVideo(&s, &n);
            *p.settings_changed = *p.native_changed = true;
        }
        if (match < 0) ImGui::SetItemDefaultFocus();
        ImGui::EndCombo();
    }
    // The callback may be null. It is called directly after the tab's first control, before any
    // other item is drawn.
    if (p.focus) p.focus();
    // Matched a second time because a pick in the list above may just have changed the records;
    // the help then describes the new choice in the same frame. The description is a temporary
    // string that lives until the HelpText call ends.
    const i32 now = MatchVideoPreset(s, n);
    if (now >= 0)
        HelpText(VideoPresetDescription(now).c_str());
    else
        HelpText(
            "Custom: the internal resolution, anisotropic filtering, upscaling, frame rate and the options for "
            "slower computers as you set them below. They are kept when you choose a preset: Custom brings them "
            "back.");
}

void display_row(const PageRows& p) {
    NativeSettings& n = *p.native;
    // With one display or none there is nothing to choose. A stored name still keeps the row
    // visible, so a player whose second display is unplugged can go back to Automatic.
    if (n.displays.size() <= 1 && n.display.empty()) return;
    std::string preview = "Automatic";
    if (!n.display.empty()) {
        // Assumes the stored display is absent until the list proves otherwise: a stored name
        // found in n.displays shows that entry's label, any other shows the name with "(not
        // connected)". The stored choice itself is left as it is.
        preview = n.display + " (not connected)";
        for (const DisplayEntry& d : n.displays)
            if (d.name == n.display) {
                preview = d.label;
                break;
            }
    }
    RowLabel("Display", p.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::BeginCombo("##display", preview.c_str())) {
        if (ImGui::Selectable("Automatic", n.display.empty())) {
            n.display.clear();
            *p.native_changed = true;
        }
        if (n.display.empty()) ImGui::SetItemDefaultFocus();
        for (size_t i = 0; i < n.displays.size(); i++) {
            const DisplayEntry& d = n.displays[i];
            const bool current = d.name == n.display;
            // The index serves as the id, so two displays with the same label remain separate
            // entries for Dear ImGui.
            ImGui::PushID(int(i));
            if (ImGui::Selectable(d.label.c_str(), current)) {
                n.display = d.name;
                *p.native_changed = true;
            }
            if (current) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    HelpText(
        "The display the game opens on, for a TV or a pair of glasses beside your main one. Automatic, or when it "
        "isn't connected: your main display. The launcher stays on the main one.");
}

// Keeps one rule between the switches: ultrawide and fill_16_10 are on only together with
// widescreen. Turning either on turns widescreen on, and turning widescreen off clears both. The
// greyed rows keep their stored values for when 3DS mode or 4:3 mode ends.
void view_shape_rows(const PageRows& p, bool three_ds) {
    Settings& s = *p.settings;
    bool& changed = *p.settings_changed;
    ImGui::BeginDisabled(three_ds);
    // The inner block greys the three wide switches alone. The 4:3 switch stands outside it, since
    // otherwise it could not be turned off again once on. Each BeginDisabled has its EndDisabled
    // whatever the condition was, so a flip in mid-frame cannot unbalance them.
    ImGui::BeginDisabled(s.aspect_4_3);
    if (switch_row(p, "Widescreen (16:9)", "##widescreen", &s.widescreen)) {
        changed = true;
        if (!s.widescreen) s.ultrawide = s.fill_16_10 = false;
    }
    if (switch_row(p, "Ultrawide (up to 32:9)", "##ultrawide", &s.ultrawide)) {
        changed = true;
        if (s.ultrawide) s.widescreen = true;
    }
    HelpText(
        "In play, a window wider than 16:9 shows more of the level. It needs Widescreen (16:9), which it turns on.");
    if (switch_row(p, "Fill 16:10 screens", "##fill1610", &s.fill_16_10)) {
        changed = true;
        if (s.fill_16_10) s.widescreen = true;
    }
    HelpText(
        "In play, a window taller than 16:9, down to 16:10 (Steam Deck, most laptops, a Mac in fullscreen), shows "
        "more of the level above and below instead of bars. It needs Widescreen (16:9), which it turns on.");
    ImGui::EndDisabled();
    if (switch_row(p, "4:3 mode", "##aspect43", &s.aspect_4_3)) changed = true;
    HelpText(
        "A 4:3 view: the 3DS's width with a quarter more of the level above and below. It fills a 4:3 screen, with "
        "bars at the sides of a wider one. Widescreen, ultrawide and Fill 16:10 wait while it's on.");
    RowLabel("Camera zoom", p.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::SliderFloat("##zoom", &s.camera_zoom, 0.5f, 1.5f, "%.2f")) changed = true;
    HelpText(
        "In play, below 1 the camera pulls back and shows more of the world around Tavian; above 1 it comes closer. "
        "1 is the 3DS's own view. Menus, the title and the file select keep the game's framing.");
    ImGui::EndDisabled();
}

void hdr_rows(const PageRows& p) {
    Settings& s = *p.settings;
    const NativeSettings& n = *p.native;
    bool& changed = *p.settings_changed;
    // State 0 means the display has no HDR to offer (as with OpenGL), so the rows vanish; state 1
    // shows a greyed switch with a hint, and state 2 a working one.
    if (n.hdr == 0) return;
    // The switch works on a copy, so it reads off while HDR is unavailable without losing the
    // player's stored choice. s.hdr is written only on a flip.
    bool on = n.hdr == 2 && s.hdr;
    RowLabel("HDR", p.label_x);
    ImGui::BeginDisabled(n.hdr <= 1);
    if (ToggleSwitch("##hdr", &on)) {
        s.hdr = on;
        changed = true;
    }
    ImGui::EndDisabled();
    if (n.hdr <= 1) HelpText("Turn on Use HDR in Windows' display settings first.");
    if (!on) return;
    RowLabel("HDR highlights", p.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // A stored peak of 0 means "follow the display": the slider then shows the display's own
    // figure, and the setting stays 0 until the player moves it. Paper white below works the same
    // way.
    int peak = int(s.hdr_peak > 0 ? s.hdr_peak : n.hdr_peak_nits);
    if (ImGui::SliderInt("##hdrpeak", &peak, 400, 4000, "%d nits")) {
        s.hdr_peak = f32(peak);
        changed = true;
    }
    RowLabel("HDR paper white", p.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    int paper = int(s.hdr_paper > 0 ? s.hdr_paper : n.hdr_white_nits);
    if (ImGui::SliderInt("##hdrpaper", &paper, 80, 500, "%d nits")) {
        s.hdr_paper = f32(paper);
        changed = true;
    }
    HelpText("Highlights: the brightest lights and glows. Paper white: the game's white, menus and HUD.");
    // Shown while at least one value is the player's own. The reset stores 0 in both rather than
    // today's figures, so they go on following the display.
    if (s.hdr_peak > 0 || s.hdr_paper > 0) {
        if (reset_row(p, "Reset HDR to the defaults")) {
            s.hdr_peak = s.hdr_paper = 0;
            changed = true;
        }
        char text[160];
        std::snprintf(text, sizeof text,
                      "The defaults: highlights at %d nits (the display's peak, up to 1000), paper white at %d nits "
                      "(Windows' SDR content brightness).",
                      int(n.hdr_peak_nits), int(n.hdr_white_nits));
        HelpText(text);
    }
}

// The mode is stored as its index in stereo_names, 0 being off. Depth and eye order are offered
// only for a mode other than off.
void stereo_rows(const PageRows& p) {
    Settings& s = *p.settings;
    bool& changed = *p.settings_changed;
    const bool opengl = p.native->active_renderer == 2;
    ImGui::BeginDisabled(opengl);
    if (combo_row(p, "Stereoscopic 3D", "##stereo", stereo_names, 3, &s.stereo)) changed = true;
    ImGui::EndDisabled();
    if (opengl)
        HelpText("Needs Vulkan: set Graphics API to Automatic or Vulkan, then restart.");
    else
        HelpText(
            "The game's own 3D, as a 3DS shows it with its 3D slider up, for 3D TVs, Acer SpatialLabs displays and "
            "VR headsets. Half width squeezes each eye into half the screen (3D TVs, SpatialLabs). Full width gives "
            "each eye half the window at its own shape (VR players, a window twice as wide). The launcher itself "
            "stays flat.");
    if (s.stereo == 0) return;
    RowLabel("3D depth", p.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The setting is a fraction and the slider a whole percentage: 0.6 shows as 60, and 45 is
    // stored as 0.45. It rounds because a fraction without an exact binary form can multiply out
    // just below the whole number, and cutting it off would show one percent less.
    int depth = int(std::lround(s.stereo_depth * 100.0f));
    if (ImGui::SliderInt("##stereodepth", &depth, 10, 100, "%d%%")) {
        s.stereo_depth = f32(depth) / 100.0f;
        changed = true;
    }
    if (switch_row(p, "Swap eyes", "##stereoswap", &s.stereo_swap)) changed = true;
    HelpText(
        "3D depth is the 3DS's 3D slider. Swap eyes puts the right eye's picture on the left, for cross-eyed viewing "
        "or a display that takes the eyes the other way round.");
}

void picture_rows(const PageRows& p) {
    Settings& s = *p.settings;
    bool& changed = *p.settings_changed;
    if (switch_row(p, "Anti-aliasing (FXAA)", "##fxaa", &s.fxaa)) changed = true;
    HelpText(
        "Smooths the game's jagged edges, before the picture is scaled to the window. A higher internal resolution "
        "smooths them too, at a higher cost.");
    if (switch_row(p, "Smooth texture packs", "##smoothpacks", &s.smooth_packs)) changed = true;
    HelpText("A texture pack's textures filtered smoothly, also where the game shows its own with sharp pixels.");
    // The sliders receive the address of the page's changed flag, which is why their calls are not
    // tested here.
    const RowContext row{&p.label_x, &changed, nullptr};
    PercentSlider(row, "Brightness", "##brightness", &s.brightness);
    PercentSlider(row, "Contrast", "##contrast", &s.contrast);
    PercentSlider(row, "Saturation", "##saturation", &s.saturation);
    // 1.0 is the neutral value of all three. The test must come before reset_row, because calling
    // that draws the button; the exact comparison works since the reset writes exactly 1.0.
    if ((s.brightness != 1.0f || s.contrast != 1.0f || s.saturation != 1.0f) &&
        reset_row(p, "Colors as the game draws them")) {
        s.brightness = s.contrast = s.saturation = 1.0f;
        changed = true;
    }
}

void video_rows(const PageRows& p) {
    Settings& s = *p.settings;
    NativeSettings& n = *p.native;
    // The clamp is on a copy to keep the index inside the 11 names. An out-of-range record, say
    // 14, shows as "10x (2400p)" and is not rewritten until the player picks an entry.
    i32 resolution = std::clamp(n.resolution, 0, 10);
    if (combo_row(p, "Internal resolution", "##resolution", resolution_names, 11, &resolution)) {
        n.resolution = resolution;
        *p.native_changed = true;
    }
    i32 aniso = aniso_entry(n.aniso);
    if (combo_row(p, "Anisotropic filtering", "##aniso", aniso_names, 5, &aniso)) {
        n.aniso = aniso_values[aniso];
        *p.native_changed = true;
    }
    // FSR is the first entry of the list, so the index is the reverse of the flag: 0 when fsr is
    // on, 1 when it is off.
    i32 upscaling = n.fsr ? 0 : 1;
    if (combo_row(p, "Upscaling", "##upscaling", upscaling_names, 2, &upscaling)) {
        n.fsr = upscaling == 0;
        *p.native_changed = true;
    }
    // Finds the position of the stored rate: 120 gives 2. A rate outside the list, such as 30,
    // gives 4, which belongs to no entry.
    i32 rate = i32(std::find(frame_rates, frame_rates + 4, s.frame_rate) - frame_rates);
    if (combo_row(p, "Frame rate", "##framerate", frame_rate_names, 4, &rate)) {
        s.frame_rate = frame_rates[rate];
        *p.settings_changed = true;
    }
    HelpText(
        "Above 60, pictures are made between the game's frames: experimental (some effects and moving pieces may "
        "flicker or jump).");
    // V-Sync lives in the native record and the FPS readout in the settings, so each row raises
    // the flag of the record it wrote. A new row must do the same.
    if (switch_row(p, "V-Sync", "##vsync", &n.vsync)) *p.native_changed = true;
    if (switch_row(p, "Show FPS", "##fps", &s.show_fps)) *p.settings_changed = true;
    RowLabel("Menu size", p.label_x);
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::SliderFloat("##menu", &s.menu_scale, 0.7f, 1.5f, "%.2f")) *p.settings_changed = true;
}

void slower_computer_rows(const PageRows& p) {
    Settings& s = *p.settings;
    NativeSettings& n = *p.native;
    ImGui::Spacing();
    ImGui::SeparatorText("For slower computers");
    if (switch_row(p, "Power-saving waits", "##powersaving", &n.power_saving)) *p.native_changed = true;
    HelpText(
        "While the game waits (for the next frame, for the graphics), it sleeps instead of checking in a loop: more "
        "of a slow processor for the game, and on a handheld or laptop more power for the graphics. On by default "
        "with 4 processor threads or fewer.");
    // The row is worded the other way round from the setting, so it is negated on the way in and
    // again on the way out.
    bool only_3ds = !s.wide_culling;
    if (switch_row(p, "Draw only the 3DS's view", "##only3ds", &only_3ds)) {
        s.wide_culling = !only_3ds;
        *p.settings_changed = true;
    }
    HelpText(
        "With widescreen or ultrawide, the game draws only what the 3DS's own screen would show, so the ground, "
        "enemies and objects at the sides appear as they come within it: fewer draws.");
    // Maps the stored divisor to an entry: 1 or less is Full, 2 and 3 are Half, 4 and above
    // Quarter. A pick stores exactly 1, 2 or 4.
    i32 size = n.texture_detail > 3 ? 2 : n.texture_detail > 1 ? 1 : 0;
    if (combo_row(p, "Texture pack size", "##packsize", pack_size_names, 3, &size)) {
        n.texture_detail = pack_sizes[size];
        *p.native_changed = true;
    }
    // In the running game a size other than the one it started with replaces the help with a
    // restart line; choosing the starting size again removes it. The "##" part of the button's
    // label keeps its id apart from the renderer's restart button, as both can be on screen
    // together.
    if (!p.launcher && n.texture_detail != n.texture_detail_at_start)
        restart_now(p, "Restart the game to load the packs at this size.", "Restart now##packsize");
    else
        HelpText(
            "Texture pack images are shrunk as they load, never below the game's own size: less graphics memory and "
            "less to upload, for graphics with 2 GB or less. Applies when the game starts.");
    i32 renderer = n.renderer;
    if (combo_row(p, "Graphics API", "##renderer", renderer_names, 3, &renderer)) {
        n.renderer = renderer;
        *p.native_changed = true;
    }
    // renderer is the player's choice, renderer_at_start the choice this run began with and
    // active_renderer what is really drawing. With Automatic chosen, the last can still be 2
    // (OpenGL), which is what the next branch reports.
    if (!p.launcher && n.renderer != n.renderer_at_start)
        restart_now(p, "Restart the game to use it.", "Restart now##renderer");
    else if (n.active_renderer == 2)
        HelpText(
            "In use: OpenGL, for graphics without Vulkan 1.3 (no HDR with it). Automatic uses Vulkan where it can.");
    else
        HelpText("Automatic uses Vulkan where the graphics have Vulkan 1.3, else OpenGL 3.3 (no HDR with it).");
}

}  // namespace

// Returns the index of the preset the values amount to, or -1 for Custom. For example, resolution
// 6, aniso 8, FSR on, wide culling on and 120 FPS give 2 ("High") whether power saving is on or
// off, while "Minimum" does need it on.
i32 MatchVideoPreset(const Settings& s, const NativeSettings& n) {
    if (s.frame_rate < 60) return -1;
    for (i32 i = 0; i < preset_count; i++) {
        const VideoPreset& p = presets[i];
        // A faster frame rate than the preset's still matches, and a preset
        // that does not switch power saving on does not need it off.
        if (n.resolution == p.resolution && n.aniso == p.aniso && n.fsr == p.fsr &&
            s.wide_culling == !p.only_3ds_view && (!p.power_saving || n.power_saving))
            return i;
    }
    return -1;
}

// Afterwards MatchVideoPreset gives the same index, since what is left alone here (power saving
// already on, a faster rate) is also accepted there. An index outside the table changes nothing,
// and the caller marks the records as changed.
void ApplyVideoPreset(i32 index, Settings* s, NativeSettings* n) {
    if (index < 0 || index >= preset_count) return;
    const VideoPreset& p = presets[index];
    n->resolution = p.resolution;
    n->aniso = p.aniso;
    n->fsr = p.fsr;
    s->wide_culling = !p.only_3ds_view;
    // A preset never switches power saving off, and a faster rate the player
    // chose stays.
    if (!n->power_saving) n->power_saving = p.power_saving;
    // With a preset of 60, a player at 120 stays at 120 and one at 30 is raised to 60.
    if (p.frame_rate <= 30 || p.frame_rate > s->frame_rate) s->frame_rate = p.frame_rate;
}

// Unlike ApplyVideoPreset, this puts back every value as it was kept, so it can also lower the
// frame rate or switch power saving off. It does not check custom_video: the caller must, or it
// would load values that nobody kept.
void RestoreCustomVideo(Settings* s, NativeSettings* n) {
    n->resolution = std::clamp(s->custom_resolution, 0, 10);
    n->aniso = overlay_aniso_level(s->custom_aniso);
    n->fsr = s->custom_fsr;
    s->wide_culling = s->custom_wide_culling;
    n->power_saving = s->custom_power_saving;
    s->frame_rate = s->custom_frame_rate;
}

// Builds the help line from the table, so it follows a changed preset. Index 2 gives "6x (1440p)
// internal resolution, 8x anisotropic filtering, FSR 1 upscaling, 60 FPS (a faster rate you chose
// stays)."; an index outside the table gives an empty text.
std::string VideoPresetDescription(i32 index) {
    if (index < 0 || index >= preset_count) return "";
    const VideoPreset& p = presets[index];
    std::string text = std::string(resolution_names[std::clamp(p.resolution, 0, 10)]) + " internal resolution";
    text += p.aniso <= 1 ? std::string(", no anisotropic filtering")
                         : ", " + std::string(aniso_names[aniso_entry(p.aniso)]) + " anisotropic filtering";
    text += p.fsr ? ", FSR 1 upscaling" : ", linear upscaling";
    text += ", " + std::to_string(p.frame_rate) + " FPS (a faster rate you chose stays).";
    return text;
}

// Copies the values in force into the custom set and returns whether that changed anything, so an
// unchanged set needs no further work. It does not ask whether a preset matches: called while one
// does, it would replace the player's own set with the preset's values.
bool KeepCustomVideo(Settings* s, const NativeSettings& n) {
    if (s->custom_video && s->custom_resolution == n.resolution && s->custom_aniso == n.aniso &&
        s->custom_fsr == n.fsr && s->custom_frame_rate == s->frame_rate && s->custom_wide_culling == s->wide_culling &&
        s->custom_power_saving == n.power_saving)
        return false;
    s->custom_video = true;
    s->custom_resolution = n.resolution;
    s->custom_aniso = n.aniso;
    s->custom_fsr = n.fsr;
    s->custom_frame_rate = s->frame_rate;
    s->custom_wide_culling = s->wide_culling;
    s->custom_power_saving = n.power_saving;
    return true;
}

bool ThreeDsNotice(const PageRows& p, const char* help) {
    // The launcher goes by the stored setting, the running game by the mode it is actually in. The
    // result lets the tab grey the rows that mode overrides.
    const bool three_ds = p.launcher ? p.settings->original_3ds : embr_3ds_mode;
    if (three_ds) {
        ImGui::PushStyleColor(ImGuiCol_Text, amber);
        ImGui::TextWrapped("%s", p.launcher ? "3DS mode is on (GAME tab)." : "In 3DS mode (GAME tab).");
        ImGui::PopStyleColor();
        HelpText(help);
        ImGui::Spacing();
    }
    return three_ds;
}

// The rows write straight into the page's two records and raise their changed flags. The preset
// row is drawn first, so a change made in a row below it shows there from the next frame on.
void DrawDisplayTab(const PageRows& p) {
    const bool three_ds = ThreeDsNotice(
        p, "It shows the 3DS's 5:3 view: widescreen, ultrawide, Fill 16:10 and 4:3 mode wait until it's off.");
    preset_row(p);
    if (switch_row(p, "Fullscreen", "##fullscreen", &p.native->fullscreen)) *p.native_changed = true;
    display_row(p);
    view_shape_rows(p, three_ds);
    hdr_rows(p);
    stereo_rows(p);
    picture_rows(p);
    video_rows(p);
    slower_computer_rows(p);
}

}  // namespace EMBR
