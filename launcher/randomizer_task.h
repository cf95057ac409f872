// The randomizer's task record: its state, status text and progress for the
// RANDOMIZER page, the cancel, and the page's seed list.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/child.h"
#include "overlay/records.h"
#include "platform/types.h"

namespace launcher {

// randomizer task states.
constexpr i32 randomizer_idle = 0;
constexpr i32 randomizer_working = 1;
constexpr i32 randomizer_ready = 2;
constexpr i32 randomizer_failed = 3;

// One for the process, made on first use and never freed. The mutex guards
// every field; the change counter (randomizer_changes) is read without it.
struct RandomizerTask {
    std::mutex mutex;
    std::thread thread;  // the running or last task
    ChildProcess child;  // the running curl or generator, for the cancel
    bool canceled = false;
    i32 state = randomizer_idle;
    std::string text;
    f32 progress = -1.0f;
};
RandomizerTask& Randomizer();

// Sets the three under the task's mutex, then moves the change counter.
void SetRandomizerStatus(i32 state, const std::string& text, f32 progress);
bool RandomizerCanceled();
// The launcher's end: the cancel, then the task's thread joined.
void CancelRandomizer();
// The page's record: the mode and the options (in the launcher window), the
// task's status, the seed mods in the mods list's order and the first
// enabled one. True when the seed mods or the active one changed since the
// previous call (before the first: no seeds, the normal game).
bool ListRandomizerSeeds(EMBR::RandomizerPage& page);

// The seed box's text: a seed made with the stored options on the task's
// thread (a start while one is made is ignored).
void StartRandomizer(const std::string& seed_text);
// Makes and installs one seed of the game: empty (the mod's folder name in
// mod_name), or the sentence for the player.
std::string MakeSeed(const std::string& game_path, const std::string& seed, const std::vector<int>& values,
                     std::string* mod_name);
// Runs a program of the task with its output piped to on_line (when set),
// in folder (empty: the launcher's own); once on_line answers true the
// program has 10 s to end by itself before it is ended. Its exit code, -1
// when it could not be started.
int RandomizerTool(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                   const std::function<bool(const std::string&)>& on_line);

}  // namespace launcher

// The overlay's cancel (only while working: the child ended too) and its
// poll of the change counter.
void launcher_randomizer_cancel();
i32 launcher_randomizer_state();
// The generator's project page in the browser.
void launcher_open_randomizer_page();
