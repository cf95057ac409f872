// Stand-ins for the Vulkan PICA renderer until it is built: it never starts,
// so the renderer front leaves every draw to the software rasteriser.
#include "gpu/draw/pica_hw.h"
#include "render_vk/pica_vk.h"

// It never starts, so it counts nothing.
PicaVkStats pica_vk_stats;

int pica_vk_init() {
    return -1;
}

const PicaRendererOps* pica_vk_renderer() {
    static const PicaRendererOps ops = [] {
        PicaRendererOps o{};
        o.prefix = "pica_vk";
        o.caps.gpu_vertex_shading = true;
        o.init = pica_vk_init;
        return o;
    }();
    return &ops;
}
