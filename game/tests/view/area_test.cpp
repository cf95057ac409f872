/*
 * Feeds stage file paths, scene records in guest memory and touch-screen keys to the area code and
 * checks its log line, the opening cutscene's flag, the presence texts and the phase. The answers
 * rest on state kept between calls, so the rows and steps of a test depend on their order. Key
 * sets go in through the classify and step calls, records through put_scene, and texts() reads
 * back the result.
 */
#include "game/view/area.h"

#include <gtest/gtest.h>

#include "state/state.h"
#include "view_fixture.h"

namespace {

using AreaTest = ViewTest;

// Called for its effect on the remembered area as much as for its line; a path that says nothing
// gives an empty string. gtest allows one stderr capture at a time, so don't call it inside
// another.
std::string note(const char* path) {
    testing::internal::CaptureStderr();
    embr_area_note_file(path);
    return testing::internal::GetCapturedStderr();
}

struct Texts {
    std::string details, state;
};

// The buffers stay 64 bytes whatever sizes are passed on, so neither size may be above 64. The '#'
// filling has no terminator, which is why a buffer given with size 0 is not read as a string and a
// fixed word is returned for it.
Texts texts(size_t details_size = 64, size_t state_size = 64) {
    char details[64], state[64];
    std::memset(details, '#', sizeof details);
    std::memset(state, '#', sizeof state);
    embr_presence_texts(details, details_size, state, state_size);
    return {details_size ? details : "(untouched)", state_size ? state : "(untouched)"};
}

// All rows share one remembered area. The second row is silent because it names the first one's
// stage, and the wrong paths to FieldDark_01 are not remembered, or the right one would be silent
// too. FieldLight_17 speaks again at the end because other areas came between.
TEST_F(AreaTest, EachNewStageFileNamesItsAreaOnce) {
    struct Case {
        const char* path;
        const char* line;  // "" when nothing is said
    } cases[] = {
        {"/World/Byaml/FieldLight_17_stage.byaml", "[state] area: FieldLight_17 (Dawnmere)\n"},
        {"World/Byaml/FieldLight_17_stage.byaml", ""},
        {"World/Byaml/_stage.byaml", ""},
        {"World/Byaml/FieldLight_course.byaml", ""},
        {"World/Model/FieldDark_01_stage.byaml", ""},
        {"//World/Byaml/FieldDark_01_stage.byaml", ""},
        {nullptr, ""},
        {"World/Byaml/FieldDark_01_stage.byaml", "[state] area: FieldDark_01 (Duskmere)\n"},
        {"World/Byaml/DungeonDark_1_stage.byaml", "[state] area: DungeonDark_1 (Gloam Keep)\n"},
        {"World/Byaml/Demo12_stage.byaml", "[state] area: Demo12 (a cutscene)\n"},
        {"World/Byaml/EnemyAttackS_3_stage.byaml", "[state] area: EnemyAttackS_3 (Perilous Tower (Beginner))\n"},
        {"World/Byaml/EnemyAttack_stage.byaml", "[state] area: EnemyAttack (an area)\n"},
        {"World/Byaml/Dungeon_stage.byaml", "[state] area: Dungeon (an area)\n"},
        {"World/Byaml/FieldLight_17_stage.byaml", "[state] area: FieldLight_17 (Dawnmere)\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(note(c.path), c.line) << (c.path ? c.path : "(null)");
}

TEST_F(AreaTest, TheFirstMatchingRowNamesTheArea) {
    // Every row's key names its own area, in the table's order: a key that
    // begins with an earlier one would be found as the earlier.
    const struct {
        const char* stem;
        const char* name;
    } rows[] = {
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
    for (const auto& r : rows) {
        // The 9 follows the key directly, so a match needs no underscore: DungeonDark gives
        // DungeonDark9_stage.byaml and the line's "DungeonDark9 (Gloam Keep)".
        const std::string path = std::string("World/Byaml/") + r.stem + "9_stage.byaml";
        EXPECT_EQ(note(path.c_str()), std::string("[state] area: ") + r.stem + "9 (" + r.name + ")\n");
    }
}

TEST_F(AreaTest, TheOpeningCutsceneIsDemoOneAlone) {
    note("World/Byaml/Demo1_stage.byaml");
    EXPECT_TRUE(embr_opening_cutscene());
    note("World/Byaml/Demo1_stage.byaml");
    EXPECT_TRUE(embr_opening_cutscene()) << "read again";
    // Demo12 begins with Demo1, so comparing only the beginning would take it for the opening.
    note("World/Byaml/Demo12_stage.byaml");
    EXPECT_FALSE(embr_opening_cutscene());
    note("World/Byaml/Demo1_stage.byaml");
    note("World/Byaml/FieldLight_course.byaml");
    EXPECT_TRUE(embr_opening_cutscene()) << "a file that is no stage file changes nothing";
}

TEST_F(AreaTest, ThePresenceTextsOfTheSceneRecord) {
    struct Case {
        const char* name;
        int kind;  // -1: no record
        i32 scene;
        Texts want;
    } cases[] = {
        {"no record", -1, 0, {"Playing", ""}},
        {"the tower, no place row", 24, 5, {"In the Perilous Tower", "Beginner"}},
        {"the tower's second level", 25, 1, {"In the Perilous Tower", "Intermediate"}},
        {"the tower's third", 26, 1, {"In the Perilous Tower", "Advanced"}},
        {"near a place", 0, 27, {"Exploring Dawnmere", "Near Tavian's house"}},
        {"the other field", 1, 35, {"Exploring Duskmere", "Near Shell Crag"}},
        {"the field, no place row", 1, 2, {"Exploring Duskmere", ""}},
        {"a kind without a text", 6, 27, {"Playing", ""}},
        {"the throne room", 21, 0, {"In the Throne Room", ""}},
        {"a kind past the table", 27, 1, {"Playing", ""}},
        {"a kind far past", 255, 1, {"Playing", ""}},
    };
    // Out of the title into a file.
    set_keys({0x11111111});
    // A state moves the phase only once it has held, so each key set is stepped twice, a second
    // apart. The first pair leads from the title to the file select, the second into play.
    embr_state_line_step(embr_state_classify(), 1.0);
    testing::internal::CaptureStderr();
    embr_state_line_step(embr_state_classify(), 2.0);
    set_keys({embr_key_play});
    embr_state_line_step(embr_state_classify(), 3.0);
    embr_state_line_step(embr_state_classify(), 4.0);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(embr_presence_phase(), embr_phase_playing);
    for (const Case& c : cases) {
        // The record holds the scene number less one, so scene 27 is put as 26. The row without a
        // record has to come first, because a record once put stays for the rows after it.
        if (c.kind >= 0) put_scene(u8(c.kind), c.scene - 1);
        const Texts t = texts();
        EXPECT_EQ(t.details, c.want.details) << c.name;
        EXPECT_EQ(t.state, c.want.state) << c.name;
    }
    // Cut to the buffers.
    put_scene(6, 0);
    EXPECT_EQ(texts(5).details, "Play");
    const Texts none = texts(0, 0);
    EXPECT_EQ(none.details, "(untouched)");
    put_scene(0, 26);
    // Nine bytes hold eight characters of "Near Tavian's house" and the terminator.
    EXPECT_EQ(texts(64, 9).state, "Near Tav");
}

TEST_F(AreaTest, TheSceneRecordIsReadOnlyWhereItIsMapped) {
    // 99 is neither expected value, so the 3 and 11 below must come from the read.
    u8 kind = 99;
    i32 scene = 99;
    EXPECT_EQ(embr_scene_read(&kind, &scene), 0) << "nothing mapped";
    put_scene(3, 10);
    ASSERT_EQ(embr_scene_read(&kind, &scene), 1);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(scene, 11);
    // A record in the first megabyte is no record.
    map_guest(0x000F0000, 0x1000);
    // The page is mapped, so it is the address itself, below 0x00100000, that gets the record
    // refused.
    put_guest32(0x709DF8, 0x000F0000);
    EXPECT_EQ(embr_scene_read(&kind, &scene), 0);
    // A record whose 32 bytes run past the mapped memory.
    kernel_memory_set_regions(nullptr, 0);
    map_guest(0x709000, 0x1000);
    map_guest(0x08300000, 0x1000);
    // The page ends at 0x08301000. From 0x08300FF0 the 32 bytes would end 16 past it; from
    // 0x08300FE0 they end exactly there, and the read succeeds.
    put_guest32(0x709DF8, 0x08300FF0);
    EXPECT_EQ(embr_scene_read(&kind, &scene), 0);
    put_guest32(0x709DF8, 0x08300FE0);
    EXPECT_EQ(embr_scene_read(&kind, &scene), 1);
    // The pointer itself not mapped.
    kernel_memory_set_regions(nullptr, 0);
    map_guest(0x08300000, 0x1000);
    EXPECT_EQ(embr_scene_read(&kind, &scene), 0);
}

TEST_F(AreaTest, ThePhaseFollowsTheHeldStateTheFileSelectAndQuickLoads) {
    std::string log;
    f64 t = 1.0;
    // Shows a key set long enough to count: the first step brings the new state in, the second
    // finds it unchanged 0.6 s later. The time only grows from call to call.
    auto hold = [&](std::vector<u32> keys) {
        embr_state_set_frame_keys(keys.data(), int(keys.size()), false);
        testing::internal::CaptureStderr();
        embr_state_line_step(embr_state_classify(), t += 0.1);
        embr_state_line_step(embr_state_classify(), t += 0.6);
        log += testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(texts().details, "On the title screen");
    EXPECT_EQ(texts().state, "");
    hold({0x7a9729cc});
    EXPECT_EQ(embr_presence_phase(), embr_phase_title);
    hold({0x11111111});
    EXPECT_EQ(texts().details, "Choosing a file");
    EXPECT_EQ(texts().state, "");
    note("World/Byaml/FieldLight_17_stage.byaml");
    EXPECT_EQ(embr_presence_phase(), embr_phase_playing) << "a stage file leaves the file select";
    // The same key meant the file select above. After a stage file it is a menu in play, so the
    // phase depends on where it came from as well as on the keys.
    hold({0x11111111});
    EXPECT_EQ(embr_presence_phase(), embr_phase_playing) << "a menu in play";
    hold({});
    EXPECT_EQ(embr_presence_phase(), embr_phase_playing) << "nothing on the touch screen";
    hold({0x41fec81d});
    EXPECT_EQ(embr_presence_phase(), embr_phase_title) << "the story's paintings";
    note("World/Byaml/FieldLight_18_stage.byaml");
    EXPECT_EQ(embr_presence_phase(), embr_phase_title) << "a stage file on the title screen";
    hold({0x823d81bf});
    EXPECT_EQ(embr_presence_phase(), embr_phase_playing) << "a minigame";
    hold({0x7a9729cc});
    ASSERT_EQ(embr_presence_phase(), embr_phase_title);
    // A quick load from the title: playing at the next held state.
    state_load_count_add();
    // An empty key set alone leaves the phase as it was, but with a load newly counted it moves
    // the title on to playing. The next title and empty set show that one load is not used twice.
    hold({});
    EXPECT_EQ(embr_presence_phase(), embr_phase_playing);
    hold({0x7a9729cc});
    hold({});
    EXPECT_EQ(embr_presence_phase(), embr_phase_title) << "the load counted once";
    // Only a state that held moves it.
    set_keys({embr_key_play});
    testing::internal::CaptureStderr();
    // One step brings the play state in without letting it hold, so the title stays.
    embr_state_line_step(embr_state_classify(), t += 0.1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(embr_presence_phase(), embr_phase_title);
}

}  // namespace
