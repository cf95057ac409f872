// The preparation step as an outside launcher runs it: tdw --prepare in a
// process of its own, its home the test's folder, the build kit from the
// test's loopback server. HARBORLANE is set, as Harborlane's own runs have it
// (and so no direct starter is written beside the built tdw).
#include <cstdlib>
#include <regex>
#include <sstream>

#include "base/build_info.h"
#include "build_constants.h"
#include "build_fixture.h"
#include "launcher/text.h"
#include "testgames/testgames.h"

namespace {

// Lays out a home, runs the built tdw through Run() and judges it by exit code, printed lines and
// the files it leaves. ReadyModule() puts a finished module in place so that nothing is built;
// tests that do build call Serve() first, and Script() sets what the build reports. Standard
// output carries progress lines, then on failure a wrong-input line or a plain sentence. The child
// inherits the environment, so variables must be set before Run().
struct PrepareRun {
    int rc = -1;
    std::vector<std::string> lines;  // standard output's
    std::string err;
};

class Prepare : public BuildTest {
protected:
    void SetUp() override {
        BuildTest::SetUp();
        // A skip raised in the base SetUp() returns from that function alone, so the rest has to
        // be left out here.
        if (IsSkipped()) return;
        env.set("EMBR_NATIVE_HOME", dir.string());
        env.set("HARBORLANE", "1");
        env.set("EMBR_NO_DISCORD", "1");
        // A leak report would alter the exit code and the standard error that the tests compare.
        env.set("ASAN_OPTIONS", "detect_leaks=0");
        big_game = dir / "the game.cci";
        fs::copy_file(game, big_game);
        // 16781312 bytes, above the limit that AFileTooSmallIsTheWrongInput meets with 16777215.
        // Working on a copy keeps the fixture's own game unchanged, and the space in the name puts
        // the quoting to work.
        fs::resize_file(big_game, (u64(16) << 20) + 4096);
        done = dir / "done" / "prepared.txt";
    }
    // The args go to the shell as they are, so a caller quotes its options itself. Starting in /
    // shows up any reliance on the working folder, and the display variables are removed so that
    // no window can open. After 300 seconds timeout ends the run, and rc is then 124.
    PrepareRun Run(const std::string& args) {
        const fs::path out = dir / "prepare.out", err = dir / "prepare.err";
        const std::string cmd = "cd / && env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 " + sh_quote(TDW_PATH) +
                                " --prepare " + args + " >" + sh_quote(out.string()) + " 2>" + sh_quote(err.string());
        const int status = std::system(cmd.c_str());
        PrepareRun r;
        // system() returns a wait status, not the exit code; -1 stands for a shell that did not
        // exit normally.
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream in(read_file(out));
        for (std::string line; std::getline(in, line);) r.lines.push_back(line);
        r.err = read_file(err);
        return r;
    }
    void ReadyModule(const std::string& program_id = "00040000000B7D00") {
        fs::create_directories(user / "embr" / "recomp");
        fs::copy_file(fs::path(TDW_TESTGAMES_DIR) / "boot-module.so", user / "embr" / "recomp" / "embr_aot.dll");
        write_file(user / "embr" / "recomp" / "module.json",
                   "{\"runtime_sha256\": \"" TDW_RECOMP_DIGEST "\", \"program_id\": \"" + program_id + "\"}\n");
    }
    std::string Game() const { return sh_quote("--game=" + big_game.string()); }
    std::string Done() const { return sh_quote("--done=" + done.string()); }
    // Expected paths pass through the launcher's own masking, because the printed lines have it
    // applied.
    static std::string Masked(const fs::path& p) { return launcher::MaskUserProfile(p.string()); }
    std::string Text(const PrepareRun& r) const {
        std::string t;
        for (const std::string& l : r.lines) t += l + "\n";
        return t + "(standard error)\n" + r.err;
    }

    fs::path big_game, done;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(Prepare, AReadyHomeIsAlreadyBuiltAndTheDoneFileHoldsTheVersion) {
    ReadyModule();
    write_file(done, "from an earlier run");
    const PrepareRun r = Run(Game() + " " + Done());
    EXPECT_EQ(r.rc, 0) << Text(r);
    EXPECT_EQ(r.lines, (Lines{"progress 0.000 Checking your game file", "progress 1 Already built"})) << Text(r);
    EXPECT_EQ(read_file(done), "Tidewell " TDW_VERSION "\n");
    EXPECT_EQ(read_file(user / "embr" / "game-path.txt"), big_game.string() + "\n");
    EXPECT_TRUE(contains(r.err, "launcher: the prepare step (--prepare), for Harborlane\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "launcher: the native code is this version's: nothing to build\n")) << r.err;
}

TEST_F(Prepare, AQuotedGamePathIsTakenWithoutItsQuotes) {
    ReadyModule();
    // The value has a space, quotes and a tab around the path; the saved game-path.txt shows them
    // all stripped.
    const PrepareRun r = Run(sh_quote("--game= \"" + big_game.string() + "\"\t"));
    EXPECT_EQ(r.rc, 0) << Text(r);
    EXPECT_EQ(read_file(user / "embr" / "game-path.txt"), big_game.string() + "\n");
}

TEST_F(Prepare, WithoutAGameItAsksForOne) {
    // The stale file must go even though the run stops before any progress, or a caller would take
    // the old success for a new one.
    write_file(done, "from an earlier run");
    const PrepareRun r = Run(Done());
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.lines, (Lines{"wrong-input game Choose your decrypted dump of Veyra: Embercrown (USA)."})) << Text(r);
    EXPECT_FALSE(fs::exists(done)) << "the done file exists only after a success";
}

TEST_F(Prepare, AFileTooSmallIsTheWrongInput) {
    const fs::path small = dir / "small.cci";
    fs::copy_file(game, small);
    // One byte short of 16 MiB, which is 16777216.
    fs::resize_file(small, 16777215);
    const PrepareRun r = Run(sh_quote("--game=" + small.string()));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.lines, (Lines{"progress 0.000 Checking your game file",
                              "wrong-input game This file is too small to be the game."}))
        << Text(r);
}

TEST_F(Prepare, ADoneFileThatCannotBeWrittenFailsTheStep) {
    ReadyModule();
    write_file(dir / "a file", "");
    // A regular file stands where the folder would be, so the path cannot be created. No final
    // progress 1 line is expected, which means the done file has to be written before success is
    // announced.
    done = dir / "a file" / "prepared.txt";
    const PrepareRun r = Run(Game() + " " + Done());
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.lines, (Lines{"progress 0.000 Checking your game file",
                              "Could not write " + Masked(done) + ". Check that the game's folder can be written to."}))
        << Text(r);
}

TEST_F(Prepare, AFirstBuildShowsOneGrowingScale) {
    Serve();
    Script({"@step 1 5 Reading", "@step 2 5 Finding", "@step 3 5 Translating", "@step 4 5 Compiling",
            "@progress 150 600", "@progress 600 600", "@step 5 5 Writing"});
    const PrepareRun r = Run(Game() + " " + Done());
    ASSERT_EQ(r.rc, 0) << Text(r);
    ASSERT_GE(r.lines.size(), 8u) << Text(r);
    double last = 0;
    bool unpacked = false;
    for (size_t i = 0; i < r.lines.size(); i++) {
        SCOPED_TRACE(r.lines[i]);
        ASSERT_EQ(r.lines[i].rfind("progress ", 0), 0u);
        const double p = std::atof(r.lines[i].c_str() + 9);
        EXPECT_GE(p, last);
        last = p;
        if (i > 0) {
            // The fraction may repeat when the wording changes, but the whole line may not.
            EXPECT_NE(r.lines[i], r.lines[i - 1]);
        }
        // Python's download fills 0.02 to 0.20; the kit's later downloads
        // come after Python's unpacking and stay where it left the scale.
        if (r.lines[i].find(" Unpacking Python") != std::string::npos) unpacked = true;
        if (r.lines[i].find(" Downloading ") != std::string::npos) {
            EXPECT_LE(p, unpacked ? 0.21 : 0.2);
        }
    }
    auto has = [&r](const std::string& line) {
        return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
    };
    EXPECT_TRUE(has("progress 0.020 Downloading Python 3.12")) << Text(r);
    EXPECT_TRUE(has("progress 0.210 Unpacking Python")) << Text(r);
    EXPECT_TRUE(has("progress 0.240 Starting the recompiler")) << Text(r);
    EXPECT_TRUE(has("progress 0.250 Step 1 of 5: Reading")) << Text(r);
    EXPECT_TRUE(has("progress 0.738 Step 4 of 5: Compiling, 150 of 600 files")) << Text(r);
    // The seconds vary, so a pattern is used; the build has to stay under a minute to match.
    EXPECT_TRUE(std::regex_match(r.lines.back(), std::regex("progress 1 Built in 0 min [0-9]+ s"))) << Text(r);
    EXPECT_EQ(read_file(done), "Tidewell " TDW_VERSION "\n");
    EXPECT_TRUE(std::regex_search(r.err, std::regex("launcher: built in [0-9]+ s\n"))) << r.err;
}

TEST_F(Prepare, AFailedBuildNamesItsLogAndSaysWhy) {
    Serve();
    // The build's own exit code 3 does not come through: the step returns 1, and the @error text
    // is both the last line and the reason given in standard error.
    Script({"@step 1 5 Reading", "@error The game's code could not be read.", "!exit 3"});
    const PrepareRun r = Run(Game() + " " + Done());
    EXPECT_EQ(r.rc, 1) << Text(r);
    ASSERT_GE(r.lines.size(), 2u) << Text(r);
    EXPECT_EQ(r.lines[r.lines.size() - 2], "The build's log: " + Masked(user / "embr" / "recomp-build.log"));
    EXPECT_EQ(r.lines.back(), "The game's code could not be read.");
    EXPECT_FALSE(fs::exists(done));
    EXPECT_TRUE(contains(r.err, "launcher: the build failed: The game's code could not be read.\n")) << r.err;
}

TEST_F(Prepare, ABuiltModuleOfAnotherReleaseCannotBeUsed) {
    Serve();
    // This is the Europe title, while the game is the USA one. The build itself ends well; the
    // check of what it left then fails the step, and the verdict's whole sentence, full stop
    // included, goes inside the brackets.
    env.set("STANDIN_PROGRAM_ID", "00040000000B7E00");
    const PrepareRun r = Run(Game() + " " + Done());
    EXPECT_EQ(r.rc, 1) << Text(r);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(),
              "The native code was built, but Tidewell cannot use it (Built from the Europe release; your game file "
              "is the USA one.). Its log: " +
                  Masked(user / "embr" / "recomp-build.log"))
        << Text(r);
    EXPECT_FALSE(fs::exists(done));
}

TEST_F(Prepare, AnUnknownOptionEndsWithTwoAndNoProgress) {
    // No --game is given either, yet the run does not ask for one: the unknown option is reported
    // first.
    const PrepareRun r = Run("--dnoe=x");
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.lines, (Lines{"tidewell --prepare: unknown option --dnoe=x"}));
}
