// The build's tool runs, its log and its status.
#include <cstdio>
#include <string>

#include "launcher/build.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr u32 watch_ms = 250;
constexpr u64 mib = 1 << 20;

void RealSleep(unsigned ms) {
    plat::sleep_ms(ms);
}

// The wait between two looks at a running download. It is a pointer so that tests can replace it;
// RunTool's watch loop is its one user here.
void (*g_watch_sleep)(unsigned ms) = RealSleep;

fs::path BuildLogFile() {
    return UserPath("embr/recomp-build.log");
}

// For the log only: arguments are joined without quotes, while StartChild gets the list itself.
std::string Joined(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& a : arguments) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

// 0 while the file does not exist yet, as before a download's first bytes.
u64 SizeOf(const fs::path& file) {
    std::error_code ec;
    const u64 size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

void BuildLog(const std::string& text) {
    // Opened for appending and closed on every call, so the text is in the file before a tool that
    // writes to the same log starts.
    std::FILE* f = std::fopen(BuildLogFile().c_str(), "ab");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string BuildFailed(const std::string& sentence) {
    BuildLog("\n=== failed: " + sentence + "\n");
    return sentence;
}

fs::path KitFolder() {
    return UserPath("embr/recomp-kit");
}

void SetBuildStatus(const std::string& text, f32 fraction) {
    auto lock = LockLauncher();
    state.native_text = text;
    state.native_progress = fraction;
    state.state_changed = true;
}

void LogToolLine(const LineCallback& on_line, const std::string& line) {
    if (!StartsWith(line, "@progress")) BuildLog(line + "\n");
    if (on_line) on_line(line);
}

void ReadRecompilerLine(const std::string& line, std::string* error) {
    // "@step 2 5 Reading" fills all three fields and shows "Step 2 of 5: Reading". A line without
    // text fills two and is ignored. The width 511 leaves room for the closing zero.
    int a = 0, b = 0;
    char text[512] = {};
    if (std::sscanf(line.c_str(), "@step %d %d %511[^\n]", &a, &b, text) == 3) {
        SetBuildStatus("Step " + std::to_string(a) + " of " + std::to_string(b) + ": " + text, -1.0f);
        return;
    }
    // "@progress 30 120" shows 30 of 120 files and a bar at 0.25. A total of 0 changes nothing,
    // which also avoids the division by zero.
    if (std::sscanf(line.c_str(), "@progress %d %d", &a, &b) == 2) {
        if (b > 0)
            SetBuildStatus("Step 4 of 5: Compiling, " + std::to_string(a) + " of " + std::to_string(b) + " files",
                           f32(double(a) / double(b)));
        return;
    }
    if (StartsWith(line, "@error ")) *error = line.substr(7);
}

bool RunTool(const std::vector<std::string>& arguments, const LineCallback& on_line, const fs::path& watch_file,
             u64 expected_size, const std::string& label) {
    BuildLog("\n> " + Joined(arguments) + "\n");
    // The empty watch_file chooses the mode: output through a pipe, or straight into the build log
    // while the file's size is watched.
    const bool piped = watch_file.empty();
    ChildProcess child;
    if (!StartChild(arguments, KitFolder(), piped, piped ? fs::path() : BuildLogFile(), &child)) {
        BuildLog("could not start\n");
        return false;
    }
    {
        // From here CancelBuild can end the tool through its copy in state.
        auto lock = LockLauncher();
        state.build_child = child;
    }
    int code = -1;
    if (piped) {
        // The output is read to its end before the wait: a tool blocked on a full pipe would never
        // exit.
        ReadChildLines(child, [&on_line](const std::string& line) { LogToolLine(on_line, line); });
        if (plat::process_wait(&child.process, &code) != plat::ChildState::Ended) code = -1;
    } else {
        for (;;) {
            const plat::ChildState look = plat::process_poll(&child.process, &code);
            if (look != plat::ChildState::Running) {
                // A child that neither runs nor ended normally gets -1, so it cannot pass for
                // success.
                if (look != plat::ChildState::Ended) code = -1;
                break;
            }
            g_watch_sleep(watch_ms);
            const u64 size = SizeOf(watch_file);
            // With a known size, 5 MiB of 20 gives "5 of 20 MB" and 0.25. With 0 there is nothing
            // to divide by, so only the amount is shown, without a bar.
            if (expected_size > 0)
                SetBuildStatus("Downloading " + label + ": " + std::to_string(size / mib) + " of " +
                                   std::to_string(expected_size / mib) + " MB",
                               f32(double(size) / double(expected_size)));
            else
                SetBuildStatus("Downloading " + label + ": " + std::to_string(size / mib) + " MB", -1.0f);
        }
    }
    {
        // The slot is emptied before the child is let go: a cancel never
        // ends a child whose id the system may have given to another.
        auto lock = LockLauncher();
        state.build_child = ChildProcess{};
    }
    CloseChild(child);
    BuildLog("(exit " + std::to_string(code) + ")\n");
    return code == 0;
}

}  // namespace launcher

void launcher_set_tool_watch_sleep(void (*sleep)(unsigned ms)) {
    // A null pointer puts the real sleep back.
    launcher::g_watch_sleep = sleep ? sleep : launcher::RealSleep;
}
