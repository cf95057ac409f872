// The calls that the GPU emulation's lower parts make into the parts above
// them, registered once at start-up: frame interpolation, the command
// processor's view and the draw front end reach the GSP, the renderer front
// and the draw front end only through these records.
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/view/pica_view.h"

namespace {

u32 game_frame() {
    return gsp_frame_stats.frames.load(std::memory_order_relaxed);
}

}  // namespace

void gsp_register_calls() {
    fi_set_gpu_calls({game_frame, pica_own_draws_active, pica_hud_drawn, pica_touch_viewport});
    pica_view_set_gpu_calls({pica_draw_flush, pica_draw_flush_over, pica_hw_select, [] { pica_hw_end_list(); },
                             [] { return gsp_host().video_stereo_mode(); }, gsp_fb_eye});
    pica_draw_set_gpu_calls({game_frame, [] { return gsp_host().video_uses_opengl(); }});
}
