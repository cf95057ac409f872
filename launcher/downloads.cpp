/*
 * Answers which address, hash and size belong to a download key. The values come from the build
 * settings, or in a test build from the file the environment names, which then replaces the
 * settings entirely: a key it lacks is not looked up in them.
 */
#include "launcher/downloads.h"

#include <sstream>

#include "launcher/download_settings.h"
#include "launcher/text.h"
#include "platform/system.h"

namespace launcher {

namespace {

Download Setting(const std::string& key) {
    if (key == "python") return {TDW_KIT_PYTHON_ADDRESS, TDW_KIT_PYTHON_SHA256, TDW_KIT_PYTHON_SIZE};
    if (key == "zig") return {TDW_KIT_ZIG_ADDRESS, TDW_KIT_ZIG_SHA256, TDW_KIT_ZIG_SIZE};
    if (key == "capstone") return {TDW_KIT_CAPSTONE_ADDRESS, TDW_KIT_CAPSTONE_SHA256, TDW_KIT_CAPSTONE_SIZE};
    return {};
}

#if TDW_LAUNCHER_TEST_DOWNLOADS
// The row of the key in the test's file (read at each call: tests change it).
Download FromTestFile(const std::string& file, const std::string& key) {
    std::istringstream rows(ReadFileText(PathFromUtf8(file)));
    std::string line;
    while (std::getline(rows, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name;
        Download d;
        // The first row with the key wins.
        if (!(words >> name) || name != key) continue;
        // A missing or unreadable size leaves 0, the value for unknown.
        words >> d.address >> d.sha256 >> d.size;
        return d;
    }
    return {};
}
#endif

}  // namespace

Download DownloadOf(const std::string& key) {
#if TDW_LAUNCHER_TEST_DOWNLOADS
    const char* file = plat::env_get("VXN_LAUNCHER_DOWNLOADS");
    if (file && *file) return FromTestFile(file, key);
#endif
    return Setting(key);
}

}  // namespace launcher
