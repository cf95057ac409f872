// The native-code build task: StartBuild, the build thread and Build with the
// kit, the start image of a compressed game file and the recompiler's run.
#include "launcher/build.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "base/build_info.h"
#include "guest/gamefile/dump.h"
#include "launcher/download_settings.h"
#include "launcher/downloads.h"
#include "launcher/json.h"
#include "launcher/pending.h"
#include "launcher/sha256.h"
#include "launcher/state.h"
#include "launcher/switches.h"
#include "launcher/text.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// The kit's version: a kit.json of another version is set up again.
constexpr const char* kit_version = "2";

// One download of the kit: label is the name shown to the player and used in failure sentences,
// local_file the name it is saved under in the kit's downloads folder.
struct KitRow {
    const char* label;
    const char* key;  // the download's setting
    const char* local_file;
};
// SetUpKit goes through these rows in order. It compares the key "python" to know which one to
// unpack, and names zig.zip and capstone.whl again for the set-up command, so a changed key or
// file name must change there too.
constexpr KitRow kit_rows[] = {
    {"Python 3.12", "python", "python.zip"},
    {"Zig 0.15.2", "zig", "zig.zip"},
    {"capstone 5.0.9", "capstone", "capstone.whl"},
};

constexpr size_t image_piece = 1 << 20;
// Upper bound of the start image, 256 MiB: a header that asks for more is treated as damage
// instead of filling the disk.
constexpr u64 image_size_limit = u64(256) << 20;
constexpr u64 media_unit = 512;
constexpr u64 image_minimum = 2560;

// Returned as it is, not through BuildFailed, so a cancel leaves no failure line in the build log.
// BuildThread takes it as a result that is not empty.
const char* const canceled = "Canceled.";

// Reads the flag under the launcher's lock, because CancelBuild sets it while the build thread
// runs. Build and SetUpKit ask between their steps; StartBuild clears it for the next build.
bool Canceled() {
    auto lock = LockLauncher();
    return state.build_canceled;
}

// The error_code form does not throw for a path that cannot be looked at: a missing file and a
// failed look both count as no.
bool IsFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A file that is not there, or cannot be removed, is passed over.
void RemoveFile(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The first root of the scripts that holds tools/embr/recomp/build_module.py:
// the script's path, empty when none does.
fs::path FindScript() {
    // The order is the precedence: a folder named in EMBR_RECOMP_SCRIPTS wins over the ones beside
    // the program, and an empty variable counts as unset.
    std::vector<fs::path> roots;
    const char* env = plat::env_get("EMBR_RECOMP_SCRIPTS");
    if (env && *env) roots.push_back(PathFromUtf8(env));
    const fs::path program = ProgramPath().parent_path();
    roots.push_back(program / "recomp");
    roots.push_back(program / ".." / "share" / "tidewell" / "recomp");
    roots.push_back(program / ".." / "Resources" / "recomp");
    roots.push_back(program / "..");
    for (const fs::path& root : roots) {
        const fs::path script = root / "tools" / "embr" / "recomp" / "build_module.py";
        if (!IsFile(script)) continue;
        // Resolves the ".." of the later roots. When that fails the path is used as it was found,
        // since IsFile has already accepted it.
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(script, ec);
        return ec ? script : canonical;
    }
    return {};
}

// Little-endian read, byte by byte, so neither the alignment of p nor the machine's byte order
// matters: 78 56 34 12 gives 0x12345678.
u32 Le32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// Writes the compressed game file's first bytes, up to the end of its
// content's ExeFS, as plain bytes to image: "" or the failure's sentence.
std::string WriteStartImage(GameFile* file, const fs::path& image) {
    SetBuildStatus("Reading the compressed game file", -1.0f);
    const char* const unreadable = "The compressed game file cannot be read.";
    u8 header[512];
    if (dump_read(file, 0, header, sizeof header) != 0) return unreadable;
    u64 content = 0;
    // With an NCSD header the content starts further in: the value at 0x120 counts units of 512
    // bytes, so 0x20 gives byte 16384. The header there then replaces the first one in the buffer.
    // Without NCSD, content stays 0 and the first header itself must be the NCCH one.
    if (std::equal(header + 0x100, header + 0x104, "NCSD")) {
        content = u64(Le32(header + 0x120)) * media_unit;
        if (dump_read(file, content, header, sizeof header) != 0) return unreadable;
    }
    if (!std::equal(header + 0x100, header + 0x104, "NCCH")) return "The compressed file is not a 3DS game.";
    // Offset plus size of the ExeFS, widened to u64 before the sum and the product so that neither
    // can wrap. Offset 20 and size 100 end at 120 * 512 = 61440 bytes; with content at 16384 the
    // image is 77824 bytes long. An end below 2560 is raised to that minimum.
    const u64 exefs_end = (u64(Le32(header + 0x1A0)) + u64(Le32(header + 0x1A4))) * media_unit;
    const u64 length = content + std::max(image_minimum, exefs_end);
    // The length comes from the file's own header, so it must fit both the game file's size and
    // the limit before anything is written. The returns up to here happen before the image is
    // opened and have nothing to close.
    if (std::min(dump_size(file), image_size_limit) < length) return "The compressed game file is damaged.";
    std::FILE* out = std::fopen(image.c_str(), "wb");
    const std::string unwritable = "Could not write " + PathToUtf8(image) + ".";
    if (!out) return unwritable;
    const std::unique_ptr<u8[]> piece(new u8[image_piece]);
    std::string result;
    // Copies in pieces of 1 MiB, the last one shorter: 2.5 MiB goes as 1, 1 and 0.5. The first
    // failure fills result, which ends the loop.
    for (u64 at = 0; at < length && result.empty();) {
        const size_t n = size_t(std::min<u64>(image_piece, length - at));
        if (dump_read(file, at, piece.get(), n) != 0)
            result = unreadable;
        else if (std::fwrite(piece.get(), 1, n, out) != n)
            result = unwritable;
        at += n;
    }
    // fclose writes out what is still buffered, so a full disk may show only here. It stands first
    // in the condition so that it runs after a failed copy too, whose sentence is then kept.
    if (std::fclose(out) != 0 && result.empty()) result = unwritable;
    return result;
}

// The number of parallel jobs for the recompiler: the processor's thread count, or 1 when the
// library answers 0. EMBR_BUILD_JOBS replaces it when it starts with a number from 1 to 1048576;
// "abc" reads as 0 and is ignored like a negative one.
int Jobs() {
    int jobs = int(std::thread::hardware_concurrency());
    if (jobs <= 0) jobs = 1;
    const char* env = plat::env_get("EMBR_BUILD_JOBS");
    if (env && *env) {
        const long n = std::strtol(env, nullptr, 10);
        if (n > 0 && n <= 1 << 20) jobs = int(n);
    }
    return jobs;
}

// The entries files of the game file's release in user/embr, by name.
std::vector<fs::path> EntriesFiles() {
    const char* prefix = dump_region == 1   ? "recomp-jit-entries-europe"
                         : dump_region == 2 ? "recomp-jit-entries-japan"
                                            : "recomp-jit-entries-core";
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing or unreadable folder sets ec and gives an empty list. An error midway ends the
    // loop with the files found so far.
    for (fs::directory_iterator it(UserPath("embr"), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = PathToUtf8(it->path().filename());
        if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0)
            files.push_back(it->path());
    }
    // The listing's own order differs between systems: the recompiler gets
    // them in one order everywhere.
    std::sort(files.begin(), files.end());
    return files;
}

// Unpacks python.zip into the kit's python folder: "" or the sentence.
std::string UnpackPython(const fs::path& kit, const fs::path& zip) {
    const fs::path python = kit / "python";
    std::error_code ec;
    // The old folder goes first so that no file of an earlier Python mixes with the new ones. A
    // failure here is only logged, and the unpacking is tried all the same.
    fs::remove_all(python, ec);
    if (ec)
        BuildLog("python: the old folder could not be removed: " + ec.message() +
                 " (is a python from it still running?)\n");
    fs::create_directories(python, ec);
    const std::string tar = FindSystemTool("tar");
    if (tar.empty()) return "Unpacking needs tar, which this system does not have.";
    SetBuildStatus("Unpacking Python", -1.0f);
    // The archive is a zip, which bsdtar reads but not every tar does; a failed run leads to the
    // PowerShell attempt below where PowerShell is found.
    const bool unpacked = RunTool({tar, "-xf", PathToUtf8(zip), "-C", PathToUtf8(python)}, nullptr, {}, 0, "");
    const std::string powershell = FindSystemTool("WindowsPowerShell\\v1.0\\powershell");
    if (unpacked) return {};
    if (!powershell.empty() && !Canceled()) {
        SetBuildStatus("Unpacking Python (again, with PowerShell)", -1.0f);
        // With 'Stop' an error in Expand-Archive ends the command, so it reaches RunTool as an
        // exit code other than 0. -Force lets it write over what tar may have unpacked before it
        // failed.
        const std::string command =
            "$ProgressPreference = 'SilentlyContinue'; $ErrorActionPreference = 'Stop'; Expand-Archive "
            "-LiteralPath " +
            PowerShellQuote(PathToUtf8(zip)) + " -DestinationPath " + PowerShellQuote(PathToUtf8(python)) + " -Force";
        if (RunTool({powershell, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", command},
                    nullptr, {}, 0, ""))
            return {};
    }
    return "Python could not be unpacked.";
}

// Downloads, checks and unpacks the kit, then has the scripts set it up:
// "" with *python the kit's Python, or the sentence.
std::string SetUpKit(const fs::path& kit, const fs::path& script, fs::path* python) {
    const fs::path downloads = kit / "downloads";
    std::error_code ec;
    fs::create_directories(downloads, ec);
    // Drops the path that Build read from an old record. The "python" row below sets the new one,
    // which the set-up command after the loop needs.
    python->clear();
    for (const KitRow& row : kit_rows) {
        const Download download = DownloadOf(row.key);
        const fs::path file = downloads / row.local_file;
        const std::string label = row.label;
        // A file left by an earlier attempt is kept when its digest matches, so a set-up that
        // failed later does not download it again.
        if (!(IsFile(file) && Sha256File(file) == download.sha256)) {
            const std::string curl = FindSystemTool("curl");
            if (curl.empty()) return BuildFailed("Downloading needs curl, which this system does not have.");
            // RunTool shows this file's size as the progress, and a leftover would be counted as
            // downloaded already.
            RemoveFile(file);
            SetBuildStatus("Downloading " + label, download.size ? 0.0f : -1.0f);
            // -f turns an HTTP error into a failed exit code instead of a saved error page, and -L
            // follows redirects. Giving file as the watched file makes RunTool show its growth.
            const bool fetched = RunTool(
                {curl, "-sSfL", "--retry", "2", "--connect-timeout", "30", "-o", PathToUtf8(file), download.address},
                nullptr, file, download.size, label);
            if (!fetched) {
                // A cancel ends curl, which looks like a failed download, so the flag is asked
                // before the connection is blamed.
                if (Canceled()) return canceled;
                return BuildFailed("The " + label + " download failed. Check the internet connection.");
            }
            const std::string digest = Sha256File(file);
            // A file with the wrong digest is deleted and never reaches the unpacking; the
            // sentence shows the first 16 characters of the digest it had.
            if (digest != download.sha256) {
                RemoveFile(file);
                return BuildFailed("The " + label + " download is not the expected file (SHA-256 " +
                                   digest.substr(0, 16) + "...).");
            }
        }
        if (Canceled()) return canceled;
        if (std::string(row.key) == "python") {
            const std::string unpacked = UnpackPython(kit, file);
            if (!unpacked.empty()) return BuildFailed(unpacked);
            *python = kit / "python" / "python";
        }
    }
    SetBuildStatus("Unpacking the build tools", -1.0f);
    // Runs on the Python just unpacked. -I keeps the user's own Python variables and packages out,
    // and -B writes no bytecode files beside the scripts.
    if (!RunTool({PathToUtf8(*python), "-I", "-B", PathToUtf8(script), "--setup-kit", PathToUtf8(kit), "--zig-archive",
                  PathToUtf8(downloads / "zig.zip"), "--wheel", PathToUtf8(downloads / "capstone.whl")},
                 nullptr, {}, 0, ""))
        return BuildFailed("The build tools could not be unpacked.");
    // Written only after the set-up succeeded, because Build takes this record, with a look at the
    // files, as the sign that the kit is ready.
    WriteFileText(kit / "kit.json", std::string("{\n \"kit\": ") + kit_version + ",\n \"python\": \"" +
                                        JsonEscapeSimple(PathToUtf8(*python)) + "\"\n}\n");
    // The archives are of no more use once unpacked. Every failure above returns earlier and
    // leaves the checked ones for the next attempt.
    fs::remove_all(downloads, ec);
    return {};
}

// The time as "<m> min <s> s".
std::string Duration(f64 seconds) {
    // Fractions are cut off and a negative time counts as 0: 125.9 gives "2 min 5 s".
    const u64 whole = seconds > 0 ? u64(seconds) : 0;
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
}

// Body of the build thread: runs Build without holding the lock, then turns its sentence into the
// launcher's state. The path is a copy of its own, so a game chosen meanwhile does not change this
// build.
void BuildThread(std::string game_path, bool android) {
    const f64 start = plat::monotonic_seconds();
    const std::string result = Build(game_path, android);
    const std::string took = Duration(plat::monotonic_seconds() - start);
    {
        // build_running and the result change under one lock, so no reader sees a finished build
        // that still has its old text.
        auto lock = LockLauncher();
        state.build_running = false;
        state.native_progress = -1.0f;
        // An Android build says nothing about this machine's native code: the state that
        // StartBuild saved comes back, and the outcome goes into android_text.
        if (android) {
            state.native_state = state.native_state_saved;
            state.native_text.clear();
            state.android_text =
                result.empty()
                    ? "Built in " + took +
                          ": copy the folder user/embr/recomp-android into the Android app's user/embr folder (over "
                          "USB: Android/data/" TDW_ANDROID_PACKAGE
                          "/files/user/embr), with your game file in its user folder."
                    : "The Android build failed: " + result;
        } else if (result.empty()) {
            state.native_state = native_ready;
            state.native_text = "Built in " + took + ".";
        } else {
            state.native_state = native_failed;
            state.native_text = result;
        }
        state.state_changed = true;
    }
    // Runs after the lock is released. A failed build for this machine skips it, keeping
    // native_failed and its sentence as set above.
    if (result.empty() || android) CheckNativeCode();
}

}  // namespace

void StartBuild(bool android) {
    std::string game_path;
    {
        // The checks and build_running = true share one lock, so two calls cannot both pass. The
        // cancel flag is cleared here too, or an earlier cancel would stop the new build at once.
        auto lock = LockLauncher();
        if (state.build_running || state.game_path.empty() || !state.game_message.empty() ||
            state.update_state == update_working)
            return;
        state.build_running = true;
        state.build_canceled = false;
        state.native_state_saved = state.native_state;
        state.native_state = native_building;
        state.native_text = android ? "Starting the Android build" : "Starting";
        state.native_progress = -1.0f;
        state.state_changed = true;
        game_path = state.game_path;
    }
    // Only this thread starts builds, and the last one has ended: its
    // thread is joined outside the lock.
    if (state.build_thread.joinable()) state.build_thread.join();
    // Assigning to a std::thread that is still joinable ends the program, hence the join before
    // it.
    state.build_thread = std::thread(BuildThread, game_path, android);
}

void CancelBuild() {
    auto lock = LockLauncher();
    if (!state.build_running) return;
    // The flag is set before the tool is ended, so when RunTool returns its failure the build
    // thread already finds the cancel. Between two tools the flag alone stops the build, at its
    // next check.
    state.build_canceled = true;
    EndChild(state.build_child);
}

std::string Build(const std::string& game_path, bool android) {
    // Looked for before the kit, so an installation without the scripts fails before anything is
    // downloaded.
    const fs::path script = FindScript();
    if (script.empty()) return BuildFailed("The recompiler is missing from this installation (the recomp folder).");
    const fs::path kit = KitFolder();
    std::error_code ec;
    fs::create_directories(kit, ec);
    BuildLog("\n=== Tidewell " TDW_VERSION ": the native code from " + game_path + "\n");

    const std::string record = ReadFileText(kit / "kit.json");
    fs::path python = PathFromUtf8(FindJsonText(record, "python"));
    // The record alone is not enough: its version must match and Python, Zig and capstone must
    // still be on the disk, so a kit with a deleted part is set up again.
    const bool ready = !python.empty() && IsFile(python) && FindJsonText(record, "kit") == kit_version &&
                       IsFile(kit / "zig" / "zig") && IsFolder(kit / "site" / "capstone");
    if (!ready) {
        const std::string failed = SetUpKit(kit, script, &python);
        // SetUpKit has already logged its failure through BuildFailed; doing it here would log it
        // twice.
        if (!failed.empty()) return failed;
    }

    if (Canceled()) return canceled;
    SetBuildStatus("Starting the recompiler", -1.0f);
    const fs::path image = UserPath("embr/recomp-image-start.cci");
    // The recompiler gets the game file itself, or the plain start image when the file is
    // compressed. An image left by an earlier run is removed first.
    std::string dump = game_path;
    RemoveFile(image);
    // A file that dump_open does not open is no failure here: its path goes to the recompiler
    // unchanged.
    if (GameFile* file = dump_open(game_path.c_str())) {
        std::string failed;
        if (dump_is_compressed(file)) {
            failed = WriteStartImage(file, image);
            dump = PathToUtf8(image);
        }
        dump_close(file);
        if (!failed.empty()) return BuildFailed(failed);
    }

    std::vector<std::string> arguments = {PathToUtf8(python),
                                          "-I",
                                          "-B",
                                          PathToUtf8(script),
                                          "--dump",
                                          dump,
                                          "--user",
                                          PathToUtf8(state.user_folder),
                                          "--kit",
                                          PathToUtf8(kit),
                                          "--jobs",
                                          std::to_string(Jobs()),
                                          "--port-version",
                                          TDW_VERSION};
    if (android) arguments.insert(arguments.end(), {"--target", "android-arm64"});
    // Each entries file gets an --extra of its own, in the sorted order.
    for (const fs::path& entries : EntriesFiles()) arguments.insert(arguments.end(), {"--extra", PathToUtf8(entries)});
    std::string error;
    // error is filled only by an "@error " line; when the recompiler fails without one, the
    // general sentence that points to the log is used.
    const bool built = RunTool(
        arguments, [&error](const std::string& line) { ReadRecompilerLine(line, &error); }, {}, 0, "");
    RemoveFile(image);
    // Asked before built, so a tool ended by a cancel is not reported as a failure, and a cancel
    // in the last moment still counts.
    if (Canceled()) return canceled;
    if (built) {
        BuildLog("\n=== done\n");
        return {};
    }
    return BuildFailed(error.empty() ? "The recompiler stopped with an error: see user/embr/recomp-build.log." : error);
}

}  // namespace launcher
