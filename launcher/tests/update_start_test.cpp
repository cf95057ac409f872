// The update at the launcher's two starts: the list an earlier run kept
// bringing the window up in place of the game, the release check's thread
// left out under Harborlane, and the new program started at the window's
// end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "game_fixture.h"
#include "launcher/launcher.h"
#include "launcher/modes.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"

using namespace launcher;

namespace {

// One release, 0.0.8, with a Linux package and a digest of 64 hex digits, which makes it an offer
// that can be installed. Its download address is on the loopback, so the tests do not depend on
// the network.
constexpr const char* kept_offer =
    "[{\"tag_name\": \"v0.0.8\", \"html_url\": \"https://example.test/0.0.8\", \"assets\": [{\"name\": "
    "\"tdw-linux-x64.zip\", \"browser_download_url\": \"http://127.0.0.1:1/tdw-linux-x64.zip\", \"digest\": "
    "\"sha256:"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\", \"size\": 44040192}]}]";

// A home ready to play, a program folder that an update could replace, and a kept release list.
// Each test then changes one condition and looks at whether the game ran, the window opened or the
// check left traces.
class UpdateStart : public GameTest {
protected:
    void SetUp() override {
        // The base goes first, since dir and user come from it.
        GameTest::SetUp();
        ReadyHome();
        installed = dir / "installed";
        write_file(installed / "tdw", "the program\n");
        // The recompiler script beside the program makes a release installable here; without it
        // the offer would only point to its page.
        write_file(installed / "recomp" / "tools" / "embr" / "recomp" / "build_module.py", "# recompiler\n");
        launcher_set_program_folder(installed.c_str());
        write_file(user / "embr" / "update" / "releases.json", kept_offer);
        // A check that runs fails at once: nothing listens there.
        env.set("EMBR_UPDATE_URL", "http://127.0.0.1:1/releases");
    }
    // Entries are compared whole, arguments included, so "video_init 3" does not count a
    // video_init with another scale.
    int Calls(const std::string& call) const { return int(std::count(world.calls.begin(), world.calls.end(), call)); }
    fs::path installed;
};

}  // namespace

TEST_F(UpdateStart, AWaitingReleaseOpensTheLauncher) {
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(PlayWithoutLauncher("direct"), 0);
    EXPECT_TRUE(contains(err.text(),
                         "launcher: Tidewell 0.0.8 waits (the last look found it)\n"
                         "launcher: a newer release to install: the launcher\n"))
        << err.text();
    EXPECT_TRUE(Runs().empty());
    EXPECT_EQ(Calls("video_init 3"), 1);
}

// The list with 0.0.8 is still in place, so the missing "waits" line shows that the switch keeps
// it from being read. The missing update.log shows that no check ran beside the game either.
TEST_F(UpdateStart, WithTheCheckOffTheKeptListIsNotRead) {
    env.set("EMBR_UPDATE_URL", "off");
    Script("0");
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(PlayWithoutLauncher("direct"), 0);
    EXPECT_FALSE(contains(err.text(), "waits")) << err.text();
    EXPECT_EQ(Runs().size(), 1u);
    EXPECT_FALSE(fs::exists(user / "embr" / "update.log"));
}

TEST_F(UpdateStart, UnderHarborlaneNoReleaseCheckRuns) {
    env.set("HARBORLANE", "1");
    // A probe for the cleanup, which belongs to the check's thread: the file must still be there
    // at the end.
    write_file(installed / "tdw.updating-old", "a leftover\n");
    Script("0");
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(PlayWithoutLauncher("harborlane"), 0);
    EXPECT_EQ(Runs().size(), 1u);
    EXPECT_FALSE(contains(err.text(), "waits")) << err.text();
    EXPECT_FALSE(fs::exists(user / "embr" / "update.log"));
    EXPECT_TRUE(fs::exists(installed / "tdw.updating-old"));
}

TEST_F(UpdateStart, WithoutAWaitingReleaseTheCheckRunsBesideTheGame) {
    // Without the kept list nothing holds the game back, and the check goes to the address from
    // SetUp, which refuses the connection.
    fs::remove(user / "embr" / "update" / "releases.json");
    write_file(installed / "tdw.updating-old", "a leftover\n");
    Script("0");
    EXPECT_EQ(PlayWithoutLauncher("direct"), 0);
    EXPECT_EQ(Runs().size(), 1u);
    // The game's end joined the check: the leftover went and curl's run is
    // logged.
    EXPECT_FALSE(fs::exists(installed / "tdw.updating-old"));
    EXPECT_TRUE(contains(read_file(user / "embr" / "update.log"), "no release list from http://127.0.0.1:1/releases\n"))
        << read_file(user / "embr" / "update.log");
}

TEST_F(UpdateStart, TheWindowsEndStartsTheNewProgram) {
    env.set("EMBR_UPDATE_URL", "off");
    const fs::path started = dir / "started.txt";
    // The script writes to a second name and moves the file when both lines are in, so the wait
    // below cannot read it half written.
    write_file(installed / "tdw", "#!/bin/sh\necho \"$@\" > '" + started.string() + ".new'; pwd >> '" +
                                      started.string() + ".new'; mv '" + started.string() + ".new' '" +
                                      started.string() + "'\n");
    fs::permissions(installed / "tdw", fs::perms::owner_all);
    // Set by hand here; a finished update leaves the same path in it.
    state.restart_program = installed / "tdw";
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    EXPECT_TRUE(contains(err.text(), "launcher: starting " + (installed / "tdw").string() + "\n")) << err.text();
    // The new program runs on its own after Launcher has returned, so its file may come later.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The first line holds the arguments, the second the working folder, which must be the
    // program's own.
    EXPECT_EQ(read_file(started), "--launcher\n" + installed.string() + "\n");
}
