// The overworld area table over game files whose RomFS tdw-mkgame's writer
// made (courses, Yaz0-compressed area archives with their models, stage
// files), read through the RomFS with mods, a mod's romfs/ folder among
// them; and a bounded mutation run over damaged files.
#include "game/terrain/areas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bch_writer.h"
#include "byaml_writer.h"
#include "content/tests/romfs_fixture.h"
#include "game/formats/yaz0.h"
#include "limited.h"
#include "platform/system.h"
#include "sarc_writer.h"
#include "yaz0_encoder.h"

namespace {

// A BCH file whose model carries the name (the name's bytes end in a zero in
// its string section).
Bytes model_file(const std::string& name) {
    BchTestFile f;
    BchTestModel m;
    m.name = name;
    BchTestMesh mesh;
    mesh.attrs = {{0, 3, 3}};
    // A single triangle is all the geometry. The files made here differ in their name alone, so a
    // test that changes a name changes nothing else about the model.
    mesh.vertices = {{0, 0, 0}, {16, 0, 0}, {0, 0, 16}};
    BchTestSubMesh s;
    s.indices = {0, 1, 2};
    mesh.submeshes = {s};
    m.meshes = {mesh};
    f.models = {m};
    return bch_write(f).bytes;
}

// One overworld area as a test describes it. add_course turns it into up to three things: an
// element of the course's SET, an archive and a stage file. The flags at the end leave out or
// spoil one of these at a time.
struct Area {
    std::string name;
    // The position written as POS in the course file. The reader adds the translation in srt to
    // it, so a test can split a centre between the two files.
    f32 x = 0, y = 0, z = 0;
    std::vector<std::string> models;  // map actors of their own name
    std::vector<std::string> props;   // names in the archive's bytes, in files of another path
    std::string placed;               // the stage's object: "" for the first model
    // Three scales, three rotations, then the translation at indices 6 to 8. The default is a
    // plain placement that leaves the area at its course position.
    std::vector<f32> srt = {1, 1, 1, 0, 0, 0, 0, 0, 0};
    std::vector<ByamlNode> objects_before;  // stage objects before the placed one
    // Without archive or stage the file is not written at all. With sarc false the archive is
    // still written and still decompresses, but its content has a wrong first byte.
    bool archive = true, stage = true, sarc = true;
};

// The input of a whole fixture game. With a course flag off, none of that course's areas are
// written, even if its list is filled.
struct World {
    std::vector<Area> light, dark;
    bool light_course = true, dark_course = true;
    std::vector<ByamlNode> light_extra;  // more course elements
};

// Builds the stage file in an order that matters: objects_before, then the placed object, then a
// tree. The tree is scaled and rotated, so a reader that took the wrong object's placement would
// lose the area and fail the tests.
ByamlNode stage_of(const Area& a, const std::string& model, const std::vector<f32>& srt) {
    std::vector<ByamlNode> objs = a.objects_before;
    objs.push_back(byaml_dict({{"NME", byaml_str(model)}, {"SRT", byaml_floats(srt)}}));
    objs.push_back(byaml_dict({{"NME", byaml_str("obj_tree")}, {"SRT", byaml_floats({2, 2, 2, 0, 1, 0, 5, 0, 5})}}));
    return byaml_dict({{"Objs", byaml_list(objs)}, {"Version", byaml_i32(1)}});
}

Bytes archive_of(const Area& a) {
    // A filler file comes first, so the terrain model is not simply the archive's first entry.
    std::vector<SarcFile> files = {{"Layout/area.bin", Bytes(300, 0x33)}};
    for (const std::string& m : a.models) files.push_back({"World/MapActor/" + m + ".bch", model_file(m)});
    for (size_t i = 0; i < a.props.size(); i++)
        files.push_back({"World/MapActor/prop" + std::to_string(i) + ".bch", model_file(a.props[i])});
    Bytes sarc = sarc_write(files);
    // Done before the compression, so the Yaz0 layer stays whole and the reader gets as far as the
    // inner archive before it has to give up.
    if (!a.sarc) sarc[0] = 'Z';
    return yaz0_encode(sarc);
}

// Appends one course to out: the files of each area as its flags allow, then the course file,
// whose SET holds the areas in the given order followed by the extra elements.
void add_course(std::vector<MkgameRomfsFile>* out, const std::string& course, const std::vector<Area>& areas,
                const std::vector<ByamlNode>& extra) {
    std::vector<ByamlNode> set;
    for (const Area& a : areas) {
        set.push_back(byaml_dict({{"NME", byaml_str(a.name)}, {"POS", byaml_floats({a.x, a.y, a.z})}}));
        if (a.archive) out->push_back({"Archive/" + a.name + ".szs", archive_of(a)});
        // The stage names the area's first model unless the test chose another. The "none" branch
        // keeps models[0] from being read on an empty list.
        const std::string model = !a.placed.empty() ? a.placed : a.models.empty() ? "none" : a.models[0];
        if (a.stage) out->push_back({"World/Byaml/" + a.name + "_stage.byaml", byaml_write(stage_of(a, model, a.srt))});
    }
    set.insert(set.end(), extra.begin(), extra.end());
    out->push_back({"World/Byaml/" + course + "_course.byaml", byaml_write(byaml_dict({{"SET", byaml_list(set)}}))});
}

// The file that belongs to no area is written first in each world, so there is a known text to
// read back. A course with no areas still gets a course file, with an empty SET.
std::vector<MkgameRomfsFile> files_of(const World& w) {
    std::vector<MkgameRomfsFile> files = {{"World/Byaml/Other_stage.byaml", bytes_of("not an area")}};
    if (w.light_course) add_course(&files, "FieldLight", w.light, w.light_extra);
    if (w.dark_course) add_course(&files, "FieldDark", w.dark, {});
    return files;
}

// The usual area: one model, height 0, a plain placement and all its files. Tests change the
// returned copy where they need something else.
Area area(const std::string& name, f32 x, f32 z, const std::string& model) {
    Area a;
    a.name = name;
    a.x = x;
    a.z = z;
    a.models = {model};
    return a;
}

// A copy of what one read left behind, so the checks need neither the lock nor the globals.
struct Reading {
    std::vector<NeighbourArea> table;
    std::string err;
    i32 state = 0;
};

// The reader's one pass over the game file's RomFS (or the RomFS with mods,
// when built), its lines and what it published.
Reading read_published(bool log) {
    // Set or cleared on each call, so a value from the surrounding environment cannot change which
    // lines the tests see.
    if (log)
        plat::env_set("VXN_EMBR_NEIGHBOUR_LOG", "1");
    else
        plat::env_unset("VXN_EMBR_NEIGHBOUR_LOG");
    // Puts the reader back to its start, since some tests read twice in one process and must not
    // see the earlier table.
    embr_neighbours_areas_reset_for_test();
    Reading r;
    testing::internal::CaptureStderr();
    embr_neighbours_read_areas();
    r.err = testing::internal::GetCapturedStderr();
    // The table is shared with the reader, so it is copied under its lock. The lock is held until
    // the function returns.
    std::lock_guard<std::mutex> hold(embr_neighbours_areas_lock);
    r.table = embr_neighbours_areas;
    r.state = embr_neighbours_reader_state.load();
    plat::env_unset("VXN_EMBR_NEIGHBOUR_LOG");
    return r;
}

// A fixture game made current for one test's scope. f is declared before g because g is built from
// the folder f, and members are initialised in the order of their declaration.
struct Game {
    ModsFolder f;
    FixtureGame g;
    Game(const std::string& name, const World& w) : f("areas-" + name), g(fixture_game(f, files_of(w))) {
        // Mods left active by an earlier test would otherwise lie over this game's files.
        romfs_mods_uninstall();
        fixture_current(g);
    }
    // Undoes the global state in full, so that the next Game, or a read with no game at all,
    // starts without these files, mods or table.
    ~Game() {
        romfs_mods_uninstall();
        fixture_no_current();
        embr_neighbours_areas_reset_for_test();
    }
};

std::vector<std::string> names_of(const std::vector<NeighbourArea>& t) {
    std::vector<std::string> n;
    for (const NeighbourArea& a : t) n.push_back(a.name);
    return n;
}

// The pointer leads into r.table, so it is valid only while that Reading lives and is not assigned
// again.
const NeighbourArea* find(const Reading& r, const std::string& name) {
    for (const NeighbourArea& a : r.table)
        if (a.name == name) return &a;
    return nullptr;
}

TEST(NeighbourAreas, ATableOfBothCoursesIsPublished) {
    World w;
    // Given out of order on purpose: 3 before 1 here, and 31 before 2 in the other course, so the
    // order expected below has to come from sorting.
    w.light = {area("FieldLight3", 100, -200, "fld_o_03"), area("FieldLight1", 0, 0, "fld_o_01")};
    // The translation is 16, 99, -8. With the course's 100, -200 the centre is 100 + 16 = 116 and
    // -200 - 8 = -208; the 99 is the height and must not get into either.
    w.light[0].srt = {1, 1, 1, 0, 0, 0, 16, 99, -8};
    w.dark = {area("FieldDark31", -64, 64, "fld_u_1F"), area("FieldDark2", 32, 16, "fld_u_aa")};
    Game game("both", w);
    const Reading r = read_published(false);
    EXPECT_EQ(r.state, embr_neighbours_reader_published);
    EXPECT_EQ(r.err, "embr: neighbours: 4 overworld areas read from the game's files\n");
    // By course, then scene.
    EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"FieldLight1", "FieldLight3", "FieldDark2", "FieldDark31"}));
    const NeighbourArea* a = find(r, "FieldLight3");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->course, 0);
    // A scene is the number in the name less one, so FieldLight3 is scene 2 and FieldDark31 is
    // scene 30.
    EXPECT_EQ(a->scene, 2);
    EXPECT_EQ(a->cx, 116.0f);  // the course's position plus the stage's translation
    EXPECT_EQ(a->cz, -208.0f);
    EXPECT_EQ(a->hx, 16.0f);
    EXPECT_EQ(a->hz, 16.0f);
    EXPECT_EQ(a->model, "fld_o_03");
    const NeighbourArea* d = find(r, "FieldDark31");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->course, 1);
    EXPECT_EQ(d->scene, 30);
    EXPECT_EQ(d->model, "fld_u_1F");
    EXPECT_EQ(d->hx, 32.0f);
    EXPECT_EQ(d->hz, 32.0f);
}

TEST(NeighbourAreas, TheNumberAfterTheCourseName) {
    World w;
    // Each name with the scene it should give, or -1 for no area. The number may follow a blank or
    // a plus, ends at the first other character (12b is 12, scene 11) and is decimal despite a
    // leading zero (09 is scene 8). Zero and negative numbers give no area.
    const std::vector<std::pair<std::string, int>> names = {
        {"FieldLight0", -1}, {"FieldLightX", -1}, {"FieldLight", -1},    {"FieldLight-3", -1},
        {"FieldLight 7", 6}, {"FieldLight+8", 7}, {"FieldLight12b", 11}, {"FieldLight09", 8},
        {"Fieldlight5", -1}, {"FieldDark4", -1},  // another course's name in this one
    };
    int n = 0;
    for (const auto& [name, scene] : names) {
        char model[16];
        // Each area gets a model of its own, as two areas of a course that share one would both be
        // left out and hide what the name did.
        std::snprintf(model, sizeof model, "fld_o_%02x", n++);
        w.light.push_back(area(name, 32.0f * n, 0, model));
    }
    Game game("numbers", w);
    const Reading r = read_published(false);
    for (const auto& [name, scene] : names) {
        const NeighbourArea* a = find(r, name);
        if (scene < 0) {
            EXPECT_EQ(a, nullptr) << name;
        } else {
            ASSERT_NE(a, nullptr) << name;
            EXPECT_EQ(a->scene, scene) << name;
        }
    }
    // Four names in the list have a scene: " 7", "+8", "12b" and "09". The count shows that
    // nothing else came in under a changed name.
    EXPECT_EQ(r.table.size(), 4u);
}

TEST(NeighbourAreas, OneTerrainModelOfTheArchiveIsKept) {
    World w;
    Area two = area("FieldLight5", 0, 0, "fld_o_1a");
    two.models.push_back("fld_o_1b");  // both present as map actors
    Area prop = area("FieldLight6", 32, 0, "fld_o_2a");
    prop.props = {"fld_o_2b", "fld_o_2a"};  // named, but no World/MapActor/fld_o_2b.bch
    Area none = area("FieldLight7", 64, 0, "obj_rock");
    Area wrong_letter = area("FieldLight8", 96, 0, "fld_u_08");  // the other course's letter
    Area digits = area("FieldLight9", 128, 0, "fld_o_9g");       // not two hexadecimal digits
    Area upper = area("FieldLight10", 160, 0, "fld_o_AB");
    w.light = {two, prop, none, wrong_letter, digits, upper};
    Game game("models", w);
    Reading r = read_published(true);
    // The order is by number and not by text: FieldLight10 would sort before FieldLight6 as a
    // string, but its scene 9 comes after scene 5.
    EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"FieldLight6", "FieldLight10"}));
    ASSERT_NE(find(r, "FieldLight6"), nullptr);
    EXPECT_EQ(find(r, "FieldLight6")->model, "fld_o_2a");  // named twice, counted once
    ASSERT_NE(find(r, "FieldLight10"), nullptr);
    EXPECT_EQ(find(r, "FieldLight10")->model, "fld_o_AB");
    EXPECT_EQ(r.err,
              "embr: neighbours: FieldLight5: 2 terrain models, left out\n"
              "embr: neighbours: FieldLight7: 0 terrain models, left out\n"
              "embr: neighbours: FieldLight8: 0 terrain models, left out\n"
              "embr: neighbours: FieldLight9: 0 terrain models, left out\n"
              "embr: neighbours: 2 overworld areas read from the game's files\n");
    // Without the log switch the areas left out say nothing.
    r = read_published(false);
    EXPECT_EQ(r.err, "embr: neighbours: 2 overworld areas read from the game's files\n");
}

TEST(NeighbourAreas, OnlyAModelPlacedPlainlyCounts) {
    struct Case {
        const char* name;
        std::vector<f32> srt;
        bool plain;
    };
    // The scale cases bound the tolerance: 0.0005 off passes and 0.0015 off does not. For
    // rotations 0.0009 passes and 0.002 does not. A NaN must fail as well, which a test written as
    // "too far off" would miss, since comparisons with NaN are false.
    const Case cases[] = {
        {"FieldLight1", {1.0005f, 0.9995f, 1, 0, 0, 0, 0, 0, 0}, true},
        {"FieldLight2", {1, 1, 1, 0, 0.002f, 0, 0, 0, 0}, false},
        {"FieldLight3", {1, 1, 1.0015f, 0, 0, 0, 0, 0, 0}, false},
        {"FieldLight4", {1, 1, 1, -0.0009f, 0, 0.0009f, 0, 0, 0}, true},
        {"FieldLight5", {1, 1, 1, 0, 0, 0, 0, 0}, false},  // eight numbers
        {"FieldLight6", {1, 1, 1, 0, 0, std::nanf(""), 0, 0, 0}, false},
        {"FieldLight7", {-1, 1, 1, 0, 0, 0, 0, 0, 0}, false},
    };
    World w;
    int n = 0;
    for (const Case& c : cases) {
        // The names run from fld_o_10 to fld_o_16. They are counted in decimal, but the digits are
        // hexadecimal ones too, so the model name is not what rejects an area.
        Area a = area(c.name, 32.0f * n, 0, "fld_o_" + std::to_string(10 + n));
        n++;
        a.srt = c.srt;
        w.light.push_back(a);
    }
    Game game("plain", w);
    const Reading r = read_published(true);
    std::string left_out;
    n = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(find(r, c.name) != nullptr, c.plain) << c.name;
        // Only the rejected cases add a line, in the order of the list, with the model name
        // rebuilt from the same running number as above.
        if (!c.plain)
            left_out += "embr: neighbours: " + std::string(c.name) + ": fld_o_" + std::to_string(10 + n) +
                        " not placed plainly, left out\n";
        n++;
    }
    EXPECT_EQ(r.err, left_out + "embr: neighbours: 2 overworld areas read from the game's files\n");
}

TEST(NeighbourAreas, TheFirstObjectOfTheModelWithAPlacementDecides) {
    World w;
    // An object of the model without SRT, then one of another model, then
    // the deciding one (plain); a later rotated one of the model is not read.
    Area first = area("FieldLight1", 0, 0, "fld_o_01");
    // The object of another model has just three numbers in SRT and the last element is no
    // dictionary. Neither may end the search before the placed object is reached.
    first.objects_before = {byaml_dict({{"NME", byaml_str("fld_o_01")}, {"Other", byaml_i32(1)}}),
                            byaml_dict({{"NME", byaml_str("fld_o_99")}, {"SRT", byaml_floats({9, 9, 9})}}),
                            byaml_i32(4)};
    // The deciding object is rotated; a plain one after it does not help.
    Area rotated = area("FieldLight2", 32, 0, "fld_o_02");
    rotated.objects_before = {
        byaml_dict({{"NME", byaml_str("fld_o_02")}, {"SRT", byaml_floats({1, 1, 1, 0, 0.5f, 0, 0, 0, 0})}})};
    // An NME that is no string is no match.
    Area number = area("FieldLight3", 64, 0, "fld_o_03");
    number.objects_before = {byaml_dict({{"NME", byaml_i32(3)}, {"SRT", byaml_floats({1, 1, 1})}})};
    // No stage file, or one without Objs.
    Area no_stage = area("FieldLight4", 96, 0, "fld_o_04");
    no_stage.stage = false;
    Area other_model = area("FieldLight5", 128, 0, "fld_o_05");
    // The stage file is there, but its objects are fld_o_55 and obj_tree. None has the name of the
    // archive's model fld_o_05, so there is no placement to go by.
    other_model.placed = "fld_o_55";
    w.light = {first, rotated, number, no_stage, other_model};
    Game game("deciding", w);
    const Reading r = read_published(false);
    EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"FieldLight1", "FieldLight3"}));
}

TEST(NeighbourAreas, HalfSizesFromTheRoundedCentre) {
    struct Case {
        f32 x, tx;
        f32 half;
    };
    // The centre is rounded first; a multiple of 32 then gives 32 and an odd multiple of 16 gives
    // 16. So 40 + 8 = 48 gives 16, 47.6 becomes 48 and gives 16, -32.4 becomes -32 and gives 32,
    // and 31.5 becomes 32 and gives 32.
    const Case cases[] = {{40, 8, 16},    {64, 0, 32},     {47.6f, 0, 16},  {-32.4f, 0, 32}, {0, 0, 32},
                          {31.5f, 0, 32}, {-31.5f, 0, 32}, {96.49f, 0, 32}, {16, 0, 16},     {-48, 0, 16}};
    World w;
    int n = 0;
    for (const Case& c : cases) {
        Area a = area("FieldLight" + std::to_string(n + 1), c.x, c.x, "fld_o_" + std::to_string(20 + n));
        a.srt = {1, 1, 1, 0, 0, 0, c.tx, 0, c.tx};
        w.light.push_back(a);
        n++;
    }
    Game game("halves", w);
    const Reading r = read_published(false);
    // An assertion that stops the test, because the loop below indexes the table by case.
    ASSERT_EQ(r.table.size(), std::size(cases));
    n = 0;
    for (const Case& c : cases) {
        // The areas are numbered from 1 in case order and the table is sorted by scene, so entry n
        // belongs to case n, FieldLight10 included.
        const NeighbourArea& a = r.table[size_t(n++)];
        EXPECT_EQ(a.cx, c.x + c.tx) << a.name;
        EXPECT_EQ(a.hx, c.half) << a.name << " at " << a.cx;
        EXPECT_EQ(a.hz, c.half) << a.name << " at " << a.cz;
    }
}

TEST(NeighbourAreas, AModelTwoAreasOfACourseNameLeavesBothOut) {
    World w;
    // The first two share a model, so neither can be told to be its owner and both go. The third
    // shows that the rest of the course stays.
    w.light = {area("FieldLight1", 0, 0, "fld_o_01"), area("FieldLight2", 32, 0, "fld_o_01"),
               area("FieldLight3", 64, 0, "fld_o_03")};
    // Both dark areas lie at the same position. That is no reason to leave one out; only a shared
    // model is.
    w.dark = {area("FieldDark1", 0, 0, "fld_u_01"), area("FieldDark3", 0, 0, "fld_u_03")};
    Game game("twice", w);
    const Reading r = read_published(false);
    EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"FieldLight3", "FieldDark1", "FieldDark3"}));
}

TEST(NeighbourAreas, AMissingCourseFileIsSaidAndTheOtherIsRead) {
    World w;
    w.light = {area("FieldLight1", 0, 0, "fld_o_01")};
    w.dark_course = false;
    {
        // The block ends this game before the next is made. Its destructor clears the current
        // game, which would otherwise take away the second one.
        Game game("no-dark", w);
        const Reading r = read_published(false);
        EXPECT_EQ(r.err,
                  "embr: neighbours: no FieldDark_course.byaml\n"
                  "embr: neighbours: 1 overworld areas read from the game's files\n");
        EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"FieldLight1"}));
    }
    w.dark_course = true;
    // The light areas stay in the world from above but are not written, so the table below must
    // hold the dark area alone.
    w.light_course = false;
    w.dark = {area("FieldDark1", 0, 0, "fld_u_01")};
    {
        Game game("no-light", w);
        const Reading r = read_published(false);
        EXPECT_EQ(r.err,
                  "embr: neighbours: no FieldLight_course.byaml\n"
                  "embr: neighbours: 1 overworld areas read from the game's files\n");
        EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"FieldDark1"}));
    }
    // No game at all: both said, an empty table published all the same.
    fixture_no_current();
    const Reading r = read_published(false);
    EXPECT_EQ(r.err,
              "embr: neighbours: no FieldLight_course.byaml\nembr: neighbours: no FieldDark_course.byaml\n"
              "embr: neighbours: 0 overworld areas read from the game's files\n");
    EXPECT_TRUE(r.table.empty());
    EXPECT_EQ(r.state, embr_neighbours_reader_published);
}

TEST(NeighbourAreas, BrokenCourseElementsArePassedOver) {
    World w;
    w.light = {area("FieldLight1", 0, 0, "fld_o_01")};
    Area no_archive = area("FieldLight2", 32, 0, "fld_o_02");
    no_archive.archive = false;
    Area not_sarc = area("FieldLight3", 64, 0, "fld_o_03");
    // This archive decompresses but is no SARC, while the one before it does not exist. Both areas
    // have a good course element and stage file, so the archive alone decides.
    not_sarc.sarc = false;
    w.light.push_back(no_archive);
    w.light.push_back(not_sarc);
    w.light_extra = {
        byaml_i32(7),                                                                    // no dictionary
        byaml_dict({{"NME", byaml_str("FieldLight4")}}),                                 // no POS
        byaml_dict({{"NME", byaml_str("FieldLight5")}, {"POS", byaml_f32(1)}}),          // POS no array
        byaml_dict({{"NME", byaml_str("FieldLight6")}, {"POS", byaml_floats({1, 2})}}),  // two numbers
        byaml_dict({{"NME", byaml_i32(6)}, {"POS", byaml_floats({1, 2, 3})}}),           // NME no string
        byaml_dict({{"NME", byaml_raw(0xA0, 999)}, {"POS", byaml_floats({1, 2, 3})}}),   // no such string
    };
    Game game("broken", w);
    // Read with the log switch on, so the single line expected below proves that these elements
    // are passed over without a message even then.
    const Reading r = read_published(true);
    EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"FieldLight1"}));
    EXPECT_EQ(r.err, "embr: neighbours: 1 overworld areas read from the game's files\n");  // silently
}

TEST(NeighbourAreas, AModsStageFileThatRotatesTheModelRemovesTheArea) {
    World w;
    w.light = {area("FieldLight1", 0, 0, "fld_o_01"), area("FieldLight2", 32, 0, "fld_o_02")};
    Game game("mod", w);
    // Read once without the mod, so the area missing later can be put down to the mod's file and
    // not to the fixture.
    EXPECT_EQ(read_published(false).table.size(), 2u);
    Area rotated = w.light[1];
    rotated.srt = {1, 1, 1, 0, 0.25f, 0, 0, 0, 0};
    // Below the mod's romfs folder the path is the same as in the game, and that is how the file
    // takes the place of the game's own.
    game.f.bytes("user/mods/game/Turned/romfs/World/Byaml/FieldLight2_stage.byaml",
                 byaml_write(stage_of(rotated, "fld_o_02", rotated.srt)));
    // Stops the test on failure, as the second read would otherwise go over the game's own files
    // and say nothing about mods.
    ASSERT_EQ(build_with_mods(game.g), 0);
    ASSERT_TRUE(romfs_mods_active());
    const Reading r = read_published(true);
    EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"FieldLight1"}));
    EXPECT_EQ(r.err,
              "embr: neighbours: FieldLight2: fld_o_02 not placed plainly, left out\n"
              "embr: neighbours: 1 overworld areas read from the game's files\n");
}

TEST(NeighbourAreas, RomfsFilesAsVectors) {
    World w;
    Game game("vector", w);
    EXPECT_EQ(romfs_read_vector("World/Byaml/Other_stage.byaml"), bytes_of("not an area"));
    EXPECT_TRUE(romfs_read_vector("World/Byaml/None.byaml").empty());
    // Paths have no leading slash; with one the file is not found, and the result is as empty as
    // for a missing file.
    EXPECT_TRUE(romfs_read_vector("/World/Byaml/Other_stage.byaml").empty());
    EXPECT_FALSE(romfs_read_vector("World/Byaml/FieldLight_course.byaml").empty());
}

// ---- Damaged files

Bytes mutate(const Bytes& in, std::mt19937& rng) {
    Bytes b = in;
    // One to six edits. A cut can leave the file empty, and the loop then ends, because the
    // remainder by a size of 0 below would be undefined.
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits && !b.empty(); e++) {
        const size_t at = rng() % b.size();
        switch (rng() % 5) {
        case 0: b[at] = u8(rng()); break;
        case 1: b[at] ^= u8(1u << (rng() % 8)); break;
        case 2: {
            // Half of the values lie between 0 and 15 past the file's size, where they pass for
            // offsets or counts that are nearly right; the others can be anything.
            const u32 v = rng() % 2 ? u32(rng() % (b.size() + 16)) : u32(rng());
            // Writes the value little-endian at the multiple of four at or below the chosen place,
            // so 7 changes bytes 4 to 7, and stops at the end of a file whose size is no multiple
            // of four.
            for (size_t i = 0; i < 4 && (at & ~size_t(3)) + i < b.size(); i++)
                b[(at & ~size_t(3)) + i] = u8(v >> (8 * i));
            break;
        }
        // Cuts the file to its first at bytes, so 0 leaves nothing.
        case 3: b.resize(at); break;
        // Puts in a character of the model names or a zero. The 23 choices are the 22 visible
        // characters and the written zero, so an edit can turn one name into another or end it
        // early.
        default: b[at] = u8("fld_ou0123456789abcdef\0"[rng() % 23]); break;
        }
    }
    return b;
}

// Files in memory in place of the RomFS. The read function gets the object through the untyped
// pointer and returns no bytes for an unknown path, as romfs_read_vector does for a missing file.
struct Files {
    std::map<std::string, Bytes> files;
    static Bytes read(const std::string& path, void* c) {
        const auto& f = static_cast<Files*>(c)->files;
        auto it = f.find(path);
        return it == f.end() ? Bytes() : it->second;
    }
};

TEST(NeighbourAreasMutation, DamagedFilesGiveATableOfWellFormedAreas) {
    TDW_RUN_LIMITED(1024, 240);
    World w;
    for (int i = 1; i <= 6; i++) {
        char light[16], dark[16];
        std::snprintf(light, sizeof light, "fld_o_%02x", i);
        std::snprintf(dark, sizeof dark, "fld_u_%02x", i);
        w.light.push_back(area("FieldLight" + std::to_string(i), 32.0f * i, 16, light));
        w.dark.push_back(area("FieldDark" + std::to_string(i), -32.0f * i, 48, dark));
    }
    // The third light area's archive also holds a second terrain name without a file of that name,
    // so damage has another candidate to work on.
    w.light[2].props = {"fld_o_0f"};
    Files clean;
    for (const MkgameRomfsFile& f : files_of(w)) clean.files[f.path] = f.data;
    std::vector<std::string> paths;
    for (const auto& [p, b] : clean.files) paths.push_back(p);
    // A fixed seed gives the same rounds on each run, so the round number in a failure message is
    // enough to find the damage again.
    std::mt19937 rng(117);
    testing::internal::CaptureStderr();
    const size_t whole = embr_neighbours_collect_areas(Files::read, &clean).size();
    size_t most = 0;
    for (int round = 0; round < 600; round++) {
        // Each round starts from the whole files, so damage does not add up over the rounds.
        Files damaged = clean;
        // The limit is drawn again before each pass, but it is at least 1 and at most 3, so one to
        // three edits are made to files, perhaps twice to the same one.
        for (int k = 0; k < 1 + int(rng() % 3); k++) {
            Bytes& b = damaged.files[paths[rng() % paths.size()]];
            // Damage to compressed bytes tends to stop at the decompressor. Half of the draws that
            // hit an archive therefore change its content and compress it again, to reach the code
            // behind. The first bytes are checked because an earlier pass may have spoiled the
            // file.
            if (rng() % 2 && b.size() > 4 && b[0] == 'Y' && b[1] == 'a') {
                b = yaz0_encode(mutate(yaz0_decompress(b), rng));  // an archive damaged inside
            } else {
                b = mutate(b, rng);
            }
        }
        const std::vector<NeighbourArea> t = embr_neighbours_collect_areas(Files::read, &damaged);
        most = std::max(most, t.size());
        std::set<std::pair<i32, std::string>> models;
        for (size_t i = 0; i < t.size(); i++) {
            const NeighbourArea& a = t[i];
            const std::string course = a.course == 0 ? "FieldLight" : "FieldDark";
            ASSERT_TRUE(a.course == 0 || a.course == 1) << round;
            ASSERT_EQ(a.name.compare(0, course.size(), course), 0) << round << " " << a.name;
            ASSERT_GE(a.scene, 0) << round;
            // Eight characters are the six of the course's prefix and two digits.
            ASSERT_EQ(a.model.size(), 8u) << round;
            ASSERT_EQ(a.model.compare(0, 6, a.course == 0 ? "fld_o_" : "fld_u_"), 0) << round << " " << a.model;
            ASSERT_TRUE(a.hx == 16 || a.hx == 32) << round;
            ASSERT_TRUE(a.hz == 16 || a.hz == 32) << round;
            // The insertion fails for a pair already in the set, so this checks that no model
            // appears twice within a course.
            ASSERT_TRUE(models.insert({a.course, a.model}).second) << round << " " << a.model;
            if (i) {
                // Equal scenes are allowed: an edit can turn FieldLight1 into FieldLight2, and
                // both areas may then stay if their models differ.
                ASSERT_LE(std::make_pair(t[i - 1].course, t[i - 1].scene), std::make_pair(a.course, a.scene));
            }
        }
    }
    // Ends the capture begun before the first collection and drops the text, as damaged files may
    // log anything here.
    testing::internal::GetCapturedStderr();
    // Six areas in each of the two courses. This shows that the whole files were good, so the
    // rounds did not merely check empty tables from the start.
    EXPECT_EQ(whole, 12u);
    EXPECT_LE(most, whole + 2);  // a damaged name may still make an area of its own
}

}  // namespace
