/*
 * Builds a table of host calls that work on one global world: actions append a line to its call
 * list, some also changing its fields, and queries answer from those fields. install() starts a
 * fresh world and puts the table in force, the test sets fields and drives the overlay, and
 * take_calls() hands over the lines. A gate with its own mutex lets a test stop a rescan running
 * on another thread and look at it from outside. SettingsFile separately gives a test a settings
 * file on disk and loads it.
 */
#include "overlay/tests/host_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/settings.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace fakes {

World world;

namespace {

// The thread that last called install(); the fakes compare against it to tell the test's own calls
// from the rescan thread's.
std::thread::id main_thread;
// Where the test and the rescan thread meet; its fields are read and written under the mutex. The
// one condition variable signals both a rise of begun and the end of held, hence notify_all. The
// priority means something only once begun is above 0.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int begun = 0;
    int priority = 0;
} gate;

void note(const std::string& line) {
    world.calls.push_back(line);
}

std::string on_off(bool on) {
    return on ? "on" : "off";
}

// Null for an unknown name: the setters then still note the call but change nothing. The pointer
// leads into the list, so adding or removing entries may invalidate it.
ModEntry* find(std::vector<ModEntry>& list, const std::string& name) {
    for (ModEntry& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

void move(std::vector<ModEntry>& list, const std::string& name, int offset) {
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].name != name) continue;
        // Signed, so that moving the first entry by -1 gives -1 and is turned down, where a size_t
        // would wrap round.
        const long j = long(i) + offset;
        // A swap, not a shift: moving A by 2 in A, B, C gives C, B, A. For a step of 1 or -1 the
        // two are the same. A target beyond either end leaves the list alone.
        if (j >= 0 && j < long(list.size())) std::swap(list[i], list[size_t(j)]);
        return;
    }
}

// The lambdas capture nothing and go through the global world, so a field a test changes shows in
// the very next call.
OverlayHostCalls record() {
    OverlayHostCalls c{};
    // Notes the call and writes no file, so SettingsFile::text() does not change through this
    // fake.
    c.settings_save = [] {
        note("settings_save");
        return 0;
    };
    c.native_request_exit = [](int code) { note("native_request_exit " + std::to_string(code)); };
    c.native_set_fps = [](int rate) { note("native_set_fps " + std::to_string(rate)); };
    c.native_set_power_saving = [](int on) { note("native_set_power_saving " + on_off(on != 0)); };
    c.apt_swkbd_finish = [](const char* text, int ok) {
        // A null pointer is spelled out, because a std::string must not be built from one.
        note("apt_swkbd_finish " + std::string(text ? text : "(null)") + (ok ? " confirmed" : " cancelled"));
    };
    c.dsp_audio_set_volume = [](float volume) {
        char text[32];
        // Fixed at two decimals so that a test can compare the line as text: 0.5 is noted as
        // "0.50".
        std::snprintf(text, sizeof text, "%.2f", double(volume));
        note(std::string("dsp_audio_set_volume ") + text);
    };
    c.dsp_audio_set_directsound = [](bool on) { note("dsp_audio_set_directsound " + on_off(on)); };
    c.dsp_audio_take_directsound_switch = [] {
        const bool was = world.directsound_switch;
        world.directsound_switch = false;
        return was;
    };
    c.fi_enabled = [] { return world.fi_on; };
    c.fi_picture_count = [] { return world.fi_pictures; };
    c.gsp_game_frame_count = [] { return world.game_frames; };
    c.video_stereo_mode = [] { return world.stereo; };
    c.video_set_fullscreen = [](bool on) { note("video_set_fullscreen " + on_off(on)); };
    c.video_set_display = [](const char* name) { note("video_set_display " + std::string(name)); };
    c.video_set_resolution = [](int scale) {
        note("video_set_resolution " + std::to_string(scale));
        return 0;
    };
    c.video_set_vsync = [](bool on) { note("video_set_vsync " + on_off(on)); };
    c.video_set_aniso = [](int level) { note("video_set_aniso " + std::to_string(level)); };
    c.video_set_option = [](const char* key, const char* value) {
        note("video_set_option " + std::string(key) + " " + value);
        return 0;
    };
    c.video_display_count = [] { return int(world.displays.size()); };
    c.video_display_name = [](int n, char* out, size_t size, int* width, int* height) {
        // An index out of range, negative included, answers as a display with an empty name and
        // size 0 x 0.
        const Display d = n >= 0 && size_t(n) < world.displays.size() ? world.displays[size_t(n)] : Display{};
        *width = d.width;
        *height = d.height;
        // snprintf returns the length of the whole name, so a result of size or more tells the
        // caller that it was cut.
        return std::snprintf(out, size, "%s", d.name.c_str());
    };
    c.state_save = [] { note("state_save"); };
    c.state_load = [] { note("state_load"); };
    c.mods_list_game_mods = [] {
        // The installing thread must not wait at the gate: it is the one to call
        // release_rescans(), so a held gate would block it for good.
        if (std::this_thread::get_id() == main_thread) return world.mods;
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Taken before the wait, so that mods changed while the rescan is held are missing from
        // its result, as in a scan overtaken by a change.
        const std::vector<ModEntry> copy = world.mods;
        gate.priority = plat::thread_priority_step();
        // Counted and announced before the wait, so that wait_rescans_begun() can return while
        // this call is still held.
        gate.begun++;
        gate.changed.notify_all();
        // Returns at once when nothing is held. While it waits the mutex is free, which lets the
        // test read the gate and release it.
        gate.changed.wait(lock, [] { return !gate.held; });
        return copy;
    };
    c.mods_list_texture_packs = [] { return world.packs; };
    c.mods_set_mod_enabled = [](const std::string& name, bool on) {
        note("mods_set_mod_enabled " + name + " " + on_off(on));
        if (ModEntry* e = find(world.mods, name)) e->enabled = on;
    };
    c.mods_set_pack_enabled = [](const std::string& name, bool on) {
        note("mods_set_pack_enabled " + name + " " + on_off(on));
        if (ModEntry* e = find(world.packs, name)) e->enabled = on;
    };
    c.mods_move_mod = [](const std::string& name, int offset) {
        note("mods_move_mod " + name + " " + std::to_string(offset));
        move(world.mods, name, offset);
    };
    c.mods_move_pack = [](const std::string& name, int offset) {
        note("mods_move_pack " + name + " " + std::to_string(offset));
        move(world.packs, name, offset);
    };
    c.mods_game_dir = [] { return world.mods_dir; };
    c.mods_textures_dir = [] { return world.packs_dir; };
    c.mods_dump_dir = [] { return world.dump_dir; };
    c.mods_open_folder = [](const std::string& folder) { note("mods_open_folder " + folder); };
    c.mods_mod_summary = [](const ModEntry& e) {
        // Looked up with find, as operator[] would add an empty entry for each name asked about.
        const auto it = world.summaries.find(e.name);
        return it == world.summaries.end() ? std::string() : it->second;
    };
    // The same lookup serves both, so a mod and a pack of one name share a summary.
    c.mods_pack_summary = c.mods_mod_summary;
    c.mods_fingerprint = [] { return world.fingerprint; };
    c.mods_active_fingerprint = [] { return world.active_fingerprint; };
    c.texpack_dumped_count = [] { return world.dumped; };
    c.texpack_set_preload = [](bool on) { note("texpack_set_preload " + on_off(on)); };
    c.texpack_set_dumping = [](bool on) { note("texpack_set_dumping " + on_off(on)); };
    c.launcher_action = [](int kind, const char* text) {
        // Null and empty text stay apart: kind 34 gives "launcher_action 34 (none)" for null and
        // "launcher_action 34 " with a trailing space for "".
        note("launcher_action " + std::to_string(kind) + (text ? " " + std::string(text) : std::string(" (none)")));
    };
    c.launcher_refresh_game_menu = [] { world.refresh_game_menu++; };
    c.launcher_pack_status = [](char* text, size_t size, f32* progress) {
        // Polls from other threads are left out of the count, which is a plain int without a lock.
        if (std::this_thread::get_id() == main_thread) world.pack_polls++;
        std::snprintf(text, size, "%s", world.pack_text.c_str());
        *progress = world.pack_progress;
        return world.pack_state;
    };
    c.launcher_hd_pack_kind = [] { return world.pack_kind; };
    c.start_pack_download = [](i32 which) { note("start_pack_download " + std::to_string(which)); };
    c.launcher_curl_state = [] { return world.curl; };
    c.launcher_randomizer_state = [] { return world.randomizer_counter; };
    c.list_randomizer_seeds = [](EMBR::RandomizerPage& page) {
        world.seed_lists++;
        page.mode = 1;
        // The counter goes into the seed's text, so a test can tell which listing filled the page:
        // at 2 it is "seed-2".
        page.seeds = {{"seed-" + std::to_string(world.randomizer_counter), "Seed"}};
        return world.seeds_changed;
    };
    c.save_randomizer_options = [](const std::string& text) { note("save_randomizer_options " + text); };
    c.start_randomizer = [](const std::string& seed) { note("start_randomizer " + seed); };
    c.launcher_randomizer_cancel = [] { note("launcher_randomizer_cancel"); };
    c.choose_game_to_play = [](const std::string& seed) { note("choose_game_to_play " + seed); };
    c.launcher_open_randomizer_page = [] { note("launcher_open_randomizer_page"); };
    c.embr_rumble_set_level = [](int level) {
        // The stored level is kept within 0 to 3 while the note shows what was asked: 5 is noted
        // as 5 and read back as 3.
        world.rumble_level = level < 0 ? 0 : level > 3 ? 3 : level;
        note("embr_rumble_set_level " + std::to_string(level));
    };
    c.embr_rumble_set_heartbeat = [](bool on) {
        world.heartbeat = on;
        note("embr_rumble_set_heartbeat " + on_off(on));
    };
    c.embr_rumble_level = [] { return world.rumble_level; };
    c.embr_rumble_heartbeat = [] { return world.heartbeat; };
    return c;
}

}  // namespace

void hold_rescans() {
    std::lock_guard<std::mutex> lock(gate.mutex);
    // Stops calls that reach the gate from now on; one already past it goes on. The wait there has
    // no time limit, so every hold needs its release.
    gate.held = true;
}

void release_rescans() {
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.held = false;
    }
    // Notified after the lock is let go, so that a woken rescan can take the mutex straight away.
    gate.changed.notify_all();
}

int rescans_begun() {
    std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.begun;
}

int rescan_priority() {
    std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.priority;
}

bool wait_rescans_begun(int count) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    // True at once when enough calls have begun since install(). More than count also passes, and
    // false comes only after 60 seconds.
    return gate.changed.wait_for(lock, std::chrono::seconds(60), [count] { return gate.begun >= count; });
}

void install() {
    world = World{};
    main_thread = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.held = false;
        gate.begun = 0;
    }
    // Put in force last, so that a call already finds the new world, thread id and gate.
    overlay_set_host_calls(record());
}

void uninstall() {
    // The idle calls go in first, so that the fakes are out of use when the world is emptied.
    overlay_set_host_calls(overlay_host_calls_idle());
    world = World{};
}

std::vector<std::string> take_calls() {
    std::vector<std::string> out;
    out.swap(world.calls);
    return out;
}

SettingsFile::SettingsFile(const std::string& text) {
    // Null outside a running test, so a SettingsFile has to be made inside one.
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "-" + t->name();
    // Parameterised tests have slashes in their names, which would make nested folders: suite
    // "Modes/Hud" and test "Draws/0" become "Modes-Hud-Draws-0".
    for (char& c : name)
        if (c == '/') c = '-';
    // The process id keeps test programs running side by side apart. Within one test the path is
    // the same each time, so a second SettingsFile would empty the first one's folder.
    dir = std::filesystem::temp_directory_path() /
          ("tdw-overlay-settings-" + std::to_string(plat::process_id()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    file = dir / "settings.ini";
    write(text);
    // The settings path is the file the settings were loaded from.
    testing::internal::CaptureStderr();
    settings_load(file.c_str());
    testing::internal::GetCapturedStderr();
}

SettingsFile::~SettingsFile() {
    std::error_code ignored;
    // The error_code form reports a failed removal instead of throwing, which in a destructor
    // would end the program.
    std::filesystem::remove_all(dir, ignored);
}

std::string SettingsFile::text() const {
    // Binary, so that line ends come back as they are on disk. A file that cannot be opened gives
    // an empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void SettingsFile::write(const std::string& text) const {
    // The stream is a temporary, closed at the end of the statement, so the whole text is on file
    // before anyone reads it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace fakes
