// The game view's adjustments of one Vulkan draw: the clip-space view
// adjustment, the HUD clip of the scissor and the panel clamp.
#pragma once
#include "gpu/view/pica_view.h"
#include "platform/types.h"

struct PicaVertex;

// One draw's view decisions. Positions become x' = x * scale_x + w *
// offset_x and y' = y * scale_y + w * offset_y (the VsDraw block's xf for
// GPU-shaded draws, the copied vertices for CPU-shaded ones).
struct PicaVkView {
    f32 scale_x = 1, scale_y = 1, offset_x = 0, offset_y = 0;
    bool hud_clip = false;  // the scissor is narrowed to the HUD area
    PanelClamp panel;
};

// Decides the draw's view from the PICA registers and, for CPU-shaded
// draws, its vertices (vertices[slots[k]] for k below unique; null when the
// GPU shades them). Non-zero: the draw is dropped.
int pica_vk_view_adjust(const u32* regs, const PicaVertex* vertices, const u32* slots, u32 unique, PicaVkView* view);
// On a CPU-shaded draw's vertices as copied for the GPU (unique order): the
// panel clamp, then the view adjustment unless it is {1, 1, 0, 0}.
void pica_vk_view_apply(const PicaVkView& view, PicaVertex* copied, u32 unique);
// Narrows the scissor {x, y, width, height} (internal pixels, `scale` the
// internal scale) to the HUD area when the view asks for it.
void pica_vk_view_hud_clip(const PicaVkView& view, const u32* regs, u32 scale, i32 scissor[4]);
