/*
 * Keeps the save folder in step with a server through one worker thread. The public calls set
 * request flags under mutex_ and wake the worker, which runs one operation at a time with the lock
 * released, so the status can be read meanwhile. A start check compares the hash of the local
 * bundle, the record of the last sync and the server's latest revision, then uploads, downloads or
 * reports a conflict. Game writes are counted, and the count is odd while one is in progress. A
 * downloaded save is built beside the old one and swapped in by renames, which a later start can
 * finish.
 */
#include "cairn/client.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"

namespace cairn {

namespace fs = std::filesystem;

namespace {

// How often the worker looks for finished writes when no request wakes it.
constexpr i64 tick_ms = 500;
constexpr i64 quiet_ms = 2999;  // more than this since the last write
// The waits before an unreachable server is asked again: longer once the game runs, shorter while
// the player may still be waiting for the check.
constexpr i64 retry_started_ms = 60000;
constexpr i64 retry_before_ms = 15000;
constexpr i64 retry_read_ms = 2000;
// 60 attempts with pauses of 50 ms give a writer about 3 s to finish before a snapshot is given
// up.
constexpr int snapshot_attempts = 60;
constexpr int snapshot_pause_ms = 50;
constexpr i64 before_game_ms = 3000;
constexpr i64 at_exit_ms = 4000;
constexpr i64 wait_check_ms = 10000;
constexpr int backup_numbers_max = 99;

const char* const offline_message =
    "The save server is not reachable: this device's save is used, and goes up when the server is back.";

class SteadyClock : public Clock {
public:
    // Steady time, so that setting the system's clock neither shortens nor stretches a wait.
    i64 now_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleep_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // deadline_ms counts from the same origin as now_ms. The wait may end early, so callers test
    // their condition and the time in a loop.
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, i64 deadline_ms) override {
        cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms)));
    }
};

std::string local_minutes(i64 unix_seconds) {
    const plat::LocalTime t = plat::local_time_of(unix_seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    return text;
}

bool all_digits(const std::string& s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// prefix + "YYYYmmdd-HHMMSS" [+ "-N"] + ".zip": a backup of exactly this
// game and set (a set whose name continues this one's has other letters
// after the prefix).
bool is_backup_name(const std::string& name, const std::string& prefix) {
    // 19 is the shortest tail: 15 characters of stamp and 4 of ".zip". It also makes the fixed
    // positions read below valid.
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 19) return false;
    size_t at = prefix.size();
    if (!all_digits(name, at, 8) || name[at + 8] != '-' || !all_digits(name, at + 9, 6)) return false;
    at += 15;
    // For "20240102-030405-2.zip" after the prefix, at stands on the second dash, one digit is
    // counted, and at moves on to ".zip". A dash without digits is refused.
    if (name[at] == '-') {
        size_t digits = 0;
        while (at + 1 + digits < name.size() && name[at + 1 + digits] >= '0' && name[at + 1 + digits] <= '9') digits++;
        if (digits == 0) return false;
        at += 1 + digits;
    }
    return name.compare(at, std::string::npos, ".zip") == 0;
}

// The paths of a replacement of the save folder. A save folder that is a
// link stays one: the folder it points to is what is replaced, beside it.
struct SwapPaths {
    // real is the folder in use, fresh the new save while it is being made, ready the same save
    // once it is whole, and old the former save moved aside. Which of them exist tells settle_swap
    // how far a run had come.
    std::string real, fresh, ready, old;
};

// Follows the save folder's own link, at most 16 steps so that a ring of links ends, then resolves
// the links in its parent. All four paths share that parent, so the swap is made of renames rather
// than copies.
SwapPaths swap_paths(const std::string& folder) {
    fs::path p = fs::path(folder).lexically_normal();
    // A path that ends in a slash has no file name; without this step the suffixes would name
    // something inside the folder instead of beside it.
    if (!p.has_filename()) p = p.parent_path();
    std::error_code e;
    for (int hops = 0; hops < 16 && fs::is_symlink(fs::symlink_status(p, e)); hops++) {
        const fs::path target = fs::read_symlink(p, e);
        if (e) break;
        // A relative target counts from the folder that holds the link, not from the working
        // directory.
        p = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
        if (!p.has_filename()) p = p.parent_path();
    }
    const fs::path parent = fs::weakly_canonical(p.parent_path(), e);
    if (!e) p = parent / p.filename();
    SwapPaths s;
    s.real = p.string();
    s.fresh = s.real + swap_new_suffix;
    s.ready = s.real + swap_ready_suffix;
    s.old = s.real + swap_old_suffix;
    return s;
}

// Looks at the path itself without following a link, so a link whose target is gone still counts
// as there. A path whose status cannot be read counts as absent.
bool exists_here(const std::string& path) {
    std::error_code e;
    return fs::exists(fs::symlink_status(path, e));
}

void sync_parent(const std::string& path) {
    plat::folder_sync(fs::path(path).parent_path().string());
}

// True also when there was nothing to remove; the second test makes sure that the path is really
// free for the next step.
bool remove_tree(const std::string& path) {
    std::error_code e;
    fs::remove_all(path, e);
    return !e && !exists_here(path);
}

bool move_folder(const std::string& from, const std::string& to) {
    std::error_code e;
    fs::rename(from, to, e);
    return !e;
}

// One of the client's own temporary files (a write cut off).
bool is_temp_name(const std::string& name) {
    const size_t suffix = std::strlen(temp_suffix);
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, temp_suffix) == 0;
}

// Nothing means no swap was left over. Finished means the new save is in place, Restored that the
// old one was moved back, and Stuck that a step failed or the folders contradict one another.
enum class Settled { Nothing, Finished, Restored, Stuck };

// Brings a replacement that a run left half-way to an end: a new save that
// was still being made is dropped (the old one never moved); one that was
// whole on the disk is swapped in; an old folder left beside the new one
// goes. Only Stuck can leave the folder other than whole.
Settled settle_swap(const SwapPaths& p, std::string* why) {
    if (exists_here(p.fresh) && !remove_tree(p.fresh)) {
        *why = "cannot remove " + p.fresh;
        return Settled::Stuck;
    }
    // Looked up after fresh is gone. A ready folder beside real means the run ended before the
    // first rename; ready beside old without real means it ended between the two.
    const bool ready = exists_here(p.ready), old = exists_here(p.old), real = exists_here(p.real);
    if (ready) {
        // A swap does not produce all three at once, so nothing here tells which one to give up,
        // and all are kept.
        if (real && old) {
            *why = p.real + ", " + p.ready + " and " + p.old + " are all there";
            return Settled::Stuck;
        }
        if (real && !move_folder(p.real, p.old)) {
            *why = "cannot move " + p.real + " aside";
            return Settled::Stuck;
        }
        // If this fails, ready is still there, and the next start tries again from that state.
        if (!move_folder(p.ready, p.real)) {
            *why = "cannot move " + p.ready + " to " + p.real;
            return Settled::Stuck;
        }
        // The rename goes to the disk before the old save is deleted, so that losing power between
        // the two leaves at least one whole save.
        sync_parent(p.real);
        remove_tree(p.old);
        sync_parent(p.real);
        return Settled::Finished;
    }
    if (old) {
        if (real) {
            // The new save is in place; only the old one was still to go.
            remove_tree(p.old);
            sync_parent(p.real);
            return Settled::Finished;
        }
        if (!move_folder(p.old, p.real)) {
            *why = "cannot move " + p.old + " back to " + p.real;
            return Settled::Stuck;
        }
        sync_parent(p.real);
        return Settled::Restored;
    }
    return Settled::Nothing;
}

// Every folder of a tree, the tree's own included, on the disk.
void sync_tree(const std::string& root) {
    std::error_code e;
    for (fs::recursive_directory_iterator it(root, e), end; !e && it != end; it.increment(e)) {
        std::error_code se;
        // Links are left out, so that no folder outside the tree is synced through one.
        if (it->is_directory(se) && !it->is_symlink(se)) plat::folder_sync(it->path().string());
    }
    plat::folder_sync(root);
}

}  // namespace

Clock& SystemClock() {
    static SteadyClock clock;
    return clock;
}

// The names stand in the order of State's values, which cairn_status hands out as plain numbers. A
// new state must be added at the same place in both, and the bound of 8 raised.
const char* StateName(State state) {
    static const char* const names[] = {"off",         "checking", "synced",  "uploading",
                                        "downloading", "conflict", "offline", "failed"};
    const int i = int(state);
    return i >= 0 && i < 8 ? names[i] : "?";
}

const char* DecisionName(Decision decision) {
    switch (decision) {
    case Decision::InSync: return "in sync";
    case Decision::Upload: return "upload";
    case Decision::Download: return "download";
    case Decision::Conflict: return "conflict";
    case Decision::NothingSaved: return "nothing saved";
    }
    return "?";
}

// An empty local hash means no save here; a null server, or revision 0, means none there. With
// revision 5 last synced, a server still at 5 and a changed local save give Upload. A server at 6
// gives Download if the local hash is still the recorded one, else Conflict. Equal hashes are
// InSync whatever the record says, so a lost or outdated record does no harm when both sides hold
// the same save.
Decision DecideSync(const std::string& local, const SyncRecord& record, const Revision* server) {
    if (server && server->rev > 0) {
        if (local.empty()) return Decision::Download;
        if (local == server->sha256) return Decision::InSync;
        if (server->rev == record.rev) return Decision::Upload;
        // A device that has not synced yet has no recorded revision, so its save cannot count as
        // an unchanged copy of an older one.
        if (record.rev > 0 && local == record.sha256) return Decision::Download;
        return Decision::Conflict;
    }
    return local.empty() ? Decision::NothingSaved : Decision::Upload;
}

// Only '*' is special, and it matches '/' too. On a mismatch the match goes back to the last star
// and lets it take one more character. For "*.bak" and "a.b.bak" the first dot fails at "a", the
// star grows until the second dot, and "bak" then fits. Going back to earlier stars is not needed,
// since the last one can take up whatever they would.
bool WildcardMatch(const std::string& pattern, const std::string& name) {
    size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            p++;
            n++;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') p++;
    return p == pattern.size();
}

// The client's own temporary files are left out whatever the patterns say, so that a write cut off
// does not become part of a save.
bool IsSkippedFile(const std::string& name, const std::vector<std::string>& patterns) {
    if (is_temp_name(name)) return true;
    for (const std::string& p : patterns) {
        if (WildcardMatch(p, name)) return true;
    }
    return false;
}

// An empty path, or one that is not a folder, is a save without files and gives true; false means
// the listing broke off and may lack files. newest is only raised, so the caller has to give it a
// starting value, or null when it is not wanted.
bool CollectSaveFiles(const std::string& folder, const std::vector<std::string>& patterns, std::vector<SaveFile>* files,
                      i64* newest) {
    files->clear();
    std::error_code e;
    if (folder.empty() || !fs::is_directory(folder, e)) return true;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, e);
    if (e) return false;
    const fs::path root(folder);
    for (; it != fs::recursive_directory_iterator(); it.increment(e)) {
        if (e) return false;
        // A link to a folder is not entered (the iterator does not follow
        // links); a link to a file counts as that file.
        std::error_code se;
        if (!fs::is_regular_file(it->path(), se)) continue;
        std::string name = it->path().lexically_relative(root).generic_string();
        std::replace(name.begin(), name.end(), '\\', '/');
        if (IsSkippedFile(name, patterns)) continue;
        const std::string path = it->path().string();
        if (newest) {
            const i64 t = plat::file_mtime(path);
            if (t >= 0 && t > *newest) *newest = t;
        }
        files->push_back({name, path});
    }
    // An error while moving on turns the iterator into the end iterator, so the loop stops as if
    // done and this test reports it.
    return !e;
}

// Has three kinds of result. ok false means the folder could not be read just now, and the caller
// may try again. ok with a problem means this folder must not be synced. ok without entries means
// there is no save.
SaveFiles ReadSaveFolder(const std::string& folder, const std::vector<std::string>& patterns) {
    SaveFiles out;
    std::vector<SaveFile> files;
    i64 newest = INT64_MIN;
    if (!CollectSaveFiles(folder, patterns, &files, &newest)) return out;
    out.ok = true;
    if (files.empty()) return out;
    u64 total = 0;
    for (const SaveFile& f : files) {
        std::error_code e;
        const auto size = fs::file_size(f.path, e);
        if (!e) total += size;
    }
    // Tested before any contents are read, so that a wrongly chosen folder is not loaded into
    // memory.
    if (total > save_bytes_max || files.size() > save_files_max) {
        out.problem = folder + " holds " + std::to_string(files.size()) + " files, " + std::to_string(total / 1048576) +
                      " MB: too much for a save (is it the right folder?)";
        return out;
    }
    // A save whose bundle the reader would refuse never goes up, with the
    // reader's own line: in the bundle's order, as WriteBundle sorts it.
    std::vector<std::string> names;
    for (const SaveFile& f : files) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    out.problem = BundleNamesRefusal(names);
    if (!out.problem.empty()) return out;
    for (const SaveFile& f : files) {
        BundleEntry entry{f.name, {}};
        if (!ReadWholeFile(f.path, &entry.data)) {
            // One unreadable file voids the whole result: uploaded without it, the bundle would
            // look like a save from which the file had been deleted.
            out.ok = false;
            out.entries.clear();
            return out;
        }
        out.entries.push_back(std::move(entry));
    }
    out.has_save = !out.entries.empty();
    if (out.has_save && newest != INT64_MIN) out.changed = local_minutes(newest);
    return out;
}

// 10485760 bytes is 10 MB, where the unit changes: one byte less shows as 10240 KB, and from there
// on the text says 10 MB.
std::string SaveSizeText(u64 bytes) {
    char text[32];
    if (bytes < 10485760)
        std::snprintf(text, sizeof text, "%.0f KB", double(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1048576);
    return text;
}

std::string RevisionText(const Revision& r) {
    std::string text = "revision " + std::to_string(r.rev) + ", from " + (r.device.empty() ? "?" : r.device) + " at " +
                       ServerTimeText(r.uploaded);
    if (!r.note.empty()) text += ", " + r.note;
    return text;
}

std::string LocalSaveText(const Snapshot& s) {
    if (s.file_count == 0) return "no save";
    std::string text =
        std::to_string(s.file_count) + (s.file_count == 1 ? " file" : " files") + ", " + SaveSizeText(s.bundle.size());
    if (!s.changed.empty()) text += ", changed " + s.changed;
    return text;
}

// Each part has a fixed width, so sorting backup names sorts them by stamp. is_backup_name expects
// exactly these 15 characters.
std::string BackupStamp() {
    const plat::LocalTime t = plat::local_time_now();
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

// The client ---------------------------------------------------------------

Client::Client(Clock& clock) : clock_(clock) {}

// stop_ is set under the lock so that the worker cannot miss it between its test and its wait. An
// operation under way runs to its end before join returns, and the members it uses live until
// then.
Client::~Client() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// A line longer than 1023 bytes is cut. The callers do not hold mutex_ here, so a host's log
// function that asks for the status does not deadlock.
void Client::Log(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Server texts, names and paths go into the lines: none may end the line
    // or reach the terminal as a command.
    const std::string shown = log_escape_controls(line);
    if (config_.log) {
        config_.log(shown);
    } else {
        std::fprintf(stderr, "[sync] %s\n", shown.c_str());
        std::fflush(stderr);
    }
}

void Client::Wake() {
    cv_.notify_all();
}

// mutex_ must be held. It does not wake anyone, so callers whose change others wait for call Wake
// themselves.
void Client::SetStatusLocked(State state, const std::string& message) {
    status_.state = state;
    status_.message = log_escape_controls(message);  // one line for the player, as the log's
}

// Takes mutex_ itself; code that already holds it must use SetStatusLocked, as the mutex cannot be
// locked twice by one thread.
void Client::SetStatus(State state, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetStatusLocked(state, message);
    Wake();
}

bool Client::Busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return busy_;
}

// Finds out whether sync is wanted, loads the server settings and the last sync record, settles a
// swap left over, and starts the worker last. A second call after a successful one returns true
// and ignores its configuration.
bool Client::Start(const Config& given, HttpTransport transport) {
    Config config = given;
    if (config.set_name.empty()) config.set_name = "saves";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return true;
        config_ = config;
    }
    if (config.game_id.empty() || config.user_dir.empty() || config.save_dir.empty()) return false;
    const std::string path = config.user_dir + "/save_server.json";
    // Without this file sync is not set up: the client stays off, without a message.
    if (!plat::path_exists(path)) return false;
    const char* off = plat::env_get("CAIRN_OFF");
    // Any value turns sync off, except an empty one and "0".
    if (off && *off && std::strcmp(off, "0") != 0) {
        Log("off for this run (CAIRN_OFF)");
        return false;
    }
    ServerConfig server;
    std::string error;
    if (!LoadServerConfig(path, &server, &error)) {
        Log("%s: %s; save sync is off", path.c_str(), error.c_str());
        // The worker does not start, but the status is filled in so that the player can see why
        // sync is off.
        SetStatus(State::Failed, "Save sync is off: " + path + ": " + error + ".");
        return false;
    }
    const std::string folder = config.user_dir + "/save-sync";
    plat::make_folders(folder);
    const std::string base = folder + "/" + config.game_id + "-" + config.set_name;
    const SyncRecord record = ReadSyncRecord(base + ".json");
    const char* checked = plat::env_get("CAIRN_CHECKED");
    // WaitCheck sets this variable in the launcher, and the game's process inherits it. It saves
    // the game a second check right after the first.
    if (checked && std::strcmp(checked, "1") == 0 && !config.checked) {
        config.checked = true;
        Log("started by the port's launcher, which checked with the server just now");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        config_ = config;
        record_path_ = base + ".json";
        pending_zip_ = base + ".pending.zip";
        pending_json_ = base + ".pending.json";
        applying_zip_ = base + ".applying.zip";
        backups_ = folder + "/backups";
        record_ = record;
        server_.url = server.url;
        server_.token = server.token;
        server_.device = server.device;
        server_.transport = transport ? std::move(transport) : HttpTransport(HttpSocketTransport);
        server_.port_version = config.port_version;
        server_.config_path = path;
    }
    Log("on: server %s as %s; game %s, set %s, save %s; last synced revision %d", server.url.c_str(),
        server.device.empty() ? "(unnamed device)" : server.device.c_str(), config.game_id.c_str(),
        config.set_name.c_str(), config.save_dir.c_str(), record.rev);
    // Before anything can read the save folder (the game may start before
    // the start check ends), a replacement cut off by the last run's end is
    // brought to an end.
    SettleInterruptedSwap();
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock together with the first request. The worker begins by taking the same
    // lock, so it cannot run before worker_ is assigned.
    started_ = true;
    if (config.checked) {
        SetStatusLocked(State::Synced, "Checked with the server before the game started.");
        check_done_ = true;
    } else {
        SetStatusLocked(State::Checking, "Asking the save server...");
        check_requested_ = true;
    }
    worker_ = std::thread(&Client::Worker, this);
    return true;
}

// The counter goes up when the first of several overlapping writes begins and when the last one
// ends, so odd means writing. From 4, two writes that overlap give 5 at the first begin and 6 at
// the last end. write_mutex_ makes a new write wait until TakeSnapshot has finished reading the
// folder.
void Client::WriteBegin() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (writes_in_progress_.fetch_add(1) == 0) write_counter_.fetch_add(1);
}

void Client::WriteEnd() {
    // Stored before the counter becomes even, so that a worker that sees the new count also sees
    // the new time and does not take the write for an old one.
    last_write_ms_.exchange(clock_.now_ms());
    if (writes_in_progress_.fetch_sub(1) == 1) {
        write_counter_.fetch_add(1);
        // Under the sync lock, so that a worker between its test and its
        // wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        Wake();
    }
}

// Ignored outside a conflict, so that a late key press cannot force an upload over the server's
// save.
void Client::KeepLocal() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || status_.state != State::Conflict) return;
    keep_local_requested_ = true;
    Wake();
}

void Client::UseServer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || status_.state != State::Conflict) return;
    use_server_requested_ = true;
    Wake();
}

// Ignored while an operation runs, and in a conflict, which needs the player's choice. Before the
// game starts the whole check is made again; afterwards only an upload is possible, since the save
// is in use.
void Client::Retry() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || status_.state == State::Conflict || busy_) return;
    if (status_.game_started)
        upload_requested_ = true;
    else
        check_requested_ = true;
    Wake();
}

// Pauses the worker and waits for the operation in progress; a check asked for but not yet begun
// is not waited for. game_started is set so that this process no longer replaces the save that the
// other one is about to read.
void Client::WaitCheck() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) return;
    paused_ = true;
    const i64 deadline = clock_.now_ms() + wait_check_ms;
    while (busy_ && clock_.now_ms() < deadline) clock_.wait_until(lock, cv_, deadline);
    status_.game_started = true;
    // The mark is left only for a finished check that ended in sync. In other cases the started
    // game has to ask the server itself.
    if (check_done_ && status_.state == State::Synced)
        plat::env_set("CAIRN_CHECKED", "1");
    else
        plat::env_unset("CAIRN_CHECKED");
}

// Undoes WaitCheck once the launcher has the save to itself again: the worker goes on, the mark
// for the child process goes, and a replacement of the save is allowed once more.
void Client::Recheck() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    paused_ = false;
    plat::env_unset("CAIRN_CHECKED");
    check_done_ = false;
    check_requested_ = true;
    status_.game_started = false;
    SetStatusLocked(State::Checking, "Asking the save server...");
    Wake();
}

Status Client::GetStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void Client::BeforeGame() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_ || status_.game_started) return;
    const i64 start = clock_.now_ms();
    const i64 deadline = start + before_game_ms;
    // All requests must be used up too: a choice made in a conflict but not yet picked up by the
    // worker could still replace the save.
    auto ready = [this] {
        return check_done_ && !busy_ && !check_requested_ && !use_server_requested_ && !keep_local_requested_;
    };
    while (!ready() && clock_.now_ms() < deadline) clock_.wait_until(lock, cv_, deadline);
    const bool done = ready();
    // Set even when the wait ran out. ApplyServerSave holds mutex_ from its test of this flag to
    // the end of the swap, so a replacement is either complete by now or will be refused.
    status_.game_started = true;
    const std::string message = status_.message;
    const i64 waited = clock_.now_ms() - start;
    lock.unlock();
    Log("the game starts (waited %ld ms%s): %s", long(waited), done ? "" : ", the check was not done", message.c_str());
}

// Asks the worker for one last round and waits until UploadRound reports its end, whatever came of
// the upload. exit_done_ is cleared first so that the end of an earlier call is not taken for this
// one.
void Client::AtExit() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) return;
    exit_done_ = false;
    quitting_ = true;
    Wake();
    const i64 deadline = clock_.now_ms() + at_exit_ms;
    while (!exit_done_ && clock_.now_ms() < deadline) clock_.wait_until(lock, cv_, deadline);
    if (exit_done_) return;
    lock.unlock();
    Log("quitting before the last upload finished: it goes up at the next start");
}

// The worker -----------------------------------------------------------------

void Client::Operation(std::unique_lock<std::mutex>& lock, void (Client::*op)()) {
    // busy_ stands for the lock while it is released: the status stays readable, and those who
    // must not overlap with the operation wait for busy_ to clear.
    busy_ = true;
    lock.unlock();
    (this->*op)();
    lock.lock();
    busy_ = false;
    Wake();
}

// Each round waits up to one tick for a request, then does at most one thing. A check comes first,
// then the player's choice in a conflict, then uploads. mutex_ is held throughout except in waits
// and operations.
void Client::Worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const i64 deadline = clock_.now_ms() + tick_ms;
        if (paused_) {
            while (!stop_ && paused_ && clock_.now_ms() < deadline) clock_.wait_until(lock, cv_, deadline);
            continue;
        }
        bool act = false;
        bool round_over = false;
        while (!stop_) {
            if (paused_) {
                round_over = true;
                break;
            }
            if (check_requested_) {
                check_requested_ = false;
                // Once the game has started, a check could lead to a download over a save in use,
                // so the request is dropped.
                if (!status_.game_started) {
                    Operation(lock, &Client::StartCheck);
                    check_done_ = true;
                    Wake();
                }
                round_over = true;
                break;
            }
            if (keep_local_requested_ || use_server_requested_ || quitting_ || upload_requested_) {
                act = true;
                break;
            }
            if (clock_.now_ms() >= deadline) {
                act = true;
                break;
            }
            clock_.wait_until(lock, cv_, deadline);
        }
        if (stop_ || round_over || !act) continue;

        if (keep_local_requested_) {
            keep_local_requested_ = false;
            Operation(lock, &Client::KeepLocalSave);
            continue;
        }
        if (use_server_requested_) {
            use_server_requested_ = false;
            // A server save is already waiting for the next start, so a second choice has nothing
            // to do.
            if (!server_save_pending_) Operation(lock, &Client::UseServerSave);
            continue;
        }
        const i64 now = clock_.now_ms();
        const bool retry_due = status_.state == State::Offline && now >= retry_at_ms_;
        // Before the game starts there are no uploads for writes: the only work is repeating a
        // failed check or an upload asked for directly.
        if (!status_.game_started && !quitting_) {
            if (retry_due) {
                Operation(lock, &Client::StartCheck);
                check_done_ = true;
                Wake();
                continue;
            }
            if (!upload_requested_) continue;
        }
        const int wc = write_counter_.load();
        const bool even = wc % 2 == 0;
        // Something was written since the last sync, and no write is in progress.
        const bool pending = wc != synced_counter_ && even;
        // With the last write at 10000 ms, 12999 is still too early and 13000 is quiet. The wait
        // gathers a burst of writes into one upload.
        const bool quiet = now - last_write_ms_.load() > quiet_ms;
        const bool q = quitting_;
        if (retry_due) {
            // The count is noted before the upload, not after it. If a write moves it from 6 to 8
            // meanwhile, it differs from the noted 6 and brings another round. During a write it
            // stays as it was, so that write is still seen as new.
            if (even) synced_counter_ = wc;
            retry_at_ms_ = now + retry_started_ms;
        } else if (q || upload_requested_) {
            if (even) synced_counter_ = wc;
        } else if (pending && quiet) {
            synced_counter_ = wc;
        } else {
            continue;
        }
        UploadRound(lock, q);
    }
}

// q tells whether this round is the last one before the exit. It is passed in because quitting_
// can be set while the lock is released; such a request is then left for the next round instead of
// being answered by this one.
void Client::UploadRound(std::unique_lock<std::mutex>& lock, bool q) {
    upload_requested_ = false;
    busy_ = true;
    bool upload = true;
    bool quit_offline = false;
    // In a conflict the player has to choose first. When the server's save has been chosen for the
    // next start, an upload of the running game's save would work against that choice.
    if (status_.state == State::Conflict || server_save_pending_) {
        upload = false;
    } else if (status_.state == State::Offline && q) {
        upload = false;
        quit_offline = true;
    }
    lock.unlock();
    if (quit_offline) Log("quitting while the server is not reachable: the save goes up at the next start");
    if (upload) {
        const Snapshot s = TakeSnapshot();
        if (!s.problem.empty()) {
            SetStatus(State::Failed, "Save sync is off: " + s.problem + ".");
        } else if (s.ok && !s.sha256.empty()) {
            bool changed;
            int base;
            {
                std::lock_guard<std::mutex> g(mutex_);
                // After a failure the same save is sent again even if its hash is the recorded
                // one: a success is what brings the status back to synced.
                changed =
                    s.sha256 != record_.sha256 || status_.state == State::Offline || status_.state == State::Failed;
                base = record_.rev;
            }
            // base names the revision this save grew from, which lets the server answer with a
            // conflict when it holds a newer one.
            if (changed) UploadSnapshot(s, base, false, q ? "quitting" : "save written");
        }
    }
    lock.lock();
    busy_ = false;
    if (q) {
        quitting_ = false;
        exit_done_ = true;
    }
    Wake();
}

// Reads the folder only while no write is in progress, and keeps new writes out until the reading
// ends. Writes must go through WriteBegin and WriteEnd to be noticed. ok stays false when every
// attempt met a write or a read error.
Snapshot Client::TakeSnapshot() {
    Snapshot s;
    SaveFiles files;
    for (int attempt = 0; attempt < snapshot_attempts; attempt++) {
        {
            std::lock_guard<std::mutex> write_lock(write_mutex_);
            const int wc = write_counter_.load();
            if (wc % 2 == 0) {
                files = ReadSaveFolder(config_.save_dir, config_.patterns);
                if (files.ok && write_counter_.load() == wc) {
                    s.ok = true;
                    s.write_counter = wc;
                    break;
                }
            }
        }
        // Slept outside the block that holds write_mutex_, so that a waiting writer gets its turn.
        clock_.sleep_ms(snapshot_pause_ms);
    }
    if (!s.ok) return s;
    s.problem = files.problem;
    if (!s.problem.empty()) return s;
    s.file_count = files.entries.size();
    if (!files.entries.empty()) {
        // Equal files give equal bytes, so this hash can be compared with the recorded one and the
        // server's without keeping the files themselves.
        s.bundle = WriteBundle(files.entries);
        if (files.has_save) s.sha256 = Sha256Hex(s.bundle);
    }
    s.changed = files.changed;
    return s;
}

// force sends the save over a newer one on the server and is used only after the player chose to
// keep the local save. The result ends in one of three ways: synced, conflict, or failure.
void Client::UploadSnapshot(const Snapshot& s, int base, bool force, const char* why) {
    SetStatus(State::Uploading, "Uploading the save...");
    const i64 start = clock_.now_ms();
    std::string note = config_.note ? config_.note() : std::string();
    if (note.size() > note_max) note.resize(note_max);
    Revision r;
    std::string error;
    const ServerResult result =
        server_.UploadBundle(config_.game_id, config_.set_name, s.bundle, base, force, note, &r, &error);
    // Unchanged counts as success, since the server already holds this save.
    if (result == ServerResult::Created || result == ServerResult::Unchanged) {
        Log("%s: uploaded as revision %d (%s, %s, %ld ms)%s", why, r.rev, SaveSizeText(s.bundle.size()).c_str(),
            ServerResultName(result), long(clock_.now_ms() - start), force ? ", over the server's newer one" : "");
        RecordSynced(
            r, "Saved to the server at " + ServerTimeText(UtcNowText()) + " (revision " + std::to_string(r.rev) + ").");
    } else if (result == ServerResult::Conflict) {
        EnterConflict(r, s);
    } else {
        ReportFailure(result, error, why);
    }
}

// The record in memory, the file and the status change under one lock. If the file cannot be
// written, this run goes on with the record in memory, and the next start reads the older one.
void Client::RecordSynced(const Revision& revision, const std::string& message) {
    bool written;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record_ = {revision.rev, revision.sha256};
        written = WriteSyncRecord(record_path_, record_);
        SetStatusLocked(State::Synced, message);
        Wake();
    }
    if (!written) Log("could not write %s", record_path_.c_str());
}

void Client::ReportFailure(ServerResult result, const std::string& error, const char* why) {
    Log("%s: %s (%s)", why, ServerResultName(result), error.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    if (result == ServerResult::Offline) {
        // Only the Offline state is tried again by time. After another failure the next write, a
        // retry or a new check brings the next attempt.
        retry_at_ms_ = clock_.now_ms() + (status_.game_started ? retry_started_ms : retry_before_ms);
        SetStatusLocked(State::Offline, offline_message);
    } else {
        SetStatusLocked(State::Failed, "Save sync failed: " + error + ".");
    }
    Wake();
}

// The start check and conflicts ------------------------------------------------

void Client::ApplyPendingSave() {
    if (!plat::path_exists(pending_zip_)) return;
    const SyncRecord pending = ReadSyncRecord(pending_json_);
    std::string bytes, problem;
    // ReadSyncRecord gives no revision above 0 when the run ended between writing the two files,
    // so such a pair is dropped.
    if (!ReadWholeFile(pending_zip_, &bytes) || pending.rev <= 0) {
        problem = "it cannot be read";
    } else if (Sha256Hex(bytes) != pending.sha256) {
        problem = "it is damaged";
    } else if (ApplyServerSave(bytes, &problem)) {
        bool written;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The chosen revision becomes the last synced one, so the check that follows does not
            // take the new save for a local change. StartCheck reads the record from the file
            // again, which is why it is written here.
            record_ = pending;
            written = WriteSyncRecord(record_path_, record_);
            synced_counter_ = write_counter_.load();
            server_save_pending_ = false;
        }
        if (!written) Log("could not write %s", record_path_.c_str());
    }
    if (!problem.empty())
        Log("the server's save chosen last time was not put in place: %s", problem.c_str());
    else
        Log("the server's save chosen last time (revision %d) is in place", pending.rev);
    // Removed after a failure as well, so that a damaged download is not tried at each start. The
    // check that follows compares both sides afresh.
    plat::remove_file(pending_zip_);
    plat::remove_file(pending_json_);
}

void Client::StartCheck() {
    // Comes before the pending save, because ApplyServerSave writes to the same applying file and
    // would replace what is left to finish.
    FinishInterruptedApply();
    ApplyPendingSave();
    SyncRecord record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record_ = ReadSyncRecord(record_path_);
        record = record_;
    }
    SetStatus(State::Checking, "Asking the save server...");
    const i64 t0 = clock_.now_ms();
    Revision server;
    std::string error;
    const ServerResult result = server_.LatestRevision(config_.game_id, config_.set_name, &server, &error);
    const i64 t1 = clock_.now_ms();
    // Taken after the server's answer, so that writes made during the wait are included.
    const Snapshot s = TakeSnapshot();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        synced_counter_ = s.write_counter;
    }
    // NotFound is an ordinary answer: the server has no save yet, and DecideSync gets a null
    // revision.
    if (result != ServerResult::Ok && result != ServerResult::NotFound) {
        ReportFailure(result, error, "start check");
        return;
    }
    if (!s.problem.empty()) {
        Log("start check: %s; save sync stops", s.problem.c_str());
        SetStatus(State::Failed, "Save sync is off: " + s.problem + ".");
        return;
    }
    if (!s.ok) {
        Log("start check: this device's save could not be read; asked again in a moment");
        std::lock_guard<std::mutex> lock(mutex_);
        // Uses the Offline state for its retry time, so that the worker comes back after 2 s.
        retry_at_ms_ = clock_.now_ms() + retry_read_ms;
        SetStatusLocked(State::Offline, "Reading this device's save...");
        Wake();
        return;
    }
    const Revision* newest = result == ServerResult::Ok ? &server : nullptr;
    const Decision d = DecideSync(s.sha256, record, newest);
    Log("start check (%ld ms): server %s; this device %s, last synced revision %d -> %s", long(t1 - t0),
        newest ? RevisionText(server).c_str() : "has none", LocalSaveText(s).c_str(), record.rev, DecisionName(d));
    switch (d) {
    case Decision::InSync: RecordSynced(server, "Up to date with the server (" + RevisionText(server) + ")."); break;
    // With a revision on the server, Upload means that its number equals the recorded one, so that
    // is the base; without one the save starts from 0.
    case Decision::Upload: UploadSnapshot(s, newest ? record.rev : 0, false, "start check"); break;
    case Decision::Download: {
        bool started;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            started = status_.game_started;
        }
        if (started) {
            Log("the game started before the download: the server's save waits for the next start");
            // The record stays as it was, so the next start finds the same difference and
            // downloads then.
            SetStatus(State::Synced,
                      "The server has a newer save (" + RevisionText(server) + "): it is used from the next start.");
        } else {
            // The game can still start after the test above; ApplyServerSave tests again under the
            // lock it then keeps.
            DownloadServerSave(server, "start check");
        }
        break;
    }
    case Decision::Conflict: EnterConflict(server, s); break;
    case Decision::NothingSaved: SetStatus(State::Synced, "Nothing saved yet, here or on the server."); break;
    }
}

void Client::EnterConflict(const Revision& r, const Snapshot& s) {
    int last;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last = record_.rev;
    }
    Log("conflict: the server's save (%s) and this device's (%s) both changed since revision %d",
        RevisionText(r).c_str(), LocalSaveText(s).c_str(), last);
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept for the player's answer: KeepLocalSave takes its revision as the base, and
    // UseServerSave downloads it.
    conflict_ = r;
    SetStatusLocked(State::Conflict, (r.device.empty() ? std::string("Another device") : r.device) +
                                         " and this device both changed the save since they last synced.");
    status_.local_changed = s.changed;
    status_.server_device = r.device;
    status_.server_time = ServerTimeText(r.uploaded);
    status_.server_note = r.note;
    status_.server_rev = r.rev;
    Wake();
}

// Takes a new snapshot, as the game may have written since the conflict was found, and sends it
// with force over the revision the player was shown.
void Client::KeepLocalSave() {
    const Snapshot s = TakeSnapshot();
    if (!s.problem.empty()) {
        SetStatus(State::Failed, "Save sync is off: " + s.problem + ".");
        return;
    }
    if (!s.ok || s.sha256.empty()) {
        SetStatus(State::Failed, "This device has no save to keep.");
        return;
    }
    int base;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        base = conflict_.rev > 0 ? conflict_.rev : record_.rev;
        synced_counter_ = s.write_counter;
    }
    Log("conflict: the player kept this device's save");
    UploadSnapshot(s, base, true, "kept this device's save");
}

// Before the game starts the save is replaced at once. Afterwards the download is only stored, and
// ApplyPendingSave puts it in place at the next start.
void Client::UseServerSave() {
    Revision r;
    bool started;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r = conflict_;
        started = status_.game_started;
    }
    Log("conflict: the player chose the server's save (%s)%s", RevisionText(r).c_str(),
        started ? ", for the next start" : "");
    if (!started) {
        DownloadServerSave(r, "chose the server's save");
        return;
    }
    SetStatus(State::Downloading, "Downloading the save from " + (r.device.empty() ? "the server" : r.device) + "...");
    std::string bytes, error;
    const ServerResult result = server_.DownloadRevision(config_.game_id, config_.set_name, r, &bytes, &error);
    if (result == ServerResult::Ok) {
        // The record is written after the bundle and holds its hash, so a pair that does not
        // belong together is noticed when it is read.
        if (WriteFileAtomically(pending_zip_, bytes) && WriteSyncRecord(pending_json_, {r.rev, r.sha256})) {
            Log("the server's save (%s, %s) replaces this device's at the next start", RevisionText(r).c_str(),
                SaveSizeText(bytes.size()).c_str());
            std::lock_guard<std::mutex> lock(mutex_);
            // From now on UploadRound sends nothing in this run.
            server_save_pending_ = true;
            SetStatusLocked(State::Synced, "The server's save (" + RevisionText(r) +
                                               ") replaces this device's at the next start: quit and start the "
                                               "game again.");
            Wake();
            return;
        }
        error = "could not write " + pending_zip_;
    }
    Log("the server's save was not kept for the next start: %s", error.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    // The status stays at Conflict, because KeepLocal and UseServer are ignored in other states
    // and the player must be able to pick again.
    SetStatusLocked(State::Conflict, "The server's save could not be downloaded (" + error +
                                         "). Pick again, or start the game again later.");
    Wake();
}

// Applying the server's save ----------------------------------------------------

void Client::DownloadServerSave(const Revision& r, const char* why) {
    SetStatus(State::Downloading, "Downloading the save from " + (r.device.empty() ? "the server" : r.device) + "...");
    const i64 t0 = clock_.now_ms();
    std::string bytes, error;
    const ServerResult result = server_.DownloadRevision(config_.game_id, config_.set_name, r, &bytes, &error);
    const i64 t1 = clock_.now_ms();
    if (result != ServerResult::Ok) {
        ReportFailure(result, error, "download");
        return;
    }
    if (!ApplyServerSave(bytes, &error)) {
        Log("the server's save was not put in place: %s", error.c_str());
        SetStatus(State::Failed, "The server's save was not used: " + error + ".");
        return;
    }
    Log("%s: downloaded the server's save (%s, %s, %ld ms)", why, RevisionText(r).c_str(),
        SaveSizeText(bytes.size()).c_str(), long(t1 - t0));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The folder now holds the server's save, so writes counted up to here need no upload.
        synced_counter_ = write_counter_.load();
    }
    // Recorded only after the folder is in place. If the run ends before this, the next check
    // still finds both sides equal when the folder's bundle has the server's hash.
    RecordSynced(r, "Using the save from the server (" + RevisionText(r) + ").");
}

// Checks the bundle, backs up the present save and only then replaces it, so a failure up to that
// point leaves the save untouched. mutex_ must not be held on entry, since TakeSnapshot and BackUp
// run without it.
bool Client::ApplyServerSave(const std::string& bytes, std::string* error) {
    std::vector<BundleEntry> entries;
    if (!ReadBundle(bytes, &entries, error)) return false;
    // Putting an empty save in place would delete the player's files.
    if (entries.empty()) {
        *error = "the server's save is empty";
        return false;
    }
    if (entries.size() > save_files_max) {
        *error = "the server's save has too many files to be one";
        return false;
    }
    const Snapshot s = TakeSnapshot();
    if (!s.problem.empty()) {
        *error = s.problem;
        return false;
    }
    // Without a stable copy there is nothing to back up, so this device's
    // save is not replaced.
    if (!s.ok) {
        *error = "this device's save could not be read for its backup";
        return false;
    }
    if (s.file_count > 0 && !BackUp(s, error)) return false;
    // Held until the swap is over, so that BeforeGame cannot let the game start on a half-made
    // folder.
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.game_started) {
        *error = "the game has already started";
        return false;
    }
    // The bundle stays beside the save until it is wholly in place, so that
    // a replacement cut off while the new save was being made (the process
    // killed, the machine off) is made again at the next start. A failure
    // that left the old save as it was ends it here.
    if (!WriteFileAtomically(applying_zip_, bytes)) {
        *error = "could not write " + applying_zip_;
        return false;
    }
    bool whole = true;
    const bool ok = PutSaveInPlace(entries, error, &whole);
    // The bundle is kept only when the folder could not be put back, as the next start then still
    // has work to do.
    if (ok || whole) plat::remove_file(applying_zip_);
    return ok;
}

// Runs in Start before the worker exists, so nothing else in the client touches the folder. It
// only completes renames; a new save that has to be built again is left to FinishInterruptedApply.
void Client::SettleInterruptedSwap() {
    std::string why;
    switch (settle_swap(swap_paths(config_.save_dir), &why)) {
    case Settled::Finished:
        Log("the server's save that was being put in place when the last run ended is in place now");
        // The swap it was kept for is complete, so it must not be applied again over what the
        // player saves from now on.
        plat::remove_file(applying_zip_);
        break;
    case Settled::Restored:
        Log("the server's save that was being put in place when the last run ended was not: this device's save is "
            "as it was");
        break;
    case Settled::Stuck:
        Log("the server's save that was being put in place when the last run ended could not be finished: %s",
            why.c_str());
        break;
    case Settled::Nothing: break;
    }
}

// Builds the save again from the kept bundle. It makes no backup, as ApplyServerSave made one
// before it wrote this file. The sync record is not changed here either: the check that follows
// recognises the save by its hash.
void Client::FinishInterruptedApply() {
    if (!plat::path_exists(applying_zip_)) return;
    std::string bytes, error;
    std::vector<BundleEntry> entries;
    bool ok = ReadWholeFile(applying_zip_, &bytes) && ReadBundle(bytes, &entries, &error);
    bool whole = true;
    if (ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_.game_started) {
            // The game reads the save now: the next start makes it.
            error = "the game has already started";
            // whole is set to false only to keep the bundle for the next start; the folder itself
            // has not been touched.
            ok = whole = false;
        } else {
            ok = PutSaveInPlace(entries, &error, &whole);
        }
    }
    if (ok)
        Log("the server's save that was being put in place when the last run ended is in place now");
    else
        Log("the server's save that was being put in place when the last run ended was not finished: %s",
            error.empty() ? "it cannot be read" : error.c_str());
    // An unreadable bundle is removed too, since another attempt would fail in the same way.
    if (ok || whole) plat::remove_file(applying_zip_);
}

// Writes the snapshot's bundle as the backup, so restoring it means unpacking a plain ZIP. Old
// backups are cleared only after the new one is on the disk, and a failure stops the replacement.
bool Client::BackUp(const Snapshot& s, std::string* error) {
    plat::make_folders(backups_);
    const std::string prefix = config_.game_id + "-" + config_.set_name + "-";
    const std::string stamp = BackupStamp();
    std::string name = prefix + stamp + ".zip";
    // A backup is never written over another: the next free number up to
    // 99, else none (and so no replacement).
    for (int n = 2; plat::path_exists(backups_ + "/" + name); n++) {
        // One stamp has 99 names: the plain one, then -2 to -99. When -99 is taken as well, n is
        // 100 and the backup is refused.
        if (n > backup_numbers_max) {
            *error = "could not back up this device's save in " + backups_;
            return false;
        }
        name = prefix + stamp + "-" + std::to_string(n) + ".zip";
    }
    const std::string path = backups_ + "/" + name;
    if (!WriteFileAtomically(path, s.bundle)) {
        *error = "could not back up this device's save in " + backups_;
        return false;
    }
    std::vector<std::string> names;
    for (const std::string& f : plat::list_files(backups_)) {
        if (is_backup_name(f, prefix)) names.push_back(f);
    }
    std::sort(names.begin(), names.end());
    // Removes from the front of the sorted names until backups_kept are left: with 12 names and a
    // limit of 10, those at 0 and 1 would go.
    for (size_t i = 0; i + backups_kept < names.size(); i++) plat::remove_file(backups_ + "/" + names[i]);
    Log("this device's save backed up as %s", path.c_str());
    return true;
}

// Builds the whole new folder first, then swaps it in with two renames. mutex_ is held by the
// caller. whole turns false only when the old save was moved aside and neither folder could be
// moved into its place; ready and old are then left for settle_swap.
bool Client::PutSaveInPlace(const std::vector<BundleEntry>& entries, std::string* error, bool* whole) {
    *whole = true;
    const std::string& folder = config_.save_dir;
    std::vector<SaveFile> files;
    if (!CollectSaveFiles(folder, config_.patterns, &files, nullptr)) {
        *error = "cannot read " + folder;
        return false;
    }
    if (files.size() > save_files_max || entries.size() > save_files_max) {
        *error = folder + " holds too many files to be a save";
        return false;
    }
    std::vector<std::string> names;
    for (const SaveFile& f : files) names.push_back(f.name);
    if (FindCaseClash(entries, names, error)) return false;
    // Nothing is written through a link out of the save folder.
    for (const BundleEntry& e : entries) {
        fs::path step(folder);
        const fs::path name(e.name);
        for (auto part = name.begin(); part != name.end(); ++part) {
            // The last part is the file itself. For "a/b/c.dat" the folders a and a/b are tested.
            if (std::next(part) == name.end()) break;
            step /= *part;
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(step, ec))) {
                *error = "could not write " + folder + "/" + e.name + " (" + step.string() + " is a link)";
                return false;
            }
        }
    }
    const SwapPaths p = swap_paths(folder);
    // Renaming onto either of these would mix two replacements, so the leftover has to be settled
    // first.
    if (exists_here(p.ready) || exists_here(p.old)) {
        *error = "an earlier replacement of " + folder + " is not finished";
        return false;
    }
    // The new save, made whole beside the old one: the bundle's files and
    // what of the old folder takes no part in syncing (files left out by the
    // patterns, links to folders). The client's own temporary files go.
    auto fail = [&](const std::string& text) {
        *error = text;
        // Used only before the swap begins, so removing the new folder is enough and the old save
        // has not moved.
        remove_tree(p.fresh);
        return false;
    };
    if ((exists_here(p.fresh) && !remove_tree(p.fresh)) || !plat::make_folders(p.fresh))
        return fail("could not write " + p.fresh);
    for (const BundleEntry& e : entries) {
        // A file left out by this device's patterns is not taken from the bundle; the device's own
        // copy is carried over below.
        if (IsSkippedFile(e.name, config_.patterns)) continue;
        const std::string path = p.fresh + "/" + e.name;
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        if (!WriteFileAtomically(path, e.data)) return fail("could not write " + folder + "/" + e.name);
    }
    if (exists_here(p.real)) {
        std::error_code ec;
        const fs::path root(p.real);
        for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
            if (ec) return fail("cannot read " + folder);
            std::error_code se;
            const bool link = it->is_symlink(se);
            const bool file = it->is_regular_file(se);
            if (!link && !file) continue;  // folders come with their files
            const std::string name = it->path().lexically_relative(root).generic_string();
            if (is_temp_name(name)) continue;
            // The bundle decides about these: a save file that is missing from it disappears with
            // the old folder.
            if (file && !IsSkippedFile(name, config_.patterns)) continue;  // a file of the save
            const fs::path to = fs::path(p.fresh) / name;
            fs::create_directories(to.parent_path(), se);
            // A file of the bundle already has this name, for instance where the old folder had a
            // link; neither is chosen over the other.
            if (exists_here(to.string())) return fail("could not write " + folder + "/" + name);
            if (link) {
                // The link itself is copied, not what it points to, so data outside the folder is
                // neither read nor doubled.
                fs::copy_symlink(it->path(), to, se);
                if (se) return fail("could not write " + folder + "/" + name);
            } else {
                std::string bytes;
                if (!ReadWholeFile(it->path().string(), &bytes)) return fail("cannot read " + folder + "/" + name);
                if (!WriteFileAtomically(to.string(), bytes)) return fail("could not write " + folder + "/" + name);
            }
        }
    }
    // The name ready promises a whole save, and settle_swap puts such a folder in place without
    // looking inside. Its folders therefore go to the disk before it gets that name.
    sync_tree(p.fresh);
    if (!move_folder(p.fresh, p.ready)) return fail("could not put the new save in place of " + folder);
    sync_parent(p.real);
    // The swap. From here a run cut off leaves the ready folder, which the
    // next start puts in place.
    const bool had_old = exists_here(p.real);
    if (had_old && !move_folder(p.real, p.old)) {
        // The old save has not moved. A ready folder left here would be swapped in at the next
        // start, although this call reports a failure.
        remove_tree(p.ready);
        *error = "could not put the new save in place of " + folder;
        return false;
    }
    if (!move_folder(p.ready, p.real)) {
        *error = "could not put the new save in place of " + folder;
        // If the old save moves back, the folder is as before and the new one is dropped. If there
        // was no old save, the folder is simply missing as it was.
        if (had_old && !move_folder(p.old, p.real)) {
            *whole = false;
            *error += " (it is finished at the next start)";
            return false;
        }
        remove_tree(p.ready);
        return false;
    }
    // The second rename goes to the disk before the old save is removed. If that removal fails,
    // settle_swap finds real and old at the next start and clears old then.
    sync_parent(p.real);
    remove_tree(p.old);
    sync_parent(p.real);
    return true;
}

}  // namespace cairn
