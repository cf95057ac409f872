// The randomizer's task record, its cancel and the page's seed list.
#include "launcher/randomizer_task.h"

#include "launcher/calls.h"
#include "launcher/game_start.h"
#include "launcher/randomizer_options.h"
#include "launcher/state.h"

namespace launcher {

namespace {

// The seed mods and the active one at the previous ListRandomizerSeeds; only
// the overlay's pump calls it.
std::string last_signature;

}  // namespace

// Held by a pointer so that no destructor runs at process end: destroying a std::thread that is
// still joinable terminates the program.
RandomizerTask& Randomizer() {
    static RandomizerTask* task = new RandomizerTask;
    return *task;
}

void SetRandomizerStatus(i32 state, const std::string& text, f32 progress) {
    RandomizerTask& task = Randomizer();
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        task.state = state;
        task.text = text;
        task.progress = progress;
    }
    // Moved only after the fields are stored, so a poll that sees the new count finds the new
    // status.
    randomizer_changes.fetch_add(1);
}

bool RandomizerCanceled() {
    RandomizerTask& task = Randomizer();
    std::lock_guard<std::mutex> lock(task.mutex);
    return task.canceled;
}

void CancelRandomizer() {
    // Called before the lock below because it takes the same mutex, which is not recursive.
    launcher_randomizer_cancel();
    RandomizerTask& task = Randomizer();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        // Moved out under the mutex but joined without it: a task thread inside
        // SetRandomizerStatus or RandomizerCanceled needs that mutex before it can end.
        thread = std::move(task.thread);
    }
    if (thread.joinable()) thread.join();
}

bool ListRandomizerSeeds(EMBR::RandomizerPage& page) {
    bool game_menu = false;
    {
        auto lock = LockLauncher();
        game_menu = state.game_menu_mode;
    }
    if (game_menu) {
        page.mode = 2;
    } else {
        page.mode = 1;
        page.values = ReadRandomizerOptions();
    }
    page.seeds.clear();
    page.current.clear();
    for (const LauncherGameMod& mod : launcher_calls().mods_game_mods()) {
        if (mod.seed_info.empty()) continue;
        page.seeds.push_back({mod.name, mod.seed_info});
        if (mod.enabled && page.current.empty()) page.current = mod.name;
    }
    {
        RandomizerTask& task = Randomizer();
        std::lock_guard<std::mutex> lock(task.mutex);
        page.task_state = task.state;
        page.progress = task.progress;
        page.status = task.text;
    }
    // The active seed and then each folder: seeds a and b with b active give "b|a|b", with none
    // active "|a|b". Status and progress are left out, so their changes alone do not answer true.
    std::string signature = page.current;
    for (const EMBR::RandomizerSeed& seed : page.seeds) signature += "|" + seed.folder;
    const bool changed = signature != last_signature;
    last_signature = std::move(signature);
    return changed;
}

}  // namespace launcher

using namespace launcher;

void launcher_randomizer_cancel() {
    RandomizerTask& task = Randomizer();
    std::lock_guard<std::mutex> lock(task.mutex);
    // In any other state the flag and the child stay untouched.
    if (task.state != randomizer_working) return;
    task.canceled = true;
    EndChild(task.child);
}

i32 launcher_randomizer_state() {
    return i32(randomizer_changes.load());
}
