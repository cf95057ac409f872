// Stand-ins for the parts of the Vulkan PICA renderer not built yet: no
// draw is recorded (the renderer takes none, so the software rasteriser
// draws them), nothing is written back because no target is drawn, there
// are no GPU-copy aliases or presented screens, and the shader cache is not
// preloaded.
#include "render_vk/vk_batch.h"
#include "render_vk/vk_cache.h"
#include "render_vk/vk_writeback.h"

void pica_vk_record_passes() {}

void pica_vk_schedule_writebacks() {}

void pica_vk_writebacks_submitted(bool) {}

void pica_vk_collect_writebacks(int) {}

void pica_vk_collect_writeback(PicaVkTarget*) {}

void pica_vk_write_back_range(u32, u32, const PicaVkTarget*) {}

void pica_vk_aliases_drop() {}

void pica_vk_drop_screens() {
    pica_vk_wait_idle();
}

void pica_vk_preload_shaders() {}
