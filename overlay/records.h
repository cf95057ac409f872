// The records the host posts into the settings overlay, each copied whole:
// the display and audio settings, the controls page, the mods snapshot and
// the randomizer page. Their start values are those of a record made
// without the host's builder.
#pragma once
#include <string>
#include <vector>

#include "overlay/randomizer_options.h"
#include "platform/types.h"

namespace EMBR {

struct DisplayEntry {
    std::string name;   // the value stored in NativeSettings::display
    std::string label;  // what the display list shows
};

// The game run's display and audio settings (settings.ini section native).
struct NativeSettings {
    bool fullscreen = false;
    std::string display;  // empty: the main display
    std::vector<DisplayEntry> displays;
    i32 resolution = 9;  // 0 automatic, 1..10
    bool vsync = true;
    i32 volume = 100;  // percent
    i32 aniso = 1;     // 1, 2, 4, 8 or 16
    bool fsr = true;   // else linear
    bool power_saving = false;
    bool bottom_display = false;
    i32 texture_detail = 1;  // 1 full, 2 half, 4 quarter
    i32 texture_detail_at_start = 1;
    i32 renderer = 0;  // 0 automatic, 1 Vulkan, 2 OpenGL
    i32 renderer_at_start = 0;
    i32 active_renderer = 0;  // 0 none yet, 1 Vulkan, 2 OpenGL
    i32 hdr = 0;              // 0 not available, 1 the display's HDR is off, 2 possible
    f32 hdr_peak_nits = 1000.0f;
    f32 hdr_white_nits = 200.0f;
};

// One line of the CONTROLS page: 0 to 18 a control, 99 to 101 the fixed
// rows, 200 quick save, 201 quick load.
struct ControlRow {
    i32 id = 0;
    std::string label;
    std::string binding;
};

// The CONTROLS page with every text already written out.
struct ControlsSnapshot {
    std::vector<ControlRow> rows;
    i32 capture = -1;  // the row whose capture runs, -1 none
    bool controller_connected = false;
    bool right_stick_dpad = false;
    i32 face_actions[4] = {-1, -1, -1, -1};  // the control of each face button (bottom, right, left, top)
    i32 trigger_press = 50;                  // percent
    i32 stick_deadzone = 5;                  // percent
    i32 rumble_level = 3;                    // 0 to 3
    bool heartbeat = false;
    std::string quick_save_combo_text, quick_load_combo_text;
    f64 combo_deadline = 0;  // steady-clock seconds
};

// The game mods, texture packs and the HD pack's download.
struct ModsSnapshot {
    struct Entry {
        std::string name;
        std::string summary;
        bool enabled = false;
    };
    std::vector<Entry> mods;  // the first has the highest priority
    std::string mods_folder;
    std::vector<Entry> packs;
    std::string packs_folder;
    bool preload_textures = false;
    bool dump_textures = false;
    bool restart_needed = false;
    u32 dumped_count = 0;
    std::string dump_folder;
    i32 curl_state = 0;  // 1 found, 2 missing, 0 not looked up yet
    i32 hd_pack_kind = 0;
    i32 hd_pack_state = 0;
    f32 hd_pack_progress = -1.0f;
    std::string hd_pack_text;
};

struct RandomizerSeed {
    std::string folder;
    std::string name;
};

// The RANDOMIZER section as the host posts it.
struct RandomizerPage {
    i32 mode = 0;  // 0 hidden, 1 the launcher's section, 2 a game started from a seed
    std::vector<i32> values = RandomizerDefaults();
    i32 task_state = 0;  // 1 while the generator runs
    f32 progress = -1.0f;
    std::string status;
    std::vector<RandomizerSeed> seeds;
    std::string current;  // the seed's folder, empty for the normal game
};

}  // namespace EMBR
