// The settings overlay: the live copy of the enhancement settings and the
// values applied from it, which the rest of the system reads.
#pragma once
#include <atomic>
#include <mutex>

#include "core/base/settings.h"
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
