/*
 * Builds and publishes the table of overworld areas whose ground is a single, plainly placed
 * terrain model. For each course, read_course walks the SET entries of the course file, opens the
 * archive and the stage file that each entry names, and either appends a row or drops the entry.
 * embr_neighbours_collect_areas then removes models shared within a course and sorts the rows,
 * leaving the published table alone, so it can run on another file source.
 * embr_neighbours_read_areas runs it on the RomFS and takes the areas lock only for the final
 * swap, so nobody waits on file reading.
 */
#include "game/terrain/areas.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "content/romfs.h"
#include "game/formats/byaml.h"
#include "game/formats/sarc.h"
#include "game/formats/yaz0.h"
#include "platform/system.h"

std::mutex embr_neighbours_areas_lock;
std::vector<NeighbourArea> embr_neighbours_areas;
std::atomic<i32> embr_neighbours_reader_state{embr_neighbours_reader_idle};

namespace {

// The name is both the stem of the course file's name and the prefix of its areas' names.
struct Course {
    const char* name;
    i32 id;
    char letter;
};
constexpr Course courses[] = {{"FieldLight", 0, 'o'}, {"FieldDark", 1, 'u'}};

// A terrain model's name in an archive's bytes: "fld_", the course's letter,
// "_", two hexadecimal digits and the name's ending zero.
constexpr size_t model_prefix_chars = 6;
constexpr size_t model_name_chars = 8;
// Strictly less than this counts as equal: a scale of 1.0005 passes, 1.002 does not.
constexpr f32 plain_tolerance = 0.001f;
constexpr size_t srt_numbers = 9;
constexpr f64 wide_square = 32;

std::atomic<int> g_log{-1};  // -1 not read yet

// The area's number after the course's name: leading blanks and one sign,
// then decimal digits up to the first other character (none: 0). Numbers too
// large for an i32 are taken as its largest.
i64 area_number(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    i64 n = 0;
    // Clamping at every digit keeps n * 10 far inside an i64, however long the digit string is.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) n = std::min<i64>(n * 10 + (s[i] - '0'), INT_MAX);
    return negative ? -n : n;
}

bool hex_digit(u8 c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string map_actor(const std::string& model) {
    return "World/MapActor/" + model + ".bch";
}

// The terrain models named in the archive's bytes that it holds as map
// actors, each once, in the order first found.
std::vector<std::string> terrain_models(const std::vector<u8>& archive, const SarcIndex& index, u32 multiplier,
                                        char letter) {
    const char prefix[model_prefix_chars + 1] = {'f', 'l', 'd', '_', letter, '_', 0};
    const std::string_view bytes(reinterpret_cast<const char*>(archive.data()), archive.size());
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (size_t at = bytes.find(prefix); at != std::string_view::npos; at = bytes.find(prefix, at + 1)) {
        // A full name needs nine bytes with its ending zero. Later matches have even fewer bytes
        // left, so the search ends here.
        if (bytes.size() - at < model_name_chars + 1) break;
        // Requiring the zero right after the digits also refuses longer names that merely start
        // like a model's, such as "fld_o_1a_x".
        if (!hex_digit(u8(bytes[at + 6])) || !hex_digit(u8(bytes[at + 7])) || bytes[at + 8] != 0) continue;
        std::string name(bytes.substr(at, model_name_chars));
        if (!seen.insert(name).second) continue;
        // The bytes may mention a model that the archive does not hold, so the name counts only if
        // its map actor path is in the index.
        if (index.count(sarc_name_hash(map_actor(name), multiplier))) kept.push_back(std::move(name));
    }
    return kept;
}

// The string a dictionary's entry names, when it is one.
bool string_of(const ByamlDoc& doc, const ByamlFound& found, std::string_view* out) {
    // The entry's value is an index into the document's string table, so it is checked against the
    // table's size before use.
    if (!found.found || found.type != byaml_string || found.value >= doc.strings.size()) return false;
    *out = byaml_text(doc, doc.strings[found.value]);
    return true;
}

// Whether the stage places the model without scaling or rotation; its
// translation in x and z when it does.
bool placed_plainly(const ByamlDoc& stage, const std::string& model, f32* tx, f32* tz) {
    const ByamlFound objs = byaml_find(stage, stage.root, "Objs");
    if (!objs.found || objs.type != byaml_array_node) return false;
    for (const ByamlEntry& e : byaml_array(stage, objs.value)) {
        if (e.type != byaml_dictionary) continue;
        std::string_view name;
        if (!string_of(stage, byaml_find(stage, e.value, "NME"), &name) || name != model) continue;
        const ByamlFound srt = byaml_find(stage, e.value, "SRT");
        // An object of the right name without an SRT decides nothing; a later one of the same name
        // still can.
        if (!srt.found) continue;
        // This object decides.
        const std::vector<ByamlEntry> v = byaml_array(stage, srt.value);
        // The numbers are read as three scales, three rotations and a translation in x, y and z.
        // The height, number 7, is not looked at.
        if (v.size() < srt_numbers) return false;
        // The comparison is negated so that a NaN fails it and the model counts as not plainly
        // placed.
        for (int i = 0; i < 3; i++)
            if (!(std::fabs(byaml_number(v[i]) - 1) < plain_tolerance)) return false;
        for (int i = 3; i < 6; i++)
            if (!(std::fabs(byaml_number(v[i])) < plain_tolerance)) return false;
        *tx = byaml_number(v[6]);
        *tz = byaml_number(v[8]);
        return true;
    }
    return false;
}

// 32 when the centre, rounded to the nearest whole number (halves away from
// zero), is a multiple of 32; else 16.
f32 half_size(f32 centre) {
    // 64 gives 32, and 48 leaves a remainder of 16 and gives 16. Rounding first lets 63.9997 count
    // as 64.
    return std::fmod(std::round(f64(centre)), wide_square) == 0 ? 32 : 16;
}

// Appends to out in the course file's order. An entry that fails a check is skipped without ending
// the walk, and a missing course file does not stop the other course.
void read_course(const Course& course, NeighbourFileSource source, void* context, std::vector<NeighbourArea>* out) {
    std::vector<u8> bytes = source(std::string("World/Byaml/") + course.name + "_course.byaml", context);
    if (bytes.empty()) {
        log_printf("embr: neighbours: no %s_course.byaml\n", course.name);
        return;
    }
    const ByamlDoc doc = byaml_open(std::move(bytes));
    const ByamlFound set = byaml_find(doc, doc.root, "SET");
    if (!set.found || set.type != byaml_array_node) return;
    const size_t prefix = std::strlen(course.name);
    for (const ByamlEntry& e : byaml_array(doc, set.value)) {
        if (e.type != byaml_dictionary) continue;
        const ByamlFound nme = byaml_find(doc, e.value, "NME");
        const ByamlFound pos = byaml_find(doc, e.value, "POS");
        if (!nme.found || !pos.found || pos.type != byaml_array_node) continue;
        std::string_view name_text;
        if (!string_of(doc, nme, &name_text)) continue;
        const std::string name(name_text);
        if (name.compare(0, prefix, course.name) != 0) continue;
        const i64 n = area_number(std::string_view(name).substr(prefix));
        // Area numbers start at 1, so a name with no digits, a zero or a negative number is
        // dropped: "FieldLight18" becomes scene 17.
        if (n <= 0) continue;
        const std::vector<ByamlEntry> xyz = byaml_array(doc, pos.value);
        if (xyz.size() < 3) continue;
        const f32 x = byaml_number(xyz[0]), z = byaml_number(xyz[2]);

        const std::vector<u8> archive = yaz0_decompress(source("Archive/" + name + ".szs", context));
        SarcIndex index;
        u32 multiplier = 0;
        if (!sarc_read(archive.data(), archive.size(), &index, &multiplier)) continue;
        const std::vector<std::string> models = terrain_models(archive, index, multiplier, course.letter);
        // With no model or with several, no single one can stand for the area's ground.
        if (models.size() != 1) {
            if (embr_neighbours_logging())
                log_printf("embr: neighbours: %s: %zu terrain models, left out\n", name.c_str(), models.size());
            continue;
        }
        const std::string& model = models[0];

        const ByamlDoc stage = byaml_open(source("World/Byaml/" + name + "_stage.byaml", context));
        f32 tx = 0, tz = 0;
        if (!placed_plainly(stage, model, &tx, &tz)) {
            if (embr_neighbours_logging())
                log_printf("embr: neighbours: %s: %s not placed plainly, left out\n", name.c_str(), model.c_str());
            continue;
        }
        NeighbourArea a;
        a.course = course.id;
        a.scene = i32(n - 1);
        // The centre is the area's position plus the model's own shift in the stage: x = 64 with
        // tx = -16 gives cx = 48 and so hx = 16. The axes are independent, so a square may be 32
        // on one and 16 on the other.
        a.cx = x + tx;
        a.cz = z + tz;
        a.hx = half_size(a.cx);
        a.hz = half_size(a.cz);
        a.model = model;
        a.name = name;
        out->push_back(std::move(a));
    }
}

std::vector<u8> romfs_source(const std::string& path, void*) {
    return romfs_read_vector(path);
}

}  // namespace

bool embr_neighbours_logging() {
    int on = g_log.load(std::memory_order_relaxed);
    if (on < 0) {
        // Only the variable's presence counts, so setting it to 0 turns logging on too. Threads
        // racing here at worst read it twice.
        on = plat::env_get("VXN_EMBR_NEIGHBOUR_LOG") != nullptr;
        g_log.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

std::vector<u8> romfs_read_vector(const std::string& path) {
    u64 size = 0;
    void* p = romfs_read_file(path.c_str(), &size);
    // A missing file and an empty one both come back as an empty vector, so callers cannot tell
    // them apart.
    if (!p) return {};
    const u8* b = static_cast<const u8*>(p);
    std::vector<u8> out(b, b + size);
    std::free(p);
    return out;
}

std::vector<NeighbourArea> embr_neighbours_collect_areas(NeighbourFileSource source, void* context) {
    std::vector<NeighbourArea> table;
    for (const Course& c : courses) read_course(c, source, context, &table);
    // A model that two areas of one course name is neither area's own: both go.
    std::map<std::pair<i32, std::string>, int> uses;
    // The counting finishes before anything is erased, so that every area sharing the model goes,
    // not just the later ones.
    for (const NeighbourArea& a : table) uses[{a.course, a.model}]++;
    std::erase_if(table, [&](const NeighbourArea& a) { return uses[{a.course, a.model}] > 1; });
    // Stable, so that rows with the same course and scene, as from "FieldLight18" and
    // "FieldLight018", keep the file's order.
    std::stable_sort(table.begin(), table.end(), [](const NeighbourArea& a, const NeighbourArea& b) {
        return a.course != b.course ? a.course < b.course : a.scene < b.scene;
    });
    return table;
}

void embr_neighbours_read_areas() {
    std::vector<NeighbourArea> table = embr_neighbours_collect_areas(romfs_source, nullptr);
    log_printf("embr: neighbours: %zu overworld areas read from the game's files\n", table.size());
    std::lock_guard<std::mutex> hold(embr_neighbours_areas_lock);
    embr_neighbours_areas = std::move(table);
    // Set after the table is in place and with the lock still held, so whoever sees the published
    // state and then takes the lock finds the new table.
    embr_neighbours_reader_state.exchange(embr_neighbours_reader_published);
}

// Call it only when no reader is running, since a reader still at work would publish its table
// after the reset.
void embr_neighbours_areas_reset_for_test() {
    std::lock_guard<std::mutex> hold(embr_neighbours_areas_lock);
    embr_neighbours_areas.clear();
    embr_neighbours_reader_state.store(embr_neighbours_reader_idle);
    g_log.store(-1);
}
