// The host hooks: the plain functions through which the presenters, the
// frame, the video output, the APT service and the launcher reach the
// process-wide overlay, with the bridge's own statics (launcher mode, the
// host mutex, the touch rectangle, the capture state and the native
// settings records the hooks keep facts in).
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

#include "overlay/imgui_bridge.h"
#include "overlay/internal.h"
#include "overlay/overlay.h"
#include "video/input/state.h"
#include "video/vk/vk.h"

i32 capture_action = -1;
bool capture_pad_ready = false;
f64 capture_action_deadline = 0;
i32 capture_combo = -1;
f64 capture_combo_deadline = 0;

namespace {

// Written once by the launcher before anything reads it.
bool launcher_mode = false;
// Handed to the Vulkan backend when the presenter names no queue mutex of
// its own.
std::mutex host_mutex;
std::atomic<i32> touch_left{0}, touch_right{0}, touch_top{0}, touch_bottom{0};
// What the overlay was last given, and what the run started with.
EMBR::NativeSettings live_record, start_record;

void post_live() {
    EMBR::Overlay::Get().SetNativeSettings(live_record);
}

void set_active_renderer(i32 renderer) {
    live_record.active_renderer = renderer;
    start_record.active_renderer = renderer;
    post_live();
}

constexpr f32 axis_dead_zone = 0.2f;

}  // namespace

EMBR::NativeSettings& overlay_live_native() {
    return live_record;
}

EMBR::NativeSettings& overlay_start_native() {
    return start_record;
}

void overlay_touch_rect(i32 out[4]) {
    out[0] = touch_left.load();
    out[1] = touch_top.load();
    out[2] = touch_right.load();
    out[3] = touch_bottom.load();
}

void overlay_bridge_reset_for_test() {
    launcher_mode = false;
    for (auto* edge : {&touch_left, &touch_right, &touch_top, &touch_bottom}) edge->store(0);
    live_record = start_record = EMBR::NativeSettings{};
    capture_action = -1;
    capture_pad_ready = false;
    capture_action_deadline = 0;
    capture_combo = -1;
    capture_combo_deadline = 0;
}

EMBR::OverlayVulkanInit overlay_vulkan_record(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device,
                                              u32 queue_family, VkQueue queue, i32 color_format, u32 image_count,
                                              VkRenderPass render_pass, std::mutex* queue_mutex) {
    EMBR::OverlayVulkanInit r{};
    r.api_version = render_pass ? VK_MAKE_API_VERSION(0, 1, 1, 0) : VK_MAKE_API_VERSION(0, 1, 3, 0);
    r.instance = instance;
    r.physical_device = physical_device;
    r.device = device;
    r.queue_family = queue_family;
    r.queue = queue;
    r.render_pass = render_pass;
    r.image_count = image_count;
    r.get_instance_proc_addr = vkfn::vkGetInstanceProcAddr;
    r.queue_mutex = queue_mutex ? queue_mutex : &host_mutex;
    r.color_format = VkFormat(color_format);
    return r;
}

void overlay_set_launcher_mode(int flag) {
    launcher_mode = flag != 0;
}

int overlay_launcher_mode() {
    return launcher_mode ? 1 : 0;
}

void overlay_init_opengl() {
    EMBR::Overlay::Get().InitOpenGL();
    set_active_renderer(2);
}

void overlay_render_opengl(int width, int height) {
    EMBR::Overlay::Get().RenderOpenGL(width, height);
}

void overlay_init_vulkan(VkInstance instance, VkPhysicalDevice physical_device, VkDevice device, u32 queue_family,
                         VkQueue queue, i32 color_format, u32 image_count, VkRenderPass render_pass,
                         std::mutex* queue_mutex) {
    EMBR::Overlay::Get().InitVulkan(overlay_vulkan_record(instance, physical_device, device, queue_family, queue,
                                                          color_format, image_count, render_pass, queue_mutex));
    set_active_renderer(1);
}

void overlay_render_vulkan(VkCommandBuffer cb, int w, int h) {
    EMBR::Overlay::Get().RenderVulkan(cb, w, h);
}

int overlay_visible() {
    return EMBR::Overlay::Get().visible.load() ? 1 : 0;
}

int overlay_wants_text_input() {
    EMBR::Overlay& o = EMBR::Overlay::Get();
    return o.visible.load() && o.wants_text_input.load() ? 1 : 0;
}

int overlay_capturing_binding() {
    return capture_action >= 0 || capture_combo >= 0 ? 1 : 0;
}

void overlay_toggle() {
    EMBR::Overlay& o = EMBR::Overlay::Get();
    const bool shown = o.visible.load();
    if (!shown) {
        // Nothing the player held for the game stays pressed under the menu.
        input_release_all();
        overlay_post_controls();
    }
    o.SetVisible(!shown);
}

void overlay_prompt_name(const char* initial_text, int max_letters) {
    EMBR::Overlay::Get().OpenNamePrompt(initial_text ? initial_text : "", max_letters);
}

void overlay_set_hdr_info(i32 state, f32 peak, f32 sdr_white) {
    for (EMBR::NativeSettings* r : {&live_record, &start_record}) {
        r->hdr = state;
        r->hdr_peak_nits = peak;
        r->hdr_white_nits = sdr_white;
    }
    post_live();
}

void overlay_set_fullscreen(int on) {
    live_record.fullscreen = on != 0;
    post_live();
}

void overlay_set_touch_rect(const f32* rect) {
    if (!rect) {
        for (auto* edge : {&touch_left, &touch_right, &touch_top, &touch_bottom}) edge->exchange(0);
        return;
    }
    touch_left.exchange(i32(std::trunc(rect[0])));
    touch_top.exchange(i32(std::trunc(rect[1])));
    touch_right.exchange(i32(std::trunc(rect[0] + rect[2])));
    touch_bottom.exchange(i32(std::trunc(rect[1] + rect[3])));
}

void overlay_gamepad_axis(i32 negative_key, i32 positive_key, f32 value) {
    EMBR::Overlay& o = EMBR::Overlay::Get();
    // Both keys on every call: a stick back in the dead zone lets both go.
    if (value < -axis_dead_zone)
        o.PushAnalogKey(negative_key, true, -value);
    else
        o.PushAnalogKey(negative_key, false, 0.0f);
    const bool positive = value > axis_dead_zone;
    o.PushAnalogKey(positive_key, positive, positive ? value : 0.0f);
}

void overlay_shutdown() {
    // The mods rescan thread, once there is one, stops before the backend.
    overlay_mods_scan_stop();
    EMBR::Overlay::Get().Shutdown();
}
