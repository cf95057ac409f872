// Recording fakes for the bridge's calls into the rest of the program, and a
// settings.ini of the test's own: each call that changes something is kept
// as one line ("video_set_vsync off", "native_request_exit 75",
// "launcher_action 34 /games/a.cci"), so that a test asserts which calls an
// action led to, in order. The queries answer from the fields below.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "content/mods.h"
#include "overlay/host.h"

namespace fakes {

struct Display {
    std::string name;
    int width = 0, height = 0;
};

struct World {
    std::vector<std::string> calls;
    // Queries.
    bool directsound_switch = false;  // taken once by the next pass
    bool fi_on = false;
    u32 fi_pictures = 0, game_frames = 0;
    int stereo = 0;
    std::vector<Display> displays = {{"Display", 0, 0}};
    std::vector<ModEntry> mods, packs;
    std::string mods_dir = "/mods/game/", packs_dir = "/mods/textures/", dump_dir;
    std::map<std::string, std::string> summaries;  // a row's summary by its name ("" when none)
    std::string fingerprint, active_fingerprint;
    u32 dumped = 0;
    i32 curl = 0;
    i32 pack_state = 0, pack_kind = 0;
    f32 pack_progress = -1.0f;
    std::string pack_text;
    i32 randomizer_counter = 0;
    bool seeds_changed = false;
    int rumble_level = 3;  // as the setters left them
    bool heartbeat = false;
    // How often the pump asked.
    int refresh_game_menu = 0, pack_polls = 0, seed_lists = 0;
};
extern World world;

// The game-mod list as a thread other than the installing one asks for it
// (the rescan thread): while held, it takes its copy of world.mods and then
// waits for the release, so that a rescan stops in its middle with the list
// of that moment. How many such calls began, and waits (up to a generous
// bound) until that many have: false when they never did.
void hold_rescans();
void release_rescans();
int rescans_begun();
// The priority step (0 normal) of the thread of the last such call.
int rescan_priority();
bool wait_rescans_begun(int count);

// A fresh world and the record of fakes in force.
void install();
// The record of the system's idle calls back in force.
void uninstall();
// The calls recorded so far, taken (the list starts over).
std::vector<std::string> take_calls();

// A settings.ini of the test's own in a fresh folder under the system's
// temporary folder, made the settings path; removed with the folder.
class SettingsFile {
public:
    explicit SettingsFile(const std::string& text);
    ~SettingsFile();
    const std::filesystem::path& path() const { return file; }
    std::string text() const;
    void write(const std::string& text) const;

private:
    std::filesystem::path dir, file;
};

}  // namespace fakes
