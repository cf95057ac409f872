// The launcher's actions as the overlay's pages post them: Play's steps,
// the game file's field and chooser, the pages and folders opened, the
// session logs, Quit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/settings.h"
#include "game_fixture.h"
#include "launcher/download_settings.h"
#include "launcher/game_file.h"
#include "launcher/launcher.h"
#include "launcher/native_code.h"
#include "launcher/state.h"
#include "platform/process.h"

using namespace launcher;

namespace {

// Runs launcher_action with a bin folder of its own first on PATH, so that scripts written by Tool
// stand in for zenity, kdialog and xdg-open. The tests read world.calls for the launcher calls an
// action made, in their order.
class Actions : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        bin = dir / "bin";
        fs::create_directories(bin);
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    void TearDown() override {
        // The game Play started is waited for before the folders go.
        plat::Child child;
        {
            auto lock = LockLauncher();
            // Only the process is copied under the lock; the wait below runs without it. A
            // negative id means that no game was started.
            child = state.game_process.process;
        }
        if (child.id >= 0) plat::process_wait(&child, nullptr);
        GameTest::TearDown();
    }
    // The body is shell text without the first line. Writing the same name again replaces the
    // script, which lets one test go through several answers.
    void Tool(const std::string& name, const std::string& body) {
        write_file(bin / name, "#!/bin/sh\n" + body);
        fs::permissions(bin / name, fs::perms(0755));
    }
    // The lines of a file once it has n of them (a generous bound).
    std::vector<std::string> Lines(const fs::path& file, size_t n) {
        std::vector<std::string> lines;
        // 3000 looks 10 ms apart make about 30 seconds. The programs run on their own after the
        // action returns, hence the wait; when time runs out, the lines found so far go back and
        // the caller's comparison shows what is missing.
        for (int i = 0; i < 3000; i++) {
            lines.clear();
            std::istringstream in(read_file(file));
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }
    // Brings the record to where Play may start: native code ready and no complaint about the game
    // file, two of the conditions that PostSnapshot puts into can_play.
    void Ready() {
        ReadyHome();
        settings_load(state.settings_file.c_str());
        ReadGamePath();
        CheckNativeCode();
        ASSERT_EQ(state.native_state, native_ready) << state.native_text;
        ASSERT_EQ(state.game_message, "");
    }
    fs::path bin;
};

}  // namespace

TEST_F(Actions, AKindOutsideTheTableIsOnlyLogged) {
    StderrCapture err(dir / "err.txt");
    // A new record starts with state_changed true, so it is cleared first for the check below to
    // mean anything.
    state.state_changed = false;
    launcher_action(100, "text");
    // The exact comparison also shows that the action's text is left out of the log line.
    EXPECT_EQ(err.text(), "launcher: action 100\n");
    EXPECT_TRUE(world.calls.empty());
    EXPECT_FALSE(state.state_changed);
    EXPECT_FALSE(state.quit_requested);
}

TEST_F(Actions, QuitEndsTheLoopAtItsNextPass) {
    launcher_action(6, nullptr);
    EXPECT_TRUE(state.quit_requested);
}

TEST_F(Actions, PlayStartsTheGameAndHidesTheWindow) {
    Ready();
    StderrCapture err(dir / "err.txt");
    launcher_action(29, nullptr);
    EXPECT_TRUE(state.game_running);
    // The order counts: the save-sync check is waited for before the game can touch its saves, and
    // the window goes last. The full list also shows that no recheck was asked for.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"cairn_wait_check", "discord_hold 1", "show_window 0"}));
    EXPECT_TRUE(contains(err.text(), "launcher: action 29\n")) << err.text();
    EXPECT_TRUE(contains(err.text(), "launcher: started the game\n")) << err.text();
    // The overlay's settings went to settings.ini first, for the game to read.
    EXPECT_TRUE(contains(read_file(state.settings_file), "[General]")) << read_file(state.settings_file);
}

TEST_F(Actions, PlayDoesNothingWhileAnUpdateDownloadsOrTheGameRuns) {
    Ready();
    state.update_state = update_working;
    launcher_action(29, nullptr);
    EXPECT_TRUE(world.calls.empty());
    EXPECT_FALSE(state.game_running);
    // A failed update does not block Play, so the next refusal can only come from game_running.
    // The last Play then starts, which proves that the setup was playable all along.
    state.update_state = update_failed;
    state.game_running = true;
    launcher_action(29, nullptr);
    EXPECT_TRUE(world.calls.empty());
    state.game_running = false;
    launcher_action(29, nullptr);
    EXPECT_TRUE(state.game_running);
}

TEST_F(Actions, APlayWhoseStartFailsLeavesTheWindowAndAsksForARecheck) {
    Ready();
    // Only the start itself fails here. The sync check was already waited for by then, and neither
    // discord_hold nor show_window may follow.
    state.home_folder = dir / "no such folder";
    launcher_action(29, nullptr);
    EXPECT_FALSE(state.game_running);
    EXPECT_EQ(world.calls, (std::vector<std::string>{"cairn_wait_check", "cairn_recheck"}));
}

TEST_F(Actions, AnEmptyGameFileFieldWritesALoneLineFeed) {
    write_file(user / "embr" / "game-path.txt", "/old/game.cci\n");
    launcher_action(34, "");
    // The file is kept with an empty line in it, so the old path is gone but the file is not
    // removed.
    EXPECT_EQ(read_file(user / "embr" / "game-path.txt"), "\n");
    EXPECT_EQ(state.game_path, "");
}

TEST_F(Actions, BrowseTakesTheChoosersPathAndACancelChangesNothing) {
    const fs::path args = dir / "zenity-args.txt";
    // Each argument goes on its own line, so a title or filter with spaces must arrive as one
    // argument. The warning on the error stream must not end up in the chosen path.
    Tool("zenity", "for a in \"$@\"; do echo \"$a\"; done > " + sh_quote(args.string()) +
                       "\necho 'Gtk-WARNING: no display' >&2\necho '/games/chosen game.cci'\n");
    EXPECT_TRUE(FileChooserFound());
    state.game_path = "/games/current.cci";
    launcher_action(33, nullptr);
    EXPECT_EQ(state.game_path, "/games/chosen game.cci");
    EXPECT_EQ(read_file(user / "embr" / "game-path.txt"), "/games/chosen game.cci\n");
    EXPECT_EQ(read_file(args),
              "--file-selection\n--title=Veyra: Embercrown (USA), decrypted\n"
              "--file-filter=3DS game dumps (*.3ds, *.cci, *.cxi, *.zcci, *.zcxi) | *.3ds *.cci *.cxi *.zcci *.zcxi\n"
              "--file-filter=All files | *\n--filename=/games/current.cci\n");

    // Removed so that its absence afterwards shows that a cancel wrote nothing.
    fs::remove(user / "embr" / "game-path.txt");
    // A path is printed but the exit status is 1: the status decides, and the path is ignored.
    Tool("zenity", "echo '/games/other.cci'\nexit 1\n");
    launcher_action(33, nullptr);
    EXPECT_EQ(state.game_path, "/games/chosen game.cci");
    EXPECT_FALSE(fs::exists(user / "embr" / "game-path.txt"));

    // Success without any output counts as a cancel too.
    Tool("zenity", "exit 0\n");
    launcher_action(33, nullptr);
    EXPECT_EQ(state.game_path, "/games/chosen game.cci");
    EXPECT_FALSE(fs::exists(user / "embr" / "game-path.txt"));
}

TEST_F(Actions, ALongCurrentPathStartsTheChooserWithoutIt) {
    const fs::path args = dir / "zenity-args.txt";
    Tool("zenity", "for a in \"$@\"; do echo \"$a\"; done > " + sh_quote(args.string()) + "\nexit 1\n");
    // The slash and size - 1 letters make a path of exactly size bytes: 4094 is still handed to
    // the chooser, 4095 is left out. The script exits with 1, so game_path stays as set, and it
    // rewrites the arguments file on each run.
    for (size_t size : {size_t(4094), size_t(4095)}) {
        SCOPED_TRACE(size);
        state.game_path = "/" + std::string(size - 1, 'a');
        launcher_action(33, nullptr);
        EXPECT_EQ(contains(read_file(args), "--filename="), size <= 4094);
    }
}

TEST_F(Actions, WithoutAChooserThereIsNone) {
    // PATH is bin alone, so a chooser installed on the machine is not found. The kdialog script
    // below therefore gets by with the shell's own for and echo.
    env.set("PATH", bin.string());
    EXPECT_FALSE(FileChooserFound());
    state.game_path = "/games/current.cci";
    launcher_action(33, nullptr);
    EXPECT_EQ(state.game_path, "/games/current.cci");
    const fs::path args = dir / "kdialog-args.txt";
    Tool("kdialog",
         "for a in \"$@\"; do echo \"$a\"; done > " + sh_quote(args.string()) + "\necho '/games/from kdialog.cci'\n");
    EXPECT_TRUE(FileChooserFound());
    launcher_action(33, nullptr);
    EXPECT_EQ(state.game_path, "/games/from kdialog.cci");
    // Unlike zenity's --filename=, the current path is an argument of its own, right after
    // --getopenfilename.
    EXPECT_TRUE(contains(read_file(args), "--getopenfilename\n/games/current.cci\n")) << read_file(args);
}

TEST_F(Actions, TheBugReportFormOpensWithTheLogsFolder) {
    const fs::path opened = dir / "opened.txt";
    Tool("xdg-open", "echo \"$1\" >> " + sh_quote(opened.string()) + "\n");
    launcher_action(54, nullptr);
    std::vector<std::string> lines = Lines(opened, 2);
    // The two xdg-open processes may append in either order. After sorting, the folder comes
    // first, since "/" sorts before the "h" of the web address.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{(user / "logs").string(), std::string(TDW_CODE_HOST_WEB) + "/" +
                                                                             TDW_PROJECT_REPOSITORY +
                                                                             "/issues/new?template=bug_report.yml"}));
    EXPECT_TRUE(fs::is_directory(user / "logs"));
}

TEST_F(Actions, TheUserFolderOpens) {
    const fs::path opened = dir / "opened.txt";
    Tool("xdg-open", "echo \"$1\" >> " + sh_quote(opened.string()) + "\n");
    launcher_action(35, nullptr);
    EXPECT_EQ(Lines(opened, 1), (std::vector<std::string>{user.string()}));
}

TEST_F(Actions, RefreshingTheSessionLogsReplacesTheListAndPostsIt) {
    EMBR::SessionLogEntry old;
    // This entry has no log on the disk, so an empty list afterwards shows that the list is
    // replaced and not added to.
    old.file = "tidewell_2026-01-01_10-00-00.log";
    state.session_logs = {old};
    state.state_changed = false;
    launcher_action(46, nullptr);
    EXPECT_TRUE(state.session_logs.empty());
    EXPECT_TRUE(state.state_changed);
    PostSnapshot();
    EXPECT_EQ(world.posts, 1);
    EXPECT_TRUE(world.last.session_logs.empty());
}

TEST_F(Actions, TheSaveSyncChoicesGoToTheClient) {
    for (int kind : {66, 67, 68}) launcher_action(kind, nullptr);
    EXPECT_EQ(world.calls, (std::vector<std::string>{"cairn_keep_local", "cairn_use_server", "cairn_retry"}));
}
