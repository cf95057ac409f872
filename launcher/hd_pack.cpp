// The HD texture pack download task. Its files, below the user folder:
//   embr/download/embr-4k.zip     the download (gone at the task's end)
//   embr/download/embr-4k/        the unpacked pack (gone at the task's end
//                                 unless moved into place)
//   embr/download/previous-pack/  the old pack, aside while the new one
//                                 takes its place, put back when that fails
//   embr/download/pending-pack/   the new pack, waiting for the game's next
//                                 start while the game may read the old one;
//                                 its .target (written last) names the folder
// The installed pack is mods/textures/EMBR 4K/, with .tidewell-download (its
// address) telling it from a folder of that name put there by hand.
#include "launcher/hd_pack.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/calls.h"
#include "launcher/child.h"
#include "launcher/download_settings.h"
#include "launcher/downloads.h"
#include "launcher/launcher.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"
#include "launcher/zip.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

struct HdPackRow {
    const char* address;   // the build setting
    const char* test_key;  // its row in a test build's address file
    u64 size;              // when the server does not tell it
    const char* name;      // in the log lines
};

// Indexed by pack_choice: row 0 is download kind 1, row 1 is kind 2.
const HdPackRow hd_pack_table[2] = {
    {TDW_HD_PACK_4K_ADDRESS, "hd_pack_4k", 526066444, "EMBR 4K (4K)"},
    {TDW_HD_PACK_1080P_ADDRESS, "hd_pack_1080p", 191955611, "EMBR 4K (1080p)"},
};

constexpr const char* pack_folder_name = "EMBR 4K";
constexpr const char* marker_file = ".tidewell-download";
constexpr const char* pack_marker = "/textures/00040000000B7D00/";
constexpr u32 watch_ms = 100;
// Also the mark of a cancel: RunPackTask compares its final error with this text, so a step that
// stops for a cancel must return exactly this sentence or it is shown as a failure.
constexpr const char* canceled_text = "Canceled.";
constexpr const char* not_put_in_place = "The pack could not be put in the texture packs folder: ";

// What the worker thread shares with its callers. The mutex guards every other field; child is the
// tool running now, kept here so that a cancel can end it. Progress is 0 to 1 while running and -1
// when there is none to show.
struct PackTask {
    std::mutex mutex;
    std::thread thread;
    ChildProcess child;
    bool cancel = false;
    i32 state = pack_idle;
    std::string text;
    f32 progress = -1.0f;
};

PackTask& Task() {
    // Lives until the process exits, and destroying a thread that was not joined terminates the
    // program: JoinPackDownload has to run before that once a download was started.
    static PackTask task;
    return task;
}

// Written only while no task is running, and read once at the start of the worker.
std::atomic<int> pack_choice{0};
// Set by LeavePending when the hand-over is complete; the worker reads it for its last message and
// then clears it.
std::atomic<bool> pack_pending{false};

void (*status_hook)(int, const char*, float) = nullptr;
bool final_move_fails = false;

std::string TestSetting(const char* key, const char* setting) {
#if TDW_LAUNCHER_TEST_DOWNLOADS
    const char* file = plat::env_get("VXN_LAUNCHER_DOWNLOADS");
    if (file && *file) return DownloadOf(key).address;
#else
    (void)key;
#endif
    return setting;
}

std::string PackAddress(int row) {
    return TestSetting(hd_pack_table[row].test_key, hd_pack_table[row].address);
}

std::string PackHost() {
    return TestSetting("hd_pack_host", TDW_HD_PACK_HOST);
}

// The length of the heads' "content-length:" lines (every redirect's head
// among them), the last non-zero one winning; 0 when none tells one.
u64 LastContentLength(const std::string& heads) {
    // Header names may come in any case, so the search runs on a lower-case copy.
    const std::string lower = LowerAscii(heads);
    const std::string key = "content-length:";
    u64 found = 0;
    for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
        size_t i = at + key.size();
        while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) i++;
        u64 value = 0;
        bool digits = false;
        // The bound stops the number at 18 digits, before the multiplication could overflow 64
        // bits.
        while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9' && value < 100000000000000000ull) {
            value = value * 10 + u64(lower[i] - '0');
            digits = true;
            i++;
        }
        // Zero is passed over: a redirect with length 0 followed by a head with 526066444 gives
        // 526066444, in either order.
        if (digits && value != 0) found = value;
    }
    return found;
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    // Looks at the link itself, so a dangling symbolic link still counts as something in the way.
    return fs::exists(fs::symlink_status(path, ec));
}

void RemoveAll(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// A move of a folder: empty, or the system's reason.
std::string Move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // A rename does not cross file systems and does not replace a folder that has files in it,
    // which is why callers clear the target first.
    fs::rename(from, to, ec);
    return ec ? ec.message() : std::string();
}

// While the game runs (this is its menu, or the launcher's game child runs)
// it may read any file of the installed pack, and this system would let the
// folder move under it: the new pack then waits for the game's next start.
bool GameMayHoldPack() {
    auto lock = LockLauncher();
    return state.game_menu_mode || state.game_running;
}

// The new pack waits in pending-pack for the game's next start: empty, or
// the error.
std::string LeavePending(const fs::path& unpack, const fs::path& download) {
    const fs::path pending = download / "pending-pack";
    RemoveAll(pending);
    const std::string why = Move(unpack, pending);
    if (!why.empty()) return not_put_in_place + why;
    if (!WriteFileText(pending / ".target", pack_folder_name)) {
        // A pending pack without its .target must not stay behind. The unpacked files were moved
        // here, so the download has to be done again.
        RemoveAll(pending);
        return not_put_in_place + std::string("its hand-over file could not be written");
    }
    pack_pending = true;
    return {};
}

// The unpacked pack in the place of the installed one: empty, or the error.
std::string Install(const fs::path& unpack, const fs::path& download) {
    const fs::path installed = HdPackFolder();
    const fs::path previous = download / "previous-pack";
    const bool had_pack = Exists(installed);
    if (GameMayHoldPack()) return LeavePending(unpack, download);
    // A pack left waiting by an earlier download would take this one's place
    // at the next start.
    RemoveAll(download / "pending-pack");
    if (had_pack) {
        RemoveAll(previous);
        // An old pack that cannot be moved aside is no error: the new one waits for the next start
        // instead.
        if (!Move(installed, previous).empty()) return LeavePending(unpack, download);
    }
    std::string why =
        final_move_fails ? std::make_error_code(std::errc::permission_denied).message() : Move(unpack, installed);
    if (!why.empty()) {
        // The old pack stays installed when the new one cannot come in.
        if (had_pack) Move(previous, installed);
        return not_put_in_place + why;
    }
    // Only now, with the new pack in place, is the old one no longer needed for putting back.
    RemoveAll(previous);
    return {};
}

// The worker thread's whole run: ask for the size, download, unpack, mark, install. Each step
// leaves its failure in error and stops; an empty error at the end means success. The status set
// last is what lets StartPackDownload accept a new task.
void RunPackTask() {
    const f64 start = plat::monotonic_seconds();
    const int choice = pack_choice.load();
    const HdPackRow& row = hd_pack_table[choice];
    const std::string address = PackAddress(choice);
    const LauncherCalls& calls = launcher_calls();
    const fs::path download = PathFromUtf8(calls.mods_user_dir()) / "embr" / "download";
    const fs::path zip = download / "embr-4k.zip";
    const fs::path unpack = download / "embr-4k";
    std::string error;

    // Called on the spot, so that each early return still reaches the cleanup and the final status
    // below.
    [&] {
        const std::string curl = FindSystemTool("curl");
        if (curl.empty()) {
            error = "Downloading needs curl, which this system does not have.";
            return;
        }
        const fs::path installed = HdPackFolder();
        // Asked before the download: a folder without the marker is not the launcher's to replace.
        if (Exists(installed) && !Exists(installed / marker_file)) {
            error = "A folder named \"EMBR 4K\" is already in the texture packs folder.";
            return;
        }
        std::error_code ignored;
        fs::create_directories(download, ignored);
        // Leftovers of a task that ended before its cleanup, such as when the launcher was killed.
        fs::remove(zip, ignored);
        RemoveAll(unpack);

        u64 expected = row.size;
        std::string heads;
        // A failed request is no error, the table's size stands in. A cancel during it also just
        // gives false; the flag stays set, so the next PackTool ends its curl at once.
        if (PackTool({curl, "-sSIL", "--connect-timeout", "15", "--max-time", "30", address}, {}, 0, &heads)) {
            const u64 told = LastContentLength(heads);
            if (told) expected = told;
        }
        LauncherLog("[textures] %s: downloading %s from %s\n", row.name, SizeText(expected).c_str(),
                    PackHost().c_str());
        // With -f an HTTP error makes curl fail; otherwise the server's error page would be saved
        // as the zip.
        if (!PackTool({curl, "-sSfL", "--retry", "2", "--connect-timeout", "30", "-o", PathToUtf8(zip), address}, zip,
                      expected, nullptr)) {
            // An ended curl and a failed one both give false, so the flag tells them apart.
            error = PackCanceled() ? canceled_text : "The download failed. Check the internet connection.";
            return;
        }
        std::error_code size_ec;
        const u64 zip_size = fs::file_size(zip, size_ec);
        LauncherLog("[textures] %s: downloaded %s, unpacking\n", row.name, SizeText(size_ec ? 0 : zip_size).c_str());

        SetPackStatus(pack_running, "Unpacking", 0.0f);
        // No child runs during unpacking, so ending one cannot stop it; PackCanceled is handed
        // over to be asked instead.
        error = ExtractZip(zip, unpack, pack_marker, PackCanceled, [](u64 done, u64 total, float fraction) {
            SetPackStatus(pack_running,
                          "Unpacking: " + std::to_string(done) + " of " + std::to_string(total) + " files", fraction);
        });
        if (!error.empty()) return;

        // The marker goes in before the folder is moved, so an installed pack never lacks it.
        // Without it the next download would take the pack for one put there by hand and refuse.
        std::FILE* f = nullptr;
        const std::string marker = address + "\n";
        if (plat::file_open_regular_write(PathToUtf8(unpack / marker_file), &f) != plat::OpenResult::Opened) {
            error = std::string("A file could not be written: ") + marker_file;
            return;
        }
        const bool written = std::fwrite(marker.data(), 1, marker.size(), f) == marker.size();
        // fclose comes first in the test so that the file is closed even after a short write; it
        // also flushes, so a full disk may show only here.
        if (std::fclose(f) != 0 || !written) {
            error = std::string("A file could not be written: ") + marker_file;
            return;
        }
        error = Install(unpack, download);
    }();

    std::error_code ignored;
    fs::remove(zip, ignored);
    // After a successful install the folder has already moved away and there is nothing to remove.
    RemoveAll(unpack);
    const long seconds = long(plat::monotonic_seconds() - start);
    if (error == canceled_text) {
        LauncherLog("[textures] %s: canceled after %ld s\n", row.name, seconds);
        // A cancel goes back to idle without a message, as if nothing had been started.
        SetPackStatus(pack_idle, "", -1.0f);
    } else if (!error.empty()) {
        LauncherLog("[textures] %s: not installed (%ld s): %s\n", row.name, seconds, error.c_str());
        SetPackStatus(pack_failed, error, -1.0f);
    } else {
        LauncherLog("[textures] %s: installed in mods/textures/%s/ (%ld s)\n", row.name, pack_folder_name, seconds);
        const bool pending = pack_pending.load();
        if (pending)
            LauncherLog("[textures] %s: the pack in use: the new one takes its place at the next start\n", row.name);
        SetPackStatus(pack_installed,
                      pending ? "Downloaded: it takes the old one's place the next time the game starts."
                              : "Installed: it's in the list above.",
                      -1.0f);
        pack_pending = false;
    }
}

}  // namespace

// Kind 0 cancels, 2 takes the 1080p pack, and any other value the 4K one. Without curl the address
// opens in the browser and the task's state stays untouched.
void StartPackDownload(int kind) {
    if (kind == 0) {
        CancelPackDownload();
        return;
    }
    const int row = kind == 2 ? 1 : 0;
    if (launcher_curl_state() == 2) {
        LauncherLog("[textures] %s: its download opened in the browser\n", hd_pack_table[row].name);
        OpenWebPage(PackAddress(row));
        return;
    }
    PackTask& task = Task();
    std::thread earlier;
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        // Checked and set to running under one lock, so of two calls at the same moment only one
        // starts a task.
        if (task.state == pack_running) return;
        pack_choice = row;
        task.state = pack_running;
        task.text = "Starting the download";
        task.progress = 0.0f;
        task.cancel = false;
        earlier = std::move(task.thread);
    }
    if (status_hook) status_hook(pack_running, "Starting the download", 0.0f);
    // The earlier worker may have shown its last status and not yet returned; it still clears
    // pack_pending after that. Joining it first keeps that write out of the new task. It is done
    // without the mutex, which a status hook on that thread may want.
    if (earlier.joinable()) earlier.join();
    std::thread next(RunPackTask);
    std::lock_guard<std::mutex> lock(task.mutex);
    task.thread = std::move(next);
}

void CancelPackDownload() {
    PackTask& task = Task();
    std::lock_guard<std::mutex> lock(task.mutex);
    if (task.state != pack_running) return;
    // Flag and child change under the same mutex PackTool records its child with: either the child
    // is already there and is ended here, or PackTool finds the flag set and ends it itself.
    task.cancel = true;
    EndChild(task.child);
}

// Waits for the task without canceling it, so call CancelPackDownload first for a quick end. The
// thread is taken out under the lock but joined outside it, because the worker needs the mutex to
// finish. A second call finds no thread and returns.
void JoinPackDownload() {
    PackTask& task = Task();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        thread = std::move(task.thread);
    }
    if (thread.joinable()) thread.join();
}

void SetPackStatus(i32 state, const std::string& text, f32 progress) {
    PackTask& task = Task();
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        task.state = state;
        task.text = text;
        task.progress = progress;
    }
    // Called after the mutex is released, on the thread that set the status, so a hook may ask for
    // launcher_pack_status without a deadlock.
    if (status_hook) status_hook(state, text.c_str(), progress);
}

bool PackCanceled() {
    PackTask& task = Task();
    std::lock_guard<std::mutex> lock(task.mutex);
    return task.cancel;
}

fs::path HdPackFolder() {
    return PathFromUtf8(launcher_calls().mods_textures_dir()) / pack_folder_name;
}

// Runs one tool to its end on the worker thread and is true only for exit code 0. With output its
// lines are collected first, each with a line feed; with a watched file and an expected size, that
// file's growth is shown as the download's progress.
bool PackTool(const std::vector<std::string>& arguments, const fs::path& watched, u64 expected, std::string* output) {
    PackTask& task = Task();
    ChildProcess child;
    if (!StartChild(arguments, {}, output != nullptr, {}, &child)) return false;
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        if (task.cancel) EndChild(child);
        task.child = child;
    }
    // Blocks until the pipe ends, before the first poll. A cancel gets through by ending the child
    // from another thread.
    if (output) ReadChildLines(child, [output](const std::string& line) { *output += line + "\n"; });
    int code = 1;
    for (;;) {
        int exit_code = 1;
        const plat::ChildState look = plat::process_poll(&child.process, &exit_code);
        if (look != plat::ChildState::Running) {
            // A child that is neither running nor properly ended counts as failed.
            code = look == plat::ChildState::Ended ? exit_code : 1;
            break;
        }
        plat::sleep_ms(watch_ms);
        if (!watched.empty() && expected != 0) {
            std::error_code ec;
            u64 size = fs::file_size(watched, ec);
            // On an error, as before curl has made the file, file_size gives the largest number,
            // which would show as a full bar.
            if (ec) size = 0;
            SetPackStatus(pack_running, "Downloading: " + SizeText(size) + " of " + SizeText(expected),
                          std::min(1.0f, float(double(size) / double(expected))));
        }
    }
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        // Taken out of the shared record before it is closed, so a cancel cannot reach a process
        // already let go.
        task.child = ChildProcess{};
    }
    CloseChild(child);
    return code == 0;
}

}  // namespace launcher

using namespace launcher;

int launcher_pack_status(char* text, size_t size, float* progress) {
    PackTask& task = Task();
    std::lock_guard<std::mutex> lock(task.mutex);
    // A longer text is cut to size - 1 bytes and still ends in a zero; text and progress may each
    // be null.
    if (text && size > 0) std::snprintf(text, size, "%s", task.text.c_str());
    if (progress) *progress = task.progress;
    return task.state;
}

// 0 without a marker or with an empty one, 2 when its first line, the address, contains "(1080p)",
// else 1. An address setting without that text makes a 1080p pack count as kind 1.
int launcher_hd_pack_kind() {
    const std::string text = ReadFileText(HdPackFolder() / marker_file);
    if (text.empty()) return 0;
    const std::string first = text.substr(0, text.find('\n'));
    return first.find("(1080p)") != std::string::npos ? 2 : 1;
}

// The patch functions give fixed answers: none available, none installed, status 0 with an empty
// text, and a download that does nothing.
int launcher_patch_available() {
    return 0;
}

int launcher_patch_installed() {
    return 0;
}

int launcher_patch_status(char* text, size_t size) {
    if (text && size > 0) text[0] = '\0';
    return 0;
}

void launcher_patch_download() {}

// To be set while no download runs: the worker reads the pointer without the lock.
void launcher_set_pack_status_hook(void (*hook)(int state, const char* text, float progress)) {
    status_hook = hook;
}

// Makes Install report a denied permission instead of moving the new pack in, which exercises
// putting the old one back.
void launcher_set_pack_final_move_fails(bool fail) {
    final_move_fails = fail;
}

void launcher_reset_pack_for_test() {
    // Joined first, or a running worker would write its own status over the values reset below.
    JoinPackDownload();
    PackTask& task = Task();
    std::lock_guard<std::mutex> lock(task.mutex);
    task.cancel = false;
    task.state = pack_idle;
    task.text.clear();
    task.progress = -1.0f;
    pack_choice = 0;
    pack_pending = false;
    status_hook = nullptr;
    final_move_fails = false;
}
