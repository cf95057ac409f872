/*
 * Turns settings.ini and the enabled seed mod into a running game process. StartGame takes its
 * command line from GameArguments, adds a seed's save folders as variables for the child, and
 * records the child in the launcher state under the launcher's lock. ChooseGameToPlay starts
 * nothing: it switches the seed mods, which the next StartGame reads through ChosenSeed.
 */
#include "launcher/game_start.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/ini.h"
#include "launcher/calls.h"
#include "launcher/child.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

namespace launcher {

std::atomic<u32> randomizer_changes{1};

namespace {

// A setting's number truncated and kept inside lo..hi (a value that is no
// number gives the fallback).
int Whole(const IniFile& ini, const char* key, double fallback, double lo, double hi) {
    double v = ini_get_number(ini, "native", key, fallback);
    // NaN has to go before the clamp: it would pass through it, and converting it to int is
    // undefined. With 0..100, 72.9 gives 72 and 250 gives 100.
    if (std::isnan(v)) v = fallback;
    return int(std::clamp(std::trunc(v), lo, hi));
}

// Rounds down to a power of two from 1 to 16: 15 gives 8, 0 gives 1.
int AnisoStep(int v) {
    if (v >= 16) return 16;
    if (v >= 8) return 8;
    if (v >= 4) return 4;
    if (v >= 2) return 2;
    return 1;
}

// The first enabled seed mod, "" for none.
std::string ChosenSeed() {
    for (const LauncherGameMod& mod : launcher_calls().mods_game_mods())
        if (mod.enabled && mod.seed) return mod.name;
    return {};
}

}  // namespace

std::vector<std::string> GameArguments() {
    const IniFile ini = ini_load(PathToUtf8(state.settings_file));
    const int threads = plat::processor_count();
    std::vector<std::string> args = {PathToUtf8(ProgramPath()), "--play", "--layout=single", "--scale=3"};
    args.push_back("--resolution=" + std::to_string(Whole(ini, "resolution", 4, 0, 10)));
    args.push_back(ini_get_string(ini, "native", "filter", "fsr") == "linear" ? "--filter=linear" : "--filter=fsr");
    args.push_back("--volume=" + std::to_string(Whole(ini, "volume", 100, 0, 100)));
    args.push_back("--aniso=" + std::to_string(AnisoStep(Whole(ini, "aniso", 1, 0, 16))));
    // Without a setting, power saving is on for one to four processors; a count below 1 leaves it
    // off.
    const bool power_saving = ini_get_bool(ini, "native", "power_saving", threads >= 1 && threads <= 4);
    args.push_back(power_saving ? "--power-saving=on" : "--power-saving=off");
    if (ini_get_bool(ini, "native", "fullscreen", false)) args.push_back("--fullscreen=borderless");
    if (!ini_get_bool(ini, "native", "vsync", true)) args.push_back("--vsync=off");
    const std::string renderer = ini_get_string(ini, "native", "renderer", "auto");
    // Any other value, "auto" or a misspelling, passes no renderer argument.
    if (renderer == "vulkan" || renderer == "opengl") args.push_back("--renderer=" + renderer);
    if (ini_get_bool(ini, "native", "bottom_display", false)) args.push_back("--bottom-display=on");
    args.insert(args.end(), extra_arguments.begin(), extra_arguments.end());
    return args;
}

bool StartGame() {
    const std::vector<std::string> args = GameArguments();
    plat::env_set("EMBR_STARTED_BY", started_by.c_str());
    // A seed's variables go to the child alone: the launcher's own
    // environment, which task threads start their tools with, never has them.
    plat::EnvChanges seed_env;
    // A VXN_SAVE_DIR already in the launcher's environment wins: the seed is then not looked up
    // and none of its variables are set.
    const std::string seed = plat::env_get("VXN_SAVE_DIR") ? std::string() : ChosenSeed();
    if (!seed.empty()) {
        const std::string save = "user/embr/randomizer/saves/" + seed;
        const std::string states = save + "/states";
        std::error_code ec;
        // Made below the home folder, which is also the child's working folder, so the relative
        // paths handed over mean the same place there. A failure here does not stop the start.
        fs::create_directories(state.home_folder / PathFromUtf8(states), ec);
        seed_env.emplace_back("VXN_SAVE_DIR", save);
        seed_env.emplace_back("EMBR_STATE_DIR", states);
        if (!plat::env_get("CAIRN_OFF")) seed_env.emplace_back("CAIRN_OFF", "1");
        LauncherLog("launcher: randomizer: %s, with its own saves\n", seed.c_str());
    }
    // Kept local until the start has succeeded, so a failed one leaves state.game_process as it
    // was.
    ChildProcess child;
    if (!StartChild(args, state.home_folder, false, {}, &child, seed_env)) {
        LauncherLog("launcher: the game could not start (%s)\n", args[0].c_str());
        return false;
    }
    LauncherLog("launcher: started the game\n");
    launcher_calls().embr_discord_hold(1);
    auto lock = LockLauncher();
    // The last game's record is let go before the new one takes its place.
    CloseChild(state.game_process);
    state.game_process = child;
    state.game_running = true;
    return true;
}

void ChooseGameToPlay(const std::string& name) {
    const LauncherCalls& calls = launcher_calls();
    for (const LauncherGameMod& mod : calls.mods_game_mods()) {
        if (!mod.seed) continue;
        // An empty or unknown name matches no seed, so every enabled seed is switched off.
        const bool wanted = mod.name == name;
        if (mod.enabled != wanted) calls.mods_set_mod_enabled(mod.name, wanted);
    }
    LauncherLog("launcher: randomizer: %s\n", name.empty() ? "the normal game" : name.c_str());
    // Moved after the mods are switched, so whoever sees the new number finds the new choice.
    randomizer_changes.fetch_add(1);
}

}  // namespace launcher
