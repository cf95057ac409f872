/*
 * Finds a newer release and, on request, replaces the program's own files with it. The release
 * check thread clears what an earlier update left, fetches the list and turns it into an offer in
 * the launcher state. The update thread takes a copy of that offer through download, digest check,
 * unpacking and replacement. External tools run as child processes and write to the same log as
 * the steps around them. Offer, status and running tool are written under LockLauncher. Installed
 * files are renamed aside before new ones are copied, so a failed replacement can be undone.
 */
#include "launcher/update.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>

#include "base/build_info.h"
#include "launcher/child.h"
#include "launcher/download_settings.h"
#include "launcher/home.h"
#include "launcher/json.h"
#include "launcher/native_code.h"
#include "launcher/sha256.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr u32 look_ms = 200;
constexpr u32 cleanup_pause_ms = 500;
constexpr int cleanup_passes = 40;
constexpr const char* package_suffix = "-linux-x64.zip";
constexpr const char* recompiler_script = "recomp/tools/embr/recomp/build_module.py";
// Looked for anywhere in a file name, not only at its end, so a name that carries more text after
// the mark still counts as set aside.
constexpr const char* set_aside_mark = ".updating-old";

void RealSleep(unsigned ms) {
    plat::sleep_ms(ms);
}

// These globals are read by the worker threads without a lock, so their setters have to run before
// StartReleaseCheck or StartUpdate starts a thread.
void (*g_update_sleep)(unsigned ms) = RealSleep;
fs::path g_program_folder;
void (*g_status_hook)(int, const char*, float) = nullptr;

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the ending.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// For the log only: nothing is quoted, so an argument with a space reads as two. The child gets
// the list itself, where the borders are kept.
std::string Joined(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& a : arguments) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

// A file that is not there yet counts as 0 bytes, which lets the progress start before curl has
// created the zip.
u64 SizeOf(const fs::path& file) {
    std::error_code ec;
    const u64 size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// The entry's own type (a link is a link, never what it points at).
bool IsRegular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

void RemoveAll(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void Remove(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void MakeFolders(const fs::path& path) {
    std::error_code ignored;
    fs::create_directories(path, ignored);
}

// A JSON number as a byte count: one that is negative, not finite or past
// the 64-bit range has no such value and reads as unknown.
u64 SizeFromJson(double number) {
    // The bound is 2^64, the first double that no longer fits; the tests stand before the cast
    // because converting such a value is undefined. 1536.7 becomes 1536. The 0 for an unknown size
    // also turns off the progress in RunUpdateTool.
    if (!std::isfinite(number) || number < 0 || number >= 18446744073709551616.0) return 0;
    return u64(number);
}

// With a repeated name the first member wins. The pointer leads into the node, so it is good only
// while the parsed list lives.
const JsonNode* FirstMember(const JsonNode& node, const std::string& name) {
    for (const auto& m : node.members)
        if (m.first == name) return &m.second;
    return nullptr;
}

std::string DefaultReleasesAddress() {
    return std::string(TDW_CODE_HOST_API) + "/repos/" + TDW_PROJECT_REPOSITORY + "/releases?per_page=20";
}

std::string WithoutV(const std::string& tag) {
    if (!tag.empty() && (tag[0] == 'v' || tag[0] == 'V')) return tag.substr(1);
    return tag;
}

// The offered release as the list tells it.
struct Offer {
    std::string version, page, name, download, sha256;
    u64 size = 0;
};

// RunUpdate demands the same script of the package, so an installation without it is only offered
// the release's page.
bool Installable() {
    const fs::path program = ProgramFolder();
    return IsRegular(program / recompiler_script) && FolderIsWritable(program);
}

// One record of the replacement journal.
struct Replaced {
    fs::path installed, aside;
};

// Goes backwards through the journal. The new file has to go first, then the old one gets its name
// back; an entry with no set-aside name was new, so deleting it is enough. Errors are passed over
// so that one file cannot stop the rest, and folders made for new files stay.
void Undo(const std::vector<Replaced>& journal) {
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        Remove(it->installed);
        if (!it->aside.empty()) {
            std::error_code ignored;
            fs::rename(it->aside, it->installed, ignored);
        }
    }
}

// The package's root in the unpacked folder, empty when there is none.
fs::path PackageRoot(const fs::path& unpacked) {
    // Accepts the program at the top of the unpacked folder or exactly one level down, as when the
    // zip wraps everything in a single folder; anything deeper is not found.
    if (HoldsProgram(unpacked)) return unpacked;
    fs::path root;
    std::error_code ec;
    for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec))
        if (HoldsProgram(it->path())) root = it->path();
    return root;
}

// Every regular file below the root (links left out: a link would copy a
// file of this computer into the program folder), relative to it.
std::vector<fs::path> PackageFiles(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (fs::is_regular_file(it->symlink_status(type_ec)) && !type_ec)
            files.push_back(it->path().lexically_relative(root));
    }
    return files;
}

// The package's files over the program's: empty, or the error (every file
// replaced so far then restored).
std::string PutInPlace(const fs::path& root, const fs::path& program, const std::vector<fs::path>& files,
                       std::set<fs::path>* targets) {
    // Lists the files changed so far, in order, so that a failure at file 5 can take back files 1
    // to 4.
    std::vector<Replaced> journal;
    for (const fs::path& relative : files) {
        const fs::path target = program / relative;
        fs::path aside;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) {
            // Renaming keeps the old contents whole, also for a program file that is running right
            // now, and frees the name for the copy. If the rename fails, this file is still in
            // place and needs no journal entry.
            aside = SetAsideName(target);
            fs::rename(target, aside, ec);
            if (ec) {
                Undo(journal);
                return "Could not replace " + PathToUtf8(relative) + " (" + ec.message() + ").";
            }
        }
        MakeFolders(target.parent_path());
        // Copied with the mode it was unpacked with; a target that exists
        // fails the copy.
        fs::copy_file(root / relative, target, fs::copy_options::none, ec);
        // Recorded before the error is looked at: a copy that broke off halfway must be in the
        // journal too, or Undo would leave the partial file and not bring the old one back.
        journal.push_back({target, aside});
        if (ec) {
            Undo(journal);
            return "Could not write " + PathToUtf8(relative) + " (" + ec.message() + ").";
        }
        targets->insert(target);
    }
    return {};
}

// The old recompiler files that the package does not bring, set aside.
void SetAsideStaleRecompiler(const fs::path& program, const std::set<fs::path>& targets) {
    // Collected first and renamed afterwards, so the walk never runs over a folder whose names are
    // changing under it.
    std::vector<fs::path> stale;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(program / "recomp", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
        // Files that PutInPlace has just set aside are in this tree too; without this test they
        // would be renamed a second time.
        if (PathToUtf8(it->path().filename()).find(set_aside_mark) != std::string::npos) continue;
        // The lookup compares whole paths, which works because both sides are built from the same
        // program folder.
        if (!targets.count(it->path())) stale.push_back(it->path());
    }
    for (const fs::path& file : stale) {
        std::error_code ignored;
        fs::rename(file, SetAsideName(file), ignored);
    }
}

// The update thread's own copy of the offer, so it needs no lock to read it and a later change of
// the state cannot reach a running update.
struct UpdateJob {
    std::string download, sha256;
    u64 size = 0;
};

void RunUpdate(const UpdateJob& job) {
    const fs::path folder = UpdateFolder();
    const fs::path zip = folder / "tidewell-update.zip";
    const fs::path unpacked = folder / "unpacked";
    std::string error;
    // Called on the spot: each early return leaves only this block, and the code after it reports
    // whatever error was set.
    [&] {
        const std::string curl = FindSystemTool("curl");
        if (curl.empty()) {
            error = "Downloading needs curl, which this system does not have.";
            return;
        }
        MakeFolders(folder);
        // An older zip would otherwise be measured as progress of the new download.
        Remove(zip);
        // With -f curl ends with an error on an HTTP failure instead of saving the error page as
        // the zip; -L follows redirects to the file.
        if (!RunUpdateTool(
                {curl, "-sSfL", "--retry", "2", "--connect-timeout", "30", "-o", PathToUtf8(zip), job.download}, zip,
                job.size)) {
            Remove(zip);
            error = "The download failed. Check the internet connection.";
            return;
        }
        // Only a package whose digest the list gave is installed: downloaded
        // code is never run unchecked.
        SetUpdateStatus(update_working, "Checking the download", -1.0f);
        const std::string computed = Sha256File(zip);
        if (job.sha256.empty() || computed != job.sha256) {
            Remove(zip);
            UpdateLog("SHA-256 " + computed + ", expected " + job.sha256);
            error = "The download is not the release's file (its SHA-256 differs).";
            return;
        }
        const fs::path program = ProgramFolder();
        // Emptied first, since PackageFiles takes whatever lies below the root and files of an
        // earlier package would be installed along with the new ones.
        RemoveAll(unpacked);
        MakeFolders(unpacked);
        const std::string tar = FindSystemTool("tar");
        if (tar.empty()) {
            error = "Unpacking needs tar, which this system does not have.";
            return;
        }
        SetUpdateStatus(update_working, "Unpacking", -1.0f);
        if (!RunUpdateTool({tar, "-xf", PathToUtf8(zip), "-C", PathToUtf8(unpacked)}, {}, 0)) {
            error = "The download could not be unpacked.";
            return;
        }
        const fs::path root = PackageRoot(unpacked);
        if (root.empty() || !IsRegular(root / recompiler_script)) {
            error = "The download is not an Tidewell package.";
            return;
        }
        const std::vector<fs::path> files = PackageFiles(root);
        SetUpdateStatus(update_working, "Putting the new files in place", -1.0f);
        std::set<fs::path> targets;
        error = PutInPlace(root, program, files, &targets);
        if (!error.empty()) return;
        // Only after every file was replaced: these renames are not in the journal, so Undo could
        // not take them back.
        SetAsideStaleRecompiler(program, targets);
        UpdateLog("installed " + std::to_string(files.size()) + " files into " + PathToUtf8(program));
        // Read by the launcher's end only after this thread was joined.
        state.restart_program = IsRegular(program / "tdw") ? program / "tdw" : program / "tidewell";
    }();
    if (!error.empty()) {
        UpdateLog("failed: " + error);
        // The offer's fields stay as they were, so StartUpdate accepts another try from this
        // state.
        SetUpdateStatus(update_failed, error, -1.0f);
        return;
    }
    // The state stays at update_working from here on, which makes StartUpdate refuse a second
    // update while the launcher is ending.
    SetUpdateStatus(update_working, "Starting the new version", -1.0f);
    auto lock = LockLauncher();
    state.quit_requested = true;
}

// Every ".updating-old" entry of the program folder, and below its recomp
// folder.
std::vector<fs::path> Leftovers(const fs::path& program) {
    std::vector<fs::path> found;
    auto marked = [](const fs::path& p) { return PathToUtf8(p.filename()).find(set_aside_mark) != std::string::npos; };
    std::error_code ec;
    for (fs::directory_iterator it(program, ec), end; !ec && it != end; it.increment(ec))
        if (marked(it->path())) found.push_back(it->path());
    std::error_code type_ec;
    // Asked of the entry itself, so a "recomp" that is a link to another folder is not searched
    // and nothing behind it is deleted.
    if (fs::is_directory(fs::symlink_status(program / "recomp", type_ec))) {
        for (fs::recursive_directory_iterator it(program / "recomp", ec), end; !ec && it != end; it.increment(ec))
            if (marked(it->path())) found.push_back(it->path());
    }
    return found;
}

}  // namespace

fs::path UpdateFolder() {
    return UserPath("embr/update");
}

void UpdateLog(const std::string& text) {
    const std::string line = MaskUserProfile(text);
    // The folder is made and the file opened and closed again for each line, so the line is
    // written out before a tool started next appends its own output. If the file cannot be opened,
    // the line still reaches standard error.
    MakeFolders(UserPath("embr"));
    if (std::FILE* file = std::fopen(PathToUtf8(UserPath("embr/update.log")).c_str(), "ab")) {
        std::fputs((line + "\n").c_str(), file);
        std::fclose(file);
    }
    LauncherLog("launcher: update: %s\n", line.c_str());
}

void SetUpdateStatus(i32 update_state, const std::string& text, f32 progress) {
    {
        // Takes the lock itself, so callers must not hold it. Steps that cannot be measured pass
        // -1 as their progress.
        auto lock = LockLauncher();
        state.update_state = update_state;
        state.update_text = text;
        state.update_progress = progress;
        state.state_changed = true;
    }
    // Called after the lock was released, so the hook may take it.
    if (g_status_hook) g_status_hook(update_state, text.c_str(), progress);
}

bool RunUpdateTool(const std::vector<std::string>& arguments, const fs::path& watched, u64 expected_size) {
    UpdateLog("> " + Joined(arguments));
    ChildProcess child;
    if (!StartChild(arguments, {}, false, UserPath("embr/update.log"), &child)) {
        UpdateLog("could not start");
        return false;
    }
    {
        // While the tool runs, its entry in the state is what the launcher's end can use to stop
        // it. A negative process id counts as a failed run, and the lock is given back before the
        // log file is written.
        auto lock = LockLauncher();
        if (child.process.id < 0) {
            state.update_tool = ChildProcess{};
            lock.unlock();
            UpdateLog("(exit -2)");
            return false;
        }
        state.update_tool = child;
    }
    int code = 1;
    for (;;) {
        int exit_code = 1;
        // Polled before the first sleep, so a tool that has already ended costs no wait. An end
        // without a usable exit code counts as 1, a failure.
        const plat::ChildState look = plat::process_poll(&child.process, &exit_code);
        if (look != plat::ChildState::Running) {
            code = look == plat::ChildState::Ended ? exit_code : 1;
            break;
        }
        g_update_sleep(look_ms);
        // A run without a watched file or a known size leaves the status text of the calling step
        // in place.
        if (watched.empty() || expected_size == 0) continue;
        const u64 size = SizeOf(watched);
        const std::string text = "Downloading: " + SizeText(size) + " of " + SizeText(expected_size);
        // Capped at 1 for a file that grows past the announced size; 10 MB of 40 MB gives 0.25.
        // The expected size is not 0 here, so the division holds.
        const f32 fraction = f32(double(size < expected_size ? size : expected_size) / double(expected_size));
        SetUpdateStatus(update_working, text, fraction);
    }
    {
        // The slot is emptied before the child is let go: the launcher's
        // end never ends a child whose id the system gave to another.
        auto lock = LockLauncher();
        state.update_tool = ChildProcess{};
    }
    CloseChild(child);
    if (code != 0) UpdateLog("(exit " + std::to_string(code) + ")");
    return code == 0;
}

std::vector<i32> ParseVersion(const std::string& text) {
    std::vector<i32> numbers;
    size_t i = 0;
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) i = 1;
    auto digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    // Each round reads one number and goes on only past a dot with something behind it: "1.10"
    // gives 1 and 10, "2." gives 2. A text that does not start with a digit gives an empty list,
    // which ReadReleases takes as no version.
    while (digit(i)) {
        i64 value = 0;
        for (; digit(i); i++) {
            value = value * 10 + (text[i] - '0');
            // Cut back after every digit, so the next multiplication by 10 stays far inside 64
            // bits however long the run is.
            if (value > 2147483647) value = 2147483647;
        }
        numbers.push_back(i32(value));
        if (i >= text.size() || text[i] != '.' || i + 1 >= text.size()) break;
        i++;
    }
    return numbers;
}

bool VersionNewer(const std::vector<i32>& a, const std::vector<i32>& b) {
    // Numbers are compared from the left and the first difference decides: 1.10 is newer than 1.9,
    // and 1.2 equals 1.2.0, so neither of those two is newer.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        const i32 x = i < a.size() ? a[i] : 0;
        const i32 y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

void FetchReleases() {
    // An empty variable counts as not set. "off" returns before anything is touched, so an earlier
    // releases.json stays.
    const char* setting = plat::env_get("EMBR_UPDATE_URL");
    const std::string address = setting && *setting ? std::string(setting) : DefaultReleasesAddress();
    if (address == "off") return;
    const fs::path folder = UpdateFolder();
    MakeFolders(folder);
    const fs::path list = folder / "releases.json";
    // Without curl or after a failed fetch, no earlier answer is left to pass for the current one.
    Remove(list);
    const std::string curl = FindSystemTool("curl");
    if (curl.empty()) return;
    if (!RunUpdateTool({curl, "-sSfL", "--max-time", "20", "--connect-timeout", "10", "-H",
                        "Accept: application/vnd.github+json", "-o", PathToUtf8(list), address},
                       {}, 0)) {
        UpdateLog("no release list from " + address);
        return;
    }
    ReadReleases(ReadFileText(list), true);
}

bool ReadReleases(const std::string& text, bool record) {
    JsonReader reader{text};
    const JsonNode list = ReadJsonNode(reader);
    if (!reader.ok || list.kind != json_array) {
        if (record) UpdateLog("the release list could not be read");
        return false;
    }
    // Starts at the running version and rises with each release taken, so the order of the list
    // does not matter: from 1.2, a list of 1.3, 1.5, 1.4 ends at 1.5.
    std::vector<i32> best = ParseVersion(TDW_VERSION);
    bool chosen = false;
    Offer offer;
    for (const JsonNode& release : list.items) {
        if (release.kind != json_object) continue;
        const JsonNode* draft = FirstMember(release, "draft");
        if (draft && draft->kind == json_bool && draft->flag) continue;
        const std::string tag = JsonTextMember(release, "tag_name");
        const std::vector<i32> version = ParseVersion(tag);
        if (version.empty() || !VersionNewer(version, best)) continue;
        const JsonNode* assets = FirstMember(release, "assets");
        if (!assets || assets->kind != json_array) continue;
        for (const JsonNode& asset : assets->items) {
            const std::string name = JsonTextMember(asset, "name");
            const std::string download = JsonTextMember(asset, "browser_download_url");
            // The name must be longer than the suffix alone, so a bare "-linux-x64.zip" is passed
            // over.
            if (name.size() <= std::string(package_suffix).size() || !EndsWith(name, package_suffix) ||
                download.empty())
                continue;
            const std::string digest = JsonTextMember(asset, "digest");
            offer = {WithoutV(tag),
                     JsonTextMember(release, "html_url"),
                     name,
                     download,
                     digest.rfind("sha256:", 0) == 0 ? digest.substr(7) : std::string(),
                     SizeFromJson(JsonNumberMember(asset, "size"))};
            // Raised only once a fitting package was found. A newer release without one does not
            // hide an older release that has it.
            best = version;
            chosen = true;
            break;
        }
    }
    if (!chosen) {
        if (record) UpdateLog("Tidewell " TDW_VERSION " is the newest");
        return false;
    }
    // A package without a digest to check is not installed here: it is
    // offered with its page.
    const bool installable = !offer.sha256.empty() && Installable();
    if (!record) {
        if (installable) LauncherLog("launcher: Tidewell %s waits (the last look found it)\n", offer.version.c_str());
        return installable;
    }
    UpdateLog("offered: Tidewell " + offer.version + " (" + offer.name + ")" +
              (installable ? "" : ", not here: the page"));
    // The fields change under one lock, so a reader never sees the version of one release with the
    // digest of another.
    auto lock = LockLauncher();
    state.update_state = update_offered;
    state.update_version = offer.version;
    state.update_page = offer.page;
    state.update_download = offer.download;
    state.update_sha256 = offer.sha256;
    state.update_size = offer.size;
    state.update_installable = installable;
    state.update_text =
        installable ? "A " + SizeText(offer.size) + " download. Your saves, settings, mods and the native code stay."
                    : "Download it from its page.";
    state.state_changed = true;
    return true;
}

fs::path ProgramFolder() {
    return g_program_folder.empty() ? ProgramPath().parent_path() : g_program_folder;
}

bool HoldsProgram(const fs::path& folder) {
    return IsRegular(folder / "tdw") || IsRegular(folder / "tidewell");
}

void StartUpdate() {
    UpdateJob job;
    {
        // Test and change to update_working share one lock, so of two quick calls only the first
        // starts a task.
        auto lock = LockLauncher();
        if (!state.update_installable || state.update_state == update_none || state.update_state == update_working ||
            state.build_running || state.game_running)
            return;
        state.update_state = update_working;
        state.update_text = "Starting the download";
        state.update_progress = 0.0f;
        state.state_changed = true;
        job = {state.update_download, state.update_sha256, state.update_size};
    }
    if (g_status_hook) g_status_hook(update_working, "Starting the download", 0.0f);
    // A thread from a failed try is finished but still joinable, and assigning over a joinable
    // thread ends the program. The join is made without the lock, which the task takes for its
    // status.
    if (state.update_thread.joinable()) state.update_thread.join();
    state.update_thread = std::thread(RunUpdate, job);
}

void CleanUpdateLeftovers() {
    const fs::path folder = UpdateFolder();
    RemoveAll(folder / "unpacked");
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".zip") Remove(it->path());
    const fs::path program = ProgramFolder();
    // A set-aside file may still be in use by the old program as it ends, hence the repeated
    // tries. Removing an entry that is already gone is no error and counts as done.
    for (int pass = 1; pass <= cleanup_passes; pass++) {
        const std::vector<fs::path> found = Leftovers(program);
        if (found.empty()) return;
        bool all = true;
        for (const fs::path& entry : found) {
            std::error_code remove_ec;
            fs::remove(entry, remove_ec);
            if (remove_ec) all = false;
        }
        if (all) return;
        // No pause follows the last pass, so the waiting adds up to at most 39 times 500 ms, 19.5
        // seconds. What is left then stays for a later start.
        if (pass < cleanup_passes) g_update_sleep(cleanup_pause_ms);
    }
}

void StartReleaseCheck() {
    auto lock = LockLauncher();
    // A finished thread remains joinable until it is joined, so further calls do nothing even
    // after the check has ended.
    if (state.release_check_thread.joinable()) return;
    state.release_check_thread = std::thread([] {
        CleanUpdateLeftovers();
        FetchReleases();
    });
}

}  // namespace launcher

// Null brings back the real sleep, so the pointer can be called without a test.
void launcher_set_update_sleep(void (*sleep)(unsigned ms)) {
    launcher::g_update_sleep = sleep ? sleep : launcher::RealSleep;
}

void launcher_set_update_status_hook(void (*hook)(int state, const char* text, float progress)) {
    launcher::g_status_hook = hook;
}

// Null returns to the folder of the running program, which ProgramFolder uses while this path is
// empty.
void launcher_set_program_folder(const char* folder) {
    launcher::g_program_folder = folder ? launcher::PathFromUtf8(folder) : fs::path();
}
