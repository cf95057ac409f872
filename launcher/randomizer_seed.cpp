// The randomizer's seeds: the generator fetched once, its preset and
// configuration written from the options, its run turned into progress
// texts, and each seed installed as a game mod. Below the user folder:
//   embr/randomizer/download.zip  the generator's archive while it is checked
//   embr/randomizer/unpacked/     its contents while they are unpacked
//   embr/randomizer/v0.4.0/       the generator, its presets/ and config.json
//   embr/randomizer/out/          the generator's output of the running seed
#include <atomic>
#include <condition_variable>
#include <system_error>

#include "guest/gamefile/dump.h"
#include "launcher/calls.h"
#include "launcher/download_settings.h"
#include "launcher/downloads.h"
#include "launcher/game_file.h"
#include "launcher/game_start.h"
#include "launcher/json.h"
#include "launcher/randomizer_options.h"
#include "launcher/randomizer_task.h"
#include "launcher/sha256.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"
#include "launcher/zip.h"
#include "overlay/randomizer_options.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// Part of the generator's folder, its download address and the preset, so a new value makes
// MakeSeed look in a new folder and fetch again.
constexpr const char* version = "v0.4.0";
constexpr const char* program_name = "embr-randomizer";
// The folder the generator makes inside out/; the whole of it is later moved to become the mod.
constexpr const char* title_folder = "00040000000B7D00";
// RunRandomizerTask recognizes a cancel by comparing with this text, so each canceled path has to
// return exactly this constant.
constexpr const char* canceled_text = "Canceled.";
constexpr const char* ready_text =
    "Ready: press Play on the GAME tab and begin a new file. Where everything is: spoiler.json in its folder (Open "
    "the mods folder, below).";
// How long the generator may go on after its success line (it may still be
// writing its files) before it is ended.
constexpr f64 success_grace_seconds = 10.0;
// The wait between two looks at the clock. The deadline is checked against GraceNow, which a test
// may replace, so one long real-time wait would not notice that clock moving.
constexpr u32 grace_look_ms = 20;

f64 (*grace_clock)() = nullptr;

f64 GraceNow() {
    return grace_clock ? grace_clock() : plat::monotonic_seconds();
}

// One stage of the generator's run: a phrase looked for anywhere in an output line, with the
// status text and the progress shown once it appears.
struct ProgressRow {
    const char* phrase;
    const char* text;
    f32 progress;
};

const ProgressRow progress_table[] = {
    {"Calculating Seed Info", "Shuffling the items", 0.05f},
    {"Generating Playthrough", "Checking that it can be finished", 0.12f},
    {"Generating Hints", "Writing the hints", 0.16f},
    {"Loading ROM", "Reading your game", 0.20f},
    {"Patching Randomized", "Placing the items", 0.25f},
    {"Patching Course", "Placing the items", 0.35f},
    {"Building Replacement", "Making its files (about 20 seconds)", 0.45f},
    {"Writing Patch", "Writing its files", 0.95f},
};

// Gives the address and, through sha256, the digest its archive must have; the two belong together
// and change together. In a build with test downloads, a non-empty environment variable switches
// both to the test's entry.
std::string GeneratorAddress(std::string* sha256) {
#if TDW_LAUNCHER_TEST_DOWNLOADS
    const char* file = plat::env_get("VXN_LAUNCHER_DOWNLOADS");
    if (file && *file) {
        const Download d = DownloadOf("randomizer");
        *sha256 = d.sha256;
        return d.address;
    }
#endif
    *sha256 = TDW_RANDOMIZER_SHA256;
    return std::string(TDW_CODE_HOST_WEB) + "/" + TDW_RANDOMIZER_REPOSITORY + "/releases/download/" + version +
           "-release/" + TDW_RANDOMIZER_ARCHIVE;
}

void RemoveAll(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Follows links, and anything that can't be looked up counts as no file.
bool IsFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

// The i-th of the "|"-separated items; "" past the last.
std::string Item(const char* items, int index) {
    // For "a|b|c" and index 1, one bar is skipped, start is 2, the next bar is at 3, and "b" is
    // returned. Null items give an empty text, and a negative index reads the first item.
    const std::string all = items ? items : "";
    if (index < 0) index = 0;
    size_t start = 0;
    for (int i = 0; i < index; i++) {
        const size_t bar = all.find('|', start);
        if (bar == std::string::npos) return {};
        start = bar + 1;
    }
    const size_t end = all.find('|', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Builds the JSON by hand. The seed goes in as a bare number, so it must already be digits without
// leading zeros, as CleanRandomizerSeed leaves it; an empty one is written as 0.
std::string PresetText(const std::string& seed, const std::vector<int>& values) {
    std::string text = "{\n  \"seed\": " + (seed.empty() ? std::string("0") : seed) + ",\n";
    text += "  \"version\": " + JsonQuote(version) + ",\n  \"settings\": {\n";
    for (size_t i = 0; i < EMBR::randomizer_options.size(); i++) {
        const EMBR::RandomizerOption& row = EMBR::randomizer_options[i];
        // Rows beyond the given values take their defaults, so a short list still makes a full
        // preset.
        const int v = i < values.size() ? values[i] : row.default_value;
        std::string value;
        if (row.kind == EMBR::rando_switch)
            value = v != 0 ? "true" : "false";
        else if (row.kind == EMBR::rando_number)
            value = std::to_string(v);
        else
            value = JsonQuote(Item(row.stored, v));
        // Each row can end in a comma because "user_exclusions" always follows the last one.
        text += "    " + JsonQuote(row.key) + ": " + value + ",\n";
    }
    text += "    \"user_exclusions\": []\n  }\n}\n";
    return text;
}

// The mod's folder name: the spoiler's seed only when it is a seed this
// launcher could have asked for (1 to 10 digits); anything else could name
// a folder outside the game mods folder.
std::string SeedModName(const std::string& seed) {
    bool digits = !seed.empty() && seed.size() <= 10;
    for (char c : seed)
        if (c < '0' || c > '9') digits = false;
    return digits ? "Randomizer " + seed : "Randomizer seed";
}

// Fetches and unpacks the generator: empty, or the sentence.
std::string FetchGenerator(const fs::path& folder, const fs::path& program) {
    const std::string curl = FindSystemTool("curl");
    if (curl.empty()) return "Downloading the randomizer needs curl, which this system does not have.";
    const fs::path zip = folder / "download.zip";
    const fs::path unpacked = folder / "unpacked";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    // Clears what an interrupted fetch may have left, so that old files don't mix with the new
    // contents.
    fs::remove(zip, ignored);
    RemoveAll(unpacked);
    std::string sha256;
    const std::string address = GeneratorAddress(&sha256);
    SetRandomizerStatus(randomizer_working, "Downloading the randomizer", 0.02f);
    LauncherLog("launcher: randomizer: downloading %s\n", address.c_str());
    // With -f curl ends with an error code on an HTTP error instead of saving the error page as if
    // it were the archive.
    const int code = RandomizerTool(
        {curl, "-sSfL", "--retry", "2", "--connect-timeout", "30", "-o", PathToUtf8(zip), address}, {}, nullptr);
    // Asked before the exit code, because a curl ended by a cancel also reports failure and would
    // otherwise be blamed on the connection.
    if (RandomizerCanceled()) return canceled_text;
    if (code != 0) return "The randomizer could not be downloaded. Check the internet connection.";
    // Checked before anything is unpacked; a mismatch deletes the archive, and the next try
    // downloads it anew.
    if (Sha256File(zip) != sha256) {
        fs::remove(zip, ignored);
        return "The randomizer's download is damaged. Try again.";
    }
    const std::string why = ExtractZip(zip, unpacked, "", RandomizerCanceled, [](u64, u64, float) {});
    fs::remove(zip, ignored);
    if (!why.empty()) {
        RemoveAll(unpacked);
        return why;
    }
    const fs::path generator = folder / version;
    // The old folder has to go first, since a rename can't replace a folder that has contents.
    // Unpacking elsewhere and renaming at the end means the version's folder never holds a
    // half-unpacked generator that MakeSeed would take for a whole one.
    RemoveAll(generator);
    std::error_code ec;
    fs::rename(unpacked, generator, ec);
    if (ec || !IsFile(program)) return "The randomizer could not be unpacked.";
    // The zip reader writes plain files.
    fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) return "The randomizer could not be unpacked.";
    return {};
}

// Ends the generator once it has had its grace after the success line,
// unless its output closed (it ended) before.
class GraceWatch {
public:
    // Keeps its own copy of the child's handles, so they must stay open until Stop has returned.
    explicit GraceWatch(const ChildProcess& child) : child_(child) {}
    // Destroying a std::thread that is still joinable ends the whole program, so each way out has
    // to join it.
    ~GraceWatch() { Stop(); }
    void Begin() {
        // Only the first call starts the countdown; later ones don't extend it.
        if (thread_.joinable()) return;
        const f64 until = GraceNow() + success_grace_seconds;
        thread_ = std::thread([this, until] {
            // The lock is held except during the wait, so done_ can't change between the test and
            // EndChild.
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_) {
                if (GraceNow() >= until) {
                    EndChild(child_);
                    return;
                }
                wake_.wait_for(lock, std::chrono::milliseconds(grace_look_ms));
            }
        });
    }
    // Once this returns, the thread is gone and can no longer end the child. It may be called
    // again, as the destructor does, and also when Begin never ran.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    ChildProcess child_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// Runs one program to its end, handing each output line to on_line; the first line for which that
// returns true starts the grace period. Returns the exit code, or -1 when the program could not be
// started or its end could not be determined.
int RandomizerTool(const std::vector<std::string>& arguments, const fs::path& folder,
                   const std::function<bool(const std::string&)>& on_line) {
    RandomizerTask& task = Randomizer();
    ChildProcess child;
    if (!StartChild(arguments, folder, true, {}, &child)) return -1;
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        // A cancel that came while the child was being started found no child in the task, so it
        // is carried out here. Setting task.child under the same lock leaves no gap between the
        // two.
        if (task.canceled) EndChild(child);
        task.child = child;
    }
    GraceWatch grace(child);
    bool ended_on_line = false;
    ReadChildLines(child, [&](const std::string& line) {
        // on_line stands before the flag so that it still sees the lines after the success line,
        // and the status goes on moving.
        if (on_line && on_line(line) && !ended_on_line) {
            ended_on_line = true;
            grace.Begin();
        }
    });
    // The output has closed, so the watch is stopped before the child is waited for and its
    // handles are closed.
    grace.Stop();
    int code = -1;
    if (plat::process_wait(&child.process, &code) != plat::ChildState::Ended) code = -1;
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        // Emptied before CloseChild, so that nobody taking the task's lock finds handles that are
        // already closed.
        task.child = ChildProcess{};
    }
    CloseChild(child);
    return code;
}

// Makes one seed from the check of the game file to the finished mod folder. Returns an empty text
// and sets mod_name on success; otherwise it returns the sentence to show and leaves mod_name
// alone.
std::string MakeSeed(const std::string& game_path, const std::string& seed, const std::vector<int>& values,
                     std::string* mod_name) {
    if (game_path.empty()) return "Choose your game file first (the GAME tab).";
    const std::string check = CheckGameFile(game_path);
    if (!check.empty()) return check;
    if (dump_region != 0) return "The randomizer takes only the USA game.";
    // Lowercased so that ".ZCCI" is refused as well; only the name is judged here.
    const std::string extension = LowerAscii(PathToUtf8(PathFromUtf8(game_path).extension()));
    if (extension == ".zcci" || extension == ".zcxi")
        return "The randomizer can't read a compressed game file: it needs the .3ds, .cci or .cxi.";

    const LauncherCalls& calls = launcher_calls();
    const fs::path folder = PathFromUtf8(calls.mods_user_dir()) / "embr" / "randomizer";
    const fs::path generator = folder / version;
    const fs::path program = generator / program_name;
    // The generator is fetched only when its program is absent, so later seeds skip the download.
    if (!IsFile(program)) {
        const std::string why = FetchGenerator(folder, program);
        if (!why.empty()) return why;
    }

    const std::string preset = PresetText(seed, values);
    const fs::path out = folder / "out";
    // An earlier seed's output must go, because the code.ips and spoiler found below are taken to
    // be this run's.
    RemoveAll(out);
    std::error_code ec;
    fs::create_directories(out, ec);
    fs::create_directories(generator / "presets", ec);
    std::error_code abs_ec;
    // The generator runs in its own folder, where a relative path would lead somewhere else, so
    // both paths are made absolute.
    const fs::path rom = fs::absolute(PathFromUtf8(game_path), abs_ec).lexically_normal();
    const std::string config = "{\n  \"rom\": " + JsonQuote(PathToUtf8(rom)) +
                               ",\n  \"output\": " + JsonQuote(PathToUtf8(fs::absolute(out, abs_ec))) + "\n}\n";
    // The preset's file name has to match the name passed to --preset below.
    if (!WriteFileText(generator / "presets" / "TideWell.json", preset) ||
        !WriteFileText(generator / "config.json", config))
        return "The randomizer's options could not be written.";

    SetRandomizerStatus(randomizer_working, "Starting the randomizer", 0.03f);
    std::string error;
    bool success = false;
    // The exit code is not used: the grace watch may end the generator after it has succeeded, so
    // success is judged by its output line and by code.ips.
    RandomizerTool({PathToUtf8(program), "--preset", "TideWell"}, generator, [&](const std::string& line) {
        // There is no early exit, so if a line holds several phrases the last matching row stands.
        for (const ProgressRow& row : progress_table)
            if (line.find(row.phrase) != std::string::npos)
                SetRandomizerStatus(randomizer_working, row.text, row.progress);
        const size_t at = line.find("[ERROR]");
        // Only the first error is kept. 7 is the length of "[ERROR]", so "[ERROR]  No path" leaves
        // "No path".
        if (at != std::string::npos && error.empty()) {
            std::string reason = line.substr(at + 7);
            const size_t first = reason.find_first_not_of(" \t\r\n");
            reason = first == std::string::npos ? "" : reason.substr(first);
            error = TrimUnquote(reason);
        }
        if (line.find("Successfully Generated") != std::string::npos) success = true;
        // Stays true for each line after the success line; RandomizerTool acts on the first only.
        return success;
    });
    if (RandomizerCanceled()) return canceled_text;

    const fs::path made = out / title_folder;
    // Both are needed: a success line without code.ips is handled as a failure below.
    if (success && IsFile(made / "code.ips")) {
        std::string spoiler;
        // Looks only at the top level of out/; if several .json files lie there, the last one
        // listed is used.
        for (const fs::directory_entry& entry : fs::directory_iterator(out, ec))
            if (LowerAscii(PathToUtf8(entry.path().extension())) == ".json") spoiler = ReadFileText(entry.path());
        JsonReader reader{spoiler};
        const JsonNode node = ReadJsonNode(reader);
        // A spoiler that can't be parsed does not stop the seed: its seed and hash stay empty and
        // the folder becomes "Randomizer seed".
        const std::string seed_text = reader.ok ? JsonTextMember(node, "seed") : std::string();
        const std::string hash = reader.ok ? JsonTextMember(node, "hash") : std::string();
        const fs::path mods = PathFromUtf8(calls.mods_user_dir()) / "mods" / "game";
        fs::create_directories(mods, ec);
        const std::string base = SeedModName(seed_text);
        std::string name = base;
        // An existing mod is never replaced: a second "Randomizer 12345" becomes "Randomizer 12345
        // (2)", then "(3)".
        for (int n = 2; fs::exists(fs::symlink_status(mods / PathFromUtf8(name), ec)); n++)
            name = base + " (" + std::to_string(n) + ")";
        // The spoiler and the description are written before the move, so the folder arrives among
        // the mods with them already inside.
        WriteFileText(made / "spoiler.json", spoiler);
        const std::string description =
            "{\n \"seed\": " + JsonQuote(seed_text) + ",\n \"hash\": " + JsonQuote(hash) +
            ",\n \"randomizer\": " + JsonQuote(std::string(TDW_RANDOMIZER_PROJECT) + " " + version) + "\n}\n";
        if (!WriteFileText(made / "randomizer-seed.json", description)) return "The seed could not be written.";
        std::error_code move_ec;
        fs::rename(made, mods / PathFromUtf8(name), move_ec);
        if (move_ec) return "The seed could not be put in the game mods folder: " + move_ec.message();
        RemoveAll(out);
        *mod_name = name;
        return {};
    }
    LauncherLog("launcher: randomizer: it failed: %s\n", error.empty() ? "no word why" : error.c_str());
    // With a chosen seed the generator's own words go only to the log and the user is told to try
    // another; without one they are shown. No error line at all leads to the last sentence.
    if (!seed.empty() && !error.empty())
        return "Seed " + seed + " can't be made with these options. Try another number, or leave it empty for any.";
    if (seed.empty() && !error.empty()) return "The randomizer could not make the seed: " + error;
    return "The randomizer stopped without making a seed.";
}

namespace {

// The body of the task's thread. It takes its arguments by value, because the caller's copies may
// be gone while it still runs.
void RunRandomizerTask(std::string game_path, std::string seed, std::vector<int> values) {
    const f64 start = plat::monotonic_seconds();
    std::string name;
    const std::string sentence = MakeSeed(game_path, seed, values, &name);
    const long seconds = long(plat::monotonic_seconds() - start);
    if (sentence == canceled_text) {
        SetRandomizerStatus(randomizer_idle, "", -1.0f);
    } else if (!sentence.empty()) {
        LauncherLog("launcher: randomizer: no seed (%ld s): %s\n", seconds, sentence.c_str());
        SetRandomizerStatus(randomizer_failed, sentence, -1.0f);
    } else {
        // The new mod is chosen before the ready status appears, since that text tells the user to
        // press Play.
        ChooseGameToPlay(name);
        LauncherLog("launcher: randomizer: %s made in %ld s\n", name.c_str(), seconds);
        SetRandomizerStatus(randomizer_ready, ready_text, -1.0f);
    }
}

}  // namespace

void StartRandomizer(const std::string& seed_text) {
    std::string game_path;
    {
        auto lock = LockLauncher();
        // Copied under the launcher's lock, which is released before the task's lock is taken, so
        // the two are never held together here.
        game_path = state.game_path;
    }
    RandomizerTask& task = Randomizer();
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        // The test and the change to working happen under one lock, so of two calls at once only
        // one goes on.
        if (task.state == randomizer_working) return;
        task.state = randomizer_working;
        task.text = "Starting";
        task.progress = 0.0f;
        task.canceled = false;
    }
    randomizer_changes.fetch_add(1);
    const std::string seed = CleanRandomizerSeed(seed_text);
    std::thread earlier;
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        // A finished run's thread still has to be joined, and assigning over a joinable
        // std::thread would end the program. It is moved out and joined without the lock, because
        // a run takes that lock itself.
        earlier = std::move(task.thread);
    }
    if (earlier.joinable()) earlier.join();
    // The options are read here, before the thread starts, so a change made during the run does
    // not reach this seed.
    std::thread next(RunRandomizerTask, game_path, seed, ReadRandomizerOptions());
    std::lock_guard<std::mutex> lock(task.mutex);
    task.thread = std::move(next);
}

}  // namespace launcher

void launcher_open_randomizer_page() {
    launcher::OpenWebPage(TDW_RANDOMIZER_PROJECT);
}

// Null brings back the platform's clock; the function given has to return seconds, as the grace
// period is counted in them.
void launcher_set_randomizer_clock(double (*now)()) {
    launcher::grace_clock = now;
}
