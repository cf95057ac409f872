/*
 * Gives a launcher test its own folder, its own environment and fakes in place of the launcher's
 * outside calls. LauncherTest::SetUp resets the launcher, installs the record from fake_calls and
 * points state's paths into a folder from test_folder. From then on the fakes write into the one
 * global world, which the test reads and steers through its hooks. TearDown resets again and
 * removes the folder, and the variables changed through env go back when the fixture itself is
 * destroyed.
 */
#include "support.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "platform/files.h"
#include "platform/system.h"

// The random part is drawn once per process, so test programs running side by side are kept apart.
// A second call with the same name empties and returns the same folder.
fs::path test_folder(const std::string& name) {
    static const std::string run = std::to_string(std::random_device{}());
    fs::path p = fs::temp_directory_path() / ("tdw-launcher-" + run + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// A file that is missing or cannot be opened reads as an empty string, so callers may poll for one
// that does not exist yet.
std::string read_file(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const fs::path& file, const std::string& text) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    // The unnamed stream closes at the end of the statement, so the text is in the file when this
    // returns. Old content is replaced.
    std::ofstream(file, std::ios::binary) << text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty set instead of an exception. An error on
    // the way ends the walk with the names found so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) names.insert(fs::relative(it->path(), folder).generic_string());
    return names;
}

std::string sh_quote(const std::string& s) {
    std::string q = "'";
    // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
    // opens them again: a'b becomes 'a'\''b'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

EnvScope::~EnvScope() {
    // Newest first, so that the oldest value wins: for X=1 set to 2 and then 3, kept_ holds 1 and
    // 2, and undoing writes 2, then 1.
    for (auto k = kept_.rbegin(); k != kept_.rend(); ++k) {
        if (k->had)
            plat::env_set(k->name.c_str(), k->value.c_str());
        else
            plat::env_unset(k->name.c_str());
    }
}

void EnvScope::keep(const char* name) {
    const char* v = plat::env_get(name);
    // had tells an unset variable from an empty one. The value is copied before the caller changes
    // the variable.
    kept_.push_back({name, v != nullptr, v ? v : ""});
}

void EnvScope::set(const char* name, const std::string& value) {
    keep(name);
    plat::env_set(name, value.c_str());
}

void EnvScope::unset(const char* name) {
    keep(name);
    plat::env_unset(name);
}

StderrCapture::StderrCapture(const fs::path& file) : file_(file) {
    // Text still buffered belongs to the old target and must leave before the descriptor is
    // switched.
    std::fflush(stderr);
    saved_ = plat::fd_dup(plat::fd_stderr);
    int fd = plat::fd_create_truncate(file.string());
    plat::fd_dup2(fd, plat::fd_stderr);
    plat::fd_close(fd);
}

StderrCapture::~StderrCapture() {
    // The flush comes first, or the last captured text would go to the restored standard error.
    std::fflush(stderr);
    plat::fd_dup2(saved_, plat::fd_stderr);
    plat::fd_close(saved_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    return read_file(file_);
}

FakeWorld world;

LauncherCalls fake_calls() {
    // This also clears the hooks and puts frame_false_at back to 10, so a test changes them after
    // this call.
    world = FakeWorld{};
    LauncherCalls c = launcher_calls_idle();
    c.overlay_post = [](const EMBR::LauncherSnapshot& s) {
        world.posts++;
        world.last = s;
    };
    c.overlay_set_launcher_mode = [](bool on) {
        world.calls.push_back(std::string("launcher_mode ") + (on ? "1" : "0"));
    };
    c.overlay_set_display_options = [](bool fullscreen, int resolution, int vsync, int volume, int aniso, bool fsr,
                                       bool power_saving) {
        char text[128];
        std::snprintf(text, sizeof text, "display_options %d %d %d %d %d %d %d", fullscreen, resolution, vsync, volume,
                      aniso, fsr, power_saving);
        world.calls.push_back(text);
    };
    c.overlay_load_native_settings = [] { world.calls.push_back("load_native_settings"); };
    c.video_set_option = [](const char* key, const char* value) {
        world.calls.push_back(std::string("video_set_option ") + key + " " + value);
        return 0;
    };
    c.video_init = [](int scale) {
        world.calls.push_back("video_init " + std::to_string(scale));
        return world.video_init_result;
    };
    c.video_no_driver_message = [](const char* details) {
        world.calls.push_back(std::string("no_driver_message ") + (details ? details : "(none)"));
    };
    c.video_show_window = [](bool show) { world.calls.push_back(std::string("show_window ") + (show ? "1" : "0")); };
    c.video_frame = [] {
        // Frames count from 1. The hook runs before the comparison, so it can still lower
        // frame_false_at and end the loop on this very frame; by default frames 1 to 9 answer true
        // and frame 10 false.
        const int n = ++world.frames;
        if (world.on_frame) world.on_frame(n);
        return n < world.frame_false_at;
    };
    c.video_shutdown = [] { world.calls.push_back("video_shutdown"); };
    c.pump_events = [] { world.pumps++; };
    c.embr_saves_start = [](const char* user, bool no_input) {
        world.calls.push_back(std::string("saves_start ") + user + (no_input ? " 1" : " 0"));
    };
    c.cairn_get_status = [](cairn_status* status) { *status = world.status; };
    c.cairn_wait_check = [] { world.calls.push_back("cairn_wait_check"); };
    c.cairn_recheck = [] { world.calls.push_back("cairn_recheck"); };
    c.cairn_keep_local = [] { world.calls.push_back("cairn_keep_local"); };
    c.cairn_use_server = [] { world.calls.push_back("cairn_use_server"); };
    c.cairn_retry = [] { world.calls.push_back("cairn_retry"); };
    c.cairn_write_begin = [] { world.calls.push_back("cairn_write_begin"); };
    c.cairn_write_end = [] { world.calls.push_back("cairn_write_end"); };
    c.embr_discord_start = [](int launcher) { world.calls.push_back("discord_start " + std::to_string(launcher)); };
    c.embr_discord_hold = [](int hold) { world.calls.push_back("discord_hold " + std::to_string(hold)); };
    c.embr_discord_stop = [] { world.calls.push_back("discord_stop"); };
    c.mods_set_paths = [](const char* user, const char* settings, const char* program) {
        world.calls.push_back(std::string("mods_set_paths ") + user + " " + settings + " " + program);
    };
    c.sleep_ms = [](u32 ms) {
        world.sleeps.push_back(ms);
        if (world.on_sleep) world.on_sleep(ms);
    };
    return c;
}

void LauncherTest::SetUp() {
    launcher_reset_for_test();
    launcher_set_calls(fake_calls());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = test_folder(std::string(info->test_suite_name()) + "-" + info->name());
    user = dir / "user";
    fs::create_directories(user / "embr");
    launcher::state.home_folder = dir;
    launcher::state.user_folder = user;
    launcher::state.settings_file = user / "embr" / "settings.ini";
    // A ready module's check writes the direct starter: into the test's
    // folder, never beside the test program.
    launcher_set_starter_folder((dir / "program").c_str());
    env.unset("HARBORLANE");
    env.unset("VXN_SAVE_DIR");
    env.unset("EMBR_STARTED_BY");
    // The window's start checks for releases: never at the code host.
    env.set("EMBR_UPDATE_URL", "off");
}

void LauncherTest::TearDown() {
    launcher_reset_for_test();
    launcher_set_starter_folder(nullptr);
    fs::remove_all(dir);
}
