// Area tracking and the presence texts: the stage file's stem names the
// area (logged when it changes), the scene record's kind and scene say
// what the player does and where, for the Discord presence.
#include "game/view/area.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "game/guest_read.h"
#include "game/view.h"
#include "guest/cpu/release.h"
#include "state/state.h"

namespace {

// Pairs a stem prefix with the name printed in the log. These names go no further than the log
// line: the presence texts come from the scene record through the tables below.
struct AreaRow {
    const char* key;  // a prefix of the stage file's stem
    const char* name;
};

// area_name takes the first row that matches. No key here is a prefix of another, so the order is
// free for now; a longer key such as "DungeonDarkX" would have to stand before "DungeonDark".
constexpr AreaRow area_rows[] = {
    {"FieldLight", "Dawnmere"},
    {"FieldDark", "Duskmere"},
    {"IndoorLight", "a house in Dawnmere"},
    {"IndoorDark", "a house in Duskmere"},
    {"CaveLight", "a cave in Dawnmere"},
    {"CaveDark", "a cave in Duskmere"},
    {"AttractionLight", "a minigame in Dawnmere"},
    {"AttractionDark", "a minigame in Duskmere"},
    {"CrossBattle", "a StreetPass battle"},
    {"Demo", "a cutscene"},
    {"DungeonEast", "Amber Keep"},
    {"DungeonWind", "Spire of Breezes"},
    {"DungeonOstrel", "Tower of Ostrel"},
    {"DungeonCastle", "Dawnmere Castle"},
    {"DungeonDark", "Gloam Keep"},
    {"DungeonWater", "Fen Keep"},
    {"DungeonDokuro", "Bone Thicket"},
    {"DungeonHagure", "Rogues' Den"},
    {"DungeonKame", "Shell Crag"},
    {"DungeonSand", "Sandreach Keep"},
    {"DungeonIce", "Frost Halls"},
    {"DungeonVorak", "Duskmere Castle"},
    {"DungeonBoss", "a boss's room"},
    {"EnemyAttackL", "Perilous Tower (Advanced)"},
    {"EnemyAttackM", "Perilous Tower (Intermediate)"},
    {"EnemyAttackS", "Perilous Tower (Beginner)"},
};
static_assert(sizeof area_rows / sizeof area_rows[0] == 26);

// What the player does, by the scene record's place kind (null: "Playing").
constexpr const char* kind_texts[] = {
    "Exploring Dawnmere",
    "Exploring Duskmere",
    "In a house in Dawnmere",
    "In a house in Duskmere",
    "In a cave in Dawnmere",
    "In a cave in Duskmere",
    nullptr,
    "In a StreetPass battle",
    "Watching a cutscene",
    "In the Amber Keep",
    "In the Spire of Breezes",
    "In the Tower of Ostrel",
    "In Dawnmere Castle",
    "In the Gloam Keep",
    "In the Fen Keep",
    "In Bone Thicket",
    "In the Rogues' Den",
    "In the Frost Halls",
    "In the Sandreach Keep",
    "In Shell Crag",
    "In Duskmere Castle",
    "In the Throne Room",
    "Playing a minigame in Dawnmere",
    "Playing a minigame in Duskmere",
    "In the Perilous Tower",
    "In the Perilous Tower",
    "In the Perilous Tower",
};
// The highest kind that may index kind_texts, not the number of entries: 27 entries give 26.
constexpr u8 kind_limit = sizeof kind_texts / sizeof kind_texts[0] - 1;
static_assert(kind_limit == 26);
// Kinds from here up index tower_levels by their difference: 24 gives "Beginner", 26 "Advanced".
// The only upper bound is kind_limit, so a kind added after 26 would need this lookup changed too.
constexpr u8 tower_first_kind = 24;
constexpr const char* tower_levels[] = {"Beginner", "Intermediate", "Advanced"};

// The scene here is the number embr_scene_read hands out, one more than the record holds: a record
// with kind 0 and number 2 matches {0, 3}, "Near Cinder Peak".
struct PresenceNear {
    i32 kind, scene;
    const char* text;
};

constexpr PresenceNear near_rows[] = {
    {0, 3, "Near Cinder Peak"},        {0, 11, "Near the Sanctuary"},      {0, 14, "Near the Witch's House"},
    {0, 16, "Near Pellworth Village"}, {0, 18, "Near Dawnmere Castle"},    {0, 20, "Near the Amber Keep"},
    {0, 27, "Near Tavian's house"},    {0, 31, "Near the Sandreach Keep"}, {0, 35, "Near the Spire of Breezes"},
    {1, 1, "Near Bone Thicket"},       {1, 3, "Near the Perilous Tower"},  {1, 4, "Near Cinder Peak"},
    {1, 5, "Near the Frost Halls"},    {1, 12, "Near the Graveyard"},      {1, 16, "Near Rogues' Row"},
    {1, 18, "Near Duskmere Castle"},   {1, 20, "Near the Gloam Keep"},     {1, 21, "Near the Blacksmith"},
    {1, 27, "Near the Vacant House"},  {1, 31, "Near Woeful Bog"},         {1, 33, "Near the Fen Keep"},
    {1, 35, "Near Shell Crag"},
};
static_assert(sizeof near_rows / sizeof near_rows[0] == 22);

// The game's pointer to its scene record, and the record's fields.
constexpr u32 scene_pointer_at = 0x709DF8;
// The size reaches exactly to the end of the scene number (28 + 4), so one check of the mapping
// covers both fields.
constexpr u32 scene_record_bytes = 32, scene_kind_at = 24, scene_number_at = 28;
constexpr u32 game_memory_from = 0x100000;

constexpr std::string_view stage_folder = "World/Byaml/", stage_suffix = "_stage.byaml";
// Compared with the whole stem, unlike the prefixes above: "Demo10" is named a cutscene but is not
// the opening.
constexpr std::string_view opening_stem = "Demo1";

// Guards g_area, a string that can't be read while it is assigned. The other state is atomic, so
// the presence texts are made without this lock.
std::mutex g_area_lock;
std::string g_area;  // the current area's stem
std::atomic<bool> g_opening{false};
std::atomic<i32> g_phase{embr_phase_title};
std::atomic<i32> g_phase_loads{0};  // the quick-load count the phase last saw

const char* area_name(std::string_view stem) {
    for (const AreaRow& r : area_rows)
        if (stem.substr(0, std::strlen(r.key)) == r.key) return r.name;
    return "an area";
}

// A text too long is cut and still ends in NUL; with size 0 nothing is written.
void put(char* out, size_t size, const char* text) {
    if (size > 0) std::snprintf(out, size, "%s", text);
}

}  // namespace

// Turns a path such as "World/Byaml/FieldLight18_stage.byaml", with or without a leading slash,
// into the stem "FieldLight18". Any other path returns before the state is touched.
void embr_area_note_file(const char* path) {
    if (!path) return;
    std::string_view p = path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.substr(0, stage_folder.size()) != stage_folder) return;
    p.remove_prefix(stage_folder.size());
    // The length test comes first so that the subtraction can't wrap; its "<=" also turns away an
    // empty stem.
    if (p.size() <= stage_suffix.size() || p.substr(p.size() - stage_suffix.size()) != stage_suffix) return;
    const std::string_view stem = p.substr(0, p.size() - stage_suffix.size());
    std::lock_guard<std::mutex> hold(g_area_lock);
    if (stem != g_area) {
        g_area.assign(stem);
        log_printf("[state] area: %s (%s)\n", g_area.c_str(), area_name(stem));
    }
    // Out of the file select into the game.
    i32 files = embr_phase_files;
    // The exchange succeeds only from the file selection, so a stage file read during the title
    // screen leaves the phase at the title.
    g_phase.compare_exchange_strong(files, embr_phase_playing);
    g_opening.store(stem == opening_stem);
}

bool embr_opening_cutscene() {
    return g_opening.load();
}

// Returns 1 with both outputs written, or 0 with both left as they were: the fields are read into
// locals first.
int embr_scene_read(u8* kind, i32* scene) {
    const u32 pointer_at = release_addr(scene_pointer_at);
    u32 record = 0;
    if (pointer_at == 0 || !embr_guest_read32(pointer_at, &record)) return 0;
    // Turns away a null or low pointer, and one whose record isn't wholly mapped.
    if (record < game_memory_from || !embr_guest_mapped(record, scene_record_bytes)) return 0;
    u8 k = 0;
    u32 number = 0;
    if (!embr_guest_read8(record + scene_kind_at, &k) || !embr_guest_read32(record + scene_number_at, &number))
        return 0;
    *kind = k;
    *scene = i32(number) + 1;
    return 1;
}

i32 embr_presence_phase() {
    return g_phase.load();
}

void embr_presence_phase_from_state(EmbrScreenState state) {
    const i32 loads = state_load_count();
    // A changed count means a quick load, which can enter the game without passing the file
    // selection. This comes before the switch so that the current screen state can still overrule
    // it.
    if (g_phase_loads.exchange(loads) != loads) g_phase.store(embr_phase_playing);
    switch (state) {
    case embr_state_play:
    case embr_state_minigame: g_phase.store(embr_phase_playing); break;
    case embr_state_title:
    case embr_state_paintings: g_phase.store(embr_phase_title); break;
    // A menu counts as the file selection only when it follows the title; one opened during play
    // leaves the phase at playing.
    case embr_state_menu: {
        i32 title = embr_phase_title;
        g_phase.compare_exchange_strong(title, embr_phase_files);
        break;
    }
    default: break;
    }
}

void embr_presence_texts(char* details, size_t details_size, char* state, size_t state_size) {
    // Read once, so that both lines describe the same phase even if another thread changes it
    // meanwhile.
    const i32 phase = g_phase.load();
    if (phase != embr_phase_playing) {
        put(details, details_size, phase == embr_phase_files ? "Choosing a file" : "On the title screen");
        put(state, state_size, "");
        return;
    }
    u8 kind = 0;
    i32 scene = 0;
    // The limit is tested before kind indexes the table, since the byte comes straight from the
    // game's memory.
    if (!embr_scene_read(&kind, &scene) || kind > kind_limit) {
        put(details, details_size, "Playing");
        put(state, state_size, "");
        return;
    }
    put(details, details_size, kind_texts[kind] ? kind_texts[kind] : "Playing");
    const char* where = kind >= tower_first_kind ? tower_levels[kind - tower_first_kind] : "";
    // The rows hold only kinds 0 and 1, so they can't replace a tower level; a scene without a row
    // leaves the second line empty.
    for (const PresenceNear& r : near_rows)
        if (r.kind == kind && r.scene == scene) where = r.text;
    put(state, state_size, where);
}

void embr_area_reset_for_test() {
    std::lock_guard<std::mutex> hold(g_area_lock);
    g_area.clear();
    g_opening.store(false);
    g_phase.store(embr_phase_title);
    // Takes the present count rather than 0; otherwise an earlier quick load would move the phase
    // to playing at the next state step.
    g_phase_loads.store(state_load_count());
}
