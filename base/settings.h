// The enhancement settings: section General of settings.ini held as one
// fixed record, and the small queries through which the rest of the system
// reads them.
#pragma once
#include <atomic>

#include "base/ini.h"
#include "platform/types.h"

namespace EMBR {

// A colour choice: index -1 "Same" (caps), 0 "Default", 1 to 12 the named
// colours, 13 "Random", 14 the RGB value.
struct ColourChoice {
    int index;
    int rgb;
};

struct Settings {
    bool widescreen, ultrawide, fill_16_10, aspect_4_3;
    float camera_zoom;
    bool wide_culling;
    float hud_scale, hud_opacity;
    bool show_minimap;
    float minimap_size, minimap_opacity, minimap_brightness;
    bool show_counters, show_abilities, hud_within_16_9, show_hud;
    float hearts_size;
    int hud_hearts, hud_gleams, hud_items, hud_counters;
    float panel_scale;
    bool fit_pause;
    float menu_backdrop;
    bool control_hints;
    float menu_scale;
    bool show_fps;
    int frame_rate;
    float bloom;
    bool hdr;
    float hdr_peak, hdr_paper;
    bool fxaa, smooth_packs;
    float brightness, contrast, saturation;
    int stereo;
    float stereo_depth;
    bool stereo_swap;
    bool unlock_hard_mode, infinite_energy, stop_timer, infinite_lives, invincible, max_gleams;
    ColourChoice tunic_green, tunic_blue, tunic_red, cap_green, cap_blue, cap_red;
    int damage_taken, damage_dealt;
    int language;
    bool discord_presence, randovania_lan, original_3ds, skip_launcher;
    bool custom_video;
    int custom_resolution, custom_aniso;
    bool custom_fsr;
    int custom_frame_rate;
    bool custom_wide_culling, custom_power_saving;
};

// A record with every default.
Settings settings_defaults();

}  // namespace EMBR

// The runtime's applied values: the settings overlay's apply stores the
// record in force here, each an atomic of its own; the picture queries read them.
struct EmbrApplied {
    std::atomic<bool> fxaa{false}, smooth_packs{false}, stereo_swap{false}, hdr{false};
    std::atomic<float> brightness{1.0f}, contrast{1.0f}, saturation{1.0f};
    std::atomic<float> stereo_depth{1.0f}, hdr_peak{0.0f}, hdr_paper{0.0f};
    std::atomic<int> stereo{0};
};
extern EmbrApplied embr_applied;
// The cheat mask built from the cheat flags at each apply.
extern std::atomic<u32> embr_cheat_mask;

// The game view's mirror of the view settings: one atomic a key, read by the
// view's frame, draws and hooks on any thread without a lock (a value one
// apply old is fine). The settings overlay writes it whole at each apply;
// until the first it holds the defaults.
struct EmbrViewMirror {
    std::atomic<bool> widescreen{false}, ultrawide{false}, fill_16_10{false}, aspect_4_3{false};
    std::atomic<f32> camera_zoom{1.0f};
    std::atomic<bool> wide_culling{false}, hud_within_16_9{false}, show_hud{false};
    std::atomic<f32> hearts_size{1.0f};
    std::atomic<i32> hud_hearts{0}, hud_gleams{0}, hud_items{0}, hud_counters{0};
    std::atomic<f32> panel_scale{1.0f}, menu_backdrop{0.0f};
    std::atomic<u32> cheat_flags{0};
    // The 3DS view chosen at the start (embr_3ds_mode), not the stored key:
    // the view changes only at the next start.
    std::atomic<bool> original_3ds{false};
};
extern EmbrViewMirror embr_view_mirror;
constexpr u32 embr_cheat_infinite_energy = 0x8, embr_cheat_invincible = 0x200, embr_cheat_max_gleams = 0x400;
// Writes every key of the mirror from a record, with the view rules: 4:3
// turns widescreen and the 16:10 fill off; the 3DS view turns the four
// aspect keys off and the camera zoom to 1.0. A record that already has them
// applied comes out the same.
void embr_view_mirror_write(const EMBR::Settings& s);

// Where the live record is kept: the settings overlay holds it (stored as
// handed in, applied with its view rules). The program registers the
// overlay's calls before it loads the settings; until then the settings keep
// a record of their own without view rules. A record with a null entry is
// not taken.
struct SettingsLive {
    EMBR::Settings (*get)();                             // a copy of the stored record
    void (*set)(const EMBR::Settings& s);                // stores and applies it
    EMBR::Settings (*effective)(const EMBR::Settings&);  // the record in force
};
void settings_set_live(const SettingsLive& live);

// Loads the settings file (or the defaults) and hands the record to the
// overlay: 0 when the file was there and read, -1 otherwise.
int settings_load(const char* path);
// Writes the overlay's record to the settings path: -1 without a path or
// when the file could not be written, else 0.
int settings_save();
// Reads the file's General keys into the record.
void settings_parse(EMBR::Settings& s, const char* path);
// Sets every key from the record into the file and saves it: false when the
// file was not written.
bool settings_write(const EMBR::Settings& s, const char* path);
// The path the settings were last loaded from, "" when none.
const char* settings_path();

void settings_ini_get_float(const IniFile& ini, const char* key, float& field);
void settings_ini_get_bool(const IniFile& ini, const char* key, bool& field);
void settings_ini_set_number(IniFile& ini, const char* key, double value);
void settings_ini_set_bool(IniFile& ini, const char* key, bool value);

// The 3DS view's switch, set once at start-up and never cleared.
extern bool embr_3ds_mode;

int settings_frame_rate();
bool settings_aspect_4_3();
int settings_apply_3ds_mode();
bool settings_randovania_lan();
// The Game tab's Discord Rich Presence, as the overlay holds it now.
bool settings_discord_presence();
// The system language and region the game is told, for the running release
// (0 the first, 1 the European, 2 the Japanese).
int settings_system_language(int release);
int settings_system_region(int release);
bool settings_fxaa();
bool settings_smooth_packs();
bool settings_colour_adjust(float out[4]);
int settings_stereo(float* depth, int* swap);
bool settings_hdr(float* peak, float* paper);
