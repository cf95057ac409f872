#include "launcher/home.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "base/build_info.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

const char* NonEmptyEnv(const char* name) {
    const char* value = plat::env_get(name);
    return value && *value ? value : nullptr;
}

fs::path ChooseHome() {
    if (const char* home = NonEmptyEnv("EMBR_NATIVE_HOME")) return PathFromUtf8(home);
    if (const char* home = NonEmptyEnv("HARBORLANE_DATA")) return PathFromUtf8(home);
    const fs::path program = ProgramPath().parent_path();
    if (FolderIsWritable(program / "user")) return program;
    // Windows' LOCALAPPDATA: here the XDG data folder.
    const std::string data = plat::app_data_folder();
    if (!data.empty()) return PathFromUtf8(data) / "tidewell";
    return program;
}

// Standard error onto the file, emptied; where it was when the file cannot
// be made.
void LogTo(const fs::path& file) {
    int fd = plat::fd_create_truncate(PathToUtf8(file));
    if (fd < 0) return;
    std::fflush(stderr);
    plat::fd_dup2(fd, plat::fd_stderr);
    plat::fd_close(fd);
}

}  // namespace

bool FolderIsWritable(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string test = PathToUtf8(folder / ".tidewell-write-test");
    std::FILE* f = nullptr;
    if (plat::file_open_regular_write(test, &f) != plat::OpenResult::Opened) return false;
    std::fclose(f);
    plat::remove_file(test);
    return true;
}

void SetUpHome(bool with_log) {
    // A relative home is taken from where the program started: once it is
    // the working folder, the same relative text would name a folder inside
    // it.
    std::error_code ec;
    state.home_folder = ChooseHome();
    if (fs::path absolute = fs::absolute(state.home_folder, ec); !ec) state.home_folder = absolute;
    fs::create_directories(state.home_folder / "user" / "embr", ec);
    plat::set_working_folder(PathToUtf8(state.home_folder));
    state.user_folder = state.home_folder / "user";
    state.settings_file = state.user_folder / "embr" / "settings.ini";
    if (with_log) LogTo(state.user_folder / "launcher.log");
    // Every launcher line reaches the file at once.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    LauncherLog("launcher: Tidewell %s, user folder %s\n", TDW_VERSION, PathToUtf8(state.user_folder).c_str());
    // The build kit's Python writes line by line in UTF-8, leaves no bytecode
    // beside the recompiler's scripts and ignores any Python of the player's.
    plat::env_set("PYTHONUNBUFFERED", "1");
    plat::env_set("PYTHONUTF8", "1");
    plat::env_set("PYTHONDONTWRITEBYTECODE", "1");
    plat::env_unset("PYTHONHOME");
    plat::env_unset("PYTHONPATH");
}

fs::path SaveDataFolder() {
    const char* dir = plat::env_get("VXN_SAVE_DIR");
    fs::path folder = dir && *dir ? PathFromUtf8(dir) : fs::path("user/native-save");
    folder /= "savedata";
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    return ec ? folder : absolute;
}

}  // namespace launcher
