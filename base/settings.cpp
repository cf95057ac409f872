/*
 * Carries the game's settings between the General section of an INI file, a live record and the
 * atomics that the quick getters read. A load starts from the defaults, lays the file's values
 * over them, brings a number of them into range and hands the result to the live record; a save
 * takes the live record back to the same path. Both directions walk one key list, so reading and
 * writing agree on names and order. The live record sits behind three replaceable functions, and
 * registering new ones copies no values, so that belongs before the load. The 3DS mode is decided
 * from the loaded record and so comes after it.
 */
#include "base/settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.h"
#include "platform/types.h"

// Raised by settings_apply_3ds_mode. The view mirror follows this flag and not the saved
// original_3ds setting.
bool embr_3ds_mode = false;
EmbrApplied embr_applied;
std::atomic<u32> embr_cheat_mask{0};
// Must stay defined above mirror_has_defaults, whose initializer writes into it: statics of one
// source file are initialised in the order of their definitions.
EmbrViewMirror embr_view_mirror;

// Works on a copy, so the forced view values below reach the mirror but never the caller's record.
// The fields are stored one at a time; a reader on another thread can meet a new value beside an
// old one.
void embr_view_mirror_write(const EMBR::Settings& given) {
    EMBR::Settings s = given;
    if (s.aspect_4_3) s.widescreen = s.fill_16_10 = false;
    // Runs after the 4:3 rule so that the 3DS view wins: 4:3 is switched off as well, and a zoom
    // of 0.7 becomes 1.0.
    if (embr_3ds_mode) {
        s.widescreen = s.ultrawide = s.fill_16_10 = s.aspect_4_3 = false;
        s.camera_zoom = 1.0f;
    }
    EmbrViewMirror& m = embr_view_mirror;
    m.widescreen.store(s.widescreen);
    m.ultrawide.store(s.ultrawide);
    m.fill_16_10.store(s.fill_16_10);
    m.aspect_4_3.store(s.aspect_4_3);
    m.camera_zoom.store(s.camera_zoom);
    m.wide_culling.store(s.wide_culling);
    m.hud_within_16_9.store(s.hud_within_16_9);
    m.show_hud.store(s.show_hud);
    m.hearts_size.store(s.hearts_size);
    m.hud_hearts.store(s.hud_hearts);
    m.hud_gleams.store(s.hud_gleams);
    m.hud_items.store(s.hud_items);
    m.hud_counters.store(s.hud_counters);
    m.panel_scale.store(s.panel_scale);
    m.menu_backdrop.store(s.menu_backdrop);
    // Collected in a local and stored once, so that a reader never sees a half-built mask.
    u32 cheats = 0;
    if (s.infinite_energy) cheats |= embr_cheat_infinite_energy;
    if (s.invincible) cheats |= embr_cheat_invincible;
    if (s.max_gleams) cheats |= embr_cheat_max_gleams;
    m.cheat_flags.store(cheats);
    m.original_3ds.store(embr_3ds_mode);
}

namespace {

// Until the settings overlay's record is registered the settings keep one of
// their own (tools and tests that have no overlay), without view rules.
std::mutex own_mutex;
// Allocated once and never freed, so it stays usable while other statics are destroyed at exit.
// The reference may be used only with own_mutex held.
EMBR::Settings& own_record() {
    static EMBR::Settings* s = new EMBR::Settings(EMBR::settings_defaults());
    return *s;
}
// The copy is made while the lock is held, so the caller gets one consistent record and may keep
// it.
EMBR::Settings own_get() {
    std::lock_guard<std::mutex> lock(own_mutex);
    return own_record();
}
void own_set(const EMBR::Settings& s) {
    std::lock_guard<std::mutex> lock(own_mutex);
    own_record() = s;
}
EMBR::Settings own_effective(const EMBR::Settings& s) {
    return s;
}
// Starts with the built-in record and is replaced as a whole by settings_set_live. The table
// itself has no lock, so it has to be settled before other threads use the getters.
SettingsLive g_live = {own_get, own_set, own_effective};

// The settings path lives until the process ends.
std::string& path_store() {
    // A later settings_load assigns to this same string, which can invalidate a pointer that
    // settings_path returned earlier.
    static std::string* p = new std::string;
    return *p;
}

constexpr int fallback_rgb = 0x1F8A1C;

// The name is both what a load matches and what a save writes, so changing one makes older files
// fall back to the default. A colour's index is its array position plus one, so new entries must
// not shift the old ones.
struct NamedColour {
    const char* name;
    int rgb;
};
// Index 1 to 12.
constexpr NamedColour colour_names[] = {
    {"Green", 0x1F8A1C}, {"Blue", 0x1A5FE0},   {"Red", 0xD3203C},    {"Purple", 0x7A35C8},
    {"Pink", 0xF078B4},  {"Orange", 0xF07A1A}, {"Gold", 0xE3B21F},   {"Teal", 0x14A39A},
    {"Brown", 0x7C4B26}, {"White", 0xE6E4DE},  {"Silver", 0x98A2AC}, {"Black", 0x2B2B31},
};
// These two follow directly after the named indices 1 to 12 and must not collide with them.
constexpr int colour_custom = 14;
constexpr int colour_random = 13;
// The count 12 is also written out in read_colour and colour_text; this stops the build when the
// table grows without them.
static_assert(sizeof colour_names / sizeof colour_names[0] == 12);

// Compares lengths first, which keeps a[i] in bounds. The casts matter because tolower is
// undefined for negative char values.
bool equal_nocase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Turns the key's text into an index and a colour. "gold" gives index 7 with the fallback colour,
// "#FF8000" gives index 14 with 0xFF8000, and an unknown word gives 0 for a tunic or -1 for a cap.
EMBR::ColourChoice read_colour(const IniFile& ini, const char* key, bool cap) {
    const int fallback = cap ? -1 : 0;
    std::string text = ini_get_string(ini, "General", key, cap ? "Same" : "Default");
    EMBR::ColourChoice c{fallback, fallback_rgb};
    if (text.size() == 7 && text[0] == '#') {
        const char* digits = text.c_str() + 1;
        char* end = nullptr;
        unsigned long v = std::strtoul(digits, &end, 16);
        // The number counts only if strtoul consumed the whole text: "#12G456" stops at the G and
        // leaves the fallback in place.
        if (end && *end == 0) c = {colour_custom, int(v)};
    } else if (equal_nocase(text, "Default")) {
        c.index = 0;
    } else if (equal_nocase(text, "Random")) {
        c.index = colour_random;
    } else if (equal_nocase(text, "Same")) {
        c.index = -1;
    } else {
        for (int i = 0; i < 12; i++)
            if (equal_nocase(text, colour_names[i].name)) c.index = i + 1;
    }
    // "Same" has a meaning for caps only; a tunic with that word gets the default.
    if (!cap && c.index == -1) c.index = 0;
    return c;
}

// The inverse of read_colour. An index outside the known ones is written as "Default".
std::string colour_text(const EMBR::ColourChoice& c) {
    switch (c.index) {
    case -1: return "Same";
    case 0: return "Default";
    case colour_random: return "Random";
    case colour_custom: {
        char buf[16];
        // Masked and padded to six digits, since read_colour accepts exactly seven characters:
        // 0x1A2B becomes "#001A2B".
        std::snprintf(buf, sizeof buf, "#%06X", unsigned(c.rgb) & 0xFFFFFF);
        return buf;
    }
    default:
        if (c.index >= 1 && c.index <= 12) return colour_names[c.index - 1].name;
        return "Default";
    }
}

// Reads a number as an int, cutting the fraction towards zero: -2.9 gives -2. The limits are
// tested before the cast because converting a double outside int's range is undefined; 1e12 gives
// 2147483647.
int get_whole(const IniFile& ini, const char* key, int current) {
    double v = ini_get_number(ini, "General", key, double(current));
    if (std::isnan(v)) return current;
    if (v >= 2147483647.0) return 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int before the minus sign is
    // applied.
    if (v <= -2147483648.0) return -2147483647 - 1;
    return int(std::trunc(v));
}

// Takes exact matches only and does not round to the nearest: a frame rate of 100 becomes 60, not
// 90.
int one_of(int v, std::initializer_list<int> allowed, int fallback) {
    for (int a : allowed)
        if (v == a) return v;
    return fallback;
}

// NaN fails both comparisons and comes back unchanged, so a caller that cannot take NaN has to
// test for it first.
float clampf(float v, float lo, float hi) {
    return v < lo ? lo : v > hi ? hi : v;
}
int clampi(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

namespace EMBR {

// The base for every load: a key absent from the file keeps the value given here. A new field
// without a line here starts as zero or false.
Settings settings_defaults() {
    Settings s{};
    s.widescreen = true;
    s.ultrawide = true;
    s.fill_16_10 = true;
    s.aspect_4_3 = false;
    s.camera_zoom = 0.7f;
    s.wide_culling = true;
    s.hud_scale = 0.6f;
    s.hud_opacity = 1.0f;
    s.show_minimap = true;
    s.minimap_size = 1.15f;
    s.minimap_opacity = 0.85f;
    s.minimap_brightness = 1.0f;
    s.show_counters = true;
    s.show_abilities = true;
    s.hud_within_16_9 = false;
    s.show_hud = true;
    s.hearts_size = 0.7f;
    // These four places match what parse_document derives when the older HUD keys are absent (0,
    // 3, 2, 1); change both together.
    s.hud_hearts = 0;
    s.hud_gleams = 3;
    s.hud_items = 2;
    s.hud_counters = 1;
    s.panel_scale = 1.0f;
    s.fit_pause = true;
    s.menu_backdrop = 0.5f;
    s.control_hints = true;
    s.menu_scale = 1.34f;
    s.show_fps = false;
    s.frame_rate = 60;
    s.bloom = 0.75f;
    s.hdr = false;
    s.hdr_peak = 0;
    s.hdr_paper = 0;
    s.fxaa = false;
    s.smooth_packs = false;
    s.brightness = 1.0f;
    s.contrast = 1.0f;
    s.saturation = 1.0f;
    s.stereo = 0;
    s.stereo_depth = 1.0f;
    s.stereo_swap = false;
    s.unlock_hard_mode = true;
    s.infinite_energy = false;
    s.stop_timer = false;
    s.infinite_lives = false;
    s.invincible = false;
    s.max_gleams = false;
    // Index 0 is "Default" for the tunics and -1 is "Same" for the caps, the same fallbacks as in
    // read_colour.
    s.tunic_green = s.tunic_blue = s.tunic_red = {0, fallback_rgb};
    s.cap_green = s.cap_blue = s.cap_red = {-1, fallback_rgb};
    s.damage_taken = 100;
    s.damage_dealt = 100;
    s.language = 1;
    s.discord_presence = true;
    s.randovania_lan = false;
    s.original_3ds = false;
    s.skip_launcher = false;
    s.custom_video = false;
    s.custom_resolution = 4;
    s.custom_aniso = 1;
    s.custom_fsr = true;
    s.custom_frame_rate = 60;
    s.custom_wide_culling = true;
    s.custom_power_saving = false;
    return s;
}

}  // namespace EMBR

namespace {
// The view's mirror holds the defaults until the overlay's first apply.
[[maybe_unused]] const bool mirror_has_defaults = (embr_view_mirror_write(EMBR::settings_defaults()), true);
}  // namespace

// Passes the field's present value as the default, so a missing key leaves the field as it was.
void settings_ini_get_float(const IniFile& ini, const char* key, float& field) {
    field = float(ini_get_number(ini, "General", key, double(field)));
}

void settings_ini_get_bool(const IniFile& ini, const char* key, bool& field) {
    field = ini_get_bool(ini, "General", key, field);
}

void settings_ini_set_number(IniFile& ini, const char* key, double value) {
    ini_set_number(ini, "General", key, value);
}

void settings_ini_set_bool(IniFile& ini, const char* key, bool value) {
    ini_set_bool(ini, "General", key, value);
}

namespace {

// Every key of section General, in the order a save sets them, with its field.
template <class S, class F>
void for_each_key(S& s, F&& f) {
    // The field's type picks the overload of f, and S is const for a save and mutable for a load.
    // A key added here is therefore both read and written, but any range check has to be added in
    // parse_document.
    f("widescreen", s.widescreen);
    f("ultrawide", s.ultrawide);
    f("fill_16_10", s.fill_16_10);
    f("aspect_4_3", s.aspect_4_3);
    f("camera_zoom", s.camera_zoom);
    f("wide_culling", s.wide_culling);
    f("hud_scale", s.hud_scale);
    f("hud_opacity", s.hud_opacity);
    f("show_minimap", s.show_minimap);
    f("minimap_size", s.minimap_size);
    f("minimap_opacity", s.minimap_opacity);
    f("minimap_brightness", s.minimap_brightness);
    f("show_counters", s.show_counters);
    f("show_abilities", s.show_abilities);
    f("hud_within_16_9", s.hud_within_16_9);
    f("show_hud", s.show_hud);
    f("hearts_size", s.hearts_size);
    f("hud_hearts", s.hud_hearts);
    f("hud_gleams", s.hud_gleams);
    f("hud_items", s.hud_items);
    f("hud_counters", s.hud_counters);
    f("panel_scale", s.panel_scale);
    f("fit_pause", s.fit_pause);
    f("menu_backdrop", s.menu_backdrop);
    f("control_hints", s.control_hints);
    f("menu_scale", s.menu_scale);
    f("show_fps", s.show_fps);
    f("tunic_green", s.tunic_green);
    f("cap_green", s.cap_green);
    f("tunic_blue", s.tunic_blue);
    f("cap_blue", s.cap_blue);
    f("tunic_red", s.tunic_red);
    f("cap_red", s.cap_red);
    f("frame_rate", s.frame_rate);
    f("bloom", s.bloom);
    f("hdr", s.hdr);
    f("hdr_peak", s.hdr_peak);
    f("hdr_paper", s.hdr_paper);
    f("fxaa", s.fxaa);
    f("smooth_packs", s.smooth_packs);
    f("brightness", s.brightness);
    f("contrast", s.contrast);
    f("saturation", s.saturation);
    f("stereo", s.stereo);
    f("stereo_depth", s.stereo_depth);
    f("stereo_swap", s.stereo_swap);
    f("unlock_hard_mode", s.unlock_hard_mode);
    f("infinite_energy", s.infinite_energy);
    f("stop_timer", s.stop_timer);
    f("infinite_lives", s.infinite_lives);
    f("invincible", s.invincible);
    f("max_gleams", s.max_gleams);
    f("damage_taken", s.damage_taken);
    f("damage_dealt", s.damage_dealt);
    f("language", s.language);
    f("discord_presence", s.discord_presence);
    f("randovania_lan", s.randovania_lan);
    f("original_3ds", s.original_3ds);
    f("skip_launcher", s.skip_launcher);
    f("custom_video", s.custom_video);
    f("custom_resolution", s.custom_resolution);
    f("custom_aniso", s.custom_aniso);
    f("custom_fsr", s.custom_fsr);
    f("custom_frame_rate", s.custom_frame_rate);
    f("custom_wide_culling", s.custom_wide_culling);
    f("custom_power_saving", s.custom_power_saving);
}

// The key's prefix alone decides whether "Same" is allowed, so a new cap colour needs a key that
// starts with "cap_".
bool is_cap(const char* key) {
    return std::strncmp(key, "cap_", 4) == 0;
}

}  // namespace

namespace {

// Reads the document's General keys into the record.
void parse_document(EMBR::Settings& s, const IniFile& ini) {
    // The older HUD keys give the places' defaults; they are only read.
    const bool hearts_top = ini_get_bool(ini, "General", "hearts_top", true);
    const bool show_items = ini_get_bool(ini, "General", "show_items", true);
    const int counters_place = get_whole(ini, "counters_place", 0);
    // Hearts and gleams trade places: with hearts_top off, hearts go to 3 and gleams to 0.
    s.hud_hearts = hearts_top ? 0 : 3;
    s.hud_gleams = hearts_top ? 3 : 0;
    s.hud_items = show_items ? 2 : -1;
    // Maps 1 to 0, anything from 2 up to 2, and the rest, negatives included, to 1.
    s.hud_counters = counters_place == 1 ? 0 : counters_place >= 2 ? 2 : 1;
    // Kept before the newer keys overwrite the places, as the fallback for bad values:
    // hud_hearts=9 with hearts_top off ends as 3, not 0.
    const EMBR::Settings place_defaults = s;

    struct Reader {
        const IniFile& ini;
        void operator()(const char* key, bool& v) const { settings_ini_get_bool(ini, key, v); }
        void operator()(const char* key, float& v) const { settings_ini_get_float(ini, key, v); }
        void operator()(const char* key, int& v) const { v = get_whole(ini, key, v); }
        void operator()(const char* key, EMBR::ColourChoice& v) const { v = read_colour(ini, key, is_cap(key)); }
    };
    for_each_key(s, Reader{ini});

    // The range of each key, applied to what was read.
    if (!s.widescreen) s.ultrawide = s.fill_16_10 = false;
    // Values outside a range are moved to its nearest end, so a zoom of 2.0 becomes 1.5.
    s.camera_zoom = clampf(s.camera_zoom, 0.5f, 1.5f);
    s.hearts_size = clampf(s.hearts_size, 0.5f, 1.0f);
    // Accepts -1 to 4; anything else takes the fallback instead of the nearest end.
    auto place = [](int v, int fallback) { return v >= -1 && v <= 4 ? v : fallback; };
    s.hud_hearts = place(s.hud_hearts, place_defaults.hud_hearts);
    s.hud_gleams = place(s.hud_gleams, place_defaults.hud_gleams);
    s.hud_items = place(s.hud_items, place_defaults.hud_items);
    s.hud_counters = place(s.hud_counters, place_defaults.hud_counters);
    s.frame_rate = one_of(s.frame_rate, {60, 90, 120, 144}, 60);
    // NaN is caught here because clampf would let it through.
    s.bloom = std::isnan(s.bloom) ? 0.0f : clampf(s.bloom, 0.0f, 1.0f);
    s.brightness = clampf(s.brightness, 0.5f, 1.5f);
    s.contrast = clampf(s.contrast, 0.5f, 1.5f);
    s.saturation = clampf(s.saturation, 0.5f, 1.5f);
    s.stereo = clampi(s.stereo, 0, 2);
    s.stereo_depth = clampf(s.stereo_depth, 0.1f, 1.0f);
    s.damage_taken = one_of(s.damage_taken, {25, 50, 75, 100, 150, 200}, 100);
    s.damage_dealt = one_of(s.damage_dealt, {50, 100, 150, 200, 300, 400}, 100);
    s.language = one_of(s.language, {1, 2, 3, 4, 5}, 1);
    s.custom_resolution = clampi(s.custom_resolution, 0, 10);
    const int a = s.custom_aniso;
    // Rounds down to a power of two from 1 to 16: 6 gives 4, 12 gives 8, 0 gives 1 and 100 gives
    // 16.
    s.custom_aniso = a <= 1 ? 1 : a <= 3 ? 2 : a <= 7 ? 4 : a <= 15 ? 8 : 16;
    s.custom_frame_rate = one_of(s.custom_frame_rate, {60, 90, 120, 144}, 60);
}

}  // namespace

// Lays the file over the caller's record. Missing keys keep the caller's values, except the four
// HUD places, which are first reset from the older keys.
void settings_parse(EMBR::Settings& s, const char* path) {
    parse_document(s, ini_load(path ? path : ""));
}

// Sets the keys inside ini_update's callback. A failure is logged with the profile folder masked
// and reported as false.
bool settings_write(const EMBR::Settings& s, const char* path) {
    bool ok = ini_update(path ? path : "", [&](IniFile& ini) {
        struct Writer {
            IniFile& ini;
            void operator()(const char* key, bool v) const { settings_ini_set_bool(ini, key, v); }
            void operator()(const char* key, float v) const { settings_ini_set_number(ini, key, double(v)); }
            void operator()(const char* key, int v) const { settings_ini_set_number(ini, key, v); }
            void operator()(const char* key, const EMBR::ColourChoice& v) const {
                ini_set_string(ini, "General", key, colour_text(v));
            }
        };
        for_each_key(s, Writer{ini});
    });
    if (!ok) log_printf("embr: could not write %s\n", log_mask_user_profile(path ? path : "").c_str());
    return ok;
}

// A table with a missing function is ignored and the present one stays. Values held by the old
// record are not carried over.
void settings_set_live(const SettingsLive& live) {
    if (live.get && live.set && live.effective) g_live = live;
}

const char* settings_path() {
    return path_store().c_str();
}

// Returns 0 only when the file was read. Otherwise it returns -1, yet the live record has still
// been set, to the defaults.
int settings_load(const char* path) {
    // The path may be the very text settings_path() returned: copy it first.
    std::string given = path ? path : "";
    // Stored before the outcome is known, so a later settings_save has its target even if this
    // load finds no file.
    path_store() = given;
    // One read of the file serves the record and the log's dump of it, so
    // that the log shows exactly what the settings took.
    IniFile ini;
    if (path) ini = ini_load(given);
    EMBR::Settings s = EMBR::settings_defaults();
    if (ini.status == IniLoadStatus::Read) parse_document(s, ini);
    g_live.set(s);
    std::string outcome;
    if (ini.status == IniLoadStatus::Missing)
        outcome = " not found, defaults";
    else if (ini.status == IniLoadStatus::Unreadable)
        outcome = " cannot be read (" + (ini.error.empty() ? std::string("?") : ini.error) + "), defaults";
    log_printf("embr: settings %s%s (extras %#x)\n", path ? log_mask_user_profile(given).c_str() : "(none)",
               outcome.c_str(), unsigned(embr_cheat_mask.load()));
    if (ini.status != IniLoadStatus::Read) return -1;
    log_settings_dump(ini);
    return 0;
}

// Returns -1 without a path. The file is read before and after the write, so the logged diff shows
// what really changed on disk, also when the write failed.
int settings_save() {
    std::string path = path_store();
    if (path.empty()) return -1;
    IniFile before = ini_load(path);
    // Takes the plain record, not the effective one, so that view rules do not end up in the file.
    EMBR::Settings s = g_live.get();
    bool ok = settings_write(s, path.c_str());
    log_settings_diff(before, ini_load(path));
    return ok ? 0 : -1;
}

// Checks the list again because a value set through the live record has not passed parse_document.
int settings_frame_rate() {
    EMBR::Settings s = g_live.effective(g_live.get());
    return one_of(s.frame_rate, {60, 90, 120, 144}, 60);
}

bool settings_aspect_4_3() {
    return g_live.effective(g_live.get()).aspect_4_3;
}

int settings_apply_3ds_mode() {
    EMBR::Settings s = g_live.get();
    if (!s.original_3ds) return 0;
    // Raised before the record is set again, so that whatever the set function derives from it
    // already sees the mode. The record itself is passed back unchanged.
    embr_3ds_mode = true;
    g_live.set(s);
    log_printf(
        "embr: 3DS mode: both screens (top above bottom) in the 3DS's 5:3 view, the HUD on the touch screen "
        "(widescreen, ultrawide, 16:10 and the camera zoom left off)\n");
    return 1;
}

bool settings_randovania_lan() {
    return g_live.get().randovania_lan;
}

bool settings_discord_presence() {
    return g_live.get().discord_presence;
}

// The answer depends on the release: a language setting of 4 gives 4 for release 1, 0 for release
// 2 and 1 for the others, which accept just 1, 2 and 5.
int settings_system_language(int release) {
    int language = g_live.get().language;
    switch (release) {
    case 2: return 0;
    case 1: return language;
    default: return language == 1 || language == 2 || language == 5 ? language : 1;
    }
}

int settings_system_region(int release) {
    switch (release) {
    case 1: return 2;
    case 2: return 0;
    default: return 1;
    }
}

// Reads the applied values, not the live record; a changed setting shows here once it has been
// stored in embr_applied. The getters below do the same.
bool settings_fxaa() {
    return embr_applied.fxaa.load();
}

bool settings_smooth_packs() {
    return embr_applied.smooth_packs.load();
}

// Fills all four entries, the last with 0, and returns false when the three adjustments are
// exactly 1.0, that is, when they change nothing.
bool settings_colour_adjust(float out[4]) {
    out[0] = embr_applied.brightness.load();
    out[1] = embr_applied.contrast.load();
    out[2] = embr_applied.saturation.load();
    out[3] = 0.0f;
    // A value that is not a number counts as changed.
    return !(out[0] == 1.0f) || !(out[1] == 1.0f) || !(out[2] == 1.0f);
}

// Both outputs are written whatever the mode, so neither pointer may be null.
int settings_stereo(float* depth, int* swap) {
    *depth = embr_applied.stereo_depth.load();
    *swap = embr_applied.stereo_swap.load() ? 1 : 0;
    return embr_applied.stereo.load();
}

// Peak and paper are filled in even when the result is false, so both pointers must be valid.
bool settings_hdr(float* peak, float* paper) {
    *peak = embr_applied.hdr_peak.load();
    *paper = embr_applied.hdr_paper.load();
    return embr_applied.hdr.load();
}
