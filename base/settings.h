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

// The published settings: what the game features and the presenters read
// of the record in force (the view rules applied), each an atomic of its
// own, written by the settings overlay's apply with an exchange whenever its
// settings change and read without a lock. A reader may see some values of
// a new record beside some of the old one for the moment of an apply. The
// start values are the defaults'.
extern std::atomic<bool> embr_setting_widescreen, embr_setting_ultrawide, embr_setting_fill_16_10,
    embr_setting_aspect_4_3;
extern std::atomic<f32> embr_setting_camera_zoom;
extern std::atomic<bool> embr_setting_wide_culling;
extern std::atomic<f32> embr_setting_hud_scale;
extern std::atomic<bool> embr_setting_hud_within_16_9, embr_setting_show_hud;
extern std::atomic<f32> embr_setting_hearts_size;
// The places of the hearts, gleams, items and counters, in that order.
extern std::atomic<i32> embr_setting_hud_places[4];
extern std::atomic<f32> embr_setting_panel_scale, embr_setting_menu_backdrop;
extern std::atomic<bool> embr_setting_hdr;
extern std::atomic<f32> embr_setting_hdr_peak, embr_setting_hdr_paper;  // nits, 0 the display's or system's own
extern std::atomic<bool> embr_setting_fxaa, embr_setting_smooth_packs;
extern std::atomic<f32> embr_setting_brightness, embr_setting_contrast, embr_setting_saturation;
extern std::atomic<i32> embr_setting_stereo;  // 0 off, 1 and 2 the side-by-side modes
extern std::atomic<f32> embr_setting_stereo_depth;
extern std::atomic<bool> embr_setting_stereo_swap;
// The cheats as a mask: 0x8 infinite_energy, 0x200 invincible, 0x400
// max_gleams; no other bit is ever set.
extern std::atomic<u32> embr_setting_cheats;
constexpr u32 embr_cheat_infinite_energy = 0x8, embr_cheat_invincible = 0x200, embr_cheat_max_gleams = 0x400;

// The chosen tunic and cap colours per slot (green, blue, red): 0 the
// game's own colours, else 0x1000000 | 0xRRGGBB (so black is not 0); and
// the tunic being worn (0 until known, then 1 to 3).
struct TunicColors {
    std::atomic<u32> tunic[3];
    std::atomic<u32> cap[3];
    std::atomic<i32> worn;
};
extern TunicColors embr_tunic_colors;

// The RGB of named colour 1 to 12 (Green to Black) of the colour choices;
// 0 for any other index.
u32 settings_named_colour(int index);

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
