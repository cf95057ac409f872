// The neighbouring terrain under the program on the terrain test game, whose
// code holds stand-ins of the game's functions at their addresses: a 3 x 3
// grid of overworld areas in a RomFS the test writes (the course file, each
// area's Yaz0 archive with its model and its stage file), the hero walking
// to the edges of its area and into another, a scene change. What the
// game's functions received tells which neighbours were set up where, and
// the bytes they loaded are compared with the cut made here of the same
// model; the off switch, a module without one of the functions, and a
// quick save and load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bch_writer.h"
#include "boot_run.h"
#include "byaml_writer.h"
#include "game/terrain/areas.h"
#include "game/terrain/model.h"
#include "sarc_writer.h"
#include "testgames/mkgame/mkgame.h"
#include "testgames/testgames.h"
#include "yaz0_encoder.h"

namespace fs = std::filesystem;

namespace {

const char* const settings =
    "[General]\nlanguage = 5\nwidescreen = true\nultrawide = false\nfill_16_10 = false\ncamera_zoom = 1.0\n";

struct Area {
    std::string name, model;
    f32 cx, cz;
};

// FieldLight1 .. 9 at (64 i, 64 j): squares of 64 x 64 (half 32).
std::vector<Area> grid() {
    std::vector<Area> out;
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++) {
            const int n = 1 + i + 3 * j;
            char model[16];
            std::snprintf(model, sizeof model, "fld_o_%02x", n);
            out.push_back({"FieldLight" + std::to_string(n), model, 64.0f * i, 64.0f * j});
        }
    return out;
}

// A ground triangle reaching past the square (the cut pulls it in), a
// prop past it (the cut removes it), and the area's own number in a corner.
Bytes model_of(const Area& a, int n) {
    BchTestFile f;
    BchTestModel m;
    m.name = a.model;
    BchTestMesh mesh;
    mesh.attrs = {{0, 3, 3}};
    const f32 r = 40 + f32(n);
    mesh.vertices = {{-10, 0, -10}, {r, 1, -10}, {-10, 2, r}, {50, 0, 50}, {52, 0, 50}, {50, 0, 52}};
    BchTestSubMesh s;
    s.indices = {0, 1, 2, 3, 4, 5};
    mesh.submeshes = {s};
    m.meshes = {mesh};
    f.models = {m};
    return bch_write(f).bytes;
}

std::vector<MkgameRomfsFile> romfs() {
    std::vector<MkgameRomfsFile> files;
    std::vector<ByamlNode> set;
    int n = 1;
    for (const Area& a : grid()) {
        set.push_back(byaml_dict({{"NME", byaml_str(a.name)}, {"POS", byaml_floats({a.cx, 0, a.cz})}}));
        const Bytes archive =
            sarc_write({{"Layout/area.bin", Bytes(64, 7)}, {"World/MapActor/" + a.model + ".bch", model_of(a, n)}});
        files.push_back({"Archive/" + a.name + ".szs", yaz0_encode(archive)});
        const ByamlNode stage =
            byaml_dict({{"Objs", byaml_list({byaml_dict({{"NME", byaml_str(a.model)},
                                                         {"SRT", byaml_floats({1, 1, 1, 0, 0, 0, 0, 0, 0})}})})}});
        files.push_back({"World/Byaml/" + a.name + "_stage.byaml", byaml_write(stage)});
        n++;
    }
    files.push_back({"World/Byaml/FieldLight_course.byaml", byaml_write(byaml_dict({{"SET", byaml_list(set)}}))});
    return files;
}

u32 fnv(const Bytes& b) {
    u32 h = 2166136261u;
    for (u8 c : b) h = (h ^ c) * 16777619u;
    return h;
}

// The game file: the terrain game's code with the RomFS above, written once.
std::string game_file(const std::string& name) {
    const fs::path path = fs::temp_directory_path() / ("tdw-terrain-" + name + ".cci");
    Bytes elf, out;
    MkgameImage image;
    std::string error;
    EXPECT_TRUE(mkgame_read_file(std::string(TDW_TESTGAMES_DIR) + "/" + name + ".elf", &elf));
    EXPECT_TRUE(mkgame_image_from_elf(elf, &image, &error)) << error;
    MkgameOptions options;
    options.romfs_files = romfs();
    EXPECT_TRUE(mkgame_build(image, options, &out, &error)) << error;
    EXPECT_TRUE(mkgame_write_file(path.string(), out));
    return path.string();
}

// Steps: frames, course, scene, hero x, hero z, pending.
const char* const schedule =
    "60 0 4 64 64 -1\n"    // 0: the middle of FieldLight5: no neighbour
    "60 0 4 92 64 -1\n"    // 1: at its east edge: FieldLight6
    "60 0 4 92 92 -1\n"    // 2: its north-east corner: FieldLight6, 8 and 9
    "60 0 8 110 128 -1\n"  // 3: into FieldLight9 near its west edge: FieldLight8 alone
    "150 0 8 110 128 0\n"  // 4: a scene change
    "60 0 0 28 0 -1\n";    // 5: in FieldLight1 at its east edge: FieldLight2

// keys: a player's quick save and load at the run's window once the log
// holds keys_after (each at its moment in the game, never at a moment of
// the clock: a loaded machine runs the game slower).
BootRun terrain_run(const std::string& name, const std::string& env, const std::string& game = "terrain",
                    const std::string& steps = schedule, const std::string& keys = "",
                    const std::string& keys_after = "") {
    BootSetup setup;
    setup.game = game;
    if (!keys.empty()) {
        setup.args = {"--mute"};
        setup.own_display = true;
        setup.during = keys;
        setup.during_after = keys_after;
    }
    setup.dump = game_file(game);
    setup.settings = settings;
    setup.env = env + " VXN_LOG_UNBUFFERED=1 MESA_SHADER_CACHE_DIR=mesa-cache";
    setup.limit_s = 150;
    const fs::path sd = fs::temp_directory_path() / ("tdw-terrain-" + name + ".txt");
    std::ofstream(sd, std::ios::binary) << steps;
    setup.before = "mkdir -p user/native-save/sdmc && cp '" + sd.string() + "' user/native-save/sdmc/terrain.txt";
    return boot_run(name, setup);
}

// F5, then F8 once the state is saved.
std::string save_then_load() {
    return boot_sh_focus() + " && " + boot_sh_key_until("F5", "state: Saving") + " && " +
           boot_sh_until("grep -qsF 'state: Saved' user/logs/*.log") + " && " +
           boot_sh_key_until("F8", "state: (Loaded|The quick save)");
}

std::vector<u32> values(const std::string& line, const std::string& prefix) {
    std::istringstream in(line.substr(prefix.size()));
    std::vector<u32> out;
    std::string word;
    while (in >> word) out.push_back(u32(std::strtoul(word.c_str(), nullptr, 16)));
    return out;
}

f32 float_of(u32 bits) {
    f32 f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// What the game's functions received, step by step.
struct Step {
    std::vector<std::pair<f32, f32>> placed;  // each set-up's place
    std::vector<std::string> models;          // each set-up's model name
    int destroyed = 0;
};

struct Seen {
    std::vector<Step> steps;
    std::map<u32, u32> loading;                       // resource -> hash of its bytes
    std::vector<std::pair<std::string, u32>> loaded;  // each model made: its name, its bytes' hash
    std::vector<std::string> lines;                   // the feature's own lines
};

Seen seen_of(const BootRun& r) {
    Seen s;
    for (const std::string& line : r.log) {
        if (line.rfind("game: terrain: step ", 0) == 0) s.steps.emplace_back();
        if (line.rfind("embr: neighbours: ", 0) == 0) s.lines.push_back(line);
        if (s.steps.empty()) continue;
        Step& step = s.steps.back();
        if (line.rfind("game: terrain: place ", 0) == 0) {
            const std::vector<u32> v = values(line, "game: terrain: place ");
            if (v.size() == 6) step.placed.push_back({float_of(v[1]), float_of(v[2])});
        } else if (line.rfind("game: terrain: load ", 0) == 0) {
            const std::vector<u32> v = values(line, "game: terrain: load ");
            if (v.size() == 6) s.loading[v[0]] = v[5];
        } else if (line.rfind("game: terrain: model ", 0) == 0) {
            std::istringstream in(line.substr(21));
            std::string resource, model, name;
            in >> resource >> model >> name;
            const u32 r = u32(std::strtoul(resource.c_str(), nullptr, 16));
            if (s.loading.count(r)) s.loaded.push_back({name, s.loading.at(r)});
            step.models.push_back(name);
        } else if (line.rfind("game: terrain: destroy ", 0) == 0) {
            step.destroyed++;
        }
    }
    return s;
}

int count(const BootRun& r, const std::string& text) {
    int n = 0;
    for (const std::string& line : r.log) n += line == text;
    return n;
}

bool skip_reason(std::string* why) {
    if (!TDW_TESTGAMES_BUILT) {
        *why = "the ARM cross compiler was not found: no test games";
        return true;
    }
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) {
        *why = "no Xvfb here (xvfb)";
        return true;
    }
    return false;
}

using Placed = std::set<std::pair<f32, f32>>;

TEST(TerrainGame, TheNeighboursTheHeroCanSeeAreSetUpAtTheirCentresCut) {
    std::string why;
    if (skip_reason(&why)) GTEST_SKIP() << why;
    const BootRun r = terrain_run("terrain-walk", "VXN_EMBR_NEIGHBOUR_LOG=1");
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(
        r, {"embr: neighbours: the terrain around the area drawn where the view reaches "
            "past it",
            "embr: neighbours: the game's frame: ", "game: terrain: step 0",
            "embr: neighbours: 9 overworld areas read from the game's files", "game: terrain: done"}));
    const Seen s = seen_of(r);
    ASSERT_EQ(s.steps.size(), 6u) << boot_log_text(r);
    EXPECT_TRUE(s.steps[0].placed.empty());
    EXPECT_EQ(Placed(s.steps[1].placed.begin(), s.steps[1].placed.end()), (Placed{{128, 64}}));
    EXPECT_EQ(Placed(s.steps[2].placed.begin(), s.steps[2].placed.end()), (Placed{{64, 128}, {128, 128}}))
        << "FieldLight6 is still set up";
    EXPECT_EQ(s.steps[2].models, (std::vector<std::string>{"fld_o_08", "fld_o_09"})) << "the nearer first";
    EXPECT_TRUE(s.steps[3].placed.empty()) << "FieldLight8 stays";
    EXPECT_EQ(s.steps[3].destroyed, 2) << "FieldLight6 and the hero's own FieldLight9";
    EXPECT_EQ(s.steps[4].destroyed, 1) << "the scene change, after its 119 frames";
    EXPECT_EQ(Placed(s.steps[5].placed.begin(), s.steps[5].placed.end()), (Placed{{64, 0}}));

    EXPECT_EQ(count(r, "embr: neighbours: FieldLight6 unloaded (out of view)"), 1) << boot_log_text(r);
    EXPECT_EQ(count(r, "embr: neighbours: FieldLight9 unloaded (out of view)"), 1);
    EXPECT_EQ(count(r,
                    "embr: neighbours: FieldLight8 unloaded (off the overworld, a scene change, Hoopdash Derby, or "
                    "the 3DS's view)"),
              1);

    // The bytes each set-up loaded are the cut of the area's model.
    ASSERT_EQ(s.loaded.size(), 4u);
    std::map<std::string, u32> want;
    int n = 1;
    for (const Area& a : grid()) {
        NeighbourArea area;
        area.hx = area.hz = 32;
        area.model = a.model;
        Bytes b = model_of(a, n++);
        EXPECT_EQ(embr_neighbours_cut_model(b, area), 1) << a.model;
        want[a.model] = fnv(b);
    }
    for (const auto& [model, hash] : s.loaded) EXPECT_EQ(hash, want[model]) << model;
    // Every set-up's line, each with its one triangle cut.
    int loaded = 0;
    for (const std::string& line : s.lines)
        if (line.find(" loaded (fld_o_") != std::string::npos) {
            loaded++;
            EXPECT_NE(line.find(", 1 triangles past its 64x64 square cut; "), std::string::npos) << line;
        }
    EXPECT_EQ(loaded, 4);
}

TEST(TerrainGame, TheOffSwitchSetsUpNothing) {
    std::string why;
    if (skip_reason(&why)) GTEST_SKIP() << why;
    const BootRun r = terrain_run("terrain-off", "VXN_EMBR_NEIGHBOURS=0", "terrain", "60 0 4 92 92 -1\n");
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    ASSERT_TRUE(boot_lines_in_order(r, {"embr: neighbours: the terrain around the area drawn where the view reaches "
                                        "past it",
                                        "game: terrain: done"}));
    for (const std::string& line : r.log) {
        EXPECT_EQ(line.rfind("game: terrain: heap ", 0), std::string::npos) << line;
        EXPECT_EQ(line.find("overworld areas read"), std::string::npos) << line;
    }
}

TEST(TerrainGame, WithoutOneOfTheGamesFunctionsTheFeatureStaysOff) {
    std::string why;
    if (skip_reason(&why)) GTEST_SKIP() << why;
    const BootRun r =
        terrain_run("terrain-partial", "VXN_EMBR_NEIGHBOUR_LOG=1", "terrain-partial", "60 0 4 92 92 -1\n");
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_EQ(count(r,
                    "embr: neighbours: the game's code is not where embr-native has it (4CEAF0): the view past the "
                    "area stays as the game has it"),
              1)
        << boot_log_text(r);
    for (const std::string& line : r.log) {
        EXPECT_EQ(line.rfind("embr: neighbours: the game's frame", 0), std::string::npos) << "nothing hooked";
        EXPECT_EQ(line.rfind("game: terrain: heap ", 0), std::string::npos) << line;
    }
}

TEST(TerrainGame, AfterAQuickLoadTheSlotsTheLoadedSceneHoldsAreKept) {
    std::string why;
    if (skip_reason(&why)) GTEST_SKIP() << why;
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool here (xdotool)";
    // Saved once FieldLight6, 8 and 9 are set up, loaded back at once; then
    // the hero walks into FieldLight9, which gives two of them back.
    const BootRun r = terrain_run(
        "terrain-load", "VXN_EMBR_NEIGHBOUR_LOG=1", "terrain",
        "60 0 4 64 64 -1\n60 0 4 92 64 -1\n400 0 4 92 92 -1\n400 0 8 110 128 -1\n",
        boot_sh_until("[ " + boot_sh_log_count("game: terrain: place ") + " -ge 3 ]") + " && " + save_then_load(),
        "game: terrain: step 2");
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    const size_t loaded = boot_find(r, "state: Loaded");
    const size_t next = boot_find(r, "game: terrain: step 3", loaded);
    ASSERT_LT(loaded, r.log.size()) << boot_log_text(r);
    ASSERT_LT(next, r.log.size()) << boot_log_text(r);
    // Before the save the corner's three neighbours were set up; after the
    // load none is forgotten (the loaded scene holds every model the loaded
    // block names) and the game is called for none until the hero walks on.
    int placed_before = 0;
    for (size_t i = 0; i < loaded; i++) placed_before += r.log[i].rfind("game: terrain: place ", 0) == 0;
    EXPECT_EQ(placed_before, 3) << boot_log_text(r);
    for (size_t i = loaded; i < next; i++) {
        EXPECT_EQ(r.log[i].find("forgotten after a state loaded"), std::string::npos) << r.log[i];
        EXPECT_NE(r.log[i].rfind("game: terrain: ", 0) == 0 && r.log[i].rfind("game: terrain: step", 0) != 0, true)
            << "no game call after the load: " << r.log[i];
    }
    // Then FieldLight6 and the hero's own FieldLight9 go as usual.
    EXPECT_EQ(count(r, "embr: neighbours: FieldLight6 unloaded (out of view)"), 1) << boot_log_text(r);
}

TEST(TerrainGame, AfterAQuickLoadSlotsWhoseModelsTheSceneLostAreForgotten) {
    std::string why;
    if (skip_reason(&why)) GTEST_SKIP() << why;
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool here (xdotool)";
    // FieldLight6, 8 and 9 set up; then the game empties its scene's model
    // list (as a reloaded scene would) and is saved so; the load finds the
    // three slots' models gone from the scene.
    const BootRun r = terrain_run("terrain-lost", "VXN_EMBR_NEIGHBOUR_LOG=1", "terrain",
                                  "30 0 4 64 64 -1\n120 0 4 92 92 -1\n1500 0 4 92 92 -1 1\n", save_then_load(),
                                  "game: terrain: scene emptied");
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    const size_t emptied = boot_find(r, "game: terrain: scene emptied");
    const size_t saved = boot_find(r, "state: Saved", emptied);
    ASSERT_LT(boot_find(r, "state: Loaded", saved), r.log.size()) << "emptied, saved, loaded in that order\n"
                                                                  << boot_log_text(r);
    int placed_before = 0;
    for (size_t i = 0; i < emptied; i++) placed_before += r.log[i].rfind("game: terrain: place ", 0) == 0;
    EXPECT_EQ(placed_before, 3) << boot_log_text(r);
    // Each forgotten (the load's own line may come after these: the program
    // says it once the game runs again), with no game call of a release at
    // any time and none before the three are forgotten.
    std::set<std::string> forgotten;
    size_t last_forgotten = 0;
    for (size_t i = saved; i < r.log.size(); i++)
        if (r.log[i].find(" forgotten after a state loaded (its model not in the scene)") != std::string::npos) {
            forgotten.insert(r.log[i]);
            last_forgotten = i;
        }
    EXPECT_EQ(forgotten.size(), 3u) << boot_log_text(r);
    for (const std::string& line : r.log) {
        EXPECT_NE(line.rfind("game: terrain: destroy ", 0), 0u) << line;
        EXPECT_NE(line.rfind("game: terrain: free ", 0), 0u) << line;
        EXPECT_EQ(line.find(" unloaded ("), std::string::npos) << line;
    }
    for (size_t i = saved; i < last_forgotten; i++)
        EXPECT_NE(r.log[i].rfind("game: terrain: ", 0), 0u)
            << "no game call before the slots are forgotten: " << r.log[i];
    // Then the three are set up afresh, still in view.
    int placed_after = 0;
    for (size_t i = last_forgotten; i < r.log.size(); i++)
        placed_after += r.log[i].rfind("game: terrain: place ", 0) == 0;
    EXPECT_EQ(placed_after, 3) << boot_log_text(r);
}

}  // namespace
