// The display and audio settings of settings.ini's native section: the
// start record the run (or the launcher) began with, the live record the
// overlay was last given, their reading, the live switch of a changed record
// in the game with the write-back of what the player changed, and the list
// of displays the DISPLAY tab offers.
#include <cmath>
#include <cstdio>
#include <string>

#include "base/ini.h"
#include "base/log.h"
#include "base/settings.h"
#include "overlay/host.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"

namespace {

constexpr const char* section = "native";
constexpr size_t display_name_bytes = 160;

// Reads the file anew at each call. What it returns is for reading; changes to the file go through
// ini_update.
IniFile open_settings() {
    return ini_load(settings_path());
}

// Used both for the file and for the video option. overlay_load_native_settings compares with
// "linear", so that spelling has to stay the same in both places.
const char* filter_text(bool fsr) {
    return fsr ? "fsr" : "linear";
}

// The reverse of overlay_read_renderer: 1 and 2 have names, and any other number is written as
// auto.
const char* renderer_text(i32 renderer) {
    return renderer == 1 ? "vulkan" : renderer == 2 ? "opengl" : "auto";
}

// Keeps the overlay's copy in step with the live record.
void post_live() {
    // Changing the live record does not by itself reach the menu, so the functions here that
    // replace or reload it call this afterwards.
    EMBR::Overlay::Get().SetNativeSettings(overlay_live_native());
}

// The values the game switches live, in the order they are switched; a
// line names the ones that changed, for the session log.
void switch_live(const EMBR::NativeSettings& from, const EMBR::NativeSettings& to) {
    // Compares the two records field by field and calls the host only for what differs. The
    // texture detail and the renderer have no branch here: they are stored, not switched.
    const OverlayHostCalls& host = overlay_host();
    std::string changed;
    auto note = [&](const char* what, const std::string& value) {
        // Joins the parts with commas, giving for example "fullscreen on, volume 80".
        changed += (changed.empty() ? "" : ", ") + std::string(what) + " " + value;
    };
    auto on_off = [](bool on) { return std::string(on ? "on" : "off"); };
    if (to.fullscreen != from.fullscreen) {
        host.video_set_fullscreen(to.fullscreen);
        note("fullscreen", on_off(to.fullscreen));
    }
    if (to.display != from.display) {
        host.video_set_display(to.display.c_str());
        // An empty name stands for the automatic choice; a real one is quoted in the log.
        note("display", to.display.empty() ? "automatic" : "\"" + to.display + "\"");
    }
    if (to.resolution != from.resolution) {
        host.video_set_resolution(to.resolution);
        note("resolution", std::to_string(to.resolution));
    }
    if (to.vsync != from.vsync) {
        host.video_set_vsync(to.vsync);
        note("vsync", on_off(to.vsync));
    }
    if (to.volume != from.volume) {
        // The record holds percent and the host is given a fraction: 80 becomes 0.8.
        host.dsp_audio_set_volume(f32(to.volume) / 100.0f);
        note("volume", std::to_string(to.volume));
    }
    if (to.aniso != from.aniso) {
        host.video_set_aniso(to.aniso);
        note("anisotropic filtering", std::to_string(to.aniso));
    }
    if (to.fsr != from.fsr) {
        host.video_set_option("filter", filter_text(to.fsr));
        note("upscaling", filter_text(to.fsr));
    }
    if (to.power_saving != from.power_saving) {
        host.native_set_power_saving(to.power_saving ? 1 : 0);
        note("power-saving waits", on_off(to.power_saving));
    }
    if (to.bottom_display != from.bottom_display) {
        host.video_set_option("bottom_display", to.bottom_display ? "on" : "off");
        note("bottom display", on_off(to.bottom_display));
    }
    // Silent when nothing switched, as when only the renderer was changed.
    if (!changed.empty()) log_printf("embr: display settings switched: %s\n", changed.c_str());
}

}  // namespace

// Rounds down to one of 1, 2, 4, 8 and 16: 6 gives 4, 15.9 gives 8, 100 gives 16, and zero or a
// negative number gives 1.
i32 overlay_aniso_level(f64 value) {
    if (!(value >= 2)) return 1;  // NaN too
    if (value < 4) return 2;
    if (value < 8) return 4;
    if (value < 16) return 8;
    return 16;
}

i32 overlay_ini_int(const IniFile& ini, const char* section_name, const char* key, i32 fallback) {
    const f64 v = ini_get_number(ini, section_name, key, fallback);
    // Only a finite number that truncates into 32 bits is taken: anything
    // else has no integer value, and converting it would be undefined.
    if (!std::isfinite(v) || v <= -2147483649.0 || v >= 2147483648.0) return fallback;
    return i32(v);
}

i32 overlay_read_texture_detail(const IniFile& ini) {
    const i32 v = overlay_ini_int(ini, section, "texture_detail", 1);
    // Yields only 1, 2 or 4: 3 goes down to 2, anything above 3 becomes 4, and zero or a negative
    // number becomes 1.
    return v > 3 ? 4 : v >= 2 ? 2 : 1;
}

i32 overlay_read_renderer(const IniFile& ini) {
    const std::string text = ini_get_string(ini, section, "renderer", "auto");
    // The match is exact, capitals included; any other text means 0, automatic.
    return text == "vulkan" ? 1 : text == "opengl" ? 2 : 0;
}

// Sets up both records for a run. The arguments fill most of the start record, while the display,
// the texture detail and the renderer come from the file. The live record then begins as a copy of
// it, and the overlay is given everything.
void overlay_set_display_options(bool fullscreen, int resolution, int vsync, int volume, int aniso, bool fsr,
                                 bool power_saving) {
    const OverlayHostCalls& host = overlay_host();
    const bool in_game = overlay_launcher_mode() == 0;
    EMBR::NativeSettings& start = overlay_start_native();
    start.fullscreen = fullscreen;
    start.display = ini_get_string(open_settings(), section, "display", "");
    // Before the window opens: it opens on that display.
    if (in_game) host.video_set_option("display", start.display.c_str());
    start.resolution = resolution;
    start.vsync = vsync != 0;
    start.volume = volume;
    start.aniso = overlay_aniso_level(aniso);
    start.fsr = fsr;
    start.power_saving = power_saving;
    // The second field keeps the value the run began with, while the first can be edited in the
    // menu.
    start.texture_detail = start.texture_detail_at_start = overlay_read_texture_detail(open_settings());
    host.dsp_audio_set_directsound(ini_get_bool(open_settings(), section, "audio_directsound", false));
    start.renderer = start.renderer_at_start = overlay_read_renderer(open_settings());
    // The display list stays empty until the pump's first check.
    overlay_live_native() = start;
    // Comes after the copy above, since it sends the live record and not the start record.
    post_live();
    overlay_load_controls();
    overlay_post_controls();
    overlay_post_mods_snapshot();
    if (in_game) EMBR::Overlay::Get().StartHint();
}

// Reads the file into the live record; the start record is not touched. For most keys a missing
// entry keeps the value already there, but the display falls back to automatic, the texture detail
// to 1 and the renderer to auto.
void overlay_load_native_settings() {
    const std::string path = settings_path();
    settings_load(path.c_str());
    EMBR::NativeSettings& live = overlay_live_native();
    const IniFile ini = ini_load(path);
    live.fullscreen = ini_get_bool(ini, section, "fullscreen", live.fullscreen);
    live.display = ini_get_string(ini, section, "display", "");
    live.resolution = overlay_ini_int(ini, section, "resolution", live.resolution);
    live.vsync = ini_get_bool(ini, section, "vsync", live.vsync);
    live.volume = overlay_ini_int(ini, section, "volume", live.volume);
    // The number is truncated first and then rounded down to a level: 12.7 becomes 12 and then 8.
    live.aniso = overlay_aniso_level(overlay_ini_int(ini, section, "aniso", live.aniso));
    // Any text other than "linear" turns FSR on, a misspelt one included. A missing key gives the
    // text of the present value and so changes nothing.
    live.fsr = ini_get_string(ini, section, "filter", filter_text(live.fsr)) != "linear";
    live.power_saving = ini_get_bool(ini, section, "power_saving", live.power_saving);
    live.bottom_display = ini_get_bool(ini, section, "bottom_display", live.bottom_display);
    live.texture_detail = live.texture_detail_at_start = overlay_read_texture_detail(ini);
    live.renderer = live.renderer_at_start = overlay_read_renderer(ini);
    post_live();
    overlay_load_controls();
    overlay_post_controls();
    overlay_post_mods_snapshot();
}

// Takes a whole edited record. The launcher only stores it, while the game also switches to it at
// once and writes back just some of the values.
void overlay_apply_native_settings(const EMBR::NativeSettings& record) {
    EMBR::NativeSettings& live = overlay_live_native();
    bool saved;
    if (overlay_launcher_mode()) {
        // The values are for the next game run: all of them are stored.
        live = record;
        // The record is live before the file is written, so a failed save costs only what would
        // have been kept for later runs.
        saved = ini_update(settings_path(), [&](IniFile& ini) {
            ini_set_bool(ini, section, "fullscreen", record.fullscreen);
            ini_set_string(ini, section, "display", record.display);
            ini_set_number(ini, section, "resolution", record.resolution);
            ini_set_bool(ini, section, "vsync", record.vsync);
            ini_set_number(ini, section, "volume", record.volume);
            ini_set_number(ini, section, "aniso", record.aniso);
            ini_set_string(ini, section, "filter", filter_text(record.fsr));
            ini_set_bool(ini, section, "power_saving", record.power_saving);
            ini_set_number(ini, section, "texture_detail", record.texture_detail);
            ini_set_string(ini, section, "renderer", renderer_text(record.renderer));
        });
    } else {
        // Has to run before the assignment below: it finds the changes by comparing with the old
        // live record, and after the copy there would be none to find.
        switch_live(live, record);
        live = record;
        // Only what the player changed in this run: a value the run was
        // given on its command line stays the file's own otherwise.
        const EMBR::NativeSettings& start = overlay_start_native();
        // For a run started with volume 50 while the file says 80, a change of vsync writes only
        // vsync and leaves the 80 alone.
        saved = ini_update(settings_path(), [&](IniFile& ini) {
            if (live.fullscreen != start.fullscreen) ini_set_bool(ini, section, "fullscreen", live.fullscreen);
            if (live.resolution != start.resolution) ini_set_number(ini, section, "resolution", live.resolution);
            if (live.vsync != start.vsync) ini_set_bool(ini, section, "vsync", live.vsync);
            if (live.volume != start.volume) ini_set_number(ini, section, "volume", live.volume);
            if (live.aniso != start.aniso) ini_set_number(ini, section, "aniso", live.aniso);
            if (live.fsr != start.fsr) ini_set_string(ini, section, "filter", filter_text(live.fsr));
            if (live.power_saving != start.power_saving) ini_set_bool(ini, section, "power_saving", live.power_saving);
            if (live.texture_detail != start.texture_detail)
                ini_set_number(ini, section, "texture_detail", live.texture_detail);
            if (live.renderer != start.renderer) ini_set_string(ini, section, "renderer", renderer_text(live.renderer));
            // The display is compared with what the file holds now, not with the start record as
            // the others are.
            if (live.display != ini_get_string(ini, section, "display", ""))
                ini_set_string(ini, section, "display", live.display);
        });
    }
    if (!saved) log_printf("embr: could not save the display settings\n");
}

// Builds the list of displays again and returns true only when it differs from the one in the live
// record. It does not post the record itself; the result tells the caller that there is something
// new.
bool overlay_refresh_displays() {
    const OverlayHostCalls& host = overlay_host();
    i32 n = host.video_display_count();
    // A count of zero or less still gives one entry, so the list is not empty after the first
    // check.
    if (n < 1) n = 1;
    std::vector<EMBR::DisplayEntry> list;
    list.reserve(size_t(n));
    for (i32 i = 0; i < n; i++) {
        // The name and the sizes start out cleared, so a display the host writes nothing for gets
        // an empty name and a label without a size.
        char name[display_name_bytes] = {};
        int width = 0, height = 0;
        host.video_display_name(i, name, sizeof name, &width, &height);
        EMBR::DisplayEntry entry{name, name};
        // Only the label gets the size, as in "Monitor (1920 x 1080)"; the name stays bare.
        if (width > 0) entry.label += " (" + std::to_string(width) + " x " + std::to_string(height) + ")";
        list.push_back(std::move(entry));
    }
    std::vector<EMBR::DisplayEntry>& shown = overlay_live_native().displays;
    // The sizes are compared first, which keeps the loop from indexing past the end of the shown
    // list. Entries are compared place by place, so the same displays in another order count as a
    // change.
    bool same = list.size() == shown.size();
    for (size_t i = 0; same && i < list.size(); i++)
        same = list[i].name == shown[i].name && list[i].label == shown[i].label;
    if (same) return false;
    // shown refers into the live record, so this replaces the list there.
    shown = std::move(list);
    return true;
}
