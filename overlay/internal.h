// What the overlay's files share among themselves.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "platform/types.h"

struct ImFontAtlas;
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
void overlay_bridge_reset_for_test();
void overlay_events_reset_for_test();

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
// Rebuilds the controls page and posts it to the overlay.
void overlay_post_controls();
