// The game view's adjustments of one Vulkan draw: the clip-space view
// adjustment, the HUD clip of the scissor and the panel clamp. The decisions
// are the game view's (asked through PicaVkViewCalls); this step fixes which
// are asked, in which order, and how their answers combine.
//
// Switches (environment, each read once at first use):
//   VXN_EMBR_CULLCHECK  for CPU-shaded world draws in the top screen's
//                       viewport: every 2 s a "cullcheck:" line with how many
//                       lie wholly or partly beside clip y/w in [-1, 1]
//   VXN_EMBR_CFDUMP=<n> n times, at most once a second, a world draw of more
//                       than 200 elements: "cfdump:" lines with its shader's
//                       entry point and every float uniform not all zero
//   VXN_EMBR_PROJLOG    "projlog:" lines: world and flat draws counted by the
//                       projection found (none, the 3DS's 5:3, widened), the
//                       uniforms c84-c91 of draws without one, and the
//                       projection's P11 and aspect whenever they move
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

// What the Vulkan draw asks of the game view above it, registered at
// start-up. An entry left null answers as a view that finds nothing: not
// active, not a copy, no interface draw (placement 0), scales, factors and
// HUD area 1, offsets, shifts and aspect 0 (the interface scale's answer
// 5:3), and a panel clamp that changes nothing.
struct PicaVkViewCalls {
    int (*view_active)();
    // The draw front end's full-view mark and scale for the current draw.
    int (*copy_scaled)();
    f32 (*copy_scale)();
    // The interface scale in the view (returns the view's aspect), the
    // interface offset, and the HUD's area as fractions of the viewport's
    // half sizes (returns the view's aspect).
    f32 (*ui_scale)(f32* scale_x, f32* scale_y);
    void (*ui_offset)(f32* offset_x, f32* offset_y);
    f32 (*hud_area)(f32* x, f32* y);
    // The aspect of the game's projection among the vertex shader's float
    // uniforms (0 none), and the widening factors of an aspect.
    f32 (*find_projection)();
    void (*wide_factor)(f32 aspect, f32* factor_x, f32* factor_y, i32* shift);
    // For a world draw: the shift that keeps it with its recorded panel (1
    // when it wrote one).
    int (*panel_follow)(const PicaVertex* vertices, const u32* slots, u32 count, f32 factor, f32* dx, f32* dy);
    // Whether the current draw is an interface candidate, and its placement:
    // 0 not an interface draw, 1 placed and HUD-clipped, 2 placed, 3 dropped
    // (scales, offsets and the clamp written for 1 and 2).
    int (*is_ui_draw)();
    int (*place_ui)(const PicaVertex* vertices, const u32* slots, u32 count, f32* scale_x, f32* scale_y, f32* offset_x,
                    f32* offset_y, PanelClamp* clamp);
    // The clamp applied to a draw's copied vertices in place.
    void (*apply_panel)(PicaVertex* copied, u32 count, const PanelClamp* clamp);
};
void pica_vk_set_view_calls(const PicaVkViewCalls& calls);

// Tests: the seconds clock of the switches' pacing (null: the monotonic
// clock), and the switches read again with their counters cleared.
void pica_vk_view_set_clock(f64 (*seconds)());
void pica_vk_view_forget_for_test();
