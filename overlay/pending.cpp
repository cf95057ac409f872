// Stand-in for the settings overlay until it is built: it keeps the record,
// applies the view rules and the values the queries read, and draws nothing.
#include "base/log.h"
#include "guest/services/apt.h"
#include "overlay/overlay.h"

namespace EMBR {

Overlay& Overlay::Get() {
    static Overlay* overlay = new Overlay;
    return *overlay;
}

Settings Overlay::GetSettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_;
}

void Overlay::SetSettings(const Settings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    stored_ = settings;
    Settings s = EffectiveSettings(settings);
    embr_applied.fxaa.store(s.fxaa);
    embr_applied.smooth_packs.store(s.smooth_packs);
    embr_applied.brightness.store(s.brightness);
    embr_applied.contrast.store(s.contrast);
    embr_applied.saturation.store(s.saturation);
    embr_applied.stereo.store(s.stereo);
    embr_applied.stereo_depth.store(s.stereo_depth);
    embr_applied.stereo_swap.store(s.stereo_swap);
    embr_applied.hdr.store(s.hdr);
    embr_applied.hdr_peak.store(s.hdr_peak);
    embr_applied.hdr_paper.store(s.hdr_paper);
    u32 mask = 0;
    if (s.infinite_energy) mask |= 0x8;
    if (s.unlock_hard_mode) mask |= 0x40;
    if (s.stop_timer) mask |= 0x80;
    if (s.infinite_lives) mask |= 0x100;
    if (s.invincible) mask |= 0x200;
    if (s.max_gleams) mask |= 0x400;
    embr_cheat_mask.store(mask);
    embr_view_mirror_write(s);
}

Settings EffectiveSettings(const Settings& settings) {
    Settings s = settings;
    if (s.aspect_4_3) {
        s.widescreen = false;
        s.fill_16_10 = false;
    }
    if (embr_3ds_mode) {
        s.widescreen = false;
        s.ultrawide = false;
        s.fill_16_10 = false;
        s.aspect_4_3 = false;
        s.camera_zoom = 1.0f;
    }
    return s;
}

}  // namespace EMBR

void overlay_set_display_options(bool, int, int, int, int, bool, bool) {}

// No name box yet: the player is taken to have typed nothing and confirmed
// the offered text, so that the game goes on.
void overlay_prompt_name(const char* initial_text, int) {
    apt_swkbd_finish(initial_text, 1);
}

// No menu yet: nothing is queued, nothing shown or drawn, and the game run
// is never the launcher's window.
void overlay_pump() {}

int overlay_visible() {
    return 0;
}

int overlay_launcher_mode() {
    return 0;
}

void overlay_set_touch_rect(const f32*) {}

void overlay_render_vulkan(VkCommandBuffer_T*, int, int) {}
namespace {
// Kept for the DISPLAY page that will show them.
std::atomic<i32> hdr_info_state{0};
std::atomic<f32> hdr_info_peak{1000.0f}, hdr_info_white{200.0f};
}  // namespace

void overlay_set_hdr_info(i32 state, f32 peak, f32 sdr_white) {
    hdr_info_state.store(state);
    hdr_info_peak.store(peak);
    hdr_info_white.store(sdr_white);
}

// No menu yet: it takes no event and captures nothing.
int overlay_handle_event(const union SDL_Event*, f32, f32) {
    return 0;
}

int overlay_capturing_binding() {
    return 0;
}

int overlay_wants_text_input() {
    return 0;
}

// Asking for the menu says once that there is none yet.
void overlay_toggle() {
    static bool said = false;
    if (said) return;
    said = true;
    log_printf("overlay: the settings menu is not built yet\n");
}

void overlay_set_fullscreen(int) {}

// Nothing to draw yet, on OpenGL or anywhere.
void overlay_init_opengl() {}

void overlay_render_opengl(int, int) {}

void overlay_shutdown() {}
