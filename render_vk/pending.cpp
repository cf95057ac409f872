// Stand-ins for the parts of the Vulkan PICA renderer not built yet: there
// are no presented screens, and the shader cache is not preloaded.
#include "render_vk/vk_batch.h"
#include "render_vk/vk_cache.h"
#include "render_vk/vk_writeback.h"

void pica_vk_drop_screens() {
    pica_vk_wait_idle();
}

void pica_vk_preload_shaders() {}
