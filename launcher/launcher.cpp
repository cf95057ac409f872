// The launcher's modes: the window (Launcher), the start without it
// (PlayWithoutLauncher) and their entries, and the two entries of the game
// run. The game always runs as a child of the launcher's process; the
// launcher acts on its end code (0 closed, 75 restart, 76 quit to the
// launcher, anything else an error).
#include "launcher/launcher.h"

#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "base/activity.h"
#include "base/ini.h"
#include "base/settings.h"
#include "launcher/build.h"
#include "launcher/calls.h"
#include "launcher/game_file.h"
#include "launcher/game_start.h"
#include "launcher/hd_pack.h"
#include "launcher/home.h"
#include "launcher/modes.h"
#include "launcher/native_code.h"
#include "launcher/randomizer_task.h"
#include "launcher/session_logs.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "launcher/update.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr int exit_closed = 0;
constexpr int exit_restart = 75;
constexpr int exit_to_launcher = 76;
// These two are the launcher's own marks for a game without a process or a failed wait. They match
// none of the codes above and so are handled as an error.
constexpr int exit_no_handle = -2;
constexpr int exit_wait_failed = -1;

constexpr u32 frame_sleep_ms = 4;
constexpr u32 game_poll_ms = 100;

// Joining a thread that was never started, or was joined before, would throw.
void JoinIfRunning(std::thread& thread) {
    if (thread.joinable()) thread.join();
}

// The game's process handles closed, and the game no longer running.
void GameEnded(int code) {
    LauncherLog("launcher: the game ended (%d)\n", code);
    auto lock = LockLauncher();
    CloseChild(state.game_process);
    state.game_running = false;
}

}  // namespace

// Runs the game in a loop without a window and waits for each run to end. Whatever stands in the
// way, such as a missing game file, native code that is not ready or a newer release, leads to
// Launcher() instead, whose result becomes the exit code.
int PlayWithoutLauncher(const std::string& name) {
    const LauncherCalls& calls = launcher_calls();
    ReadGamePath();
    CheckNativeCode();
    {
        auto lock = LockLauncher();
        const bool can_start =
            !state.game_path.empty() && state.game_message.empty() && state.native_state == native_ready;
        if (!can_start) {
            // Launcher() takes this lock itself, so it must be free before the call.
            lock.unlock();
            LauncherLog("launcher: the game cannot start yet (the game file or the native code): the launcher\n");
            return Launcher();
        }
    }
    // Stays 1 when the first start fails, so that Harborlane is given an error and not 0.
    int last_code = 1;
    const bool harborlane = StartedByHarborlane();
    if (harborlane) {
        // Harborlane keeps the program up to date itself.
        started_by = name;
    } else {
        const char* url = plat::env_get("EMBR_UPDATE_URL");
        if (!(url && std::string(url) == "off")) {
            // Looks only at the release list already stored in the user folder, so the game does
            // not wait for the network; the check started below runs beside the game.
            const std::string releases = ReadFileText(UserPath("embr/update/releases.json"));
            if (!releases.empty() && ReadReleases(releases, false)) {
                LauncherLog("launcher: a newer release to install: the launcher\n");
                return Launcher();
            }
        }
        started_by = name;
        StartReleaseCheck();
    }
    for (;;) {
        if (!StartGame()) break;
        int code;
        {
            plat::Child child;
            {
                // The lock is held just for the copy. Held through the wait, it would block every
                // other user of the state for as long as the game runs.
                auto lock = LockLauncher();
                child = state.game_process.process;
            }
            // Only the main thread closes the game's handles: waiting on a
            // copy outside the lock is safe.
            if (child.id < 0) {
                code = exit_no_handle;
            } else {
                int exit_code = 1;
                code = plat::process_wait(&child, &exit_code) == plat::ChildState::Ended ? exit_code : exit_wait_failed;
                auto lock = LockLauncher();
                // The wait works on the copy through a pointer, so the copy is put back before
                // GameEnded closes the child in the state.
                state.game_process.process = child;
            }
        }
        last_code = code;
        GameEnded(code);
        calls.embr_discord_hold(0);
        if (code == exit_restart) continue;
        if (code == exit_to_launcher) {
            LauncherLog("launcher: %s: the launcher\n", "the game's Quit to the launcher");
            return Launcher();
        }
        if (code == exit_closed) {
            {
                auto lock = LockLauncher();
                // The tool is ended first, so that the join does not have to sit out its work, and
                // the lock is released before the join, since the thread may need it to finish.
                EndChild(state.update_tool);
            }
            JoinIfRunning(state.release_check_thread);
            return 0;
        }
        break;
    }
    // Reached when a start failed or the game ended with an unknown code. Under Harborlane no
    // window opens; otherwise the launcher does.
    if (harborlane) {
        LauncherLog("launcher: the game ended with an error: its code to Harborlane\n");
        return last_code;
    }
    LauncherLog("launcher: %s: the launcher\n", "the game ended with an error");
    return Launcher();
}

namespace {

// A whole number of the native section, truncated; a value that is no
// finite number within 32 bits has no integer value (converting it would be
// undefined) and reads as the fallback.
int NativeWhole(const IniFile& ini, const char* key, int fallback) {
    const double v = ini_get_number(ini, "native", key, fallback);
    // The lower bound is one below the smallest int because the cast truncates towards zero:
    // -2147483648.5 still becomes -2147483648, while -2147483649 would not fit.
    if (!std::isfinite(v) || v <= -2147483649.0 || v >= 2147483648.0) return fallback;
    return int(v);
}

// The display options of settings.ini's native section, for the overlay.
void HandDisplayOptions(const IniFile& ini) {
    const int threads = plat::processor_count();
    // Without a stored setting, power saving is on for 1 to 4 processors and off for more, or for
    // a count below 1.
    const bool power_saving = ini_get_bool(ini, "native", "power_saving", threads >= 1 && threads <= 4);
    const std::string filter = ini_get_string(ini, "native", "filter", "fsr");
    const int aniso = NativeWhole(ini, "aniso", 1);
    const int volume = NativeWhole(ini, "volume", 100);
    const bool vsync = ini_get_bool(ini, "native", "vsync", true);
    const int resolution = NativeWhole(ini, "resolution", 4);
    // Every filter text except "linear" passes true here, an unknown one too.
    launcher_calls().overlay_set_display_options(false, resolution, vsync, volume, aniso, filter != "linear",
                                                 power_saving);
}

// The window is back after the game: what the game may have changed is
// read again.
void BackFromGame() {
    const LauncherCalls& calls = launcher_calls();
    calls.cairn_recheck();
    calls.overlay_load_native_settings();
    CheckNativeCode();
    calls.embr_discord_hold(0);
    // The logs are listed before the lock is taken, so that reading the folder holds up nobody;
    // the lock covers only the move into the state.
    std::vector<EMBR::SessionLogEntry> logs = ListSessionLogs();
    {
        auto lock = LockLauncher();
        state.session_logs = std::move(logs);
        state.state_changed = true;
    }
    calls.video_show_window(true);
}

// While the game runs: one look at it. True when the pass is over (the game
// still runs, or it asked for the loop's end); false when the window is
// back and the pass goes on with its frame.
bool WatchGame() {
    const LauncherCalls& calls = launcher_calls();
    native_activity_at(0, nullptr);
    calls.pump_events();
    int code;
    {
        auto lock = LockLauncher();
        if (state.game_process.process.id < 0) {
            code = exit_no_handle;
        } else {
            int exit_code = 1;
            plat::ChildState look = plat::process_poll(&state.game_process.process, &exit_code);
            if (look == plat::ChildState::Running) {
                // Released before the sleep, otherwise the other threads could wait up to 100 ms
                // for the state.
                lock.unlock();
                calls.sleep_ms(game_poll_ms);
                return true;
            }
            // A look that fails counts as an end with code 1, an error, so the window comes back
            // instead of the loop watching forever.
            code = look == plat::ChildState::Ended ? exit_code : 1;
        }
    }
    GameEnded(code);
    if (code == exit_restart) {
        plat::env_unset("CAIRN_CHECKED");
        // When the new start fails, control falls through to BackFromGame, just as for code 76 or
        // an error.
        if (StartGame()) return true;
    } else if (code == exit_closed) {
        LauncherLog("launcher: the game was closed: the launcher closes too\n");
        auto lock = LockLauncher();
        // Launcher's loop sees this flag at the top of its next pass and goes on to its orderly
        // end.
        state.quit_requested = true;
        return true;
    }
    BackFromGame();
    return false;
}

}  // namespace

// Sets up the services and the window, runs the frame loop until a quit is requested or the window
// ends it, then stops the tasks and saves the settings. It can follow a run of PlayWithoutLauncher
// in the same process, so some state may already be in use. The result is 1 without a window,
// otherwise 0.
int Launcher() {
    const LauncherCalls& calls = launcher_calls();
    started_by = "launcher";
    const std::string user = PathToUtf8(state.user_folder);
    const std::string settings = PathToUtf8(state.settings_file);
    settings_load(settings.c_str());
    calls.embr_saves_start(user.c_str(), false);
    calls.embr_discord_start(1);
    calls.mods_set_paths(user.c_str(), settings.c_str(), plat::program_folder().c_str());
    const IniFile ini = ini_load(settings);
    calls.overlay_set_launcher_mode(true);
    HandDisplayOptions(ini);
    ReadGamePath();
    CheckNativeCode();
    std::vector<EMBR::SessionLogEntry> logs = ListSessionLogs();
    {
        auto lock = LockLauncher();
        state.session_logs = std::move(logs);
    }
    calls.video_set_option("layout", "single");
    calls.video_set_option("renderer", ini_get_string(ini, "native", "renderer", "auto").c_str());
    if (calls.video_init(3) != 0) {
        LauncherLog("launcher: no window (Vulkan or OpenGL 3.3 is needed)\n");
        calls.video_no_driver_message(PathToUtf8(state.user_folder / "launcher.log").c_str());
        return 1;
    }
    PostSnapshot();
    bool release_check_started;
    {
        auto lock = LockLauncher();
        // PlayWithoutLauncher may have started the check before it came here; a thread still
        // joinable shows that, and no second one is started.
        release_check_started = state.release_check_thread.joinable();
    }
    if (!release_check_started && !StartedByHarborlane()) StartReleaseCheck();

    for (;;) {
        bool game_running;
        {
            auto lock = LockLauncher();
            // Leaving the loop here also releases the lock, which the steps after the loop take
            // again.
            if (state.quit_requested) break;
            game_running = state.game_running;
        }
        if (game_running && WatchGame()) continue;
        PostSnapshot();
        if (!calls.video_frame()) break;
        calls.sleep_ms(frame_sleep_ms);
    }

    // Each task is told to stop before its thread is joined, so that the joins stay short. The
    // settings are saved and the window shut down only after these joins.
    CancelBuild();
    JoinIfRunning(state.build_thread);
    JoinIfRunning(state.saves_thread);
    {
        auto lock = LockLauncher();
        EndChild(state.update_tool);
    }
    JoinIfRunning(state.release_check_thread);
    JoinIfRunning(state.update_thread);
    CancelPackDownload();
    JoinPackDownload();
    CancelRandomizer();
    calls.embr_discord_stop();
    settings_save();
    calls.video_shutdown();
    fs::path restart;
    {
        auto lock = LockLauncher();
        // Started last, when the settings are saved and the window is gone, so the two programs do
        // not overlap in their use of them.
        restart = state.restart_program;
    }
    if (!restart.empty()) {
        LauncherLog("launcher: starting %s\n", PathToUtf8(restart).c_str());
        plat::Child child = plat::process_start(PathToUtf8(restart), {"--launcher"}, PathToUtf8(restart.parent_path()));
        // Lets go of the new program without waiting for it: this process ends while the other
        // runs on.
        plat::process_release(&child);
    }
    return 0;
}

}  // namespace launcher

using namespace launcher;

int launcher_main(bool check_skip) {
    SetUpHome(true);
    if (check_skip) {
        // Only after SetUpHome is the settings file's path known.
        const IniFile ini = ini_load(PathToUtf8(state.settings_file));
        if (ini_get_bool(ini, "General", "skip_launcher", false)) {
            LauncherLog(
                "launcher: Skip the launcher is on: the game at once (tidewell --launcher opens the launcher)\n");
            return PlayWithoutLauncher("skip");
        }
    }
    return Launcher();
}

int launcher_direct(const char* game, int count, char** arguments) {
    SetUpHome(true);
    // A null argument becomes an empty one, as a std::string cannot be made from a null pointer.
    for (int i = 0; i < count; i++) extra_arguments.emplace_back(arguments[i] ? arguments[i] : "");
    if (game && *game) {
        const std::string path = TrimUnquote(game);
        const fs::path file = UserPath("embr/game-path.txt");
        // Written only when the path differs from the stored one, so repeated starts with the same
        // game leave the file alone. The path is kept for later starts that name no game.
        if (TrimUnquote(ReadFileText(file)) != path) WriteFileText(file, path + "\n");
        const bool harborlane = StartedByHarborlane();
        LauncherLog("launcher: the direct start (--direct), the game file given: %s%s\n", path.c_str(),
                    harborlane ? " (Harborlane's Play)" : "");
        return PlayWithoutLauncher(harborlane ? "harborlane" : "direct");
    }
    LauncherLog("launcher: the direct start (--direct)\n");
    return PlayWithoutLauncher("direct");
}

void launcher_game_menu_start(const char* user_folder) {
    state.user_folder = PathFromUtf8(user_folder && *user_folder ? user_folder : "user");
    // Only the variable's presence counts, so an empty value is also true.
    started_by_launcher = plat::env_get("EMBR_STARTED_BY") != nullptr;
    auto lock = LockLauncher();
    state.game_menu_mode = true;
    state.state_changed = true;
}

void launcher_shutdown() {
    // The cancel has to come before the join, which would otherwise last until the download is
    // finished.
    CancelPackDownload();
    JoinPackDownload();
    CancelRandomizer();
}
