/*
 * Works out where a software draw's colour and depth pixels lie in guest memory, and updates
 * stencil values there. Register fields become addresses, formats and sizes; the formats give
 * bytes per pixel, and the tiled extent of each buffer is range-checked before its host pointer is
 * kept in the target. The stencil update later writes through that depth pointer.
 */
#include "gpu/soft/sw_buffer.h"

#include <cstring>

#include "guest/cpu/guest_mem.h"

u32 sw_colour_bytes(u32 format) {
    switch (format) {
    case sw_colour_rgb8: return 3;
    case sw_colour_rgb5a1:
    case sw_colour_rgb565:
    case sw_colour_rgba4: return 2;
    default: return 4;
    }
}

u32 sw_depth_bytes(u32 format) {
    switch (format & 3) {
    case sw_depth_d16: return 2;
    case sw_depth_d24s8: return 4;
    default: return 3;
    }
}

// Sides that are not multiples of 8 still reach into whole tiles: 10 x 8 gives last = 0 + 64 + 63
// = 127, so 128 pixels, not 80.
u64 sw_buffer_extent(u32 width, u32 height, u32 bytes_per_pixel) {
    if (width == 0 || height == 0) return 0;
    // The index grows with both the row block and the column block, so the
    // last pixel of the last ones is the furthest; 63 is the largest Morton
    // offset inside a tile.
    const u64 last = u64((height - 1) & ~7u) * width + u64((width - 1) & ~7u) * 8 + 63;
    return (last + 1) * bytes_per_pixel;
}

bool sw_target_make(SwTarget* out, u32 colour_address, u32 colour_format, u32 depth_address, u32 depth_format,
                    u32 width, u32 height) {
    SwTarget t{};
    t.colour_address = colour_address;
    t.depth_address = depth_address;
    t.colour_format = colour_format < sw_colour_format_count ? colour_format : sw_colour_rgba8;
    t.depth_format = depth_format & 3;
    t.width = width;
    t.height = height;
    t.colour_bytes = sw_colour_bytes(t.colour_format);
    t.depth_bytes = sw_depth_bytes(t.depth_format);
    if (width && height && colour_address)
        t.colour = guest_mem_range(colour_address, sw_buffer_extent(width, height, t.colour_bytes));
    // Depth is looked up only once colour has resolved; a null depth pointer alone does not make
    // the target fail.
    if (t.colour && depth_address)
        t.depth = guest_mem_range(depth_address, sw_buffer_extent(width, height, t.depth_bytes));
    *out = t;
    return t.colour != nullptr;
}

bool sw_target_from_regs(const PicaRegs& regs, SwTarget* out) {
    const u32 size = regs.reg[pica_reg_fb_size];
    const u32 width = size & 0x7FF;
    // The height field holds the height less one, the width field the width itself.
    const u32 height = ((size >> 12) & 0x3FF) + 1;
    const u32 colour = pica_pa_to_va((regs.reg[pica_reg_colour_buffer] * 8) & 0x7FFFFFF8);
    const u32 depth = pica_pa_to_va((regs.reg[pica_reg_depth_buffer] * 8) & 0x7FFFFFF8);
    const u32 colour_format = (regs.reg[pica_reg_colour_format] >> 16) & 7;
    const u32 depth_format = regs.reg[pica_reg_depth_format] & 3;
    const bool ok = sw_target_make(out, colour, colour_format, depth, depth_format, width, height);
    // Set after sw_target_make, which overwrites the whole target even when it fails.
    out->cull = regs.reg[0x040] & 3;
    return ok;
}

u32 sw_stencil_op(u32 operation, u32 current, u32 reference) {
    switch (operation & 7) {
    case 0: return current;
    case 1: return 0;
    case 2: return reference & 0xFF;
    // Operations 3 and 4 stop at 255 and 0; 6 and 7 wrap, 255 to 0 and 0 to 255.
    case 3: return current < 255 ? current + 1 : 255;
    case 4: return current > 0 ? current - 1 : 0;
    case 5: return ~current & 0xFF;
    case 6: return (current + 1) & 0xFF;
    default: return (current - 1) & 0xFF;
    }
}

void sw_stencil_update(const SwTarget& t, u32 x, u32 y, u32 operation, u32 current, u32 reference, u32 mask) {
    if ((mask & 0xFF) == 0 || t.depth_format != sw_depth_d24s8) return;
    const u32 v = sw_stencil_op(operation, current, reference);
    // Stencil is the top byte of the four. Bits outside the mask keep current: v 0xAB, current
    // 0xCD, mask 0x0F store 0xCB.
    t.depth[u64(sw_pixel_index(x, y, t.width, t.height)) * 4 + 3] = u8((v & mask) | (current & ~mask));
}
