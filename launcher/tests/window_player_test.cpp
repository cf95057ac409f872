// The launcher's window as a player works it: the window probe (the program
// as tdw is, its --play a stand-in game) runs from a program folder of the
// test's own in an X server of its own; xdotool clicks and types, xwd takes
// the window (kept in pictures/ of this build folder). Play starts the
// stand-in; "Update now" installs the release that the loopback server
// offers and starts it; "Import saves..." takes a fake zenity's folder and
// imports its saves.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "build_constants.h"
#include "build_fixture.h"
#include "cairn/client.h"
#include "fake_clock.h"
#include "overlay/tests/game_window.h"
#include "platform/system.h"
#include "save_server_process.h"
#include "sync_device.h"
#include "testgames/testgames.h"

namespace {

using Shot = game_window::Shot;

bool near(const unsigned char* p, int r, int g, int b, int tolerance) {
    return std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance && std::abs(p[2] - b) <= tolerance;
}

// Pixels of exactly the colour (text drawn in it has solid cores).
int count_colour(const Shot& shot, int r, int g, int b) {
    int n = 0;
    for (int y = 0; y < shot.h; y++)
        for (int x = 0; x < shot.w; x++) n += near(shot.px(x, y), r, g, b, 2);
    return n;
}

// Play's fill: the hovered-button gold over the menu's brown.
bool play_gold(const unsigned char* p) {
    return p[0] > 100 && p[0] < 200 && p[1] > 70 && p[0] > p[2] + 60 && p[1] > p[2] + 40;
}
// A plain button's brown.
bool button_brown(const unsigned char* p) {
    return near(p, 104, 64, 32, 14);
}

struct Span {
    int top = -1, bottom = -1;
    bool found() const { return top >= 0; }
    int middle() const { return (top + bottom) / 2; }
};

// The longest run of rows in column x (between y0 and y1) whose pixel passes.
template <class Test>
Span column_run(const Shot& shot, int x, int y0, int y1, Test test, int at_least) {
    Span best;
    for (int y = y0; y < y1;) {
        if (!test(shot.px(x, y))) {
            y++;
            continue;
        }
        int e = y;
        while (e < y1 && test(shot.px(x, e))) e++;
        if (e - y >= at_least && e - y > best.bottom - best.top) best = {y, e};
        y = e;
    }
    return best;
}

// The probe in an X server of its own, started in the background; ended
// (with its server) when the run goes.
class WindowRun {
public:
    // save_sync: the program's save-sync client runs (else CAIRN_OFF).
    WindowRun(const fs::path& dir, const fs::path& program, bool save_sync = false) : dir_(dir) {
        const std::string d = sh_quote(dir.string());
        const std::string cmd =
            "cd " + d +
            " && rm -f xvfb.display rc && (Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>xvfb.display "
            "2>/dev/null & echo $! > xvfb.pid; n=0; until [ -s xvfb.display ] || [ $n -ge 400 ]; do sleep 0.05; "
            "n=$((n + 1)); done; export DISPLAY=:$(cat xvfb.display); env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER " +
            std::string(save_sync ? "-u CAIRN_OFF " : "CAIRN_OFF=1 ") + "EMBR_NATIVE_HOME=" + d +
            " EMBR_NO_DISCORD=1 VXN_NO_MESSAGE_BOX=1 ASAN_OPTIONS=detect_leaks=0 timeout 150 " +
            sh_quote(program.string()) +
            " --launcher > program.out 2> program.err & echo $! > program.pid; wait $!; echo $? > rc) "
            ">/dev/null 2>&1 &";
        std::system(cmd.c_str());
    }
    ~WindowRun() {
        // A run whose program is still up (a failed step) ends it first,
        // once it has started.
        const fs::path pid = dir_ / "program.pid";
        for (int i = 0; i < 600 && !Ended() && read_file(pid).empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!Ended()) Shell("kill -TERM $(cat " + sh_quote(pid.string()) + ") 2>/dev/null");
        WaitEnd(30);
        Shell("kill $(cat " + sh_quote((dir_ / "xvfb.pid").string()) + ") 2>/dev/null");
    }
    WindowRun(const WindowRun&) = delete;
    WindowRun& operator=(const WindowRun&) = delete;

    // xdotool's and xwd's commands on the run's display, their output.
    std::string X(const std::string& command) const {
        const fs::path out = dir_ / "x.out";
        std::string display = read_file(dir_ / "xvfb.display");
        while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
        Shell("DISPLAY=:" + display + " " + command + " > " + sh_quote(out.string()) + " 2>&1");
        return read_file(out);
    }
    // Waits for the window and lets its menu fade in.
    bool Window() {
        for (int i = 0; i < 400 && read_file(dir_ / "xvfb.display").empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        window_ = X("timeout 60 xdotool search --sync --name '^Tidewell$' | head -n 1");
        while (!window_.empty() && window_.back() == '\n') window_.pop_back();
        if (window_.empty()) return false;
        X("sleep 1.5");
        return true;
    }
    Shot Take(const std::string& keep_as) const {
        const fs::path dump = dir_ / (keep_as + ".xwd");
        X("xwd -silent -id " + window_ + " -out " + sh_quote(dump.string()));
        return game_window::take(dump, keep_as);
    }
    void Click(int x, int y) const {
        X("xdotool mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y) +
          " sleep 0.3 click 1 sleep 0.3");
    }
    // Keys in order, each pressed and let go with a pause for the frames.
    void Keys(const std::string& keys) const { X("xdotool key --delay 150 --window " + window_ + " " + keys); }

    bool Ended() const { return !read_file(dir_ / "rc").empty(); }
    // The program's exit status once it ended (-1 when it has not within
    // the bound).
    int WaitEnd(int seconds) const {
        for (int i = 0; i < seconds * 20 && !Ended(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Ended() ? std::atoi(read_file(dir_ / "rc").c_str()) : -1;
    }
    // The launcher's log, and what the program wrote itself.
    std::string Log() const {
        return read_file(dir_ / "user" / "launcher.log") + read_file(dir_ / "program.err") +
               read_file(dir_ / "program.out");
    }

private:
    fs::path dir_;
    std::string window_;
};

// Until the test passes, up to a generous bound.
template <class Test>
bool eventually(Test test, int seconds = 60) {
    for (int i = 0; i < seconds * 20; i++) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return test();
}

class WindowPlayer : public BuildTest {
protected:
    void SetUp() override {
        BuildTest::SetUp();
        if (IsSkipped()) return;
        if (!game_window::tools_here()) GTEST_SKIP() << "xwd, Xvfb or xdotool is missing";
        // The probe under the program's name in a folder of the test's own:
        // the direct starter and an update go there.
        program_folder = dir / "program";
        fs::create_directories(program_folder);
        program = program_folder / "tdw";
        std::error_code ec;
        fs::create_hard_link(WINDOW_PROBE_PATH, program, ec);
        if (ec) fs::copy_file(WINDOW_PROBE_PATH, program);
        record = dir / "record.txt";
        env.set("FAKE_GAME_RECORD", record.string());
        env.set("VXN_SAVE_DIR", (dir / "saves").string());
        env.set("PATH", (tools.string() + ":" + plat::env_get("PATH")));
    }

    // The boot test game (longer than 16 MiB) chosen in game-path.txt.
    void ChooseGame() {
        const fs::path file = dir / "boot game.cci";
        fs::copy_file(fs::path(TDW_TESTGAMES_DIR) / "boot.cci", file);
        fs::resize_file(file, (u64(16) << 20) + 4096);
        write_file(user / "embr" / "game-path.txt", file.string() + "\n");
    }
    // The same, its module built by this build's
    // recompiler for the USA release (digest: how it was built).
    void ReadyGame(const std::string& digest = TDW_RECOMP_DIGEST) {
        ChooseGame();
        fs::create_directories(user / "embr" / "recomp");
        fs::copy_file(fs::path(TDW_TESTGAMES_DIR) / "boot-module.so", user / "embr" / "recomp" / "embr_aot.dll");
        write_file(user / "embr" / "recomp" / "module.json",
                   "{\"runtime_sha256\": \"" + digest + "\", \"program_id\": \"00040000000B7D00\"}\n");
    }

    // Play in the shot: the rows of its fill in a column left of its label.
    static Span PlayIn(const Shot& shot) { return column_run(shot, shot.w / 2 - 200, 0, shot.h, play_gold, 25); }
    // The window once the test passes on it (a slow machine draws late),
    // kept under that name; the last one taken when it never does.
    template <class Test>
    static Shot ShotWhen(const WindowRun& run, const std::string& keep_as, Test test) {
        Shot shot;
        eventually([&] {
            shot = run.Take(keep_as);
            return shot.w > 0 && test(shot);
        });
        return shot;
    }
    // The window once its page shows Play (a slow machine draws its first
    // frames late), kept under that name.
    static Shot PageShown(const WindowRun& run, const std::string& keep_as) {
        Shot shot;
        eventually([&] {
            shot = run.Take(keep_as);
            return shot.w > 0 && PlayIn(shot).found();
        });
        return shot;
    }

    fs::path program_folder, program, record;
};

TEST_F(WindowPlayer, PlayStartsTheGameFromAReadyNativeCode) {
    ReadyGame();
    WindowRun run(dir, program);
    ASSERT_TRUE(run.Window()) << run.Log();
    const Shot shot = PageShown(run, "launcher-window-ready");
    ASSERT_GT(shot.w, 0);
    // "Ready" in green beside the native code; nothing in the page's red.
    EXPECT_GT(count_colour(shot, 135, 227, 153), 20);
    EXPECT_EQ(count_colour(shot, 255, 140, 115), 0);
    // A module that fits puts the direct starter beside the program.
    EXPECT_TRUE(fs::exists(program_folder / "tdw-direct"));
    const Span play = PlayIn(shot);
    ASSERT_TRUE(play.found());
    EXPECT_FALSE(fs::exists(record));
    run.Click(shot.w / 2 - 200, play.middle());
    // The stand-in game ran and ended with 0: the launcher closes too.
    EXPECT_EQ(run.WaitEnd(120), 0) << run.Log();
    const std::string runs = read_file(record);
    EXPECT_TRUE(contains(runs, "run\narg --play\narg --layout=single\n")) << runs;
    const std::string log = run.Log();
    EXPECT_TRUE(contains(log, "launcher: action 29\n")) << log;
    EXPECT_TRUE(contains(log, "launcher: started the game\n")) << log;
    EXPECT_TRUE(contains(log, "launcher: the game ended (0)\n")) << log;
}

// The first start with a game file: the build button has the focus; Space
// builds through the kit from the loopback server with the recompiler's
// stand-in; once the native code is ready Play has the focus, and Space
// plays.
TEST_F(WindowPlayer, TheFirstBuildThenPlayWithTheKeyboard) {
    ChooseGame();
    Script({"@step 1 2 Reading", "@progress 1 2", "@step 2 2 Writing"});
    Serve();
    WindowRun run(dir, program);
    ASSERT_TRUE(run.Window()) << run.Log();
    const Shot before = PageShown(run, "launcher-window-not-built");
    EXPECT_GT(count_colour(before, 255, 140, 115), 20) << "\"Not built yet\" in red";
    EXPECT_EQ(count_colour(before, 135, 227, 153), 0);
    run.Keys("space");
    ASSERT_TRUE(eventually([&] { return contains(Log(), "\n=== done\n"); }, 120)) << Log() << run.Log();
    // Ready: "Ready" in green, and Play took the focus.
    Shot ready;
    ASSERT_TRUE(eventually([&] {
        ready = run.Take("launcher-window-built");
        return count_colour(ready, 135, 227, 153) > 20;
    })) << run.Log();
    EXPECT_FALSE(fs::exists(record));
    run.Keys("space");
    EXPECT_EQ(run.WaitEnd(120), 0) << run.Log();
    EXPECT_TRUE(contains(read_file(record), "run\narg --play\n")) << read_file(record);
    const std::string log = run.Log();
    EXPECT_TRUE(contains(log, "launcher: action 30\n")) << log;
    EXPECT_TRUE(contains(log, "launcher: action 29\n")) << log;
}

TEST_F(WindowPlayer, NativeCodeOfAnotherVersionAsksForARebuildAndPlayStartsNothing) {
    ReadyGame(std::string(64, '0'));
    WindowRun run(dir, program);
    ASSERT_TRUE(run.Window()) << run.Log();
    const Shot shot = PageShown(run, "launcher-window-rebuild");
    ASSERT_GT(shot.w, 0);
    // "Built by another version: rebuild it" in red, no green "Ready".
    EXPECT_GT(count_colour(shot, 255, 140, 115), 20);
    EXPECT_EQ(count_colour(shot, 135, 227, 153), 0);
    // Play is there, dimmed, and a click on it starts nothing.
    const Span play = PlayIn(shot);
    ASSERT_TRUE(play.found());
    run.Click(shot.w / 2 - 200, play.middle());
    run.X("sleep 1");
    EXPECT_FALSE(run.Ended());
    EXPECT_FALSE(fs::exists(record));
    const std::string log = run.Log();
    EXPECT_FALSE(contains(log, "launcher: started the game")) << log;
    EXPECT_FALSE(fs::exists(program_folder / "tdw-direct")) << "no direct starter beside a module that does not fit";
}

TEST_F(WindowPlayer, UpdateNowInstallsTheOfferedReleaseAndStartsIt) {
    ReadyGame();
    write_file(program_folder / "recomp" / "tools" / "embr" / "recomp" / "build_module.py", "# the old one\n");
    // The package: a new tdw that says how it was started.
    const fs::path top = dir / "stage" / "tidewell-0.0.8";
    write_file(top / "tdw", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/started.txt\"\n");
    fs::permissions(top / "tdw", fs::perms::owner_all);
    write_file(top / "recomp" / "tools" / "embr" / "recomp" / "build_module.py", "# the new recompiler\n");
    const fs::path zip = served / "pkg.zip";
    ASSERT_TRUE(Shell("cd " + sh_quote((dir / "stage").string()) + " && zip -q -r " + sh_quote(zip.string()) +
                      " tidewell-0.0.8"));
    extra_routes.push_back(Served("/pkg.zip", zip));
    extra_routes.push_back(Served("/releases", served / "releases.json"));
    Serve();
    write_file(served / "releases.json",
               "[{\"tag_name\": \"0.0.8\", \"draft\": false, \"html_url\": \"https://example.test/releases/0.0.8\", "
               "\"assets\": [{\"name\": \"tdw-linux-x64.zip\", \"browser_download_url\": \"" +
                   server->url() + "/pkg.zip\", \"digest\": \"sha256:" + Sha256sum(zip) +
                   "\", \"size\": " + std::to_string(fs::file_size(zip)) + "}]}]");
    env.set("EMBR_UPDATE_URL", server->url() + "/releases");

    WindowRun run(dir, program);
    ASSERT_TRUE(run.Window()) << run.Log();
    // The offer comes with the release check: the notice above Play.
    Shot shot;
    Span play;
    ASSERT_TRUE(eventually([&] {
        shot = run.Take("launcher-window-update");
        play = PlayIn(shot);
        return play.found() && column_run(shot, shot.w / 2 - 200, 0, play.top, button_brown, 12).found();
    })) << run.Log();
    EXPECT_GT(count_colour(shot, 255, 209, 41), 20) << "the amber notice line";
    const Span update = column_run(shot, shot.w / 2 - 200, 0, play.top, button_brown, 12);
    run.Click(shot.w / 2 - 200, update.middle());
    // Installed, the launcher ends and starts the new program.
    EXPECT_EQ(run.WaitEnd(120), 0) << run.Log();
    ASSERT_TRUE(eventually([&] { return fs::exists(program_folder / "started.txt"); })) << run.Log();
    EXPECT_EQ(read_file(program_folder / "started.txt"), "--launcher\n");
    EXPECT_EQ(read_file(program_folder / "recomp" / "tools" / "embr" / "recomp" / "build_module.py"),
              "# the new recompiler\n");
    const std::string log = run.Log();
    EXPECT_TRUE(contains(log, "launcher: action 36\n")) << log;
    EXPECT_TRUE(contains(read_file(user / "embr" / "update.log"), "installed "))
        << read_file(user / "embr" / "update.log");
    EXPECT_FALSE(fs::exists(record)) << "no game was started";
}

TEST_F(WindowPlayer, ImportSavesTakesTheChosenFolderAndSaysSo) {
    ReadyGame();
    const fs::path backup = dir / "Checkpoint" / "saves" / "0x00b7d Embercrown" / "2026-03-01 backup";
    write_file(backup / "save_0.bin", "imported save");
    write_file(dir / "saves" / "savedata" / "save_0.bin", "the old save");
    const fs::path asked = dir / "zenity-args.txt";
    FakeTool("zenity", "for a in \"$@\"; do echo \"$a\"; done > " + sh_quote(asked.string()) + "\necho " +
                           sh_quote(backup.string()) + "\n");
    fs::permissions(tools / "zenity", fs::perms(0755));
    WindowRun run(dir, program);
    ASSERT_TRUE(run.Window()) << run.Log();
    ASSERT_TRUE(PlayIn(PageShown(run, "launcher-window-saves-start")).found()) << run.Log();
    // Play has the keyboard's focus: down past the two start rows, the game
    // file, the native code's two buttons, to "Import saves...".
    run.Keys("Down Down Down Down Down Down");
    run.Take("launcher-window-saves-focus");
    run.Keys("space");
    ASSERT_TRUE(eventually([&] { return contains(run.Log(), "launcher: saves: 1 in "); })) << run.Log();
    EXPECT_TRUE(contains(read_file(asked), "--directory\n")) << read_file(asked);
    // The offer: its Import in the same place, which keeps the focus.
    const Shot offer = ShotWhen(run, "launcher-window-saves-offer",
                                [](const Shot& shot) { return count_colour(shot, 255, 209, 41) > 20; });
    EXPECT_GT(count_colour(offer, 255, 209, 41), 20) << "the amber question";
    run.Keys("space");
    ASSERT_TRUE(eventually([&] { return read_file(dir / "saves" / "savedata" / "save_0.bin") == "imported save"; }))
        << run.Log();
    // The page says so, in green, under the buttons: one step down brings
    // it into sight.
    run.Keys("Down");
    const Shot done = ShotWhen(run, "launcher-window-saves-imported", [&](const Shot& shot) {
        return count_colour(shot, 135, 227, 153) > count_colour(offer, 135, 227, 153) + 150;
    });
    EXPECT_GT(count_colour(done, 135, 227, 153), count_colour(offer, 135, 227, 153) + 150)
        << "the sentence naming where the old saves went";
    EXPECT_EQ(files_below(user / "embr" / "save-backups").size(), 1u);
    EXPECT_TRUE(contains(run.Log(), "launcher: saves: import from " + backup.string() + ": done\n")) << run.Log();
}

// Both saves changed since they were last in step: the window's save-sync
// row shows the conflict; "Keep this device's save", then "Keep it" on the
// same place, sends this device's save to the server as the newest.
TEST_F(WindowPlayer, AConflictIsSettledFromTheSaveSyncRow) {
    ReadyGame();
    const std::string root = (dir / "server").string();
    const std::string laptop_token = SaveServerProcess::add_device(root, "laptop");
    const std::string desk_token = SaveServerProcess::add_device(root, "desk");
    SaveServerProcess server(root);
    ASSERT_GT(server.port(), 0);
    const fs::path own = dir / "saves" / "savedata";
    FakeClock laptop_clock, desk_clock;
    SyncDevice laptop(dir / "laptop" / "user", dir / "laptop" / "save", server.url(), laptop_token, "laptop",
                      laptop_clock, "Tidewell 0.0.6");
    ASSERT_TRUE(laptop.client->Start(laptop.config));
    ASSERT_TRUE(eventually([&] { return laptop.settled(); }));
    laptop.client->BeforeGame();
    laptop.write("save_0.bin", "first");
    laptop_clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return laptop.settled() && uploads(server) == 1; }));
    {
        // This window's folders take the first save and are in step.
        SyncDevice desk(user, own, server.url(), desk_token, "desk", desk_clock, "Tidewell 0.0.6");
        ASSERT_TRUE(desk.client->Start(desk.config));
        ASSERT_TRUE(eventually([&] { return desk.settled(); }));
        ASSERT_EQ(read_file(own / "save_0.bin"), "first");
    }
    laptop.write("save_0.bin", "the laptop's newer save");
    laptop_clock.advance(3100);
    ASSERT_TRUE(eventually([&] { return laptop.settled() && uploads(server) == 2; }));
    write_file(own / "save_0.bin", "the desk's own save");

    WindowRun run(dir, program, true);
    ASSERT_TRUE(run.Window()) << run.Log();
    ASSERT_TRUE(PlayIn(PageShown(run, "launcher-window-sync-start")).found()) << run.Log();
    ASSERT_TRUE(eventually([&] { return contains(run.Log(), "conflict"); })) << run.Log();
    // The snapshot with the conflict reaches the page within a few frames.
    run.X("sleep 1");
    // Down from Play past the start rows, the game file, the native code's
    // two buttons and the saves row, to the conflict's first button.
    run.Keys("Down Down Down Down Down Down Down");
    const Shot conflict = ShotWhen(run, "launcher-window-sync-conflict",
                                   [](const Shot& shot) { return count_colour(shot, 255, 140, 115) > 20; });
    EXPECT_GT(count_colour(conflict, 255, 140, 115), 20) << "the conflict's message in red";
    run.Keys("space");
    const Shot question = ShotWhen(run, "launcher-window-sync-question",
                                   [](const Shot& shot) { return count_colour(shot, 110, 204, 250) > 20; });
    EXPECT_GT(count_colour(question, 110, 204, 250), 20) << "the question in light blue";
    EXPECT_EQ(uploads(server), 2u) << "nothing before the confirmation";
    run.Keys("space");
    ASSERT_TRUE(eventually([&] { return uploads(server) == 3; })) << run.Log();
    EXPECT_TRUE(contains(run.Log(), "launcher: action 66\n")) << run.Log();
    // The row says so, in green.
    Shot synced;
    EXPECT_TRUE(eventually([&] {
        synced = run.Take("launcher-window-sync-kept");
        return count_colour(synced, 135, 227, 153) > count_colour(question, 135, 227, 153) + 20;
    })) << run.Log();
    EXPECT_EQ(read_file(own / "save_0.bin"), "the desk's own save");
}

}  // namespace
