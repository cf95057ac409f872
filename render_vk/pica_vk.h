// The Vulkan PICA renderer: draws on the Vulkan presenter's device. The
// program registers its operations into the renderer front at start-up.
#pragma once

struct PicaRendererOps;

// Its record of operations for the renderer front.
const PicaRendererOps* pica_vk_renderer();
// Starts it on the presenter's device: 0 when it runs.
int pica_vk_init();
