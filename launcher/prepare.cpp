// The preparation step (tdw --prepare): an outside launcher reads its
// progress and outcome from standard output, its exit code and the done file.
#include "launcher/prepare.h"

#include <algorithm>
#include <cstdio>

#include "base/build_info.h"
#include "launcher/build.h"
#include "launcher/game_file.h"
#include "launcher/home.h"
#include "launcher/launcher.h"
#include "launcher/native_code.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// Kept below 1 because only PrepareDone reports 1, after the done file is written.
constexpr double progress_most = 0.99;
// In bytes, without the line's newline.
constexpr size_t longest_line = 639;

// The step runs once per process: none of these is ever reset.
bool g_preparing = false;
// The highest value reported so far; it is the floor for each later line.
double g_progress = 0.0;
std::string g_last_line;

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool PreparationMode() {
    return g_preparing;
}

void PrintOutputLine(const std::string& text) {
    const std::string line = MaskUserProfile(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Maps the status text to a place on the whole scale by how it begins, then raises that to the
// highest value so far. A negative fraction, as in the game file check's -1, counts as 0.
void PrepareProgressLine(const std::string& text, float fraction) {
    const double f = std::clamp(double(fraction), 0.0, 1.0);
    double p;
    int step = 0, count = 0;
    if (std::sscanf(text.c_str(), "Step %d of %d", &step, &count) == 2 && step >= 1 && step <= count) {
        // The steps share the upper three quarters evenly. "Step 2 of 3" at 0.5 gives 1.5 * 0.75 /
        // 3 + 0.25 = 0.625; the last step at 1 would give 1 and is held at 0.99.
        p = std::min((step - 1 + f) * 0.75 / count + 0.25, progress_most);
    } else if (StartsWith(text, "Downloading")) {
        p = 0.18 * f + 0.02;
    } else if (StartsWith(text, "Unpacking")) {
        p = 0.21;
    } else if (StartsWith(text, "Starting the recompiler") || StartsWith(text, "Reading the compressed")) {
        p = 0.24;
    } else {
        // A text that fits no stage, "Step 0 of 3" included, leaves the progress where it is.
        p = std::min(g_progress, progress_most);
    }
    g_progress = std::max(p, g_progress);
    char number[32];
    std::snprintf(number, sizeof number, "%.3f", g_progress);
    std::string line = std::string("progress ") + number + " " + MaskUserProfile(text);
    if (line.size() > longest_line) line.resize(longest_line);
    // Compared after rounding and cutting, so the same text with a gain too small for three
    // decimals prints nothing.
    if (line == g_last_line) return;
    g_last_line = line;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The file comes before the final line, so a reader that sees "progress 1" finds the file already
// there.
int PrepareDone(const std::string& done_path, const std::string& text) {
    if (!done_path.empty() && !WriteFileText(PathFromUtf8(done_path), "Tidewell " TDW_VERSION "\n")) {
        PrintOutputLine("Could not write " + done_path + ". Check that the game's folder can be written to.");
        return 1;
    }
    PrintOutputLine("progress 1 " + text);
    return 0;
}

}  // namespace launcher

using namespace launcher;

// Returns 0 only through PrepareDone; a missing or refused game file, a failed build and an
// unusable module all return 1.
int launcher_prepare(const char* game_path, const char* done_path) {
    SetUpHome(false);
    g_preparing = true;
    LauncherLog("launcher: the prepare step (--prepare)%s\n", StartedByHarborlane() ? ", for Harborlane" : "");
    const std::string done = done_path ? done_path : "";
    // A done file from an earlier run goes first, so that a run that fails later does not leave it
    // as a sign of success.
    if (!done.empty()) plat::remove_file(done);
    std::string path = game_path && *game_path ? TrimUnquote(game_path) : std::string();
    // Without a path from the caller, the one remembered in the user folder is used.
    if (path.empty()) path = TrimUnquote(ReadFileText(UserPath("embr/game-path.txt")));
    if (path.empty()) {
        PrintOutputLine("wrong-input game Choose your decrypted dump of Veyra: Embercrown (USA).");
        return 1;
    }
    SetBuildStatus("Checking your game file", -1.0f);
    const std::string refusal = CheckGameFile(path);
    if (!refusal.empty()) {
        LauncherLog("launcher: the game file %s: %s\n", path.c_str(), refusal.c_str());
        PrintOutputLine("wrong-input game " + refusal);
        return 1;
    }
    SetGamePath(path);
    {
        auto lock = LockLauncher();
        if (state.native_state == native_ready) {
            // Released by hand so that the log, the done file and the output are handled without
            // the launcher's lock.
            lock.unlock();
            LauncherLog("launcher: the native code is this version's: nothing to build\n");
            return PrepareDone(done, "Already built");
        }
    }
    const f64 start = plat::monotonic_seconds();
    const std::string failure = Build(path, false);
    const std::string log_path = PathToUtf8(UserPath("embr/recomp-build.log"));
    if (!failure.empty()) {
        LauncherLog("launcher: the build failed: %s\n", failure.c_str());
        PrintOutputLine("The build's log: " + log_path);
        PrintOutputLine(failure);
        return 1;
    }
    {
        auto lock = LockLauncher();
        // CheckNativeCode keeps a failed state and its old sentence unless the module is ready.
        // Clearing the state first makes the verdict and text read below come from the module just
        // built.
        state.native_state = native_none;
    }
    CheckNativeCode();
    bool ready;
    std::string text;
    {
        auto lock = LockLauncher();
        ready = state.native_state == native_ready;
        text = state.native_text;
    }
    if (!ready) {
        PrintOutputLine("The native code was built, but Tidewell cannot use it (" + text + "). Its log: " + log_path);
        return 1;
    }
    const f64 took = plat::monotonic_seconds() - start;
    // Whole seconds, rounded down and never negative: 125.7 becomes 125, printed as "2 min 5 s".
    const long long seconds = took > 0 ? (long long)took : 0;
    LauncherLog("launcher: built in %lld s\n", seconds);
    return PrepareDone(done,
                       "Built in " + std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s");
}
