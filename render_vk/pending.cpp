// Stand-ins for the parts of the Vulkan PICA renderer not built yet: there
// are no presented screens.
#include "render_vk/vk_batch.h"
#include "render_vk/vk_writeback.h"

void pica_vk_drop_screens() {
    pica_vk_wait_idle();
}
