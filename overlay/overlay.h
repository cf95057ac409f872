// The settings overlay: the live copy of the enhancement settings and the
// values applied from it, which the rest of the system reads.
#pragma once
#include <atomic>
#include <mutex>

#include "base/settings.h"
#include "platform/types.h"

namespace EMBR {

class Overlay {
public:
    // The process-wide overlay, made on first use.
    static Overlay& Get();
    // A copy of the stored record (as handed in, without the view rules).
    Settings GetSettings();
    // Stores the record and applies it.
    void SetSettings(const Settings& settings);

private:
    std::mutex mutex_;
    Settings stored_ = settings_defaults();
};

// The record in force: the record with the view rules applied.
Settings EffectiveSettings(const Settings& settings);

}  // namespace EMBR

// Opens the name box over the game with the offered text and its limit
// (1 to 63 letters) and returns at once; when the player closes it, the
// action pump hands the text (UTF-8) and OK or Cancel to apt_swkbd_finish
// on the main thread.
void overlay_prompt_name(const char* initial_text, int max_letters);

// Stores the game run's display options for the overlay.
void overlay_set_display_options(bool fullscreen, int resolution, int vsync, int volume, int aniso, bool fsr,
                                 bool power_saving);

// The presenter's pass: the overlay's per-frame actions, whether its menu
// is shown, whether this process draws the launcher's window, where the
// touch screen is drawn (null or all zero: nowhere) and the overlay's
// drawing into the presenter's command buffer for a target of w x h.
struct VkCommandBuffer_T;
void overlay_pump();
int overlay_visible();
int overlay_launcher_mode();
void overlay_set_touch_rect(const f32* rect);
void overlay_render_vulkan(VkCommandBuffer_T* cb, int w, int h);
// The display's HDR facts for the DISPLAY page: state 0 none (OpenGL), 1 off
// on this display, 2 possible; peak and SDR white in nits.
void overlay_set_hdr_info(i32 state, f32 peak, f32 sdr_white);

// What the presenter's event stage asks of the overlay besides the above:
// its event hook (the scale factors map window to drawable coordinates; 1
// when it took the event), whether a binding is being captured, whether a
// text field has the keyboard; showing or hiding the menu (showing releases
// all held input first); the window's fullscreen state for its display page.
int overlay_handle_event(const union SDL_Event* event, f32 scale_x, f32 scale_y);
int overlay_capturing_binding();
int overlay_wants_text_input();
void overlay_toggle();
void overlay_set_fullscreen(int on);

// The overlay's OpenGL drawing on the OpenGL presenter: started with the
// presenter's context current, drawn into the bound default framebuffer
// for a drawable of width x height; overlay_shutdown takes its drawing
// down.
void overlay_init_opengl();
void overlay_render_opengl(int width, int height);
void overlay_shutdown();
