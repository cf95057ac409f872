// The native-code check's verdicts from what lies on disk, and the direct
// starter written beside the program.
#include "launcher/native_code.h"

#include <gtest/gtest.h>

#include "build_constants.h"
#include "game_fixture.h"
#include "guest/gamefile/dump.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"

using namespace launcher;

namespace {

// Puts a module and its module.json on disk, sets the launcher's shared state, calls
// CheckNativeCode() and reads the verdict back from state and from the program folder. The case
// table covers the verdict; the tests under the name Extraction, which is the same fixture, cover
// the starter file that comes with a ready verdict. Files, environment and dump_region have to be
// in place before the call. The state and dump_region outlive a test, so what one leaves there can
// reach the next.
class NativeCheck : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        // Region 0 is the USA release. The variable is global and AnEmptyProgramIdIsTheUsaRelease
        // leaves it at 1, so it is reset here.
        dump_region = 0;
    }
    // A null json leaves a module without its description, which the check reports as another
    // version. The module's content is only a word, so the verdicts cannot depend on loading it.
    void Module(const std::string* json) {
        fs::create_directories(user / "embr" / "recomp");
        write_file(user / "embr" / "recomp" / "embr_aot.dll", "module");
        if (json) write_file(user / "embr" / "recomp" / "module.json", *json);
    }
    fs::path starter() const { return program / "tdw-direct"; }
};

// An empty built leaves that member out rather than writing an empty one; program_id comes last
// and so has no comma.
std::string Json(const std::string& digest, const std::string& built, const std::string& program_id) {
    std::string j = "{\n  \"runtime_sha256\": \"" + digest + "\",\n";
    if (!built.empty()) j += "  \"built\": \"" + built + "\",\n";
    return j + "  \"program_id\": \"" + program_id + "\"\n}\n";
}

std::string Hex(u64 title) {
    char text[32];
    // Sixteen upper-case digits with leading zeros, as module.json has them: 0x40000000B7D00
    // becomes 00040000000B7D00. The cast fits the argument to %llX whatever type u64 is.
    std::snprintf(text, sizeof text, "%016llX", (unsigned long long)title);
    return text;
}

struct Case {
    const char* name;
    bool module;
    bool json;
    const char* digest;  // "this": this build's
    const char* built;
    int module_region;  // -1: a title of no release
    i32 before;
    bool building;
    i32 state;
    const char* text;  // "(kept)": the text before
};

// The rows show what wins: a running build keeps state and sentence whatever lies on disk; a
// matching module gives ready even after a failed build; otherwise a failed build outlasts a
// missing module or another digest. A matching digest with another region's title gives
// native_other_release.
const Case cases[] = {
    {"no module", false, false, "", "", 0, native_none, false, native_none, ""},
    {"no module after a failed build", false, false, "", "", 0, native_failed, false, native_failed, "(kept)"},
    {"ready, no built", true, true, "this", "", 0, native_none, false, native_ready, ""},
    {"ready after a failed build", true, true, "this", "", 0, native_failed, false, native_ready, ""},
    {"ready, built", true, true, "this", "2026-01-02 10:00", 0, native_none, false, native_ready,
     "Built 2026-01-02 10:00."},
    {"another digest", true, true, "0000000000000000000000000000000000000000000000000000000000000000",
     "2026-01-02 10:00", 0, native_ready, false, native_other_version,
     "Built 2026-01-02 10:00 for another version of tidewell."},
    {"another digest after a failed build", true, true, "00", "2026-01-02 10:00", 0, native_failed, false,
     native_failed, "(kept)"},
    {"no module.json", true, false, "", "", 0, native_ready, false, native_other_version, ""},
    {"a Europe module", true, true, "this", "2026-01-02 10:00", 1, native_none, false, native_other_release,
     "Built from the Europe release; your game file is the USA one."},
    {"a title of no release", true, true, "this", "", -1, native_none, false, native_other_release,
     "Built from the ? release; your game file is the USA one."},
    {"a running build", true, true, "00", "", 0, native_building, true, native_building, "(kept)"},
    {"a running build, another release", true, true, "this", "", 1, native_building, true, native_building, "(kept)"},
    {"a running build, no module", false, false, "", "", 0, native_building, true, native_building, "(kept)"},
};

}  // namespace

TEST_F(NativeCheck, TheStateAndSentenceFollowWhatLiesOnDisk) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(user / "embr" / "recomp");
        if (c.module) {
            const std::string digest = std::string(c.digest) == "this" ? TDW_RECOMP_DIGEST : c.digest;
            const std::string id = c.module_region < 0 ? "0004000000000100" : Hex(dump_region_title(c.module_region));
            const std::string json = Json(digest, c.built, id);
            Module(c.json ? &json : nullptr);
        }
        {
            // The test's lock is released at the end of this block, before CheckNativeCode() runs.
            auto lock = LockLauncher();
            state.native_state = c.before;
            // A marker, so that a sentence left alone differs from one cleared to empty.
            state.native_text = "what was there";
            state.build_running = c.building;
            state.state_changed = false;
        }
        CheckNativeCode();
        auto lock = LockLauncher();
        EXPECT_EQ(state.native_state, c.state);
        EXPECT_EQ(state.native_text, std::string(c.text) == "(kept)" ? "what was there" : c.text);
        // The flag is raised even where the state comes out as it was, as in the first row; a
        // running build leaves it down.
        EXPECT_EQ(state.state_changed, !c.building);
        // The last rows set it, and the tests after this one use the same state.
        state.build_running = false;
    }
}

TEST_F(NativeCheck, AnEmptyProgramIdIsTheUsaRelease) {
    const std::string json = "{\"runtime_sha256\": \"" TDW_RECOMP_DIGEST "\"}";
    Module(&json);
    CheckNativeCode();
    EXPECT_EQ(state.native_state, native_ready);
    // The same module now meets a Europe game. The verdict shows that a missing id counts as the
    // USA title and does not pass for any region.
    dump_region = 1;
    CheckNativeCode();
    EXPECT_EQ(state.native_state, native_other_release);
    EXPECT_EQ(state.native_text, "Built from the USA release; your game file is the Europe one.");
}

using Extraction = NativeCheck;

namespace {

std::string Ready() {
    return Json(TDW_RECOMP_DIGEST, "", "00040000000B7D00");
}

}  // namespace

TEST_F(Extraction, AReadyCheckWritesTheBuiltStarterOnceAndNamesIt) {
    const std::string json = Ready();
    Module(&json);
    StderrCapture err(dir / "err.txt");
    CheckNativeCode();
    ASSERT_TRUE(fs::is_regular_file(starter())) << err.text();
    // Compared inside EXPECT_TRUE so that a failure does not print two whole programs.
    EXPECT_TRUE(read_file(starter()) == read_file(TDW_DIRECT_PATH)) << "the starter differs from the built one";
    EXPECT_EQ(fs::status(starter()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(err.text(), "launcher: wrote " + starter().string() + "\n");
    EXPECT_FALSE(fs::exists(program / "tdw-direct.new"));
    EXPECT_EQ(state.direct_starter_name, "tdw-direct");

    // Its time is set back, so that a rewrite would show whatever the clock.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(starter(), old_time);
    // Cleared to show that the check also names a starter it finds already in place, not just one
    // it wrote.
    state.direct_starter_name.clear();
    CheckNativeCode();
    EXPECT_EQ(fs::last_write_time(starter()), old_time);
    EXPECT_EQ(err.text(), "launcher: wrote " + starter().string() + "\n");
    EXPECT_EQ(state.direct_starter_name, "tdw-direct");
    EXPECT_EQ(std::distance(fs::directory_iterator(program), fs::directory_iterator()), 1);
}

TEST_F(Extraction, AnOlderStarterIsSetAsideUnderTheFirstFreeName) {
    const std::string json = Ready();
    Module(&json);
    // A starter whose content differs is moved aside, not overwritten, and the new one takes its
    // name.
    write_file(starter(), "the old starter");
    CheckNativeCode();
    EXPECT_EQ(read_file(program / "tdw-direct.updating-old"), "the old starter");
    EXPECT_EQ(read_file(starter()), std::string(DirectStarterProgram()));

    // A leftover that cannot be deleted (a folder that is not empty) keeps
    // its name; an empty file there is taken over.
    write_file(starter(), "older still");
    fs::remove(program / "tdw-direct.updating-old");
    write_file(program / "tdw-direct.updating-old" / "inside", "x");
    write_file(program / "tdw-direct.updating-old2", "");
    CheckNativeCode();
    EXPECT_EQ(read_file(program / "tdw-direct.updating-old2"), "older still");
    EXPECT_EQ(read_file(program / "tdw-direct.updating-old" / "inside"), "x");
    EXPECT_EQ(read_file(starter()), std::string(DirectStarterProgram()));
}

TEST_F(Extraction, AStarterThatCannotBeWrittenLeavesTheOldOneWhole) {
    const std::string json = Ready();
    Module(&json);
    write_file(starter(), "the old starter");
    // A folder that is not empty blocks the name the new starter is first written under, so the
    // write fails before the old starter is touched and nothing is set aside. The verdict stays
    // ready, but no starter is named.
    write_file(program / "tdw-direct.new" / "inside", "x");
    StderrCapture err(dir / "err.txt");
    CheckNativeCode();
    EXPECT_EQ(err.text(), "launcher: could not write " + starter().string() + "\n");
    EXPECT_EQ(read_file(starter()), "the old starter");
    EXPECT_EQ(read_file(program / "tdw-direct.new" / "inside"), "x");
    EXPECT_FALSE(fs::exists(program / "tdw-direct.updating-old"));
    EXPECT_EQ(state.direct_starter_name, "");
    EXPECT_EQ(state.native_state, native_ready);
}

// The verdict is still ready with the variable set; the writing and naming of the starter are what
// is left out.
TEST_F(Extraction, NothingIsWrittenUnderHarborlane) {
    env.set("HARBORLANE", "1");
    const std::string json = Ready();
    Module(&json);
    CheckNativeCode();
    EXPECT_EQ(state.native_state, native_ready);
    EXPECT_TRUE(fs::is_empty(program));
    EXPECT_EQ(state.direct_starter_name, "");
}

TEST(SetAside, NamesCountOnPastTakenOnes) {
    const fs::path dir = test_folder("SetAside");
    const fs::path file = dir / "tdw";
    write_file(file, "x");
    EXPECT_EQ(SetAsideName(file), dir / "tdw.updating-old");
    // Folders with content cannot be cleared away, so the first two names are passed over. The
    // empty third one can, and the call itself deletes it: asking for the name changes the disk.
    write_file(dir / "tdw.updating-old" / "a", "");
    write_file(dir / "tdw.updating-old2" / "a", "");
    fs::create_directories(dir / "tdw.updating-old3");
    EXPECT_EQ(SetAsideName(file), dir / "tdw.updating-old3");
    EXPECT_FALSE(fs::exists(dir / "tdw.updating-old3"));
    fs::remove_all(dir);
}
