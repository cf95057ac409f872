// What the overlay's files share among themselves.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay.h"
#include "platform/types.h"

struct ImFontAtlas;
struct IniFile;
struct ImFont;

// Steady-clock seconds and calendar seconds (the tests' own when set).
f64 overlay_steady_seconds();
i64 overlay_calendar_seconds();

// The font files tried in order (the tests' list when set).
const std::vector<std::string>& overlay_font_files();
// Adds the first file of the list that is a font at size and again at
// twice the size (that one returned); Dear ImGui's own font at size when
// none is, returning null.
ImFont* overlay_add_fonts(ImFontAtlas* atlas, const std::vector<std::string>& files, float size);

// The per-process states the test reset starts over.
void overlay_frame_reset_for_test();
void overlay_colours_reset_for_test();
void overlay_menu_reset_for_test();
void overlay_launcher_game_reset_for_test();
void overlay_bridge_reset_for_test();
void overlay_events_reset_for_test();
void overlay_pump_reset_for_test();
void overlay_hud_reset_for_test();

// The bridge's capture state (main thread): the control whose binding is
// being captured and the combination being captured (-1 none), whether a
// pad button may end the binding capture, and when each gives up.
extern i32 capture_action;
extern bool capture_pad_ready;
extern f64 capture_action_deadline;
extern i32 capture_combo;
extern f64 capture_combo_deadline;

// The bridge's native settings records: what the overlay was last given and
// what the run started with (main thread).
EMBR::NativeSettings& overlay_live_native();
EMBR::NativeSettings& overlay_start_native();
// The touch rectangle as stored: left, top, right, bottom.
void overlay_touch_rect(i32 out[4]);
// The Vulkan backend's start record for the presenter's objects (the
// queue mutex null: the bridge's own).
EMBR::OverlayVulkanInit overlay_vulkan_record(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
                                              u32 queue_family, VkQueue queue, i32 color_format, u32 image_count,
                                              VkRenderPass render_pass, std::mutex* queue_mutex);
// The controls: settings.ini's native_controls section read into the input
// module and written from it, and the controls page rebuilt and posted.
void overlay_load_controls();
void overlay_save_controls();
void overlay_post_controls();
// The mods picture: built (on any thread); rebuilt on this thread and
// posted, the scan generation moved on first so that no rescan begun earlier
// overwrites it; the generation now.
void overlay_build_mods_snapshot(EMBR::ModsSnapshot& out);
void overlay_post_mods_snapshot();
i32 overlay_mods_scan_generation();
// The rescan thread's state, made at the first use and never freed; the
// thread stopped and joined (when it was ever started); for the tests, also
// everything started over.
struct ModsScanState {
    std::mutex mutex;  // guards every field below
    std::condition_variable wake;
    std::thread thread;  // empty until the first request
    bool request = false;
    bool stop = false;
    bool result_ready = false;
    i32 request_generation = 0;
    i32 result_generation = 0;
    EMBR::ModsSnapshot result;
    f64 next_request = 0;  // steady-clock seconds
};
ModsScanState& mods_scan_state();
void overlay_mods_scan_stop();
void overlay_mods_scan_reset_for_test();
namespace EMBR {
// The mods rescan's two steps of each pump pass: a finished rescan handed
// over, a new one asked for while the MODS or TEXTURES tab is open.
void PollModsScan();
}  // namespace EMBR

// The display and audio settings (settings.ini section native): an
// anisotropic filtering value cut down to 1, 2, 4, 8 or 16; a whole number
// of the file (the fallback for a missing key or one that is no finite
// number within 32 bits); the texture-pack size (1, 2 or 4) and the graphics
// API (0 automatic, 1 Vulkan, 2 OpenGL) as stored; a changed record carried
// out (in the game switched live, and what the player changed stored); the
// display list rebuilt into the live record (true when it changed).
i32 overlay_aniso_level(f64 value);
i32 overlay_ini_int(const IniFile& ini, const char* section, const char* key, i32 fallback);
i32 overlay_read_texture_detail(const IniFile& ini);
i32 overlay_read_renderer(const IniFile& ini);
void overlay_apply_native_settings(const EMBR::NativeSettings& record);
bool overlay_refresh_displays();
