// The Vulkan renderer's record of operations for the renderer front. It has
// no draw entry yet, so the software rasteriser still draws every draw into
// guest memory while the renderer runs its batches.
#include "gpu/draw/pica_hw.h"
#include "guest/cpu/guest_mem.h"
#include "render_vk/pica_vk.h"
#include "render_vk/vk_batch.h"
#include "render_vk/vk_targets.h"
#include "render_vk/vk_writeback.h"

namespace {

// After a state load nothing the GPU held survives.
void reset() {
    pica_vk_wait_idle();
    for (u32 i = 0; i < pica_vk_target_count; i++) pica_vk_targets[i].wb_pending = 0;
    pica_vk_targets_empty();
    pica_vk_aliases_drop();
    guest_mem_mark_all_written();
    pica_vk_batch.submissions++;
}

}  // namespace

const PicaRendererOps* pica_vk_renderer() {
    static const PicaRendererOps ops = [] {
        PicaRendererOps o{};
        o.prefix = "pica_vk";
        o.caps.gpu_vertex_shading = true;
        o.init = pica_vk_init;
        o.fill = pica_vk_fill;
        o.end_list = pica_vk_end_batch;
        o.reset = reset;
        return o;
    }();
    return &ops;
}
