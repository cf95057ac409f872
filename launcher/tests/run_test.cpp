// The launcher's modes as a player starts them: tdw (and the launcher probe,
// where a test must see inside) in a process of its own, without a display
// so that no window opens, each in a home folder of the test's own.
#include <cstdlib>

#include "support.h"

namespace {

// What one finished run left behind: the exit status and both output streams, read back from files
// once the process has ended.
struct ModeRun {
    // Holds -1 until run() puts the status from the .run.rc file in its place.
    int rc = -1;
    std::string out, err;
};

// program args in cwd; env: extra "NAME=value" words.
ModeRun run(const fs::path& cwd, const std::string& env, const std::string& program, const std::string& args) {
    // The three files lie in cwd and are removed again below, so runs that follow one another in
    // one folder do not mix. cwd must be absolute: the shell changes into it before it opens these
    // paths.
    const fs::path out = cwd / ".run.out", err = cwd / ".run.err", rc = cwd / ".run.rc";
    // The variables of the person's own session are unset first, so a test sees just the home and
    // display settings it asks for. The words of env come after the defaults, so a test can set an
    // unset name again or override a default. env and args go to the shell as they stand, and the
    // caller quotes what needs it; program is quoted here as one word. A program that hangs is
    // ended after 120 s, which gives status 124.
    const std::string cmd = "cd " + sh_quote(cwd.string()) +
                            " && env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER -u EMBR_NATIVE_HOME "
                            "-u HARBORLANE_DATA -u HARBORLANE -u XDG_DATA_HOME -u PYTHONHOME -u PYTHONPATH "
                            "EMBR_NO_DISCORD=1 VXN_NO_MESSAGE_BOX=1 EMBR_UPDATE_URL=off "
                            "ASAN_OPTIONS=detect_leaks=0 " +
                            env + " timeout 120 " + sh_quote(program) + " " + args + " >" + sh_quote(out.string()) +
                            " 2>" + sh_quote(err.string()) + "; echo $? >" + sh_quote(rc.string());
    // Waits for the whole command, so the files are complete when they are read. The status comes
    // from the echo into .run.rc, because the shell's own status would be that of the echo.
    std::system(cmd.c_str());
    ModeRun r;
    r.rc = std::atoi(read_file(rc).c_str());
    r.out = read_file(out);
    r.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    fs::remove(rc);
    return r;
}

// The plain launcher program; tests that need to see inside it call run() with the probe's path
// instead.
ModeRun tdw(const fs::path& cwd, const std::string& env, const std::string& args) {
    return run(cwd, env, TDW_PATH, args);
}

// Without a line break find gives npos and substr takes the whole text, so an empty log gives an
// empty line and the comparison fails with a readable message.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The log lies below the home folder's user folder, so the argument is the home and not the user
// folder that home_line takes.
std::string log_of(const fs::path& home) {
    return read_file(home / "user/launcher.log");
}

// The exact first line of a start, which shows which home was chosen. The tests compare it as
// text, so the version here must change together with the program's.
std::string home_line(const fs::path& user) {
    return "launcher: Tidewell 0.0.6, user folder " + user.string();
}

// Whether a write test file was left anywhere under the folder.
bool write_test_left(const fs::path& folder) {
    // Goes through all levels below the folder, because a home candidate may have been probed
    // deeper down than the test's top folder.
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename() == ".tidewell-write-test") return true;
    return false;
}

// tdw under another name in a folder of its own (its program folder): a
// hard link where the file system allows one, else a copy.
fs::path tdw_in(const fs::path& folder) {
    // A home chosen by the program's place can only be tested with a program that really lies
    // there; a symbolic link could be resolved back to the build's folder.
    fs::create_directories(folder);
    const fs::path program = folder / "tdw";
    std::error_code ec;
    // With the error code a refused link, as between two file systems, does not throw but leads to
    // the copy.
    fs::create_hard_link(TDW_PATH, program, ec);
    if (ec) fs::copy_file(TDW_PATH, program);
    return program;
}

// Returns an assertion result and not a bool, so a failure prints the sign that was found and the
// whole log around it.
testing::AssertionResult crash_free(const std::string& log) {
    // The first two are the program's own lines; the others are how the address and undefined
    // behaviour sanitizers begin their reports, so builds with sanitizers fail here too.
    for (const char* sign : {"native: crashed", "native: aborted", "AddressSanitizer", "runtime error:"})
        if (contains(log, sign)) return testing::AssertionFailure() << "\"" << sign << "\" in:\n" << log;
    return testing::AssertionSuccess();
}

}  // namespace

TEST(LauncherNoWindow, WithoutADisplayTheLauncherSaysSoInItsLogAndEndsWithOne) {
    // run() unsets the display variables, so the window cannot open and the launcher has to end
    // with status 1 after saying why in its log.
    const fs::path t = test_folder("no-window");
    const ModeRun r = tdw(t, "EMBR_NATIVE_HOME=" + sh_quote(t.string()), "--launcher");
    EXPECT_EQ(r.rc, 1) << r.err;
    const std::string log = log_of(t);
    EXPECT_EQ(first_line(log), home_line(t / "user")) << log;
    // The line break in front makes the message begin a line of its own, after the first one; the
    // one behind makes sure nothing follows it on that line.
    EXPECT_TRUE(contains(log, "\nlauncher: no window (Vulkan or OpenGL 3.3 is needed)\n")) << log;
    EXPECT_TRUE(contains(log, "\nDetails: " + (t / "user/launcher.log").string() + "\n")) << log;
    EXPECT_TRUE(crash_free(log));
    // Everything went into the log.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_directory(t / "user/embr"));
    fs::remove_all(t);
}

TEST(LauncherHome, TheOverrideWinsOverHarborlanesFolderAndAnEmptyOneDoesNot) {
    // Two starts with the same HARBORLANE_DATA: with EMBR_NATIVE_HOME set to a the home is a; with
    // it set but empty the home is b.
    const fs::path t = test_folder("home-override");
    const fs::path a = t / "a", b = t / "b";
    ModeRun r =
        tdw(t, "EMBR_NATIVE_HOME=" + sh_quote(a.string()) + " HARBORLANE_DATA=" + sh_quote(b.string()), "--launcher");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(first_line(log_of(a)), home_line(a / "user"));
    // Must be checked before the second start, which makes b.
    EXPECT_FALSE(fs::exists(b));

    r = tdw(t, "EMBR_NATIVE_HOME= HARBORLANE_DATA=" + sh_quote(b.string()), "--launcher");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(first_line(log_of(b)), home_line(b / "user"));
    EXPECT_TRUE(fs::is_directory(b / "user/embr"));
    // The probe for a writable folder must leave no file behind in either home.
    EXPECT_FALSE(write_test_left(t));
    fs::remove_all(t);
}

TEST(LauncherHome, ARelativeHomeIsTakenFromWhereTheProgramStarted) {
    const fs::path t = test_folder("home-relative");
    // run() changes into t first, so t is the folder that rel/home is counted from.
    const ModeRun r = tdw(t, "EMBR_NATIVE_HOME=rel/home", "--launcher");
    EXPECT_EQ(r.rc, 1) << r.err;
    // The log line is compared as text, so symbolic links in the test folder's path are resolved
    // on this side first.
    const fs::path home = fs::canonical(t) / "rel/home";
    EXPECT_EQ(first_line(log_of(home)), home_line(home / "user")) << r.err;
    EXPECT_TRUE(fs::is_regular_file(home / "user/embr/settings.ini") || fs::is_directory(home / "user/embr"));
    // A rel folder inside the home would mean that the relative path was applied a second time,
    // from the home itself.
    EXPECT_FALSE(fs::exists(home / "rel"));
    fs::remove_all(t);
}

TEST(LauncherHome, WithoutOverridesTheProgramsFolderOrTheDataFolder) {
    // Resolved at once, since the expected lines hold paths that are found from the program's own
    // place.
    const fs::path t = fs::canonical(test_folder("home-program"));
    const fs::path p = t / "program";
    // Each program folder gets a tdw of its own, so the first part's user folder cannot influence
    // the second part.
    const fs::path program = tdw_in(p);
    // The program's folder, its user folder writable.
    ModeRun r = run(t, "", program.string(), "--launcher");
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(first_line(log_of(p)), home_line(p / "user"));
    EXPECT_TRUE(fs::is_directory(p / "user/embr"));
    EXPECT_FALSE(write_test_left(t));

    // A file named user in the way: the data folder.
    const fs::path q = t / "blocked";
    const fs::path blocked = tdw_in(q);
    // A plain file where the folder should be blocks it for every account, whereas taking away
    // write permission would not stop root.
    write_file(q / "user", "in the way");
    const fs::path x = t / "xdg";
    // run() unsets XDG_DATA_HOME and this word sets it again, so the fallback lands in the test
    // folder and not in the real data folder.
    r = run(t, "XDG_DATA_HOME=" + sh_quote(x.string()), blocked.string(), "--launcher");
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(first_line(log_of(x / "tidewell")), home_line(x / "tidewell/user"));
    EXPECT_TRUE(fs::is_directory(x / "tidewell/user/embr"));
    // The fallback must not remove or overwrite what stands in the way.
    EXPECT_EQ(read_file(q / "user"), "in the way");

    // Neither XDG_DATA_HOME nor HOME: the program's folder all the same; its
    // log cannot be made there, so standard error keeps the lines.
    r = run(t, "", "env", "-u HOME " + sh_quote(blocked.string()) + " --launcher");
    // HOME is taken away by a second env, run as the program, because options such as -u must come
    // before the assignments in run()'s own env call, and the words a test gives come after them.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(first_line(r.err), home_line(q / "user")) << r.err;
    EXPECT_TRUE(contains(r.err, "\nlauncher: no window (Vulkan or OpenGL 3.3 is needed)\n")) << r.err;
    EXPECT_EQ(read_file(q / "user"), "in the way");
    EXPECT_FALSE(write_test_left(t));
    fs::remove_all(t);
}

TEST(LauncherHome, EachLauncherStartEmptiesItsLog) {
    const fs::path t = test_folder("home-log");
    // Seeds a log from before, so that appending to it would show up in the first start already.
    write_file(t / "user/launcher.log", "a line of an older start\n");
    const std::string env = "EMBR_NATIVE_HOME=" + sh_quote(t.string());
    tdw(t, env, "--launcher");
    const std::string once = log_of(t);
    tdw(t, env, "--launcher");
    // Read after the second start in the same home; the first and last place of the home line must
    // then be the same, that is, the line stands there once.
    const std::string twice = log_of(t);
    EXPECT_FALSE(contains(once, "older start")) << once;
    EXPECT_EQ(first_line(twice), home_line(t / "user"));
    // One start's lines, not two.
    EXPECT_EQ(twice.find(home_line(t / "user")), twice.rfind(home_line(t / "user"))) << twice;
    fs::remove_all(t);
}

TEST(LauncherHome, AChildSeesThePythonVariablesSetAndThePlayersPythonGone) {
    const fs::path t = test_folder("home-python");
    const fs::path env_file = t / "child-env.txt";
    // The player's values are set on purpose: the two paths must be gone in the child, and the two
    // zeros must have become 1. The probe's child call leaves the child's environment in env_file.
    const ModeRun r = run(t,
                          "EMBR_NATIVE_HOME=" + sh_quote(t.string()) +
                              " PYTHONHOME=/opt/python PYTHONPATH=/opt/lib PYTHONUNBUFFERED=0 PYTHONUTF8=0",
                          LAUNCHER_PROBE_PATH, "child " + sh_quote(env_file.string()));
    EXPECT_EQ(r.rc, 0) << r.err;
    // The added line break lets the first variable match too, as each search below begins with one
    // to avoid hits inside longer names.
    const std::string env = "\n" + read_file(env_file);
    EXPECT_TRUE(contains(env, "\nPYTHONUNBUFFERED=1\n")) << env;
    EXPECT_TRUE(contains(env, "\nPYTHONUTF8=1\n")) << env;
    EXPECT_TRUE(contains(env, "\nPYTHONDONTWRITEBYTECODE=1\n")) << env;
    EXPECT_FALSE(contains(env, "\nPYTHONHOME=")) << env;
    EXPECT_FALSE(contains(env, "\nPYTHONPATH=")) << env;
    // Without the log (the preparation step's home): standard error keeps
    // the first line and no launcher.log is made.
    EXPECT_EQ(first_line(r.err), home_line(t / "user"));
    EXPECT_FALSE(fs::exists(t / "user/launcher.log"));
    EXPECT_TRUE(fs::is_directory(t / "user/embr"));
    fs::remove_all(t);
}

TEST(LauncherTextFull, AWriteCutShortLeavesTheOldFileWholeAndNoTemporaryFile) {
    const fs::path t = test_folder("write-limit");
    const fs::path file = t / "kit.json";
    // The old content is what must survive; the write has to replace the file in one step or not
    // at all.
    write_file(file, "the old file\n");
    // Files of at most 8 blocks of 512 bytes: the write fails part way.
    const std::string cmd = "cd " + sh_quote(t.string()) + " && (trap '' XFSZ; ulimit -f 8; " +
                            sh_quote(LAUNCHER_PROBE_PATH) + " write " + sh_quote(file.string()) +
                            " 100000 > out.txt 2>&1)";
    // XFSZ is ignored because the signal would otherwise end the probe at the limit; ignored, it
    // makes the write fail with an error the code can handle. The parentheses keep both settings
    // to this one command.
    std::system(cmd.c_str());
    EXPECT_EQ(read_file(t / "out.txt"), "written 0\n");
    EXPECT_EQ(read_file(file), "the old file\n");
    // The unfinished text must not stay behind under the temporary name either.
    EXPECT_FALSE(fs::exists(t / "kit.json.tmp"));
    fs::remove_all(t);
}

namespace {

// The lines of the launcher's log that begin with "launcher: ".
std::vector<std::string> launcher_lines(const std::string& log) {
    // Walks the log line by line and keeps the order. For "a\nlauncher: b" the first line ends at
    // 1, the next begins at 2 and, with no line break left, ends at the size 13; at becomes 14 and
    // the loop stops. Other lines, such as "Details: ", are dropped, so the tests can count on the
    // indices: 0 is the home line.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.rfind("launcher: ", 0) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::string inode_and_time(const fs::path& file) {
    // A file replaced by renaming gets another inode, and one rewritten in place gets another
    // time, so equal text means the file was not written. The time is in whole seconds.
    const fs::path out = file.parent_path() / ".stat";
    std::system(("stat -c '%i %Y' " + sh_quote(file.string()) + " >" + sh_quote(out.string())).c_str());
    std::string s = read_file(out);
    fs::remove(out);
    return s;
}

}  // namespace

TEST(LauncherDirect, TheGivenGameFileIsStoredOnceAndTheWindowOpensInstead) {
    const fs::path t = test_folder("direct");
    // The blank in the name checks the quoting on the way. The file itself is never made, so the
    // game cannot start and the launcher is opened instead.
    const std::string game = (t / "a b.3ds").string();
    const std::string env = "EMBR_NATIVE_HOME=" + sh_quote(t.string());
    // The blanks and double quotes around the path are part of the one argument; the stored path
    // and the log line below must come without them.
    const std::string args = sh_quote("--direct") + " " + sh_quote("--game=  \"" + game + "\" ") + " x y";
    ModeRun r = tdw(t, env, args);
    EXPECT_EQ(r.rc, 1);
    const fs::path stored = t / "user/embr/game-path.txt";
    EXPECT_EQ(read_file(stored), game + "\n");
    std::vector<std::string> lines = launcher_lines(log_of(t));
    // Asserted, not expected, because the indices below would otherwise reach past the end of a
    // shorter log.
    ASSERT_GE(lines.size(), 3u) << log_of(t);
    EXPECT_EQ(lines[1], "launcher: the direct start (--direct), the game file given: " + game);
    EXPECT_EQ(lines[2], "launcher: the game cannot start yet (the game file or the native code): the launcher");
    EXPECT_TRUE(crash_free(log_of(t)));

    // The second start finds the path there and leaves the file alone.
    fs::last_write_time(stored, fs::last_write_time(stored) - std::chrono::hours(1));
    const std::string before = inode_and_time(stored);
    r = tdw(t, env, args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(inode_and_time(stored), before);
    EXPECT_EQ(read_file(stored), game + "\n");

    // The arguments after the game file are kept for the game, in order.
    r = run(t, env, LAUNCHER_PROBE_PATH, args);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.out, "extra: x\nextra: y\n");
    fs::remove_all(t);
}

TEST(LauncherDirect, HarborlanesPlayIsNamedOnlyForItsOwnValues) {
    const fs::path t = test_folder("direct-harborlane");
    const std::string game = (t / "g.3ds").string();
    const std::string base = "EMBR_NATIVE_HOME=" + sh_quote(t.string());
    const std::string args = "--direct " + sh_quote("--game=" + game);
    struct Case {
        const char* value;
        bool harborlane;
    };
    // Both "00" and "1" count as a start from Harborlane, while "0" and a variable that is set but
    // empty do not.
    for (const Case& c : {Case{"00", true}, Case{"1", true}, Case{"0", false}, Case{"", false}}) {
        tdw(t, base + " HARBORLANE=" + sh_quote(c.value), args);
        const std::vector<std::string> lines = launcher_lines(log_of(t));
        ASSERT_GE(lines.size(), 2u) << log_of(t);
        EXPECT_EQ(lines[1], "launcher: the direct start (--direct), the game file given: " + game +
                                (c.harborlane ? " (Harborlane's Play)" : ""))
            << c.value;
    }
    fs::remove_all(t);
}

TEST(LauncherDirect, AnEmptyGameIsTheDirectStartAlone) {
    const fs::path t = test_folder("direct-empty");
    // A path stored earlier, which an empty --game= must neither replace nor clear.
    write_file(t / "user/embr/game-path.txt", "/games/stored.3ds\n");
    // Even with HARBORLANE=1 the line names no Play, because no game file was given.
    for (const char* harborlane : {"", "1"}) {
        const ModeRun r =
            tdw(t, "EMBR_NATIVE_HOME=" + sh_quote(t.string()) + " HARBORLANE=" + harborlane, "--direct --game= extra");
        EXPECT_EQ(r.rc, 1);
        const std::vector<std::string> lines = launcher_lines(log_of(t));
        ASSERT_GE(lines.size(), 3u) << log_of(t);
        EXPECT_EQ(lines[1], "launcher: the direct start (--direct)");
        EXPECT_EQ(lines[2], "launcher: the game cannot start yet (the game file or the native code): the launcher");
        EXPECT_EQ(read_file(t / "user/embr/game-path.txt"), "/games/stored.3ds\n");
    }
    // The word after the empty option is still kept for the game.
    const ModeRun r = run(t, "EMBR_NATIVE_HOME=" + sh_quote(t.string()), LAUNCHER_PROBE_PATH, "--direct --game= extra");
    EXPECT_EQ(r.out, "extra: extra\n");
    fs::remove_all(t);
}

TEST(LauncherDirect, SkipTheLauncherStartsTheGameOnlyWithoutArguments) {
    const fs::path t = test_folder("skip");
    // The setting is there from the start; the three runs then differ in their arguments or in
    // this one value.
    write_file(t / "user/embr/settings.ini", "[General]\nskip_launcher=true\n");
    const std::string env = "EMBR_NATIVE_HOME=" + sh_quote(t.string());
    const std::string skip =
        "launcher: Skip the launcher is on: the game at once (tidewell --launcher opens the launcher)";
    ModeRun r = tdw(t, env, "");
    EXPECT_EQ(r.rc, 1);
    std::vector<std::string> lines = launcher_lines(log_of(t));
    ASSERT_GE(lines.size(), 3u) << log_of(t);
    EXPECT_EQ(lines[1], skip);
    EXPECT_EQ(lines[2], "launcher: the game cannot start yet (the game file or the native code): the launcher");

    // An explicit --launcher wins over the setting: neither the skip line nor a failed try to
    // start the game may be in the log.
    r = tdw(t, env, "--launcher");
    EXPECT_EQ(r.rc, 1);
    EXPECT_FALSE(contains(log_of(t), skip)) << log_of(t);
    EXPECT_FALSE(contains(log_of(t), "the game cannot start yet")) << log_of(t);

    // The same start without arguments, now with the setting off, shows that the skip line depends
    // on the setting and not on the missing arguments.
    write_file(t / "user/embr/settings.ini", "[General]\nskip_launcher=false\n");
    tdw(t, env, "");
    EXPECT_FALSE(contains(log_of(t), skip)) << log_of(t);
    fs::remove_all(t);
}
