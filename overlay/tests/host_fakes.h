// Recording fakes for the bridge's calls into the rest of the program, and a
// settings.ini of the test's own: each call that changes something is kept
// as one line ("video_set_vsync off", "native_request_exit 75",
// "launcher_action 34 /games/a.cci"), so that a test asserts which calls an
// action led to, in order. The queries answer from the fields below.
#pragma once
#include <filesystem>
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
    i32 pack_state = 0, pack_kind = 0;
    f32 pack_progress = -1.0f;
    std::string pack_text;
    i32 randomizer_counter = 0;
    bool seeds_changed = false;
    // How often the pump asked.
    int refresh_game_menu = 0, pack_polls = 0, seed_lists = 0;
};
extern World world;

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
