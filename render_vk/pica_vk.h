// The Vulkan PICA renderer: draws on the Vulkan presenter's device. The
// program registers its operations into the renderer front at start-up.
#pragma once
#include "render_vk/device/stats.h"

struct PicaRendererOps;

// Its record of operations for the renderer front.
const PicaRendererOps* pica_vk_renderer();
// Starts it on the presenter's device: 0 when it runs.
int pica_vk_init();
// Tests: destroys everything the start-up made (waiting for the GPU) and
// puts the modes back, so that another device can be started.
void pica_vk_shutdown_for_test();
