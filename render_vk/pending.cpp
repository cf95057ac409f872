// Stand-ins for the parts of the Vulkan PICA renderer not built yet: the
// game view leaves every draw as the game made it.
#include "gpu/pica/pica_vs.h"
#include "render_vk/vk_view.h"

int pica_vk_view_adjust(const u32*, const PicaVertex*, const u32*, u32, PicaVkView* view) {
    *view = PicaVkView{};
    return 0;
}

void pica_vk_view_apply(const PicaVkView& view, PicaVertex* copied, u32 unique) {
    if (view.scale_x == 1 && view.scale_y == 1 && view.offset_x == 0 && view.offset_y == 0) return;
    for (u32 k = 0; k < unique; k++) {
        f32* p = copied[k].pos;
        p[0] = p[0] * view.scale_x + p[3] * view.offset_x;
        p[1] = p[1] * view.scale_y + p[3] * view.offset_y;
    }
}

void pica_vk_view_hud_clip(const PicaVkView&, const u32*, u32, i32*) {}
