// The native-code check and the direct starter's extraction.
#include "launcher/native_code.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "build_constants.h"
#include "guest/gamefile/dump.h"
#include "launcher/json.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"
#include "platform/files.h"

// The embedded starter lies between these two symbols: the first marks its first byte, the second
// the byte just past its last, so their distance is its size.
extern "C" const unsigned char tdw_direct_starter_begin[];
extern "C" const unsigned char tdw_direct_starter_end[];

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr const char* starter_name = "tdw-direct";

// Held for a whole extraction, so that two checks never write the starter
// at the same time; taken before launcher_mutex, never while it is held.
std::mutex& ExtractionLock() {
    // A function-local static is built on first use, so the lock also exists for a caller that
    // runs during static initialization.
    static std::mutex lock;
    return lock;
}

fs::path g_starter_folder;  // a test's folder in place of the program's

fs::path StarterFolder() {
    if (!g_starter_folder.empty()) return g_starter_folder;
    return ProgramPath().parent_path();
}

// The link itself is looked at, not what it points to, so a dangling link still counts as
// something in the way.
bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Puts the embedded program at the target only when the bytes there differ, then records its name
// in the state. The new file is completed under ".new" first and reaches the target by rename, so
// a failed write never leaves half a starter under the real name. Each failure returns before the
// state is touched.
void ExtractDirectStarter() {
    std::lock_guard<std::mutex> hold(ExtractionLock());
    const std::string_view program = DirectStarterProgram();
    // With nothing embedded there is nothing to write, and no starter name is announced.
    if (program.empty()) return;
    const fs::path target = StarterFolder() / starter_name;
    const std::string target_text = PathToUtf8(target);
    std::error_code ec;
    // Only a regular file is read: a folder or a pipe in the way is not
    // the starter, and reading a pipe would wait.
    const bool is_file = fs::is_regular_file(fs::symlink_status(target, ec));
    if (!is_file || ReadFileText(target) != program) {
        const fs::path fresh = PathFromUtf8(target_text + ".new");
        if (!WriteFileText(fresh, std::string(program))) {
            plat::remove_file(PathToUtf8(fresh));
            LauncherLog("launcher: could not write %s\n", target_text.c_str());
            return;
        }
        // Replaces the mode with rwxr-xr-x, since a file written as plain text need not be
        // executable.
        fs::permissions(fresh, fs::perms(0755), fs::perm_options::replace, ec);
        fs::path aside;
        // Whatever holds the name, even a folder, is moved away rather than overwritten. If that
        // move fails, the empty "aside" tells the rollback below that there is nothing to bring
        // back.
        if (Exists(target)) {
            aside = SetAsideName(target);
            fs::rename(target, aside, ec);
            if (ec) aside.clear();
        }
        fs::rename(fresh, target, ec);
        if (ec) {
            // The reason is copied before the cleanup, and the rollback gets an error code of its
            // own, so the log names the rename that failed.
            const std::string why = ec.message();
            plat::remove_file(PathToUtf8(fresh));
            std::error_code back;
            if (!aside.empty()) fs::rename(aside, target, back);
            LauncherLog("launcher: could not write %s (%s)\n", target_text.c_str(), why.c_str());
            return;
        }
        LauncherLog("launcher: wrote %s\n", target_text.c_str());
    }
    // Reached also when the starter was already up to date, so the state learns its name without a
    // write.
    auto lock = LockLauncher();
    state.direct_starter_name = starter_name;
    state.state_changed = true;
}

// A title id in hexadecimal ("0x" allowed); 0 when it is not one.
u64 TitleOf(const std::string& text) {
    // Empty text gives 0, while text that is not wholly a number, or overflows 64 bits, gives the
    // value with all bits set. "0x1F" and "1F" both give 31; "1G" stops at the G and counts as
    // unreadable.
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    if (errno != 0 || end == text.c_str() || *end != '\0') return ~u64(0);
    return value;
}

}  // namespace

// The view points into the program's own image: it stays valid for the whole run, but no zero byte
// ends it, so its size must be used.
std::string_view DirectStarterProgram() {
    return std::string_view(reinterpret_cast<const char*>(tdw_direct_starter_begin),
                            size_t(tdw_direct_starter_end - tdw_direct_starter_begin));
}

fs::path SetAsideName(const fs::path& path) {
    const std::string base = PathToUtf8(path) + ".updating-old";
    for (u64 n = 1;; n++) {
        const fs::path candidate = PathFromUtf8(n == 1 ? base : base + std::to_string(n));
        std::error_code ec;
        // A folder with contents survives this removal, so the loop goes on to the next number.
        // For "tdw-direct" the names tried are "tdw-direct.updating-old", then
        // "tdw-direct.updating-old2".
        fs::remove(candidate, ec);
        const fs::file_status status = fs::symlink_status(candidate, ec);
        // A candidate whose status can't be read is returned too; otherwise an unreadable folder
        // would keep the loop running forever.
        if (ec || !fs::exists(status)) return candidate;
    }
}

void CheckNativeCode() {
    const fs::path module = UserPath("embr/recomp/embr_aot.dll");
    std::error_code ec;
    if (!fs::is_regular_file(module, ec)) {
        auto lock = LockLauncher();
        // While a build runs the state belongs to it, so each path below makes this same test
        // under the lock before it writes.
        if (state.build_running) return;
        if (state.native_state != native_failed) {
            state.native_state = native_none;
            state.native_text.clear();
        }
        state.state_changed = true;
        return;
    }
    const std::string json = ReadFileText(UserPath("embr/recomp/module.json"));
    const std::string digest = FindJsonText(json, "runtime_sha256");
    const std::string built = FindJsonText(json, "built");
    const std::string program_id = FindJsonText(json, "program_id");
    // The digest is judged before the release: a module built for another runtime gets that
    // verdict whatever game it came from.
    const bool other_version = digest != TDW_RECOMP_DIGEST;
    std::string sentence;
    if (!built.empty()) sentence = "Built " + built + (other_version ? " for another version of tidewell." : ".");
    // A module.json without a program id counts as release 0, the USA one.
    const int module_release = program_id.empty() ? 0 : dump_region_of_title(TitleOf(program_id));
    const int game_release = dump_region;
    i32 verdict = native_other_version;
    if (!other_version) {
        if (module_release == game_release) {
            // Must run before the lock below is taken, because the extraction takes its own lock
            // first and then the launcher's.
            if (!StartedByHarborlane()) ExtractDirectStarter();
            auto lock = LockLauncher();
            if (state.build_running) return;
            state.native_state = native_ready;
            state.native_text = sentence;
            state.state_changed = true;
            return;
        }
        sentence = std::string("Built from the ") + dump_region_name(module_release) +
                   " release; your game file is the " + dump_region_name(game_release) + " one.";
        verdict = native_other_release;
    }
    auto lock = LockLauncher();
    if (state.build_running) return;
    // An earlier failure keeps its state and sentence here; only the ready path above replaces it.
    if (state.native_state != native_failed) {
        state.native_state = verdict;
        state.native_text = sentence;
    }
    state.state_changed = true;
}

}  // namespace launcher

// Null brings back the folder of the program itself.
void launcher_set_starter_folder(const char* folder) {
    launcher::g_starter_folder = folder ? launcher::PathFromUtf8(folder) : fs::path();
}
