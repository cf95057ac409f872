// The launcher window's start, loop and end, in this process, with a fake
// video output whose frame answers false at the 10th (the window closed)
// and a fake overlay; the game and the tools are small programs.
#include <algorithm>
#include <thread>

#include "base/activity.h"
#include "launcher/launcher.h"
#include "launcher/modes.h"
#include "launcher/state.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "support.h"

using namespace launcher;

namespace {

// Serves as the sign that the settings have been written: the fakes of the first test note it as 1
// or 0 when a call arrives, so the call list shows on which side of the write each call fell.
bool has_general(const fs::path& settings) {
    return contains(read_file(settings), "[General]");
}

// The position of the first call that begins with text, or -1.
int call_at(const std::string& text) {
    // With position 0, rfind can match only at the very start, so this tests a prefix:
    // "show_window" finds "show_window 1" too, and "discord_stop" finds the entry with the
    // settings note behind it.
    for (size_t i = 0; i < world.calls.size(); i++)
        if (world.calls[i].rfind(text, 0) == 0) return int(i);
    return -1;
}

std::string calls_text() {
    std::string s;
    for (const std::string& c : world.calls) s += c + "\n";
    return s;
}

// The replaced calls below are lambdas that capture nothing, so they reach the path through this
// global; the test sets it before it runs the launcher.
fs::path g_settings;

}  // namespace

using LauncherWindow = LauncherTest;

TEST_F(LauncherWindow, TheFirstPassPostsAndTheEndStepsRunInTheirOrder) {
    g_settings = state.settings_file;
    // The lambda is called on the spot: it takes the full set of fakes and swaps two of them, so
    // that the rest still record as usual. This has to be done before Launcher() runs.
    launcher_set_calls([] {
        LauncherCalls c = fake_calls();
        c.embr_discord_stop = [] {
            world.calls.push_back(std::string("discord_stop, settings written ") +
                                  (has_general(g_settings) ? "1" : "0"));
        };
        c.video_shutdown = [] {
            world.calls.push_back(std::string("video_shutdown, settings written ") +
                                  (has_general(g_settings) ? "1" : "0"));
        };
        return c;
    }());
    // A post comes before the first frame, so the count is already 1 when frame 1 asks, and passes
    // without a change must not add to it.
    world.on_frame = [](int) { EXPECT_EQ(world.posts, 1) << "every frame after the first post is unchanged"; };
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    EXPECT_EQ(world.frames, 10);
    EXPECT_EQ(world.posts, 1);
    // A 4 ms sleep after every frame that did not end the loop.
    EXPECT_EQ(world.sleeps, std::vector<unsigned>(9, 4u));
    // An assertion that stops the test, since with fewer than two calls the unsigned size() - 2
    // would wrap round and index far outside the list.
    ASSERT_GE(world.calls.size(), 2u) << calls_text();
    // The pair of marks pins the order at the end: first the Discord stop (still 0), then the
    // write of the settings, then the video shutdown (now 1).
    EXPECT_EQ(world.calls[world.calls.size() - 2], "discord_stop, settings written 0") << calls_text();
    EXPECT_EQ(world.calls.back(), "video_shutdown, settings written 1") << calls_text();
    EXPECT_TRUE(world.last.launcher_mode);
    EXPECT_EQ(started_by, "launcher");
    EXPECT_FALSE(contains(err.text(), "no window")) << err.text();
}

TEST_F(LauncherWindow, TheStartStepsTakeTheSettingsAndTheFolders) {
    write_file(state.settings_file,
               "[native]\nresolution=2.7\nvolume=55\naniso=8\nvsync=false\nfilter=linear\n"
               "power_saving=false\nrenderer=opengl\n");
    // The loop ends with its first frame, so the list holds the steps of start and end and nothing
    // else.
    world.frame_false_at = 1;
    EXPECT_EQ(Launcher(), 0);
    const std::string u = user.string();
    const std::string settings = state.settings_file.string();
    // The whole list is compared, so a missing, added or moved call fails. In display_options the
    // resolution 2.7 arrives as 2, cut and not rounded, while 55 and 8 are the volume and aniso;
    // power_saving=false gives the last 0 on any machine.
    const std::vector<std::string> expected = {
        "saves_start " + u + " 0",
        "discord_start 1",
        "mods_set_paths " + u + " " + settings + " " + plat::program_folder(),
        "launcher_mode 1",
        "display_options 0 2 0 55 8 0 0",
        "video_set_option layout single",
        "video_set_option renderer opengl",
        "video_init 3",
        "discord_stop",
        "video_shutdown",
    };
    EXPECT_EQ(world.calls, expected) << calls_text();
}

TEST_F(LauncherWindow, WithoutSettingsTheDisplayOptionsAreTheDefaults) {
    world.frame_false_at = 1;
    EXPECT_EQ(Launcher(), 0);
    // Without a setting the last display option depends on the machine: 4 processors give 1 and 8
    // give 0, so the expected text is worked out here and not fixed.
    const bool few_threads = plat::processor_count() <= 4;
    EXPECT_GE(call_at(std::string("display_options 0 4 1 100 1 1 ") + (few_threads ? "1" : "0")), 0) << calls_text();
    EXPECT_GE(call_at("video_set_option renderer auto"), 0) << calls_text();
}

TEST_F(LauncherWindow, AChangeDuringTheLoopIsPostedBeforeTheNextFrame) {
    world.on_frame = [](int n) {
        // The change is made inside frame 5, after that pass has had its chance to post, so the
        // next pass must post it before frame 6. With the first post that makes 2, and the frames
        // left add none.
        if (n == 5) {
            // The lock covers only this block and is released before the frame returns to the
            // launcher's loop.
            auto lock = LockLauncher();
            state.native_text = "changed at 5";
            state.state_changed = true;
        }
        if (n == 6) {
            EXPECT_EQ(world.posts, 2);
            EXPECT_EQ(world.last.native_text, "changed at 5");
        }
    };
    EXPECT_EQ(Launcher(), 0);
    EXPECT_EQ(world.posts, 2);
}

TEST_F(LauncherWindow, WithoutAWindowItSaysSoAndLeavesAtOnce) {
    world.video_init_result = -1;
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 1);
    EXPECT_TRUE(contains(err.text(), "launcher: no window (Vulkan or OpenGL 3.3 is needed)\n")) << err.text();
    EXPECT_EQ(world.calls.back(), "no_driver_message " + (user / "launcher.log").string()) << calls_text();
    EXPECT_EQ(world.frames, 0);
    EXPECT_EQ(world.posts, 0);
    // A start that failed has nothing to stop: neither end step is called, and no settings file is
    // left behind.
    EXPECT_EQ(call_at("discord_stop"), -1);
    EXPECT_EQ(call_at("video_shutdown"), -1);
    EXPECT_FALSE(fs::exists(state.settings_file));
}

TEST_F(LauncherWindow, QuitEndsTheLoopAtTheNextPass) {
    // The action comes from within frame 3, which still counts; the loop then ends without a
    // fourth, and the video shutdown runs as it does after a closed window.
    world.on_frame = [](int n) {
        if (n == 3) launcher_action(6, nullptr);
    };
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    EXPECT_EQ(world.frames, 3);
    EXPECT_TRUE(contains(err.text(), "launcher: action 6\n")) << err.text();
    EXPECT_EQ(world.calls.back(), "video_shutdown");
}

TEST_F(LauncherWindow, TheSaveSyncChoicesGoToTheClientAndOtherKindsAreOnlyLogged) {
    StderrCapture err(dir / "err.txt");
    // The actions are called directly, without a running loop. Three of the kinds add one client
    // call each, in this order; 100 and 29 leave nothing but their line in the log.
    for (int kind : {66, 67, 68, 100, 29}) launcher_action(kind, "text");
    EXPECT_EQ(world.calls, (std::vector<std::string>{"cairn_keep_local", "cairn_use_server", "cairn_retry"}));
    EXPECT_EQ(err.text(),
              "launcher: action 66\nlauncher: action 67\nlauncher: action 68\nlauncher: action 100\n"
              "launcher: action 29\n");
    auto lock = LockLauncher();
    EXPECT_FALSE(state.quit_requested);
}

namespace {

fs::path g_go;
// Counts the looks at the running game. Both globals outlive a test, so the test that uses them
// sets them first.
int g_watch_sleeps = 0;

// A stand-in game that runs until the test's file appears, then ends with
// the code.
plat::Child game_until(const fs::path& go, int code) {
    // After sh -c the first argument behind the script becomes $0, so the path is handed over as
    // it is and needs no quoting inside the script text.
    return plat::process_start(
        "sh", {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exit " + std::to_string(code), go.string()}, "");
}

// Puts the state where a started game would leave it, so that Launcher() begins by watching and
// not by drawing. A default Child stands for a game without a process.
void run_game(plat::Child child) {
    auto lock = LockLauncher();
    state.game_running = true;
    state.game_process.process = child;
}

// While the game runs: no frame, no post beyond the window's first, the
// main thread's slot idle at every look, SDL's events pumped; the third
// look lets the game end.
void watch_sleep(unsigned ms) {
    // Only the sleeps of 100 ms belong to the watching; the 4 ms ones after a frame must not
    // count, as the checks below hold only while no frame is drawn.
    if (ms != 100) return;
    g_watch_sleeps++;
    EXPECT_EQ(world.frames, 0);
    EXPECT_EQ(world.posts, 1);
    EXPECT_EQ(native_activity_slots[0].text.load(), nullptr);
    EXPECT_EQ(world.pumps, g_watch_sleeps);
    // Makes the slot busy again, so that the idle check above passes at the next look only if the
    // launcher has cleared it in between.
    native_activity_at(0, "a step of the test");
    if (g_watch_sleeps == 3) write_file(g_go, "");
    std::this_thread::yield();
}

}  // namespace

TEST_F(LauncherWindow, WhileTheGameRunsItIsWatchedAndTheWindowComesBackAfterIt) {
    g_go = dir / "go";
    g_watch_sleeps = 0;
    // Any code but 0 will do to bring the window back; 0 would close the launcher as well, as the
    // next test shows.
    plat::Child game = game_until(g_go, 76);
    ASSERT_GE(game.id, 0);
    run_game(game);
    world.on_sleep = watch_sleep;
    world.on_frame = [](int n) {
        if (n == 1) {
            EXPECT_EQ(world.posts, 2) << "the window's return is posted before its first frame";
            auto lock = LockLauncher();
            EXPECT_FALSE(state.game_running);
            EXPECT_EQ(state.game_process.process.id, -1);
        }
    };
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    // The shell needs a moment to see the file and exit, so more than three looks may pass before
    // the end is noticed.
    EXPECT_GE(g_watch_sleeps, 3);
    EXPECT_TRUE(contains(err.text(), "launcher: the game ended (76)\n")) << err.text();
    const int back = call_at("cairn_recheck");
    ASSERT_GE(back, 0) << calls_text();
    // Four calls in a row from the recheck on: the settings are loaded again before the window is
    // shown.
    const std::vector<std::string> expected = {"cairn_recheck", "load_native_settings", "discord_hold 0",
                                               "show_window 1"};
    EXPECT_EQ(std::vector<std::string>(world.calls.begin() + back, world.calls.begin() + back + 4), expected)
        << calls_text();
    EXPECT_EQ(world.frames, 10);
    EXPECT_EQ(world.posts, 2);
}

TEST_F(LauncherWindow, AGameClosedNormallyClosesTheLauncherToo) {
    plat::Child game = plat::process_start("sh", {"-c", "exit 0"}, "");
    ASSERT_GE(game.id, 0);
    run_game(game);
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    EXPECT_EQ(world.frames, 0);
    EXPECT_TRUE(contains(err.text(),
                         "launcher: the game ended (0)\nlauncher: the game was closed: the launcher "
                         "closes too\n"))
        << err.text();
    // The window never returns, yet the end steps still run, up to the video shutdown.
    EXPECT_EQ(call_at("show_window"), -1) << calls_text();
    EXPECT_EQ(world.calls.back(), "video_shutdown");
}

TEST_F(LauncherWindow, AGameWithoutAProcessHandleHasEndedWithMinusTwo) {
    // There is nothing to wait for, so the end is reported as -2; as that is not 0, the window
    // comes back and the loop runs its 10 frames.
    run_game(plat::Child{});
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    EXPECT_TRUE(contains(err.text(), "launcher: the game ended (-2)\n")) << err.text();
    EXPECT_GE(call_at("show_window 1"), 0) << calls_text();
    EXPECT_EQ(world.frames, 10);
}

TEST_F(LauncherWindow, ARestartThatCannotStartBringsTheWindowBackWithoutTheCheckedMark) {
    env.set("CAIRN_CHECKED", "1");
    plat::Child game = plat::process_start("sh", {"-c", "exit 75"}, "");
    ASSERT_GE(game.id, 0);
    run_game(game);
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    EXPECT_TRUE(contains(err.text(), "launcher: the game ended (75)\n")) << err.text();
    // The mark set above must be gone from the launcher's own environment once the game has ended
    // with 75.
    EXPECT_EQ(plat::env_get("CAIRN_CHECKED"), nullptr);
    EXPECT_GE(call_at("show_window 1"), 0) << calls_text();
}

TEST_F(LauncherWindow, ClosingTheWindowEndsTheRunningBuildAndWaitsForItsThread) {
    // Both tools would sleep for a minute, so a quick end of this test depends on the launcher
    // ending them.
    plat::Child tool = plat::process_start("sleep", {"60"}, "");
    ASSERT_GE(tool.id, 0);
    plat::Child updater = plat::process_start("sleep", {"60"}, "");
    ASSERT_GE(updater.id, 0);
    // Static, so the thread can use it without a capture, and atomic, as two threads touch it. The
    // initial value is set only once per program, hence the assignment below for repeated runs;
    // -100 means that the thread has not reported.
    static std::atomic<int> build_end{-100};
    build_end = -100;
    {
        auto lock = LockLauncher();
        state.build_running = true;
        state.build_child.process = tool;
        state.update_tool.process = updater;
        // As a build task does: waits for its tool, then says how it went.
        state.build_thread = std::thread([tool] {
            // Waits on its own copy and without the lock, so the launcher can take the lock
            // meanwhile and end the tool. The thread needs the lock afterwards to report, so
            // joining it with the lock held would never finish.
            plat::Child mine = tool;
            int code = -1;
            plat::process_wait(&mine, &code);
            auto lock = LockLauncher();
            state.build_child.process = mine;
            state.build_running = false;
            build_end = code;
        });
    }
    world.frame_false_at = 2;
    EXPECT_EQ(Launcher(), 0);
    // The thread was joined before the launcher returned: its end is in
    // (a child the launcher ended reads as exit code 1).
    EXPECT_EQ(build_end.load(), 1);
    auto lock = LockLauncher();
    EXPECT_TRUE(state.build_canceled);
    EXPECT_FALSE(state.build_running);
    EXPECT_FALSE(state.build_thread.joinable());
    int code = -1;
    // The second tool has been ended too: left alone, sleep would have given 0, not 1.
    EXPECT_EQ(plat::process_wait(&state.update_tool.process, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 1);
}

TEST_F(LauncherWindow, AnInstalledUpdateIsStartedWithTheLauncherOptionInItsFolder) {
    const fs::path program = dir / "new" / "tdw";
    // The script writes under a temporary name and renames it when done, so the polling below
    // can't read a half-written file. The bar after each argument shows where it ends.
    write_file(program,
               "#!/bin/sh\n{ pwd; echo \"$#\"; printf '%s|' \"$@\"; } > \"$(dirname \"$0\")/started.tmp\"\n"
               "mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started\"\n");
    fs::permissions(program, fs::perms::owner_all);
    {
        auto lock = LockLauncher();
        state.restart_program = program;
    }
    world.frame_false_at = 1;
    StderrCapture err(dir / "err.txt");
    EXPECT_EQ(Launcher(), 0);
    EXPECT_TRUE(contains(err.text(), "launcher: starting " + program.string() + "\n")) << err.text();
    std::string started;
    // The launcher doesn't wait for the program it starts, so the test looks up to 2000 times with
    // 10 ms between, about 20 seconds at most.
    for (int i = 0; i < 2000 && started.empty(); i++) {
        started = read_file(dir / "new/started");
        if (started.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Three things in one text: the folder it ran in, the number of arguments (1) and the argument
    // itself. The path is made canonical in case the test folder lies behind a symbolic link.
    EXPECT_EQ(started, fs::canonical(dir / "new").string() + "\n1\n--launcher|");
}
