// The native-code build against a loopback server of the test's own: the
// first build with the whole kit, the second without it, every failure of
// the kit, the recompiler's lines, cancels and the Android build.
#include "launcher/build.h"

#include <regex>

#include "base/build_info.h"
#include "build_fixture.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"

using namespace launcher;

namespace {

// The status as the launcher window shows it.
struct Status {
    // One of the native_ values, such as native_ready or native_failed.
    int state;
    std::string text;
    // From 0 to 1 while there is something to measure, -1 when there is not.
    float progress;
};
// Copies the three fields under one lock, so that a test never sees the text of one moment beside
// the progress of another while the build thread writes. The lock ends with the return.
Status Now() {
    auto lock = LockLauncher();
    return {state.native_state, state.native_text, state.native_progress};
}

}  // namespace

using LauncherBuild = BuildTest;

TEST_F(LauncherBuild, TheFirstBuildSetsTheKitUpAndTheSecondGoesStraightToTheRecompiler) {
    Serve();
    // The two @progress lines are there to be missed: the log expected below has the @step lines
    // and the plain one, but not these.
    Script({"@step 1 5 Reading", "@progress 1 2", "a plain line", "@progress 2 2", "@step 5 5 Writing"});
    {
        // StartBuild takes no path, so the game is handed over through the state. The braces end
        // the lock before the build starts and before Now() takes it again.
        auto lock = LockLauncher();
        state.game_path = game.string();
    }
    StartBuildAndWait(false);

    const std::string k = kit.string();
    const std::string curl = (tools / "curl").string(), bsdtar = (tools / "bsdtar").string();
    const std::string python = k + "/python/python";
    const std::string url = server->url();
    // The log's block for one download: an empty line, the command and its exit code. The local
    // name is also the last part of the address, so one argument serves both.
    auto download = [&](const std::string& name) {
        return "\n> " + curl + " -sSfL --retry 2 --connect-timeout 30 -o " + k + "/downloads/" + name + " " + url +
               "/" + name + "\n(exit 0)\n";
    };
    const std::string recompiler = python + " -I -B " + script.string() + " --dump " + game.string() + " --user " +
                                   user.string() + " --kit " + k + " --jobs 12 --port-version " TDW_VERSION;
    // The whole log is compared, which fixes the order too: Python is fetched and unpacked first
    // because the set-up of the other two downloads is itself run by that Python. The header
    // appears once and the end line last.
    const std::string expected =
        "\n=== Tidewell " TDW_VERSION ": the native code from " + game.string() + "\n" + download("python.zip") +
        "\n> " + bsdtar + " -xf " + k + "/downloads/python.zip -C " + k + "/python\n(exit 0)\n" + download("zig.zip") +
        download("capstone.whl") + "\n> " + python + " -I -B " + script.string() + " --setup-kit " + k +
        " --zig-archive " + k + "/downloads/zig.zip --wheel " + k + "/downloads/capstone.whl\n(exit 0)\n" + "\n> " +
        recompiler + "\n@step 1 5 Reading\na plain line\n@step 5 5 Writing\n(exit 0)\n\n=== done\n";
    EXPECT_EQ(Log(), expected);
    EXPECT_EQ(read_file(kit / "kit.json"), "{\n \"kit\": 2,\n \"python\": \"" + python + "\"\n}\n");
    // The archives are deleted once the set-up has succeeded; a later set-up has to fetch them
    // again.
    EXPECT_FALSE(fs::exists(kit / "downloads"));
    EXPECT_TRUE(fs::is_regular_file(kit / "zig" / "zig"));
    EXPECT_TRUE(fs::is_directory(kit / "site" / "capstone"));
    EXPECT_EQ(Requested(), (std::vector<std::string>{"/python.zip", "/zig.zip", "/capstone.whl"}));
    const Status s = Now();
    EXPECT_EQ(s.state, native_ready);
    // A pattern, because the seconds depend on the machine. The minutes are fixed at 0, so a build
    // that takes a minute or more fails here.
    EXPECT_TRUE(std::regex_match(s.text, std::regex("Built in 0 min [0-9]+ s\\."))) << s.text;
    EXPECT_EQ(s.progress, -1.0f);
    EXPECT_FALSE(state.build_running);
    // The stand-in left the module and its record where the game run looks.
    EXPECT_TRUE(fs::is_regular_file(user / "embr" / "recomp" / "embr_aot.dll"));
    EXPECT_TRUE(contains(read_file(user / "embr" / "recomp" / "module.json"), "\"program_id\": \"00040000000B7D00\""));

    // The second build: the kit is in place.
    EXPECT_EQ(Build(game.string(), false), "");
    // Only the recompiler's block is left: no download, no unpacking and no set-up. The header is
    // missing because LastBuildLog leaves it out.
    EXPECT_EQ(LastBuildLog(),
              "\n> " + recompiler + "\n@step 1 5 Reading\na plain line\n@step 5 5 Writing\n(exit 0)\n\n=== done\n");
    // The server's record covers both builds, so three requests in all means none from the second.
    EXPECT_EQ(Requested().size(), 3u) << "the second build asked the server again";
}

TEST_F(LauncherBuild, TheKitComesOverHttpsWithTheTestsCertificateAndFollowsARedirect) {
    // Python's address answers with a redirect to where the file is.
    python_body.clear();
    // The route has no body and answers 302; its Location header names the second route, which
    // holds the archive.
    Route moved = Served("/python.zip", {}, 302);
    moved.headers = {{"Location", "/files/python-3.12.10.zip"}};
    extra_routes = {moved, Served("/files/python-3.12.10.zip", python_zip)};
    Serve(true);
    EXPECT_EQ(Build(game.string(), false), "") << Log();
    // Both addresses are on record for Python because curl's -L follows the redirect. The file is
    // still stored under its local name, so the steps after it need not know.
    EXPECT_EQ(Requested(),
              (std::vector<std::string>{"/python.zip", "/files/python-3.12.10.zip", "/zig.zip", "/capstone.whl"}));
    // Without the certificate curl refuses the server.
    fs::remove_all(kit);
    // The curl tool looks at CURL_CA_BUNDLE first and at SSL_CERT_FILE when that is unset. Both
    // have to lead nowhere, or a certificate set on the machine could decide the case. The kit was
    // removed above so that there is something to download.
    env.unset("CURL_CA_BUNDLE");
    env.set("SSL_CERT_FILE", "/nonexistent");
    EXPECT_EQ(Build(game.string(), false), "The Python 3.12 download failed. Check the internet connection.");
}

namespace {

// The build's result and that the log (read after the build) ends with its
// failure line.
testing::AssertionResult FailsWith(const std::string& result, const fs::path& log_file, const std::string& sentence) {
    // The log is read here and not by the caller: C++ leaves the order of a call's arguments open,
    // so a log text passed beside Build() might be read before the build ran.
    const std::string log = read_file(log_file);
    if (result != sentence) return testing::AssertionFailure() << "the result is \"" << result << "\"\n" << log;
    const std::string tail = "\n=== failed: " + sentence + "\n";
    // The length is checked first because the sizes are unsigned; with a log shorter than the line
    // the subtraction would wrap to a huge position.
    if (log.size() < tail.size() || log.compare(log.size() - tail.size(), tail.size(), tail) != 0)
        return testing::AssertionFailure() << "the log does not end with the failure:\n" << log;
    return testing::AssertionSuccess();
}

}  // namespace

TEST_F(LauncherBuild, APythonDownloadThatIsNotTheExpectedFileIsDeletedAndFetchedAgainNextTime) {
    // A sound archive under the wrong name: the transfer succeeds and only the digest tells that
    // it is not Python.
    python_body = zig_zip;
    Serve();
    // The sentence shows the first 16 of the digest's 64 hex digits, and they are those of the
    // file received, not of the one expected.
    const std::string sentence =
        "The Python 3.12 download is not the expected file (SHA-256 " + Sha256sum(zig_zip).substr(0, 16) + "...).";
    EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(), sentence));
    // Were the file left behind, its presence could stand in the way of the next build's download.
    EXPECT_FALSE(fs::exists(kit / "downloads" / "python.zip"));
    python_body = python_zip;
    Serve();
    EXPECT_EQ(Build(game.string(), false), "") << Log();
    // The record outlives the change of server, so the first build's single request comes ahead of
    // the second's three. After the mismatch the first build did not go on to Zig.
    EXPECT_EQ(Requested(), (std::vector<std::string>{"/python.zip", "/python.zip", "/zig.zip", "/capstone.whl"}));
}

TEST_F(LauncherBuild, DownloadsThatFail) {
    struct Case {
        const char* name;
        Route python;
    };
    // In the first case nothing is served at Python's address, only at another one. The cut body
    // is told by its length, and the 403 carries the right archive, so that only the status can
    // make curl's -f fail it.
    const Case cases[] = {
        {"a 404", Served("/other.zip", python_zip)},
        {"a body cut short", Cut("/python.zip", python_zip, 1000)},
        {"a 403", Served("/python.zip", python_zip, 403)},
    };
    for (const Case& c : cases) {
        python_body.clear();
        extra_routes = {c.python};
        Serve();
        // The three causes share one sentence, since the launcher gets no more than curl's
        // failure.
        EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(),
                              "The Python 3.12 download failed. Check the internet connection."))
            << c.name;
        EXPECT_FALSE(fs::exists(kit / "python" / "python")) << c.name;
        // Ends this case's server before the next round starts another with different routes.
        server.reset();
    }
}

TEST_F(LauncherBuild, WithoutCurlNothingCanBeDownloaded) {
    Serve();
    // Only the link in the test's tools folder goes. The build must look there and not fall back
    // to the system's own curl.
    fs::remove(tools / "curl");
    EXPECT_TRUE(
        FailsWith(Build(game.string(), false), LogFile(), "Downloading needs curl, which this system does not have."));
    EXPECT_TRUE(Requested().empty());
}

TEST_F(LauncherBuild, WithoutTarPythonCannotBeUnpacked) {
    Serve();
    // curl is still there, so the download works and the build fails one step later. A tool that
    // is missing has its own sentence, apart from one that ran and failed.
    fs::remove(tools / "bsdtar");
    EXPECT_TRUE(
        FailsWith(Build(game.string(), false), LogFile(), "Unpacking needs tar, which this system does not have."));
}

TEST_F(LauncherBuild, TarAndPowerShellFailing) {
    Serve();
    // Both fakes print a line of their own, so the log can show which of them ran and in what
    // order.
    FakeTool("bsdtar", "echo 'bsdtar: cannot unpack'; exit 1");
    FakeTool("pwsh", "echo 'Expand-Archive: failed'; exit 1");
    EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(), "Python could not be unpacked."));
    // tar's output and exit code come before the PowerShell command, which proves that PowerShell
    // is the second choice.
    EXPECT_TRUE(contains(Log(), "\nbsdtar: cannot unpack\n(exit 1)\n\n> " + (tools / "pwsh").string() +
                                    " -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "))
        << Log();
    EXPECT_TRUE(contains(Log(), "\nExpand-Archive: failed\n(exit 1)\n")) << Log();
    // Without PowerShell only tar is tried.
    fs::remove(tools / "pwsh");
    // The log grows from build to build. Without this the first build's PowerShell command would
    // still be in it and the last check would fail.
    fs::remove(user / "embr" / "recomp-build.log");
    EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(), "Python could not be unpacked."));
    EXPECT_FALSE(contains(Log(), "-NoProfile")) << Log();
}

TEST_F(LauncherBuild, WhenTarFailsPowerShellUnpacksWithEveryPathQuoted) {
    // A home whose name holds both apostrophes, the typographic one too: in
    // the command each is doubled, so neither ends the literal.
    const fs::path home = dir /
                          "O\xE2\x80\x99"
                          "Brien's home";
    // The home, the user folder and the kit's path move together: the fixture worked them out for
    // its own folder, and one left behind would point the checks at the wrong place.
    user = home / "user";
    fs::create_directories(user / "embr");
    state.home_folder = home;
    state.user_folder = user;
    kit = user / "embr" / "recomp-kit";
    Serve();
    FakeTool("bsdtar", "exit 1");
    // The fake PowerShell keeps its arguments and unpacks the file it is
    // told about by the test (it reads no PowerShell).
    env.set("PWSH_ARGS", (dir / "pwsh-args.txt").string());
    // The two paths reach the fake unquoted through the environment, so it can unpack even if the
    // command's quoting were wrong; the quoting is compared on its own below.
    env.set("PWSH_ZIP", (kit / "downloads" / "python.zip").string());
    env.set("PWSH_DEST", (kit / "python").string());
    // Each argument is written on a line of its own, then the real bsdtar is run by its full path,
    // as the one in the tools folder is now the fake that fails.
    FakeTool("pwsh",
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$PWSH_ARGS\"\n"
             "exec /usr/bin/bsdtar -xf \"$PWSH_ZIP\" -C \"$PWSH_DEST\"");
    EXPECT_EQ(Build(game.string(), false), "") << Log();
    // The literal is split after \x99 because a hex escape takes every hex digit that follows, and
    // the B of the name is one. Inside PowerShell's single quotes a doubled quote stands for one,
    // so ' becomes '' and the typographic mark is doubled as well.
    const std::string zip = "'" + dir.string() +
                            "/O\xE2\x80\x99\xE2\x80\x99"
                            "Brien''s home/user/embr/recomp-kit/downloads/python.zip'";
    const std::string dest = "'" + dir.string() +
                             "/O\xE2\x80\x99\xE2\x80\x99"
                             "Brien''s home/user/embr/recomp-kit/python'";
    // Everything after -Command is one argument, so it fills a single line of the fake's file.
    // Splitting it at the spaces in the home's name would show here as extra lines.
    EXPECT_EQ(read_file(dir / "pwsh-args.txt"),
              "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-Command\n"
              "$ProgressPreference = 'SilentlyContinue'; $ErrorActionPreference = 'Stop'; Expand-Archive "
              "-LiteralPath " +
                  zip + " -DestinationPath " + dest + " -Force\n");
    EXPECT_TRUE(fs::is_regular_file(kit / "python" / "python"));
}

TEST_F(LauncherBuild, ASetUpThatFailsKeepsTheDownloads) {
    Serve();
    env.set("STANDIN_SETUP_FAIL", "1");
    EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(), "The build tools could not be unpacked."));
    EXPECT_TRUE(contains(Log(), "\nsetup: failing as asked\n(exit 1)\n")) << Log();
    // kit.json marks a finished set-up. Written too early, it would send the next build to the
    // recompiler with half a kit.
    EXPECT_FALSE(fs::exists(kit / "kit.json"));
    EXPECT_TRUE(fs::exists(kit / "downloads" / "zig.zip"));
    // The next build takes the downloads as they are.
    env.unset("STANDIN_SETUP_FAIL");
    EXPECT_EQ(Build(game.string(), false), "") << Log();
    // Still the first build's three requests: the retry found each archive in place with the right
    // digest.
    EXPECT_EQ(Requested().size(), 3u);
}

TEST_F(LauncherBuild, WithoutTheScriptsThereIsNoBuild) {
    Serve();
    // The folder that holds build_module.py goes while the root itself stays, so the existence of
    // the root alone must not be enough.
    fs::remove_all(scripts / "tools");
    EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(),
                          "The recompiler is missing from this installation (the recomp folder)."));
    // The whole log is this one line, without a header or a command: the scripts are looked for
    // before anything is written or fetched.
    EXPECT_EQ(Log(), "\n=== failed: The recompiler is missing from this installation (the recomp folder).\n");
    // An empty switch is no root; a later root is tried.
    env.set("EMBR_RECOMP_SCRIPTS", "");
    EXPECT_EQ(Build(game.string(), false), "The recompiler is missing from this installation (the recomp folder).");
}

TEST_F(LauncherBuild, AKitOfAnotherVersionIsSetUpAgainReusingTheDownloadsThatMatch) {
    Serve();
    ASSERT_EQ(Build(game.string(), false), "") << Log();
    // The recorded python exists, so the number alone makes this kit one of another version: 1
    // where the build writes 2.
    write_file(kit / "kit.json", "{\n \"kit\": 1,\n \"python\": \"" + (kit / "python" / "python").string() + "\"\n}\n");
    // The successful build deleted the folder, so it is made again with one archive that matches,
    // one that does not and none for Capstone.
    fs::create_directories(kit / "downloads");
    fs::copy_file(python_zip, kit / "downloads" / "python.zip");
    write_file(kit / "downloads" / "zig.zip", "an older Zig");
    write_file(kit / "python" / "left-over", "from the old kit");
    EXPECT_EQ(Build(game.string(), false), "") << Log();
    // Three requests from the first build, then two: the matching Python archive is used as it is,
    // while the changed Zig and the absent Capstone are fetched.
    EXPECT_EQ(Requested(),
              (std::vector<std::string>{"/python.zip", "/zig.zip", "/capstone.whl", "/zig.zip", "/capstone.whl"}));
    // Python unpacked afresh into an emptied folder.
    EXPECT_TRUE(contains(LastBuildLog(), "\n> " + (tools / "bsdtar").string() + " -xf ")) << LastBuildLog();
    EXPECT_FALSE(fs::exists(kit / "python" / "left-over"));
    EXPECT_TRUE(contains(read_file(kit / "kit.json"), "\"kit\": 2"));
    // A kit whose python is gone is set up again too.
    fs::remove(kit / "python" / "python");
    EXPECT_EQ(Build(game.string(), false), "") << Log();
    // Five so far and three more: the set-up before this one deleted its downloads, so nothing was
    // left to reuse.
    EXPECT_EQ(Requested().size(), 8u);
}

// The recompiler's lines and ends.
using LauncherBuildRecompiler = BuildTest;

TEST_F(LauncherBuildRecompiler, StepAndProgressLinesBecomeTheStatus) {
    std::string error;
    // The reader is called directly, without a process, so its effect on the shared status can be
    // seen line by line. A step alone has no measure, hence the progress of -1.
    ReadRecompilerLine("@step 2 5 Reading", &error);
    Status s = Now();
    EXPECT_EQ(s.text, "Step 2 of 5: Reading");
    EXPECT_EQ(s.progress, -1.0f);
    ReadRecompilerLine("@progress 150 600", &error);
    s = Now();
    // The text says step 4 although the last @step line said 2: a progress line counts as
    // compiling whatever came before. 150 / 600 gives 0.25.
    EXPECT_EQ(s.text, "Step 4 of 5: Compiling, 150 of 600 files");
    EXPECT_FLOAT_EQ(s.progress, 0.25f);
    // None of these may touch the status or the error. A total of 0 or below cannot be divided by,
    // words are not numbers, and "@err" is not "@error".
    for (const char* unchanged : {"@progress 1 0", "@progress 1 -4", "@progress x", "plain", "@step x 5 y", "@err x"})
        ReadRecompilerLine(unchanged, &error);
    s = Now();
    EXPECT_EQ(s.text, "Step 4 of 5: Compiling, 150 of 600 files");
    EXPECT_FLOAT_EQ(s.progress, 0.25f);
    EXPECT_EQ(error, "");
    // Each @error line replaces the sentence before it, so the caller is left with the last.
    ReadRecompilerLine("@error The first.", &error);
    ReadRecompilerLine("@error The second.", &error);
    EXPECT_EQ(error, "The second.");
    // The title is cut at 511 characters, and "Step 3 of 5: " is not counted in that.
    ReadRecompilerLine("@step 3 5 " + std::string(600, 'x'), &error);
    EXPECT_EQ(Now().text, "Step 3 of 5: " + std::string(511, 'x'));
}

TEST_F(LauncherBuildRecompiler, ProgressLinesStayOutOfTheLogAndEveryLineReachesTheReader) {
    std::vector<std::string> seen;
    const LineCallback on_line = [&seen](const std::string& line) { seen.push_back(line); };
    // "@progressive" is left out of the log as well: the start of the line decides, with no space
    // asked for after the word. "@progress 1 2" is the usual case.
    for (const char* line : {"@progress 1 2", "@step 1 2 x", "@error e", "plain", "@progressive"})
        LogToolLine(on_line, line);
    EXPECT_EQ(Log(), "@step 1 2 x\n@error e\nplain\n");
    // The filter is for the log only; all five lines, the two unlogged ones included, are passed
    // on.
    EXPECT_EQ(seen.size(), 5u);
    // An empty callback is allowed: the line is logged and nobody is called.
    LogToolLine(nullptr, "no reader");
    EXPECT_EQ(Log(), "@step 1 2 x\n@error e\nplain\nno reader\n");
}

TEST_F(LauncherBuildRecompiler, TheLastErrorLineIsTheResult) {
    ReadyKit();
    Script({"@error The first.", "@step 2 5 Reading", "@error The game's code is not where it should be.", "!exit 1"});
    const std::string sentence = "The game's code is not where it should be.";
    EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(), sentence));
    EXPECT_TRUE(contains(Log(), "\n@error The first.\n@step 2 5 Reading\n@error " + sentence + "\n(exit 1)\n"))
        << Log();
    // With no @error line there is no sentence to pass on, so the user is sent to the log, where
    // the tool's own words are kept.
    Script({"something went wrong", "!exit 2"});
    EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(),
                          "The recompiler stopped with an error: see user/embr/recomp-build.log."));
    EXPECT_TRUE(contains(Log(), "\nsomething went wrong\n(exit 2)\n")) << Log();
    // An error line with a success counts for nothing.
    Script({"@error not really"});
    EXPECT_EQ(Build(game.string(), false), "");
}

// Goes through StartBuild and its thread instead of calling Build, to see that the returned
// sentence ends up in the status.
TEST_F(LauncherBuildRecompiler, AFailedBuildIsStateFourWithItsSentence) {
    ReadyKit();
    Script({"@error It broke.", "!exit 1"});
    {
        auto lock = LockLauncher();
        state.game_path = game.string();
    }
    StartBuildAndWait(false);
    const Status s = Now();
    EXPECT_EQ(s.state, native_failed);
    EXPECT_EQ(s.text, "It broke.");
}

TEST_F(LauncherBuildRecompiler, ACancelWhileItRunsEndsItWithCodeOne) {
    ReadyKit();
    const fs::path paused = dir / "paused";
    Script({"@step 1 5 Reading", "!pause " + paused.string()});
    {
        auto lock = LockLauncher();
        state.game_path = game.string();
    }
    StartBuild(false);
    // At most 12,000 looks 10 ms apart, so about two minutes. Canceling without this wait could
    // hit the build before the recompiler had started, which is another case.
    for (int i = 0; i < 12000 && !fs::exists(paused); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(paused)) << Log();
    EXPECT_EQ(Now().state, native_building);
    CancelBuild();
    WaitForBuild();
    const Status s = Now();
    // A cancel has no state of its own: it ends as a failure, and only the text tells the two
    // apart.
    EXPECT_EQ(s.state, native_failed);
    EXPECT_EQ(s.text, "Canceled.");
    // The ended process is logged with code 1, as if it had failed by itself, while the result
    // stays "Canceled.".
    EXPECT_TRUE(contains(LastBuildLog(), "\n@step 1 5 Reading\n(exit 1)\n")) << Log();
    // A canceled build closes the log with neither of the two end lines.
    EXPECT_FALSE(contains(Log(), "=== failed")) << Log();
    EXPECT_FALSE(contains(Log(), "=== done")) << Log();
    EXPECT_FALSE(contains(Log(), "pause: never ended"));
}

TEST_F(LauncherBuildRecompiler, AnAndroidBuildKeepsTheStateFromBeforeAndSaysItsOwnResult) {
    ReadyKit();
    {
        auto lock = LockLauncher();
        state.game_path = game.string();
        // A state no finished build would set, so that it can only survive if the Android build
        // leaves it alone.
        state.native_state = native_other_version;
        state.native_text = "Built earlier for another version of tidewell.";
    }
    StartBuildAndWait(true);
    Status s = Now();
    EXPECT_EQ(s.state, native_other_version);
    // The state stays, but the old sentence does not: the Android build's result goes to
    // android_text instead.
    EXPECT_EQ(s.text, "");
    const std::vector<std::string> args = StandinArguments();
    // 13 arguments are common to both kinds of build, so the target and its value are at 13 and
    // 14.
    ASSERT_GE(args.size(), 15u);
    EXPECT_EQ(args[13], "--target");
    EXPECT_EQ(args[14], "android-arm64");
    // The seconds vary, and .+ stands for the app's own folder name, which this test leaves open.
    // The dots and brackets of the sentence are escaped so that they match only themselves.
    EXPECT_TRUE(std::regex_match(state.android_text,
                                 std::regex("Built in 0 min [0-9]+ s: copy the folder user/embr/recomp-android into "
                                            "the Android app's user/embr folder \\(over USB: Android/data/.+/files/"
                                            "user/embr\\), with your game file in its user folder\\.")))
        << state.android_text;

    const fs::path paused = dir / "paused";
    Script({"!pause " + paused.string()});
    // Again on Android, this time canceled: the sentence gets the Android prefix, and the native
    // state must still be the one set at the top.
    StartBuild(true);
    for (int i = 0; i < 12000 && !fs::exists(paused); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(paused)) << Log();
    CancelBuild();
    WaitForBuild();
    s = Now();
    EXPECT_EQ(state.android_text, "The Android build failed: Canceled.");
    EXPECT_EQ(s.state, native_other_version);
}

TEST_F(LauncherBuildRecompiler, APythonThatCannotStartLeavesItsCommandAndCouldNotStart) {
    ReadyKit();
    // A regular file that is no program.
    write_file(kit / "python" / "python", "not a program");
    // Without the execute permission the start itself fails. The file still exists, so the kit
    // passes for complete and the build gets as far as the recompiler.
    fs::permissions(kit / "python" / "python", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(FailsWith(Build(game.string(), false), LogFile(),
                          "The recompiler stopped with an error: see user/embr/recomp-build.log."));
    const std::string log = LastBuildLog();
    EXPECT_TRUE(contains(log, "\n> " + (kit / "python" / "python").string() + " -I -B ")) << log;
    EXPECT_TRUE(contains(log, "\ncould not start\n")) << log;
    // No process ran, so there is no exit code to log.
    EXPECT_FALSE(contains(log, "(exit")) << log;
}

TEST_F(LauncherBuildRecompiler, StartBuildRefusesWhatItCannotBuild) {
    ReadyKit();
    struct Case {
        const char* name;
        std::string path, message;
        bool running;
        int update;
    };
    // Each row has a single reason to refuse; the rows after the first name a real game, so a
    // missing path cannot be what stops them.
    const Case cases[] = {
        {"no game file", "", "", false, update_none},
        {"a refused game file", game.string(), "This is not a 3DS game file.", false, update_none},
        {"an update being installed", game.string(), "", false, update_working},
        {"a build running", game.string(), "", true, update_none},
    };
    for (const Case& c : cases) {
        {
            auto lock = LockLauncher();
            state.game_path = c.path;
            state.game_message = c.message;
            state.build_running = c.running;
            state.update_state = c.update;
            // Reset each round, so that a build which started after all would show as a changed
            // state.
            state.native_state = native_none;
        }
        StartBuild(false);
        // A thread that can be joined would mean that StartBuild had started one.
        EXPECT_FALSE(state.build_thread.joinable()) << c.name;
        EXPECT_EQ(Now().state, native_none) << c.name;
    }
    // The last row left the flag set with no thread behind it; it is cleared so that nothing later
    // takes a build to be running.
    auto lock = LockLauncher();
    state.build_running = false;
}

// The tool runs themselves.
using LauncherBuildTools = BuildTest;

namespace {

// WatchSleep is given only the milliseconds, so the test and the hook share the paths and results
// through these globals. They are set anew for each case.
fs::path g_watched;
fs::path g_release;
std::vector<std::pair<std::string, float>> g_seen;
int g_sleeps = 0;

// The watch's sleep: the first waits until the download holds 5,000,000
// bytes (the server holds there), the second notes what the status showed
// and lets the server go on; the rest yield.
void WatchSleep(unsigned ms) {
    // The watch must ask for its real interval even though the hook does not sleep that long.
    EXPECT_EQ(ms, 250u);
    g_sleeps++;
    if (g_sleeps == 1) {
        // Up to 6,000 looks of 10 ms, a minute in all. The file may not exist at first, which is
        // why the size is asked for with an error code and not with a throw.
        for (int i = 0; i < 6000; i++) {
            std::error_code ec;
            if (fs::file_size(g_watched, ec) == 5000000 && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else if (g_sleeps == 2) {
        // Between the first sleep and this one the watch has looked at the file and set the
        // status. Taking the lock here also shows that the watch does not hold it while it sleeps;
        // otherwise the test would hang.
        auto lock = LockLauncher();
        g_seen.emplace_back(state.native_text, state.native_progress);
        // Only after the status is noted: once the server goes on, the size and the text may
        // change.
        write_file(g_release, "go\n");
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST_F(LauncherBuildTools, AWatchedDownloadShowsItsSizeEveryLook) {
    // A file of the Python archive's size, held by the server at 5,000,000.
    const fs::path big = served / "big.bin";
    // Long enough to go on after the hold, so the download is still unfinished when the status is
    // noted.
    write_file(big, std::string(11133606, 'p'));
    g_release = dir / "release";
    extra_routes = {Held("/big.bin", big, 5000000, g_release)};
    Serve();
    launcher_set_tool_watch_sleep(WatchSleep);
    // The tools are run inside this folder, so it has to exist even though no kit is set up here.
    fs::create_directories(kit);
    struct Case {
        u64 expected_size;
        const char* text;
        float progress;
    };
    // A MB is 1,048,576 bytes, rounded down: 5,000,000 gives 4 and 11,133,606 gives 10. An
    // expected size of 0 means unknown, so the total is left out and the progress is -1.
    for (const Case& c : {Case{11133606, "Downloading Python 3.12: 4 of 10 MB", 5000000.0f / 11133606.0f},
                          Case{0, "Downloading Python 3.12: 4 MB", -1.0f}}) {
        // Each case gets its own file; one left complete by the first would never have the size
        // the hook waits for at the start.
        g_watched = dir / ("got-" + std::to_string(c.expected_size));
        g_sleeps = 0;
        g_seen.clear();
        // The server holds only while this file is missing, so the first case's release has to go
        // before the second request.
        fs::remove(g_release);
        // -N: curl writes each piece as it comes, so the file holds all that
        // came before the hold (without it up to a buffer's worth waits).
        EXPECT_TRUE(RunTool({(tools / "curl").string(), "-sSfLN", "-o", g_watched.string(), server->url() + "/big.bin"},
                            nullptr, g_watched, c.expected_size, "Python 3.12"))
            << Log();
        // Exactly one note is taken, in the second sleep; none would mean that the run ended
        // before the watch had slept twice.
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].first, c.text);
        EXPECT_FLOAT_EQ(g_seen[0].second, c.progress);
        EXPECT_NEAR(g_seen[0].second, c.expected_size ? 0.449 : -1.0, 0.001);
        EXPECT_EQ(fs::file_size(g_watched), 11133606u);
    }
}

TEST_F(LauncherBuildTools, ALogFileRunWritesTheToolsOutputIntoTheLog) {
    fs::create_directories(kit);
    // Shortens the watch's wait so that the test does not spend its time there.
    launcher_set_tool_watch_sleep([](unsigned) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    // No callback is given, so the output goes to the log by way of the file run. The watched file
    // never appears, which must not matter, and exit code 3 makes the result false.
    EXPECT_FALSE(RunTool({"/bin/sh", "-c", "pwd; echo said; echo err >&2; exit 3"}, nullptr, dir / "none", 0, "x"));
    // pwd shows that the tool runs in the kit's folder; canonical() matches it if the temporary
    // folder is reached through a link. Output and errors share the log in the order they were
    // written.
    EXPECT_EQ(Log(), "\n> /bin/sh -c pwd; echo said; echo err >&2; exit 3\n" + fs::canonical(kit).string() +
                         "\nsaid\nerr\n(exit 3)\n");
    EXPECT_EQ(state.build_child.process.id, -1);
}

TEST_F(LauncherBuildTools, APipedRunKeepsItsChildWhereTheCancelFindsIt) {
    fs::create_directories(kit);
    {
        // RunTool is called without StartBuild, so the flag is set by hand to stand for the build
        // that CancelBuild is to end.
        auto lock = LockLauncher();
        state.build_running = true;
    }
    std::vector<std::string> lines;
    // exec turns the shell into the sleep, so ending the child also closes the pipe. A sleep
    // started beside the shell could keep it open and the reader waiting for 30 seconds.
    const bool ok = RunTool(
        {"/bin/sh", "-c", "echo first; exec sleep 30"},
        [&lines](const std::string& line) {
            lines.push_back(line);
            CancelBuild();  // the player's cancel, here from the reading thread
        },
        {}, 0, "");
    EXPECT_FALSE(ok);
    // The callback runs while the child is alive, so the child must be in state.build_child before
    // the first line is read, or the cancel would find nothing to end.
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
    EXPECT_TRUE(contains(Log(), "\nfirst\n(exit 1)\n")) << Log();
    auto lock = LockLauncher();
    EXPECT_TRUE(state.build_canceled);
    // -1 again once the run is over, so that a later cancel cannot reach a process id that now
    // belongs to something else.
    EXPECT_EQ(state.build_child.process.id, -1);
    state.build_running = false;
}
