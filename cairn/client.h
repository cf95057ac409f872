// The save-sync client behind the plain functions of cairn.h: the shared
// state, the write guard, the worker that checks with the server at the
// start, uploads the save once the game has been quiet, retries, and carries
// out the player's conflict choices, and the putting in place of the
// server's save with a backup of this device's first.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cairn/bundle.h"
#include "cairn/http.h"
#include "cairn/records.h"
#include "cairn/server.h"
#include "platform/types.h"

namespace cairn {

enum class State : int {
    Off = 0,
    Checking = 1,
    Synced = 2,
    Uploading = 3,
    Downloading = 4,
    Conflict = 5,
    Offline = 6,
    Failed = 7,
};
const char* StateName(State state);

struct Config {
    std::string game_id, set_name, user_dir, save_dir;
    std::vector<std::string> patterns;
    std::string port_version;
    std::function<void(const std::string&)> log;  // none: "[sync] " lines on standard error
    std::function<std::string()> note;
    bool checked = false;
};

struct Status {
    State state = State::Off;
    std::string message, local_changed, server_device, server_time, server_note;
    int server_rev = 0;
    bool game_started = false;
};

// One reading of the save folder.
struct SaveFiles {
    bool ok = false;
    std::vector<BundleEntry> entries;
    bool has_save = false;
    std::string changed;  // local "%Y-%m-%d %H:%M" of the newest file
    std::string problem;  // the folder is too big to be a save, or holds a name a bundle cannot carry
};

// A stable copy of this device's save.
struct Snapshot {
    bool ok = false;
    std::string bundle, sha256, changed, problem;
    u64 file_count = 0;
    int write_counter = 0;
};

enum class Decision : int { InSync = 0, Upload = 1, Download = 2, Conflict = 3, NothingSaved = 4 };
const char* DecisionName(Decision decision);
// server: the server's newest revision, or null when it holds none.
Decision DecideSync(const std::string& local_hash, const SyncRecord& record, const Revision* server);

constexpr u64 save_files_max = 2000;
constexpr u64 save_bytes_max = u64(512) << 20;
constexpr size_t note_max = 200;
constexpr size_t backups_kept = 10;

// '*' matches any run of bytes ('/' included); the whole name must match.
bool WildcardMatch(const std::string& pattern, const std::string& name);
bool IsSkippedFile(const std::string& name, const std::vector<std::string>& patterns);
struct SaveFile {
    std::string name;  // relative, '/' between steps
    std::string path;
};
bool CollectSaveFiles(const std::string& folder, const std::vector<std::string>& patterns, std::vector<SaveFile>* files,
                      i64* newest);
SaveFiles ReadSaveFolder(const std::string& folder, const std::vector<std::string>& patterns);
std::string SaveSizeText(u64 bytes);
std::string RevisionText(const Revision& revision);
std::string LocalSaveText(const Snapshot& snapshot);
// "%Y%m%d-%H%M%S" of the local time now.
std::string BackupStamp();

// The server's save replaces the save folder whole: it is made beside it
// under the folder's name with the first suffix, renamed to the second once
// every file is on the disk, and swapped in with the old folder under the
// third, which then goes. A run cut off anywhere leaves the old save or the
// new one whole, and the next start finishes or undoes what it finds.
inline constexpr const char* swap_new_suffix = ".sync-new";
inline constexpr const char* swap_ready_suffix = ".sync-ready";
inline constexpr const char* swap_old_suffix = ".sync-old";

// The client's time: a steady clock in milliseconds, its sleeps and the
// timed waits on the client's condition variable. Tests give their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual i64 now_ms() = 0;
    virtual void sleep_ms(int ms) = 0;
    // Waits for a wake-up or until the clock reaches the deadline.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, i64 deadline_ms) = 0;
};
Clock& SystemClock();

class Client {
public:
    explicit Client(Clock& clock = SystemClock());
    // Ends the worker (the process-wide client is never destroyed).
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts once; true when the client runs. transport: none means the
    // built-in one.
    bool Start(const Config& config, HttpTransport transport = {});
    void WriteBegin();
    void WriteEnd();
    void KeepLocal();
    void UseServer();
    void Retry();
    void WaitCheck();
    void Recheck();
    Status GetStatus();
    void BeforeGame();
    void AtExit();

    // For tests: the write guard's counter and whether the worker is idle.
    int WriteCounter() const { return write_counter_.load(); }
    bool Busy();

private:
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void SetStatus(State state, const std::string& message);
    void SetStatusLocked(State state, const std::string& message);
    void Wake();

    void Worker();
    void Operation(std::unique_lock<std::mutex>& lock, void (Client::*op)());
    void UploadRound(std::unique_lock<std::mutex>& lock, bool quitting);

    Snapshot TakeSnapshot();
    void UploadSnapshot(const Snapshot& snapshot, int base, bool force, const char* why);
    void RecordSynced(const Revision& revision, const std::string& message);
    void ReportFailure(ServerResult result, const std::string& error, const char* why);
    void StartCheck();
    void ApplyPendingSave();
    void SettleInterruptedSwap();
    void FinishInterruptedApply();
    void EnterConflict(const Revision& server, const Snapshot& snapshot);
    void KeepLocalSave();
    void UseServerSave();
    void DownloadServerSave(const Revision& revision, const char* why);
    bool ApplyServerSave(const std::string& bytes, std::string* error);
    bool BackUp(const Snapshot& snapshot, std::string* error);
    // whole: false when the save folder may be left other than whole (the
    // new save made but not yet swapped in, to be finished at the next
    // start); true on success and whenever the old save stayed as it was.
    bool PutSaveInPlace(const std::vector<BundleEntry>& entries, std::string* error, bool* whole);

    Clock& clock_;
    std::mutex mutex_;  // the sync lock
    std::condition_variable cv_;
    bool started_ = false;
    bool stop_ = false;
    Config config_;
    Status status_;
    SyncRecord record_;
    Revision conflict_;
    SaveServer server_;
    std::string record_path_, pending_zip_, pending_json_, applying_zip_, backups_;
    bool check_requested_ = false, check_done_ = false, busy_ = false, paused_ = false, upload_requested_ = false,
         keep_local_requested_ = false, use_server_requested_ = false, quitting_ = false, exit_done_ = false,
         server_save_pending_ = false;

    std::mutex write_mutex_;  // the write lock
    std::atomic<int> writes_in_progress_{0};
    std::atomic<int> write_counter_{0};
    std::atomic<i64> last_write_ms_{0};
    int synced_counter_ = 0;
    i64 retry_at_ms_ = 0;

    std::thread worker_;
};

}  // namespace cairn
