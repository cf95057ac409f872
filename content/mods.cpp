/*
 * Builds the two ordered lists, game mods and texture packs, by joining the folders found on disk
 * with the order and switches saved in the settings file. Nothing is cached between calls: a
 * listing scans the folders and reads the settings again, and a change is made by listing, editing
 * the rows and saving the whole list. The base paths must be set first, since the folder functions
 * build on them. At start the enabled mods' roots and a fingerprint of both lists are kept apart,
 * so later edits to the lists leave them as they were.
 */
#include "content/mods.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/ini.h"
#include "base/log.h"
#include "content/texpack.h"
#include "guest/gamefile/dump.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

std::string g_user;      // absolute, '/'-separated, ending in '/' (or "")
std::string g_settings;  // as given
std::string g_program;   // as given, with its separator
// Both are filled by mods_apply_at_start and stay as they are until it runs again, whatever the
// settings file says by then.
std::vector<std::string> g_active_roots;
std::string g_active_fingerprint;

// Held across each list, change and save of a list, so that two changes
// made at the same moment both reach the file.
std::mutex g_change_lock;

// Files and folders alike count, as only existence is tested. One match is enough to make a folder
// a mod's root.
constexpr const char* root_markers[] = {"romfs",    "romfs_ext",    "exefs",      "code.bin", "code.ips",
                                        "code.bps", "exheader.bin", "banner.bnr", "icon.bin"};
const std::vector<std::string> texture_extensions = {".png", ".dds", ".ktx"};
// The starting folder is depth 0, so with 3 the deepest folder tested is a/b/c/ below it.
constexpr int root_search_depth = 3;

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Compares exactly, case included, so callers that want "PNG" to match lower the text first.
bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// An entry is there when its status is neither "not found" nor an error.
bool entry_exists(const std::string& text) {
    std::error_code ec;
    fs::file_status st = fs::status(mods_path_from_text(text), ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// The marker is appended directly, so the folder's text must already end in '/'.
bool holds_marker(const std::string& folder) {
    for (const char* m : root_markers)
        if (entry_exists(folder + m)) return true;
    return false;
}

std::string search_root(const std::string& folder, int depth) {
    // The folder is tested before its subfolders, so a mod with both romfs and a nested exefs is
    // rooted at the outer one.
    if (holds_marker(folder)) return folder;
    // Tested after the markers, so folders at the last level are still examined but not listed.
    // This also bounds the walk when a link points back to a parent.
    if (depth == root_search_depth) return {};
    for (const std::string& sub : mods_list_subfolders(mods_path_from_text(folder))) {
        std::string found = search_root(folder + sub + "/", depth + 1);
        if (!found.empty()) return found;
    }
    return {};
}

std::string title_text() {
    // 16 hexadecimal digits, padded with zeros, and the terminating zero.
    char t[17];
    std::snprintf(t, sizeof t, "%016llX", (unsigned long long)dump_region_title(dump_region));
    return t;
}

std::string make_folder_text(const std::string& text) {
    std::error_code ec;
    fs::create_directories(mods_path_from_text(text), ec);  // a failure shows as an empty listing
    return text;
}

bool is_texture_file(const fs::directory_entry& e) {
    std::error_code ec;
    if (!e.is_regular_file(ec)) return false;
    return contains(texture_extensions, lower_ascii(e.path().extension().string()));
}

// The list's names in order and its switched-off names, into its section.
void save_list(const char* section, const std::vector<ModEntry>& list) {
    // A switched-off name goes into both lists, so it keeps its place in the order for when it is
    // switched on again.
    std::vector<std::string> order, disabled;
    for (const ModEntry& e : list) {
        order.push_back(e.name);
        if (!e.enabled) disabled.push_back(e.name);
    }
    // An empty settings path counts as a failed write and only gives the log line; the callers are
    // not told.
    bool saved = !g_settings.empty() && ini_update(g_settings, [&](IniFile& ini) {
        ini_set_list(ini, section, "order", order);
        ini_set_list(ini, section, "disabled", disabled);
    });
    if (!saved) log_printf("embr: could not write %s\n", log_outside_path(g_settings).c_str());
}

// Takes the list's own reader and writer, so both lists share this code. The whole list is saved
// even when no row has the name, which also gives entries that were new until now a fixed place in
// the saved order.
void set_enabled(std::vector<ModEntry> (*list_of)(), void (*save)(const std::vector<ModEntry>&),
                 const std::string& name, bool on) {
    std::lock_guard<std::mutex> hold(g_change_lock);
    std::vector<ModEntry> list = list_of();
    for (ModEntry& e : list)
        if (e.name == name) e.enabled = on;
    save(list);
}

void move(std::vector<ModEntry> (*list_of)(), void (*save)(const std::vector<ModEntry>&), const std::string& name,
          int offset) {
    std::lock_guard<std::mutex> hold(g_change_lock);
    std::vector<ModEntry> list = list_of();
    auto it = std::find_if(list.begin(), list.end(), [&](const ModEntry& e) { return e.name == name; });
    if (it == list.end()) return;
    // Signed, so that a move above the first row shows as a negative number: row 0 with offset -1
    // gives j = -1 and nothing is saved. With three rows, row 2 with offset 1 gives j = 3 and is
    // refused too.
    const long long i = it - list.begin();
    const long long j = i + offset;
    if (j < 0 || j >= (long long)list.size()) return;
    std::swap(list[size_t(i)], list[size_t(j)]);
    save(list);
}

}  // namespace

// ---- Base paths and folders

void mods_set_paths(const char* user_folder, const char* settings_path, const char* program_folder) {
    g_settings = settings_path ? settings_path : "";
    g_program = program_folder ? program_folder : "";
    // Cleared first, so an empty folder or a failed conversion leaves "" and not the path of an
    // earlier call.
    g_user.clear();
    std::string user = user_folder ? user_folder : "";
    if (user.empty()) return;
    std::error_code ec;
    // Fixes the folder against the working directory of this moment; a later change of directory
    // does not move it.
    fs::path absolute = fs::absolute(mods_path_from_text(user), ec);
    if (ec) return;
    g_user = mods_path_text(absolute.lexically_normal());
    if (!g_user.empty() && g_user.back() != '/') g_user += '/';
}

std::string mods_user_dir() {
    return g_user;
}

std::string mods_settings_file() {
    return g_settings;
}

std::string mods_program_dir() {
    return g_program;
}

std::string mods_game_dir() {
    return make_folder_text(g_user + "mods/game/");
}

std::string mods_textures_dir() {
    return make_folder_text(g_user + "mods/textures/");
}

std::string mods_dump_dir() {
    return g_user + "dump/textures/" + title_text() + "/";
}

std::string mods_included_packs_dir() {
    // The folder beside the program is tried first, then the share folder of an installed tree. A
    // candidate that is no folder or cannot be resolved passes the turn to the next.
    for (const char* below : {"textures/", "../share/ironveil-recomp/textures/"}) {
        fs::path p = mods_path_from_text(g_program + below);
        std::error_code ec;
        if (!fs::is_directory(p, ec)) continue;
        // Resolves links and the ".." of the second candidate, so the roots built from this text
        // are plain absolute paths.
        fs::path canonical = fs::canonical(p, ec);
        if (ec) continue;
        std::string text = mods_path_text(canonical);
        if (text.empty() || text.back() != '/') text += '/';
        return text;
    }
    return {};
}

std::string mods_azahar_dir() {
    std::string data = plat::app_data_folder();
    if (data.empty()) return {};
    // Azahar keeps its user folder as "azahar-emu" in the XDG data folder on
    // this system (where Windows has APPDATA's "Azahar").
    fs::path p = mods_path_from_text(data) / "azahar-emu" / "load" / "mods" / title_text();
    return mods_path_text(p) + "/";
}

void mods_open_folder(const std::string& folder) {
    plat::folder_show(mods_path_text(mods_path_from_text(folder)));
}

// ---- Shared helpers

std::string mods_path_text(const fs::path& path) {
    return path.generic_string();
}

fs::path mods_path_from_text(const std::string& text) {
    return fs::path(text);
}

bool mods_name_less(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        // Unsigned, so the bytes of non-ASCII UTF-8 letters sort after the ASCII ones and not
        // before them.
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y - 'A' + 'a');
        if (x != y) return x < y;
    }
    // Reached when one name begins with the other, as "Pack" does "pack2". Names that differ only
    // in case compare as equal, and the stable sort then leaves them in the order the folder gave.
    return a.size() < b.size();
}

std::vector<std::string> mods_list_subfolders(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An error while advancing ends the loop, and the names found so far are still sorted and
    // returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, so one entry that cannot be examined is skipped without ending the
        // listing.
        std::error_code kind;
        if (it->is_directory(kind)) names.push_back(mods_path_text(it->path().filename()));
    }
    std::stable_sort(names.begin(), names.end(), mods_name_less);
    return names;
}

u64 mods_count_files(const fs::path& folder, const std::vector<std::string>& extensions) {
    u64 count = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        // An empty extension list counts every regular file.
        if (!extensions.empty() && !contains(extensions, lower_ascii(it->path().extension().string()))) continue;
        count++;
    }
    return count;
}

std::string mods_find_root(const std::string& folder) {
    return search_root(folder, 0);
}

// Decides for each subfolder whether it is a pack or a collection. One without subfolders, with a
// pack.json or with an image directly inside is a pack. Otherwise each of its subfolders is taken
// as a pack: "Set" holding just the folders A and B gives "Set/A" and "Set/B". Collections are not
// searched any deeper.
std::vector<std::string> mods_pack_names(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& p : mods_list_subfolders(mods_path_from_text(folder))) {
        const std::string f = folder + p;
        std::vector<std::string> subs = mods_list_subfolders(mods_path_from_text(f));
        bool texture_here = false;
        std::error_code ec;
        fs::directory_iterator it(mods_path_from_text(f), ec);
        // Stops at the first image, so a large pack is not read to its end.
        for (; !ec && it != fs::directory_iterator() && !texture_here; it.increment(ec))
            texture_here = is_texture_file(*it);
        if (subs.empty() || entry_exists(f + "/pack.json") || texture_here) {
            names.push_back(p);
            continue;
        }
        for (const std::string& q : subs) names.push_back(p + "/" + q);  // a collection of packs
    }
    return names;
}

// ---- The lists

ModOrder mods_read_order(const std::string& section) {
    ModOrder o;
    // Without a settings file both lists are empty, so every entry counts as new.
    if (g_settings.empty()) return o;
    IniFile ini = ini_load(g_settings);
    o.order = ini_get_list(ini, section, "order");
    o.disabled = ini_get_list(ini, section, "disabled");
    return o;
}

std::vector<ModEntry> mods_list_game_mods() {
    const std::string dir = mods_game_dir();
    std::vector<std::string> names = mods_list_subfolders(mods_path_from_text(dir));
    const std::string azahar = mods_azahar_dir();
    // A folder in which no root is found gets no row.
    const bool azahar_takes_part = !azahar.empty() && !mods_find_root(azahar).empty();
    if (azahar_takes_part && !contains(names, mods_azahar_name)) names.push_back(mods_azahar_name);
    const ModOrder saved = mods_read_order("game_mods");

    // New mods come first, in name order, and so win over those already placed. With A, B and C on
    // disk and the saved order C, A the result is B, C, A. A saved name whose folder is gone gets
    // no row, and the next save drops it from the file.
    std::vector<std::string> ordered;
    for (const std::string& n : names)
        if (!contains(saved.order, n)) ordered.push_back(n);
    for (const std::string& n : saved.order)
        if (contains(names, n)) ordered.push_back(n);

    std::vector<ModEntry> rows;
    for (const std::string& n : ordered) {
        ModEntry e;
        e.name = n;
        if (azahar_takes_part && n == mods_azahar_name) {
            // Its own folder, not the root found inside it; off until switched on.
            e.root = azahar;
            // Absence from the saved order means it was never saved, hence off. Saving the list
            // for another row's sake writes this name into both the order and the disabled names,
            // so it stays off.
            e.enabled = contains(saved.order, n) && !contains(saved.disabled, n);
        } else {
            // May be "" when no marker is found; the row is still listed, but the start and the
            // fingerprint pass over it.
            e.root = mods_find_root(dir + n + "/");
            e.enabled = !contains(saved.disabled, n);
        }
        rows.push_back(e);
    }
    return rows;
}

std::vector<ModEntry> mods_list_texture_packs() {
    const std::string dir = mods_textures_dir();
    std::vector<std::string> all = mods_pack_names(dir);
    std::vector<std::string> included;
    const std::string shipped = mods_included_packs_dir();
    if (!shipped.empty()) {
        const std::vector<std::string> local = all;
        for (const std::string& n : mods_pack_names(shipped))
            if (!contains(local, n)) {
                included.push_back(n);
                all.push_back(n);
            }
    }
    const ModOrder saved = mods_read_order("texture_packs");
    // Must run after both folders are listed, since membership in included decides which folder
    // the root is built from.
    auto entry_of = [&](const std::string& n) {
        ModEntry e;
        e.name = n;
        e.included = contains(included, n);
        e.root = (e.included ? shipped : dir) + n + "/";
        e.enabled = !contains(saved.disabled, n);
        return e;
    };

    // New packs first, the one with fewer textures ahead.
    std::vector<std::pair<u64, ModEntry>> fresh;
    for (const std::string& n : all)
        if (!contains(saved.order, n)) {
            ModEntry e = entry_of(n);
            // Walks the whole pack on disk, which is why only packs without a saved place are
            // counted.
            fresh.emplace_back(mods_count_files(mods_path_from_text(e.root), texture_extensions), e);
        }
    // As the first entry wins, a new pack of 40 images lies above a new one of 9,000 and is not
    // hidden by it. Equal counts keep the earlier order, the user's packs before the included
    // ones.
    std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ModEntry> rows;
    for (auto& f : fresh) rows.push_back(std::move(f.second));
    for (const std::string& n : saved.order)
        if (contains(all, n)) rows.push_back(entry_of(n));
    return rows;
}

void mods_save_game_mods(const std::vector<ModEntry>& list) {
    save_list("game_mods", list);
}

void mods_save_texture_packs(const std::vector<ModEntry>& list) {
    save_list("texture_packs", list);
}

void mods_set_mod_enabled(const std::string& name, bool on) {
    set_enabled(mods_list_game_mods, mods_save_game_mods, name, on);
}

void mods_set_pack_enabled(const std::string& name, bool on) {
    set_enabled(mods_list_texture_packs, mods_save_texture_packs, name, on);
}

void mods_move_mod(const std::string& name, int offset) {
    move(mods_list_game_mods, mods_save_game_mods, name, offset);
}

void mods_move_pack(const std::string& name, int offset) {
    move(mods_list_texture_packs, mods_save_texture_packs, name, offset);
}

// Follows list order, so swapping two enabled entries changes the text just as a switch does. Mods
// are written by root with a prefix and packs by name, one a line.
std::string mods_fingerprint() {
    std::string f;
    for (const ModEntry& e : mods_list_game_mods())
        if (e.enabled && !e.root.empty()) f += "mod:" + e.root + "\n";
    for (const ModEntry& e : mods_list_texture_packs())
        if (e.enabled) f += e.name + "\n";
    return f;
}

std::string mods_active_fingerprint() {
    return g_active_fingerprint;
}

// Returns the stored vector itself, so a reference held across another mods_apply_at_start sees
// the new contents.
const std::vector<std::string>& mods_active_roots() {
    return g_active_roots;
}

void mods_apply_at_start(bool pack_given) {
    // Comes before any listing, so that a pack put in place here can already appear in the lists
    // below.
    mods_install_pending_pack();
    g_active_roots.clear();
    for (const ModEntry& e : mods_list_game_mods()) {
        if (!e.enabled || e.root.empty()) continue;
        log_printf("embr: game mod %s\n", log_outside_path(e.root).c_str());
        g_active_roots.push_back(e.root);
    }
    // A pack given by the caller keeps the listed ones from loading, yet the fingerprint below
    // still names the enabled ones.
    if (!pack_given)
        for (const ModEntry& e : mods_list_texture_packs()) {
            if (e.enabled)
                texpack_load_pack(e.root.c_str());
            else
                log_printf("embr: texture pack %s is off (the Textures tab)\n", log_outside_path(e.root).c_str());
        }
    g_active_fingerprint = mods_fingerprint();
}
