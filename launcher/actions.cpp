// The dispatcher of the overlay's launcher actions, and the desktop's file
// chooser for the game file.
#include <string>
#include <system_error>
#include <vector>

#include "base/settings.h"
#include "discord/ipc.h"
#include "launcher/build.h"
#include "launcher/calls.h"
#include "launcher/child.h"
#include "launcher/download_settings.h"
#include "launcher/game_file.h"
#include "launcher/game_start.h"
#include "launcher/home.h"
#include "launcher/launcher.h"
#include "launcher/saves.h"
#include "launcher/session_logs.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "launcher/update.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr const char* chooser_title = "Veyra: Embercrown (USA), decrypted";
constexpr size_t longest_start_path = 4094;

// A program of that name in a folder of PATH that can be run, "" for none.
std::string FindOnPath(const std::string& name) {
    const char* path = plat::env_get("PATH");
    if (!path) return {};
    const std::string folders = path;
    size_t begin = 0;
    for (;;) {
        const size_t end = folders.find(':', begin);
        // For "/usr/bin::/bin" the first pass takes 0 to 8, "/usr/bin"; the second starts and ends
        // at 9, an empty entry that is skipped; the third starts at 10, finds no colon and takes
        // "/bin" as the last folder.
        const std::string folder = folders.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!folder.empty()) {
            const fs::path candidate = PathFromUtf8(folder) / name;
            std::error_code ec;
            // fs::status follows symbolic links, so a link to a program counts. With the error
            // code overload a missing file or unreadable folder does not throw, and the search
            // goes on with the next folder.
            const fs::file_status st = fs::status(candidate, ec);
            if (!ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::others_exec) != fs::perms::none)
                return PathToUtf8(candidate);
        }
        if (end == std::string::npos) return {};
        begin = end + 1;
    }
}

// The chooser's command line: zenity, else kdialog; empty when there is
// neither.
std::vector<std::string> ChooserCommand(const std::string& current) {
    // An empty path, or one of 4095 bytes or more, is not handed to the chooser. zenity then gets
    // no --filename at all, while kdialog gets ".", because its start path is a positional
    // argument that the filter follows.
    const bool start_with = !current.empty() && current.size() <= longest_start_path;
    std::string program = FindOnPath("zenity");
    if (!program.empty()) {
        std::vector<std::string> args = {program, "--file-selection", std::string("--title=") + chooser_title,
                                         "--file-filter=3DS game dumps (*.3ds, *.cci, *.cxi, *.zcci, *.zcxi) | "
                                         "*.3ds *.cci *.cxi *.zcci *.zcxi",
                                         "--file-filter=All files | *"};
        if (start_with) args.push_back("--filename=" + current);
        return args;
    }
    program = FindOnPath("kdialog");
    if (program.empty()) return {};
    return {program,
            "--title",
            chooser_title,
            "--getopenfilename",
            start_with ? current : std::string("."),
            "3DS game dumps (*.3ds *.cci *.cxi *.zcci *.zcxi)\nAll files (*)"};
}

// Play: the snapshot's can_play with the game not running, then the
// settings saved, the save-sync check and the start.
void Play() {
    const LauncherCalls& calls = launcher_calls();
    {
        auto lock = LockLauncher();
        // All the conditions are read under one lock, so they belong to the same moment. The lock
        // ends with this block and is not held while the settings are saved and the game is
        // started.
        const bool can_play = !state.game_path.empty() && state.game_message.empty() &&
                              state.native_state == native_ready && !state.build_running && !state.game_running &&
                              state.update_state != update_working;
        if (!can_play) return;
    }
    settings_save();
    calls.cairn_wait_check();
    // The window is hidden only once the start has succeeded; after a failed one it is left as it
    // was.
    if (StartGame()) {
        calls.video_show_window(false);
    } else {
        calls.cairn_recheck();
    }
}

// The path is copied out and the lock released before the chooser opens, since BrowseForGameFile
// does not return until the player has answered. An empty answer leaves the present game path
// alone.
void BrowseGameFile() {
    std::string current;
    {
        auto lock = LockLauncher();
        current = state.game_path;
    }
    const std::string chosen = BrowseForGameFile(current);
    if (!chosen.empty()) SetGamePath(chosen);
}

void RefreshSessions() {
    // The list is built before the lock is taken, so the lock covers just the move and the flag,
    // which change together.
    std::vector<EMBR::SessionLogEntry> logs = ListSessionLogs();
    auto lock = LockLauncher();
    state.session_logs = std::move(logs);
    state.state_changed = true;
}

void OpenIssueForm() {
    OpenWebPage(std::string(TDW_CODE_HOST_WEB) + "/" + TDW_PROJECT_REPOSITORY + "/issues/new?template=bug_report.yml");
    // The logs folder beside it, so that the session's log can be dragged
    // into the form.
    OpenFolder(state.user_folder / "logs");
}

}  // namespace

// Runs the chooser and blocks until it has ended. An empty result stands for no chooser, a failed
// start, a cancel or a failure alike, so callers can only take it as "nothing chosen".
std::string BrowseForGameFile(const std::string& current) {
    const std::vector<std::string> command = ChooserCommand(current);
    if (command.empty()) return {};
    ChildProcess child;
    // Its answer is its standard output; what it says on standard error
    // (the toolkit's warnings) is not the path.
    if (!StartChildForAnswer(command, &child)) return {};
    std::string answer;
    // Only the first non-empty line is kept. The output is read before the wait because a child
    // whose pipe is full would block on writing and never end.
    ReadChildLines(child, [&answer](const std::string& line) {
        if (answer.empty()) answer = line;
    });
    int code = 1;
    // The code counts only if the child is reported as ended; otherwise it is set back to 1, so
    // that text already read is not returned as a choice.
    if (plat::process_wait(&child.process, &code) != plat::ChildState::Ended) code = 1;
    CloseChild(child);
    // 1 is the player's cancel; any other failure counts as one too.
    return code == 0 ? answer : std::string();
}

// Works as BrowseForGameFile does, with the same empty result for every failure, but asks for a
// folder and takes its title from the caller.
std::string BrowseForFolder(const std::string& title) {
    std::vector<std::string> command;
    if (std::string program = FindOnPath("zenity"); !program.empty()) {
        command = {program, "--file-selection", "--directory", "--title=" + title};
    } else if (std::string other = FindOnPath("kdialog"); !other.empty()) {
        command = {other, "--title", title, "--getexistingdirectory", "."};
    } else {
        return {};
    }
    ChildProcess child;
    if (!StartChildForAnswer(command, &child)) return {};
    std::string answer;
    ReadChildLines(child, [&answer](const std::string& line) {
        if (answer.empty()) answer = line;
    });
    int code = 1;
    if (plat::process_wait(&child.process, &code) != plat::ChildState::Ended) code = 1;
    CloseChild(child);
    return code == 0 ? answer : std::string();
}

// Searches PATH anew on each call for the same two programs as the choosers above, so one
// installed while the launcher runs is found without a restart.
bool FileChooserFound() {
    return !FindOnPath("zenity").empty() || !FindOnPath("kdialog").empty();
}

}  // namespace launcher

using namespace launcher;

// Runs each action on the calling thread, so kind 33 does not return before the file chooser is
// closed. Only kind 34 uses the text, and an unknown kind is logged and otherwise ignored.
void launcher_action(int kind, const char* text) {
    LauncherLog("launcher: action %d\n", kind);
    // A std::string must not be built from a null pointer, so null becomes the empty string.
    const std::string value = text ? text : "";
    const LauncherCalls& calls = launcher_calls();
    switch (kind) {
    case 6: {
        auto lock = LockLauncher();
        // This only raises a flag under the lock; nothing is shut down here.
        state.quit_requested = true;
        break;
    }
    case 29: Play(); break;
    case 30: StartBuild(false); break;
    case 31: StartBuild(true); break;
    case 32: CancelBuild(); break;
    case 33: BrowseGameFile(); break;
    case 34: SetGamePath(value); break;
    case 35: OpenFolder(state.user_folder); break;
    case 36: StartUpdate(); break;
    case 37: {
        std::string page;
        {
            auto lock = LockLauncher();
            // The address is copied under the lock and opened after its release, so the lock is
            // not held while the page is opened.
            page = state.update_page;
        }
        OpenWebPage(page);
        break;
    }
    case 38: ChooseSaves(); break;
    case 39: ImportSaves(); break;
    case 40: DismissSaves(); break;
    case 41: OpenFolder(SaveDataFolder()); break;
    case 45: OpenWebPage(embr_discord_invite_url); break;
    case 46: RefreshSessions(); break;
    case 54: OpenIssueForm(); break;
    case 66: calls.cairn_keep_local(); break;
    case 67: calls.cairn_use_server(); break;
    case 68: calls.cairn_retry(); break;
    default: break;
    }
}
