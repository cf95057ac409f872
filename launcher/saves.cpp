// The saves import: the folder's search and offer, and the import with its
// backup, bracketed for the save-sync client.
#include "launcher/saves.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "cairn/cairn.h"
#include "launcher/calls.h"
#include "launcher/game_file.h"
#include "launcher/home.h"
#include "launcher/state.h"
#include "launcher/text.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// Lower case, since IsSaveFileName lowers the name it compares with them.
constexpr const char* save_file_names[] = {"savecommon.bin", "save_0.bin", "save_1.bin", "save_2.bin"};
// The low word of the game's title id for its three releases (USA, Europe,
// Japan), as 8 hexadecimal digits and as "0x" with 5.
constexpr const char* title_id_texts[] = {"000b7d00", "0x00b7d", "000b7e00", "0x00b7e", "000b7c00", "0x00b7c"};
// Each folder taken from the stack costs one, the root included; every FindSaveFolders call starts
// with the full amount.
constexpr int folder_budget = 20000;
// The root has depth 0. A folder at depth 11 is still listed, so its subfolders at depth 12 are
// checked for save files but not opened further.
constexpr int deepest_opened = 11;
// Parents FindSaveFolders looks at when nothing was found below its root.
constexpr int search_climb = 3;
// Parents SearchSaves looks at for an emulator's user folder, after FindSaveFolders came back
// empty.
constexpr int user_folder_climb = 12;
constexpr const char* dialog_title = "Select the folder with your Embercrown saves";
// cairn_status's state while the client puts the server's save in place.
constexpr int sync_downloading = 4;

bool IsSaveFileName(const std::string& name) {
    const std::string lower = LowerAscii(name);
    return std::any_of(std::begin(save_file_names), std::end(save_file_names),
                       [&lower](const char* n) { return lower == n; });
}

// Both paths must be in ComparablePath's form. The character after the tree's text has to be a
// separator, so "/a/saves2" is not in "/a/saves"; the tree "/" already ends in its separator and
// is let through on its own.
bool InTree(const std::string& folder, const std::string& tree) {
    if (folder == tree) return true;
    return folder.size() > tree.size() && folder.compare(0, tree.size(), tree) == 0 &&
           (folder[tree.size()] == '/' || tree == "/");
}

// Both marks look at the whole path, not just the last folder's name, so a title id in a parent
// folder's name counts too.
SaveCandidate MakeCandidate(const SaveFolderInfo& info) {
    SaveCandidate c;
    c.info = info;
    const std::string lower = LowerAscii(PathToUtf8(info.folder));
    c.title_match = std::any_of(std::begin(title_id_texts), std::end(title_id_texts),
                                [&lower](const char* id) { return lower.find(id) != std::string::npos; });
    c.in_backups = lower.find("save-backups") != std::string::npos;
    return c;
}

bool IsRealFolder(const fs::path& path) {
    std::error_code ec;
    // status follows a symbolic link and would report its target as a folder, so the link itself
    // is tested as well. Following links could lead the search in circles or out of the chosen
    // tree.
    return fs::is_directory(fs::status(path, ec)) && !fs::is_symlink(fs::symlink_status(path, ec));
}

// The file time as local time, "%Y-%m-%d %H:%M"; empty when it cannot be
// formatted.
std::string LocalTimeText(i64 file_ticks) {
    using namespace std::chrono;
    const fs::file_time_type file_time{fs::file_time_type::duration(file_ticks)};
    // The file clock may count from another epoch than the system clock, so the time is carried
    // over by its distance from now. The two clocks are read one after the other, an error far
    // below the minute shown.
    const auto sys =
        time_point_cast<system_clock::duration>(file_time - fs::file_time_type::clock::now() + system_clock::now());
    const std::time_t t = system_clock::to_time_t(sys);
    static std::mutex local_time_mutex;  // std::localtime shares one record
    std::lock_guard<std::mutex> lock(local_time_mutex);
    const std::tm* tm = std::localtime(&t);
    char text[64];
    if (!tm || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", tm) == 0) return {};
    return text;
}

// Names the backup folder, so the time is written without colons. It is only exact to the second;
// ReplaceSaves numbers a name that is already taken.
std::string NowStamp() {
    const std::time_t t = std::time(nullptr);
    static std::mutex local_time_mutex;
    std::lock_guard<std::mutex> lock(local_time_mutex);
    const std::tm* tm = std::localtime(&t);
    char text[64];
    if (!tm || std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", tm) == 0) return "backup";
    return text;
}

std::string OfferSentence(const std::vector<SaveCandidate>& candidates, const std::string& user_folder) {
    // The list must not be empty, and must be sorted best first.
    const SaveCandidate& best = candidates.front();
    std::string s;
    if (!user_folder.empty())
        s += "There are none in the folder you chose: these are from the user folder it is in, " + user_folder + ". ";
    s += std::to_string(best.info.count) + (best.info.count == 1 ? " save file" : " save files") + ", last saved " +
         LocalTimeText(best.info.newest) + ".";
    if (candidates.size() == 2) {
        s += " Another save folder is there too: to import it instead, choose its folder.";
    } else if (candidates.size() >= 3) {
        // The offered folder is not counted: three candidates give "2 other save folders".
        s += " " + std::to_string(candidates.size() - 1) +
             " other save folders are there too: to import one of them, choose its folder.";
    }
    return s;
}

// Errors are dropped, and a path that does not exist is no error, so it can be called for
// leftovers that may not be there.
void RemoveAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A missing path, a plain file and a symbolic link answer false.
bool FolderHasEntries(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
    fs::directory_iterator it(folder, ec);
    return !ec && it != fs::directory_iterator();
}

// Looks at the entry itself, so a symbolic link whose target is gone still counts as a taken name.
bool ExistsAtAll(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The import's changes of the save folder, between the write guard's ends:
// the message of its failure, empty on success; backup gets the backup
// folder when one was made.
std::string ReplaceSaves(const fs::path& source, fs::path* backup) {
    const fs::path own = SaveDataFolder();
    // Both are siblings of the save folder, with the ending added to its own name: "saves" gives
    // "saves.import" and "saves.previous". Under the same parent, the swap can be done with
    // renames instead of a second copy.
    fs::path staging = own, previous = own;
    staging += ".import";
    previous += ".previous";
    // Leftovers of an interrupted import go first, or their files would mix with the new copy and
    // a full ".previous" folder would block the rename.
    RemoveAll(staging);
    RemoveAll(previous);

    std::error_code ec;
    fs::create_directories(staging, ec);
    // The whole copy is made before the current saves are touched, so an unreadable source or a
    // full disk leaves them as they were.
    if (!ec) fs::copy(source, staging, fs::copy_options::recursive, ec);
    if (ec) {
        RemoveAll(staging);
        return "Could not copy the saves (" + ec.message() + ").";
    }

    bool moved_aside = false;
    if (FolderHasEntries(own)) {
        const fs::path root = state.user_folder / "embr" / "save-backups";
        const std::string stamp = NowStamp();
        fs::path folder = root / stamp;
        // The first free name is taken: the stamp, then the stamp with "_2", "_3" and so on, so an
        // earlier backup is never written into.
        for (int n = 2; ExistsAtAll(folder); n++) folder = root / (stamp + "_" + std::to_string(n));
        fs::create_directories(folder, ec);
        // A copy, not a move: the save folder stays in place until its backup is complete.
        if (!ec) fs::copy(own, folder / "savedata", fs::copy_options::recursive, ec);
        if (ec) {
            RemoveAll(staging);
            return "Could not back up the current saves (" + ec.message() + ").";
        }
        *backup = folder;
        // When this rename fails the current saves are still in place, so only the staging copy
        // has to go. The finished backup stays.
        fs::rename(own, previous, ec);
        if (ec) {
            RemoveAll(staging);
            return "Could not replace the saves in " + PathToUtf8(own) + ". Is a window open on that folder?";
        }
        moved_aside = true;
    } else {
        RemoveAll(own);
    }

    std::error_code ignored;
    // Its error can be ignored: without the parent folder the rename below fails and reports it.
    fs::create_directories(own.parent_path(), ignored);
    fs::rename(staging, own, ec);
    if (ec) {
        // Puts the old saves back under their name. Without moved_aside there is nothing to put
        // back.
        if (moved_aside) fs::rename(previous, own, ignored);
        RemoveAll(staging);
        return "Could not move the imported saves into place (" + ec.message() + ").";
    }
    // Only now, with the new saves in place; the backup holds the same files.
    RemoveAll(previous);
    return {};
}

}  // namespace

// Counts only files directly in the folder. A folder that cannot be opened gives count 0, the same
// as one without saves, and an error while listing keeps what was counted so far.
SaveFolderInfo CountSaveFiles(const fs::path& folder) {
    SaveFolderInfo info;
    info.folder = folder;
    // The smallest value, so the first readable time replaces it even if the file clock counts
    // below zero.
    info.newest = std::numeric_limits<i64>::min();
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return info;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        if (!IsSaveFileName(PathToUtf8(entry.path().filename()))) continue;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
        // Counted before its time is read: a save file whose time cannot be read still makes this
        // a save folder.
        info.count++;
        const fs::file_time_type when = fs::last_write_time(entry.path(), entry_ec);
        if (!entry_ec) info.newest = std::max<i64>(info.newest, when.time_since_epoch().count());
    }
    return info;
}

std::string ComparablePath(const fs::path& path) {
    std::error_code ec;
    // Resolves symbolic links in the part that exists, so a link into the game's save tree is
    // recognized by InTree. When that fails, the plain absolute path has to do.
    fs::path form = fs::weakly_canonical(path, ec);
    if (ec || form.empty()) {
        ec.clear();
        form = fs::absolute(path, ec);
    }
    std::string text = PathToUtf8(form);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// A depth-first walk with its own stack. A folder that holds save files is a result and is not
// opened further; only folders without any are searched deeper. When the budget runs out, what was
// found so far is used.
std::vector<SaveCandidate> FindSaveFolders(const fs::path& root_given) {
    std::error_code ec;
    fs::path root = fs::absolute(root_given, ec);
    if (ec) root = root_given;
    // The parent of the save folder, so the import's ".import" and ".previous" folders beside it
    // are left out too.
    const std::string own_tree = ComparablePath(SaveDataFolder().parent_path());
    auto in_own_tree = [&own_tree](const fs::path& folder) { return InTree(ComparablePath(folder), own_tree); };

    std::vector<SaveCandidate> found;
    std::vector<std::pair<fs::path, int>> stack{{root, 0}};
    int budget = folder_budget;
    while (!stack.empty() && budget > 0) {
        const auto [folder, depth] = stack.back();
        stack.pop_back();
        budget--;
        const SaveFolderInfo info = CountSaveFiles(folder);
        if (info.count == 0) {
            if (depth > deepest_opened) continue;
            std::error_code list_ec;
            fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, list_ec);
            if (list_ec) continue;
            for (; it != fs::directory_iterator(); it.increment(list_ec)) {
                if (list_ec) break;
                if (IsRealFolder(it->path())) stack.emplace_back(it->path(), depth + 1);
            }
        } else if (!in_own_tree(folder)) {
            found.push_back(MakeCandidate(info));
        }
    }

    // Covers a player who chose a folder inside the save folder. The nearest parent with save
    // files ends the climb, even when it is the game's own and so not offered; has_relative_path
    // stops it at the file system's root.
    if (found.empty()) {
        fs::path folder = root;
        for (int i = 0; i < search_climb && folder.has_relative_path(); i++) {
            folder = folder.parent_path();
            const SaveFolderInfo info = CountSaveFiles(folder);
            if (info.count > 0) {
                if (!in_own_tree(folder)) found.push_back(MakeCandidate(info));
                break;
            }
        }
    }

    // A title match counts before everything, then lying outside "save-backups", then the newest
    // file. A matching folder last saved in 2019 thus comes before an unmarked one from 2023. Full
    // ties keep the order in which they were found.
    std::stable_sort(found.begin(), found.end(), [](const SaveCandidate& a, const SaveCandidate& b) {
        if (a.title_match != b.title_match) return a.title_match;
        if (a.in_backups != b.in_backups) return !a.in_backups;
        return a.info.newest > b.info.newest;
    });
    return found;
}

// Searches without the launcher's lock, which can take long, and takes it only to store the
// result.
void SearchSaves(const std::string& chosen) {
    const fs::path chosen_path = PathFromUtf8(chosen);
    std::vector<SaveCandidate> candidates = FindSaveFolders(chosen_path);
    std::string user_folder;
    if (candidates.empty()) {
        std::error_code ec;
        fs::path folder = fs::absolute(chosen_path, ec);
        if (ec) folder = chosen_path;
        fs::path found;
        for (int i = 0; i < user_folder_climb && folder.has_relative_path(); i++) {
            // Starts with the chosen folder's parent, since the chosen folder and all within reach
            // below it were already searched.
            folder = folder.parent_path();
            // Either subfolder marks an emulator's user folder; the nearest parent with one is
            // searched from its top.
            if (fs::is_directory(folder / "sdmc", ec) || fs::is_directory(folder / "native-save", ec)) {
                found = folder;
                break;
            }
        }
        if (!found.empty()) {
            std::vector<SaveCandidate> around = FindSaveFolders(found);
            if (!around.empty()) {
                candidates = std::move(around);
                // Set only when this second search found something, which makes OfferSentence
                // explain why the offer lies outside the chosen folder.
                user_folder = PathToUtf8(found);
            }
        }
    }

    auto lock = LockLauncher();
    state.state_changed = true;
    if (candidates.empty()) {
        LauncherLog("launcher: saves: none found\n");
        // The values of saves_state used here: 0 nothing, 1 searching, 2 an offer, 3 imported, 4 a
        // failure with its message.
        state.saves_state = 4;
        state.saves_message = "No Embercrown saves were found in " + chosen +
                              ". Choose a Checkpoint or JKSM backup of the game, or the folder of a 3DS emulator "
                              "(Citra, Lime3DS, Azahar) that has played it.";
        return;
    }
    const SaveCandidate& best = candidates.front();
    LauncherLog("launcher: saves: %d in %s (%zu found)\n", best.info.count, PathToUtf8(best.info.folder).c_str(),
                candidates.size());
    state.saves_state = 2;
    state.saves_folder = best.info.folder;
    state.saves_message.clear();
    state.saves_offer = OfferSentence(candidates, user_folder);
}

void ChooseSaves() {
    {
        auto lock = LockLauncher();
        // A running search is not replaced; an offer or an old message is.
        if (state.game_running || state.saves_state == 1) return;
    }
    // The lock is released before the dialog, or everything that needs the launcher's state would
    // wait until the player has chosen.
    const std::string chosen = BrowseForFolder(dialog_title);
    if (chosen.empty()) return;
    LauncherLog("launcher: saves: looking in %s\n", chosen.c_str());
    {
        auto lock = LockLauncher();
        // Set before the thread starts: set later, it could overwrite the 2 or 4 of a quick search
        // and leave the page searching for good.
        state.saves_state = 1;
        state.saves_folder.clear();
        state.saves_offer.clear();
        state.saves_message = "Looking for saves in " + chosen + "...";
        state.state_changed = true;
    }
    // Only this thread starts or replaces the search's thread.
    if (state.saves_thread.joinable()) state.saves_thread.join();
    std::thread search(SearchSaves, chosen);
    auto lock = LockLauncher();
    // The old thread was joined above; assigning over a joinable std::thread terminates the
    // program. The join is done without the lock because SearchSaves takes it to finish.
    state.saves_thread = std::move(search);
}

void ImportSaves() {
    fs::path source;
    {
        auto lock = LockLauncher();
        if (state.game_running || state.saves_state != 2) return;
        // Copied so that the lock need not be held during the wait and the file copies.
        source = state.saves_folder;
    }
    const LauncherCalls& calls = launcher_calls();
    // In this process the save-sync client's start check may be putting the
    // server's save into this very folder: it finishes first and then waits
    // until the folder is in place again.
    calls.cairn_wait_check();
    cairn_status sync{};
    calls.cairn_get_status(&sync);
    std::string message;
    fs::path backup;
    // Still downloading after the wait: replacing the folder now would collide with the client's
    // own writes, so nothing is touched.
    if (sync.state == sync_downloading) {
        message = "The save sync is still putting the server's save in place: try again in a moment.";
    } else {
        // All changes of the save folder lie between these two calls, and each failure
        // ReplaceSaves returns still reaches the second.
        calls.cairn_write_begin();
        message = ReplaceSaves(source, &backup);
        calls.cairn_write_end();
    }
    // Called after a failed or refused import too, while the retry below follows only a successful
    // one.
    calls.cairn_recheck();
    LauncherLog("launcher: saves: import from %s: %s\n", PathToUtf8(source).c_str(),
                message.empty() ? "done" : message.c_str());
    if (message.empty()) calls.cairn_retry();

    auto lock = LockLauncher();
    if (!message.empty()) {
        // Not back to 2: the offer is dropped after a failure as well, and the player has to
        // choose a folder again.
        state.saves_state = 4;
        state.saves_message = message;
    } else {
        state.saves_state = 3;
        state.saves_message =
            backup.empty() ? "Saves imported." : "Saves imported. The previous ones are in " + PathToUtf8(backup) + ".";
    }
    state.saves_folder.clear();
    state.saves_offer.clear();
    state.state_changed = true;
}

void DismissSaves() {
    auto lock = LockLauncher();
    // Only an offer can be dropped; a running search and the messages of states 3 and 4 stay.
    if (state.saves_state != 2) return;
    state.saves_state = 0;
    state.saves_folder.clear();
    state.saves_offer.clear();
    state.saves_message.clear();
    state.state_changed = true;
}

}  // namespace launcher
