// Stand-ins for the overlay's host hooks until the bridge is built: the game
// run's name box answers at once, the menu is never shown and nothing is
// drawn through the presenters' hooks.
#include <atomic>

#include "base/log.h"
#include "guest/services/apt.h"
#include "overlay/overlay.h"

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

void overlay_render_vulkan(VkCommandBuffer, int, int) {}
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
